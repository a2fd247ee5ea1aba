/*
 * Checks what pruning removes, what it counts and logs, and when it refuses or stops. The tests
 * lay out chunks, manifests and stray files directly below root_, then take a fresh handle with
 * open() and run prune() on it. Afterwards they compare the result with the files left on disk,
 * the calls recorded by fs_ and the log in sink_. Faults and observers are set after open(), so
 * that they meet the prune and not the taking of the lock.
 */
#include "ops/prune.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/chunk_store.h"
#include "store/local_repository.h"
#include "store/lock.h"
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
using testsupport::exists;
using testsupport::storeChunk;
using testsupport::writeBackup;
using testsupport::writeFile;

std::string id(std::string_view bytes) { return computeChunkIdentifier(bytes); }

class PruneTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override { createRepository(); }
  // Runs for handles whose lock was broken as well, so Close has to succeed for those too.
  void TearDown() override {
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
  }
  // Replaces the current handle, so a reference from an earlier call is dead afterwards. The old
  // handle is closed first because its lock would otherwise stand in the way of the new one.
  LocalRepository& open(bool locked = true) {
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
    repo_ = handle(descriptor_);
    if (locked) {
      EXPECT_TRUE(repo_->acquireLock());
    }
    // Comes last, so the recorded calls start with the prune and hold nothing from closing,
    // opening or locking.
    fs_.ClearCalls();
    return *repo_;
  }
  Result<PruneResult> prune(PruneMode mode) { return PruneOrphanedChunks(ctx_, *repo_, mode); }
  // The exact log line of a successful run, newline included, so that several runs can be compared
  // by joining records. record(2, 3, true) ends in "chunks=2 freigegebene_bytes=3
  // nur_simulation=true".
  static std::string record(int chunks, int bytes, bool simulate) {
    return "level=INFO msg=\"verwaiste chunks bereinigt\" service=brakmor-repo component=repository chunks=" +
           std::to_string(chunks) + " freigegebene_bytes=" + std::to_string(bytes) +
           " nur_simulation=" + (simulate ? "true" : "false") + "\n";
  }

  std::unique_ptr<LocalRepository> repo_;
};

TEST_F(PruneTest, RefusesAHandleWithoutTheLockWithoutLookingAtAnything) {
  const std::string orphan = chunkFile(root_, storeChunk(root_, "verwaist"));
  open(/*locked=*/false);
  // Simulation removes nothing and still needs the lock.
  for (const PruneMode mode : {PruneMode::Simulate, PruneMode::Apply}) {
    auto result = prune(mode);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(),
              "die bereinigung verlangt eine schreibsperre; das repository wurde nur lesend geöffnet");
  }
  // The refusal comes before the first file system call, not after a look at the manifests.
  EXPECT_TRUE(fs_.Calls().empty());
  EXPECT_TRUE(exists(orphan));
  EXPECT_EQ(sink_->Contents(), "");
}

TEST_F(PruneTest, WithoutManifestsEveryValidlyNamedFileIsAnOrphanAndOnlyThoseGo) {
  const std::string one = chunkFile(root_, storeChunk(root_, "a"));
  const std::string two = chunkFile(root_, storeChunk(root_, "bb"));
  std::string upper = id("gross");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses of a chunk name: upper-case letters, a suffix, one cut to 63 characters, and a
  // plain word directly under chunks. They must survive, since the prune may only take files it
  // can recognise as chunks.
  const std::vector<std::string> foreign = {root_ + "/chunks/zz/" + upper, root_ + "/chunks/zz/" + id("x") + ".json",
                                            root_ + "/chunks/zz/" + id("x").substr(0, 63), root_ + "/chunks/notiz"};
  stdfs::create_directories(root_ + "/chunks/zz");
  for (const std::string& path : foreign) writeFile(path, "fremd");
  open();

  auto simulated = prune(PruneMode::Simulate);
  ASSERT_TRUE(simulated) << simulated.error().Message();
  EXPECT_EQ(simulated->Chunks, 2);
  // One byte for "a" and two for "bb"; the foreign files add nothing. The simulation has to report
  // the same figures as the real run after it.
  EXPECT_EQ(simulated->Bytes, 3);
  EXPECT_EQ(fs_.Count(FsOp::kRemove), 0);
  EXPECT_TRUE(exists(one) && exists(two));

  auto applied = prune(PruneMode::Apply);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->Chunks, 2);
  EXPECT_EQ(applied->Bytes, 3);
  EXPECT_FALSE(exists(one) || exists(two));
  for (const std::string& path : foreign) EXPECT_TRUE(exists(path)) << path;
  EXPECT_TRUE(stdfs::is_directory(stdfs::path(one).parent_path()));  // emptied directories stay

  auto again = prune(PruneMode::Apply);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Chunks, 0);
  EXPECT_EQ(again->Bytes, 0);
  // One record per run in order, including the last, which found nothing.
  EXPECT_EQ(log(), record(2, 3, true) + record(2, 3, false) + record(0, 0, false));
}

