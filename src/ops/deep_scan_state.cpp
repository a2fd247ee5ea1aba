/*
 * Keeps the per-range record of a deep scan across runs. loadDeepScanState gives either a state
 * that passed plausible or a fresh one, so its vectors hold kChunkRanges entries and the methods
 * index them by range unchecked. Marking ranges and starting a cycle change memory only; the
 * caller has to pass the state to saveDeepScanState for a later run to see it.
 */
#include "ops/deep_scan_state.h"

#include <algorithm>
#include <cerrno>

#include "io/atomic_file.h"
#include "json/json.h"
#include "store/layout.h"

namespace brakmor::ops {

namespace {

constexpr uint32_t kStateFileMode = 0644;

// What makes a state usable: the right shape, cycles that do not lie ahead
// of the current one, no time without its cycle.
bool plausible(const DeepScanState& state) {
  if (state.Format != kDeepScanStateFormat || state.Cycle < 1) return false;
  // The methods index by range without a bounds check, so a shorter list would be read past its
  // end.
  if (state.VerifiedAt.size() != static_cast<std::size_t>(kChunkRanges) ||
      state.VerifiedCycle.size() != static_cast<std::size_t>(kChunkRanges)) {
    return false;
  }
  // A negative count would lower the sum in KnownDamagedChunks and hide damage in other ranges. An
  // absent list passes here and is filled in by loadDeepScanState.
  if (state.DamagedChunks && (state.DamagedChunks->size() != static_cast<std::size_t>(kChunkRanges) ||
                              std::any_of(state.DamagedChunks->begin(), state.DamagedChunks->end(),
                                          [](int64_t chunks) { return chunks < 0; }))) {
    return false;
  }
  for (std::size_t i = 0; i < state.VerifiedAt.size(); ++i) {
    const int64_t cycle = state.VerifiedCycle[i];
    // With Cycle 3, an entry of 4 would match after StartNextCycle and count its range as verified
    // without a scan.
    if (cycle < 0 || cycle > state.Cycle || state.VerifiedAt[i] < 0) return false;
    // Both are zero or neither is: cycle 2 with time 0 is refused. The floor of 1 in MarkVerified
    // keeps saved states within this rule.
    if ((cycle == 0) != (state.VerifiedAt[i] == 0)) return false;
  }
  return true;
}

DeepScanState fresh(const Instant& now) {
  DeepScanState state;
  state.CycleStartedAt = now;
  return state;
}

}  // namespace

bool DeepScanState::CycleComplete() const {
  return std::all_of(VerifiedCycle.begin(), VerifiedCycle.end(), [&](int64_t cycle) { return cycle == Cycle; });
}

void DeepScanState::MarkVerified(int range, const Instant& now, int64_t damaged) {
  // A clock set before 1970 would read as "never": one second is the floor.
  VerifiedAt[static_cast<std::size_t>(range)] = std::max<int64_t>(1, now.UnixSeconds());
  VerifiedCycle[static_cast<std::size_t>(range)] = Cycle;
  if (!DamagedChunks) DamagedChunks.emplace(kChunkRanges, 0);
  (*DamagedChunks)[static_cast<std::size_t>(range)] = damaged;
}

// Leaves time and cycle alone, so the range still counts as unverified in this cycle. Takes the
// larger count, not the sum: 3 known and 2 found stays 3, 5 found gives 5.
void DeepScanState::KeepDamage(int range, int64_t damaged) {
  if (!DamagedChunks) DamagedChunks.emplace(kChunkRanges, 0);
  int64_t& known = (*DamagedChunks)[static_cast<std::size_t>(range)];
  known = std::max(known, damaged);
}

int64_t DeepScanState::Damaged(int range) const {
  return DamagedChunks ? (*DamagedChunks)[static_cast<std::size_t>(range)] : 0;
}

int64_t DeepScanState::KnownDamagedChunks() const {
  int64_t sum = 0;
  if (DamagedChunks) {
    for (const int64_t chunks : *DamagedChunks) sum += chunks;
  }
  return sum;
}

// Raising Cycle alone puts every range behind, as no entry exceeds the old number; the lists need
// no reset.
void DeepScanState::StartNextCycle(const Instant& now) {
  ++Cycle;
  CycleStartedAt = now;
}

std::string deepScanStatePath(const store::LocalRepository& repository) {
  return store::joinPath(repository.RootPath(), store::kIndexesDirectory, kDeepScanStateFileName);
}

DeepScanState loadDeepScanState(const store::LocalRepository& repository, const Instant& now) {
  const std::string path = deepScanStatePath(repository);
  Result<std::string> bytes = repository.fileSystem().ReadFile(path);
  if (!bytes) {
    // A missing file is the normal first run and gets no warning.
    if (bytes.error().Errno() != ENOENT) {
      repository.logger().Warn("der stand der tiefenprüfung ist nicht lesbar; ein neuer durchgang beginnt",
                               {{"path", path}, {"error", bytes.error()}});
    }
    return fresh(now);
  }
  DeepScanState state;
  if (Status decoded = json::jsonUnmarshal(*bytes, state); !decoded) {
    repository.logger().Warn("der stand der tiefenprüfung ist beschädigt; ein neuer durchgang beginnt",
                             {{"path", path}, {"error", decoded.error()}});
    return fresh(now);
  }
  if (!plausible(state)) {
    repository.logger().Warn("der stand der tiefenprüfung ist beschädigt; ein neuer durchgang beginnt",
                             {{"path", path}});
    return fresh(now);
  }
  // A file of a program that did not count damage yet knows of none.
  if (!state.DamagedChunks) state.DamagedChunks.emplace(kChunkRanges, 0);
  return state;
}

Status saveDeepScanState(const store::LocalRepository& repository, const DeepScanState& state) {
  // Encoding comes first, so a failure here leaves the existing file untouched.
  Result<std::string> bytes = json::jsonMarshalCompact(state);
  if (!bytes) return bytes.error();
  return io::writeFileAtomically(repository.fileSystem(), deepScanStatePath(repository), *bytes + "\n", kStateFileMode);
}

}  // namespace brakmor::ops
