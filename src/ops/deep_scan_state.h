// Which parts of the chunk space a deep scan verified, and when.
//
// The chunk space is cut into kChunkRanges ranges by the leading 12 bits of
// a chunk's identifier (its first three hexadecimal characters). A deep scan
// that runs in parts (a slice of the ranges, or as many as fit in a time)
// verifies whole ranges in ascending order and records, per range, when it
// was last verified and in which cycle; a cycle is complete when every range
// was verified in it, and the next partial run starts the next cycle. It
// also keeps, per range, the chunks found damaged there, so that damage one
// slice found stays known while other slices run, until its range is
// verified again.
//
// The state lives in indexes/deep-scan.json, written durably. No other
// command reads it, and nothing depends on it being there: a state file that
// is missing starts the first cycle, one that cannot be read or makes no
// sense is logged and starts a new cycle, so a damaged file never fails a
// scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "store/chunk_digest.h"
#include "store/local_repository.h"

namespace brakmor::ops {

inline constexpr int kChunkRanges = 4096;
inline constexpr std::string_view kDeepScanStateFileName = "deep-scan.json";
inline constexpr int64_t kDeepScanStateFormat = 1;

// The range of a chunk: the leading 12 bits of its digest.
inline int chunkRangeOf(const store::ChunkDigest& digest) { return (digest[0] << 4) | (digest[1] >> 4); }

// The slice (1 ... slices) a range belongs to when the ranges are cut into
// slices consecutive parts of near equal size: floor(range * slices /
// kChunkRanges) + 1. Each slice holds at least one range for slices <=
// kChunkRanges.
inline int sliceOfRange(int range, int slices) {
  return static_cast<int>(static_cast<int64_t>(range) * slices / kChunkRanges) + 1;
}

struct DeepScanState {
  int64_t Format = kDeepScanStateFormat;
  // Counts from 1.
  int64_t Cycle = 1;
  Instant CycleStartedAt;
  // Per range: when it was last verified, in Unix seconds (0: never), and
  // the cycle of that verification (0: never).
  std::vector<int64_t> VerifiedAt = std::vector<int64_t>(kChunkRanges, 0);
  std::vector<int64_t> VerifiedCycle = std::vector<int64_t>(kChunkRanges, 0);
  // Per range: the chunks that failed their content check (corrupted, or
  // there but unreadable) at its latest verification, or since, by a run
  // that stopped inside it. Absent in a file written before the count was
  // kept, which reads as no damage.
  std::optional<std::vector<int64_t>> DamagedChunks = std::vector<int64_t>(kChunkRanges, 0);

  template <class F, class Self>
  static void jsonFields(F& f, Self& s) {
    f.field("format", s.Format);
    f.field("cycle", s.Cycle);
    f.field("cycle_started_at", s.CycleStartedAt);
    f.field("verified_at", s.VerifiedAt);
    f.field("verified_cycle", s.VerifiedCycle);
    f.field("damaged_chunks", s.DamagedChunks);
  }

  // The range was verified in the current cycle.
  bool InCycle(int range) const { return VerifiedCycle[static_cast<std::size_t>(range)] == Cycle; }
  bool CycleComplete() const;
  // Records a verification of the range at now in the current cycle, which
  // found damaged chunks there (0 clears what an earlier one found).
  void MarkVerified(int range, const Instant& now, int64_t damaged = 0);
  // Records damage found in a range that the run left unfinished: what was
  // known stays, unless more was found.
  void KeepDamage(int range, int64_t damaged);
  int64_t Damaged(int range) const;
  // The damaged chunks known over all ranges.
  int64_t KnownDamagedChunks() const;
  // Starts the next cycle at now; what was verified keeps its time.
  void StartNextCycle(const Instant& now);
};

// The path of the state file under the repository's root.
std::string deepScanStatePath(const store::LocalRepository& repository);

// The state as the file holds it; a fresh first cycle starting at now where
// there is none, and a new cycle (logged as a warning) where it is damaged.
// The verification times of a damaged file are not trusted either.
DeepScanState loadDeepScanState(const store::LocalRepository& repository, const Instant& now);

// Writes the state durably, replacing the file atomically.
Status saveDeepScanState(const store::LocalRepository& repository, const DeepScanState& state);

}  // namespace brakmor::ops
