/*
 * Runs the repository scan against real stores in a scratch directory and checks what comes out:
 * counters, findings, summary text, the filed report and the log. Each test lays out backups and
 * chunks, damages some of them on disk or injects file system faults, then scans quickly (metadata
 * only) or deeply (contents hashed). A fixed clock makes the report name and its times
 * predictable, so whole files and log records can be compared. Repeated scans in one test share
 * that second, and therefore compete for the same report name unless the earlier report is
 * removed. The last part repeats deep scans with several worker threads and demands identical
 * results.
 */
#include "ops/scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "store/catalog.h"
#include "store/chunk_digest.h"
#include "store/chunk_store.h"
#include "store/local_repository.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::ops {
using namespace store;  // the operations are tested on real stores

namespace {

using io::FsOp;

namespace stdfs = std::filesystem;

using testsupport::chunkFile;
using testsupport::readFile;
using testsupport::writeBackup;
using testsupport::writeFile;

// The expected texts are written out in full, so a changed wording in the scan shows up as a
// differing row.
const std::string kChunkAction = "Betroffenes Backup erneut erstellen; eine Wiederherstellung ist unvollständig.";
const std::string kManifestAction = "Backup als nicht wiederherstellbar behandeln und erneut sichern.";
const std::string kOrphanAction = "Bereinigung ausführen, sobald keine Sicherung läuft.";
// Expected in place of kOrphanAction as soon as one manifest is lost or unusable: the unreferenced
// chunks may then belong to that backup, and a cleanup would destroy what is left of it.
const std::string kOrphanWhileUnusableAction =
    "Keine Bereinigung ausführen, solange Manifeste fehlen oder nicht verwendbar sind; erst die Manifeste "
    "wiederherstellen.";
const std::string kMissingManifestAction =
    "Manifestdatei zurückholen (Einbindung des Manifestverzeichnisses und Sicherungen prüfen); bis dahin keine "
    "Bereinigung ausführen.";

// The name a chunk is stored under: the SHA-256 of its bytes in 64 lower-case hex digits. Tests
// use it both to find a chunk's file and to predict the identifier in a finding.
std::string id(std::string_view bytes) { return computeChunkIdentifier(bytes); }

std::string missing(std::string_view bytes) { return "Der benötigte Chunk fehlt im Repository (" + id(bytes) + ")."; }

// Findings as comparable tuples: severity, backup, chunk, message, action.
using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;
// Keeps the order of the findings, so comparing rows also checks their sequence. Kind, path, size
// and the affected backups of a finding are not part of a row;
// EachFindingNamesItsKindFileBytesAndEveryBackupItAffects covers those.
std::vector<Row> rows(const ScanReport& report) {
  std::vector<Row> result;
  for (const ScanFinding& f : report.Findings) {
    result.emplace_back(f.Severity, f.BackupID, f.ChunkIdentifier, f.Message, f.RecommendedAction);
  }
  return result;
}

// Gives each test a fresh repository and a handle whose clock stands still at 1709826302.5, which
// is 15:45:02.5 UTC and 16:45:02.5 in the clock's own offset. A report named after local time
// would therefore be called 164502 and not be found by reportFile.
class ScanTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper. The macro ends SetUp as well, so
    // no handle is made for a repository that was not created.
    ASSERT_NO_FATAL_FAILURE(createRepository());
    // A clock in another offset: the report and its file name must use UTC.
    repo_ = handle(descriptor_, [] { return Instant::FromUnix(1709826302, 500000000, 3600); });
  }

  Result<ScanReport> scan(ScanDepth depth, const ScanProgress& progress = nullptr) {
    return Scan(ctx_, *repo_, depth, progress);
  }
  // Reads the first report of the fixed second, the one without a number. An absent file gives an
  // empty string, so the comparison fails with a readable difference. Tests that scan repeatedly
  // and want the newest report here must remove the old one first.
  std::string reportFile() const { return readFile(root_ + "/verification/scan-20240307-154502.json").value_or(""); }
  // Calls of op on chunk files.
  int chunkCalls(FsOp op) const {
    int count = 0;
    // The trailing slash limits the count to paths below chunks: listing the chunks directory
    // itself does not count, nor do calls on manifests.
    for (const std::string& path : fs_.PathsOf(op)) count += path.starts_with(root_ + "/chunks/") ? 1 : 0;
    return count;
  }
  // Builds the complete record with its line end. Since log() is compared as a whole, an
  // additional warning or a second record fails the test too. Orphans are not part of the record.
  std::string infoRecord(int checked, int intact, int chunks, int missing, int corrupted) const {
    return "level=INFO msg=\"integritätslauf abgeschlossen\" service=brakmor-repo component=repository "
           "backups_geprueft=" +
           std::to_string(checked) + " backups_intakt=" + std::to_string(intact) +
           " chunks_geprueft=" + std::to_string(chunks) + " chunks_fehlend=" + std::to_string(missing) +
           " chunks_beschaedigt=" + std::to_string(corrupted) + "\n";
  }

  std::unique_ptr<LocalRepository> repo_;
};

// The two backups hold five references to three distinct chunks: \"eins\" repeats within b-1 and
// \"geteilt\" is used by both. The counters and the file system calls must both say 3, not 5.
TEST_F(ScanTest, QuickScanChecksEachSharedChunkOnceByMetadataAndWritesTheReport) {
  writeBackup(root_, "b-1", {{"/a", {"eins", "geteilt", "eins"}}});
  writeBackup(root_, "b-2", {{"/b", {"geteilt", "zwei"}}});
  fs_.ClearCalls();

  auto report = scan(ScanDepth::Quick);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->BackupsChecked, 2);
  EXPECT_EQ(report->BackupsHealthy, 2);
  EXPECT_EQ(report->ChunksChecked, 3);
  EXPECT_EQ(report->BytesChecked, 0);
  EXPECT_TRUE(report->Findings.empty());
  EXPECT_TRUE(report->IsHealthy());
  EXPECT_EQ(report->Summary(), "Alle 2 Backups sind vollständig; 3 Chunks geprüft.");
  // One status query per distinct chunk is the whole cost of a quick scan. The check after it
  // makes sure no chunk is opened or read by another route, which is also why BytesChecked stays
  // 0.
  EXPECT_EQ(chunkCalls(FsOp::kStat), 3);
  EXPECT_EQ(chunkCalls(FsOp::kOpenForReading) + chunkCalls(FsOp::kOpenRegularForReading) + chunkCalls(FsOp::kReadFile),
            0);

  // clang-format off
  EXPECT_EQ(reportFile(), "{\n"
                          "  \"repository_id\": \"" + descriptor_.RepositoryID + "\",\n"
                          "  \"started_at\": \"2024-03-07T15:45:02.5Z\",\n"
                          "  \"completed_at\": \"2024-03-07T15:45:02.5Z\",\n"
                          "  \"verified_chunk_contents\": false,\n"
                          "  \"backups_checked\": 2,\n"
                          "  \"backups_healthy\": 2,\n"
                          "  \"chunks_checked\": 3,\n"
                          "  \"bytes_checked\": 0,\n"
                          "  \"missing_chunks\": 0,\n"
                          "  \"corrupted_chunks\": 0,\n"
                          "  \"orphaned_chunks\": 0,\n"
                          "  \"findings\": []\n"
                          "}\n");
  // clang-format on
  EXPECT_EQ(testsupport::permissionBits(root_ + "/verification/scan-20240307-154502.json"), 0600);
  // A healthy scan logs exactly one record.
  EXPECT_EQ(log(), infoRecord(2, 2, 3, 0, 0));
}

