// Cancellation for long repository operations. The command handlers pass the
// process's Context, which Ctrl-C or SIGTERM cancels; tests cancel one to stop
// an operation at the points where it checks. Cancel() is one store into a
// lock-free flag, so a signal handler may call it.
#pragma once

#include <atomic>

#include "base/error.h"

namespace brakmor {

inline constexpr Sentinel ErrCanceled{"der vorgang wurde abgebrochen"};

class Context {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // ErrCanceled once cancelled, otherwise no error.
  Status Err() const { return Cancelled() ? Status(ErrCanceled) : Status(); }

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace brakmor
