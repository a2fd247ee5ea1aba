/*
 * Matches a command's arguments against a map of registered flags and stores the values in
 * variables the caller owns. The defining calls come first: they write each default and remember
 * where a value goes. Parse then has parseOne take one flag at a time off the front of rest_ until
 * the flags end, so rest_ afterwards holds what was left over, and RefuseArguments judges that.
 * Refusals found while parsing pass through fail, which writes the text and the summary before
 * returning an ErrUsage error. parsePathFlag runs this whole sequence for commands that need
 * --path.
 */
#include "cli/flags.h"

#include <cassert>
#include <optional>

#include "base/text.h"

namespace brakmor::cli {

// The comparison is exact: "yes" or "tRUE" gives nullopt, which parseOne turns into a failure
// instead of taking it as false.
std::optional<bool> parseBooleanFlag(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    return false;
  }
  return std::nullopt;
}

Error usageError(std::string message) { return Error(ErrUsage).Restated(std::move(message)); }

void FlagSet::StringVar(std::string* target, std::string_view name, std::string_view defaultValue,
                        std::string_view help) {
  assert(target != nullptr && !flags_.contains(name));
  *target = defaultValue;
  flags_.emplace(std::string(name), Flag{std::string(help), target, nullptr, nullptr});
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool defaultValue, std::string_view help) {
  assert(target != nullptr && !flags_.contains(name));
  *target = defaultValue;
  flags_.emplace(std::string(name), Flag{std::string(help), nullptr, target, nullptr});
}

void FlagSet::FuncVar(std::string_view name, std::string_view help, std::function<Status(std::string_view)> set) {
  assert(set && !flags_.contains(name));
  flags_.emplace(std::string(name), Flag{std::string(help), nullptr, nullptr, std::move(set)});
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + name_ + ":\n";
  // The map's key order makes the list alphabetical. A boolean flag gets no type word, because it
  // needs no value.
  for (const auto& [name, flag] : flags_) {
    text += "  -";
    text += name;
    if (flag.text != nullptr) text += " string";
    if (flag.set) text += " value";
    text += "\n    \t";
    text += flag.help;
    text += '\n';
  }
  return text;
}

// The message is moved only in the last step, after it has been written.
Error FlagSet::fail(std::string message) {
  output_.Write(message + "\n");
  output_.Write(Usage());
  return usageError(std::move(message));
}

Status FlagSet::Parse(Arguments arguments) {
  // rest_ is a view of the caller's strings, not a copy, so they must stay alive as long as Args
  // or RefuseArguments is used.
  rest_ = arguments;
  for (;;) {
    Result<bool> more = parseOne();
    if (!more) return more.error();
    if (!*more) return Ok();
  }
}

// True means one flag was consumed and there may be more.
Result<bool> FlagSet::parseOne() {
  if (rest_.empty()) return false;
  const std::string& argument = rest_.front();
  // An empty argument or a lone "-" ends the flags and stays in rest_. In `--in -` the dash never
  // gets here, because it was already taken as the value of --in.
  if (argument.size() < 2 || argument[0] != '-') return false;
  std::size_t dashes = 1;
  if (argument[1] == '-') {
    dashes = 2;
    if (argument.size() == 2) {  // "--" ends the flags and is consumed
      rest_ = rest_.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(argument).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + argument);
  rest_ = rest_.subspan(1);

  std::optional<std::string_view> value;
  // Only the first "=" separates: `--path=a=b` gives the value "a=b". `--path=` gives an empty
  // value that counts as present, so the next argument is not taken.
  if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    // Asked only after the lookup, so a command that defines its own "help" or "h" flag keeps it.
    if (name == "help" || name == "h") {
      output_.Write(Usage());
      return Error(ErrHelp);
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  const Flag& flag = found->second;
  if (flag.boolean != nullptr) {
    // A boolean never takes the next argument: `--deep false` sets true and leaves "false" behind,
    // where parsing stops.
    if (!value) {
      *flag.boolean = true;
      return true;
    }
    const std::optional<bool> parsed = parseBooleanFlag(*value);
    if (!parsed) return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": parse error");
    *flag.boolean = *parsed;
    return true;
  }
  if (!value) {
    // The next argument is the value, whatever it looks like.
    if (rest_.empty()) return fail("flag needs an argument: -" + std::string(name));
    value = rest_.front();
    rest_ = rest_.subspan(1);
  }
  if (flag.set) {
    if (Status taken = flag.set(*value); !taken) {
      return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                  taken.error().Message());
    }
    return true;
  }
  *flag.text = *value;
  return true;
}

Status FlagSet::RefuseArguments() const {
  if (rest_.empty()) return Ok();
  const std::string& word = rest_.front();
  std::string message = "unerwartetes argument " + quote(word);
  // Cutting at "=" lets a leftover `deep=1` still be recognised as the flag deep; without "=" the
  // whole word is compared.
  const std::string_view name = std::string_view(word).substr(0, word.find('='));
  if (flags_.contains(name)) message += " (gemeint: --" + std::string(name) + "?)";
  return usageError(std::move(message));
}

void defineApplyFlag(FlagSet& flags, bool* apply) {
  flags.BoolVar(apply, "apply", false, "Änderungen tatsächlich ausführen");
}

Result<std::string> parsePathFlag(std::string_view commandWord, Arguments arguments, OutputWriter& errorOutput,
                                  const std::function<void(FlagSet&)>& registerFlags) {
  FlagSet flags{std::string(commandWord), errorOutput};
  std::string path;
  flags.StringVar(&path, "path", "", "Pfad des Repositorys");
  if (registerFlags) registerFlags(flags);
  if (Status parsed = flags.Parse(arguments); !parsed) return parsed.error();
  // Tested before the leftovers, so `scan deep` complains about the missing path, not about
  // "deep".
  if (path.empty()) return usageError("--path ist erforderlich");
  if (Status nothingLeft = flags.RefuseArguments(); !nothingLeft) return nothingLeft.error();
  return path;
}

}  // namespace brakmor::cli
