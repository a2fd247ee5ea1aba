// SHA-256 of a stream taken on a thread of its own, so that the thread that
// produces the bytes can go on writing them while they are hashed: the two
// costs overlap instead of adding up.
//
// Pieces are hashed in the order they are given. Small pieces are gathered
// into one; a large one handed over by value moves, never copied. At most
// budget bytes wait at once (Add blocks beyond that, unless nothing waits),
// so memory stays at the budget or one piece, whichever is larger. One
// thread gives pieces and asks for the digest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/sha256.h"

namespace brakmor {

class Sha256Behind {
 public:
  // Goes on from what started has hashed already.
  Sha256Behind(Sha256 started, std::size_t budget);
  // Stops the thread; pieces still waiting are dropped.
  ~Sha256Behind();
  Sha256Behind(const Sha256Behind&) = delete;
  Sha256Behind& operator=(const Sha256Behind&) = delete;

  void Add(std::string_view bytes);
  void Add(std::string&& bytes);
  // The digest of everything given so far, once it is all hashed; the hash
  // starts afresh after, as Sha256::Finish does.
  Sha256Digest Finish();

 private:
  // Pieces below this are copied and gathered: handing each over alone would
  // cost more than hashing it.
  static constexpr std::size_t kGatherBelow = std::size_t{16} * 1024;

  void enqueue(std::string&& bytes, bool gather);
  void run();

  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::size_t waitingBytes_ = 0;
  bool hashing_ = false;
  bool stopping_ = false;
  // Touched by the thread while it hashes, and by Finish once nothing is
  // waiting or being hashed.
  Sha256 hash_;
  // Last, so everything above exists before the thread starts.
  std::thread worker_;
};

}  // namespace brakmor
