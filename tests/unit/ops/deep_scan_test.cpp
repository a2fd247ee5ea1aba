// The deep scan in parts: slices of the chunk ranges, a time limit that the
// next run continues, the state file between runs, and the second read of a
// chunk that fails its hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ops/deep_scan_state.h"
#include "ops/scan.h"
#include "store/chunk_store.h"
#include "support/backup_fixture.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::ops {
namespace {

using io::FsOp;
using testsupport::chunkFile;
using testsupport::readFile;
using testsupport::writeBackup;
using testsupport::writeFile;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kT0 = 1767200000;  // the wall clock of the first run

std::string id(std::string_view bytes) { return store::computeChunkIdentifier(bytes); }
int rangeOf(std::string_view bytes) { return chunkRangeOf(*store::chunkDigestOf(id(bytes))); }

store::ChunkDigest digestOf(uint8_t first, uint8_t second) {
  store::ChunkDigest digest{};
  digest[0] = first;
  digest[1] = second;
  return digest;
}

TEST(DeepScanSlices, EveryRangeLiesInExactlyOneSliceAndSlicesAreConsecutive) {
  for (const int slices : {1, 2, 3, 7, 100, 4095, 4096}) {
    SCOPED_TRACE(slices);
    std::vector<int> size(static_cast<std::size_t>(slices) + 1, 0);
    int previous = 1;
    for (int range = 0; range < kChunkRanges; ++range) {
      const int slice = sliceOfRange(range, slices);
      ASSERT_GE(slice, previous);
      ASSERT_LE(slice, previous + 1);
      ASSERT_LE(slice, slices);
      ++size[static_cast<std::size_t>(slice)];
      previous = slice;
    }
    EXPECT_EQ(previous, slices);
    for (int slice = 1; slice <= slices; ++slice) {
      EXPECT_GE(size[static_cast<std::size_t>(slice)], kChunkRanges / slices);
      EXPECT_LE(size[static_cast<std::size_t>(slice)], kChunkRanges / slices + 1);
    }
  }
  // The boundaries of 7 slices: 585 * 7 < 4096 <= 586 * 7.
  EXPECT_EQ(sliceOfRange(585, 7), 1);
  EXPECT_EQ(sliceOfRange(586, 7), 2);
  EXPECT_EQ(sliceOfRange(4095, 7), 7);
  // A range is the leading 12 bits of the identifier.
  struct Case {
    uint8_t first, second;
    int range;
  };
  for (const Case c : {Case{0x00, 0x00, 0}, Case{0x00, 0x0f, 0}, Case{0x00, 0x10, 1}, Case{0xab, 0xcd, 0xabc},
                       Case{0xff, 0xef, 4094}, Case{0xff, 0xff, 4095}}) {
    EXPECT_EQ(chunkRangeOf(digestOf(c.first, c.second)), c.range);
  }
}

class DeepScanTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(createRepository());
    repo_ = handle(descriptor_, [this] { return Instant::FromUnix(wall_.load(), 0); });
  }

  // Backups b-0 ... b-(n-1) of three chunks each, neighbours sharing one;
  // returns the distinct chunk contents.
  std::vector<std::string> writeBackups(int n) {
    std::vector<std::string> contents;
    // Twenty bytes each.
    for (int i = 0; i <= 2 * n; ++i) {
      contents.push_back("inhalt-" +
                         std::string(i < 10    ? "00"
                                     : i < 100 ? "0"
                                               : "") +
                         std::to_string(i) + "-012345678");
    }
    for (int i = 0; i < n; ++i) {
      const std::size_t at = static_cast<std::size_t>(2 * i);
      writeBackup(root_, "b-" + std::to_string(i), {{"/f", {contents[at], contents[at + 1], contents[at + 2]}}});
    }
    return contents;
  }
  Result<ScanReport> scan(DeepScanOptions options, unsigned workers = 1) {
    return Scan(ctx_, *repo_, ScanDepth::Deep, options, nullptr, workers);
  }
  // The chunk files opened for reading since the calls were last cleared.
  std::multiset<std::string> chunkOpens() const {
    std::multiset<std::string> opened;
    for (const std::string& path : fs_.PathsOf(FsOp::kOpenRegularForReading)) {
      if (path.starts_with(root_ + "/chunks/")) opened.insert(path);
    }
    return opened;
  }
  DeepScanState state() { return loadDeepScanState(*repo_, Instant::FromUnix(wall_.load(), 0)); }

  std::atomic<int64_t> wall_{kT0};
  std::unique_ptr<store::LocalRepository> repo_;
};

