// The status line of a long command, seen in a real pseudo-terminal: `script`
// gives the program a terminal and passes on what it shows, and strace slows
// each chunk's opening so that the run lasts long enough to show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/run_tool.h"
#include "support/backup_fixture.h"

namespace brakmor::e2e {
namespace {

const std::string kErase = "\r\033[K";

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runTool({"create", "--path", repo()}).status, 0);
    for (int i = 0; i < 3; ++i) {
      const std::string id = "b" + std::to_string(i);
      std::vector<std::string> chunks;
      for (int c = 0; c < 4; ++c) chunks.push_back(id + "-inhalt-" + std::to_string(c));
      store::Manifest manifest = testsupport::buildManifest(id, {{"/daten/" + id, chunks}});
      for (const std::string& chunk : chunks) testsupport::storeChunk(repo(), chunk);
      testsupport::sealManifest(manifest);
      testsupport::writeManifestFile(repo(), manifest);
    }
  }
  std::string repo() const { return dir_.file("repo"); }

  // The deep scan with each opening after the first few slowed by 0.15
  // seconds: in a pseudo-terminal (what it showed), or with its streams
  // redirected as every other test runs the program.
  RunResult slowScan(bool terminal, const std::string& progressSetting = "") {
    const std::string slowed = "strace -f -o /dev/null -e trace=openat -e inject=openat:delay_exit=150000:when=6+ " +
                               toolPath() + " scan --deep --path " + repo();
    RunOptions options;
    // LeakSanitizer cannot work under a tracer.
    options.environment = {
        {"ASAN_OPTIONS", "detect_leaks=0:exitcode=86"},
        {"BRAKMOR_REPO_PROGRESS", progressSetting.empty() ? std::nullopt : std::optional(progressSetting)}};
    if (!terminal) return runProgram("/bin/sh", {"-c", slowed}, options);
    return runProgram("/usr/bin/script", {"-qec", slowed, "/dev/null"}, options);
  }

  TemporaryDirectory dir_;
};

// Without its status lines, the terminal shows what a redirected run prints,
// with the terminal's line ends.
std::string withoutStatusLines(const std::string& screen) {
  const std::string status = "scan --deep:";
  std::string text;
  for (std::size_t at = 0; at < screen.size();) {
    if (screen.compare(at, kErase.size(), kErase) != 0) {
      text += screen[at++];
      continue;
    }
    at += kErase.size();
    if (screen.compare(at, status.size(), status) == 0) at = std::min(screen.size(), screen.find_first_of("\r\n", at));
  }
  return text;
}

std::string terminalLineEnds(const std::string& text) {
  std::string ends;
  for (const char c : text) ends += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return ends;
}

TEST_F(Progress, AStatusLineShowsWhileALongScanRunsAndIsGoneBeforeTheResult) {
  const RunResult redirected = slowScan(false);
  ASSERT_EQ(redirected.status, 0) << redirected.err;
  // Redirected, standard error stays as it always was: empty.
  EXPECT_EQ(redirected.err, "");
  ASSERT_NE(redirected.out.find("Alle 3 Backups sind vollständig"), std::string::npos) << redirected.out;

  const RunResult shown = slowScan(true);
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Drawn, redrawn as the scan goes on, and erased before the result.
  EXPECT_NE(shown.out.find(kErase + "scan --deep: Backups prüfen "), std::string::npos) << shown.out;
  const std::size_t result = shown.out.find("Geprüfte Backups:");
  ASSERT_NE(result, std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.substr(result - kErase.size(), kErase.size()), kErase) << shown.out;
  EXPECT_EQ(shown.out.find("scan --deep:", result), std::string::npos) << shown.out;
  std::size_t draws = 0;
  for (std::size_t at = 0; (at = shown.out.find(kErase + "scan --deep:", at)) != std::string::npos; ++at) ++draws;
  EXPECT_GE(draws, 2u) << shown.out;
  EXPECT_EQ(withoutStatusLines(shown.out), terminalLineEnds(redirected.out));
}

TEST_F(Progress, TurnedOffTheTerminalShowsOnlyTheResult) {
  const RunResult redirected = slowScan(false);
  const RunResult off = slowScan(true, "0");
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, terminalLineEnds(redirected.out));
}

}  // namespace
}  // namespace brakmor::e2e
