#include <array>

#include "cli/admin_commands.h"
#include "cli/dispatcher.h"

namespace brakmor::cli {

std::span<const Command> commandTable() {
  // Built on first use and never destroyed, so no handler can outlive it.
  static const auto& commands = *new std::array<Command, 3>{{
      {"create", runCreate},
      {"info", runInfo},
      {"break-lock", runBreakLock},
  }};
  return commands;
}

}  // namespace brakmor::cli