TEST_F(DeepScanTest, SevenSlicesVerifyEveryChunkOnceAndOnlyOneFindsTheDamage) {
  const std::vector<std::string> contents = writeBackups(20);
  // The chunk that b-3 and b-4 share is damaged on disk.
  const std::string& damaged = contents[8];
  writeFile(chunkFile(root_, id(damaged)), "kaputt");

  std::multiset<std::string> opened;
  int64_t verified = 0;
  int finders = 0;
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    fs_.ClearCalls();
    wall_ = kT0 + n * 3600;
    auto report = scan({.Subset = ScanSubset{n, 7}});
    ASSERT_TRUE(report) << report.error().Message();
    const std::multiset<std::string> now = chunkOpens();
    opened.insert(now.begin(), now.end());
    // The quick check of every backup runs in full each time.
    EXPECT_EQ(report->BackupsChecked, 20);
    EXPECT_EQ(report->ChunksChecked, 41);
    EXPECT_FALSE(report->VerifiedChunkContents);
    ASSERT_TRUE(report->Coverage);
    const ScanCoverage& coverage = *report->Coverage;
    EXPECT_EQ(coverage.Subset, std::to_string(n) + "/7");
    EXPECT_FALSE(coverage.Stopped);
    EXPECT_EQ(coverage.RangesVerified, kChunkRanges / 7 + (n <= kChunkRanges % 7 ? 1 : 0));
    verified += coverage.ChunksVerified;
    EXPECT_EQ(coverage.CycleComplete, n == 7);
    EXPECT_EQ(coverage.Cycle, 1);
    EXPECT_EQ(coverage.CycleChunks, 41);
    if (n < 7) {
      EXPECT_FALSE(coverage.OldestVerification);
      EXPECT_GT(coverage.NeverVerifiedRanges, 0);
    } else {
      ASSERT_TRUE(coverage.OldestVerification);
      EXPECT_EQ(coverage.OldestVerification->UnixSeconds(), kT0 + 3600);
      EXPECT_EQ(coverage.CycleChunksVerified, 41);
      EXPECT_EQ(coverage.CycleShare, 1.0);
    }
    if (report->CorruptedChunks > 0) {
      ++finders;
      EXPECT_EQ(report->CorruptedChunks, 1);
      // Every backup that needs the chunk is affected, not only the first.
      EXPECT_EQ(report->AffectedBackupIDs, (std::vector<std::string>{"b-3", "b-4"}));
      EXPECT_EQ(report->BackupsHealthy, 18);
      ASSERT_EQ(report->Findings.size(), 1U);
      EXPECT_EQ(report->Findings[0].BackupID, "b-3");
      EXPECT_EQ(report->Findings[0].ChunkIdentifier, id(damaged));
    } else {
      EXPECT_TRUE(report->IsHealthy());
      EXPECT_EQ(report->BackupsHealthy, 20);
    }
  }
  EXPECT_EQ(finders, 1);
  EXPECT_EQ(verified, 41);
  // Each chunk opened once over the seven runs; the damaged one a second
  // time before it was called damaged.
  std::set<std::string> expected;
  for (const std::string& content : contents) expected.insert(chunkFile(root_, id(content)));
  EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()), expected);
  for (const std::string& path : expected) {
    EXPECT_EQ(opened.count(path), path == chunkFile(root_, id(damaged)) ? 2U : 1U) << path;
  }
  // The next slice starts the second cycle.
  auto next = scan({.Subset = ScanSubset{1, 7}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Coverage->Cycle, 2);
  EXPECT_FALSE(next->Coverage->CycleComplete);
}

