// A shared limit on the bytes per second that several threads read.
//
// Every reader takes the bytes it has just read; the limiter keeps a virtual
// instant at which everything taken so far would have been read at the rate,
// and a reader that is ahead of it sleeps until it is no longer. A quiet
// spell earns at most a short burst of credit, so the rate holds over any
// stretch longer than that. Sleeps are cut into short steps that look at the
// context, so a cancelled operation stops within a fraction of a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace brakmor {

class RateLimiter {
 public:
  // A monotonic clock in nanoseconds, and a sleep of at most that many.
  using Clock = std::function<int64_t()>;
  using Sleep = std::function<void(int64_t)>;

  // bytesPerSecond > 0. Without clock and sleep, the steady clock and the
  // thread's own sleep.
  explicit RateLimiter(int64_t bytesPerSecond, Clock clock = nullptr, Sleep sleep = nullptr);

  // Accounts for bytes just read and waits while the readers are ahead of
  // the rate; ErrCanceled when ctx is cancelled during the wait. The wait
  // also ends, without error, as soon as giveUp (when given) says so: a
  // reader whose time is up need not wait for its turn.
  Status Take(const Context& ctx, int64_t bytes, const std::function<bool()>& giveUp = nullptr);

  int64_t BytesPerSecond() const { return bytesPerSecond_; }

  // The longest single sleep between two looks at the context.
  static constexpr int64_t kSleepStepNanoseconds = 50'000'000;
  // Credit a quiet spell may earn.
  static constexpr int64_t kBurstNanoseconds = 100'000'000;

 private:
  const int64_t bytesPerSecond_;
  Clock clock_;
  Sleep sleep_;
  std::mutex mutex_;
  bool started_ = false;
  // When everything taken so far is due at the rate.
  int64_t due_ = 0;
};

}  // namespace brakmor
