#include "cli/open_repository.h"

#include "cli/interruption.h"

namespace brakmor::cli {

Result<OpenRepository> openRepository(const std::string& path, store::OpenMode mode, const logging::Logger& logger) {
  Result<std::unique_ptr<store::LocalRepository>> opened = store::Open(commandContext(), path, mode, logger);
  if (!opened) return opened.error();
  return OpenRepository(std::move(*opened));
}

Result<OpenRepository> openRepositoryFromFlags(std::string_view commandWord, Arguments arguments,
                                               OutputWriter& errorOutput, store::OpenMode mode,
                                               const logging::Logger& logger,
                                               const std::function<void(FlagSet&)>& registerFlags) {
  Result<std::string> path = parsePathFlag(commandWord, arguments, errorOutput, registerFlags);
  if (!path) return path.error();
  return openRepository(*path, mode, logger);
}

}  // namespace brakmor::cli
