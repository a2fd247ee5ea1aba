/*
 * Runs run() against a small command table and checks what comes back: the returned error, the
 * bytes on the output stream and the bytes on the error stream. Probe builds the table and records
 * the arguments its handlers receive. runWith supplies in-memory streams and flattens the result
 * into a RunOutcome, which is compared with literal texts or with usage(), the joined form of
 * kUsageLines. The handlers point back into their Probe, so it has to outlive the table made from
 * it.
 */
#include "cli/dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace brakmor::cli {
namespace {

// The expected usage text by line, without line feeds. The layout test addresses it by index: 0 is
// the heading, 1 to 13 are commands, 14 is empty, 15 is the second heading and 16 to 20 are flags.
// A new command line therefore also changes kCommandLines and the byte count in the test.
const std::vector<std::string> kUsageLines = {
    "Verwendung:",
    "  brakmor-repo create   --path <pfad> [--name <name>] [--hardened]   Legt ein Repository an",
    "  brakmor-repo info     --path <pfad>                                Zeigt die Repository-Angaben",
    "  brakmor-repo list     --path <pfad>                                Listet alle Backups",
    "  brakmor-repo scan     --path <pfad> [--deep]                       Prüft die Unversehrtheit",
    "  brakmor-repo rebuild  --path <pfad>                                Baut den Katalog neu auf",
    "  brakmor-repo health   --path <pfad>                                Zeigt den Zustand",
    "  brakmor-repo break-lock --path <pfad>                              Entfernt eine haengende Sperre",
    "  brakmor-repo forget   --path <pfad> --keep-*|--backup [--apply]    Entfernt Backups nach Regel oder Kennung",
    "  brakmor-repo prune    --path <pfad> [--apply]                      Entfernt verwaiste Chunks",
    "  brakmor-repo repair   --path <pfad> --in|--from <quelle>           Repariert aus einer Kopie (mit --apply)",
    "  brakmor-repo export   --path <pfad> --backup <id> --out <datei>    Schreibt ein Backup als Container",
    "  brakmor-repo import   --path <pfad> --in <datei>                   Liest einen Container ein",
    "  brakmor-repo inspect  --in <datei>                                 Prüft einen Container ohne Import",
    "",
    "Für Skripte und Überwachung:",
    "  --json                 bei info, list, scan, rebuild, health, forget, prune, repair, export, import, inspect",
    "  --metrics <datei>      bei scan, health, prune, repair, import, list: Kennzahlen für Prometheus",
    "  scan --deep            [--subset <n>/<m>] [--max-duration <dauer>] [--max-read-rate <rate>]",
    "  import, inspect        --in - liest den Container von der Standardeingabe; import [--skip-existing]",
    "  export                 --out - schreibt den Container auf die Standardausgabe",
};
// The lines of the commands, after the heading.
constexpr std::size_t kCommandLines = 13;

// Is() has to find this sentinel again after the handler has put a prefix before its message.
const Sentinel kProbeFailure{"probe fehlgeschlagen"};

// A command table for tests: records what its handlers receive.
struct Probe {
  // Unset means the handler never ran; an empty vector means it ran without arguments. The tests
  // rely on that difference.
  std::optional<std::vector<std::string>> plainArguments;
  std::optional<std::vector<std::string>> loggingArguments;
  // Read when the handler runs, not when table() is called, because the handler reaches it through
  // this.
  bool fail = false;

