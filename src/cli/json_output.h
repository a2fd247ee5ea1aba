// The machine-readable form of the commands' results (--json): one compact
// JSON document per run on standard output, written by the project's JSON
// writer, and one JSON line ahead of the error line when the run fails.
//
// Only this file turns results into JSON; the handlers choose between it and
// their German text. Every document begins with its schema,
// "brakmor-repo/<command>/1"; the README lists each document's members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "container/format.h"
#include "ops/forget.h"
#include "ops/health.h"
#include "ops/import.h"
#include "ops/prune.h"
#include "ops/repair.h"
#include "ops/scan.h"
#include "store/catalog.h"
#include "store/descriptor.h"

namespace brakmor::cli {

// True when the arguments ask for JSON: their last "-json"/"--json" (with a
// true or false value after "=") before a "--" says so. Looked at apart
// from the flag parser, so that a flag error before --json still reports
// in JSON.
bool jsonRequested(Arguments arguments);

// Registers --json on flags and sets the process's report format from the
// arguments at once; the parser then keeps it as it reads the flag.
void defineJsonFlag(FlagSet& flags, Arguments arguments);

// Whether this run reports in JSON: its results and its failure.
bool jsonOutput();

// The stable word naming the error's sentinel ("repository_locked", ...),
// or "error" for an error without one.
std::string_view errorKind(const Error& error);

// {"schema":"brakmor-repo/error/1","error":<message>,"kind":<kind>} and a line feed.
std::string errorDocument(std::string_view message, std::string_view kind);

// The error document of a failed allocation, fixed so that it is written
// without allocating.
inline constexpr std::string_view kOutOfMemoryDocument =
    "{\"schema\":\"brakmor-repo/error/1\",\"error\":\"der arbeitsspeicher reicht f\xc3\xbcr diesen vorgang nicht "
    "aus\",\"kind\":\"out_of_memory\"}\n";

// Every sentinel with its word, in the order the README lists them.
struct ErrorKind {
  const Sentinel* sentinel;
  std::string_view word;
};
std::vector<ErrorKind> errorKinds();

// The documents, each with its closing line feed, or the writer's failure.
Result<std::string> infoDocument(const std::string& rootPath, const store::Descriptor& descriptor);
Result<std::string> listDocument(const store::Catalog& catalog);
Result<std::string> rebuildDocument(const store::Catalog& catalog);
Result<std::string> scanDocument(const ops::ScanReport& report);
Result<std::string> pruneDocument(const ops::PruneResult& result, bool applied);
Result<std::string> healthDocument(const ops::HealthReport& report);
Result<std::string> exportDocument(const std::string& backupID, const std::string& path, int64_t bytes);
Result<std::string> importDocument(const ops::ImportResult& result);
Result<std::string> repairDocument(const ops::RepairResult& result);
// removed: the count applyForget removed, none for a simulation or a refusal.
Result<std::string> forgetDocument(const ops::ForgetPlan& plan, bool applied, std::optional<int64_t> removed);

// What inspect found, gathered as it reads.
struct InspectSection {
  std::string Type;
  int64_t Bytes = 0;
};
struct InspectFindings {
  uint16_t FormatVersion = 0;
  container::ContainerHeader Header;
  std::vector<InspectSection> Sections;
  bool Complete = false;
  // The footer's completion time, once the footer passed every check.
  std::optional<Instant> CompletedAt;
  // Why the container is not usable; empty when it is.
  std::string Problem;
};
Result<std::string> inspectDocument(const InspectFindings& findings);

// Writes a document (or the writer's failure) to out; resultWritten(out).
Status writeDocument(OutputWriter& out, const Result<std::string>& document);

}  // namespace brakmor::cli
