#include "cli/interruption.h"

#include <signal.h>

#include <atomic>

namespace brakmor::cli {
namespace {

// Cancelling is one store into an atomic flag, which is safe in a signal
// handler only when the flag needs no lock.
static_assert(std::atomic<bool>::is_always_lock_free);

Context& processContext() {
  static Context context;
  return context;
}

void onInterruption(int signal) {
  Context& context = processContext();
  if (!context.Cancelled()) {
    context.Cancel();
    return;
  }
  // Asked twice: the default action ends the process by this signal.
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
  // Interrupted system calls resume; the operations look at the context at
  // their own safe points.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace brakmor::cli