TEST_F(DeepScanTest, TimeLimitedRunsContinueEachOtherUntilTheCycleIsComplete) {
  const std::vector<std::string> contents = writeBackups(10);
  // 20 bytes per chunk at 100 bytes a second: five chunks per second.
  std::atomic<int64_t> monotonic{kSecond};
  DeepScanOptions options{.MaxDuration = std::chrono::seconds(1),
                          .MaxReadRate = 100,
                          .Clock = [&] { return monotonic.load(); },
                          .Sleep = [&](int64_t ns) { monotonic += ns; }};
  std::multiset<std::string> opened;
  int runs = 0;
  int64_t cycleVerified = 0;
  for (;;) {
    ASSERT_LT(runs, 30) << "the cycle never completed";
    ++runs;
    SCOPED_TRACE(runs);
    fs_.ClearCalls();
    wall_ = kT0 + runs * 86400;
    auto report = scan(options);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_TRUE(report->IsHealthy());
    const std::multiset<std::string> now = chunkOpens();
    opened.insert(now.begin(), now.end());
    const ScanCoverage& coverage = *report->Coverage;
    EXPECT_EQ(coverage.Cycle, 1);
    EXPECT_GE(coverage.CycleChunksVerified, cycleVerified);
    cycleVerified = coverage.CycleChunksVerified;
    EXPECT_EQ(coverage.CycleChunks, 21);
    if (coverage.CycleComplete) break;
    // A run that stopped took what fit into its second, and no more.
    EXPECT_TRUE(coverage.Stopped);
    EXPECT_EQ(coverage.ChunksVerified, 5);
    EXPECT_EQ(coverage.BytesVerified, 5 * 20);
    EXPECT_FALSE(coverage.OldestVerification);
  }
  EXPECT_EQ(runs, 5);  // 21 chunks, five a run
  EXPECT_EQ(cycleVerified, 21);
  // Each chunk was read exactly once in the cycle: a run ends at a chunk,
  // and the chunks of a range are read in one run.
  for (const std::string& content : contents) EXPECT_EQ(opened.count(chunkFile(root_, id(content))), 1U);
  // The oldest verification is the first run's.
  const DeepScanState after = state();
  EXPECT_TRUE(after.CycleComplete());
  int64_t oldest = INT64_MAX;
  for (const int64_t at : after.VerifiedAt) oldest = std::min(oldest, at);
  EXPECT_EQ(oldest, kT0 + 86400);

  // The next run starts the second cycle where the first began.
  fs_.ClearCalls();
  auto next = scan(options);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Coverage->Cycle, 2);
  EXPECT_EQ(next->Coverage->ChunksVerified, 5);
  // It verified again what the first run had: the second run's ranges are
  // the oldest now.
  ASSERT_TRUE(next->Coverage->OldestVerification);
  EXPECT_EQ(next->Coverage->OldestVerification->UnixSeconds(), kT0 + 2 * 86400);
}

TEST_F(DeepScanTest, AFullDeepScanCompletesTheCycle) {
  writeBackups(3);
  wall_ = kT0 + 60;
  auto report = scan({});
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_TRUE(report->VerifiedChunkContents);
  ASSERT_TRUE(report->Coverage);
  EXPECT_EQ(report->Coverage->RangesVerified, kChunkRanges);
  EXPECT_TRUE(report->Coverage->CycleComplete);
  const DeepScanState after = state();
  EXPECT_TRUE(after.CycleComplete());
  for (const int64_t at : after.VerifiedAt) ASSERT_EQ(at, kT0 + 60);
  // A quick scan leaves the state alone.
  wall_ = kT0 + 120;
  ASSERT_TRUE(Scan(ctx_, *repo_, ScanDepth::Quick));
  EXPECT_EQ(state().VerifiedAt[0], kT0 + 60);
}

