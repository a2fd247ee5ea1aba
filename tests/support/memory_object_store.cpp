/*
 * Keeps named byte strings in a map and answers the object store calls from it, with failures a
 * test can inject. An immediate call goes through enter, which counts it and asks the hook, and
 * then does its work under mutex_. Deferred puts and removals share one numbered queue, which
 * applyPutsThrough drains for WaitForPuts, SettlePuts and the two stat calls. Where both locks are
 * needed, applyMutex_ is taken before mutex_, so nothing may start applying the queue while
 * holding mutex_.
 */
#include "support/memory_object_store.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

namespace brakmor::testsupport {
namespace {

// The words the errors of a store use for its calls, as the real one words them.
std::string_view wordOf(std::string_view op) {
  // The prefixes do not overlap: "StartRemove" begins with "Star", not "Stat", so it falls through
  // to the unlink line.
  if (op.starts_with("Put") || op == "StartPutReplace") return "put";
  if (op.starts_with("Stat")) return "stat";
  if (op == "ReadAt") return "read";
  if (op.starts_with("Remove") || op == "StartRemove") return "unlink";
  if (op == "List") return "list";
  return "statfs";
}

}  // namespace

MemoryObjectStore::MemoryObjectStore(std::string locator) : locator_(std::move(locator)) {}

// Must be called without mutex_, which is not recursive. The inner block releases it before the
// hook runs, because a hook that calls Overwrite or Erase locks it again.
int MemoryObjectStore::enter(std::string_view op, const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // The map's transparent comparator lets a string_view be looked up directly; a string is built
    // only for the first call of an op.
    const auto found = counts_.find(op);
    if (found == counts_.end()) {
      counts_.emplace(std::string(op), 1);
    } else {
      ++found->second;
    }
  }
  return fail ? fail(op, name) : 0;
}

// Touches only the constant locator_, so it may be called with or without mutex_ held. With the
// default locator, a Stat of "a/b" gets the prefix "stat rados:pool/ns/a/b"; an empty name leaves
// just the locator.
Error MemoryObjectStore::fault(int errnoValue, std::string_view op, const std::string& name) const {
  return Error::FromErrno(errnoValue)
      .Prefixed(std::string(wordOf(op)) + " " + (name.empty() ? locator_ : locator_ + "/" + name));
}

// The caller holds mutex_. The counter is raised before use, so versions begin at 1 and 0 stays
// free to mean absent in VersionOf and any version in ReadAt.
void MemoryObjectStore::storeLocked(const std::string& name, std::string_view bytes) {
  objects_.insert_or_assign(name, Object{std::string(bytes), ++lastVersion_});
}

Status MemoryObjectStore::PutNew(const std::string& name, std::string_view bytes) {
  if (const int e = enter("PutNew", name)) return fault(e, "PutNew", name);
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the store below, so of two threads creating one name, one gets
  // EEXIST. Queued puts of the name are not looked at.
  if (objects_.contains(name)) return fault(EEXIST, "PutNew", name);
  storeLocked(name, bytes);
  return Ok();
}

Status MemoryObjectStore::PutReplace(const std::string& name, std::string_view bytes) {
  if (const int e = enter("PutReplace", name)) return fault(e, "PutReplace", name);
  std::lock_guard lock(mutex_);
  storeLocked(name, bytes);
  return Ok();
}

// bytes must not be null, since a null pointer in the queue marks a removal.
Status MemoryObjectStore::StartPutReplace(const std::string& name, std::shared_ptr<const std::string> bytes) {
  // Counted now, asked when applied.
  {
    std::lock_guard lock(mutex_);
    // Counted by hand, as enter would also ask the hook now, and applyPutsThrough asks it later.
    ++counts_["StartPutReplace"];
    pending_.push_back(Put{++lastPut_, name, std::move(bytes)});
  }
  return Ok();
}

Status MemoryObjectStore::StartRemove(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++counts_["StartRemove"];
  pending_.push_back(Put{++lastPut_, name, nullptr});
  return Ok();
}

