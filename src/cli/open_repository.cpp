/*
 * Opens the repository for a command and settles how many threads the command may use.
 * openRepositoryFromFlags parses the flags and then goes through openRepository, so both ways in
 * note the repository for the metrics.
 */
#include "cli/open_repository.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "cli/interruption.h"
#include "cli/metrics_output.h"
#include "io/processors.h"

namespace brakmor::cli {

Result<OpenRepository> openRepository(const std::string& path, store::OpenMode mode, const logging::Logger& logger) {
  Result<std::unique_ptr<store::LocalRepository>> opened = store::Open(commandContext(), path, mode, logger);
  if (!opened) return opened.error();
  // Noted while opened still owns the repository, before the move below. A failed open has
  // returned by then, and finishCommandMetrics has to work from --path.
  noteMetricsRepository(**opened);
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

Result<unsigned> commandWorkers() {
  const char* setting = std::getenv("BRAKMOR_REPO_WORKERS");
  if (setting == nullptr || *setting == '\0') return io::usableProcessors();
  const std::string_view text(setting);
  unsigned value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no blanks and stops at the first byte that is no digit, so the end is
  // compared too: "8" passes, while "8x", " 8", "-1", "0" and "1025" are refused.
  if (failed != std::errc() || end != text.data() + text.size() || value < 1 || value > kMostWorkers) {
    return Error::Plain("BRAKMOR_REPO_WORKERS muss eine zahl von 1 bis " + std::to_string(kMostWorkers) +
                        " sein, nicht " + quote(text));
  }
  return value;
}

}  // namespace brakmor::cli
