// The repository lock: the file repository.lock in the root, whose mere
// existence means a writer is at work. It is taken by creating the file
// exclusively (the only exclusion between processes; no advisory locks) and
// released by closing and removing it, but only while the file at the path
// is still the one this process created. A lock whose holder died stays until
// someone breaks it. Taking and releasing are members of LocalRepository
// (acquireLock, releaseLock); breaking and reading the holder work on a bare
// path so they can help when no repository opens.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/instant.h"
#include "io/file_system.h"

namespace brakmor::store {

inline constexpr Sentinel ErrRepositoryLocked{"das repository wird bereits von einem anderen vorgang beschrieben"};

// The holder record written into the lock file.
struct lockInformation {
  int64_t ProcessID = 0;
  std::string Hostname;
  Instant AcquiredAt;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("process_id", r.ProcessID);
    f.field("hostname", r.Hostname);
    f.field("acquired_at", r.AcquiredAt);
  }
};

// Fails when the lock under repositoryPath (used as given) is held by a
// process on this machine that still runs and may have taken it: removing
// that lock would let another writer in beside it. A lock of another host, of
// a process that ended, an unreadable or absent lock file: no error.
Status checkLockHolderEnded(const std::string& repositoryPath, io::FileSystem& fs = io::DefaultFileSystem());

// Removes the lock file under repositoryPath (used as given), whoever holds
// it. No lock file is no error.
Status BreakLock(const std::string& repositoryPath, io::FileSystem& fs = io::DefaultFileSystem());

// "Prozess <pid> auf <host>, seit <time>", "unlesbare Sperrdatei" for a lock
// file that does not decode, or "" when there is no lock file.
Result<std::string> ReadLockHolder(const std::string& repositoryPath, io::FileSystem& fs = io::DefaultFileSystem());

}  // namespace brakmor::store
