/*
 * Reads or sets limits of the process through Linux and C library calls; the functions keep no
 * state, and only the arena bound builds on another, the processor count.
 */
#include "io/processors.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace brakmor::io {

unsigned usableProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Fails with EINVAL when the kernel's mask outgrows cpu_set_t; one processor is then assumed.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  const int count = CPU_COUNT(&allowed);
  return count < 1 ? 1 : static_cast<unsigned>(count);
}

void boundAllocatorArenas() {
  // Three processors give 2 * 3 + 2 = 8 arenas.
  const unsigned processors = usableProcessors();
  // More threads than heaps share them, correctly: a heap is locked while used.
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(2 * processors + 2));
}

void raiseDescriptorLimit() {
  constexpr rlim_t kWanted = 16384;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  // With a hard limit of 4096 the soft one becomes 4096, not 16384.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

uint64_t descriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : limit.rlim_cur;
}

}  // namespace brakmor::io