// Four distinct chunks are named, and the lost one is named three times: twice by b-1 and once by
// b-2. It must yield a single finding, while both backups lose their healthy state and only b-3
// keeps it.
TEST_F(ScanTest, AMissingSharedChunkIsOneFindingAgainstTheFirstBackupAndAffectsAll) {
  writeBackup(root_, "b-1", {{"/a", {"eins", "geteilt", "geteilt"}}});
  writeBackup(root_, "b-2", {{"/b", {"geteilt", "zwei"}}});
  writeBackup(root_, "b-3", {{"/c", {"drei"}}});
  stdfs::remove(chunkFile(root_, id("geteilt")));

  auto report = scan(ScanDepth::Quick);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->MissingChunks, 1);
  // A missing chunk is not counted as checked: \"eins\", \"zwei\" and \"drei\" make 3 of the four
  // distinct chunks.
  EXPECT_EQ(report->ChunksChecked, 3);
  EXPECT_EQ(report->BackupsHealthy, 1);
  EXPECT_EQ(report->AffectedBackupIDs, (std::vector<std::string>{"b-1", "b-2"}));
  // The finding is filed under b-1, the first backup in scan order that names the chunk. That b-2
  // suffers too is visible only in AffectedBackupIDs, so a reader of the rows alone would
  // underestimate the damage.
  EXPECT_EQ(rows(*report), (std::vector<Row>{{"critical", "b-1", id("geteilt"), missing("geteilt"), kChunkAction}}));
  EXPECT_FALSE(report->IsHealthy());
  EXPECT_EQ(report->Summary(),
            "2 von 3 Backups sind NICHT vollständig wiederherstellbar (1 Chunks fehlen, 0 sind beschädigt).");
  // clang-format off
  EXPECT_EQ(reportFile(), "{\n"
                          "  \"repository_id\": \"" + descriptor_.RepositoryID + "\",\n"
                          "  \"started_at\": \"2024-03-07T15:45:02.5Z\",\n"
                          "  \"completed_at\": \"2024-03-07T15:45:02.5Z\",\n"
                          "  \"verified_chunk_contents\": false,\n"
                          "  \"backups_checked\": 3,\n"
                          "  \"backups_healthy\": 1,\n"
                          "  \"chunks_checked\": 3,\n"
                          "  \"bytes_checked\": 0,\n"
                          "  \"missing_chunks\": 1,\n"
                          "  \"corrupted_chunks\": 0,\n"
                          "  \"orphaned_chunks\": 0,\n"
                          "  \"findings\": [\n"
                          "    {\n"
                          "      \"severity\": \"critical\",\n"
                          "      \"backup_id\": \"b-1\",\n"
                          "      \"chunk_id\": \"" + id("geteilt") + "\",\n"
                          "      \"message\": \"" + missing("geteilt") + "\",\n"
                          "      \"recommended_action\": \"" + kChunkAction + "\"\n"
                          "    }\n"
                          "  ],\n"
                          "  \"affected_backup_ids\": [\n"
                          "    \"b-1\",\n"
                          "    \"b-2\"\n"
                          "  ]\n"
                          "}\n");
  // clang-format on
  EXPECT_EQ(log(), infoRecord(3, 1, 3, 1, 0));
}

TEST_F(ScanTest, DeepScanHashesEachDistinctChunkOnceAgainstItsStoredDigest) {
  // b-1: a chunk truncated to nothing. b-2: a chunk whose reference carries a
  // stored digest of other bytes than its name says, the file holding those
  // bytes. b-3: a stored digest that the intact file does not match.
  writeBackup(root_, "b-1", {{"/a", {"leer", "gut"}}});
  // Truncated, not removed: the file still exists, so only a scan that reads contents can notice.
  writeFile(chunkFile(root_, id("leer")), "");

  // The stored digest, not the chunk's name, decides what the file must hash to. Here the two
  // differ on purpose and the file will hold the bytes of the stored digest, so the chunk counts
  // as intact.
  Manifest transformed = testsupport::buildManifest("b-2", {{"/b", {"klartext", "gut"}}});
  (*transformed.Entries)[0].Chunks[0].StoredDigest = id("verschlüsselt");
  // Sealing has to follow the change to the reference. The manifest carries a checksum, and one
  // that does not match makes the scan reject the whole manifest instead of looking at its chunks.
  testsupport::sealManifest(transformed);
  testsupport::writeManifestFile(root_, transformed);
  testsupport::storeChunk(root_, "klartext");
  // storeChunk files the bytes under their own hash, so the file is overwritten afterwards to get
  // other contents under the name of \"klartext\".
  writeFile(chunkFile(root_, id("klartext")), "verschlüsselt");

  // The reverse case: the file matches its name, but the reference expects the digest of other
  // bytes, so a deep scan must call it damaged.
  Manifest mismatched = testsupport::buildManifest("b-3", {{"/c", {"echt"}}});
  (*mismatched.Entries)[0].Chunks[0].StoredDigest = id("anders");
  testsupport::sealManifest(mismatched);
  testsupport::writeManifestFile(root_, mismatched);
  testsupport::storeChunk(root_, "echt");

  // The quick scan passes all three backups, because each chunk file exists. It shows that a
  // healthy quick result says nothing about contents, not even about a file of zero length.
  auto quick = scan(ScanDepth::Quick);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->IsHealthy());
  EXPECT_EQ(quick->BackupsHealthy, 3);

  fs_.ClearCalls();
  auto deep = scan(ScanDepth::Deep);
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_TRUE(deep->VerifiedChunkContents);
  // \"leer\", \"gut\", \"klartext\" and \"echt\". Damaged chunks count as checked, unlike missing
  // ones.
  EXPECT_EQ(deep->ChunksChecked, 4);
  // The 14 comes from the two bytes of ü in UTF-8. The second reading of a damaged chunk is not
  // added: \"echt\" contributes 4 bytes, not 8.
  EXPECT_EQ(deep->BytesChecked, 0 + 3 + 14 + 4);  // "leer" truncated, "gut", "verschlüsselt", "echt"
  EXPECT_EQ(deep->CorruptedChunks, 2);
  // "gut" is shared and read once; each of the two damaged chunks is opened
  // a second time before it is called damaged.
  EXPECT_EQ(chunkCalls(FsOp::kOpenRegularForReading), 4 + 2);
  // The opening call checks the type itself: no query of its own per chunk.
  EXPECT_EQ(chunkCalls(FsOp::kStat) + chunkCalls(FsOp::kOpenForReading), 0);
  // The message gives the name the manifest uses and the size found in the file, so the truncated
  // chunk shows 0 bytes and not the 4 it once had.
  const auto corrupted = [](std::string_view bytes, int size) {
    return "Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme (" + id(bytes) + ", " +
           std::to_string(size) + " Byte).";
  };
  // b-2 is absent: its file does not hash to its name but does match the stored digest.
  EXPECT_EQ(rows(*deep), (std::vector<Row>{{"critical", "b-1", id("leer"), corrupted("leer", 0), kChunkAction},
                                           {"critical", "b-3", id("echt"), corrupted("echt", 4), kChunkAction}}));
  EXPECT_EQ(deep->AffectedBackupIDs, (std::vector<std::string>{"b-1", "b-3"}));
  EXPECT_EQ(deep->Summary(),
            "2 von 3 Backups sind NICHT vollständig wiederherstellbar (0 Chunks fehlen, 2 sind beschädigt).");
}

