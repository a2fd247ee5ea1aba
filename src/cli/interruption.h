// Ctrl-C and SIGTERM. The first signal cancels the context every command
// passes to its operations, so the command stops at its next safe point,
// removes its temporary files, releases the lock and fails with the
// cancellation error; a second signal ends the process at once.
#pragma once

#include "base/context.h"

namespace brakmor::cli {

// The context of this process's command; cancelled only by a signal, and
// only once the handlers are installed.
const Context& commandContext();

// Installs the handlers of SIGINT and SIGTERM and ignores SIGPIPE (a write
// to a pipe without reader fails with EPIPE); called once by the process entry.
void installInterruptionHandlers();

}  // namespace brakmor::cli
