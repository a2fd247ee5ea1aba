// A repository in an object store: created, filled with chunks and a
// backup, scanned and pruned through ObjectFileSystem over a store in
// memory, as a command does on a RADOS pool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "container/byte_stream.h"
#include "io/object_file_system.h"
#include "ops/export.h"
#include "ops/import.h"
#include "ops/prune.h"
#include "ops/scan.h"
#include "store/chunk_store.h"
#include "store/local_repository.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/memory_object_store.h"
#include "support/scratch.h"

namespace brakmor::ops {
namespace {

using store::computeChunkIdentifier;

// Maps an identifier to its object name, relative to the store's locator, through two fan-out
// levels: "abcd12" becomes "chunks/ab/cd/abcd12". An identifier shorter than two characters makes
// the second substr throw std::out_of_range.
std::string chunkName(std::string_view identifier) {
  return "chunks/" + std::string(identifier.substr(0, 2)) + "/" + std::string(identifier.substr(2, 2)) + "/" +
         std::string(identifier);
}

class ObjectStoreRepositoryTest : public ::testing::Test {
 protected:
  // The hook gets the name of a request and answers 0 for every one, so it injects no failure and
  // merely collects names that contain the temporary prefix. The list is compared with an empty
  // one at the end of the first test, after the repository has been closed.
  ObjectStoreRepositoryTest() {
    // No temporary file ever reaches the store.
    store_.fail = [this](std::string_view, const std::string& name) {
      if (name.find(io::kTemporaryFilePrefix) != std::string::npos) temporariesAsked_.push_back(name);
      return 0;
    };
  }

  // Stages, writes and seals each content, then commits them as one batch
  // whose names are flushed later.
  static Status commitLater(store::ChunkBatch& batch, const std::vector<std::string>& contents) {
    // Holds the sealed chunks until the whole batch is ready. An error in any step returns before
    // Commit, so a partly prepared batch is never committed.
    std::vector<std::unique_ptr<store::PendingChunk>> sealed;
    for (const std::string& content : contents) {
      Result<std::unique_ptr<store::PendingChunk>> staged = batch.Stage(computeChunkIdentifier(content));
      if (!staged) return staged.error();
      if (Status written = (*staged)->Write(content); !written) return written;
      if (Status ready = (*staged)->Seal(); !ready) return ready;
      sealed.push_back(std::move(*staged));
    }
    // With Names::Later the caller still has to call FlushNames on the same batch; the tests do so
    // before they look at the store or write a manifest that refers to these chunks.
    return batch.Commit(sealed, store::ChunkBatch::Names::Later);
  }
  // The sealed manifest of backupID over the contents, stored as an import
  // stores it.
  static void storeBackup(store::LocalRepository& repo, const std::string& backupID,
                          const std::vector<testsupport::FixtureEntry>& entries) {
    // The order matters: the manifest is sealed before it is stored, and it enters the catalog
    // only once its file is written. The ASSERT macros return from this helper alone, so after a
    // failure here the calling test still runs on.
    store::Manifest manifest = testsupport::buildManifest(backupID, entries);
    testsupport::sealManifest(manifest);
    ASSERT_TRUE(storeManifestFile(repo, repo.manifestPath(backupID), manifest));
    ASSERT_TRUE(repo.appendToCatalog(manifest));
  }

  // Declaration order is initialisation order: store_ is built from locator_ and fs_ from store_,
  // so these three must stay in this sequence.
  const std::string locator_ = "rados:pool/repo";
  testsupport::MemoryObjectStore store_{locator_};
  // It answers for its own locator as the router does.
  io::ObjectFileSystem fs_{store_};
  Context ctx_;
  std::vector<std::string> temporariesAsked_;
};

// Follows one repository through its whole life on a single handle, so each step relies on the
// state the one before it left: the scans expect the orphan that the prune then removes, and the
// reopening needs the lock that Close gives up.
TEST_F(ObjectStoreRepositoryTest, ARepositoryInTheStoreIsFilledScannedAndPruned) {
  auto created = store::Create(ctx_, locator_, logging::Logger(), {}, fs_);
  ASSERT_TRUE(created) << created.error().Message();
  // Refers into the object that created owns, so it stays usable after Close, until the end of the
  // test.
  store::LocalRepository& repo = **created;
  EXPECT_EQ(repo.RootPath(), locator_);
  EXPECT_TRUE(store_.Content("format/repository.json"));
  EXPECT_TRUE(store_.Content("indexes/catalog.json"));
  // The lock object exists as long as the handle is open; its absence is checked again after
  // Close.
  EXPECT_TRUE(store_.Content("repository.lock"));

  const std::vector<std::string> first = {"eins", "zwei", "drei"};
  const std::vector<std::string> second = {"vier", std::string(100000, 'f')};
  // Two commits are left pending on one batch and a single FlushNames settles both. The second
  // holds a chunk of 100000 bytes next to one of four.
  store::ChunkBatch batch(repo);
  ASSERT_TRUE(commitLater(batch, first));
  ASSERT_TRUE(commitLater(batch, second));
  ASSERT_TRUE(batch.FlushNames());
  // Nothing may still be under way once FlushNames returns; only then are the contents compared.
  EXPECT_EQ(store_.PendingPuts(), 0U);
  for (const auto* contents : {&first, &second}) {
    for (const std::string& content : *contents) {
      EXPECT_EQ(store_.Content(chunkName(computeChunkIdentifier(content))), content);
    }
  }
  Result<store::LocalRepository::StoredChunk> single = repo.writeChunk(ctx_, "sechs");
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_TRUE(single->stored);
  // The same content a second time is accepted but reported as not stored, since its chunk is
  // already there.
  Result<store::LocalRepository::StoredChunk> again = repo.writeChunk(ctx_, "sechs");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->stored);
  // Written like the others but left out of the backup below, which is what makes it an orphan.
  const std::string orphan = "verwaist";
  ASSERT_TRUE(repo.writeChunk(ctx_, orphan));