TEST_F(DeepScanTest, AChunkThatReadsRightTheSecondTimeIsATransientWarning) {
  const std::string content = "einmal falsch gelesen";
  writeBackup(root_, "b-1", {{"/f", {content}}});
  const std::string path = chunkFile(root_, id(content));
  // A listing that vouches for the file has it opened without a status
  // query first, twice all the same.
  for (const auto& [listings, opener] : {std::pair{io::FsListings::kComposed, FsOp::kOpenRegularForReading},
                                         std::pair{io::FsListings::kForwarded, FsOp::kOpenListedRegular}}) {
    fs_.ListWith(listings);
    for (const bool partial : {false, true}) {
      SCOPED_TRACE(partial ? "subset 1/1" : "full");
      SCOPED_TRACE(opener == FsOp::kOpenListedRegular ? "listed" : "careful");
      writeFile(path, "falsch");
      std::atomic<int> opens{0};
      // The file is right again by the time it is opened a second time.
      fs_.ObserveCalls([&](FsOp op) {
        if (op == opener && ++opens == 2) writeFile(path, content);
      });
      DeepScanOptions options;
      if (partial) options.Subset = ScanSubset{1, 1};
      auto report = scan(options);
      fs_.ObserveCalls(nullptr);
      ASSERT_TRUE(report) << report.error().Message();
      EXPECT_EQ(opens, 2);
      EXPECT_TRUE(report->IsHealthy());
      EXPECT_EQ(report->CorruptedChunks, 0);
      EXPECT_EQ(report->BackupsHealthy, 1);
      EXPECT_EQ(report->BytesChecked, static_cast<int64_t>(content.size()));
      ASSERT_EQ(report->Findings.size(), 1U);
      const ScanFinding& finding = report->Findings[0];
      EXPECT_EQ(finding.Severity, kSeverityWarning);
      EXPECT_EQ(finding.BackupID, "b-1");
      EXPECT_EQ(finding.ChunkIdentifier, id(content));
      EXPECT_EQ(finding.Message,
                "Der Chunk las sich beim ersten Mal fehlerhaft, beim zweiten Lesen war er intakt "
                "(transient; " +
                    id(content) + ", 21 Byte).");
    }
  }
  // Damage that a second read confirms stays damage.
  writeFile(path, "falsch");
  auto damaged = scan({});
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->CorruptedChunks, 1);
  EXPECT_EQ(damaged->Findings[0].Severity, kSeverityCritical);
}

