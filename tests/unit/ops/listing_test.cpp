// The scans and prune take what they can from one listing of each fan-out
// folder. Whatever the listing vouches for, they must come to the very
// results of a query per file: each case runs with listings that vouch
// (the real file system's), with listings composed of the seam's own calls
// (which vouch for nothing, so every chunk is asked about), and with
// listings that report no entry types, and the three must agree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ops/prune.h"
#include "ops/scan.h"
#include "store/chunk_store.h"
#include "store/local_repository.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::ops {
namespace {

using io::FsListings;
using io::FsOp;
using store::computeChunkIdentifier;
using testsupport::chunkFile;
using testsupport::storeChunk;
using testsupport::writeBackup;
using testsupport::writeFile;

namespace stdfs = std::filesystem;

std::string id(std::string_view bytes) { return computeChunkIdentifier(bytes); }

const char* nameOf(FsListings listings) {
  switch (listings) {
    case FsListings::kComposed:
      return "composed";
    case FsListings::kForwarded:
      return "forwarded";
    case FsListings::kUntyped:
      return "untyped";
  }
  return "?";
}

// Everything a quick scan hands out, in a form that compares as a whole.
struct ScanOutcome {
  std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> findings;
  std::vector<int64_t> counts;  // checked, healthy, chunks, bytes, missing, corrupted, orphaned
  std::vector<std::string> affected;
  std::vector<std::vector<int64_t>> progress;
  std::string log;
  std::string reportFile;
  std::string state;  // indexes/deep-scan.json
  bool operator==(const ScanOutcome&) const = default;
};

class ListingTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(createRepository()); }
  void TearDown() override {
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
  }

  // Every kind of thing that can lie where a chunk belongs, and around it.
  // Made anew on each call, so that a run that removes files can be repeated.
  void layOut() {
    stdfs::remove_all(root_ + "/chunks");
    stdfs::remove_all(dir_.file("draussen"));
    stdfs::create_directories(root_ + "/chunks");
    stdfs::create_directories(dir_.file("draussen"));
    writeBackup(root_, "b-1", {{"/a", {"eins", "geteilt", "weg", "ordner", "eins"}}});
    writeBackup(root_, "b-2", {{"/b", {"geteilt", "verlinkt", "ins leere", "rohr"}}});
    writeBackup(root_, "b-3", {{"/c", {"drei", "verlinkt", "gesperrt"}}});
    stdfs::remove(chunkFile(root_, id("weg")));
    // A directory, links (to a file, to nothing) and a FIFO in chunks' places.
    for (const char* name : {"ordner", "verlinkt", "ins leere", "rohr"}) stdfs::remove(chunkFile(root_, id(name)));
    stdfs::create_directories(chunkFile(root_, id("ordner")));
    writeFile(dir_.file("draussen/ziel"), "verlinkt");
    stdfs::create_symlink(dir_.file("draussen/ziel"), chunkFile(root_, id("verlinkt")));
    stdfs::create_symlink(dir_.file("draussen/nichts"), chunkFile(root_, id("ins leere")));
    ASSERT_EQ(::mkfifo(chunkFile(root_, id("rohr")).c_str(), 0600), 0);
    // Orphans: in its place, astray, and a link under a chunk's name. The
    // copy of an orphan astray is one more; that of a used chunk is none.
    storeChunk(root_, "verwaist");
    stdfs::create_directories(root_ + "/chunks/zz/tief");
    writeFile(root_ + "/chunks/zz/tief/" + id("verlegt"), "verlegt");
    writeFile(root_ + "/chunks/zz/tief/" + id("verwaist"), "verwaist");
    writeFile(root_ + "/chunks/zz/" + id("drei"), "drei");
    stdfs::create_symlink(dir_.file("draussen/ziel"), root_ + "/chunks/zz/" + id("verwaister link"));
    // Leftovers of interrupted writes, beside a chunk.
    writeFile(stdfs::path(chunkFile(root_, id("eins"))).parent_path().string() + "/.tmp-17", "halb");
  }

  // A fresh handle whose file system lists as given.
  store::LocalRepository& open(FsListings listings, bool locked) {
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
    fs_.ListWith(listings);
    restartLog();
    repo_ = handle(descriptor_, [] { return Instant::FromUnix(1709826302, 0, 0); });
    if (locked) {
      EXPECT_TRUE(repo_->acquireLock());
    }
    fs_.ClearCalls();
    return *repo_;
  }

  ScanOutcome quickScan(FsListings listings) { return scan(listings, ScanDepth::Quick); }

  // A scan with two workers, each run filing the same report and state.
  ScanOutcome scan(FsListings listings, ScanDepth depth, const DeepScanOptions& options = {}) {
    stdfs::remove_all(root_ + "/verification");
    stdfs::create_directories(root_ + "/verification");
    stdfs::remove(root_ + "/indexes/deep-scan.json");
    open(listings, false);
    ScanOutcome outcome;
    const ScanProgress progress = [&](int64_t a, int64_t b, int64_t c, int64_t d) {
      outcome.progress.push_back({a, b, c, d});
    };
    Result<ScanReport> report = Scan(ctx_, *repo_, depth, options, progress, 2);
    EXPECT_TRUE(report) << report.error().Message();
    if (!report) return outcome;
    for (const ScanFinding& f : report->Findings) {
      outcome.findings.emplace_back(f.Severity, f.BackupID, f.ChunkIdentifier, f.Message, f.RecommendedAction);
    }
    outcome.counts = {report->BackupsChecked, report->BackupsHealthy,  report->ChunksChecked, report->BytesChecked,
                      report->MissingChunks,  report->CorruptedChunks, report->OrphanedChunks};
    outcome.affected = report->AffectedBackupIDs;
    outcome.log = log();
    outcome.reportFile = testsupport::readFile(root_ + "/verification/scan-20240307-154502.json").value_or("");
    if (stdfs::exists(root_ + "/indexes/deep-scan.json")) {
      outcome.state = testsupport::readFile(root_ + "/indexes/deep-scan.json").value_or("");
    }
    return outcome;
  }

  // The chunk files opened to be hashed, by the call that opened them:
  // without a status query first (vouched for by the listing), or with one.
  std::vector<std::string> chunkPathsOf(FsOp op) const {
    std::vector<std::string> paths = fs_.PathsOf(op);
    std::erase_if(paths, [&](const std::string& p) { return !p.starts_with(root_ + "/chunks/"); });
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::vector<std::string> chunkPaths(std::vector<std::string> contents) const {
    std::vector<std::string> paths;
    for (const std::string& content : contents) paths.push_back(chunkFile(root_, id(content)));
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Status queries (links followed) of chunk files.
  int chunkStats() const {
    const std::vector<std::string> paths = fs_.PathsOf(FsOp::kStat);
    return static_cast<int>(std::count_if(paths.begin(), paths.end(),
                                          [&](const std::string& p) { return p.starts_with(root_ + "/chunks/"); }));
  }

  // Every name under chunks/, with what it is.
  std::vector<std::string> chunkTree() const {
    std::vector<std::string> tree;
    for (const auto& entry : stdfs::recursive_directory_iterator(root_ + "/chunks")) {
      tree.push_back(entry.path().string() + (entry.is_symlink() ? " link" : entry.is_directory() ? " dir" : ""));
    }
    std::sort(tree.begin(), tree.end());
    return tree;
  }

  std::unique_ptr<store::LocalRepository> repo_;
};

TEST_F(ListingTest, QuickScanComesToTheSameResultsWhateverTheListingVouchesFor) {
  ASSERT_NO_FATAL_FAILURE(layOut());
  const std::string locked = stdfs::path(chunkFile(root_, id("gesperrt"))).parent_path().string();
  struct Case {
    const char* name;
    bool unreadableFolder;
    int64_t orphans;
  };
  for (const Case& c : {Case{"whole tree", false, 4}, Case{"one fan-out folder unreadable", true, 0}}) {
    SCOPED_TRACE(c.name);
    fs_.ClearFaults();
    if (c.unreadableFolder) fs_.FailPath(FsOp::kListDirectory, locked, EACCES);

    const ScanOutcome asked = quickScan(FsListings::kComposed);
    // Each distinct chunk asked about once: the reference all must match.
    EXPECT_EQ(chunkStats(), 9);
    EXPECT_EQ(asked.counts, (std::vector<int64_t>{3, 1, 5, 0, 4, 0, c.orphans}));
    EXPECT_EQ(asked.affected, (std::vector<std::string>{"b-1", "b-2"}));
    const std::string missing = "Der benötigte Chunk fehlt im Repository (";
    std::vector<std::string> missingInOrder;
    for (const auto& finding : asked.findings) missingInOrder.push_back(std::get<3>(finding));
    if (!c.unreadableFolder) missingInOrder.pop_back();  // the orphan warning
    EXPECT_EQ(missingInOrder,
              (std::vector<std::string>{missing + id("weg") + ").", missing + id("ordner") + ").",
                                        missing + id("ins leere") + ").", missing + id("rohr") + ")."}));
    EXPECT_EQ(asked.log.find("verwaiste chunks konnten nicht ermittelt werden") != std::string::npos,
              c.unreadableFolder);

    for (const FsListings listings : {FsListings::kForwarded, FsListings::kUntyped}) {
      SCOPED_TRACE(nameOf(listings));
      EXPECT_EQ(quickScan(listings), asked);
      // Vouched for, the regular files in their places need no query: only
      // the link, the four missing and what the unreadable folder hides.
      const int stats = listings == FsListings::kUntyped ? 9 : c.unreadableFolder ? 6 : 5;
      EXPECT_EQ(chunkStats(), stats);
    }
  }

  // The deep scan counts orphans from its own listing: the same count.
  fs_.ClearFaults();
  open(FsListings::kForwarded, false);
  Result<ScanReport> deep = Scan(ctx_, *repo_, ScanDepth::Deep);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->OrphanedChunks, 4);
}