  // The first two handlers capture this, so the Probe must neither move nor die while the table is
  // in use. Between them the entries cover a handler without a logger, one that takes a logger and
  // one that parses flags.
  std::vector<Command> table() {
    return {
        {"plain",
         [this](Arguments arguments, const Streams& io) -> Status {
           // Stores copies of the words, since the tests compare them after the vector passed to
           // run() is gone.
           plainArguments.emplace(arguments.begin(), arguments.end());
           io.out.Write("plain ausgeführt\n");
           // Checked after the write above, so that a failing handler has already produced output.
           if (fail) return Error(kProbeFailure).Prefixed("im handler");
           return Ok();
         }},
        {"logged",
         [this](Arguments arguments, const Streams&, const logging::Logger& logger) -> Status {
           loggingArguments.emplace(arguments.begin(), arguments.end());
           logger.Info("nicht sichtbar");
           // The attribute name matters: the value under "token" must come out redacted, while the
           // info record before it must not come out at all.
           logger.Warn("sichtbar", {logging::Attr("token", "geheim")});
           return Ok();
         }},
        {"path",
         [](Arguments arguments, const Streams& io) -> Status {
           // The parser gets the command's error stream, so its usage summary lands there, while
           // the failure itself travels back as the returned error.
           Result<std::string> path = parsePathFlag("path", arguments, io.err);
           if (!path) return path.error();
           io.out.Write(*path + "\n");
           return Ok();
         }},
    };
  }
};

struct RunOutcome {
  // Unset means success, so even an error with an empty message would still count as a failure.
  std::optional<std::string> failure;
  std::string out;
  std::string err;
};

// Copies the contents out of the local writers before they go away. Of the error only the message
// survives; tests that ask Is() have to call run() themselves.
RunOutcome runWith(const std::vector<std::string>& arguments, std::span<const Command> commands) {
  StringWriter out;
  StringWriter err;
  const Status status = run(arguments, Streams{out, err}, commands);
  RunOutcome outcome;
  if (!status) outcome.failure = status.error().Message();
  outcome.out = out.Contents();
  outcome.err = err.Contents();
  return outcome;
}

std::string usage() {
  std::string text;
  // The line feed goes before every line except the first, so the text ends without one. The empty
  // entry at index 14 yields two feeds in a row, which is the blank line.
  for (const std::string& line : kUsageLines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

TEST(UsageText, ExactBytesAndLayout) {
  EXPECT_EQ(kUsageText, usage());
  // size() counts bytes, so in UTF-8 each "ü" adds two. The column checks below count characters
  // instead.
  EXPECT_EQ(kUsageText.size(), 1800u);
  EXPECT_NE(kUsageText.back(), '\n');
  for (std::size_t i = 1; i <= kCommandLines; ++i) {
    const std::string& line = kUsageLines[i];
    // Columns count characters, not bytes ("Prüft").
    const auto columnOf = [&](std::size_t byte) { return countCodePoints(std::string_view(line).substr(0, byte)) + 1; };
    // "break-lock" has ten letters and starts in column 16, so it ends in column 25 and pushes its
    // flags to column 27. The other words are padded so that their flags start in column 25.
    const bool breakLock = line.find("break-lock") != std::string::npos;
    EXPECT_EQ(line.substr(0, 15), "  brakmor-repo ");
    EXPECT_NE(line[15], ' ');
    // find() yields the space before the dashes, hence the +1. For create the space is byte 23 and
    // the first dash byte 24, which is column 25 counted from one.
    EXPECT_EQ(columnOf(line.find(" --") + 1), breakLock ? 27u : 25u) << line;
    // The search starts at the flags because "create   --path" already has three spaces after the
    // word, which would otherwise be taken for the gap before the description.
    const std::size_t gap = line.find("   ", line.find(" --") + 1);  // after the flags
    const std::size_t description = line.find_first_not_of(' ', gap);
    EXPECT_EQ(columnOf(description), 70u) << line;
  }
  // Below the commands, apart by an empty line: a heading, then each flag
  // (or command with its flags) from column 3 and its text from column 26.
  ASSERT_EQ(kUsageLines.size(), kCommandLines + 8);
  EXPECT_EQ(kUsageLines[kCommandLines + 1], "");
  EXPECT_EQ(kUsageLines[kCommandLines + 2], "Für Skripte und Überwachung:");
  for (std::size_t i = kCommandLines + 3; i < kUsageLines.size(); ++i) {
    const std::string& line = kUsageLines[i];
    EXPECT_EQ(line.substr(0, 2), "  ") << line;
    EXPECT_NE(line[2], ' ') << line;
    // Starts at byte 2 to step over the indentation, which is itself two spaces. Single spaces, as
    // in "scan --deep", do not end the left column.
    const std::size_t gap = line.find("  ", 2);
    ASSERT_NE(gap, std::string::npos) << line;
    EXPECT_EQ(countCodePoints(std::string_view(line).substr(0, line.find_first_not_of(' ', gap))) + 1, 26u) << line;
    EXPECT_LT(countCodePoints(line), 120u) << line;
  }
}

// The match is on the whole word and its case: neither a shortened "--v" nor a longer "versions"
// counts, and one or two dashes are accepted but not three.
TEST(IsVersionArgument, ExactlyThreeWords) {
  for (std::string_view word : {"version", "--version", "-version"}) EXPECT_TRUE(isVersionArgument(word)) << word;
  for (std::string_view word : {"Version", "--Version", "-v", "--v", "versions", "", " version", "---version"}) {
    EXPECT_FALSE(isVersionArgument(word)) << word;
  }
}

TEST(Run, NoArgumentIsTheUsageText) {
  Probe probe;
  const std::vector<Command> table = probe.table();
  const RunOutcome outcome = runWith({}, table);
  // The usage text comes back as the error and both streams stay empty, so printing it is left to
  // the caller.
  EXPECT_EQ(outcome.failure, usage());
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

TEST(Run, VersionWordsIgnoreTheRest) {
  Probe probe;
  const std::vector<Command> table = probe.table();
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"version"}, {"--version", "plain"}, {"-version", "--bogus", "x"}}) {
    const RunOutcome outcome = runWith(arguments, table);
    EXPECT_EQ(outcome.failure, std::nullopt) << arguments[0];
    EXPECT_EQ(outcome.out, "brakmor-repo v1.0.0-rc9\n") << arguments[0];
    EXPECT_EQ(outcome.err, "") << arguments[0];
  }
  // One of the cases has "plain" after the version word; the field still being unset shows that
  // its handler did not run.
  EXPECT_FALSE(probe.plainArguments);
}

TEST(Run, UnknownCommands) {
  Probe probe;
  const std::vector<Command> table = probe.table();
  const struct {
    std::string word;
    // The word as the message must show it: in quotes, with inner quotes and line feeds escaped,
    // and the byte 0xff, which is never valid in UTF-8, written as \xff.
    std::string quoted;
  } cases[] = {
      {"Plain", "\"Plain\""},
      {"--help", "\"--help\""},
      {"-h", "\"-h\""},
      {"", "\"\""},
      {"plain ", "\"plain \""},
      {"pl\"ain", "\"pl\\\"ain\""},
      {"x\n\xff", "\"x\\n\\xff\""},
  };
  for (const auto& c : cases) {
    const RunOutcome outcome = runWith({c.word, "--path", "/r"}, table);
    // The message is the quoted word, an empty line and then the whole usage text. The arguments
    // after the word play no part in it.
    EXPECT_EQ(outcome.failure, "unbekanntes Kommando " + c.quoted + "\n\n" + usage()) << c.quoted;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_FALSE(probe.plainArguments);
}

TEST(Run, PassesTheArgumentsAfterTheWord) {
  Probe probe;
  const std::vector<Command> table = probe.table();
  RunOutcome outcome = runWith({"plain", "--path", "/r", "rest"}, table);
  EXPECT_EQ(outcome.failure, std::nullopt);
  EXPECT_EQ(outcome.out, "plain ausgeführt\n");
  EXPECT_EQ(probe.plainArguments, (std::vector<std::string>{"--path", "/r", "rest"}));

  outcome = runWith({"logged"}, table);
  EXPECT_EQ(outcome.failure, std::nullopt);
  // Compares with an empty vector, not with an unset optional, so this fails if the handler was
  // never called.
  EXPECT_EQ(probe.loggingArguments, std::vector<std::string>{});
}

TEST(Run, ReturnsTheHandlersErrorUnchanged) {
  Probe probe;
  probe.fail = true;
  const std::vector<Command> table = probe.table();
  StringWriter out;
  StringWriter err;
  const std::vector<std::string> arguments = {"plain"};
  // Calls run() directly because the check needs the Error itself, not just its message.
  const Status status = run(arguments, Streams{out, err}, table);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kProbeFailure));
  EXPECT_EQ(status.error().Message(), "im handler: probe fehlgeschlagen");
  EXPECT_EQ(out.Contents(), "plain ausgeführt\n");  // output already written stays
}