// Three ways a manifest can be unusable: no JSON, no completion mark, a wrong checksum. Each gives
// a critical finding under its own backup, the scan carries on with the next one, and none of
// their chunk references is relied on.
TEST_F(ScanTest, UnusableManifestsAreFindingsAndTheirChunksCountAsOrphans) {
  writeBackup(root_, "a-gut", {{"/a", {"gemeinsam"}}});
  // Only d-falsch names this chunk, and its manifest is rejected, so the chunk becomes the one
  // orphan. The chunk c-halb names is also used by a-gut and therefore is no orphan.
  testsupport::storeChunk(root_, "nur im kaputten");
  testsupport::writeRawManifestFile(root_, "b-kaputt", "kein json");
  testsupport::writeDamagedManifestFile(root_, testsupport::buildManifest("c-halb", {{"/c", {"gemeinsam"}}}),
                                        testsupport::ManifestDamage::kIncomplete);
  testsupport::writeDamagedManifestFile(root_, testsupport::buildManifest("d-falsch", {{"/d", {"nur im kaputten"}}}),
                                        testsupport::ManifestDamage::kWrongHash);
  writeBackup(root_, "e-gut", {{"/e", {"fünf"}}});

  // Collects each progress call as handled, total, chunks, bytes. The expected second call jumps
  // from 1 to 5 handled, because the three unusable backups in between advance the count without a
  // call of their own; bytes stay 0 in a quick scan.
  std::vector<std::vector<int64_t>> progress;
  auto report = scan(ScanDepth::Quick, [&](int64_t handled, int64_t total, int64_t chunks, int64_t bytes) {
    progress.push_back({handled, total, chunks, bytes});
  });
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->BackupsChecked, 5);
  EXPECT_EQ(report->BackupsHealthy, 2);
  EXPECT_EQ(report->OrphanedChunks, 1);
  EXPECT_EQ(report->AffectedBackupIDs, (std::vector<std::string>{"b-kaputt", "c-halb", "d-falsch"}));
  const auto prefix = [&](const std::string& backup) {
    return "Das Manifest ist nicht verwendbar (Backup " + backup + ", " + root_ + "/manifests/" + backup +
           ".manifest.json): ";
  };
  // The manifest findings come in the order of the backup names, the orphans last. Each message
  // ends with the cause, which is what tells the three kinds of damage apart, as the action is the
  // same.
  EXPECT_EQ(rows(*report),
            (std::vector<Row>{
                {"critical", "b-kaputt", "",
                 prefix("b-kaputt") + "das manifest ist beschädigt: das manifest ist unlesbar", kManifestAction},
                {"critical", "c-halb", "",
                 prefix("c-halb") + "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig",
                 kManifestAction},
                {"critical", "d-falsch", "",
                 prefix("d-falsch") + "das manifest ist beschädigt: die prüfsumme des manifests stimmt nicht",
                 kManifestAction},
                // The orphan may be d-falsch's: no cleanup is advised.
                {"warning", "", "",
                 "1 Chunks werden von keinem lesbaren Backup benötigt; sie können zu den Backups gehören, deren "
                 "Manifest fehlt oder nicht verwendbar ist (b-kaputt, c-halb, d-falsch).",
                 kOrphanWhileUnusableAction}}));
  // Called only after the backups whose manifest was read.
  EXPECT_EQ(progress, (std::vector<std::vector<int64_t>>{{1, 5, 1, 0}, {5, 5, 2, 0}}));
  EXPECT_EQ(report->Summary(),
            "3 von 5 Backups sind NICHT vollständig wiederherstellbar (0 Chunks fehlen, 0 sind beschädigt).");
}

// A backup the catalog knows of whose manifest file is gone is lost, not
// merely unlisted: it is checked in its place, found missing, and its chunks
// are no reason to clean up. Whether the catalog has its row, remembers it as
// missing or skipped it as damaged makes no difference.
TEST_F(ScanTest, BackupsTheCatalogRemembersWithoutAManifestAreLost) {
  writeBackup(root_, "a-gut", {{"/a", {"eins"}}});
  writeBackup(root_, "b-weg", {{"/b", {"zwei"}}});
  writeBackup(root_, "c-gut", {{"/c", {"drei"}}});
  // The catalog is built while all three manifests exist, so b-weg gets an ordinary row. Its
  // manifest is removed only after the catalog is written; the other way round the catalog would
  // not list it as a row.
  auto catalog = repo_->RebuildCatalog(ctx_);
  ASSERT_TRUE(catalog);
  // These backups never had a manifest file here; the catalog's word alone must be enough. One of
  // the names contains a path separator, to see how an identifier that is no plain file name is
  // handled.
  catalog->MissingManifests = {"d-verschwunden", "../seltsam"};
  catalog->SkippedManifests = {"e-kaputt"};
  ASSERT_TRUE(writeCatalog(*repo_, *catalog));
  stdfs::remove(root_ + "/manifests/b-weg.manifest.json");

  auto report = scan(ScanDepth::Quick);
  ASSERT_TRUE(report) << report.error().Message();
  // Two readable backups plus b-weg, the two listed as missing and the one listed as skipped. The
  // single orphan is \"zwei\", which only b-weg used.
  EXPECT_EQ(report->BackupsChecked, 6);
  EXPECT_EQ(report->BackupsHealthy, 2);
  EXPECT_EQ(report->OrphanedChunks, 1);
  EXPECT_EQ(report->AffectedBackupIDs, (std::vector<std::string>{"../seltsam", "b-weg", "d-verschwunden", "e-kaputt"}));
  // named says whether the message gives the manifest's path. For \"../seltsam\" it must not,
  // since that name would point outside the manifests directory.
  const auto lost = [&](const std::string& backup, bool named) {
    return Row{"critical", backup, "",
               "Das Manifest des Backups " + backup + " fehlt" +
                   (named ? " (" + root_ + "/manifests/" + backup + ".manifest.json)" : "") +
                   "; der Katalog kennt das Backup, es ist ohne sein Manifest nicht wiederherstellbar.",
               kMissingManifestAction};
  };
  // Sorted by backup identifier regardless of which catalog list it came from; \"../seltsam\"
  // leads because a dot sorts before letters.
  EXPECT_EQ(rows(*report),
            (std::vector<Row>{lost("../seltsam", false),
                              lost("b-weg", true),
                              lost("d-verschwunden", true),
                              lost("e-kaputt", true),
                              {"warning", "", "",
                               "1 Chunks werden von keinem lesbaren Backup benötigt; sie können zu den Backups "
                               "gehören, deren Manifest fehlt oder nicht verwendbar ist (../seltsam, b-weg, "
                               "d-verschwunden, e-kaputt).",
                               kOrphanWhileUnusableAction}}));
  EXPECT_EQ(report->Summary(),
            "4 von 6 Backups sind NICHT vollständig wiederherstellbar (0 Chunks fehlen, 0 sind beschädigt).");

  // A catalog in another layout than this program writes knows the same.
  const std::vector<Row> expected = rows(*report);
  Result<std::string> compact = json::jsonMarshalCompact(*catalog);
  ASSERT_TRUE(compact);
  // Written past writeCatalog, so the file holds the same data without indentation. The rows
  // expected were copied out beforehand, because report is overwritten by the next scan.
  writeFile(repo_->catalogPath(), *compact);
  report = scan(ScanDepth::Quick);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(rows(*report), expected);

  // Another repository's catalog knows nothing of this one's backups.
  catalog->RepositoryID = "fremd";
  // The only change is the repository identifier, which must be enough for the scan to disregard
  // all the catalog's entries.
  ASSERT_TRUE(writeCatalog(*repo_, *catalog));
  report = scan(ScanDepth::Quick);
  ASSERT_TRUE(report);
  // Only a-gut and c-gut remain. The chunk \"zwei\" still lies there unused, but an orphan does
  // not make a repository unhealthy.
  EXPECT_EQ(report->BackupsChecked, 2);
  EXPECT_TRUE(report->IsHealthy());
}

