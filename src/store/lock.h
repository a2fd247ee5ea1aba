// The repository lock: the file repository.lock in the root, whose mere
// existence means a writer is at work. It is taken by creating the file
// exclusively (the only exclusion between processes; no advisory locks) and
// released by closing and removing it, but only while the file at the path
// is still the one this process created. A lock whose holder is proven gone
// (this host, this boot, this pid namespace, no process of that number and
// start time) is taken over by the next writer; any other lock of a dead
// holder stays until someone breaks it. Taking and releasing are members of
// LocalRepository (acquireLock, releaseLock); breaking and reading the holder
// work on a bare path so they can help when no repository opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/instant.h"
#include "io/file_system.h"
#include "json/kinds.h"
#include "store/local_process.h"

namespace brakmor::store {

inline constexpr Sentinel ErrRepositoryLocked{"das repository wird bereits von einem anderen vorgang beschrieben"};
// A writer found the lock file at the path no longer the one it created: it
// was broken (and perhaps taken by another writer) while this one worked.
inline constexpr Sentinel ErrLockLost{
    "die repository-sperre wurde diesem vorgang entzogen; er bricht ab, ohne etwas abzuschließen"};

// The holder record written into the lock file. The last three members
// identify the holder across pid namespaces and steps of the wall clock;
// records of older versions lack them and are judged by number and time.
struct lockInformation {
  int64_t ProcessID = 0;
  std::string Hostname;
  Instant AcquiredAt;
  std::string BootID;        // the machine's boot id when the lock was taken
  int64_t PidNamespace = 0;  // inode of the holder's pid namespace
  int64_t StartTicks = 0;    // the holder's start time, clock ticks after boot

  // Whether the members that identify the holder exactly are there.
  bool identifiesHolder() const { return !BootID.empty() && PidNamespace != 0 && StartTicks != 0; }

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("process_id", r.ProcessID);
    f.field("hostname", r.Hostname);
    f.field("acquired_at", r.AcquiredAt);
    f.field("boot_id", r.BootID, json::OmitEmpty);
    f.field("pid_namespace", r.PidNamespace, json::OmitEmpty);
    f.field("start_ticks", r.StartTicks, json::OmitEmpty);
  }
};

// The record of this process taking a lock now.
lockInformation currentHolder(const ProcessView& view = localProcessView());

// What can be told from here about a lock's holder.
enum class LockHolderState {
  Running,         // runs on this machine, or may: it cannot be told apart from one that does
  Ended,           // no longer runs, as far as can be told, but not proven enough to take over: a record
                   // without the identifying members, or a holder in a pid namespace below this one
  Gone,            // proven gone: this host, boot and pid namespace, no process of that number and start
  Restarted,       // this host, but the machine has booted since the lock was taken
  OtherNamespace,  // this host and boot, a pid namespace whose processes cannot all be seen from here
  OtherHost,       // another host, or none named: cannot be judged from here
};

LockHolderState judgeLockHolder(const lockInformation& holder, const ProcessView& view = localProcessView());

// Whether nobody can be writing under a lock in that state: every writer is
// refused while it lies there, and only break-lock frees the repository.
inline bool lockBlocksForNothing(LockHolderState state) {
  return state == LockHolderState::Ended || state == LockHolderState::Restarted;
}

// The lock file under repositoryPath, judged: its holder as ReadLockHolder
// describes it, or none when there is no lock file or it does not decode.
struct JudgedLock {
  std::string holder;
  LockHolderState state = LockHolderState::OtherHost;
};
std::optional<JudgedLock> judgeLockAt(const std::string& repositoryPath, io::FileSystem& fs = io::DefaultFileSystem(),
                                      const ProcessView& view = localProcessView());

// Fails when the lock under repositoryPath (used as given) is held by a
// process on this machine that still runs and may have taken it, or by one in
// another pid namespace of this machine whose fate cannot be told from here:
// removing that lock would let another writer in beside it. A lock of another
// host, of a process that ended, of an earlier boot, an unreadable or absent
// lock file: no error.
Status checkLockHolderEnded(const std::string& repositoryPath, io::FileSystem& fs = io::DefaultFileSystem(),
                            const ProcessView& view = localProcessView());

// Removes the lock file under repositoryPath (used as given), whoever holds
// it; also a FIFO or an empty directory in its place, which is not read. No
// lock file is no error.
Status BreakLock(const std::string& repositoryPath, io::FileSystem& fs = io::DefaultFileSystem());

// "Prozess <pid> auf <host>, seit <time>", "unlesbare Sperrdatei" for a lock
// file that does not decode, or "" when there is no lock file.
Result<std::string> ReadLockHolder(const std::string& repositoryPath, io::FileSystem& fs = io::DefaultFileSystem());

}  // namespace brakmor::store
