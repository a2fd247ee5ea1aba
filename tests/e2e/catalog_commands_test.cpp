// list and rebuild on repositories filled by the fixture builder: the aligned
// table, the healing of a lost catalog, the rebuild report and its log records.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/run_tool.h"
#include "store/catalog.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using store::Manifest;

// Takes the number of blanks and not a target width, because the "ü" in "Büro-NAS" fills two bytes
// but one column. Its 8 columns plus 2 blanks make 10, where padding by string length would stop
// one short. The count must not be negative.
std::string cell(const std::string& text, int blanks) { return text + std::string(blanks, ' '); }

// The repository is created by the program, but backups are put into it directly through the
// support functions. Their ids, times and sizes are therefore fixed, and the expected table can be
// written out in full.
class CatalogCommands : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the framework skip the test body, so no test runs on a half-made
  // repository.
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", root()});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string descriptor = readFile(root() + "/format/repository.json").value_or("");
    // The searched text is 18 characters long including the opening quote of the value, so start
    // points at the first character of the identifier.
    const auto start = descriptor.find("\"repository_id\": \"") + 18;
    id_ = descriptor.substr(start, 36);
  }
  std::string root() const { return dir_.file("repo"); }
  Manifest backup(const std::string& id, const std::string& completedAt, std::function<void(Manifest&)> adjust = {}) {
    Manifest m = testsupport::buildManifest(id, {{"/daten/" + id, {"inhalt " + id}}});
    // The time text must be valid, since the result is dereferenced without a check.
    m.CompletedAt = *parseRFC3339(completedAt);
    // Adjustments come before sealing, so the manifest is sealed and written with the changed
    // values already in it.
    if (adjust) adjust(m);
    // Uses the same text as the file content in the manifest, so the data that the manifest
    // describes is present in the store.
    testsupport::storeChunk(root(), "inhalt " + id);
    testsupport::sealManifest(m);
    testsupport::writeManifestFile(root(), m);
    return m;
  }
  void threeBackups() {
    // The sizes sit at a unit boundary: 1536 bytes become "1.5 KiB", while 1023 bytes are still
    // shown in plain bytes.
    backup("daily1", "2024-03-07T15:45:02Z", [](Manifest& m) {
      m.Statistics.LogicalBytes = 1536;
      m.Statistics.StoredBytes = 1023;
    });
    // 5242880 is exactly 5 MiB. One byte less than 1 MiB stays in the smaller unit and rounds up
    // to "1024.0 KiB". The time is listed as 23:30, as written with its offset, and not as 22:30
    // UTC. This is the one backup with a protection date.
    backup("mit-schutz", "2024-03-07T23:30:00+01:00", [](Manifest& m) {
      m.Source.SourceName = "Büro-NAS";
      m.BackupType = "inkrementell";
      m.Statistics.LogicalBytes = 5242880;
      m.Statistics.StoredBytes = 1048575;
      m.ImmutableUntil = *parseRFC3339("2025-01-31T00:00:00Z");
    });
    backup("wochenbackup-2024-10", "2024-03-08T10:00:00Z", [](Manifest& m) {
      m.Statistics.LogicalBytes = 0;
      m.Statistics.StoredBytes = 0;
    });
  }
  // Column widths worked out by hand: 22, 10, 14, 18, 9, 12.
  const std::string table_ = cell("BACKUP", 16) + cell("QUELLE", 4) + cell("ART", 11) + cell("ABGESCHLOSSEN", 5) +
                             cell("DATEN", 4) + cell("ABGELEGT", 4) + "SCHUTZ\n" +  //
                             cell("wochenbackup-2024-10", 2) + cell("Quelle 1", 2) + cell("full", 10) +
                             cell("2024-03-08 10:00", 2) + cell("0 B", 6) + cell("0 B", 9) + "-\n" +  //
                             cell("mit-schutz", 12) + cell("Büro-NAS", 2) + cell("inkrementell", 2) +
                             cell("2024-03-07 23:30", 2) + cell("5.0 MiB", 2) + cell("1024.0 KiB", 2) +
                             "2025-01-31\n" +  //
                             cell("daily1", 16) + cell("Quelle 1", 2) + cell("full", 10) + cell("2024-03-07 15:45", 2) +
                             cell("1.5 KiB", 2) + cell("1023 B", 6) + "-\n";

  TemporaryDirectory dir_;
  std::string id_;
};