// Scans of one second file a report each; none replaces another's.
// A deep scan of a hardened repository asks each manifest and chunk file
// it reads for the attribute, and counts those without it in one warning,
// naming the first few in scan order; a link counts as unprotected (it has
// no attribute of its own). The quick scan, a repository that is not
// hardened and a file system without attributes ask or count nothing.
TEST_F(ScanTest, ADeepScanOfAHardenedRepositoryCountsTheFilesWithoutProtection) {
  writeBackup(root_, "b-1", {{"/a", {"eins", "geteilt"}}});
  writeBackup(root_, "b-2", {{"/b", {"geteilt", "zwei"}}});
  writeBackup(root_, "b-3", {{"/c", {"drei"}}});
  // The attributes are set past fs_, so that these calls do not show up in its count of kGetFlags,
  // which is compared below.
  io::FileSystem& real = io::DefaultFileSystem();
  const auto protect = [&](const std::string& path) {
    Status set = real.SetImmutable(path, true);
    ASSERT_TRUE(set) << set.error().Message() << " (needs ext4 or tmpfs and CAP_LINUX_IMMUTABLE)";
  };
  const std::string linked = root_ + "/anderswo";
  // Moved before any attribute is set: Linux refuses to rename an immutable file. The target gets
  // the attribute later, so a scan that followed the link would wrongly take the chunk for
  // protected.
  stdfs::rename(chunkFile(root_, id("zwei")), linked);
  stdfs::create_symlink(linked, chunkFile(root_, id("zwei")));
  // Left out are the manifest of b-2 and the link that stands in for \"zwei\", which gives the
  // expected one manifest and one chunk.
  for (const std::string& path :
       {chunkFile(root_, id("eins")), chunkFile(root_, id("geteilt")), linked, root_ + "/manifests/b-1.manifest.json",
        chunkFile(root_, id("drei")), root_ + "/manifests/b-3.manifest.json"}) {
    ASSERT_NO_FATAL_FAILURE(protect(path));
  }
  // Findings name files relative to the repository, so the root and the slash after it are cut
  // off.
  const std::string zweiPath = chunkFile(root_, id("zwei")).substr(root_.size() + 1);
  const std::string action =
      "Ursache mit \"brakmor-repo health\" klären; das Attribut lässt sich als root mit \"chattr +i <datei>\" "
      "nachholen.";
  descriptor_.Immutable = true;
  repo_ = handle(descriptor_, [] { return Instant::FromUnix(1709826302, 500000000, 3600); });

  Result<ScanReport> report = scan(ScanDepth::Deep);
  ASSERT_TRUE(report) << report.error().Message();
  // Missing protection is a warning only: the data is complete, and the backups can be restored.
  EXPECT_TRUE(report->IsHealthy());
  EXPECT_EQ(rows(*report), (std::vector<Row>{{"warning", "", "",
                                              "2 Dateien sind nicht vor dem Löschen geschützt (1 Chunks, 1 "
                                              "Manifeste): manifests/b-2.manifest.json, " +
                                                  zweiPath + ".",
                                              action}}));
  EXPECT_EQ(fs_.Count(FsOp::kGetFlags), 7);  // 3 manifests, 4 distinct chunks
  EXPECT_NE(reportFile().find("nicht vor dem Löschen geschützt"), std::string::npos);

  // Beyond five, the rest are counted.
  for (const std::string& path :
       {chunkFile(root_, id("eins")), chunkFile(root_, id("geteilt")), root_ + "/manifests/b-1.manifest.json",
        chunkFile(root_, id("drei")), root_ + "/manifests/b-3.manifest.json"}) {
    // The link's target keeps its attribute here. The chunk \"zwei\" is counted all the same,
    // since what matters is the link, so all 7 files are now unprotected.
    ASSERT_TRUE(real.SetImmutable(path, false));
  }
  stdfs::remove(root_ + "/verification/scan-20240307-154502.json");
  report = scan(ScanDepth::Deep);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->Findings.size(), 1u);
  // Shows the scan order: a backup's manifest first, then its chunks, each shared chunk at its
  // first backup. b-1 gives three names and b-2 two, which uses up the five; the manifest of b-3
  // and the chunk \"drei\" are the 2 others.
  EXPECT_EQ(report->Findings[0].Message,
            "7 Dateien sind nicht vor dem Löschen geschützt (4 Chunks, 3 Manifeste): manifests/b-1.manifest.json, " +
                chunkFile(root_, id("eins")).substr(root_.size() + 1) + ", " +
                chunkFile(root_, id("geteilt")).substr(root_.size() + 1) + ", manifests/b-2.manifest.json, " +
                zweiPath + " und 2 weitere.");

  struct Case {
    std::string name;
    bool immutable;
    ScanDepth depth;
    int getFlagsError;  // 0: the real answer
    int queries;
  };
  // Most files are still unprotected, yet no case may yield a finding. The first two must not even
  // ask. In the last two all 7 files are asked and each query fails: an unknown answer is not
  // counted as lacking protection.
  const Case silent[] = {
      {"quick", true, ScanDepth::Quick, 0, 0},
      {"not hardened", false, ScanDepth::Deep, 0, 0},
      {"no attributes", true, ScanDepth::Deep, ENOTTY, 7},
      {"attribute unreadable", true, ScanDepth::Deep, EIO, 7},
  };
  for (const Case& c : silent) {
    SCOPED_TRACE(c.name);
    descriptor_.Immutable = c.immutable;
    repo_ = handle(descriptor_, [] { return Instant::FromUnix(1709826302, 500000000, 3600); });
    fs_.ClearFaults();
    fs_.ClearCalls();
    // Fails from the first query on, so no file gives a real answer.
    if (c.getFlagsError != 0) fs_.FailFrom(FsOp::kGetFlags, 1, c.getFlagsError);
    stdfs::remove(root_ + "/verification/scan-20240307-154502.json");
    report = scan(c.depth);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(rows(*report), std::vector<Row>{});
    EXPECT_EQ(fs_.Count(FsOp::kGetFlags), c.queries);
  }
}

