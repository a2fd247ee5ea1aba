// What the process may use: how many processors it may run on, what the
// allocator makes of them, and how many files it may hold open.
#pragma once

#include <cstdint>

namespace brakmor::io {

// The processors of the process's affinity mask; at least 1.
unsigned usableProcessors();

// Fixes how many heaps (arenas) the C library's allocator may keep for the
// process's threads: a few per usable processor, below its own default of
// eight, so that idle heaps hold less memory. Known at start, the limit is
// also never worked out later by reading the system's processor list from
// whichever thread first needs a heap of its own, a read that would come
// between the system calls of the others. Called once, before any thread
// starts.
void boundAllocatorArenas();

// Raises the soft limit on open descriptors towards the hard one, up to what
// an import's overlapping batches hold open at most (one file per chunk of
// two batches) with room to spare; a limit that cannot be raised stays. An
// import still copes with fewer: a batch that runs out ends early.
void raiseDescriptorLimit();
// The soft limit on open descriptors (1024 where the system does not tell).
uint64_t descriptorLimit();

}  // namespace brakmor::io
