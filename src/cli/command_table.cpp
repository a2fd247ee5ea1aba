#include <array>

#include "cli/admin_commands.h"
#include "cli/catalog_commands.h"
#include "cli/container_commands.h"
#include "cli/dispatcher.h"
#include "cli/integrity_commands.h"

namespace brakmor::cli {

std::span<const Command> commandTable() {
  // Built on first use and never destroyed, so no handler can outlive it.
  static const auto& commands = *new std::array<Command, 13>{{
      {"create", runCreate},
      {"info", runInfo},
      {"break-lock", runBreakLock},
      {"list", runList},
      {"rebuild", runRebuild},
      {"scan", runScan},
      {"forget", runForget},
      {"prune", runPrune},
      {"repair", runRepair},
      {"health", runHealth},
      {"export", runExport},
      {"import", runImport},
      {"inspect", runInspect},
  }};
  return commands;
}

}  // namespace brakmor::cli
