// Cancellation for long repository operations. The command handlers pass the
// process's Context, which Ctrl-C or SIGTERM cancels; tests cancel one to stop
// an operation at the points where it checks. Cancel() is one store into a
// lock-free flag, so a signal handler may call it. A context made from a
// parent is cancelled with it too, so part of an operation can be stopped on
// its own while Ctrl-C still stops everything.
#pragma once

#include <atomic>

#include "base/error.h"

namespace brakmor {

inline constexpr Sentinel ErrCanceled{"der vorgang wurde abgebrochen"};

class Context {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const {
    return cancelled_.load(std::memory_order_relaxed) || (parent_ != nullptr && parent_->Cancelled());
  }
  // ErrCanceled once cancelled, otherwise no error.
  Status Err() const { return Cancelled() ? Status(ErrCanceled) : Status(); }

  Context() = default;
  // A child of parent, which must outlive it.
  explicit Context(const Context* parent) : parent_(parent) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  std::atomic<bool> cancelled_{false};
  const Context* parent_ = nullptr;
};

}  // namespace brakmor
