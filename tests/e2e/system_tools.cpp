/*
 * Gives tests the system around the tool: shell commands, a run under the durability checker, and
 * temporary mounts. All of it goes through runProgram. A mount that cannot be set up is recorded
 * as text in failure_ for the test to examine, while a missing checker or a failed cleanup is
 * reported as a test failure directly.
 */
#include "e2e/system_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace brakmor::e2e {

namespace stdfs = std::filesystem;

RunResult shell(const std::string& command) { return runProgram("/bin/sh", {"-c", command}); }

// Single quotes keep spaces and $ literal; the path itself must not contain a single quote.
std::string shellWord(const std::string& path) { return "'" + path + "'"; }

std::string checkDurabilityTool() {
  // Works on the text of the path alone: a demo directory /w/app/demo gives
  // /w/shared/tools/check-durability.
  return (stdfs::path(BRAKMOR_DEMO_DIR).parent_path().parent_path() / "shared/tools/check-durability")
      .lexically_normal()
      .string();
}

RunResult runUnderDurabilityCheck(const std::vector<std::string>& checkerOptions,
                                  const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                  std::optional<int> descriptorLimit) {
  const std::string tool = checkDurabilityTool();
  if (::access(tool.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "the durability checker is missing at " << tool;
    return RunResult{};
  }
  const char* asan = ::getenv("ASAN_OPTIONS");
  const std::string sanitizer =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
  std::vector<std::string> all = checkerOptions;
  all.push_back("--");
  if (descriptorLimit) {
    // With -c, the first word after the script becomes $0, here the tool's path, and the rest
    // become "$@". The limit is set in this inner shell, so it binds the tool but not the checker,
    // and exec leaves no shell in between.
    all.insert(all.end(),
               {"/bin/sh", "-c", "ulimit -n " + std::to_string(*descriptorLimit) + " && exec \"$0\" \"$@\""});
  }
  all.push_back(toolPath());
  all.insert(all.end(), arguments.begin(), arguments.end());
  return runProgram(tool, all, {.workingDirectory = workingDirectory, .environment = {{"ASAN_OPTIONS", sanitizer}}});
}

// Each failing step returns early with failure_ set. The object still counts as constructed, so
// the destructor runs and undoes just the steps that were reached.
MountedVolume::MountedVolume(Kind kind, const std::string& image, const std::string& mountPoint,
                             const Ext4Options& ext4)
    : mountPoint_(mountPoint) {
  stdfs::create_directories(mountPoint);
  std::string source;
  switch (kind) {
    case Kind::Ext4: {
      // Without fresh, the image must already hold a file system; its contents are kept.
      if (ext4.fresh) {
        const RunResult made = shell("truncate -s 64M " + shellWord(image) + " && mkfs.ext4 -q -F " + shellWord(image));
        if (made.status != 0) {
          failure_ = "cannot make an ext4 image (needs mkfs.ext4): " + made.err;
          return;
        }
      }
      const RunResult attached = shell("losetup --find --show " + shellWord(image));
      if (attached.status != 0) {
        failure_ = "cannot attach a loop device (needs root and losetup): " + attached.err;
        return;
      }
      // Stored before mounting, so the loop device is detached even if the mount fails.
      device_ = attached.out.substr(0, attached.out.find('\n'));
      // Left unquoted because the shell has to split it into options and device.
      source = (ext4.mountOptions.empty() ? "" : "-o " + ext4.mountOptions + " ") + device_;
      break;
    }
    case Kind::Tmpfs:
      source = "-t tmpfs -o size=64m none";
      break;
    case Kind::Ramfs:
      source = "-t ramfs none";
      break;
  }
  const RunResult mounted = shell("mount " + source + " " + shellWord(mountPoint));
  if (mounted.status != 0) {
    failure_ = "cannot mount " + source + " (needs root): " + mounted.err;
    return;
  }
  mounted_ = true;
  // mkfs.ext4 creates this folder; removing it lets tests start from an empty volume. On the other
  // kinds there is nothing to remove.
  stdfs::remove_all(mountPoint + "/lost+found");
}

MountedVolume::~MountedVolume() {
  // Unmounting comes before detaching, as the mount still uses the device. If the volume is busy,
  // the lazy umount takes over.
  if (mounted_) {
    EXPECT_EQ(shell("umount " + shellWord(mountPoint_) + " || umount -l " + shellWord(mountPoint_)).status, 0);
  }
  if (!device_.empty()) {
    EXPECT_EQ(shell("losetup -d " + device_).status, 0);
  }
}

}  // namespace brakmor::e2e
