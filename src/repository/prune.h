// Orphan pruning: finds the chunk files that no backup's manifest references
// and, unless simulating, removes them.
//
// A wrong decision here destroys backup data, so LocalRepository::
// PruneOrphanedChunks refuses a handle without the write lock (in simulation
// too), reads every manifest before it looks at a single chunk file, and
// aborts before any removal when one manifest cannot be read or verified.
// Only validly named files are counted or removed, only at their canonical
// fan-out place, never through a link and never a directory. A run that fails
// midway is not undone: files removed before the failure stay removed. A
// simulation changes nothing on disk.
#pragma once

#include <cstdint>

namespace brakmor::repository {

struct PruneResult {
  // Orphaned chunk files found (removed unless simulating) and the sum of
  // their sizes as the walk saw them.
  int64_t Chunks = 0;
  int64_t Bytes = 0;
};

}  // namespace brakmor::repository
