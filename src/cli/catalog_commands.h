// The commands on the catalog: list, rebuild, and forget, which retires backups.
#pragma once

#include "cli/flags.h"
#include "cli/output.h"
#include "logging/logger.h"

namespace brakmor::cli {

Status runList(Arguments arguments, const Streams& io, const logging::Logger& logger);
Status runRebuild(Arguments arguments, const Streams& io, const logging::Logger& logger);
Status runForget(Arguments arguments, const Streams& io, const logging::Logger& logger);

}  // namespace brakmor::cli
