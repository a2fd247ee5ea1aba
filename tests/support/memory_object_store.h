// An object store in memory, for tests of the object file system
// (io/object_file_system.h) and of what runs on top of it.
//
// It keeps what io/object_store.h asks of an implementation: whole puts,
// every write a new version from one counter (so a name made again never
// gets a version used before), ESTALE for a read or a conditional removal
// of another incarnation, errors "<op> <locator>/<name>: <cause>".
//
// What a test can see and steer:
// - StartPutReplace and StartRemove are deferred: the put or removal waits
//   in a queue until WaitForPuts
//   (or a Stat of its name, which waits for it as the interface says)
//   applies the queue in order. Until then nothing of it is in the store,
//   and List does not show it.
// - fail, when set, is asked before a call reaches the store, with the
//   method's name as op ("StatMany" once per name), outside the store's
//   lock, so that it may change the store itself (Overwrite, Erase); a
//   non-zero errno fails the call. A deferred put is asked when it is
//   applied, so its failure surfaces at WaitForPuts, once. WaitForPuts
//   itself is asked (with no name) but cannot be failed.
// - Count gives the calls of a method (StatMany: one per call) since
//   construction or ClearCounts.
// - Overwrite and Erase change an object as another process would: no hook,
//   no count.
// Safe to use from several threads; set fail before the threads start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/object_store.h"

namespace brakmor::testsupport {

class MemoryObjectStore final : public io::ObjectStore {
 public:
  explicit MemoryObjectStore(std::string locator = "rados:pool/ns");

  const std::string& Locator() const override { return locator_; }
  Status PutNew(const std::string& name, std::string_view bytes) override;
  Status PutReplace(const std::string& name, std::string_view bytes) override;
  Status StartPutReplace(const std::string& name, std::shared_ptr<const std::string> bytes) override;
  Status StartRemove(const std::string& name) override;
  Status WaitForPuts() override;
  void SettlePuts() override;
  Result<io::ObjectInfo> Stat(const std::string& name) override;
  std::vector<Result<io::ObjectInfo>> StatMany(const std::vector<std::string>& names) override;
  Result<std::size_t> ReadAt(const std::string& name, char* buffer, std::size_t size, uint64_t offset,
                             uint64_t version) override;
  Status Remove(const std::string& name) override;
  Status RemoveIfUnchanged(const std::string& name, uint64_t version) override;
  Status List(std::string_view folder, const std::function<void(std::string_view name)>& visit) override;
  Result<io::Capacity> SpaceOf() override;

  std::function<int(std::string_view op, const std::string& name)> fail;
  io::Capacity capacity{uint64_t{1} << 40, uint64_t{1} << 39};

  int Count(std::string_view op) const;
  int TotalCalls() const;  // of every method but Locator
  void ClearCounts();

  // Another writer's put (a new version) or removal, bypassing fail and
  // the counts; pending puts stay pending.
  void Overwrite(const std::string& name, std::string_view bytes);
  void Erase(const std::string& name);
  // What the store holds now, pending puts not applied.
  std::optional<std::string> Content(const std::string& name) const;
  uint64_t VersionOf(const std::string& name) const;  // 0: absent
  std::vector<std::string> Names() const;             // sorted
  std::size_t PendingPuts() const;

 private:
  struct Object {
    std::string bytes;
    uint64_t version = 0;
  };
  struct Put {
    uint64_t number = 0;  // in the order started
    std::string name;
    std::shared_ptr<const std::string> bytes;  // none: a removal (StartRemove)
  };

  // Counts the call and asks fail; the errno it gave, or 0.
  int enter(std::string_view op, const std::string& name);
  Error fault(int errnoValue, std::string_view op, const std::string& name) const;
  void storeLocked(const std::string& name, std::string_view bytes);
  // Applies the queue from its front up to and including the put of that
  // number; called without the lock (fail is asked for each).
  void applyPutsThrough(uint64_t number);
  // The number of the last pending put of name, or 0.
  uint64_t lastPendingPutOf(const std::string& name) const;

  const std::string locator_;
  mutable std::mutex mutex_;
  std::map<std::string, Object> objects_;
  uint64_t lastVersion_ = 0;
  std::map<std::string, int, std::less<>> counts_;
  // Serialises the application of deferred puts, so they land in order.
  std::mutex applyMutex_;
  std::deque<Put> pending_;
  uint64_t lastPut_ = 0;
  std::optional<Error> putFailure_;
};

}  // namespace brakmor::testsupport