// What killed writers leave: temporary chunk and manifest files, and the
// spool of an import from a pipe. Only regular ".tmp-" files count.
TEST_F(PruneTest, LeftoversOfKilledWritersAreCountedAndRemovedWhereverTheyLie) {
  const std::vector<std::string> leftovers = {root_ + "/chunks/ab/cd/.tmp-1", root_ + "/manifests/.tmp-2",
                                              root_ + "/staging/.tmp-3"};
  // Neither may go: the first lacks the prefix, and the second lies in a directory that has it,
  // which does not make the file inside a leftover.
  const std::vector<std::string> kept = {root_ + "/staging/notiz", root_ + "/staging/.tmp-4/inhalt"};
  stdfs::create_directories(root_ + "/chunks/ab/cd");
  stdfs::create_directories(root_ + "/staging/.tmp-4");
  writeFile(leftovers[0], "1");
  writeFile(leftovers[1], "22");
  writeFile(leftovers[2], "spool");
  for (const std::string& path : kept) writeFile(path, "bleibt");
  open();

  // Simulate has to come first, as Apply removes the files that both runs count.
  for (const PruneMode mode : {PruneMode::Simulate, PruneMode::Apply}) {
    auto pruned = prune(mode);
    ASSERT_TRUE(pruned) << pruned.error().Message();
    EXPECT_EQ(pruned->TemporaryFiles, 3);
    // The sizes of the three leftovers: 1 + 2 + 5.
    EXPECT_EQ(pruned->TemporaryBytes, 8);
    for (const std::string& path : leftovers) EXPECT_EQ(exists(path), mode == PruneMode::Simulate) << path;
    for (const std::string& path : kept) EXPECT_TRUE(exists(path)) << path;
  }
}

TEST_F(PruneTest, ChunksThatAnyManifestReferencesStay) {
  // "geteilt" is named by both manifests and "eigen" by one; a single reference is enough to keep
  // a chunk.
  writeBackup(root_, "b-1", {{"/a", {"eigen", "geteilt"}}});
  writeBackup(root_, "b-2", {{"/b", {"geteilt"}}});
  const std::string orphan = chunkFile(root_, storeChunk(root_, "verwaist!"));
  open();
  auto result = prune(PruneMode::Apply);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Chunks, 1);
  EXPECT_EQ(result->Bytes, 9);
  EXPECT_FALSE(exists(orphan));
  EXPECT_TRUE(exists(chunkFile(root_, id("eigen"))));
  EXPECT_TRUE(exists(chunkFile(root_, id("geteilt"))));
  // Each manifest and the catalog read once, the tree walked once, one
  // removal per orphan.
  EXPECT_EQ(fs_.Count(FsOp::kReadFile), 3);
  EXPECT_EQ(fs_.Count(FsOp::kRemove), 1);
}

// Chunks referenced only by an unreadable manifest would look like orphans, so one such manifest
// has to end the run. Here b-2 is damaged while b-1 and b-3 on either side of it stay readable.
TEST_F(PruneTest, OneUnusableManifestAbortsBeforeAnyChunkIsLookedAt) {
  writeBackup(root_, "b-1", {{"/a", {"eins"}}});
  writeBackup(root_, "b-3", {{"/c", {"drei"}}});
  const std::string orphan = chunkFile(root_, storeChunk(root_, "verwaist"));
  const std::string prefix = "die bereinigung wurde abgebrochen: das manifest von b-2 ist nicht lesbar (";
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string cause;
  };
  const Case cases[] = {
      {"not json", [&] { testsupport::writeRawManifestFile(root_, "b-2", "{"); },
       "das manifest ist beschädigt: das manifest ist unlesbar"},
      {"incomplete",
       [&] {
         testsupport::writeDamagedManifestFile(root_, testsupport::buildManifest("b-2", {}),
                                               testsupport::ManifestDamage::kIncomplete);
       },
       "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig"},
      {"without hash",
       [&] {
         testsupport::writeDamagedManifestFile(root_, testsupport::buildManifest("b-2", {}),
                                               testsupport::ManifestDamage::kMissingHash);
       },
       "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig: dem manifest fehlt die prüfsumme"},
  };
  // Each case overwrites the manifest of b-2, so the cases do not add up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    for (const PruneMode mode : {PruneMode::Simulate, PruneMode::Apply}) {
      // A fresh handle per mode also clears the recorded calls, so the listing checked below
      // belongs to this run alone.
      open();
      auto result = prune(mode);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), prefix + c.cause + ")");
      // The cause stays recognisable through the abort.
      EXPECT_TRUE(result.error().Is(store::ErrManifestCorrupted) || result.error().Is(store::ErrBackupIncomplete));
      // The manifest directory is the only one listed: the chunk tree was not even walked when the
      // run ended.
      EXPECT_TRUE(fs_.PathsOf(FsOp::kListDirectory) == std::vector<std::string>{root_ + "/manifests"});
      EXPECT_EQ(fs_.Count(FsOp::kRemove), 0);
    }
  }
  EXPECT_TRUE(exists(orphan));
  EXPECT_EQ(sink_->Contents().find("bereinigt"), std::string::npos);
}

