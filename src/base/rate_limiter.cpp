/*
 * Books bytes already read against a due time shared by the callers, then makes each caller wait
 * for its own. Booking happens under the mutex and waiting outside it, so a sleeping reader does
 * not keep others from booking.
 */
#include "base/rate_limiter.h"

#include <algorithm>
#include <thread>

namespace brakmor {

RateLimiter::RateLimiter(int64_t bytesPerSecond, Clock clock, Sleep sleep)
    : bytesPerSecond_(std::max<int64_t>(1, bytesPerSecond)), clock_(std::move(clock)), sleep_(std::move(sleep)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!sleep_) sleep_ = [](int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
}

Status RateLimiter::Take(const Context& ctx, int64_t bytes, const std::function<bool()>& giveUp) {
  if (bytes <= 0) return ctx.Err();
  int64_t due = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    if (!started_) {
      started_ = true;
      due_ = now;
    }
    // Time that passed unused earns at most a short burst.
    due_ = std::max(due_, now - kBurstNanoseconds);
    // In 128-bit arithmetic: a large read at a low rate must not overflow.
    due_ += static_cast<int64_t>(static_cast<__int128>(bytes) * 1'000'000'000 / bytesPerSecond_);
    // The wait uses this copy, so later bookings do not lengthen it. At 1000000 bytes per second,
    // 500000 bytes push it on by 500000000 ns, slept off in at most ten steps.
    due = due_;
  }
  for (;;) {
    if (Status live = ctx.Err(); !live) return live;
    const int64_t ahead = due - clock_();
    if (ahead <= 0 || (giveUp && giveUp())) return Ok();
    sleep_(std::min(ahead, kSleepStepNanoseconds));
  }
}

}  // namespace brakmor
