/*
 * Gives each TemporaryDirectory object a directory from mkdtemp and, when the object goes, gives
 * back the rights that deletion needs before removing the tree. An empty path_ records that
 * creation failed and tells the destructor to leave the disk alone. The whole-file helpers work on
 * raw descriptors, so their failure messages can name errno, and UniqueFd closes the descriptor on
 * each early return.
 */
#include "support/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "io/file_system.h"

namespace brakmor::testsupport {
namespace {

namespace fs = std::filesystem;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Deleting an entry needs write and search rights on its directory, so directories get 0700 back.
// The status is taken without following links: a root that is a link, or is absent, is left
// untouched.
void makeRemovable(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(root, error))) return;
  ::chmod(root.c_str(), 0700);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Before the iterator descends into a directory, so it can be opened.
    const fs::file_status status = it->symlink_status(error);
    if (fs::is_directory(status)) ::chmod(it->path().c_str(), 0700);
    // A hardened repository's files carry the immutable attribute.
    if (fs::is_regular_file(status)) (void)io::DefaultFileSystem().SetImmutable(it->path().string(), false);
  }
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::error_code error;
  // A relative TMPDIR is made absolute, so that a later change of working directory does not move
  // path_. Joining with / adds no second slash: "/tmp/" gives "/tmp/brakmor-test-XXXXXX".
  fs::path root = fs::absolute(base != nullptr && *base != '\0' ? base : "/tmp", error).lexically_normal();
  std::string pattern = (root / "brakmor-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X in place, hence the writable string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  makeRemovable(path_);
  std::error_code error;
  fs::remove_all(path_, error);
  if (error) ADD_FAILURE() << "removing " << path_ << ": " << error.message();
}

std::string TemporaryDirectory::file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::optional<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return std::nullopt;
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // Zero bytes is the end of the file; a short read just goes round the loop again.
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "read " << path << ": " << std::strerror(errno);
      return std::nullopt;
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

void writeFile(const std::string& path, std::string_view contents) {
  // The mode counts only when the file is created here; an existing file is emptied and keeps its
  // bits. Empty contents still create or empty the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return;
  }
  while (!contents.empty()) {
    const ssize_t n = ::write(fd.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      return;
    }
    // write may take fewer bytes than offered, so only what was taken is dropped and the rest is
    // offered again.
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
}

// umask returns the old mask as it sets the new one. The mask belongs to the whole process, so
// guards must end in reverse order.
UmaskGuard::UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
UmaskGuard::~UmaskGuard() { ::umask(previous_); }

int permissionBits(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // 07777 keeps setuid, setgid and sticky beside the rwx bits and drops the file type.
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> temporaryLeftovers(const std::string& directory) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 can match only at the start, so "a.tmp-1" is not counted.
    if (name.rfind(".tmp-", 0) == 0) names.push_back(name);
  }
  return names;
}

std::vector<std::string> temporaryFilesUnder(const std::string& root) {
  std::vector<std::string> found;
  // Unlike temporaryLeftovers, this throws when root is absent.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().rfind(".tmp-", 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

std::string contentNow(const std::string& path) {
  // A stream that failed to open yields no characters, so an absent file and an empty one look the
  // same.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace brakmor::testsupport