// Holds applyMutex_ for the whole run but mutex_ only in short stretches, so the hook can change
// objects. A hook asked from here must not itself apply the queue, for example through
// WaitForPuts, as this thread already owns applyMutex_.
void MemoryObjectStore::applyPutsThrough(uint64_t number) {
  std::lock_guard applying(applyMutex_);
  for (;;) {
    Put put;
    {
      std::lock_guard lock(mutex_);
      // Numbers rise from front to back because they are given out and queued under one lock. With
      // 3, 4 and 5 queued and number 4, this applies 3 and 4 and leaves 5.
      if (pending_.empty() || pending_.front().number > number) return;
      put = std::move(pending_.front());
      pending_.pop_front();
    }
    const std::string_view op = put.bytes ? "StartPutReplace" : "StartRemove";
    const int e = fail ? fail(op, put.name) : 0;
    std::lock_guard lock(mutex_);
    if (e != 0) {
      // Only the first failure is kept until WaitForPuts takes it. The failed entry has already
      // left the queue, so it is not retried, and the entries behind it are still applied.
      if (!putFailure_) putFailure_ = fault(e, op, put.name);
    } else if (put.bytes) {
      storeLocked(put.name, *put.bytes);
    } else {
      // A name already gone is no failure of a removal begun.
      objects_.erase(put.name);
    }
  }
}

// Searches from the back, so with puts 2 and 5 of the same name it gives 5, and a stat then sees
// the newest bytes.
uint64_t MemoryObjectStore::lastPendingPutOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto last =
      std::find_if(pending_.rbegin(), pending_.rend(), [&name](const Put& put) { return put.name == name; });
  return last == pending_.rend() ? 0 : last->number;
}

Status MemoryObjectStore::WaitForPuts() {
  (void)enter("WaitForPuts", {});
  uint64_t through = 0;
  {
    std::lock_guard lock(mutex_);
    // Fixes the end of the wait: entries other threads queue after this point are not waited for.
    through = lastPut_;
  }
  applyPutsThrough(through);
  std::lock_guard lock(mutex_);
  // Taking the failure out clears it, so a second wait succeeds. It may stem from an entry that
  // Stat or SettlePuts applied earlier.
  std::optional<Error> failure = std::exchange(putFailure_, std::nullopt);
  if (failure) return *failure;
  return Ok();
}

// Drains the queue as WaitForPuts does, but leaves a failure in putFailure_ for the next
// WaitForPuts to report.
void MemoryObjectStore::SettlePuts() {
  (void)enter("SettlePuts", {});
  uint64_t through = 0;
  {
    std::lock_guard lock(mutex_);
    through = lastPut_;
  }
  applyPutsThrough(through);
}

Result<io::ObjectInfo> MemoryObjectStore::Stat(const std::string& name) {
  if (const int e = enter("Stat", name)) return fault(e, "Stat", name);
  // Also applies whatever was queued ahead of that entry, other names included. A deferred put
  // that fails here is not returned by Stat, which reports the object as it then stands.
  if (const uint64_t last = lastPendingPutOf(name)) applyPutsThrough(last);
  std::lock_guard lock(mutex_);
  const auto found = objects_.find(name);
  if (found == objects_.end()) return fault(ENOENT, "Stat", name);
  // The time is that of this call, not of the write, so it cannot show when an object changed.
  return io::ObjectInfo{static_cast<int64_t>(found->second.bytes.size()), static_cast<int64_t>(std::time(nullptr)),
                        found->second.version};
}

// Gives one result per name, in the order asked. A failing name fills its own place and the rest
// go on. The lock is taken anew for each name, so the results are not one snapshot.
std::vector<Result<io::ObjectInfo>> MemoryObjectStore::StatMany(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(mutex_);
    ++counts_["StatMany"];
  }
  std::vector<Result<io::ObjectInfo>> infos;
  infos.reserve(names.size());
  for (const std::string& name : names) {
    if (const int e = fail ? fail("StatMany", name) : 0) {
      infos.emplace_back(fault(e, "StatMany", name));
      continue;
    }
    if (const uint64_t last = lastPendingPutOf(name)) applyPutsThrough(last);
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(name);
    if (found == objects_.end()) {
      infos.emplace_back(fault(ENOENT, "StatMany", name));
    } else {
      infos.emplace_back(io::ObjectInfo{static_cast<int64_t>(found->second.bytes.size()),
                                        static_cast<int64_t>(std::time(nullptr)), found->second.version});
    }
  }
  return infos;
}

