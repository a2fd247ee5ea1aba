// The integrity and health commands: scan (quick or --deep), prune (a
// simulation unless --apply) and health. scan and health open the repository
// read-only and run beside a writer that holds the lock; prune opens it for
// writing and so fails at once while another process holds the lock.
#pragma once

#include "cli/flags.h"
#include "cli/output.h"
#include "logging/logger.h"

namespace brakmor::cli {

// What scan fails with when a backup is not completely restorable.
inline constexpr Sentinel ErrRepositoryIncomplete{"das Repository ist nicht vollständig wiederherstellbar"};

// Fails after printing the whole result when a backup is not completely
// restorable; orphaned chunks alone do not fail it.
Status runScan(Arguments arguments, const Streams& io, const logging::Logger& logger);
Status runPrune(Arguments arguments, const Streams& io, const logging::Logger& logger);
// Heals damaged chunks and manifests from the sources given; fails with
// ErrRepositoryIncomplete when anything stays broken.
Status runRepair(Arguments arguments, const Streams& io, const logging::Logger& logger);
// Succeeds whatever the status it prints.
Status runHealth(Arguments arguments, const Streams& io, const logging::Logger& logger);

}  // namespace brakmor::cli
