// How a command ends when it cannot do what was asked in full: words left
// after the flags are refused before anything is touched, a result that
// cannot be written to standard output fails the command, and a refusal or
// finding whose next step is not obvious comes with a hint.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "e2e/run_tool.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

// Every file under root with its bytes, to tell that a refused command left
// the repository as it was.
std::vector<std::pair<std::string, std::string>> snapshot(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), readFile(entry.path()).value_or(""));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A repository with one backup, one orphaned chunk and the backup's container.
class CommandEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", repo()});
    ASSERT_EQ(created.status, 0) << created.err;
    store::Manifest manifest = testsupport::buildManifest("b1", {{"/daten", {"inhalt"}}});
    testsupport::storeChunk(repo(), "inhalt");
    testsupport::storeChunk(repo(), "verwaist");
    testsupport::sealManifest(manifest);
    testsupport::writeManifestFile(repo(), manifest);
    ASSERT_EQ(runTool({"rebuild", "--path", repo()}).status, 0);
    const RunResult exported = runTool({"export", "--path", repo(), "--backup", "b1", "--out", container()});
    ASSERT_EQ(exported.status, 0) << exported.err;
  }
  std::string repo() const { return dir_.file("repo"); }
  std::string container() const { return dir_.file("b1.brakmor"); }

  TemporaryDirectory dir_;
};

TEST_F(CommandEndings, WordsLeftAfterTheFlagsAreRefusedBeforeAnythingIsTouched) {
  const std::string fresh = dir_.file("neu");
  const std::string out = dir_.file("aus.brakmor");
  const std::string other = dir_.file("anderes");
  ASSERT_EQ(runTool({"create", "--path", other}).status, 0);
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"create", "--path", fresh, "hardened"}, "unerwartetes argument \"hardened\" (gemeint: --hardened?)"},
      {{"create", "--path", fresh, "--name", "x", "noch", "mehr"}, "unerwartetes argument \"noch\""},
      {{"info", "--path", repo(), "extra"}, "unerwartetes argument \"extra\""},
      {{"list", "--path", repo(), "extra"}, "unerwartetes argument \"extra\""},
      {{"rebuild", "--path", repo(), "--", "x"}, "unerwartetes argument \"x\""},
      {{"scan", "--path", repo(), "deep"}, "unerwartetes argument \"deep\" (gemeint: --deep?)"},
      {{"prune", "--path", repo(), "apply"}, "unerwartetes argument \"apply\" (gemeint: --apply?)"},
      {{"prune", "--path", repo(), "apply=true"}, "unerwartetes argument \"apply=true\" (gemeint: --apply?)"},
      {{"health", "--path", repo(), "path"}, "unerwartetes argument \"path\" (gemeint: --path?)"},
      {{"export", "--path", repo(), "--backup", "b1", "--out", out, "sofort"}, "unerwartetes argument \"sofort\""},
      {{"import", "--path", other, "--in", container(), "in"}, "unerwartetes argument \"in\" (gemeint: --in?)"},
      {{"inspect", "--in", container(), "-"}, "unerwartetes argument \"-\""},
      {{"break-lock", "--path", repo(), "jetzt\n"}, "unerwartetes argument \"jetzt\\n\""},
  };
  const auto repoBefore = snapshot(repo());
  const auto otherBefore = snapshot(other);
  for (const auto& c : cases) {
    const RunResult result = runTool(c.arguments);
    EXPECT_EQ(result.status, 1) << describe(c.arguments);
    EXPECT_EQ(result.out, "") << describe(c.arguments);
    EXPECT_EQ(result.err, "brakmor-repo: " + c.message + "\n") << describe(c.arguments);
  }
  EXPECT_FALSE(stdfs::exists(fresh));
  EXPECT_FALSE(stdfs::exists(out));
  EXPECT_EQ(snapshot(repo()), repoBefore);
  EXPECT_EQ(snapshot(other), otherBefore);
}

// A reader that goes away before the result (`| head`): the command ends
// with status 1 and says nothing, and what it held (the lock) is released.
// The reader is gone for sure before the command writes: it never waits.
TEST_F(CommandEndings, AReaderThatLeftEndsTheCommandQuietlyWithItsLockReleased) {
  const std::vector<std::vector<std::string>> cases = {
      {"info", "--path", repo()},
      {"list", "--path", repo()},
      {"rebuild", "--path", repo()},
      {"scan", "--path", repo()},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::string command = "{ sleep 0.3; '" + toolPath() + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " 2>'" + dir_.file("err") + "'; echo $? >'" + dir_.file("status") + "'; } | true";
    const RunResult ran = runProgram("/bin/sh", {"-c", command});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(testsupport::readFile(dir_.file("status")).value_or(""), "1\n") << describe(arguments);
    EXPECT_EQ(testsupport::readFile(dir_.file("err")).value_or("?"), "") << describe(arguments);
    EXPECT_FALSE(stdfs::exists(repo() + "/repository.lock")) << describe(arguments);
  }
}

