#include "io/processors.h"

#include <malloc.h>
#include <sched.h>

namespace brakmor::io {

unsigned usableProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  const int count = CPU_COUNT(&allowed);
  return count < 1 ? 1 : static_cast<unsigned>(count);
}

void boundAllocatorArenas() {
  const unsigned processors = usableProcessors();
  // More threads than heaps share them, correctly: a heap is locked while used.
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(2 * processors + 2));
}

}  // namespace brakmor::io