TEST_F(DeepScanTest, TheStateFileContinuesAndADamagedOneStartsANewCycle) {
  // None yet: the first cycle, nothing logged.
  DeepScanState fresh = state();
  EXPECT_EQ(fresh.Cycle, 1);
  EXPECT_FALSE(fresh.CycleComplete());
  EXPECT_EQ(log(), "");

  DeepScanState saved = fresh;
  saved.Cycle = 3;
  saved.MarkVerified(0, Instant::FromUnix(kT0, 0), 2);
  saved.KeepDamage(7, 1);
  saved.VerifiedCycle[5] = 2;
  saved.VerifiedAt[5] = kT0 - 10;
  ASSERT_TRUE(saveDeepScanState(*repo_, saved));
  const DeepScanState loaded = state();
  EXPECT_EQ(loaded.Cycle, 3);
  EXPECT_TRUE(loaded.InCycle(0));
  EXPECT_FALSE(loaded.InCycle(5));
  EXPECT_EQ(loaded.VerifiedAt[5], kT0 - 10);
  EXPECT_EQ(loaded.Damaged(0), 2);
  EXPECT_EQ(loaded.Damaged(7), 1);
  EXPECT_EQ(loaded.KnownDamagedChunks(), 3);
  EXPECT_EQ(log(), "");

  const std::string path = root_ + "/indexes/deep-scan.json";
  const std::string good = readFile(path).value_or("");
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::string> damaged = {
      "",
      "kein json",
      good.substr(0, good.size() / 2),
      replaced("\"cycle\":3", "\"cycle\":0"),
      replaced("\"format\":1", "\"format\":2"),
      replaced("\"verified_cycle\":[3,", "\"verified_cycle\":[4,"),  // a cycle ahead of the current one
      replaced("\"verified_at\":[" + std::to_string(kT0) + ",", "\"verified_at\":["),  // one range short
      replaced("\"verified_at\":[" + std::to_string(kT0) + ",0", "\"verified_at\":[" + std::to_string(kT0) + ",7"),
      replaced("\"damaged_chunks\":[2,", "\"damaged_chunks\":["),     // one range short
      replaced("\"damaged_chunks\":[2,", "\"damaged_chunks\":[-2,"),  // no count is negative
      replaced("\"damaged_chunks\":[2,", "\"damaged_chunks\":[\"2\","),
  };
  const std::string warning =
      "level=WARN msg=\"der stand der tiefenprüfung ist beschädigt; ein neuer durchgang beginnt\"";
  const auto warnings = [&] {
    int count = 0;
    for (std::size_t at = log().find(warning); at != std::string::npos; at = log().find(warning, at + 1)) ++count;
    return count;
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.substr(0, 60));
    writeFile(path, bytes);
    const int before = warnings();
    wall_ = kT0 + 500;
    const DeepScanState renewed = state();
    EXPECT_EQ(renewed.Cycle, 1);
    EXPECT_EQ(renewed.CycleStartedAt.UnixSeconds(), kT0 + 500);
    EXPECT_TRUE(std::all_of(renewed.VerifiedAt.begin(), renewed.VerifiedAt.end(), [](int64_t at) { return at == 0; }));
    EXPECT_EQ(renewed.KnownDamagedChunks(), 0);
    EXPECT_EQ(warnings(), before + 1) << log();
  }
  // A file written before damage was counted has no such member (nor does
  // one that says null): no damage known, the rest as it was, nothing logged.
  const std::size_t member = good.find(",\"damaged_chunks\":");
  ASSERT_NE(member, std::string::npos);
  for (const std::string& older :
       {good.substr(0, member) + "}\n", good.substr(0, member) + ",\"damaged_chunks\":null}\n"}) {
    SCOPED_TRACE(older.substr(member));
    writeFile(path, older);
    const int before = warnings();
    const DeepScanState read = state();
    EXPECT_EQ(read.Cycle, 3);
    EXPECT_TRUE(read.InCycle(0));
    ASSERT_TRUE(read.DamagedChunks);
    EXPECT_EQ(read.DamagedChunks->size(), static_cast<std::size_t>(kChunkRanges));
    EXPECT_EQ(read.KnownDamagedChunks(), 0);
    EXPECT_EQ(warnings(), before);
  }
  // A scan over a damaged state succeeds and writes a sound one.
  writeBackups(2);
  writeFile(path, "kaputt");
  auto report = scan({.Subset = ScanSubset{1, 1}});
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_TRUE(report->Coverage->CycleComplete);
  EXPECT_TRUE(state().CycleComplete());
}

