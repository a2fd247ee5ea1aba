// How many processors this process may run on, and what the allocator makes
// of them.
#pragma once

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

}  // namespace brakmor::io