  storeBackup(repo, "backup-1",
              {{"/etc/a", {"eins", "zwei"}}, {"/etc/b", {"drei", "vier", std::string(100000, 'f'), "sechs"}}});
  EXPECT_TRUE(store_.Content("manifests/backup-1.manifest.json"));

  for (const ScanDepth depth : {ScanDepth::Quick, ScanDepth::Deep}) {
    SCOPED_TRACE(depth == ScanDepth::Quick ? "quick" : "deep");
    Result<ScanReport> report = Scan(ctx_, repo, depth);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(report->BackupsChecked, 1);
    EXPECT_EQ(report->BackupsHealthy, 1);
    // The six referenced chunks of both files; the orphan is counted separately and does not make
    // the repository unhealthy.
    EXPECT_EQ(report->ChunksChecked, 6);
    EXPECT_EQ(report->MissingChunks, 0);
    EXPECT_EQ(report->CorruptedChunks, 0);
    EXPECT_EQ(report->OrphanedChunks, 1);
    // A quick scan reads no chunk contents and reports 0. The deep one adds up the referenced
    // chunks, 4 * 4 + 100000 + 5 = 100021, without the orphan's 8 bytes.
    EXPECT_EQ(report->BytesChecked, depth == ScanDepth::Deep ? 4 + 4 + 4 + 4 + 100000 + 5 : 0);
    EXPECT_TRUE(report->IsHealthy());
    ASSERT_TRUE(report->ReportPath.starts_with(locator_ + "/verification/scan-")) << report->ReportPath;
    // The report path carries the locator while the store is asked by bare name, so the locator
    // and the slash after it are cut off, leaving "verification/scan-...".
    EXPECT_TRUE(store_.Content(report->ReportPath.substr(locator_.size() + 1)));
  }

  Result<PruneResult> pruned = PruneOrphanedChunks(ctx_, repo, PruneMode::Apply);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  EXPECT_EQ(pruned->Chunks, 1);
  EXPECT_EQ(pruned->Bytes, static_cast<int64_t>(orphan.size()));
  EXPECT_EQ(store_.Content(chunkName(computeChunkIdentifier(orphan))), std::nullopt);

  // A deep scan reads the contents again, so it would show if the prune had taken a chunk that the
  // backup needs.
  Result<ScanReport> after = Scan(ctx_, repo, ScanDepth::Deep);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->BackupsHealthy, 1);
  EXPECT_EQ(after->OrphanedChunks, 0);

  ASSERT_TRUE(repo.Close());
  EXPECT_EQ(store_.Content("repository.lock"), std::nullopt);
  EXPECT_EQ(temporariesAsked_, std::vector<std::string>{});

  // Opened again, it is the same repository.
  auto opened = store::Open(ctx_, locator_, store::OpenMode::Shared, logging::Logger(), fs_);
  ASSERT_TRUE(opened) << opened.error().Message();
  // The first handle is closed, but its descriptor can still be read for the comparison.
  EXPECT_EQ((*opened)->Descriptor().RepositoryID, repo.Descriptor().RepositoryID);
  Result<std::vector<std::string>> backups = (*opened)->listManifestBackupIDs();
  ASSERT_TRUE(backups);
  EXPECT_EQ(*backups, std::vector<std::string>{"backup-1"});
}

