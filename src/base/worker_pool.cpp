/*
 * Shares out the indices of one round at a time between the calling thread and the pool's threads,
 * with one mutex guarding the round's state. Run publishes a round and wakes the threads; each
 * participant then pulls indices in drain until none is left or a task has failed. The last one to
 * leave drain signals Run, which returns or rethrows.
 */
#include "base/worker_pool.h"

namespace brakmor {

WorkerPool::WorkerPool(unsigned workers) : workers_(workers == 0 ? 1 : workers) {
  threads_.reserve(workers_ - 1);
  for (unsigned worker = 1; worker < workers_; ++worker) threads_.emplace_back([this, worker] { serve(worker); });
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return started_ == workers_ - 1; });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Run(std::size_t count, const Task& task) {
  if (count == 0) return;
  if (workers_ == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    // Counts the caller too: with 4 workers Run waits until all four have left drain, so no thread
    // still uses the caller's task once Run returns.
    busy_ = workers_;
    failure_ = nullptr;
    ++round_;
  }
  wake_.notify_all();
  drain(0);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return busy_ == 0; });
  task_ = nullptr;
  if (failure_) std::rethrow_exception(failure_);
}

void WorkerPool::serve(unsigned worker) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++started_;
  }
  finished_.notify_all();
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      // Keeps this thread from entering drain twice in one round, which would lower busy_ once too
      // often.
      seen = round_;
    }
    drain(worker);
  }
}

void WorkerPool::drain(unsigned worker) {
  for (;;) {
    std::size_t index = 0;
    const Task* task = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // After a failure the rest is not started: Run rethrows it anyway.
      if (next_ < count_ && !failure_) {
        index = next_++;
        task = task_;
      }
    }
    if (task == nullptr) break;
    try {
      (*task)(index, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (--busy_ == 0) finished_.notify_all();
}

}  // namespace brakmor