// A full deep scan lists the tree first, counts the orphans from that
// listing and opens each file it vouches for without a status query; what
// it does not vouch for (links, FIFOs, folders, gone files, a folder it
// could not read, listings without types) is opened the careful way. The
// results are those of a query per chunk, to the byte.
TEST_F(ListingTest, DeepScanComesToTheSameResultsWhateverTheListingVouchesFor) {
  ASSERT_NO_FATAL_FAILURE(layOut());
  // "drei" holds other bytes now: read twice, then called damaged.
  writeFile(chunkFile(root_, id("drei")), "dreI");
  const std::string locked = stdfs::path(chunkFile(root_, id("gesperrt"))).parent_path().string();
  const std::vector<std::string> careful = {"weg", "ordner", "verlinkt", "ins leere", "rohr"};
  struct Case {
    const char* name;
    bool unreadableFolder;
    int64_t orphans;
  };
  for (const Case& c : {Case{"whole tree", false, 4}, Case{"one fan-out folder unreadable", true, 0}}) {
    SCOPED_TRACE(c.name);
    fs_.ClearFaults();
    if (c.unreadableFolder) fs_.FailPath(FsOp::kListDirectory, locked, EACCES);

    const ScanOutcome asked = scan(FsListings::kComposed, ScanDepth::Deep);
    // checked, healthy, chunks, bytes ("eins", "geteilt", "verlinkt",
    // "dreI", "gesperrt"), missing, corrupted, orphaned
    EXPECT_EQ(asked.counts, (std::vector<int64_t>{3, 0, 5, 4 + 7 + 8 + 4 + 8, 4, 1, c.orphans}));
    EXPECT_EQ(asked.affected, (std::vector<std::string>{"b-1", "b-2", "b-3"}));
    EXPECT_EQ(asked.log.find("verwaiste chunks konnten nicht ermittelt werden") != std::string::npos,
              c.unreadableFolder);
    EXPECT_NE(asked.state, "");
    // Nothing vouched for: every chunk the careful way, the damaged one twice.
    std::vector<std::string> all = careful;
    all.insert(all.end(), {"eins", "geteilt", "drei", "drei", "gesperrt"});
    EXPECT_EQ(chunkPathsOf(FsOp::kOpenRegularForReading), chunkPaths(all));
    EXPECT_EQ(chunkPathsOf(FsOp::kOpenListedRegular), chunkPaths({}));

    for (const FsListings listings : {FsListings::kForwarded, FsListings::kUntyped}) {
      SCOPED_TRACE(nameOf(listings));
      EXPECT_EQ(scan(listings, ScanDepth::Deep), asked);
      if (listings == FsListings::kUntyped) {
        EXPECT_EQ(chunkPathsOf(FsOp::kOpenRegularForReading), chunkPaths(all));
        EXPECT_EQ(chunkPathsOf(FsOp::kOpenListedRegular), chunkPaths({}));
        continue;
      }
      std::vector<std::string> vouched = {"eins", "geteilt", "drei", "drei"};
      std::vector<std::string> asCareful = careful;
      (c.unreadableFolder ? asCareful : vouched).push_back("gesperrt");
      EXPECT_EQ(chunkPathsOf(FsOp::kOpenListedRegular), chunkPaths(vouched));
      EXPECT_EQ(chunkPathsOf(FsOp::kOpenRegularForReading), chunkPaths(asCareful));
      // No status query names a file the listing vouched for, and the
      // orphans took no walk of their own: one listing per folder.
      const std::vector<std::string> vouchedPaths = chunkPaths(vouched);
      for (const FsOp op : {FsOp::kStat, FsOp::kStatNoFollow}) {
        for (const std::string& path : chunkPathsOf(op)) {
          EXPECT_FALSE(std::binary_search(vouchedPaths.begin(), vouchedPaths.end(), path)) << path;
        }
      }
      const std::vector<std::string> folders = chunkPathsOf(FsOp::kListDirectory);
      EXPECT_GT(folders.size(), 10U);
      EXPECT_EQ(std::adjacent_find(folders.begin(), folders.end()), folders.end());
    }
  }
}