// What a slice found damaged stays counted while the other slices run, and
// leaves the count only when its own range is verified again; a missing
// chunk is the quick check's and never counted here.
TEST_F(DeepScanTest, DamageASliceFoundStaysKnownUntilItsRangeIsVerifiedAgain) {
  const std::vector<std::string> contents = writeBackups(20);
  const std::string& corrupted = contents[8];
  const std::string& unreadable = contents[30];
  const std::string& missing = contents[20];
  writeFile(chunkFile(root_, id(corrupted)), "kaputt");
  fs_.FailPath(FsOp::kOpenRegularForReading, chunkFile(root_, id(unreadable)), EIO);
  std::filesystem::remove(chunkFile(root_, id(missing)));
  const int corruptedSlice = sliceOfRange(rangeOf(corrupted), 7);
  const int unreadableSlice = sliceOfRange(rangeOf(unreadable), 7);
  const auto slice = [&](int n) {
    wall_ += 3600;
    auto report = scan({.Subset = ScanSubset{n, 7}});
    EXPECT_TRUE(report) << report.error().Message();
    return report ? report->Coverage->KnownDamagedChunks : -1;
  };
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(slice(n), (corruptedSlice <= n ? 1 : 0) + (unreadableSlice <= n ? 1 : 0));
  }
  EXPECT_EQ(state().Damaged(rangeOf(corrupted)), 1);
  EXPECT_EQ(state().Damaged(rangeOf(unreadable)), rangeOf(unreadable) == rangeOf(corrupted) ? 2 : 1);
  EXPECT_EQ(state().Damaged(rangeOf(missing)),
            (rangeOf(missing) == rangeOf(corrupted) ? 1 : 0) + (rangeOf(missing) == rangeOf(unreadable) ? 1 : 0));

  // Repaired: gone from the count once its slice ran again, not before.
  writeFile(chunkFile(root_, id(corrupted)), corrupted);
  fs_.ClearFaults();
  const int other = corruptedSlice % 7 + 1;
  EXPECT_EQ(slice(other), other == unreadableSlice ? 1 : 2);
  EXPECT_EQ(slice(corruptedSlice), corruptedSlice == unreadableSlice || other == unreadableSlice ? 0 : 1);
  EXPECT_EQ(slice(unreadableSlice), 0);

  // A full deep scan sets every range from what it found; a slice
  // elsewhere keeps it.
  writeFile(chunkFile(root_, id(corrupted)), "wieder kaputt");
  auto full = scan({});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->CorruptedChunks, 1);
  EXPECT_EQ(full->Coverage->KnownDamagedChunks, 1);
  EXPECT_EQ(state().Damaged(rangeOf(corrupted)), 1);
  EXPECT_EQ(slice(other), 1);
  writeFile(chunkFile(root_, id(corrupted)), corrupted);
  full = scan({});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Coverage->KnownDamagedChunks, 0);
}