// Number 2 is already taken by a file the scan did not write. Three scans in the same second must
// therefore take the plain name, then 3, then 4, and leave the existing file as it is.
TEST_F(ScanTest, ReportsOfOneSecondAreNumberedAndNeverReplaced) {
  writeBackup(root_, "b-1", {{"/a", {"eins"}}});
  const std::string folder = root_ + "/verification/";
  writeFile(folder + "scan-20240307-154502-2.json", "schon da");
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(scan(ScanDepth::Quick));
  const std::string first = reportFile();
  EXPECT_NE(first.find("\"backups_checked\": 1"), std::string::npos) << first;
  EXPECT_EQ(readFile(folder + "scan-20240307-154502-2.json"), "schon da");
  // The clock stands still and the repository does not change between the runs, so the three
  // reports must be equal byte for byte.
  EXPECT_EQ(readFile(folder + "scan-20240307-154502-3.json"), first);
  EXPECT_EQ(readFile(folder + "scan-20240307-154502-4.json"), first);
  EXPECT_FALSE(testsupport::exists(folder + "scan-20240307-154502-5.json"));
  EXPECT_EQ(scanReportFileName(Instant::FromUnix(1709826302, 0, 0), 12), "scan-20240307-154502-12.json");
}

// The identifier is a relative path that climbs out of its directory. It must be rejected for its
// form: 28 characters instead of 64. Two backups name it, which gives one finding under b-1 but
// marks both as affected.
TEST_F(ScanTest, AnInvalidChunkIdentifierIsReportedOnceAndCountsNowhere) {
  for (const std::string backupID : {"b-1", "b-2"}) {
    Manifest m = testsupport::buildManifest(backupID, {{"/a", {"x"}}});
    (*m.Entries)[0].Chunks[0].Identifier = "../../format/repository.json";
    testsupport::sealManifest(m);
    testsupport::writeManifestFile(root_, m);
  }
  auto report = scan(ScanDepth::Deep);
  ASSERT_TRUE(report);
  EXPECT_EQ(rows(*report), (std::vector<Row>{{"critical", "b-1", "../../format/repository.json",
                                              "die chunk-kennung ist ungültig: die kennung hat 28 zeichen, "
                                              "erwartet werden 64",
                                              kChunkAction}}));
  EXPECT_EQ(report->AffectedBackupIDs, (std::vector<std::string>{"b-1", "b-2"}));
  // None of the four can be negative, so a sum of 0 proves each is 0. The backups are unhealthy
  // only because of the finding.
  EXPECT_EQ(report->MissingChunks + report->CorruptedChunks + report->ChunksChecked + report->BytesChecked, 0);
  EXPECT_FALSE(report->IsHealthy());
}

// What a program reads off each finding: a stable kind, the file, the
// chunk's size and every backup the damage reaches, though a shared chunk is
// judged only once, at its first backup; the same in both depths.
TEST_F(ScanTest, EachFindingNamesItsKindFileBytesAndEveryBackupItAffects) {
  // b-1 and b-3 both name a chunk by something that is no identifier.
  const auto withInvalid = [&](const std::string& backupID, const std::vector<std::string>& chunks) {
    // Stores the chunks itself because the manifest is written by hand. The last chunk's name is
    // then replaced, so \"x\" and \"y\" stay behind unreferenced and join \"verwaist\" as orphans.
    for (const std::string& chunk : chunks) testsupport::storeChunk(root_, chunk);
    Manifest m = testsupport::buildManifest(backupID, {{"/a", chunks}});
    (*m.Entries)[0].Chunks.back().Identifier = "../ungueltig";
    testsupport::sealManifest(m);
    testsupport::writeManifestFile(root_, m);
  };
  withInvalid("b-1", {"geteilt", "eins", "x"});
  writeBackup(root_, "b-2", {{"/b", {"zwei", "geteilt"}}});
  withInvalid("b-3", {"drei", "y"});
  testsupport::writeRawManifestFile(root_, "c-kaputt", "kein json");
  testsupport::storeChunk(root_, "verwaist");
  stdfs::remove(chunkFile(root_, id("geteilt")));

  // The rows are in the order of the findings: b-1 first meets the missing chunk, then the invalid
  // name; the broken manifest follows, and the orphans close the list. b-3 has no finding of its
  // own, as its invalid name was already reported at b-1.
  struct Expected {
    std::string kind;
    std::string path;
    int64_t bytes;
    std::vector<std::string> affected;
  };
  // The 7 bytes are the length of \"geteilt\" as the manifest states it, since the file is gone. A
  // path is given only where a single file can be named.
  const std::vector<Expected> expected = {
      {"missing_chunk", chunkFile(root_, id("geteilt")), 7, {"b-1", "b-2"}},
      {"invalid_chunk_identifier", "", 0, {"b-1", "b-3"}},
      {"unusable_manifest", root_ + "/manifests/c-kaputt.manifest.json", 0, {"c-kaputt"}},
      {"orphaned_chunks", "", 0, {}},
  };
  const std::string reports = root_ + "/verification/";
  // The order of the two runs matters: the quick scan takes the plain report name, and the deep
  // scan in the same second gets number 2.
  for (const auto& [depth, reportPath] : {std::pair{ScanDepth::Quick, reports + "scan-20240307-154502.json"},
                                          std::pair{ScanDepth::Deep, reports + "scan-20240307-154502-2.json"}}) {
    SCOPED_TRACE(depth == ScanDepth::Deep ? "deep" : "quick");
    auto report = scan(depth);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(report->AffectedBackupIDs, (std::vector<std::string>{"b-1", "b-2", "b-3", "c-kaputt"}));
    ASSERT_EQ(report->Findings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].kind);
      const ScanFinding& finding = report->Findings[i];
      EXPECT_EQ(finding.Kind, expected[i].kind);
      EXPECT_EQ(finding.Path, expected[i].path);
      EXPECT_EQ(finding.Bytes, expected[i].bytes);
      EXPECT_EQ(finding.AffectedBackupIDs, expected[i].affected);
    }
    EXPECT_EQ(report->ReportPath, reportPath);
    EXPECT_TRUE(testsupport::exists(reportPath));
  }
  // The kinds stay out of the report file, which keeps its members.
  EXPECT_EQ(reportFile().find("\"kind\""), std::string::npos);
}

