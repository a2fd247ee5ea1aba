// Repair: heals damaged chunks and manifests of a repository from copies that
// still hold them, a second repository or an exported container.
//
// What a caller must know:
// - The damage is what a deep scan finds (missing chunk files, files whose
//   bytes do not match their identifier or cannot be read, something else
//   in a chunk's place, missing or unusable manifests); the scan files
//   nothing. With a backup identifier only that backup is scanned and only
//   its chunks are read.
// - Sources are tried in the order given. A copy is taken only when its
//   bytes hash to the identifier; a manifest only when it verifies and names
//   the backup it is to stand for. Sources are only read: a repository is
//   opened shared (no lock), a container is read once, from front to back.
// - Simulate reads the sources and says what it would take, and changes
//   nothing. Apply needs a handle that holds the lock. Whatever lies in the
//   place of a damaged chunk or manifest is first renamed, durably, into
//   quarantine/<name>.<unix seconds> under the repository root, never
//   removed; the good copy is then stored as an import stores it.
// - A manifest restored by Apply is scanned in turn, and the chunks it needs
//   that are damaged are repaired from the same sources.
// - A source that cannot be opened or read is noted and the others are
//   still tried; only a failure of the repository itself (or a stop) fails
//   the operation. What was stored before such a failure stays: each stored
//   file is whole and correct.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/progress.h"
#include "store/local_repository.h"

namespace brakmor::ops {

enum class RepairSourceKind { Container, Repository };

struct RepairSource {
  RepairSourceKind Kind = RepairSourceKind::Repository;
  std::string Path;
};

enum class RepairMode { Simulate, Apply };

struct RepairOptions {
  std::vector<RepairSource> Sources;
  // Empty: every backup.
  std::string BackupID;
  RepairMode Mode = RepairMode::Simulate;
  // For the deep scan that finds the damage.
  unsigned Workers = 1;
};

// One damaged chunk or manifest and what became of it.
struct RepairItem {
  // The scan's finding kind (kFindingMissingChunk, ...).
  std::string Kind;
  // The chunk's identifier; empty for a manifest.
  std::string ChunkIdentifier;
  // A manifest's backup; for a chunk the first backup that needs it.
  std::string BackupID;
  // Every backup the damage leaves incomplete while it lasts.
  std::vector<std::string> AffectedBackupIDs;
  // The source whose good copy was (or, simulating, would be) taken; empty
  // when no source held one.
  std::string Source;
  // Where the damaged file went; empty when nothing lay in its place or
  // while simulating.
  std::string QuarantinePath;

  bool Repaired() const { return !Source.empty(); }
};

// A source that could not be used (not all of it, or not at all).
struct RepairSourceProblem {
  std::string Path;
  std::string Message;
};

struct RepairResult {
  bool Applied = false;
  int64_t BackupsChecked = 0;
  // In the order the scans found them; a chunk once.
  std::vector<RepairItem> Chunks;
  std::vector<RepairItem> Manifests;
  // Damage no source can mend (an invalid chunk identifier, say): the
  // scan's message, with its backups among the incomplete ones.
  std::vector<std::string> Unrepairable;
  std::vector<RepairSourceProblem> SourceProblems;
  // Copies found in a source that did not hash to their identifier (or a
  // manifest that did not verify): never used.
  int64_t RejectedCopies = 0;
  // Backups still not completely restorable afterwards, ascending.
  std::vector<std::string> IncompleteBackups;
  // A simulation that would restore manifests cannot know yet what their
  // chunks lack: Apply scans them once they are in place.
  bool RestoredManifestsUnchecked = false;

  bool Whole() const { return IncompleteBackups.empty(); }
};

// The folder under the repository root that keeps what a repair replaced.
inline constexpr std::string_view kQuarantineDirectory = "quarantine";

// meter, when given, follows the scan of the damage and then each source's
// search for copies.
Result<RepairResult> Repair(const Context& ctx, store::LocalRepository& repository, const RepairOptions& options,
                            ProgressMeter* meter = nullptr);

}  // namespace brakmor::ops
