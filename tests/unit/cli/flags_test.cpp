/*
 * Fixes how parsePathFlag and FlagSet read a command line: which spellings count, where parsing
 * stops, how a refusal is worded and what reaches the error writer. Most parsePathFlag cases go
 * through parseCreate, which registers the flags of CreateFlags next to the path flag and flattens
 * the result into an Outcome. The FlagSet tests define flags themselves and then use Usage(),
 * Parse() and Args(). Flags write straight into the variables given at definition, so those
 * variables must live until parsing is done.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brakmor::cli {
namespace {

// The flags of create, registered the way its handler does.
struct CreateFlags {
  std::string name;
  bool hardened = false;
  // Hands out the addresses of the members, so the object must stay where it is until the set has
  // finished parsing.
  void define(FlagSet& flags) {
    flags.StringVar(&name, "name", "", "Sprechender Name des Repositorys");
    flags.BoolVar(&hardened, "hardened", false, "Gehärtetes Repository mit Aufbewahrungsschutz");
  }
};

// Sorted by flag name, although name is defined before hardened. A string flag shows the word
// "string" after its name and a boolean flag shows none; the description follows on its own line
// after four spaces and a tab.
const std::string kCreateSummary =
    "Usage of create:\n"
    "  -hardened\n"
    "    \tGehärtetes Repository mit Aufbewahrungsschutz\n"
    "  -name string\n"
    "    \tSprechender Name des Repositorys\n"
    "  -path string\n"
    "    \tPfad des Repositorys\n";

// At most one of path and failure is filled. The name, the hardened switch and the error output
// are copied in either case, so a failed parse can be inspected too.
struct Outcome {
  std::string path;     // when parsing succeeded
  std::string failure;  // the error message otherwise
  std::string name;
  bool hardened = false;
  std::string errorOutput;
};

Outcome parseCreate(const std::vector<std::string>& arguments) {
  StringWriter err;
  CreateFlags flags;
  // The callback puts name and hardened into the same set that holds the path flag, so all three
  // appear in one summary and may come in any order.
  Result<std::string> path = parsePathFlag("create", arguments, err, [&](FlagSet& set) { flags.define(set); });
  Outcome outcome;
  if (path) {
    outcome.path = *path;
  } else {
    outcome.failure = path.error().Message();
  }
  outcome.name = flags.name;
  outcome.hardened = flags.hardened;
  outcome.errorOutput = err.Contents();
  return outcome;
}

// The brackets keep empty arguments visible: {"--path", ""} is shown as [--path][].
std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

// One dash and two are equal, and a value follows either "=" or as the next word. Only the first
// "=" splits, so "--path=a=b" gives "a=b". When a flag is repeated the last one counts: /a, /b, /c
// ends as /c, and "-hardened" followed by "-hardened=false" ends as false.
TEST(ParsePathFlag, Successes) {
  const struct {
    std::vector<std::string> arguments;
    std::string path;
    std::string name;
    bool hardened;
  } cases[] = {
      {{"--path", "/r"}, "/r", "", false},
      {{"-path", "/r"}, "/r", "", false},
      {{"--path=/r"}, "/r", "", false},
      {{"-path=/r"}, "/r", "", false},
      {{"--path=a=b"}, "a=b", "", false},
      {{"--path", "--hardened"}, "--hardened", "", false},  // a value is taken whatever it looks like
      {{"--path", "-"}, "-", "", false},
      {{"-path", "=x"}, "=x", "", false},
      {{"--path", "/a", "--path", "/b"}, "/b", "", false},
      {{"--path=/a", "-path", "/b", "--path=/c"}, "/c", "", false},
      {{"--path", "/a", "--"}, "/a", "", false},  // "--" ends the flags and is consumed
      {{"--name", "Büro Archiv", "--path", "relativ/pfad"}, "relativ/pfad", "Büro Archiv", false},
      {{"--name=", "--path", "/r"}, "/r", "", false},
      {{"--hardened", "--path", "/r"}, "/r", "", true},
      {{"-hardened", "-path", "/r", "-hardened=false"}, "/r", "", false},
      {{"--path", "/r", "--hardened", "--hardened=0"}, "/r", "", false},
  };
  for (const auto& c : cases) {
    const Outcome outcome = parseCreate(c.arguments);
    EXPECT_EQ(outcome.failure, "") << describe(c.arguments);
    EXPECT_EQ(outcome.path, c.path) << describe(c.arguments);
    EXPECT_EQ(outcome.name, c.name) << describe(c.arguments);
    EXPECT_EQ(outcome.hardened, c.hardened) << describe(c.arguments);
    // A successful parse prints nothing.
    EXPECT_EQ(outcome.errorOutput, "") << describe(c.arguments);
  }
}

// There are two kinds of failure. What the parser refuses is printed with the summary and also
// returned; a missing path or a leftover word is found after parsing and only returned. The path
// is checked first: "info --path /a" stops at "info" with the path still empty, so the message is
// about the path and not about the stray word.
TEST(ParsePathFlag, Failures) {
  const struct {
    std::vector<std::string> arguments;
    // Where the parser complains about a known or undefined flag it names it with one dash,
    // however it was typed; only a syntax error repeats the argument as given. The hint after an
    // unexpected word cuts it at "=", so "name=x" leads to --name, and it respects case, so
    // "Hardened" gets no hint.
    std::string failure;
    bool summary;  // whether the parser printed the failure and the summary
  } cases[] = {
      {{}, "--path ist erforderlich", false},
      {{"--path="}, "--path ist erforderlich", false},
      {{"--path", ""}, "--path ist erforderlich", false},
      {{"--", "--path", "/a"}, "--path ist erforderlich", false},
      {{"info", "--path", "/a"}, "--path ist erforderlich", false},  // stops at the first non-flag
      {{"-", "--path", "/a"}, "--path ist erforderlich", false},
      {{"--hardened", "false", "--path", "/a"}, "--path ist erforderlich", false},  // "false" is no flag value
      {{"--path"}, "flag needs an argument: -path", true},
      {{"--name"}, "flag needs an argument: -name", true},
      {{"--bogus"}, "flag provided but not defined: -bogus", true},
      {{"--path", "/a", "--deep"}, "flag provided but not defined: -deep", true},
      // Nothing may follow the flags, not even after "--"; a word that names a flag is pointed to it.
      {{"--path", "/a", "--", "--bogus"}, "unerwartetes argument \"--bogus\"", false},
      {{"--path", "/a", "rest", "--bogus"}, "unerwartetes argument \"rest\"", false},
      {{"--path", "/a", "-", "--bogus"}, "unerwartetes argument \"-\"", false},
      {{"--path", "/a", "hardened"}, "unerwartetes argument \"hardened\" (gemeint: --hardened?)", false},
      {{"--path", "/a", "name=x"}, "unerwartetes argument \"name=x\" (gemeint: --name?)", false},
      {{"--path", "/a", "Hardened"}, "unerwartetes argument \"Hardened\"", false},
      {{"-bogus=1", "--path", "/a"}, "flag provided but not defined: -bogus", true},
      {{"--Path", "/a"}, "flag provided but not defined: -Path", true},
      {{"---path", "/a"}, "bad flag syntax: ---path", true},
      {{"-=x"}, "bad flag syntax: -=x", true},
      {{"--=x"}, "bad flag syntax: --=x", true},
      {{"--hardened=yes", "--path", "/a"}, "invalid boolean value \"yes\" for -hardened: parse error", true},
      {{"--hardened="}, "invalid boolean value \"\" for -hardened: parse error", true},
      {{"-hardened=jä\n"}, "invalid boolean value \"jä\\n\" for -hardened: parse error", true},
  };
  for (const auto& c : cases) {
    const Outcome outcome = parseCreate(c.arguments);
    EXPECT_EQ(outcome.failure, c.failure) << describe(c.arguments);
    EXPECT_EQ(outcome.path, "") << describe(c.arguments);
    // When the parser refused, the stream holds the same message that was returned, a line feed
    // and the summary. Otherwise it must be empty.
    EXPECT_EQ(outcome.errorOutput, c.summary ? c.failure + "\n" + kCreateSummary : "") << describe(c.arguments);
  }
}

// Only these twelve spellings are values. Mixed case such as "tRUE" is refused, and blanks are not
// trimmed.
TEST(ParsePathFlag, BooleanSpellings) {
  const struct {
    std::string_view spelling;
    bool value;
  } cases[] = {{"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
               {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
  for (const auto& c : cases) {
    // Start from the opposite value so a spelling that is ignored shows.
    const std::string first = c.value ? "--hardened=false" : "--hardened";
    // The second occurrence overrides the first. For "0" the flags are --hardened and then
    // --hardened=0, so the result is false only if the "0" was really read.
    const Outcome outcome = parseCreate({first, "--hardened=" + std::string(c.spelling), "--path", "/r"});
    EXPECT_EQ(outcome.failure, "") << c.spelling;
    EXPECT_EQ(outcome.hardened, c.value) << c.spelling;
  }
  for (std::string_view rejected : {"yes", "ja", "tRUE", "2", " true", "on"}) {
    // No path is given here, yet the message is about the boolean, because the parser stops before
    // the path is checked.
    const Outcome outcome = parseCreate({"--hardened=" + std::string(rejected)});
    EXPECT_EQ(outcome.failure, "invalid boolean value \"" + std::string(rejected) + "\" for -hardened: parse error");
  }
}

// Help is recognised without being defined as a flag, with one or two dashes and even with a value
// attached. It wins over the valid path that follows it. Unlike other refusals it prints the
// summary alone, without the message in front.
TEST(ParsePathFlag, HelpRequests) {
  for (std::string_view help : {"-h", "-help", "--h", "--help", "--help=1", "-h=x"}) {
    StringWriter err;
    const std::vector<std::string> arguments = {std::string(help), "--path", "/r"};
    // Without a callback the set holds only the path flag, which is why the summary lists nothing
    // else.
    Result<std::string> path = parsePathFlag("info", arguments, err);
    ASSERT_FALSE(path) << help;
    EXPECT_TRUE(path.error().Is(ErrHelp)) << help;
    EXPECT_EQ(path.error().Message(), "flag: help requested") << help;
    EXPECT_EQ(err.Contents(), "Usage of info:\n  -path string\n    \tPfad des Repositorys\n") << help;
  }
}

TEST(FlagSet, SummaryIsAlphabeticalWhateverTheDefinitionOrder) {
  StringWriter err;
  FlagSet flags("prune", err);
  // Starts at the opposite of its default, as zeta does below, so that the reset made by the
  // definition can be seen.
  bool apply = true;
  std::string zeta = "x";
  std::string path;
  flags.StringVar(&zeta, "zeta", "", "Letzte");
  flags.BoolVar(&apply, "apply", false, "Änderungen tatsächlich ausführen");
  flags.StringVar(&path, "path", "", "Pfad des Repositorys");
  EXPECT_FALSE(apply);  // defaults take effect at definition
  EXPECT_EQ(zeta, "");
  EXPECT_EQ(flags.Usage(),
            "Usage of prune:\n"
            "  -apply\n"
            "    \tÄnderungen tatsächlich ausführen\n"
            "  -path string\n"
            "    \tPfad des Repositorys\n"
            "  -zeta string\n"
            "    \tLetzte\n");
  // A set without flags still has its heading line.
  EXPECT_EQ(FlagSet("leer", err).Usage(), "Usage of leer:\n");
}

TEST(FlagSet, ArgsAfterTheFlags) {
  StringWriter err;
  FlagSet flags("inspect", err);
  std::string in;
  flags.StringVar(&in, "in", "", "Zu prüfende Containerdatei");
  // Parsing stops at "frei", the first word that is neither a flag nor a flag's value. The later
  // "--in x" is therefore left in Args() and does not change the variable.
  const std::vector<std::string> arguments = {"--in", "c.bin", "frei", "--in", "x"};
  ASSERT_TRUE(flags.Parse(arguments));
  EXPECT_EQ(in, "c.bin");
  ASSERT_EQ(flags.Args().size(), 3u);
  EXPECT_EQ(flags.Args()[0], "frei");

  // Parses a second time with the same set: Args() then holds only the new remainder, not the
  // three words from before. The "--" itself is dropped, and what follows it is no longer read as
  // a flag.
  const std::vector<std::string> terminated = {"--in=a", "--", "--in=b"};
  ASSERT_TRUE(flags.Parse(terminated));
  EXPECT_EQ(in, "a");
  ASSERT_EQ(flags.Args().size(), 1u);
  EXPECT_EQ(flags.Args()[0], "--in=b");
  EXPECT_EQ(err.Contents(), "");
}

// A flag of FuncVar sees every occurrence, in order, whichever spelling;
// its refusal is a parse failure naming the flag and the value, with the
// summary, and stops the parse there.
TEST(FlagSet, FuncFlagsSeeEveryValueAndRefuseWithTheirReason) {
  StringWriter err;
  FlagSet flags("forget", err);
  std::vector<std::string> seen;
  flags.FuncVar("backup", "Kennung", [&](std::string_view value) -> Status {
    // The text returned here becomes the end of the parser's own message, after the value and the
    // flag name.
    if (value == "schlecht") return Error::Plain("taugt nicht");
    seen.emplace_back(value);
    return Ok();
  });
  EXPECT_EQ(flags.Usage(), "Usage of forget:\n  -backup value\n    \tKennung\n");
  // "--backup=" passes on an empty value, and "-c" is taken as the value of the flag before it
  // although it looks like a flag.
  const std::vector<std::string> arguments = {"--backup", "a", "-backup=b", "--backup=", "--backup", "-c"};
  ASSERT_TRUE(flags.Parse(arguments));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "", "-c"}));
  EXPECT_EQ(err.Contents(), "");

  // The callback only appends, so the values of the first parse have to go before the next check.
  seen.clear();
  const std::vector<std::string> refused = {"--backup", "a", "--backup", "schlecht", "--backup", "c"};
  const Status parsed = flags.Parse(refused);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "invalid value \"schlecht\" for flag -backup: taugt nicht");
  // Nothing was written before this parse, so the stream holds exactly one message and one
  // summary.
  EXPECT_EQ(err.Contents(), "invalid value \"schlecht\" for flag -backup: taugt nicht\n" + flags.Usage());
  // The value accepted before the refusal stays, since parsing does not undo what a callback did;
  // "c" is never reached.
  EXPECT_EQ(seen, std::vector<std::string>{"a"});

  const std::vector<std::string> missing = {"--backup"};
  const Status lacking = flags.Parse(missing);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().Message(), "flag needs an argument: -backup");
}

}  // namespace
}  // namespace brakmor::cli
