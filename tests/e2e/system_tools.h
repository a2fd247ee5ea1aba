// Pieces the end-to-end tests share to run on file systems of their own:
// a shell, the durability checker, and a file system mounted for one test.
// Mounts need root (CI runs as root); a test that cannot get one fails and
// says what is missing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "e2e/run_tool.h"

namespace brakmor::e2e {

RunResult shell(const std::string& command);
// Single quotes around a path for the shell (the tests' paths hold none).
std::string shellWord(const std::string& path);
// The shared checking tool, which lies beside the project's folder.
std::string checkDurabilityTool();
// The program run with arguments under the durability checker, given its
// options first (such as "--commit", "/manifests/"). The checker runs it
// under strace, where LeakSanitizer cannot work: the caller looks at what
// the command left afterwards.
// With descriptorLimit, the program runs under `ulimit -n` of that many.
RunResult runUnderDurabilityCheck(const std::vector<std::string>& checkerOptions,
                                  const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                  std::optional<int> descriptorLimit = std::nullopt);

// A file system mounted at a folder for one test (made if missing),
// unmounted, and its loop device detached, on every way out. Ext4 lies in
// an image file on a loop device: a fresh one of 64 MiB unless fresh is
// false (the image is then mounted as it is), mounted with options when
// given. Tmpfs keeps the immutable attribute on current kernels, ramfs none.
struct Ext4Options {
  std::string mountOptions{};  // for example "commit=300"
  bool fresh = true;
};

class MountedVolume {
 public:
  enum class Kind { Ext4, Tmpfs, Ramfs };

  MountedVolume(Kind kind, const std::string& image, const std::string& mountPoint, const Ext4Options& ext4 = {});
  ~MountedVolume();
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  // Empty once mounted; otherwise what was missing.
  const std::string& failure() const { return failure_; }

 private:
  std::string mountPoint_;
  std::string device_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace brakmor::e2e
