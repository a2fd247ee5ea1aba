// The address sanitizer's heap statistics and allocation hooks, for tests
// that measure what the code under test holds. BRAKMOR_HEAP_PROBE is defined
// where they exist (a build under AddressSanitizer); elsewhere such a test
// says it measured nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define BRAKMOR_HEAP_PROBE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRAKMOR_HEAP_PROBE 1
#endif
#endif

#ifdef BRAKMOR_HEAP_PROBE
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// At most a few pairs per process; the hooks run on every allocation and free.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#endif
