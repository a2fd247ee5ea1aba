// The harness itself, driven with the system shell: the later end-to-end
// tests rely on it capturing everything and never hanging.
#include "e2e/run_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

namespace brakmor::e2e {
namespace {

// The whole script travels as one argument after -c, so only sh interprets its quotes and
// expansions.
RunResult shell(const std::string& script, const RunOptions& options = {}) {
  return runProgram("/bin/sh", {"-c", script}, options);
}

TEST(RunProgram, CapturesBothStreamsAndTheStatus) {
  // The doubled backslash leaves \n for the shell's printf to turn into a line feed, and only the
  // first printf writes one, so a line feed added to err would show.
  const RunResult result = shell("printf 'aus\\n'; printf 'fehler' >&2; exit 3");
  EXPECT_EQ(result.out, "aus\n");
  EXPECT_EQ(result.err, "fehler");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timedOut);
}

TEST(RunProgram, PassesArgumentsUnchanged) {
  // With -c, the argument after the script becomes $0, so "sh" is not printed and "$@" starts at
  // the empty string. The brackets make an empty argument visible and show that "a b" stays one
  // argument.
  const RunResult result =
      runProgram("/bin/sh", {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "", "a b", "--x=\"y\""});
  EXPECT_EQ(result.out, "[][a b][--x=\"y\"]");
  EXPECT_EQ(result.status, 0);
}

TEST(RunProgram, LargeOutputOnBothPipesDoesNotBlock) {
  // 4 MiB on each stream, alternating, far beyond a pipe's buffer.
  const RunResult result =
      shell("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(), 64u * 65536u);
  EXPECT_EQ(result.err.size(), 64u * 65536u);
}

TEST(RunProgram, WorkingDirectoryAndEnvironment) {
  TemporaryDirectory directory;
  ::setenv("BRAKMOR_E2E_INHERITED", "geerbt", 1);
  ::setenv("BRAKMOR_E2E_REMOVED", "weg", 1);
  RunOptions options;
  // The three variables cover an added, a removed and a replaced one. ${VAR-unset} without a colon
  // prints "unset" only for a variable that does not exist, so one merely set to empty would fail
  // the test.
  options.workingDirectory = directory.path();
  options.environment = {
      {"BRAKMOR_E2E_ADDED", "neu ja"}, {"BRAKMOR_E2E_REMOVED", std::nullopt}, {"BRAKMOR_E2E_INHERITED", "ersetzt"}};
  const RunResult result = shell(
      "pwd; printf '%s|%s|%s\\n' \"$BRAKMOR_E2E_ADDED\" \"${BRAKMOR_E2E_REMOVED-unset}\" "
      "\"$BRAKMOR_E2E_INHERITED\"",
      options);
  ::unsetenv("BRAKMOR_E2E_INHERITED");
  ::unsetenv("BRAKMOR_E2E_REMOVED");
  // pwd reports the directory with symbolic links resolved, so the scratch path is made canonical
  // before the comparison.
  EXPECT_EQ(result.out, std::filesystem::canonical(directory.path()).string() + "\nneu ja|unset|ersetzt\n");
  EXPECT_EQ(result.err, "");
}

TEST(RunProgram, StandardInputIsEmpty) {
  // cat ends at once only if standard input is at its end; on a terminal it would wait for the
  // timeout.
  const RunResult result = shell("cat; echo fertig");
  EXPECT_EQ(result.out, "fertig\n");
}

TEST(RunProgram, SignalAndTimeout) {
  // $$ is the shell's own process number, so the program itself dies by the signal and has no exit
  // status.
  RunResult result = shell("kill -TERM $$");
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.signal, SIGTERM);

  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so the kill hits sleep itself and no child is left holding
  // the pipes open.
  result = shell("exec sleep 30", options);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  // The bound lies far above the 200 ms timeout and far below the 30 s sleep, so a missed kill
  // shows even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TemporaryDirectory, FreshAndRemovedEvenWithoutPermissions) {
  std::string path;
  {
    TemporaryDirectory directory;
    path = directory.path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(std::filesystem::is_empty(path));
    std::filesystem::create_directories(directory.file("a/b"));
    writeFile(directory.file("a/b/datei"), "inhalt");
    EXPECT_EQ(readFile(directory.file("a/b/datei")), "inhalt");
    ::chmod(directory.file("a/b").c_str(), 0);
    ::chmod(directory.file("a").c_str(), 0);
    // Created while the first directory still exists, so the two paths have to differ.
    TemporaryDirectory other;
    EXPECT_NE(other.path(), path);
  }
  // The directory went out of scope with a and a/b at mode 0, which an ordinary user can neither
  // list nor enter; removal has to cope with that.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RunTool, ToolPathIsTheBuiltProgram) { EXPECT_TRUE(std::filesystem::is_regular_file(toolPath())) << toolPath(); }

}  // namespace
}  // namespace brakmor::e2e