TEST_F(CatalogCommands, ListOfAnEmptyRepositoryIsOneLine) {
  // With no entries the table is replaced by a sentence, so not even the header row is printed.
  const RunResult result = runTool({"list", "--path", root()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Das Repository enthält noch keine Backups.\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CatalogCommands, RebuildThenListShowsTheAlignedTable) {
  threeBackups();
  const RunResult rebuilt = runTool({"rebuild", "--path", root()});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out,
            "Der Katalog wurde allein aus den Manifesten neu aufgebaut.\n\n  Gefundene Backups: 3\n"
            "  Repository:        " +
                id_ + "\n\nEs wurde keine Datenbank benötigt.\n");
  EXPECT_EQ(rebuilt.err, "");
  EXPECT_FALSE(testsupport::exists(root() + "/repository.lock"));

  // Another writer at work does not stop list, which opens read-only.
  writeFile(root() + "/repository.lock", "");
  const RunResult listed = runTool({"list", "--path", root()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The newest backup comes first, the reverse of the order in which they were made. A column is
  // as wide as its longest cell plus two blanks: "wochenbackup-2024-10" has 20 characters, which
  // gives 22. The last column is not padded.
  EXPECT_EQ(listed.out, table_);
  EXPECT_EQ(listed.err, "");
}

TEST_F(CatalogCommands, ListHealsALostCatalogAndSaysSo) {
  threeBackups();
  // The manifests stay in place and are what the catalog can be restored from.
  stdfs::remove(root() + "/indexes/catalog.json");
  const RunResult listed = runTool({"list", "--path", root()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, table_);
  // The warning goes to stderr, so stdout holds the same table as with an intact catalog. Log
  // times change with each run and are stripped first.
  EXPECT_EQ(testsupport::withoutLogTimes(listed.err),
            "level=WARN msg=\"der katalog fehlt und wird aus den manifesten neu aufgebaut\" service=brakmor-repo "
            "component=repository\n");
  auto catalog = store::decodeCatalog(readFile(root() + "/indexes/catalog.json").value_or(""));
  ASSERT_TRUE(catalog);
  // A newly created repository stores false here, so true shows that the file was written by the
  // healing step.
  EXPECT_TRUE(catalog->RebuiltFromManifests);
  EXPECT_EQ(catalog->Entries.size(), 3u);
  EXPECT_EQ(testsupport::permissionBits(root() + "/indexes/catalog.json"), 0600);
}

TEST_F(CatalogCommands, RebuildCountsOnlyVerifiedManifestsAndLogsTheSkippedOne) {
  backup("b-1", "2024-03-07T10:00:00Z");
  backup("b-2", "2024-03-07T11:00:00Z");
  // The third manifest is written in a deliberately incomplete state, so that two of three may be
  // counted.
  testsupport::writeDamagedManifestFile(root(), testsupport::buildManifest("halb", {}),
                                        testsupport::ManifestDamage::kIncomplete);
  const std::string halb = readFile(root() + "/manifests/halb.manifest.json").value_or("");
  const RunResult result = runTool({"rebuild", "-path=" + root()});
  // A skipped backup does not make the command fail: the status stays 0 and the problem appears in
  // the log alone.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Der Katalog wurde allein aus den Manifesten neu aufgebaut.\n\n  Gefundene Backups: 2\n"
            "  Repository:        " +
                id_ + "\n\nEs wurde keine Datenbank benötigt.\n");
  EXPECT_EQ(testsupport::withoutLogTimes(result.err),
            "level=ERROR msg=\"ein backup ist unvollständig und wird nicht in den katalog aufgenommen\" "
            "service=brakmor-repo component=repository backup_id=halb error=\"das backup besitzt keinen gültigen "
            "abschlussvermerk und ist unvollständig\"\n");
  EXPECT_EQ(readFile(root() + "/manifests/halb.manifest.json"), halb);  // left as it was
}

TEST_F(CatalogCommands, RebuildRefusesWithoutRepositoryOrWhileLocked) {
  stdfs::create_directory(dir_.file("leer"));
  const RunResult none = runTool({"rebuild", "--path", dir_.file("leer")});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "brakmor-repo: das verzeichnis enthält kein brakmor-repository: " + dir_.file("leer") + "\n");
  EXPECT_TRUE(stdfs::is_empty(dir_.file("leer")));  // no directory made there

  // The record is on a single line, unlike the indented form in which a lock may also be written.
  // As elsewhere, the half second is dropped from the message.
  writeFile(root() + "/repository.lock",
            R"({"process_id": 42, "hostname": "nas", "acquired_at": "2024-03-07T15:45:02.5+01:00"})");
  const std::string catalog = readFile(root() + "/indexes/catalog.json").value_or("");
  const RunResult locked = runTool({"rebuild", "--path", root()});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err,
            "brakmor-repo: das repository wird bereits von einem anderen vorgang beschrieben "
            "(Prozess 42 auf nas, seit 2024-03-07T15:45:02+01:00)\n");
  // The refused rebuild must leave the existing catalog exactly as it was before the call.
  EXPECT_EQ(readFile(root() + "/indexes/catalog.json"), catalog);
  EXPECT_TRUE(testsupport::exists(root() + "/repository.lock"));  // still the other writer's
}

}  // namespace
}  // namespace brakmor::e2e