// A chunk is recognised by its file name alone, 64 lower-case hex digits, at any depth below
// chunks. The variations on it, upper case, one digit short and an added ending, must be ignored,
// as must anything reached through a link.
TEST_F(ScanTest, TheChunkWalkVisitsValidNamesAnywhereButNeverFollowsLinks) {
  const std::string kept = testsupport::storeChunk(root_, "richtig abgelegt");
  const std::string stray = id("verlegt");
  stdfs::create_directories(root_ + "/chunks/zz/tief");
  writeFile(root_ + "/chunks/zz/tief/" + stray, "verlegt");
  std::string upper = id("gross");
  // The cast to unsigned char is required by toupper, whose behaviour is undefined for negative
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  writeFile(root_ + "/chunks/zz/" + upper, "x");
  writeFile(root_ + "/chunks/zz/" + id("kurz").substr(1), "x");
  writeFile(root_ + "/chunks/zz/" + id("endung") + ".tmp", "x");
  // A link to a directory outside chunks holding a validly named file.
  stdfs::create_directories(dir_.file("draussen"));
  writeFile(dir_.file("draussen/") + id("draussen"), "fremd");
  stdfs::create_directory_symlink(dir_.file("draussen"), root_ + "/chunks/zz/link");

  std::vector<std::pair<std::string, int64_t>> visited;
  // The visitor also records the size, which must come with the entry: 16 bytes for \"richtig
  // abgelegt\" and 7 for \"verlegt\".
  ASSERT_TRUE(walkChunks(ctx_, *repo_, [&](const std::string&, const io::DirectoryEntry& entry) {
    visited.emplace_back(entry.name, *entry.size);
    return Ok();
  }));
  // Name order within each directory: chunks/<kept's fan-out> before chunks/zz.
  EXPECT_EQ(visited, (std::vector<std::pair<std::string, int64_t>>{{kept, 16}, {stray, 7}}));

  auto report = scan(ScanDepth::Quick);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->OrphanedChunks, 2);
  EXPECT_TRUE(report->IsHealthy());  // orphans alone do not matter
  EXPECT_EQ(report->Summary(), "Alle 0 Backups sind vollständig; 0 Chunks geprüft.");
  // With no manifest lost or unusable, the orphans belong to nobody. The text says so without
  // reservation, and the cleanup is advised, unlike in the tests with damaged manifests.
  EXPECT_EQ(rows(*report), (std::vector<Row>{{"warning", "", "",
                                              "2 Chunks werden von keinem Backup mehr benötigt und belegen unnötig "
                                              "Speicherplatz.",
                                              kOrphanAction}}));

  // A visitor's error ends the walk and comes back unchanged.
  int calls = 0;
  Status stopped = walkChunks(ctx_, *repo_, [&](const std::string&, const io::DirectoryEntry&) -> Status {
    ++calls;
    return Error::Plain("genug");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "genug");
  // Two chunks would be visited, so a single call shows that the walk stopped at once.
  EXPECT_EQ(calls, 1);
}

// A scan has to report as much as it can. Trouble with one chunk becomes a critical finding;
// trouble with the catalog, the chunk tree or the report file becomes a logged warning, and the
// repository still counts as healthy.
TEST_F(ScanTest, FileSystemFailuresBecomeFindingsOrWarningsNotErrors) {
  writeBackup(root_, "b-1", {{"/a", {"eins"}}});
  const std::string path = chunkFile(root_, id("eins"));
  const std::string fixed = " service=brakmor-repo component=repository";
  struct Case {
    std::string name;
    // A function, so that the fault is set only when its case runs and after the previous case's
    // faults are cleared.
    std::function<void()> fault;
    ScanDepth depth;
    std::vector<Row> findings;
    // In the deep cases a chunk counts as checked once it could be opened: 1 when a later read
    // fails, 0 when the opening itself is refused.
    int64_t chunksChecked;
    std::string warning;  // the log record besides the info record
  };
  const Case cases[] = {
      {"chunk metadata unreadable",
       [&] { fs_.FailPath(FsOp::kStat, path, EACCES); },
       ScanDepth::Quick,
       {{"critical", "b-1", id("eins"), "Der Chunk konnte nicht geprüft werden: stat " + path + ": permission denied",
         kChunkAction}},
       0,
       ""},
      {"chunk content unreadable",
       [&] { fs_.FailPath(FsOp::kRead, path, EIO); },
       ScanDepth::Deep,
       {{"critical", "b-1", id("eins"), "Der Chunk konnte nicht gelesen werden: read " + path + ": input/output error",
         kChunkAction}},
       1,
       ""},
      // Deep as quick: a status that cannot be had is no failed read.
      {"chunk status unknown in depth",
       [&] {
         // Both calls must fail here. When a chunk cannot be opened, the scan falls back on its
         // status: if that fails too, the finding quotes the stat error; if it shows a regular
         // file, as in the next case, the finding quotes the failed opening.
         fs_.FailPath(FsOp::kOpenRegularForReading, path, ELOOP);
         fs_.FailPath(FsOp::kStat, path, ELOOP);
       },
       ScanDepth::Deep,
       {{"critical", "b-1", id("eins"),
         "Der Chunk konnte nicht geprüft werden: stat " + path + ": too many levels of symbolic links", kChunkAction}},
       0,
       ""},
      {"regular chunk not opened in depth",
       [&] { fs_.FailPath(FsOp::kOpenRegularForReading, path, EACCES); },
       ScanDepth::Deep,
       {{"critical", "b-1", id("eins"), "Der Chunk konnte nicht gelesen werden: open " + path + ": permission denied",
         kChunkAction}},
       0,
       ""},
      {"catalog unreadable",
       [&] { fs_.FailPath(FsOp::kReadFile, root_ + "/indexes/catalog.json", EACCES); },
       ScanDepth::Quick,
       {},
       1,
       "level=WARN msg=\"fehlende manifeste konnten nicht ermittelt werden\"" + fixed +
           " error=\"der katalog konnte nicht gelesen werden: read " + root_ +
           "/indexes/catalog.json: permission denied\"\n"},
      {"chunk tree unreadable",
       [&] { fs_.FailPath(FsOp::kListDirectory, root_ + "/chunks", EACCES); },
       ScanDepth::Quick,
       {},
       1,
       "level=WARN msg=\"verwaiste chunks konnten nicht ermittelt werden\"" + fixed +
           " error=\"das chunk-verzeichnis konnte nicht gelesen werden: readdir " + root_ +
           "/chunks: permission denied\"\n"},
      {"report not written",
       [&] { fs_.FailPath(FsOp::kCreateTemporary, root_ + "/verification", ENOSPC); },
       ScanDepth::Quick,
       {},
       1,
       "level=WARN msg=\"der prüfbericht konnte nicht abgelegt werden\"" + fixed +
           " error=\"die temporäre datei konnte nicht angelegt werden: create " + root_ +
           "/verification/.tmp-*: no space left on device\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.ClearFaults();
    // At this level the closing info record is dropped, so the log holds the expected warning or
    // nothing.
    restartLog({.level = "warn"});
    repo_ = handle(descriptor_);
    // Set last, so that only the scan runs into the fault and not the making of the handle.
    c.fault();
    auto report = scan(c.depth);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(rows(*report), c.findings);
    EXPECT_EQ(report->ChunksChecked, c.chunksChecked);
    // An unreadable chunk is neither missing nor corrupted, for nothing is known about its
    // contents. A chunk tree that cannot be listed likewise leaves the orphans at 0, and only the
    // warning tells that they were not counted.
    EXPECT_EQ(report->MissingChunks + report->CorruptedChunks + report->OrphanedChunks + report->BytesChecked, 0);
    EXPECT_EQ(report->BackupsHealthy, c.findings.empty() ? 1 : 0);
    EXPECT_EQ(log(), c.warning);
  }
}

// The counterpart to the test before: without the list of manifests nothing can be said about any
// backup, and a cancelled scan has no complete result. Both return an error, with neither a report
// file nor a log record.
TEST_F(ScanTest, ListingFailureAndCancellationFailTheScanAndWriteNothing) {
  writeBackup(root_, "b-1", {{"/a", {"eins"}}});
  writeBackup(root_, "b-2", {{"/b", {"zwei"}}});
  const std::string reportPath = root_ + "/verification/scan-20240307-154502.json";

  fs_.FailPath(FsOp::kListDirectory, root_ + "/manifests", EACCES);
  auto unlisted = scan(ScanDepth::Quick);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().Message(),
            "das manifestverzeichnis konnte nicht gelesen werden: readdir " + root_ + "/manifests: permission denied");
  fs_.ClearFaults();

  // The fixture's context stays cancelled from here on, so each later scan in this test brings its
  // own.
  ctx_.Cancel();
  auto cancelled = scan(ScanDepth::Quick);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));

  // Cancelled between two backups: the partial report is discarded.
  Context between;
  // The progress call after b-1 cancels, so the scan ends with b-2 still to be checked.
  auto partial = Scan(between, *repo_, ScanDepth::Quick, [&](int64_t, int64_t, int64_t, int64_t) { between.Cancel(); });
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().Is(ErrCanceled));
  EXPECT_FALSE(testsupport::exists(reportPath));
  EXPECT_EQ(sink_->Contents(), "");

  // Cancelled after the last backup, while orphans are counted: stopped
  // too, not mistaken for a failed count with a report of 0 orphans.
  Context late;
  auto report = Scan(late, *repo_, ScanDepth::Quick, [&](int64_t handled, int64_t total, int64_t, int64_t) {
    if (handled == total) late.Cancel();
  });
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().Is(ErrCanceled));
  EXPECT_FALSE(testsupport::exists(reportPath));
  EXPECT_EQ(sink_->Contents(), "");
}