// Reads what is stored now and does not apply queued puts first, unlike Stat.
Result<std::size_t> MemoryObjectStore::ReadAt(const std::string& name, char* buffer, std::size_t size, uint64_t offset,
                                              uint64_t version) {
  if (const int e = enter("ReadAt", name)) return fault(e, "ReadAt", name);
  std::lock_guard lock(mutex_);
  const auto found = objects_.find(name);
  if (found == objects_.end()) return fault(ENOENT, "ReadAt", name);
  if (version != 0 && found->second.version != version) return fault(ESTALE, "ReadAt", name);
  const std::string& bytes = found->second.bytes;
  // Reading at or past the end gives 0 bytes, not an error, and the check keeps the subtraction
  // below from wrapping. With 10 bytes stored, offset 8 and size 4 give 2.
  if (offset >= bytes.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
  std::copy_n(bytes.data() + offset, n, buffer);
  return n;
}

Status MemoryObjectStore::Remove(const std::string& name) {
  if (const int e = enter("Remove", name)) return fault(e, "Remove", name);
  std::lock_guard lock(mutex_);
  if (objects_.erase(name) == 0) return fault(ENOENT, "Remove", name);
  return Ok();
}

Status MemoryObjectStore::RemoveIfUnchanged(const std::string& name, uint64_t version) {
  if (const int e = enter("RemoveIfUnchanged", name)) return fault(e, "RemoveIfUnchanged", name);
  std::lock_guard lock(mutex_);
  const auto found = objects_.find(name);
  if (found == objects_.end()) return fault(ENOENT, "RemoveIfUnchanged", name);
  // Version 0 is no wildcard here, unlike in ReadAt: stored versions start at 1, so 0 gives
  // ESTALE. Comparing and erasing under one lock keeps another write from slipping in between.
  if (found->second.version != version) return fault(ESTALE, "RemoveIfUnchanged", name);
  objects_.erase(found);
  return Ok();
}

// Compares folder with the part of a name before its first slash: "a/b/c" is listed under "a", a
// name without a slash under "", and nothing under "a/b". visit gets the full name.
Status MemoryObjectStore::List(std::string_view folder, const std::function<void(std::string_view name)>& visit) {
  const std::string asked(folder);
  if (const int e = enter("List", asked)) return fault(e, "List", asked);
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, object] : objects_) {
      const std::size_t slash = name.find('/');
      const std::string_view first =
          slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash);
      if (first == folder) names.push_back(name);
    }
  }
  // In no particular order, as a pool lists them.
  std::reverse(names.begin(), names.end());
  // Runs on a copy of the names with mutex_ released, so visit may call the store; a name may be
  // gone by the time it is visited.
  for (const std::string& name : names) visit(name);
  return Ok();
}

Result<io::Capacity> MemoryObjectStore::SpaceOf() {
  if (const int e = enter("SpaceOf", {})) return fault(e, "SpaceOf", {});
  return capacity;
}

// An op not called yet gives 0, and so does a misspelt one.
int MemoryObjectStore::Count(std::string_view op) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(op);
  return found == counts_.end() ? 0 : found->second;
}

int MemoryObjectStore::TotalCalls() const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& [op, count] : counts_) total += count;
  return total;
}

// Resets the counts only; versions and put numbers go on rising and the queue stays.
void MemoryObjectStore::ClearCounts() {
  std::lock_guard lock(mutex_);
  counts_.clear();
}

// Draws from the same version counter as the puts, so a ReadAt with the earlier version gets
// ESTALE.
void MemoryObjectStore::Overwrite(const std::string& name, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  storeLocked(name, bytes);
}

void MemoryObjectStore::Erase(const std::string& name) {
  std::lock_guard lock(mutex_);
  objects_.erase(name);
}

// Returns a copy, which later writes do not affect; an empty object gives an empty string, an
// absent one nullopt.
std::optional<std::string> MemoryObjectStore::Content(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = objects_.find(name);
  if (found == objects_.end()) return std::nullopt;
  return found->second.bytes;
}

uint64_t MemoryObjectStore::VersionOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = objects_.find(name);
  return found == objects_.end() ? 0 : found->second.version;
}

std::vector<std::string> MemoryObjectStore::Names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(objects_.size());
  for (const auto& [name, object] : objects_) names.push_back(name);
  return names;
}

// Queued removals count as well as puts.
std::size_t MemoryObjectStore::PendingPuts() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace brakmor::testsupport
