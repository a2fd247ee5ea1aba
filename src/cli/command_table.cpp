#include <vector>

#include "cli/dispatcher.h"

namespace brakmor::cli {

std::span<const Command> commandTable() {
  // Built once and never destroyed, so no handler can run into a destroyed table.
  static const auto& commands = *new std::vector<Command>{};
  return commands;
}

}  // namespace brakmor::cli
