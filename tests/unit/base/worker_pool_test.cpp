/*
 * Runs batches of tasks on pools of several sizes and checks that Run blocks until they are done,
 * numbers its workers within the pool, and passes on a task's exception without spoiling the pool
 * for later batches.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brakmor {
namespace {

TEST(WorkerPool, EveryTaskRunsExactlyOnceOnAWorkerOfThePoolRoundAfterRound) {
  for (const unsigned workers : {1U, 2U, 5U}) {
    SCOPED_TRACE(workers);
    WorkerPool pool(workers);
    EXPECT_EQ(pool.size(), workers);
    // Many short rounds: a lost wake-up or a round started twice shows here.
    for (const std::size_t count : {0UL, 1UL, 3UL, 17UL, 1000UL}) {
      for (int round = 0; round < 50; ++round) {
        // One counter per task, atomic because tasks run on several threads; a skipped task would
        // leave 0 and a repeated one 2.
        std::vector<std::atomic<int>> runs(count);
        std::atomic<bool> badWorker{false};
        pool.Run(count, [&](std::size_t i, unsigned worker) {
          ++runs[i];
          // Worker numbers start at 0, so callers can index per-worker data of pool.size()
          // entries.
          if (worker >= workers) badWorker = true;
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << count << " " << i;
        EXPECT_FALSE(badWorker);
      }
    }
  }
}

TEST(WorkerPool, APoolOfOneRunsInOrderOnTheCallersThread) {
  WorkerPool pool(0);  // taken as one
  EXPECT_EQ(pool.size(), 1U);
  std::vector<std::size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  // The vector and this flag need no lock, because a pool of one does not leave the calling
  // thread.
  bool elsewhere = false;
  pool.Run(5, [&](std::size_t i, unsigned) {
    order.push_back(i);
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(elsewhere);
}

TEST(WorkerPool, AThrowingTaskIsRethrownAfterTheOthersAndThePoolStaysUsable) {
  WorkerPool pool(3);
  std::atomic<int> running{0};
  EXPECT_THROW(pool.Run(200,
                        [&](std::size_t i, unsigned) {
                          ++running;
                          if (i == 10) {
                            // The throwing task skips the decrement below, so it must count itself
                            // out here or the final count would stay at 1.
                            --running;
                            throw std::runtime_error("kaputt");
                          }
                          --running;
                        }),
               std::runtime_error);
  // Run returned only after every started task had finished.
  EXPECT_EQ(running.load(), 0);
  std::atomic<int> after{0};
  // A kept exception from the failed batch would be thrown again here.
  pool.Run(10, [&](std::size_t, unsigned) { ++after; });
  EXPECT_EQ(after.load(), 10);
}

}  // namespace
}  // namespace brakmor