// Standard output on a full disk: whatever the command did, it did not
// deliver its result, and says so with one error line and status 1.
TEST_F(CommandEndings, AResultThatCannotBeWrittenFailsTheCommand) {
  const std::string failure = "brakmor-repo: die ausgabe konnte nicht geschrieben werden: no space left on device\n";
  const std::string other = dir_.file("anderes");
  ASSERT_EQ(runTool({"create", "--path", other}).status, 0);
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"create", "--path", dir_.file("neu")},
      {"info", "--path", repo()},
      {"list", "--path", repo()},
      {"rebuild", "--path", repo()},
      {"scan", "--path", repo()},
      {"scan", "--path", repo(), "--deep"},
      {"prune", "--path", repo()},
      {"health", "--path", repo()},
      {"export", "--path", repo(), "--backup", "b1", "--out", dir_.file("aus.brakmor")},
      {"import", "--path", other, "--in", container()},
      {"inspect", "--in", container()},
      {"break-lock", "--path", repo()},
  };
  for (const auto& arguments : cases) {
    std::vector<std::string> redirected = {"-c", "exec \"$0\" \"$@\" >/dev/full", toolPath()};
    redirected.insert(redirected.end(), arguments.begin(), arguments.end());
    const RunResult result = runProgram("/bin/sh", redirected);
    EXPECT_EQ(result.status, 1) << describe(arguments);
    EXPECT_EQ(result.out, "") << describe(arguments);
    // Log records the command wrote before may come first; the last line is the failure.
    ASSERT_GE(result.err.size(), failure.size()) << describe(arguments);
    EXPECT_EQ(result.err.substr(result.err.size() - failure.size()), failure) << describe(arguments);
  }
  // The same commands with somewhere to write end well.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"list", "--path", repo()}, {"version"}}) {
    EXPECT_EQ(runTool(arguments).status, 0) << describe(arguments);
  }
}

// A lock left by a process of this machine that has ended refuses writers as
// any lock does, with a warning before the refusal that names the way out.
// A holder that may still run, or one on another machine, gets no such hint.
TEST_F(CommandEndings, ALockLeftByAnEndedProcessOfThisMachineIsPointedToBreakLock) {
  const std::string lock = repo() + "/repository.lock";
  // Taken now: this test's process started before, so it may be the holder.
  const std::string since = formatRFC3339Seconds(Instant::NowUtc());
  const struct {
    std::string name;
    int64_t pid;
    std::string host;
    bool hint;
  } cases[] = {
      {"ended here", 999999999, hostName(), true},  // above any process number Linux hands out
      {"running here", getpid(), hostName(), false},
      {"ended elsewhere", 999999999, hostName() + "-anderswo", false},
  };
  for (const auto& c : cases) {
    writeFile(lock, "{\"process_id\": " + std::to_string(c.pid) + ", \"hostname\": \"" + c.host +
                        "\", \"acquired_at\": \"" + since + "\"}");
    const std::string hint =
        "level=WARN msg=\"der prozess, der die sperre gesetzt hat, läuft nicht mehr; break-lock "
        "gibt die sperre frei\" service=brakmor-repo component=repository process_id=" +
        std::to_string(c.pid) + " path=" + lock + "\n";
    const std::string refusal =
        "brakmor-repo: das repository wird bereits von einem anderen vorgang beschrieben "
        "(Prozess " +
        std::to_string(c.pid) + " auf " + c.host + ", seit " + since + ")\n";
    for (const std::string_view command : {"rebuild", "prune"}) {
      const RunResult result = runTool({std::string(command), "--path", repo()});
      EXPECT_EQ(result.status, 1) << c.name << " " << command;
      EXPECT_EQ(result.out, "") << c.name << " " << command;
      EXPECT_EQ(testsupport::withoutLogTimes(result.err), (c.hint ? hint : "") + refusal) << c.name << " " << command;
    }
    EXPECT_TRUE(stdfs::exists(lock)) << c.name;
  }
}

// Orphans counted while a writer holds the lock may be the chunks of its
// backup in the making: the finding stands, with a warning beside it.
TEST_F(CommandEndings, OrphansCountedWhileAWriterIsAtWorkComeWithAWarning) {
  const RunResult quiet = runTool({"scan", "--path", repo()});
  EXPECT_EQ(quiet.err, "");
  ASSERT_NE(quiet.out.find("1 Chunks werden von keinem Backup mehr benötigt"), std::string::npos) << quiet.out;
  writeFile(repo() + "/repository.lock", "{}");
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"scan", "--path", repo()},
                                                    std::vector<std::string>{"scan", "--path", repo(), "--deep"}}) {
    const RunResult busy = runTool(arguments);
    EXPECT_EQ(busy.status, quiet.status) << describe(arguments);
    EXPECT_EQ(testsupport::withoutLogTimes(busy.err),
              "level=WARN msg=\"ein anderer vorgang schreibt gerade in das repository; die verwaisten chunks können "
              "seine sein\" service=brakmor-repo component=repository orphaned_chunks=1\n")
        << describe(arguments);
    EXPECT_EQ(busy.out.substr(0, busy.out.find("Geprüft")), quiet.out.substr(0, quiet.out.find("Geprüft")))
        << describe(arguments);
  }
}

}  // namespace
}  // namespace brakmor::e2e
