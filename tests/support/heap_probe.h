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
#include <atomic>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// At most a few pairs per process; the hooks run on every allocation and free.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));

namespace brakmor::testsupport {

// The most heap in use at once while a run goes on, sampled at every
// allocation by the sanitizer's hooks, which the first probe installs.
class HeapProbe {
 public:
  // The most heap run took beyond what was in use before it.
  template <class Run>
  static std::size_t PeakOf(Run&& run) {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    (void)installed;
    const std::size_t baseline = __sanitizer_get_current_allocated_bytes();
    peak_ = baseline;
    probing_ = true;
    run();
    probing_ = false;
    return peak_.load() - baseline;
  }
  // Ends the sampling before the run does, for a run whose tail is not measured.
  static void Stop() { probing_ = false; }

 private:
  static void onMalloc(const volatile void*, std::size_t) {
    if (!probing_.load(std::memory_order_relaxed)) return;
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    std::size_t seen = peak_.load(std::memory_order_relaxed);
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  static void onFree(const volatile void*) {}

  static inline std::atomic<bool> probing_{false};
  static inline std::atomic<std::size_t> peak_{0};
};

}  // namespace brakmor::testsupport
#endif
