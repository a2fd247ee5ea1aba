#include "ops/repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "container/format.h"
#include "json/json.h"
#include "ops/scan.h"
#include "store/catalog.h"
#include "store/chunk_store.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/container_bytes.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::ops {
namespace {

namespace stdfs = std::filesystem;
using io::FsOp;
using store::LocalRepository;
using store::OpenMode;
using testsupport::chunkFile;
using testsupport::FixtureEntry;
using testsupport::RawSection;

std::string id(std::string_view bytes) { return sha256Hex(bytes); }

const std::vector<FixtureEntry> kFirst = {{"/a", {"alpha", "beta"}}};
const std::vector<FixtureEntry> kSecond = {{"/b", {"beta", "gamma!", "delta"}}};

// A container of one backup with the chunks' data in the order given and
// the index entries in the order of order (indexes into chunks); wrong, when
// given, replaces the data of that chunk while the index keeps its name.
std::string containerOf(const store::Manifest& manifest, const std::vector<std::string>& chunks,
                        const std::vector<std::size_t>& order, const std::optional<std::string>& wrong = std::nullopt) {
  std::vector<container::ChunkIndexEntry> placed;
  std::string data;
  for (const std::string& chunk : chunks) {
    const std::string stored = chunk == wrong ? chunk + "?" : chunk;
    const auto size = static_cast<int64_t>(stored.size());
    placed.push_back({id(chunk), static_cast<int64_t>(data.size()), size, size});
    data += stored;
  }
  container::ChunkIndex index;
  for (const std::size_t i : order) index.Entries.push_back(placed[i]);
  container::ContainerHeader header;
  header.BackupID = manifest.BackupID;
  header.ChainID = "chain-1";
  header.SourceID = "source-1";
  header.SourceType = "filesystem";
  header.CreatedByVersion = "v1.0.0-rc9";
  const std::vector<RawSection> sections = {
      {container::SectionManifest, 0x01, json::jsonMarshalCompact(manifest).value()},
      {container::SectionChunkIndex, 0x01, json::jsonMarshalCompact(index).value()},
      {container::SectionChunkData, 0x09, data}};
  return testsupport::assembleContainer(header, sections);
}

// Two backups in the repository under test and the same two in a copy.
class RepairTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override {
    createRepository();
    first_ = testsupport::writeBackup(root_, "b-1", kFirst);
    second_ = testsupport::writeBackup(root_, "b-2", kSecond);
    auto copy = store::Create(ctx_, copy_.path() + "/repo", logger_, {}, io::DefaultFileSystem());
    ASSERT_TRUE(copy) << copy.error().Message();
    ASSERT_TRUE((*copy)->Close());
    testsupport::writeBackup(copyRoot(), "b-1", kFirst);
    testsupport::writeBackup(copyRoot(), "b-2", kSecond);
    auto locked = openRepository(OpenMode::Exclusive, fs_);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->RebuildCatalog(ctx_));
    repo_ = std::move(locked);
  }
  std::string copyRoot() const { return copy_.path() + "/repo"; }
  std::string chunk(std::string_view bytes) const { return chunkFile(root_, id(bytes)); }
  void corrupt(std::string_view bytes) {
    stdfs::permissions(chunk(bytes), stdfs::perms::owner_write, stdfs::perm_options::add);
    testsupport::writeFile(chunk(bytes), std::string(bytes) + "!");
  }
  std::string writeContainer(const std::string& name, const std::string& bytes) {
    const std::string path = copy_.path() + "/" + name;
    testsupport::writeFile(path, bytes);
    return path;
  }
  Result<RepairResult> repair(std::vector<RepairSource> sources, RepairMode mode = RepairMode::Apply,
                              std::string backupID = {}) {
    return Repair(ctx_, *repo_, RepairOptions{std::move(sources), std::move(backupID), mode, 1});
  }
  RepairSource fromCopy() const { return {RepairSourceKind::Repository, copyRoot()}; }
  std::vector<std::string> quarantined() const {
    std::vector<std::string> names;
    if (!stdfs::exists(root_ + "/quarantine")) return names;
    for (const auto& entry : stdfs::directory_iterator(root_ + "/quarantine")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testsupport::TemporaryDirectory copy_;
  store::Manifest first_;
  store::Manifest second_;
  std::unique_ptr<LocalRepository> repo_;
};

// Neither the repository nor the source gets a single writing call.
TEST_F(RepairTest, ASimulationMakesNoWritingCallAndNamesTheSourceItWouldUse) {
  stdfs::remove(chunk("beta"));
  corrupt("gamma!");
  repo_.reset();
  repo_ = openRepository(OpenMode::Shared, fs_);
  ASSERT_TRUE(repo_);
  fs_.ClearCalls();
  Result<RepairResult> simulated = repair({fromCopy()}, RepairMode::Simulate);
  ASSERT_TRUE(simulated) << simulated.error().Message();
  const std::set<FsOp> writing = {FsOp::kCreateExclusive, FsOp::kCreateTemporary, FsOp::kRename,
                                  FsOp::kRenameNoReplace, FsOp::kRemove,          FsOp::kRemoveDirectory,
                                  FsOp::kMakeDirectory,   FsOp::kSetFlags,        FsOp::kWrite,
                                  FsOp::kChmod,           FsOp::kOpenLockFile};
  for (const io::FsCall& call : fs_.Calls()) EXPECT_FALSE(writing.contains(call.op)) << call.path;
  ASSERT_EQ(simulated->Chunks.size(), 2u);
  EXPECT_FALSE(simulated->Applied);
  EXPECT_EQ(simulated->Chunks[0].ChunkIdentifier, id("beta"));
  EXPECT_EQ(simulated->Chunks[0].AffectedBackupIDs, (std::vector<std::string>{"b-1", "b-2"}));
  EXPECT_EQ(simulated->Chunks[1].Kind, kFindingCorruptedChunk);
  for (const RepairItem& item : simulated->Chunks) {
    EXPECT_EQ(item.Source, copyRoot());
    EXPECT_EQ(item.QuarantinePath, "");
  }
  EXPECT_TRUE(simulated->Whole());
  EXPECT_EQ(testsupport::readFile(chunk("gamma!")), "gamma!!");
  // Applying needs the lock.
  Result<RepairResult> refused = repair({fromCopy()});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(stdfs::exists(chunk("beta")));
}

// Read once: the chunks it lacks are taken as they pass, in whatever order
// the index lists them; a copy that does not match its name is passed over,
// and only the damaged chunks are written.
TEST_F(RepairTest, AContainerGivesOnlyTheDamagedChunksAndNeverAWrongCopy) {
  stdfs::remove(chunk("delta"));
  corrupt("beta");
  stdfs::remove(chunk("gamma!"));
  const std::string bytes = containerOf(second_, {"beta", "gamma!", "delta"}, {2, 0, 1}, "gamma!");
  const std::string path = writeContainer("b-2.brk", bytes);
  fs_.ClearCalls();
  Result<RepairResult> repaired = repair({{RepairSourceKind::Container, path}});
  ASSERT_TRUE(repaired) << repaired.error().Message();
  int stored = 0;
  int reads = 0;
  for (const io::FsCall& call : fs_.Calls()) {
    if (call.op == FsOp::kCreateTemporary && call.path.find("/chunks/") != std::string::npos) ++stored;
    if (call.op == FsOp::kRead && call.path == path) ++reads;
    EXPECT_FALSE(call.op == FsOp::kReadAt && call.path == path) << "the container is read from front to back";
  }
  EXPECT_EQ(stored, 2);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(repaired->RejectedCopies, 1);
  EXPECT_EQ(testsupport::readFile(chunk("beta")), "beta");
  EXPECT_EQ(testsupport::readFile(chunk("delta")), "delta");
  EXPECT_FALSE(stdfs::exists(chunk("gamma!")));
  EXPECT_EQ(repaired->IncompleteBackups, (std::vector<std::string>{"b-2"}));
  const std::vector<std::string> kept = quarantined();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with(id("beta") + ".")) << kept[0];
  EXPECT_EQ(testsupport::readFile(root_ + "/quarantine/" + kept[0]), "beta!");
}

