// Scratch space for tests that touch the real file system: a fresh directory
// removed with everything in it afterwards (also when a test took rights
// away), a umask for one scope, and whole-file helpers. Failures of these
// helpers are reported as test failures.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brakmor::testsupport {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // The absolute path, without a trailing slash.
  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string file(std::string_view relative) const;

 private:
  std::string path_;
};

// Sets the process umask for one scope (child processes inherit it).
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t previous_;
};

// The whole file, or std::nullopt (and a test failure) when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Creates or replaces the file with bits 0600 (before the umask).
void writeFile(const std::string& path, std::string_view contents);
// Permission bits of the entry itself (links not followed), or -1 when absent.
int permissionBits(const std::string& path);
// True when anything, a dangling link included, has that name.
bool exists(const std::string& path);
// Names of the ".tmp-" files of unfinished atomic writes in directory; none
// when the directory is absent.
std::vector<std::string> temporaryLeftovers(const std::string& directory);
// Paths of the ".tmp-" files anywhere under root.
std::vector<std::string> temporaryFilesUnder(const std::string& root);
// A file's content, or "" while it cannot be read (for polling: no failure).
std::string contentNow(const std::string& path);

}  // namespace brakmor::testsupport
