#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brakmor::cli {

void FileDescriptorWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (failure_) failure_ = Error::FromErrno(errno);  // only the first failure is kept
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

Status FileDescriptorWriter::Err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void StringWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  contents_.append(bytes);
}

std::string StringWriter::Contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_;
}

std::string formatDecimal(double value, int digits) {
  char small[64];
  const int length = std::snprintf(small, sizeof small, "%.*f", digits, value);
  if (length < 0) return std::string();
  if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, static_cast<std::size_t>(length));
  // Only huge magnitudes get here; size the text exactly.
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(large.data(), large.size(), "%.*f", digits, value);
  large.resize(static_cast<std::size_t>(length));
  return large;
}

std::string formatBytes(int64_t count) {
  if (count < 1024) return std::to_string(count) + " B";
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(count);
  for (std::string_view unit : kUnits) {
    value /= 1024;
    // Compared before rounding: 1023.96 KiB stays "1024.0 KiB".
    if (value < 1024) return formatDecimal(value, 1) + " " + std::string(unit);
  }
  return formatDecimal(value / 1024, 1) + " EiB";
}

std::string formatBoolean(bool value) { return value ? "ja" : "nein"; }

}  // namespace brakmor::cli
