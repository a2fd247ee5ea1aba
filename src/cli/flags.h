// Per-command flag parsing, shared by every command handler.
//
// A FlagSet knows text and boolean flags, written with one or two dashes and
// a value after "=" or (text flags only) in the next argument. Parsing stops
// at the first argument that is not a flag, at a lone "-" and after "--"; a
// flag given twice keeps its last value (a FuncVar flag sees each one). On a
// failure the parser writes the failure text and the flag summary to the
// writer it was given and returns the failure; the dispatcher prints it once
// more. -h / -help (one or two dashes) write the summary and return ErrHelp.
//
// Flags store their values in variables owned by the caller, which must
// outlive the FlagSet's Parse.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/output.h"

namespace brakmor::cli {

// The arguments of a command after the command word.
using Arguments = std::span<const std::string>;

inline constexpr Sentinel ErrHelp{"flag: help requested"};
// A command line the command cannot take: a flag the parser refused, a
// required flag missing, a word left over. Made by usageError.
inline constexpr Sentinel ErrUsage{"falscher aufruf"};

// The refusal of a command line, in its own words, known as ErrUsage.
Error usageError(std::string message);

// The spellings a boolean flag accepts after "=": none for any other text.
std::optional<bool> parseBooleanFlag(std::string_view text);

class FlagSet {
 public:
  FlagSet(std::string name, OutputWriter& output) : name_(std::move(name)), output_(output) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag and set *target to its default now. Each name once.
  void StringVar(std::string* target, std::string_view name, std::string_view defaultValue, std::string_view help);
  void BoolVar(bool* target, std::string_view name, bool defaultValue, std::string_view help);
  // A text flag whose every occurrence is handed to set, in order (so it may
  // be repeated, or keep its last value, as set decides). A failure of set
  // is a parse failure naming the flag and the value.
  void FuncVar(std::string_view name, std::string_view help, std::function<Status(std::string_view)> set);

  Status Parse(Arguments arguments);

  // What follows the flags, after a successful Parse.
  Arguments Args() const { return rest_; }
  // For a command that takes nothing after its flags: fails with one line
  // naming the first word left, and the flag of that name when there is one
  // (`scan --path r deep` is not a deep scan and must not pass for one).
  Status RefuseArguments() const;

  // "Usage of <name>:\n" and each flag in alphabetical order.
  std::string Usage() const;

  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string help;
    std::string* text = nullptr;  // exactly one of text, boolean, set is set
    bool* boolean = nullptr;
    std::function<Status(std::string_view)> set;
  };

  // Writes the failure text and the summary, returns the failure.
  Error fail(std::string message);
  // Parses the flag at rest_.front(); false when the flags have ended.
  Result<bool> parseOne();

  std::string name_;
  OutputWriter& output_;
  std::map<std::string, Flag, std::less<>> flags_;
  Arguments rest_;
};

// The --apply flag of the commands that simulate without it.
void defineApplyFlag(FlagSet& flags, bool* apply);

// Parses a command's arguments with a flag set named after the command that
// knows the required text flag "path" and whatever registerFlags defines.
// Returns the path as given, or the parse failure, or "--path ist
// erforderlich" when it is empty, or RefuseArguments' failure when anything
// follows the flags. Parser texts go to errorOutput.
Result<std::string> parsePathFlag(std::string_view commandWord, Arguments arguments, OutputWriter& errorOutput,
                                  const std::function<void(FlagSet&)>& registerFlags = nullptr);

}  // namespace brakmor::cli