// A deep look at one backup counts no orphans: it lists nothing and opens
// its chunks the careful way, with the results it always had.
TEST_F(ListingTest, DeepScanOfOneBackupTakesNoListing) {
  ASSERT_NO_FATAL_FAILURE(layOut());
  DeepScanOptions one;
  one.OnlyBackup = "b-3";
  const ScanOutcome composed = scan(FsListings::kComposed, ScanDepth::Deep, one);
  EXPECT_EQ(composed.counts, (std::vector<int64_t>{1, 1, 3, 4 + 8 + 8, 0, 0, 0}));
  const ScanOutcome forwarded = scan(FsListings::kForwarded, ScanDepth::Deep, one);
  EXPECT_EQ(forwarded, composed);
  for (const std::string& folder : fs_.PathsOf(FsOp::kListDirectory)) {
    EXPECT_FALSE(folder.starts_with(root_ + "/chunks")) << folder;
  }
  EXPECT_EQ(chunkPathsOf(FsOp::kOpenListedRegular), chunkPaths({}));
  EXPECT_EQ(chunkPathsOf(FsOp::kOpenRegularForReading), chunkPaths({"drei", "verlinkt", "gesperrt"}));
}

// A file the listing vouched for that is swapped for a FIFO or a folder
// before the scan opens it is missing, as the careful way finds it: the
// open neither waits for a writer nor reads a folder.
TEST_F(ListingTest, AChunkSwappedAfterTheListingIsMissingNotHung) {
  writeBackup(root_, "b-1", {{"/a", {"eins", "rohr", "ordner", "zwei"}}});
  const std::string pipe = chunkFile(root_, id("rohr"));
  const std::string folder = chunkFile(root_, id("ordner"));
  bool swapped = false;
  fs_.ObserveCalls([&](FsOp op) {
    if (op != FsOp::kOpenListedRegular || swapped) return;
    swapped = true;
    stdfs::remove(pipe);
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    stdfs::remove(folder);
    stdfs::create_directory(folder);
  });
  const ScanOutcome outcome = scan(FsListings::kForwarded, ScanDepth::Deep);
  fs_.ObserveCalls(nullptr);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(chunkPathsOf(FsOp::kOpenListedRegular), chunkPaths({"eins", "rohr", "ordner", "zwei"}));
  EXPECT_EQ(outcome.counts, (std::vector<int64_t>{1, 0, 2, 4 + 4, 2, 0, 0}));
  const std::string missing = "Der benötigte Chunk fehlt im Repository (";
  ASSERT_EQ(outcome.findings.size(), 2U);
  EXPECT_EQ(std::get<3>(outcome.findings[0]), missing + id("rohr") + ").");
  EXPECT_EQ(std::get<3>(outcome.findings[1]), missing + id("ordner") + ").");
}