// A reference that expects a digest other than its chunk's identifier is
// never met by a stored copy (a copy is stored under its own hash): it is
// reported as unrepairable, the file stays where it is, and the source's
// copy, however good, is not taken for it.
TEST_F(RepairTest, AChunkExpectedUnderAnotherDigestIsReportedAndLeftAlone) {
  store::Manifest third = testsupport::buildManifest("b-3", {{"/c", {"eta"}}});
  (*third.Entries)[0].Chunks[0].StoredDigest = id("eta?");
  testsupport::sealManifest(third);
  testsupport::writeManifestFile(root_, third);
  testsupport::writeManifestFile(copyRoot(), third);
  testsupport::storeChunk(root_, "eta");
  testsupport::storeChunk(copyRoot(), "eta");
  Result<RepairResult> repaired = repair({fromCopy()});
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_TRUE(repaired->Chunks.empty());
  EXPECT_EQ(repaired->Unrepairable,
            std::vector<std::string>{"Der Chunk " + id("eta") +
                                     " lässt sich aus keiner Kopie wiederherstellen: sein Verweis erwartet den "
                                     "Digest " +
                                     id("eta?") + ", nicht seine Kennung."});
  EXPECT_EQ(repaired->IncompleteBackups, std::vector<std::string>{"b-3"});
  EXPECT_EQ(testsupport::readFile(chunk("eta")), "eta");
  EXPECT_TRUE(quarantined().empty());
}

