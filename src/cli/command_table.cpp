#include <array>

#include "cli/admin_commands.h"
#include "cli/catalog_commands.h"
#include "cli/dispatcher.h"

namespace brakmor::cli {

std::span<const Command> commandTable() {
  // Built on first use and never destroyed, so no handler can outlive it.
  static const auto& commands = *new std::array<Command, 5>{{
      {"create", runCreate},
      {"info", runInfo},
      {"break-lock", runBreakLock},
      {"list", runList},
      {"rebuild", runRebuild},
  }};
  return commands;
}

}  // namespace brakmor::cli
