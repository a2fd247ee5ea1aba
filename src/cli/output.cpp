#include "cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "io/terminal.h"
#include "io/write_all.h"

namespace brakmor::cli {

void FileDescriptorWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int failed = io::writeAll(fd_, bytes);
  // Later writes are still attempted after a failure, but their errors do not replace the first,
  // which is closest to the cause.
  if (failed != 0 && !firstFailure_) firstFailure_ = Error::FromErrno(failed);
}

Status FileDescriptorWriter::Err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (firstFailure_) return *firstFailure_;
  return Ok();
}

namespace {

// Back to the start of the line, then erase to its end.
constexpr std::string_view kEraseLine = "\r\033[K";

// Only the exact value "0" turns progress off; an empty setting leaves it on.
bool progressWanted() {
  const char* setting = std::getenv("BRAKMOR_REPO_PROGRESS");
  return setting == nullptr || std::string_view(setting) != "0";
}

// The longest start of text that fills at most columns terminal cells,
// counting each code point as one; 0 columns: text as it is.
std::string_view fitColumns(std::string_view text, std::size_t columns) {
  if (columns == 0) return text;
  std::size_t points = 0;
  // The cut falls where one code point too many would start, so no UTF-8 sequence is split. "äbc"
  // in 2 columns: ä and b are counted, c at byte 3 finds points at 2, and the first 3 bytes, "äb",
  // are returned.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that starts a code point.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && points++ == columns) return text.substr(0, i);
  }
  return text;
}

}  // namespace

Console::Console(int outFd, int errFd)
    : out_(*this, outFd), err_(*this, errFd), statusAllowed_(io::isTerminal(errFd) && progressWanted()) {}

void Console::Stream::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(console_.mutex_);
  // Erased under the same lock as the write below, so no other thread can draw a status line
  // between the two.
  console_.clearLocked();
  const int failed = io::writeAll(fd_, bytes);
  if (failed != 0 && !firstFailure_) firstFailure_ = Error::FromErrno(failed);
}

Status Console::Stream::Err() const {
  std::lock_guard<std::mutex> lock(console_.mutex_);
  if (firstFailure_) return *firstFailure_;
  return Ok();
}

void Console::ShowStatus(std::string_view text) {
  if (!statusAllowed_) return;
  // Asked anew for each status, so a resized terminal is respected. 80 columns leave 79 for the
  // text; 0 or 1 leave it uncut.
  const std::size_t columns = io::terminalColumns(err_.fd_);
  // One column stays free: a line that fills the last one wraps on some terminals.
  const std::string_view fitted = fitColumns(text, columns > 1 ? columns - 1 : 0);
  std::lock_guard<std::mutex> lock(mutex_);
  // The same line again changes nothing on the screen.
  if (statusShown_ && fitted == shownStatus_) return;
  std::string line(kEraseLine);
  line.append(fitted);
  // A status line that cannot be written is no failure of the command.
  (void)io::writeAll(err_.fd_, line);
  // Keeps the cut text, since that is what the next call compares with.
  shownStatus_.assign(fitted);
  statusShown_ = true;
}

void Console::ClearStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
}

// Does not lock by itself: callers already hold mutex_, and locking a std::mutex twice in one
// thread is undefined.
void Console::clearLocked() {
  if (!statusShown_) return;
  (void)io::writeAll(err_.fd_, kEraseLine);
  // Makes the next ShowStatus draw again even when its text is unchanged.
  statusShown_ = false;
}

Status resultWritten(const OutputWriter& out) {
  if (Status written = out.Err(); !written) {
    return written.error().Prefixed("die ausgabe konnte nicht geschrieben werden");
  }
  return Ok();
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
  // snprintf returns the length the full text needs, without the terminator, even when it was cut.
  // 1e100 with one digit needs 103 characters and takes the second path.
  const int length = std::snprintf(small, sizeof small, "%.*f", digits, value);
  if (length < 0) return std::string();
  if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, static_cast<std::size_t>(length));
  // Only huge magnitudes get here; size the text exactly.
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(large.data(), large.size(), "%.*f", digits, value);
  // Drops the extra byte that held the terminator.
  large.resize(static_cast<std::size_t>(length));
  return large;
}

// 1536 gives "1.5 KiB"; 5242880 is divided to 5120, then to 5, and gives "5.0 MiB". Negative
// counts stay in plain bytes.
std::string formatBytes(int64_t count) {
  if (count < 1024) return std::to_string(count) + " B";
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(count);
  for (std::string_view unit : kUnits) {
    value /= 1024;
    // Compared before rounding: 1023.96 KiB stays "1024.0 KiB".
    if (value < 1024) return formatDecimal(value, 1) + " " + std::string(unit);
  }
  // value is in PiB after five divisions; one more reaches EiB, which suffices because the largest
  // int64_t is about 8 EiB.
  return formatDecimal(value / 1024, 1) + " EiB";
}

std::string formatBoolean(bool value) { return value ? "ja" : "nein"; }

void ColumnAligner::Reserve(std::size_t lines, std::size_t cellsPerLine, std::size_t bytesPerLine) {
  text_.reserve(text_.size() + lines * bytesPerLine);
  cells_.reserve(cells_.size() + lines * cellsPerLine);
  lineEnds_.reserve(lineEnds_.size() + lines);
}

void ColumnAligner::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view cell =
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    text_.append(cell);
    cells_.push_back({text_.size(), countCodePoints(cell)});
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  lineEnds_.push_back(cells_.size());
}

Status ColumnAligner::Flush(OutputWriter& out) {
  constexpr std::size_t kPadding = 2;
  std::vector<std::size_t> widths;
  std::size_t first = 0;
  for (const std::size_t end : lineEnds_) {
    const std::size_t count = end - first;
    if (widths.size() + 1 < count) widths.resize(count - 1, 0);
    for (std::size_t column = 0; column + 1 < count; ++column) {
      widths[column] = std::max(widths[column], cells_[first + column].width);
    }
    first = end;
  }
  // Written a piece at a time: a long table is never held twice.
  constexpr std::size_t kPiece = std::size_t{64} * 1024;
  std::string text;
  text.reserve(2 * kPiece);
  first = 0;
  std::size_t begin = 0;
  for (const std::size_t end : lineEnds_) {
    for (std::size_t index = first; index < end; ++index) {
      const Cell& cell = cells_[index];
      text.append(text_, begin, cell.end - begin);
      begin = cell.end;
      if (index + 1 < end) text.append(widths[index - first] + kPadding - cell.width, ' ');
    }
    text.push_back('\n');
    first = end;
    if (text.size() >= kPiece) {
      out.Write(text);
      text.clear();
      if (!out.Err()) break;  // a reader gone takes no more
    }
  }
  text_.clear();
  cells_.clear();
  lineEnds_.clear();
  if (!text.empty()) out.Write(text);
  return resultWritten(out);
}

}  // namespace brakmor::cli
