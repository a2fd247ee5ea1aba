// How far a long operation has come: advanced by the work, on any thread, and
// read now and then by whoever shows it. Every field is a relaxed atomic, so
// advancing costs no lock even per chunk on many workers; a reading may mix
// moments a few steps apart, which a display redrawn a few times a second
// does not mind. The operation never waits for, or depends on, a reader.
#pragma once

#include <atomic>
#include <cstdint>

namespace brakmor {

class ProgressMeter {
 public:
  // A new stage: what is being done and what is counted (texts that live as
  // long as the program, such as literals), with the totals where known (0:
  // unknown). The counts start again from zero. A stage that counts reads
  // takes the bytes read through a metered source (AdvanceRead) as its
  // progress; one that does not counts only what its work advances, while a
  // source may still be read beside it.
  void Begin(const char* stage, const char* unit, int64_t totalCount = 0, int64_t totalBytes = 0,
             bool countsReads = true) {
    countsReads_.store(countsReads, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
    bytes_.store(0, std::memory_order_relaxed);
    totalCount_.store(totalCount, std::memory_order_relaxed);
    totalBytes_.store(totalBytes, std::memory_order_relaxed);
    unit_.store(unit, std::memory_order_relaxed);
    stage_.store(stage, std::memory_order_relaxed);
    stageNumber_.fetch_add(1, std::memory_order_relaxed);
  }
  void Advance(int64_t count, int64_t bytes = 0) {
    if (count != 0) count_.fetch_add(count, std::memory_order_relaxed);
    if (bytes != 0) bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void AdvanceRead(int64_t bytes) {
    if (countsReads_.load(std::memory_order_relaxed)) Advance(0, bytes);
  }
  // For work that knows where it stands rather than how far it went.
  void SetDone(int64_t count, int64_t bytes) {
    count_.store(count, std::memory_order_relaxed);
    bytes_.store(bytes, std::memory_order_relaxed);
  }

  struct Reading {
    const char* stage = nullptr;  // null: nothing begun
    const char* unit = nullptr;
    int64_t count = 0;
    int64_t totalCount = 0;
    int64_t bytes = 0;
    int64_t totalBytes = 0;
    // Changes with every Begin, so a reader can tell a new stage.
    uint64_t stageNumber = 0;
  };
  Reading Read() const {
    Reading r;
    r.stageNumber = stageNumber_.load(std::memory_order_relaxed);
    r.stage = stage_.load(std::memory_order_relaxed);
    r.unit = unit_.load(std::memory_order_relaxed);
    r.count = count_.load(std::memory_order_relaxed);
    r.totalCount = totalCount_.load(std::memory_order_relaxed);
    r.bytes = bytes_.load(std::memory_order_relaxed);
    r.totalBytes = totalBytes_.load(std::memory_order_relaxed);
    return r;
  }

 private:
  std::atomic<const char*> stage_{nullptr};
  std::atomic<const char*> unit_{nullptr};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> totalCount_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> totalBytes_{0};
  std::atomic<uint64_t> stageNumber_{0};
  std::atomic<bool> countsReads_{true};
};

}  // namespace brakmor
