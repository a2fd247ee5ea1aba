// A fixed set of threads that share out numbered tasks.
//
// Run(count, task) calls task(i, worker) once for every i below count and
// returns when all calls have returned; the calling thread works too, as
// worker 0, so a pool of one starts no thread and runs everything in order.
// worker (below size()) lets a task use a buffer of its own per worker
// without a lock. Tasks report their outcome through slots indexed by i;
// a task that throws has its first exception rethrown by Run once every
// other task has finished. Run is called from one thread at a time.
// Every thread has started when the constructor returns, so that what
// starting one costs (and the system calls the runtime makes for it) comes
// before the caller's own work, not in the middle of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brakmor {

class WorkerPool {
 public:
  using Task = std::function<void(std::size_t index, unsigned worker)>;

  explicit WorkerPool(unsigned workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return workers_; }
  void Run(std::size_t count, const Task& task);

 private:
  void serve(unsigned worker);
  // Takes tasks of the current round until none is left.
  void drain(unsigned worker);

  const unsigned workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  // The round being worked on; guarded by mutex_.
  const Task* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  unsigned busy_ = 0;
  unsigned started_ = 0;
  unsigned long round_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace brakmor
