// Orphan pruning: finds the chunk files that no backup's manifest references
// and, unless simulating, removes them, together with the temporary files
// that interrupted writers left in chunks/ and manifests/.
//
// A wrong decision here destroys backup data, so PruneOrphanedChunks refuses a handle without the write lock (in
// simulation too), refuses when the manifest folder was missing before the open restored it or when the catalog on disk
// names a backup whose manifest file is gone (an unmounted or moved folder looks like "no backups"), reads every
// manifest before it looks at a single chunk file, and aborts before any
// removal when one manifest cannot be read or verified. Only validly named
// files are counted or removed, where the walk found them, never through a
// link and never a directory. Temporary files are counted and removed only
// under the lock: only lock holders write in those two folders, so any such
// file there belongs to a writer that died. A run that fails midway is not
// undone: files removed before the failure stay removed. A simulation changes
// nothing on disk.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/progress.h"
#include "store/local_repository.h"

namespace brakmor::ops {

struct PruneResult {
  // Orphaned chunk files found (removed unless simulating) and the sum of
  // their sizes as the walk saw them.
  int64_t Chunks = 0;
  int64_t Bytes = 0;
  // Temporary files of interrupted writes, and their sizes.
  int64_t TemporaryFiles = 0;
  int64_t TemporaryBytes = 0;
};

// Simulate counts what Apply would remove and changes nothing on disk.
enum class PruneMode { Simulate, Apply };

// meter, when given, follows the stages and the orphans found so far.
Result<PruneResult> PruneOrphanedChunks(const Context& ctx, store::LocalRepository& repository, PruneMode mode,
                                        ProgressMeter* meter = nullptr);

}  // namespace brakmor::ops
