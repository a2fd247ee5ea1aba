// Running out of memory: a command whose work needs more memory than the
// process may have ends with an error line and status 1, never an abort, and
// an import releases the repository lock on its way out. The program runs
// without sanitizers (BRAKMOR_PLAIN_BINARY) under `ulimit -v`, measured from
// the least address space it needs to start at all, so the limits hold on any
// machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/format.h"
#include "e2e/run_tool.h"
#include "support/container_bytes.h"

namespace brakmor::e2e {
namespace {

constexpr std::size_t kMebibyte = 1024;  // in the KiB of ulimit -v
const std::string kOutOfMemory = "brakmor-repo: der arbeitsspeicher reicht für diesen vorgang nicht aus\n";

// The program without sanitizers, under an address-space limit in KiB.
RunResult runLimited(std::size_t kib, const std::vector<std::string>& arguments) {
  std::vector<std::string> shell{"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                 BRAKMOR_PLAIN_BINARY};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return runProgram("/bin/sh", shell);
}

// The least limit, in whole MiB, under which the program starts and answers.
std::size_t startingLimit() {
  for (std::size_t mib = 4; mib <= 256; ++mib) {
    if (runLimited(mib * kMebibyte, {"version"}).status == 0) return mib * kMebibyte;
  }
  ADD_FAILURE() << "the program does not start under 256 MiB of address space";
  return 0;
}

container::ContainerHeader headerOf(std::string sourceID) {
  container::ContainerHeader header;
  header.BackupID = "backup-1";
  header.ChainID = "chain-1";
  header.SourceID = std::move(sourceID);
  header.SourceType = "filesystem";
  header.CreatedByVersion = "v1.0.0-rc9";
  return header;
}

// A manifest section of about 24 MB in a well-formed shape: 150,000 files of
// one chunk each, whose decoded form needs several times that.
std::string largeManifest() {
  std::string json = R"({"manifest_version":1,"backup_id":"backup-1","entries":[)";
  const std::string id(64, 'a');
  for (int i = 0; i < 150000; ++i) {
    if (i > 0) json += ',';
    json += R"({"path":"/daten/datei-)" + std::to_string(i) + R"(","type":"file","size":64,"chunks":[{"id":")" + id +
            R"(","offset":0,"length":64,"stored_length":64}]})";
  }
  return json + "]}";
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    floor_ = startingLimit();
    ASSERT_GT(floor_, 0u);
  }

  TemporaryDirectory dir_;
  std::size_t floor_ = 0;
};

TEST_F(OutOfMemory, AnImportEndsWithAnErrorAndReleasesTheLock) {
  const std::string repository = dir_.file("repo");
  ASSERT_EQ(runTool({"create", "--path", repository}).status, 0);
  const std::string container = dir_.file("gross.brakmor");
  const std::vector<testsupport::RawSection> sections{{container::SectionManifest, 0x01, largeManifest()}};
  writeFile(container, testsupport::assembleContainer(headerOf("source-1"), sections));

  const RunResult limited = runLimited(floor_ + 48 * kMebibyte, {"import", "--path", repository, "--in", container});
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err, kOutOfMemory);
  EXPECT_FALSE(testsupport::exists(repository + "/repository.lock"));

  // Given the memory, the same container is judged on its content.
  const RunResult unlimited = runTool({"import", "--path", repository, "--in", container});
  EXPECT_EQ(unlimited.status, 1);
  EXPECT_EQ(unlimited.err,
            "brakmor-repo: der container enthält kein gültiges backup: das backup besitzt keinen gültigen "
            "abschlussvermerk und ist unvollständig\n");
  EXPECT_FALSE(testsupport::exists(repository + "/repository.lock"));
}

// With --json the failed allocation gets its JSON line too, written as
// fixed bytes without allocating.
TEST_F(OutOfMemory, WithJsonTheFailedAllocationIsReportedAsJsonToo) {
  const std::string repository = dir_.file("repo");
  ASSERT_EQ(runTool({"create", "--path", repository}).status, 0);
  const std::string container = dir_.file("gross.brakmor");
  const std::vector<testsupport::RawSection> sections{{container::SectionManifest, 0x01, largeManifest()}};
  writeFile(container, testsupport::assembleContainer(headerOf("source-1"), sections));
  const RunResult limited =
      runLimited(floor_ + 48 * kMebibyte, {"import", "--path", repository, "--in", container, "--json"});
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err,
            "{\"schema\":\"brakmor-repo/error/1\",\"error\":\"der arbeitsspeicher reicht für diesen vorgang nicht "
            "aus\",\"kind\":\"out_of_memory\"}\n" +
                kOutOfMemory);
}

TEST_F(OutOfMemory, InspectEndsWithAnErrorWhereverTheMemoryRunsOut) {
  // A header document at its 4 MiB bound, held and decoded.
  const std::string container = dir_.file("kopf.brakmor");
  writeFile(container, testsupport::assembleContainer(headerOf(std::string(4 * 1024 * 1024 - 200, 'q')),
                                                      std::vector<testsupport::RawSection>{}));
  for (const std::size_t extra : {std::size_t{1}, std::size_t{3}, std::size_t{6}}) {
    SCOPED_TRACE(extra);
    const RunResult limited = runLimited(floor_ + extra * kMebibyte, {"inspect", "--in", container});
    EXPECT_EQ(limited.signal, 0);
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.err, kOutOfMemory);
  }
  const RunResult unlimited = runTool({"inspect", "--in", container});
  EXPECT_EQ(unlimited.status, 0);
  EXPECT_EQ(unlimited.err, "");
}

}  // namespace
}  // namespace brakmor::e2e