// The digest of \"abc\" begins with ba and ends with ad, which checks both ends of the 32 bytes.
// Upper-case digits are refused although they would denote the same value, because an identifier
// must have exactly one spelling to serve as a file name.
TEST(ChunkDigest, ReadsExactlyTheValidIdentifiers) {
  const std::string valid = computeChunkIdentifier("abc");
  const auto digest = chunkDigestOf(valid);
  ASSERT_TRUE(digest);
  EXPECT_EQ((*digest)[0], 0xba);
  EXPECT_EQ((*digest)[31], 0xad);
  std::string upper = valid;
  upper[0] = 'B';
  // One character short, one too many, the right length with a letter that is no hex digit at the
  // very end, and the empty string.
  for (const std::string& invalid : {upper, valid.substr(1), valid + "0", std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(chunkDigestOf(invalid)) << invalid;
  }
  // One nanosecond before midnight UTC: the fraction is cut off, not rounded into the next day.
  // The offset of minus one hour has no influence, otherwise the name would say 225959.
  EXPECT_EQ(scanReportFileName(Instant::FromUnix(1709769599, 999999999, -3600)), "scan-20240306-235959.json");
}

}  // namespace
}  // namespace brakmor::ops

namespace brakmor::ops {
namespace {

// Deep scans whose chunks are hashed on several threads.
class ScanWorkers : public ScanTest {
 protected:
  Result<ScanReport> scanWith(unsigned workers, const Context& ctx) {
    return Scan(ctx, *repo_, ScanDepth::Deep, nullptr, workers);
  }
};

// The number makes each text distinct, and the dots vary the length; 20 gives \"chunk-20\" with
// three dots. Equal numbers give equal texts, so backups with overlapping ranges share chunks.
std::vector<std::string> numberedChunks(int from, int to) {
  std::vector<std::string> chunks;
  for (int i = from; i < to; ++i) chunks.push_back("chunk-" + std::to_string(i) + std::string(i % 17, '.'));
  return chunks;
}

TEST_F(ScanWorkers, ReportLogAndReportFileAreTheSameForAnyNumberOfWorkers) {
  // Six backups over more chunks than one window holds, neighbours sharing
  // a part, each naming one chunk twice; then every kind of damage.
  for (int b = 0; b < 6; ++b) {
    // b-00 names chunks 0 to 299, b-01 names 150 to 449 and so on up to 1049, so each neighbour
    // shares 150. The chunk repeated at the end is number b * 7 of the list: for b-02 that is
    // chunk 314, which is damaged below.
    std::vector<std::string> chunks = numberedChunks(b * 150, b * 150 + 300);
    chunks.push_back(chunks[b * 7]);
    if (b == 0) chunks.insert(chunks.begin() + 2, chunks[0]);  // again while the first is being checked
    Manifest manifest = testsupport::buildManifest("b-0" + std::to_string(b), {{"/d", chunks}});
    // Position 3 of b-01 is chunk 153. b-00 names it too, so its file does not become an orphan.
    if (b == 1) (*manifest.Entries)[0].Chunks[3].Identifier = "kein-digest";
    testsupport::sealManifest(manifest);
    testsupport::writeManifestFile(root_, manifest);
    for (const std::string& chunk : chunks) testsupport::storeChunk(root_, chunk);
  }
  const std::vector<std::string> chunks = numberedChunks(0, 1050);
  writeFile(chunkFile(root_, id(chunks[0])), "x");         // corrupted, b-00 names it twice at once
  stdfs::remove(chunkFile(root_, id(chunks[310])));        // missing, first named by b-01
  writeFile(chunkFile(root_, id(chunks[314])), "anders");  // corrupted, b-02 names it twice
  stdfs::remove(chunkFile(root_, id(chunks[620])));        // a directory in its place
  // A directory under a chunk's name counts as missing, which together with chunk 310 makes the
  // expected 2.
  stdfs::create_directory(chunkFile(root_, id(chunks[620])));
  fs_.FailPath(FsOp::kRead, chunkFile(root_, id(chunks[777])), EIO);  // unreadable
  writeFile(root_ + "/manifests/b-05.manifest.json", "{kaputt");      // its own chunks become orphans
  for (const std::string orphan : {"los-1", "los-2"}) testsupport::storeChunk(root_, orphan);

  // The run with one worker is checked against fixed numbers and then serves as the measure for
  // the runs with 2 and 7.
  std::optional<ScanReport> first;
  std::string firstLog;
  for (const unsigned workers : {1U, 2U, 7U}) {
    SCOPED_TRACE(workers);
    restartLog();
    // Frees the plain name, so that reportFile reads this run's report and not that of the run
    // before.
    stdfs::remove(root_ + "/verification/scan-20240307-154502.json");
    const Result<ScanReport> report = scanWith(workers, ctx_);
    ASSERT_TRUE(report) << report.error().Message();
    if (!first) {
      first = *report;
      firstLog = log();
      EXPECT_EQ(report->MissingChunks, 2);
      EXPECT_EQ(report->CorruptedChunks, 2);
      EXPECT_EQ(report->AffectedBackupIDs, (std::vector<std::string>{"b-00", "b-01", "b-02", "b-03", "b-04", "b-05"}));
      // More than the two stored on purpose: chunks 900 to 1049 are named only by b-05, whose
      // manifest is unreadable.
      EXPECT_GT(report->OrphanedChunks, 2);
      continue;
    }
    EXPECT_EQ(rows(*report), rows(*first));
    EXPECT_EQ(json::jsonMarshalIndent(*report).value(), json::jsonMarshalIndent(*first).value());
    EXPECT_EQ(log(), firstLog);
    // Ties the file on disk to the result in memory: the report file is the indented JSON of the
    // returned report, with nothing added.
    EXPECT_EQ(reportFile(), json::jsonMarshalIndent(*first).value());
  }
}

// The workers ask for the attribute; the scan's own thread counts and names
// the unprotected files in scan order, so the finding is the same for any
// number of them.
TEST_F(ScanWorkers, TheFindingOfUnprotectedFilesIsTheSameForAnyNumberOfWorkers) {
  // The ranges start at 0, 200 and 400 and overlap by 100, which makes 700 distinct chunks. Shared
  // ones must still be counted once when several workers ask for them.
  for (int b = 0; b < 3; ++b) {
    writeBackup(root_, "b-0" + std::to_string(b), {{"/d", numberedChunks(b * 200, b * 200 + 300)}});
  }
  // Every chunk and manifest protected, except every 97th chunk and b-01.
  const std::vector<std::string> chunks = numberedChunks(0, 700);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Leaves out 0, 97, 194 and so on up to 679, which are 8 chunks; with the manifest of b-01
    // that makes the 9 files in the message.
    if (i % 97 == 0) continue;
    Status set = io::DefaultFileSystem().SetImmutable(chunkFile(root_, id(chunks[i])), true);
    ASSERT_TRUE(set) << set.error().Message() << " (needs ext4 or tmpfs and CAP_LINUX_IMMUTABLE)";
  }
  for (const std::string backup : {"b-00", "b-02"}) {
    ASSERT_TRUE(io::DefaultFileSystem().SetImmutable(root_ + "/manifests/" + backup + ".manifest.json", true));
  }
  descriptor_.Immutable = true;
  repo_ = handle(descriptor_, [] { return Instant::FromUnix(1709826302, 500000000, 3600); });
  std::optional<std::vector<Row>> first;
  for (const unsigned workers : {1U, 2U, 7U}) {
    SCOPED_TRACE(workers);
    stdfs::remove(root_ + "/verification/scan-20240307-154502.json");
    const Result<ScanReport> report = scanWith(workers, ctx_);
    ASSERT_TRUE(report) << report.error().Message();
    if (!first) {
      first = rows(*report);
      ASSERT_EQ(first->size(), 1u);
      // The manifest of b-00 is protected, so the list must open with that backup's first two
      // unprotected chunks, in the order of the manifest and not in the order the workers finish.
      EXPECT_TRUE(std::get<3>((*first)[0])
                      .starts_with("9 Dateien sind nicht vor dem Löschen geschützt (8 Chunks, 1 Manifeste): " +
                                   chunkFile(root_, id(chunks[0])).substr(root_.size() + 1) + ", " +
                                   chunkFile(root_, id(chunks[97])).substr(root_.size() + 1) + ", "))
          << std::get<3>((*first)[0]);
      continue;
    }
    EXPECT_EQ(rows(*report), *first);
  }
}

TEST_F(ScanWorkers, CancellationStopsEveryWorkerWithinABlock) {
  // Chunks of 1 MiB, read in blocks of 64 KiB.
  std::vector<std::string> chunks;
  // Each chunk repeats a letter of its own, so none is shared and all 24 must be read. That is 16
  // blocks each, 384 reads for a complete scan, far above the few allowed after the cancellation.
  for (int i = 0; i < 24; ++i) chunks.emplace_back(std::size_t{1} << 20, static_cast<char>('a' + i));
  writeBackup(root_, "b-1", {{"/gross", chunks}});
  constexpr unsigned kWorkers = 3;
  Context ctx;
  std::atomic<int> opens{0};
  std::atomic<int> readsAfter{0};
  std::atomic<int> opensAfter{0};
  // The observer runs on the workers' threads, which is why the counters are atomic. The fifth
  // opening cancels, a point where all 3 workers can be busy; comparing with exactly 5 lets one
  // thread alone trigger it. From then on calls are only counted.
  fs_.ObserveCalls([&](FsOp op) {
    if (ctx.Cancelled()) {
      if (op == FsOp::kRead) ++readsAfter;
      if (op == FsOp::kOpenRegularForReading) ++opensAfter;
      return;
    }
    if (op == FsOp::kOpenRegularForReading && ++opens == 5) ctx.Cancel();
  });
  const Result<ScanReport> report = scanWith(kWorkers, ctx);
  // Removed before the test ends, because the observer refers to local variables.
  fs_.ObserveCalls(nullptr);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().Is(ErrCanceled));
  // Each worker finishes at most the block it is reading and the open it
  // is in; no chunk after those is touched.
  EXPECT_LE(readsAfter.load(), static_cast<int>(kWorkers) * 2);
  // A worker may already have passed its check for cancellation when the context is cancelled, so
  // one more opening each is allowed.
  EXPECT_LE(opensAfter.load(), static_cast<int>(kWorkers));
  EXPECT_FALSE(testsupport::exists(root_ + "/verification/scan-20240307-154502.json"));
}

}  // namespace
}  // namespace brakmor::ops
