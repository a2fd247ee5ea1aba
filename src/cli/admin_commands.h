// The commands that administer a repository as a whole: create, info and
// break-lock.
#pragma once

#include "cli/flags.h"
#include "cli/output.h"
#include "logging/logger.h"

namespace brakmor::cli {

// Names the variable whose value "ja" confirms breaking a lock.
inline constexpr std::string_view kConfirmBreakLockVariable = "BRAKMOR_REPO_CONFIRM_BREAK_LOCK";

Status runCreate(Arguments arguments, const Streams& io, const logging::Logger& logger);
Status runInfo(Arguments arguments, const Streams& io, const logging::Logger& logger);
Status runBreakLock(Arguments arguments, const Streams& io);

}  // namespace brakmor::cli