// Two chunks in one range, the first damaged, and a time limit that ends
// inside the range: the damage is kept although the range is not verified,
// every such run logs that the cycle stands still, and a run with time
// enough verifies the range with what it finds.
TEST_F(DeepScanTest, ARunStoppedInsideARangeKeepsItsDamageAndSaysTheCycleStandsStill) {
  std::map<int, std::string> byRange;
  std::string first, second;
  for (int i = 0; first.empty(); ++i) {
    std::string content = "gleicher-bereich-" + std::to_string(i) + "-";
    content.resize(150, 'x');
    auto [at, fresh] = byRange.emplace(rangeOf(content), content);
    if (!fresh)
      std::tie(first, second) =
          std::minmax(at->second, content, [](const auto& a, const auto& b) { return id(a) < id(b); });
  }
  writeBackup(root_, "b-1", {{"/f", {first, second}}});
  std::string damage = "kaputt";
  damage.resize(150, '!');
  writeFile(chunkFile(root_, id(first)), damage);
  const int range = rangeOf(first);

  // 150 bytes at 100 a second, read twice: the damaged chunk alone uses
  // the second, and the next one is not opened.
  std::atomic<int64_t> monotonic{kSecond};
  DeepScanOptions options{.MaxDuration = std::chrono::seconds(1),
                          .MaxReadRate = 100,
                          .Clock = [&] { return monotonic.load(); },
                          .Sleep = [&](int64_t ns) { monotonic += ns; }};
  const std::string warning =
      "level=WARN msg=\"die zeit reichte für keinen ganzen bereich; der zyklus kommt so nicht voran\" "
      "service=brakmor-repo "
      "component=repository max_duration=1s hint=\"ein längeres --max-duration wählen, das einen ganzen bereich "
      "fasst\"\n";
  const auto warnings = [&] {
    int count = 0;
    for (std::size_t at = log().find(warning); at != std::string::npos; at = log().find(warning, at + 1)) ++count;
    return count;
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const int before = warnings();
    auto report = scan(options);
    ASSERT_TRUE(report) << report.error().Message();
    const ScanCoverage& coverage = *report->Coverage;
    EXPECT_TRUE(coverage.Stopped);
    EXPECT_EQ(coverage.ChunksVerified, 1);
    EXPECT_EQ(report->CorruptedChunks, 1);
    EXPECT_EQ(coverage.KnownDamagedChunks, 1);
    EXPECT_FALSE(state().InCycle(range));
    EXPECT_EQ(state().Damaged(range), 1);
    // The first run got past the empty ranges below; the second verified
    // nothing whole.
    EXPECT_EQ(coverage.RangesVerified, run == 1 ? range : 0);
    EXPECT_EQ(warnings(), before + (coverage.RangesVerified == 0 ? 1 : 0)) << log();
  }

  // Time enough: the range is verified with the damage it holds, and no
  // warning; repaired, the next cycle's run clears it.
  options.MaxDuration = std::chrono::seconds(100);
  for (const bool repaired : {false, true}) {
    SCOPED_TRACE(repaired ? "repaired" : "damaged");
    if (repaired) writeFile(chunkFile(root_, id(first)), first);
    const int before = warnings();
    auto report = scan(options);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_FALSE(report->Coverage->Stopped);
    EXPECT_TRUE(report->Coverage->CycleComplete);
    EXPECT_EQ(report->Coverage->KnownDamagedChunks, repaired ? 0 : 1);
    EXPECT_EQ(warnings(), before) << log();
  }
}

// Several workers verify and count exactly what one does.
class DeepScanSlicesWorkers : public DeepScanTest {};

TEST_F(DeepScanSlicesWorkers, ReportWhatOneWorkerReports) {
  const std::vector<std::string> contents = writeBackups(40);
  writeFile(chunkFile(root_, id(contents[10])), "kaputt");
  writeFile(chunkFile(root_, id(contents[31])), "auch kaputt");
  std::vector<ScanReport> reports;
  for (const unsigned workers : {1U, 4U}) {
    auto report = scan({.Subset = ScanSubset{1, 1}, .MaxReadRate = 1 << 30}, workers);
    ASSERT_TRUE(report) << report.error().Message();
    reports.push_back(*report);
  }
  const auto findings = [](const ScanReport& r) {
    std::vector<std::string> rows;
    for (const ScanFinding& f : r.Findings) rows.push_back(f.Severity + f.BackupID + f.ChunkIdentifier + f.Message);
    return rows;
  };
  EXPECT_EQ(findings(reports[0]), findings(reports[1]));
  EXPECT_EQ(reports[0].Findings.size(), 2U);
  EXPECT_EQ(reports[0].AffectedBackupIDs, reports[1].AffectedBackupIDs);
  EXPECT_EQ(reports[0].AffectedBackupIDs, (std::vector<std::string>{"b-15", "b-4", "b-5"}));  // in scan order
  EXPECT_EQ(reports[0].BytesChecked, reports[1].BytesChecked);
  EXPECT_EQ(reports[0].Coverage->ChunksVerified, 81);
  EXPECT_EQ(reports[1].Coverage->ChunksVerified, 81);
  EXPECT_EQ(reports[1].Coverage->RangesVerified, kChunkRanges);
}

}  // namespace
}  // namespace brakmor::ops
