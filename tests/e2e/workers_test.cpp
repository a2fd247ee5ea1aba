// The number of workers: set by BRAKMOR_REPO_WORKERS, refused when it is no
// number in range, and invisible in what the commands print and write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/run_tool.h"
#include "support/backup_fixture.h"
#include "support/scratch.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::TemporaryDirectory;

// An empty value sets the variable to the empty string; it does not remove it.
RunOptions withWorkers(const std::string& value) { return {.environment = {{"BRAKMOR_REPO_WORKERS", value}}}; }

// Chunk files by path below root/chunks, with their contents.
std::vector<std::pair<std::string, std::string>> chunkFiles(const std::string& root) {
  // Paths are relative to root so that the lists of two repositories can be compared, and sorted
  // because a directory iterator promises no order.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root + "/chunks")) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back(stdfs::relative(entry.path(), root).string(),
                       testsupport::readFile(entry.path().string()).value_or(""));
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runTool({"create", "--path", source()}).status, 0);
    std::vector<std::string> chunks;
    // The number keeps all 700 chunks distinct, while the padding of 0 to 28 characters varies
    // their lengths: "teil-28" is followed by 28 signs, "teil-29" by none.
    for (int i = 0; i < 700; ++i) chunks.push_back("teil-" + std::to_string(i) + std::string(i % 29, '#'));
    // One repeat, so the backup has 701 references to 700 different chunks and the workers also
    // meet a duplicate.
    chunks.push_back(chunks[3]);
    testsupport::writeBackup(source(), "b-1", {{"/daten", chunks}});
    ASSERT_EQ(runTool({"export", "--path", source(), "--backup", "b-1", "--out", container()}).status, 0);
  }
  std::string source() const { return dir_.file("quelle"); }
  std::string container() const { return dir_.file("b-1.brk"); }

  TemporaryDirectory dir_;
};

TEST_F(Workers, ASettingThatIsNoNumberInRangeIsRefusedBeforeTheRepositoryIsTouched) {
  const std::string target = dir_.file("ziel");
  // One target serves all values, because a refused import must leave nothing behind that the next
  // round could trip over.
  ASSERT_EQ(runTool({"create", "--path", target}).status, 0);
  // 0 and 1025 lie just outside the range. "2x" and " 3" would pass a parser that ignores trailing
  // characters or leading blanks.
  for (const std::string value : {"0", "1025", "zwei", "2x", "-1", " 3"}) {
    SCOPED_TRACE(value);
    const std::string error =
        "brakmor-repo: BRAKMOR_REPO_WORKERS muss eine zahl von 1 bis 1024 sein, nicht \"" + value + "\"\n";
    // One command that writes and one that only reads, each in a form that would otherwise
    // succeed, so the setting alone explains the refusal.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"import", "--path", target, "--in", container()},
          std::vector<std::string>{"scan", "--path", source(), "--deep"}}) {
      const RunResult refused = runTool(command, withWorkers(value));
      EXPECT_EQ(refused.status, 1) << command[0];
      EXPECT_EQ(refused.out, "") << command[0];
      EXPECT_EQ(refused.err, error) << command[0];
    }
    // Neither a lock nor a manifest in the target: import gave up before it began to write.
    EXPECT_FALSE(testsupport::exists(target + "/repository.lock"));
    EXPECT_FALSE(testsupport::exists(target + "/manifests/b-1.manifest.json"));
  }
  // Unset or empty: the processors this process may run on.
  EXPECT_EQ(runTool({"scan", "--path", source(), "--deep"}, withWorkers("")).status, 0);
}

TEST_F(Workers, OneOrManyWorkersPrintAndStoreTheSame) {
  // Empty until the first round has run; that round, with one worker, sets the result the others
  // are compared with.
  std::optional<std::vector<std::string>> firstOutputs;
  std::vector<std::pair<std::string, std::string>> firstChunks;
  for (const std::string workers : {"1", "3", "8"}) {
    SCOPED_TRACE(workers);
    // A new target for each count, so every import has all chunks to write. The names differ, so
    // equal outputs also mean that no command prints the target's path.
    const std::string target = dir_.file("ziel-" + workers);
    ASSERT_EQ(runTool({"create", "--path", target}).status, 0);
    const RunResult imported = runTool({"import", "--path", target, "--in", container()}, withWorkers(workers));
    ASSERT_EQ(imported.status, 0) << imported.err;
    const RunResult scanned = runTool({"scan", "--path", target, "--deep"}, withWorkers(workers));
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    // Both streams of both commands are compared, so a warning or a changed order of lines under
    // several workers shows as well.
    const std::vector<std::string> outputs = {imported.out, imported.err, scanned.out, scanned.err};
    const auto chunks = chunkFiles(target);
    // 701 references less the one repeat: each distinct chunk is one file.
    EXPECT_EQ(chunks.size(), 701u - 1u);
    if (!firstOutputs) {
      firstOutputs = outputs;
      firstChunks = chunks;
      continue;
    }
    EXPECT_EQ(outputs, *firstOutputs);
    // Compares paths and contents, so a chunk that is torn or filed elsewhere under several
    // workers is found.
    EXPECT_EQ(chunks, firstChunks);
  }
}

}  // namespace
}  // namespace brakmor::e2e