TEST_F(ListingTest, PruneComesToTheSameResultsWhateverTheListingVouchesFor) {
  std::vector<int64_t> simulated;
  std::string simulatedLog;
  std::vector<std::string> treeAfter;
  // Prune takes no type from a listing, only sizes where something may go;
  // listings without types (which make a leftover no regular file) have no
  // other effect on it.
  for (const FsListings listings : {FsListings::kComposed, FsListings::kForwarded}) {
    SCOPED_TRACE(nameOf(listings));
    ASSERT_NO_FATAL_FAILURE(layOut());
    open(listings, true);
    Result<PruneResult> dry = PruneOrphanedChunks(ctx_, *repo_, PruneMode::Simulate);
    ASSERT_TRUE(dry) << dry.error().Message();
    const std::vector<int64_t> counts = {dry->Chunks, dry->Bytes, dry->TemporaryFiles, dry->TemporaryBytes};
    if (listings == FsListings::kComposed) {
      // The orphan in its place and its copy (8 bytes each), the one astray
      // (7) and the link (as long as its target's name); one leftover of 4.
      EXPECT_EQ(counts[0], 4);
      EXPECT_EQ(counts[1], 8 + 8 + 7 + static_cast<int64_t>(dir_.file("draussen/ziel").size()));
      EXPECT_EQ(counts[2], 1);
      EXPECT_EQ(counts[3], 4);
      // Only what may go is described: the four orphans and the leftover.
      const std::vector<std::string> described = fs_.PathsOf(FsOp::kStatNoFollow);
      EXPECT_EQ(described.size(), 5U);
      simulated = counts;
      simulatedLog = log();
    } else {
      EXPECT_EQ(counts, simulated);
      EXPECT_EQ(log(), simulatedLog);
    }

    Result<PruneResult> applied = PruneOrphanedChunks(ctx_, *repo_, PruneMode::Apply);
    ASSERT_TRUE(applied) << applied.error().Message();
    EXPECT_EQ((std::vector<int64_t>{applied->Chunks, applied->Bytes, applied->TemporaryFiles, applied->TemporaryBytes}),
              simulated);
    if (listings == FsListings::kComposed) {
      treeAfter = chunkTree();
      EXPECT_EQ(std::count_if(treeAfter.begin(), treeAfter.end(),
                              [](const std::string& p) { return p.find(".tmp-") != std::string::npos; }),
                0);
    } else {
      EXPECT_EQ(chunkTree(), treeAfter);
    }
  }
}

}  // namespace
}  // namespace brakmor::ops
