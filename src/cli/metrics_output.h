// --metrics <datei>: after the command, its metrics go into a file that the
// node exporter's textfile collector reads (see cli/metrics.h for what is
// measured and how runs that share a file keep each other's series).
//
// The file is replaced atomically (its temporary name never ends in .prom,
// so the collector never reads half a file) and durably, under the advisory
// lock of "<datei>.lock", which serialises runs that write the same file. A
// run records whether it succeeded even when it failed before or while
// opening the repository: that gauge is the point of the file. Writing the
// metrics never changes the command's result; a failure to write them is a
// warning.
//
// One command runs per process: the request and what the handler recorded
// are kept for the process, from dispatchCommandMetrics to finishCommandMetrics.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/flags.h"
#include "cli/metrics.h"
#include "io/file_system.h"
#include "logging/logger.h"
#include "store/local_repository.h"

namespace brakmor::cli {

inline constexpr std::string_view kMetricsLockSuffix = ".lock";
inline constexpr uint32_t kMetricsFileMode = 0644;
// A metrics file is a few kilobytes; anything past this is not one of ours.
inline constexpr int64_t kMostMetricsFileBytes = int64_t{4} * 1024 * 1024;
// How long a run waits for another run's lock of the file.
inline constexpr std::chrono::seconds kMetricsLockWait{30};

// Forgets any earlier request: called before each command.
void dispatchCommandMetrics();

// Registers --metrics on flags for command (the word the metrics name it by)
// and takes the file and --path from the arguments at once, so that a run
// whose flags fail still records its failure.
void defineMetricsFlag(FlagSet& flags, Arguments arguments, std::string_view command);

// The command's metrics are to be named differently (a deep scan).
void renameMetricsCommand(std::string_view command);

// The repository the command opened.
void noteMetricsRepository(const store::LocalRepository& repository);

// The identifier of the repository noted, empty before.
const std::string& metricsRepositoryID();

// Whether --metrics asked for a file: what is measured only for it need
// not be worked out otherwise.
bool metricsRequested();

// What the command measured.
void recordMetrics(std::vector<MetricFamily> families);

// Writes the file when --metrics asked for one; a failure is logged.
void finishCommandMetrics(bool succeeded, const logging::Logger& logger);

// The file's new content: the run's families merged into what file holds;
// under the lock of the file, replaced durably. run's repository identifier,
// when empty, is learnt from the file's info series for run's path. A file
// that is no metrics file, too large or no regular file is left as it is.
Status writeMetricsFile(io::FileSystem& fs, const Context& ctx, const std::string& file, RunMetrics run,
                        std::vector<MetricFamily> families, std::chrono::milliseconds lockWait = kMetricsLockWait);

}  // namespace brakmor::cli