TEST_F(PruneTest, StraysAreRemovedWhereTheyLieButNeverThroughALink) {
  // The same orphan at its place and astray: counted and removed twice.
  const std::string twice = storeChunk(root_, "doppelt");
  stdfs::create_directories(root_ + "/chunks/zz");
  writeFile(root_ + "/chunks/zz/" + twice, "doppelt");
  // Astray only: removed where it lies, so a reported removal is a real one.
  const std::string astray = id("nur verlegt");
  writeFile(root_ + "/chunks/zz/" + astray, "nur verlegt");
  // Its canonical fan-out directory is a link out of the repository: never
  // followed, neither by the walk nor by the removal.
  const std::string linked = id("hinter einem link");
  // Builds a decoy: through the link below, the canonical path of this identifier leads to the
  // file outside. A removal that derived the path from the identifier, instead of using the place
  // where the file was found, would delete that one.
  stdfs::create_directories(dir_.file("draussen/") + linked.substr(2, 2));
  const std::string outside = dir_.file("draussen/") + linked.substr(2, 2) + "/" + linked;
  writeFile(outside, "hinter einem link");
  stdfs::create_directory_symlink(dir_.file("draussen"), root_ + "/chunks/" + linked.substr(0, 2));
  writeFile(root_ + "/chunks/zz/" + linked, "hinter einem link");
  open();

  auto result = prune(PruneMode::Apply);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Chunks, 4);
  // Two copies of "doppelt" with 7 bytes each, "nur verlegt" with 11 and "hinter einem link" with
  // 17, together 42. The file behind the link is not counted.
  EXPECT_EQ(result->Bytes, 7 + 7 + 11 + 17);
  EXPECT_FALSE(exists(chunkFile(root_, twice)));
  EXPECT_FALSE(exists(root_ + "/chunks/zz/" + twice));
  EXPECT_FALSE(exists(root_ + "/chunks/zz/" + astray));
  EXPECT_FALSE(exists(root_ + "/chunks/zz/" + linked));
  EXPECT_EQ(testsupport::readFile(outside), "hinter einem link");
  EXPECT_TRUE(stdfs::is_symlink(root_ + "/chunks/" + linked.substr(0, 2)));

  // Also shows that the copy outside is not picked up by a later run.
  auto again = prune(PruneMode::Apply);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Chunks, 0);
}