// Chunks written on several threads and hashed by a deep scan's workers:
// the file system and the store are used from all of them at once.
TEST_F(ObjectStoreRepositoryTest, OnWorkersChunksAreStoredAndVerifiedFromSeveralThreads) {
  auto created = store::Create(ctx_, locator_, logging::Logger(), {}, fs_);
  ASSERT_TRUE(created) << created.error().Message();
  store::LocalRepository& repo = **created;
  std::vector<std::string> contents;
  // The number makes every content distinct, so 400 contents give 400 chunks; the lengths run from
  // 7 bytes for number 0 to 3999 for number 399.
  for (int i = 0; i < 400; ++i) contents.push_back("chunk " + std::to_string(i) + std::string(i * 10, 'x'));

  store::ChunkBatch batch(repo);
  // Sized up front and filled before any thread starts, so the writers only use existing slots and
  // the vector never grows under them.
  std::vector<std::unique_ptr<store::PendingChunk>> staged(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    Result<std::unique_ptr<store::PendingChunk>> chunk = batch.Stage(computeChunkIdentifier(contents[i]));
    ASSERT_TRUE(chunk && *chunk);
    staged[i] = std::move(*chunk);
  }
  constexpr std::size_t kWriters = 4;
  std::vector<std::thread> writers;
  // One counter per thread, so the writers need no lock for counting; they are read after the
  // joins.
  std::vector<int> failures(kWriters, 0);
  for (std::size_t w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes while the threads run. Each writer
    // takes every fourth chunk, writer 1 for example 1, 5, 9 up to 397, so no chunk is touched by
    // two threads.
    writers.emplace_back([&, w] {
      for (std::size_t i = w; i < contents.size(); i += kWriters) {
        if (!staged[i]->Write(contents[i]) || !staged[i]->Seal()) ++failures[w];
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  // Must come after the joins, since the batch is committed with all its chunks sealed.
  ASSERT_TRUE(batch.Commit(staged));
  storeBackup(repo, "backup-1", {{"/data", contents}});

  Result<ScanReport> report = Scan(ctx_, repo, ScanDepth::Deep, nullptr, 4);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->ChunksChecked, 400);
  EXPECT_EQ(report->BackupsHealthy, 1);
  // Computed from the contents instead of written out; it comes to 801490 bytes.
  int64_t bytes = 0;
  for (const std::string& content : contents) bytes += static_cast<int64_t>(content.size());
  EXPECT_EQ(report->BytesChecked, bytes);
  EXPECT_EQ(report->OrphanedChunks, 0);
  EXPECT_TRUE(repo.Close());
}

// Where each read is a round trip, the export reads several chunks at once:
// the container must still hold them in index order, and a chunk that is
// gone ends the export with its error.
TEST_F(ObjectStoreRepositoryTest, OnWorkersAnExportReadsSideBySideAndKeepsTheChunksInOrder) {
  auto created = store::Create(ctx_, locator_, logging::Logger(), {}, fs_);
  ASSERT_TRUE(created) << created.error().Message();
  store::LocalRepository& repo = **created;
  std::vector<std::string> contents;
  // Sizes that differ, some larger than what an open reads with its stat.
  for (int i = 0; i < 120; ++i) {
    // The filler cycles through seven size steps: i = 6 gives 900006 bytes, i = 7 only 7 again.
    // Small and large chunks thus alternate, and reads running side by side can finish out of
    // order.
    contents.push_back("chunk " + std::to_string(i) +
                       std::string((i % 7) * 150000 + i, static_cast<char>('a' + i % 26)));
  }
  store::ChunkBatch batch(repo);
  ASSERT_TRUE(commitLater(batch, contents));
  ASSERT_TRUE(batch.FlushNames());
  storeBackup(repo, "backup-1", {{"/data", contents}});

  container::StringByteSink sink;
  Result<int64_t> written = ExportBackup(ctx_, repo, "backup-1", sink, "test");
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_TRUE(repo.Close());

  // Into a repository on disk, whose import checks every chunk against the
  // index: one out of place fails it.
  testsupport::TemporaryDirectory dir;
  auto local = store::Create(ctx_, dir.path() + "/copy", logging::Logger(), {});
  ASSERT_TRUE(local) << local.error().Message();
  container::StringSource source(sink.Bytes());
  Result<ImportResult> imported = ImportBackup(ctx_, **local, source);
  ASSERT_TRUE(imported) << imported.error().Message();
  // The target repository is empty and the contents are all distinct, so every chunk counts as
  // new.
  EXPECT_EQ(imported->NewChunks, 120);
  Result<ScanReport> report = Scan(ctx_, **local, ScanDepth::Deep, nullptr, 1);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->BackupsHealthy, 1);
  EXPECT_TRUE((*local)->Close());

  auto again = store::Open(ctx_, locator_, store::OpenMode::Shared, logging::Logger(), fs_);
  ASSERT_TRUE(again) << again.error().Message();
  const std::string gone = computeChunkIdentifier(contents[77]);
  // Erased directly in the store, behind the repository's back, so manifest and catalog still
  // refer to it. Chunk 77 lies in the middle of the index, with chunks before and after it.
  store_.Erase("chunks/" + gone.substr(0, 2) + "/" + gone.substr(2, 2) + "/" + gone);
  container::StringByteSink cut;
  Result<int64_t> failed = ExportBackup(ctx_, **again, "backup-1", cut, "test");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(store::ErrChunkNotFound)) << failed.error().Message();
  // The error has to name the missing chunk, not just its kind.
  EXPECT_NE(failed.error().Message().find(gone), std::string::npos) << failed.error().Message();
}

}  // namespace
}  // namespace brakmor::ops