TEST(Run, ProcessLoggerWritesWarningsAsTextToTheErrorStream) {
  Probe probe;
  const std::vector<Command> table = probe.table();
  const RunOutcome outcome = runWith({"logged"}, table);
  EXPECT_EQ(outcome.out, "");
  // time=<...> then the fixed layout; the info record is dropped.
  const std::size_t space = outcome.err.find(' ');
  // The time varies, so only its prefix is checked and the comparison starts at the first space.
  // Without the npos check, substr() would throw on output that has no space.
  ASSERT_TRUE(outcome.err.starts_with("time=") && space != std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.substr(space), " level=WARN msg=sichtbar service=brakmor-repo token=[REDACTED]\n");
}

TEST(Run, FlagFailuresOfAHandler) {
  Probe probe;
  const std::vector<Command> table = probe.table();
  RunOutcome outcome = runWith({"path"}, table);
  // A missing path is reported only through the returned error, whereas an undefined flag is also
  // printed to the error stream together with the summary.
  EXPECT_EQ(outcome.failure, "--path ist erforderlich");
  EXPECT_EQ(outcome.err, "");

  outcome = runWith({"path", "--bogus"}, table);
  EXPECT_EQ(outcome.failure, "flag provided but not defined: -bogus");
  EXPECT_EQ(outcome.err,
            "flag provided but not defined: -bogus\n"
            "Usage of path:\n"
            "  -path string\n"
            "    \tPfad des Repositorys\n");

  outcome = runWith({"path", "-path=/r"}, table);
  EXPECT_EQ(outcome.failure, std::nullopt);
  EXPECT_EQ(outcome.out, "/r\n");
}

// main() prints only these errors as they are, line feeds included; every
// other message goes through displaySafe.
TEST(Run, OnlyTheProgramsOwnMultiLineTextsArePreformatted) {
  Probe probe;
  // Needed for the {"plain"} case: without it the handler would succeed and the ASSERT_FALSE below
  // would end the test.
  probe.fail = true;
  const std::vector<Command> table = probe.table();
  const struct {
    std::vector<std::string> arguments;
    // True for the usage text and for an unknown command, both of which contain the multi-line
    // usage. A handler's error, flag failures included, must not carry the mark.
    bool preformatted;
  } cases[] = {
      {{}, true}, {{"unbekannt"}, true}, {{"plain"}, false}, {{"path"}, false}, {{"path", "--bogus"}, false},
  };
  for (const auto& c : cases) {
    StringWriter out;
    StringWriter err;
    const Status status = run(c.arguments, Streams{out, err}, table);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Is(ErrPreformatted), c.preformatted) << status.error().Message();
  }
}

}  // namespace
}  // namespace brakmor::cli
