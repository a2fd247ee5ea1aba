#include "cli/interruption.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/owned_lock.h"

namespace brakmor::cli {
namespace {

// Cancelling is one store into an atomic flag, which is safe in a signal
// handler only when the flag needs no lock.
static_assert(std::atomic<bool>::is_always_lock_free);

Context& processContext() {
  static Context context;
  return context;
}

// Removes the lock file this process created, if it is still that file;
// only async-signal-safe calls (lstat, unlink).
void removeOwnLock() {
  OwnedLock lock;
  if (!ownedLockNow(lock)) return;
  struct stat st;
  if (::lstat(lock.path, &st) != 0) return;
  if (static_cast<uint64_t>(st.st_dev) != lock.device || static_cast<uint64_t>(st.st_ino) != lock.inode) return;
  ::unlink(lock.path);
}

void onInterruption(int signal) {
  Context& context = processContext();
  if (!context.Cancelled()) {
    context.Cancel();
    return;
  }
  // Asked twice: the process ends by this signal at once, but a lock it
  // created would block every writer until break-lock, so that goes first.
  const int savedErrno = errno;
  removeOwnLock();
  errno = savedErrno;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

const Context& commandContext() { return processContext(); }

void installInterruptionHandlers() {
  processContext();  // made before any signal can need it
  struct sigaction action {};
  action.sa_handler = onInterruption;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read that waits for input (a pipe, a FIFO without a
  // writer) returns EINTR, and the read loops look at the context then
  // instead of waiting on. Every other call is retried on EINTR by the seam.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A reader that goes away (export --out - | head) must not end the process
  // where it stands, holding a lock or leaving a temporary file: the write
  // fails with EPIPE instead, and the command ends by that error.
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  ::sigaction(SIGPIPE, &ignored, nullptr);
}

}  // namespace brakmor::cli
