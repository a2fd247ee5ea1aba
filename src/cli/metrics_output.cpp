/*
 * Carries what one command measured into a metrics file that other runs may share.
 * dispatchCommandMetrics sets up an empty request and starts its clock, defineMetricsFlag fills in
 * command, path and file, and the note, rename and record calls made while the command runs add to
 * it. finishCommandMetrics then adds the outcome, falls back on --path when no repository was
 * noted, and hands everything to writeMetricsFile. That function locks, reads, merges and replaces
 * in this order and takes all it needs as parameters, so it works without a request.
 */
#include "cli/metrics_output.h"

#include <optional>
#include <thread>

#include "base/text.h"
#include "cli/interruption.h"
#include "io/atomic_file.h"
#include "io/path.h"
#include "store/descriptor.h"
#include "store/layout.h"

namespace brakmor::cli {
namespace {

struct MetricsRequest {
  // Empty: no --metrics.
  std::string File;
  // Empty until defineMetricsFlag has run; finishCommandMetrics writes nothing while it is.
  std::string Command;
  // --path as given.
  std::string Path;
  // Holds only what noteMetricsRepository fills in; command, outcome and times go into a copy at
  // the end.
  RunMetrics Run;
  std::vector<MetricFamily> Families;
  // Taken when the request is made, so the duration counts from dispatchCommandMetrics and
  // includes the parsing of the flags.
  std::chrono::steady_clock::time_point StartedAt = std::chrono::steady_clock::now();
};

// Made on first use and then shared by all functions below. Access takes no lock, so calls from
// several threads must not overlap.
MetricsRequest& request() {
  static MetricsRequest current;
  return current;
}

// The value of the last --name or -name (as "--name value" or "--name=value")
// before a "--", as the flag parser will take it.
std::string lastValueOf(Arguments arguments, std::string_view name) {
  std::string value;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--") break;
    if (argument.starts_with("--")) {
      argument.remove_prefix(2);
    } else if (argument.starts_with("-")) {
      argument.remove_prefix(1);
    } else {
      continue;
    }
    if (argument == name) {
      // Stepping past the value keeps it from being read as a flag itself: "--metrics --" gives
      // "--" and does not end the search. A flag at the very end, with no value after it, leaves
      // an earlier value standing.
      if (i + 1 < arguments.size()) value = arguments[++i];
    } else if (argument.starts_with(name) && argument.size() > name.size() && argument[name.size()] == '=') {
      // Only the first "=" separates: "--path=/a=b" gives "/a=b", and "--path=" replaces an
      // earlier value with an empty one. "--pathx=1" does not get here, as the byte after the name
      // must be "=".
      value = std::string(argument.substr(name.size() + 1));
    }
  }
  return value;
}

Result<std::string> absolutePath(io::FileSystem& fs, const std::string& path) {
  if (!path.empty() && path.front() == io::kPathSeparator) return io::cleanPath(path);
  Result<std::string> workingDirectory = fs.WorkingDirectory();
  if (!workingDirectory) return workingDirectory.error();
  return io::cleanPath(io::joinPath(*workingDirectory, path));
}

// The repository at root as its descriptor names it, read without opening
// it (a run that failed may have failed to open it); none when it cannot.
std::optional<store::Descriptor> descriptorAt(io::FileSystem& fs, const std::string& root) {
  constexpr int64_t kMostDescriptorBytes = int64_t{64} * 1024;
  const std::string path = io::joinPath(io::joinPath(root, store::kDescriptorDirectory), store::kDescriptorFileName);
  Result<io::FileInfo> info = fs.Stat(path);
  // Checked before reading, so that at most 65536 bytes of a regular file are expected in memory.
  if (!info || info->type != io::FileInfo::Type::Regular || info->size > kMostDescriptorBytes) return std::nullopt;
  Result<std::string> bytes = fs.ReadFile(path);
  if (!bytes) return std::nullopt;
  store::Descriptor descriptor;
  if (!store::decodeDescriptor(*bytes, descriptor)) return std::nullopt;
  return descriptor;
}

// Holds the file's lock until it goes.
Result<std::unique_ptr<io::File>> lockMetricsFile(io::FileSystem& fs, const Context& ctx, const std::string& file,
                                                  std::chrono::milliseconds wait) {
  const std::string lockPath = file + std::string(kMetricsLockSuffix);
  Result<std::unique_ptr<io::File>> lock = fs.OpenLockFile(lockPath, kMetricsFileMode);
  if (!lock) return lock.error();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Tried before the deadline is looked at, so a wait of 0 still makes one attempt. With 20 ms
    // between attempts, a wait of 30 s allows up to about 1500, and a cancelled context is noticed
    // between two of them.
    Result<bool> taken = (*lock)->TryLock();
    if (!taken) return taken.error();
    if (*taken) return lock;
    if (Status live = ctx.Err(); !live) return live.error();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::Plain("eine andere ausführung hält die sperre " + quote(lockPath) + " noch immer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What the file holds now: nothing when it is absent.
Result<MetricsText> readMetricsFile(io::FileSystem& fs, const std::string& file) {
  Result<io::FileInfo> info = fs.Stat(file);
  if (!info) {
    // Only a missing file counts as empty and may be created by the write. Any other failure ends
    // the run's write, since the series already there could not be kept.
    if (info.error().Errno() == ENOENT) return MetricsText{};
    return info.error();
  }
  if (info->type != io::FileInfo::Type::Regular) return Error::Plain("die datei ist keine reguläre datei");
  if (info->size > kMostMetricsFileBytes) {
    return Error::Plain("die datei ist mit " + std::to_string(info->size) +
                        " bytes zu groß für eine kennzahlen-datei; sie bleibt unverändert");
  }
  Result<std::string> text = fs.ReadFile(file);
  if (!text) return text.error();
  Result<MetricsText> parsed = parseMetrics(*text);
  if (!parsed) return parsed.error().Prefixed("die datei ist keine kennzahlen-datei und bleibt unverändert");
  return parsed;
}

}  // namespace

void dispatchCommandMetrics() { request() = MetricsRequest{}; }

void defineMetricsFlag(FlagSet& flags, Arguments arguments, std::string_view command) {
  MetricsRequest& current = request();
  current.Command = std::string(command);
  current.Path = lastValueOf(arguments, "path");
  const std::string file = lastValueOf(arguments, "metrics");
  // An empty name or "-" is not taken here; the flag's own function below refuses both with a
  // usage error.
  if (!file.empty() && file != "-") current.File = file;
  flags.FuncVar("metrics", "Kennzahlen nach dem Lauf in diese Datei schreiben (Prometheus-Textformat)",
                [](std::string_view value) -> Status {
                  if (value.empty()) return usageError("--metrics braucht einen dateinamen");
                  if (value == "-") return usageError("--metrics braucht eine datei, nicht die standardausgabe");
                  // The parser's value replaces the one found early, so the two agree once parsing
                  // has succeeded.
                  request().File = std::string(value);
                  return Ok();
                });
}

void renameMetricsCommand(std::string_view command) { request().Command = std::string(command); }

void noteMetricsRepository(const store::LocalRepository& repository) {
  RunMetrics& run = request().Run;
  const store::Descriptor descriptor = repository.Descriptor();
  run.RepositoryID = descriptor.RepositoryID;
  run.RepositoryName = descriptor.Name;
  run.RepositoryPath = repository.RootPath();
  run.RepositoryRead = true;
}

// The reference points into the request: copy the string to keep it past finishCommandMetrics,
// which may reset it.
const std::string& metricsRepositoryID() { return request().Run.RepositoryID; }

bool metricsRequested() { return !request().File.empty(); }

void recordMetrics(std::vector<MetricFamily> families) {
  std::vector<MetricFamily>& kept = request().Families;
  // Appends, so a command may record its results in several calls.
  for (MetricFamily& family : families) kept.push_back(std::move(family));
}

void finishCommandMetrics(bool succeeded, const logging::Logger& logger) {
  MetricsRequest& current = request();
  if (current.File.empty() || current.Command.empty()) return;
  io::FileSystem& fs = io::DefaultFileSystem();
  RunMetrics run = current.Run;
  run.Command = current.Command;
  run.Succeeded = succeeded;
  run.EndedAtUnixSeconds = Instant::NowUtc().UnixSeconds();
  run.DurationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - current.StartedAt).count();
  // No repository was noted, for example because opening it failed. If the descriptor cannot be
  // read either, the path alone is set, and writeMetricsFile looks the identifier up by it.
  if (run.RepositoryPath.empty() && !current.Path.empty()) {
    if (Result<std::string> root = absolutePath(fs, current.Path)) {
      run.RepositoryPath = *root;
      if (std::optional<store::Descriptor> descriptor = descriptorAt(fs, *root)) {
        run.RepositoryID = descriptor->RepositoryID;
        run.RepositoryName = descriptor->Name;
        run.RepositoryRead = true;
      }
    }
  }
  const std::string file = current.File;
  Status written = writeMetricsFile(fs, commandContext(), file, std::move(run), std::move(current.Families));
  // Resets File as well, so a second call returns at the first check; the name needed for the
  // warning was copied before.
  current = MetricsRequest{};
  if (!written) {
    logger.Warn("die kennzahlen konnten nicht geschrieben werden", {{"datei", file}, {"error", written.error()}});
  }
}

Status writeMetricsFile(io::FileSystem& fs, const Context& ctx, const std::string& file, RunMetrics run,
                        std::vector<MetricFamily> families, std::chrono::milliseconds lockWait) {
  // Taken before the old file is read and held until return. If two runs read the same old
  // content, the later one to write would drop the series the earlier one had just added.
  Result<std::unique_ptr<io::File>> lock = lockMetricsFile(fs, ctx, file, lockWait);
  if (!lock) return lock.error();
  Result<MetricsText> old = readMetricsFile(fs, file);
  if (!old) return old.error();
  if (run.RepositoryID.empty()) {
    // RepositoryRead stays false here, which marks the identifier as remembered and not read from
    // the repository.
    if (std::optional<std::string> id = repositoryOfPath(*old, run.RepositoryPath)) run.RepositoryID = *id;
  }
  // Built only after the lookup above, because the run's metrics take the identifier from run.
  for (MetricFamily& family : runMetrics(run)) families.push_back(std::move(family));
  const std::string text = mergeMetrics(*old, families);
  // The lock goes with its file, after the new content is in place.
  return io::writeFileAtomically(fs, file, text, kMetricsFileMode);
}

}  // namespace brakmor::cli