// An empty chunk lies in the index with no bytes in the data section, at
// its end here: it is taken all the same.
TEST_F(RepairTest, AnEmptyChunkAtTheEndOfTheDataIsTakenFromTheContainer) {
  const store::Manifest third = testsupport::writeBackup(root_, "b-3", {{"/c", {"eta", ""}}});
  stdfs::remove(chunk(""));
  stdfs::remove(chunk("eta"));
  const std::string path = writeContainer("b-3.brk", containerOf(third, {"eta", ""}, {0, 1}));
  Result<RepairResult> repaired = repair({{RepairSourceKind::Container, path}});
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_TRUE(repaired->Whole());
  EXPECT_EQ(testsupport::readFile(chunk("")), "");
  EXPECT_EQ(testsupport::readFile(chunk("eta")), "eta");
}

// A manifest restored from the source names chunks no scan had seen; they
// are repaired in the same run. A source that cannot be opened is noted and
// the next one is used.
TEST_F(RepairTest, ARestoredManifestsOwnDamageIsRepairedFromTheSources) {
  stdfs::remove(root_ + "/manifests/b-2.manifest.json");
  stdfs::remove(chunk("delta"));
  const std::string absent = copy_.path() + "/nicht-da";
  Result<RepairResult> repaired = repair({{RepairSourceKind::Repository, absent}, fromCopy()});
  ASSERT_TRUE(repaired) << repaired.error().Message();
  ASSERT_EQ(repaired->SourceProblems.size(), 1u);
  EXPECT_EQ(repaired->SourceProblems[0].Path, absent);
  ASSERT_EQ(repaired->Manifests.size(), 1u);
  EXPECT_EQ(repaired->Manifests[0].Source, copyRoot());
  ASSERT_EQ(repaired->Chunks.size(), 1u);
  EXPECT_EQ(repaired->Chunks[0].ChunkIdentifier, id("delta"));
  EXPECT_EQ(repaired->Chunks[0].Source, copyRoot());
  EXPECT_TRUE(repaired->Whole());
  Result<ScanReport> scanned = Scan(ctx_, *repo_, ScanDepth::Deep);
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(scanned->IsHealthy()) << scanned->Summary();
}

// A manifest too large to hold is not kept as text while the container
// passes: it is decoded from the container file once the footer vouched for
// it. From a stream that cannot be read again it is refused as a source
// problem, and the manifest stays missing.
TEST_F(RepairTest, ALargeManifestIsDecodedFromTheContainerFileAndRefusedFromAStream) {
  std::vector<FixtureEntry> entries;
  for (int i = 0; i < 14000; ++i) entries.push_back({"/viele/" + std::string(200, 'x') + std::to_string(i), {"eta"}});
  store::Manifest large = testsupport::buildManifest("b-3", entries);
  testsupport::sealManifest(large);
  testsupport::writeManifestFile(root_, large);
  testsupport::storeChunk(root_, "eta");
  ASSERT_TRUE(repo_->RebuildCatalog(ctx_));
  const std::string manifest = root_ + "/manifests/b-3.manifest.json";
  const std::optional<std::string> original = testsupport::readFile(manifest);
  const std::string bytes = containerOf(large, {"eta"}, {0});
  ASSERT_GT(json::jsonMarshalCompact(large).value().size(), std::size_t{4} << 20);
  stdfs::remove(manifest);

  const std::string fifo = copy_.path() + "/strom.brk";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { testsupport::writeFile(fifo, bytes); });
  Result<RepairResult> streamed = repair({{RepairSourceKind::Container, fifo}});
  writer.join();
  ASSERT_TRUE(streamed) << streamed.error().Message();
  ASSERT_EQ(streamed->SourceProblems.size(), 1u);
  EXPECT_EQ(streamed->SourceProblems[0].Message,
            "das manifest des containers ist zu groß, um es aus einem datenstrom zu übernehmen; die containerdatei "
            "selbst angeben");
  EXPECT_FALSE(stdfs::exists(manifest));

  const std::string path = writeContainer("b-3.brk", bytes);
  fs_.ClearCalls();
  Result<RepairResult> repaired = repair({{RepairSourceKind::Container, path}});
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_TRUE(repaired->Whole());
  EXPECT_TRUE(repaired->SourceProblems.empty());
  EXPECT_EQ(testsupport::readFile(manifest), original);
  int mapped = 0;
  for (const io::FsCall& call : fs_.Calls()) mapped += call.op == FsOp::kReadFile && call.path == path ? 1 : 0;
  EXPECT_EQ(mapped, 1);
}

