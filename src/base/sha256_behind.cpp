/*
 * Passes byte strings through a locked queue to one worker, which feeds them to the hash in order.
 * A single condition variable serves the waits for budget room, for work and for an idle worker.
 * waitingBytes_ still counts the piece being hashed, not just the queued ones.
 */
#include "base/sha256_behind.h"

#include <utility>

namespace brakmor {

Sha256Behind::Sha256Behind(Sha256 started, std::size_t budget)
    : budget_(budget), hash_(std::move(started)), worker_([this] { run(); }) {}

Sha256Behind::~Sha256Behind() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void Sha256Behind::Add(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gathered into the last piece still waiting: no hand-over of its own.
    if (bytes.size() < kGatherBelow && !waiting_.empty() && waiting_.back().size() < kGatherBelow) {
      // No notify here: the worker was told of this piece when it was queued.
      waiting_.back().append(bytes);
      waitingBytes_ += bytes.size();
      return;
    }
  }
  enqueue(std::string(bytes), true);
}

void Sha256Behind::Add(std::string&& bytes) {
  if (bytes.empty()) return;
  enqueue(std::move(bytes), false);
}

void Sha256Behind::enqueue(std::string&& bytes, bool gather) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With a budget of 100, a piece of 300 goes in once the count is 0; without that case it would
  // wait forever.
  changed_.wait(lock, [&] { return waitingBytes_ == 0 || waitingBytes_ + bytes.size() <= budget_; });
  waitingBytes_ += bytes.size();
  if (gather && bytes.size() < kGatherBelow) bytes.reserve(kGatherBelow);
  waiting_.push_back(std::move(bytes));
  lock.unlock();
  changed_.notify_all();
}

Sha256Digest Sha256Behind::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, as the worker may be using hash_ on its last piece without the
  // lock.
  changed_.wait(lock, [this] { return waiting_.empty() && !hashing_; });
  return hash_.Finish();
}

void Sha256Behind::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::string piece = std::move(waiting_.front());
    waiting_.pop_front();
    hashing_ = true;
    lock.unlock();
    hash_.Update(piece);
    const std::size_t hashed = piece.size();
    // Frees the memory before the count gives its room to another piece.
    piece = std::string();
    lock.lock();
    hashing_ = false;
    waitingBytes_ -= hashed;
    changed_.notify_all();
  }
}

}  // namespace brakmor