TEST_F(PruneTest, FailuresStopTheRunAndKeepEarlierRemovals) {
  const std::string first = chunkFile(root_, storeChunk(root_, "zwei"));
  const std::string second = chunkFile(root_, storeChunk(root_, "eins"));
  // The cases put their faults on second and expect first to be gone already, which holds only in
  // this order. The order comes from the identifiers, so other contents may turn it round.
  ASSERT_LT(first, second);  // the walk's order
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string error;  // empty: success
    bool firstRemoved;
  };
  // Where first is removed although second fails, removal goes along with the walk instead of
  // waiting for its end. Failing to list the manifests or being cancelled stops the run before any
  // removal. "cancelled" has to stay last: the loop clears the faults of fs_ but does not undo the
  // cancellation of ctx_.
  const Case cases[] = {
      {"removal refused", [&] { fs_.FailPath(FsOp::kRemove, second, EACCES); },
       "ein verwaister chunk konnte nicht entfernt werden: remove " + second + ": permission denied", true},
      {"gone before the removal", [&] { fs_.FailPath(FsOp::kRemove, second, ENOENT); }, "", true},
      {"fan-out unreadable", [&] { fs_.FailPath(FsOp::kListDirectory, stdfs::path(second).parent_path(), EACCES); },
       "das chunk-verzeichnis konnte nicht gelesen werden: readdir " + stdfs::path(second).parent_path().string() +
           ": permission denied",
       true},
      {"fan-out cannot be examined",
       [&] { fs_.FailPath(FsOp::kStatNoFollow, stdfs::path(second).parent_path(), EACCES); },
       "ein verwaister chunk konnte nicht entfernt werden: stat " + stdfs::path(second).parent_path().string() +
           ": permission denied",
       true},
      {"manifests unlistable", [&] { fs_.FailPath(FsOp::kListDirectory, root_ + "/manifests", EACCES); },
       "das manifestverzeichnis konnte nicht gelesen werden: readdir " + root_ + "/manifests: permission denied",
       false},
      {"cancelled", [&] { ctx_.Cancel(); }, "der vorgang wurde abgebrochen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what the previous case removed, so each case starts with both orphans.
    storeChunk(root_, "eins");
    storeChunk(root_, "zwei");
    restartLog();
    open();
    c.fault();
    auto result = prune(PruneMode::Apply);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      // A chunk that vanished before its removal counts as removed, so this is 2 and not 1.
      EXPECT_EQ(result->Chunks, 2);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
      EXPECT_EQ(sink_->Contents(), "");  // no record for a failed run
    }
    EXPECT_EQ(exists(first), !c.firstRemoved);
    // Holds for the successful case too: the injected ENOENT only pretends that the file is gone.
    EXPECT_TRUE(exists(second));
    fs_.ClearFaults();
  }
}

// The absence of the directory is an empty result, not an error.
TEST_F(PruneTest, AMissingChunkDirectoryHasNothingToPrune) {
  stdfs::remove_all(root_ + "/chunks");
  open();
  auto result = prune(PruneMode::Apply);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Chunks, 0);
  EXPECT_EQ(result->Bytes, 0);
}

// A prune whose lock was broken may be removing the chunks of a backup that
// another writer is storing: it looks before the first removal and again
// every thousand, and stops with the lock error.
TEST_F(PruneTest, StopsWhenItsLockIsTakenAndLooksAgainAtLeastEveryThousandRemovals) {
  // More than a thousand, so that a run that loses its lock early still meets a second look before
  // the orphans run out.
  constexpr int kOrphans = 1200;
  for (int i = 0; i < kOrphans; ++i) storeChunk(root_, "verwaist " + std::to_string(i));
  const auto chunksLeft = [&] {
    int files = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(root_ + "/chunks")) files += entry.is_regular_file();
    return files;
  };
  open();
  // Broken between open() and the prune, so the look before the first removal has to notice it.
  ASSERT_TRUE(BreakLock(root_));
  auto result = prune(PruneMode::Apply);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrLockLost));
  EXPECT_EQ(chunksLeft(), kOrphans);  // nothing removed

  // Closes the handle that lost its lock and takes the lock anew; all 1200 orphans are still there
  // for the second run.
  open();
  auto other = std::make_unique<LocalRepository>(root_, descriptor_, logging::Logger());
  int removals = 0;
  fs_.ObserveCalls([&](FsOp op) {
    // The counter moves on removals alone and equals 3 just once, so the lock changes hands a
    // single time in the middle of the run.
    if (op == FsOp::kRemove && ++removals == 3) {
      EXPECT_TRUE(BreakLock(root_));
      EXPECT_TRUE(other->acquireLock());
    }
  });
  result = prune(PruneMode::Apply);
  // The observer refers to the locals removals and other, so it must be gone before they are;
  // TearDown still closes the handle after this test has returned.
  fs_.ObserveCalls({});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrLockLost));
  EXPECT_EQ(result.error().Message(), std::string(ErrLockLost.message) + ": " + root_ + "/repository.lock");
  const int left = chunksLeft();
  // Fewer than 1198 left means that at least 3 were removed; the next bound, at least 200 left,
  // means at most 1000 were.
  EXPECT_LT(left, kOrphans - 2);     // it had begun
  EXPECT_GE(left, kOrphans - 1000);  // and stopped at the next look
  // The stopped prune must leave the new owner's lock alone.
  EXPECT_TRUE(other->checkLockHeld());
  ASSERT_TRUE(other->releaseLock());
}

}  // namespace
}  // namespace brakmor::ops
