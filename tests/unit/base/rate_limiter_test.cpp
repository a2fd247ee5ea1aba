#include "base/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace brakmor {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A clock that only the limiter's sleeps move, so every wait is exact.
struct FakeTime {
  std::atomic<int64_t> now{5 * kSecond};
  int64_t longestSleep = 0;
  int sleeps = 0;
  std::function<void()> onSleep;

  RateLimiter limiter(int64_t rate) {
    return RateLimiter(
        rate, [this] { return now.load(); },
        [this](int64_t ns) {
          longestSleep = std::max(longestSleep, ns);
          ++sleeps;
          now += ns;
          if (onSleep) onSleep();
        });
  }
};

TEST(RateLimiter, HoldsTheRateAndLetsAQuietSpellEarnOnlyAShortBurst) {
  Context ctx;
  FakeTime time;
  RateLimiter limiter = time.limiter(1000);
  const int64_t start = time.now;
  // Ten takes of a tenth of a second's worth: one second in all, none of it
  // earned in advance.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Take(ctx, 100));
  EXPECT_EQ(time.now - start, kSecond);
  // No sleep is longer than the step that looks at the context.
  EXPECT_LE(time.longestSleep, RateLimiter::kSleepStepNanoseconds);

  // Ten idle seconds earn a tenth of a second, not ten.
  time.now += 10 * kSecond;
  const int64_t idle = time.now;
  ASSERT_TRUE(limiter.Take(ctx, 1000));
  EXPECT_EQ(time.now - idle, kSecond - RateLimiter::kBurstNanoseconds);

  // A reader behind the rate never waits.
  time.now += kSecond;
  const int sleeps = time.sleeps;
  ASSERT_TRUE(limiter.Take(ctx, 50));
  EXPECT_EQ(time.sleeps, sleeps);
  // Nothing taken, nothing owed.
  ASSERT_TRUE(limiter.Take(ctx, 0));
  EXPECT_EQ(time.sleeps, sleeps);
}

TEST(RateLimiter, ACancelledContextEndsTheWaitWithinOneStep) {
  Context ctx;
  FakeTime time;
  RateLimiter limiter = time.limiter(1000);
  time.onSleep = [&] { ctx.Cancel(); };
  const int64_t start = time.now;
  // An hour's worth of bytes.
  Status taken = limiter.Take(ctx, 3'600'000);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(ErrCanceled));
  EXPECT_EQ(time.sleeps, 1);
  EXPECT_EQ(time.now - start, RateLimiter::kSleepStepNanoseconds);
}

// Several readers on the real clock share one rate: 4 MiB at 4 MiB/s take
// about a second, however the threads interleave.
TEST(RateLimiterThreads, ReadersOnSeveralThreadsShareTheRate) {
  Context ctx;
  RateLimiter limiter(4 << 20);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 16; ++i) {
        if (!limiter.Take(ctx, 64 << 10)) ++failures;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(seconds, 0.95);
  EXPECT_LE(seconds, 1.5);
}

}  // namespace
}  // namespace brakmor
