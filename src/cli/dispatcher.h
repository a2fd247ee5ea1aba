// The process entry: the command table, the version request, the usage text
// and the turning of a command's result into the exit status.
//
// run() does the dispatching without touching the process: it gets the
// arguments after the program name, the output streams and the command
// table, so tests can drive it with a table of their own. Only main() prints
// the final error line.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "logging/logger.h"

namespace brakmor::cli {

// Twenty-one lines joined by line feeds, without a final one: the heading and
// the thirteen lines of the commands (descriptions from column 70), an empty
// line, then a heading and five lines on the flags that scripts and
// monitoring use (texts from column 26).
inline constexpr std::string_view kUsageText =
    "Verwendung:\n"
    "  brakmor-repo create   --path <pfad> [--name <name>] [--hardened]   Legt ein Repository an\n"
    "  brakmor-repo info     --path <pfad>                                Zeigt die Repository-Angaben\n"
    "  brakmor-repo list     --path <pfad>                                Listet alle Backups\n"
    "  brakmor-repo scan     --path <pfad> [--deep]                       Prüft die Unversehrtheit\n"
    "  brakmor-repo rebuild  --path <pfad>                                Baut den Katalog neu auf\n"
    "  brakmor-repo health   --path <pfad>                                Zeigt den Zustand\n"
    "  brakmor-repo break-lock --path <pfad>                              Entfernt eine haengende Sperre\n"
    "  brakmor-repo forget   --path <pfad> --keep-*|--backup [--apply]    Entfernt Backups nach Regel oder Kennung\n"
    "  brakmor-repo prune    --path <pfad> [--apply]                      Entfernt verwaiste Chunks\n"
    "  brakmor-repo repair   --path <pfad> --in|--from <quelle>           Repariert aus einer Kopie (mit --apply)\n"
    "  brakmor-repo export   --path <pfad> --backup <id> --out <datei>    Schreibt ein Backup als Container\n"
    "  brakmor-repo import   --path <pfad> --in <datei>                   Liest einen Container ein\n"
    "  brakmor-repo inspect  --in <datei>                                 Prüft einen Container ohne Import\n"
    "\n"
    "Für Skripte und Überwachung:\n"
    "  --json                 bei info, list, scan, rebuild, health, forget, prune, repair, export, import, inspect\n"
    "  --metrics <datei>      bei scan, health, prune, repair, import, list: Kennzahlen für Prometheus\n"
    "  scan --deep            [--subset <n>/<m>] [--max-duration <dauer>] [--max-read-rate <rate>]\n"
    "  import, inspect        --in - liest den Container von der Standardeingabe; import [--skip-existing]\n"
    "  export                 --out - schreibt den Container auf die Standardausgabe";

// A command handler gets the arguments after the command word and returns
// its failure or none; some also get the process logger.
using PlainHandler = std::function<Status(Arguments arguments, const Streams& io)>;
using LoggingHandler = std::function<Status(Arguments arguments, const Streams& io, const logging::Logger& logger)>;

struct Command {
  std::string_view word;
  std::variant<PlainHandler, LoggingHandler> handler;
};

// The program's commands, one row each.
std::span<const Command> commandTable();

// How log records are written: BRAKMOR_REPO_LOG_FORMAT "json" (any letter
// case) gives JSON lines; unset, empty or "text", text lines; any other value
// keeps text lines and is warned about once.
inline constexpr std::string_view kLogFormatVariable = "BRAKMOR_REPO_LOG_FORMAT";
enum class LogFormat { Text, Json, Unknown };
LogFormat logFormatFromEnvironment();

// True for exactly "version", "--version" and "-version".
bool isVersionArgument(std::string_view argument);

// Answers the version request, builds the process logger (warnings and
// errors on io.err, in the format logFormatFromEnvironment says), and calls the handler of the command word.
// Returns the handler's result, or the usage text as the error when there is
// no argument, or the unknown-command error.
Status run(Arguments arguments, const Streams& io, std::span<const Command> commands);

// The process entry: run() with the real streams and table; prints a failure
// as "brakmor-repo: <message>\n" on standard error. Returns the exit status.
int main(int argc, char** argv);

}  // namespace brakmor::cli