// A manifest file that does not verify is kept in quarantine and the
// source's copy takes its place; the catalog takes the backup in again.
TEST_F(RepairTest, AnUnusableManifestIsKeptAndReplacedAndTheCatalogHeals) {
  const std::string manifest = root_ + "/manifests/b-2.manifest.json";
  stdfs::permissions(manifest, stdfs::perms::owner_write, stdfs::perm_options::add);
  testsupport::writeFile(manifest, "{kaputt");
  ASSERT_TRUE(repo_->RebuildCatalog(ctx_));
  Result<RepairResult> repaired = repair({fromCopy()});
  ASSERT_TRUE(repaired) << repaired.error().Message();
  ASSERT_EQ(repaired->Manifests.size(), 1u);
  EXPECT_EQ(repaired->Manifests[0].Kind, kFindingUnusableManifest);
  EXPECT_EQ(testsupport::readFile(repaired->Manifests[0].QuarantinePath), "{kaputt");
  EXPECT_EQ(testsupport::readFile(manifest), testsupport::readFile(copyRoot() + "/manifests/b-2.manifest.json"));
  EXPECT_TRUE(repaired->Whole());
  Result<std::vector<store::CatalogEntry>> listed = repo_->ListBackups(ctx_);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> ids;
  for (const store::CatalogEntry& entry : *listed) ids.push_back(entry.BackupID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b-1", "b-2"}));
}

// A quarantine that cannot be entered stops the repair before the damaged
// file is touched; a store that fails is the repository's error, not the
// source's.
TEST_F(RepairTest, AFailureInTheRepositoryStopsTheRepairAndKeepsTheDamagedFile) {
  corrupt("alpha");
  stdfs::remove(chunk("delta"));
  // The chunks are repaired in scan order: alpha (b-1) before delta (b-2).
  const struct {
    FsOp op;
    std::string path;
    std::string alphaAfter;
    std::size_t quarantinedAfter;
  } faults[] = {{FsOp::kRenameNoReplace, chunk("alpha"), "alpha!", 0},
                {FsOp::kCreateTemporary, stdfs::path(chunk("delta")).parent_path().string(), "alpha", 1}};
  for (const auto& fault : faults) {
    fs_.ClearFaults();
    fs_.FailPath(fault.op, fault.path, EIO);
    Result<RepairResult> failed = repair({fromCopy()});
    ASSERT_FALSE(failed) << fault.path;
    EXPECT_EQ(failed.error().Errno(), EIO) << failed.error().Message();
    EXPECT_EQ(testsupport::readFile(chunk("alpha")), fault.alphaAfter) << fault.path;
    EXPECT_FALSE(stdfs::exists(chunk("delta"))) << fault.path;
    EXPECT_EQ(quarantined().size(), fault.quarantinedAfter) << fault.path;
  }
  fs_.ClearFaults();
  // A later run completes what is left.
  Result<RepairResult> again = repair({fromCopy()});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Whole());
  EXPECT_EQ(testsupport::readFile(chunk("alpha")), "alpha");
  EXPECT_EQ(testsupport::readFile(chunk("delta")), "delta");
  EXPECT_EQ(quarantined().size(), 1u);
}

TEST_F(RepairTest, OneBackupIsScannedAloneAndAnUnknownOneIsAnError) {
  stdfs::remove(chunk("alpha"));
  stdfs::remove(chunk("delta"));
  Result<RepairResult> repaired = repair({fromCopy()}, RepairMode::Apply, "b-2");
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(repaired->BackupsChecked, 1);
  ASSERT_EQ(repaired->Chunks.size(), 1u);
  EXPECT_EQ(repaired->Chunks[0].ChunkIdentifier, id("delta"));
  EXPECT_FALSE(stdfs::exists(chunk("alpha")));
  Result<RepairResult> unknown = repair({fromCopy()}, RepairMode::Apply, "b-9");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(store::ErrBackupNotFound)) << unknown.error().Message();
}

// The scan a repair runs files nothing: no report, no deep-scan state.
TEST_F(RepairTest, TheScanOfTheDamageWritesNothing) {
  stdfs::remove(chunk("alpha"));
  DeepScanOptions options;
  options.Record = false;
  Result<ScanReport> scanned = Scan(ctx_, *repo_, ScanDepth::Deep, options);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->MissingChunks, 1);
  EXPECT_EQ(scanned->ReportPath, "");
  EXPECT_TRUE(stdfs::is_empty(root_ + "/verification"));
  for (const auto& entry : stdfs::directory_iterator(root_ + "/indexes")) {
    EXPECT_EQ(entry.path().filename(), "catalog.json");
  }
}

}  // namespace
}  // namespace brakmor::ops
