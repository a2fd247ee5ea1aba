// The lock file this process created, remembered where a signal handler can
// find it. A second Ctrl-C ends the process at once, before the code that
// owns the lock can release it; the handler then removes the file itself,
// but only while it is still the one this process created (same device and
// inode at the path). Only the process's own lock is ever named here: the
// store remembers it once created and forgets it before releasing it.
#pragma once

#include <cstdint>
#include <string_view>

namespace brakmor {

struct OwnedLock {
  const char* path = nullptr;  // NUL-terminated, valid until the next remember
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A path too long to keep is not remembered (the lock then stays behind a
// second signal, as any lock stays behind SIGKILL).
void rememberOwnedLock(std::string_view path, uint64_t device, uint64_t inode);
// Forgets the lock only when it is the one remembered.
void forgetOwnedLock(uint64_t device, uint64_t inode);
// The lock remembered now, if any. Async-signal-safe: reads only lock-free
// atomics and static storage.
bool ownedLockNow(OwnedLock& out);

}  // namespace brakmor
