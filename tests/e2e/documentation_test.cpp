// The manual page and the bash completion held against the program as built:
// the completion offers the command words of the command table and, for each
// command, exactly the flags the program's own flag summary (-h) lists; the
// manual page names the same flags and the same version and renders without
// a warning; and the install rule puts program, page and completion in place.
// So neither text can drift from the code unnoticed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatcher.h"
#include "e2e/run_tool.h"

namespace brakmor::e2e {
namespace {

using Words = std::set<std::string>;

const std::string kManPage = BRAKMOR_MAN_PAGE;
const std::string kCompletion = BRAKMOR_COMPLETION_SCRIPT;

// The program's full path on PATH, or "" when it is not installed.
std::string onPath(std::string_view program) {
  const char* path = ::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::string candidate = std::string(directories.substr(0, colon)) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    directories.remove_prefix(colon == std::string_view::npos ? directories.size() : colon + 1);
  }
  return "";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every command word the program answers: the table's and the version request.
Words commandWords() {
  Words words = {"version"};
  for (const cli::Command& command : cli::commandTable()) words.emplace(command.word);
  return words;
}

// The flags the program accepts after a command word, with two dashes, read
// from the summary -h prints: a line "  -name" or "  -name string" per flag.
Words acceptedFlags(const std::string& word) {
  const RunResult result = runTool({word, "-h"});
  EXPECT_EQ(result.status, 1) << word;
  EXPECT_EQ(result.err.rfind("Usage of " + word + ":\n", 0), 0u) << result.err;
  Words flags;
  for (const std::string& line : splitLines(result.err)) {
    if (line.rfind("  -", 0) == 0) flags.insert("-" + line.substr(2, line.find(' ', 2) - 2));
  }
  EXPECT_FALSE(flags.empty()) << word << ": " << result.err;
  return flags;
}

// What the completion offers when the last of words is being completed, as
// bash calls it: COMP_WORDS and COMP_CWORD set, the function that the script
// registered for brakmor-repo called with the command, the word and the one
// before it.
Words complete(const std::vector<std::string>& words, const std::string& directory = "") {
  static const std::string kDriver = R"(
source "$1" || exit 3
shift
registered=$(complete -p brakmor-repo) || exit 4
function=${registered##*-F }
function=${function%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" brakmor-repo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 5
for word in "${COMPREPLY[@]}"; do printf '%s\n' "$word"; done
)";
  const std::string bash = onPath("bash");
  EXPECT_NE(bash, "") << "bash is not on PATH";
  if (bash.empty()) return {};
  std::vector<std::string> arguments = {"--norc",     "--noprofile", "-c",          kDriver,
                                        "completion", kCompletion,   "brakmor-repo"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  RunOptions options;
  options.workingDirectory = directory;
  options.environment = {{"BASH_ENV", std::nullopt}};
  const RunResult result = runProgram(bash, arguments, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = splitLines(result.out);
  return Words(lines.begin(), lines.end());
}

std::string describe(const std::vector<std::string>& words) {
  std::string text = "brakmor-repo";
  for (const std::string& word : words) text += " [" + word + "]";
  return text;
}

TEST(Completion, OffersTheCommandWordsThatStartWithTheTypedText) {
  const Words all = commandWords();
  ASSERT_EQ(all.size(), cli::commandTable().size() + 1);
  for (const std::string prefix : {"", "i", "re", "break", "x"}) {
    Words expected;
    for (const std::string& word : all) {
      if (word.starts_with(prefix)) expected.insert(word);
    }
    EXPECT_EQ(complete({prefix}), expected) << "prefix " << prefix;
  }
}

TEST(Completion, OffersEachCommandExactlyTheFlagsTheProgramAccepts) {
  for (const cli::Command& command : cli::commandTable()) {
    const std::string word(command.word);
    const Words accepted = acceptedFlags(word);
    EXPECT_EQ(complete({word, ""}), accepted) << word;
    EXPECT_EQ(complete({word, "-"}), accepted) << word;
  }
  EXPECT_EQ(complete({"version", ""}), Words{});
  EXPECT_EQ(complete({"unbekannt", ""}), Words{});
}

TEST(Completion, LeavesOutFlagsAlreadyGiven) {
  EXPECT_EQ(complete({"export", "--path", "/r", ""}), (Words{"--backup", "--json", "--out"}));
  EXPECT_EQ(complete({"create", "--hardened", "--name", "n", "--"}), Words{"--path"});
}

// forget's --backup names one more backup each time, so it stays on offer;
// after a flag that takes a number or a span nothing is offered.
TEST(Completion, KeepsOfferingForgetsBackupAndNothingAfterAKeepRule) {
  EXPECT_EQ(complete({"forget", "--backup", "a", "--b"}), Words{"--backup"});
  EXPECT_EQ(
      complete({"forget", "--keep-daily", "7", "--keep-"}),
      (Words{"--keep-hourly", "--keep-last", "--keep-monthly", "--keep-weekly", "--keep-within", "--keep-yearly"}));
  EXPECT_EQ(complete({"forget", "--keep-within", ""}), Words{});
  EXPECT_EQ(complete({"export", "--backup", "a", "--b"}), Words{});
}

TEST(Completion, NamesDirectoriesAfterPathAndFilesAfterInAndOut) {
  const TemporaryDirectory scratch;
  ASSERT_EQ(::mkdir(scratch.file("kiste").c_str(), 0700), 0);
  writeFile(scratch.file("kasten.brakmor"), "");
  writeFile(scratch.file("anderes"), "");
  const struct {
    std::vector<std::string> words;
    Words offered;
  } cases[] = {
      {{"scan", "--path", "k"}, {"kiste"}},
      {{"create", "-path", ""}, {"kiste"}},
      {{"list", "--path", "=", "k"}, {"kiste"}},
      {{"info", "--path", "="}, {"kiste"}},
      {{"import", "--path", "r", "--in", "k"}, {"kasten.brakmor", "kiste"}},
      {{"inspect", "--in", ""}, {"-", "anderes", "kasten.brakmor", "kiste"}},
      {{"export", "--out", "-"}, {"-"}},
      // Only import, inspect and export take a standard stream.
      {{"repair", "--path", "r", "--in", ""}, {"anderes", "kasten.brakmor", "kiste"}},
      {{"scan", "--metrics", ""}, {"anderes", "kasten.brakmor", "kiste"}},
      {{"export", "--out", "=", "a"}, {"anderes"}},
      {{"export", "--backup", ""}, {}},
      {{"create", "--name", ""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.words, scratch.path()), c.offered) << describe(c.words);
}

// A command's heading in the manual page, `.SS "word --flag <x> [--flag]"`,
// and the flags described below it, each a `.TP` followed by `.B`/`.BI \-\-flag`.
struct ManualEntry {
  Words synopsis;
  Words described;
};

Words dashedFlags(const std::string& line) {
  Words flags;
  for (std::size_t at = line.find("\\-\\-"); at != std::string::npos; at = line.find("\\-\\-", at + 1)) {
    std::size_t end = at + 4;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-')) ++end;
    flags.insert("--" + line.substr(at + 4, end - at - 4));
  }
  return flags;
}

std::map<std::string, ManualEntry> manualCommands(const std::string& page) {
  std::map<std::string, ManualEntry> commands;
  ManualEntry* current = nullptr;
  bool afterTP = false;
  for (const std::string& line : splitLines(page)) {
    if (line.rfind(".SH", 0) == 0) current = nullptr;
    if (line.rfind(".SS \"", 0) == 0) {
      const std::string heading = line.substr(5);
      const std::string word = heading.substr(0, heading.find_first_of(" \""));
      current = &commands[word];
      current->synopsis = dashedFlags(heading);
    } else if (current != nullptr && afterTP && line.rfind(".B", 0) == 0) {
      const Words flags = dashedFlags(line);
      current->described.insert(flags.begin(), flags.end());
    }
    afterTP = line == ".TP";
  }
  return commands;
}

TEST(ManPage, NamesEveryCommandWithTheFlagsTheProgramAccepts) {
  const std::optional<std::string> page = readFile(kManPage);
  ASSERT_TRUE(page);
  const std::map<std::string, ManualEntry> commands = manualCommands(*page);
  Words named;
  for (const auto& [word, entry] : commands) named.insert(word);
  EXPECT_EQ(named, commandWords());
  for (const cli::Command& command : cli::commandTable()) {
    const std::string word(command.word);
    const auto entry = commands.find(word);
    if (entry == commands.end()) continue;  // reported above
    const Words accepted = acceptedFlags(word);
    EXPECT_EQ(entry->second.synopsis, accepted) << word;
    EXPECT_EQ(entry->second.described, accepted) << word;
  }

  // The version it states is the one the program prints.
  const RunResult version = runTool({"version"});
  ASSERT_EQ(version.status, 0);
  ASSERT_TRUE(version.out.ends_with("\n"));
  EXPECT_NE(page->find(version.out.substr(0, version.out.size() - 1)), std::string::npos) << version.out;
}

TEST(ManPage, RendersWithoutWarnings) {
  const std::string groff = onPath("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed (Debian package groff-base): the page was not rendered";
  const RunResult checked = runProgram(groff, {"-man", "-ww", "-z", "-K", "utf8", kManPage});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.out, "");
  // And it renders to text at all: the headings come out (as plain text,
  // without the overstriking that makes them bold).
  const RunResult rendered = runProgram(groff, {"-man", "-Tutf8", "-K", "utf8", "-P-cbou", kManPage});
  EXPECT_EQ(rendered.status, 0);
  for (const std::string heading :
       {"NAME", "ÜBERSICHT", "BESCHREIBUNG", "BEFEHLE", "UMGEBUNG", "EXIT-STATUS", "DATEIEN", "BEISPIELE"}) {
    EXPECT_NE(rendered.out.find("\n" + heading + "\n"), std::string::npos) << heading;
  }
}

TEST(Install, PutsProgramManualPageAndCompletionUnderThePrefix) {
  const TemporaryDirectory prefix;
  const RunResult installed =
      runProgram(BRAKMOR_CMAKE_COMMAND, {"--install", BRAKMOR_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const std::string program = prefix.file("bin/brakmor-repo");
  EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
  const RunResult version = runProgram(program, {"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, runTool({"version"}).out);
  EXPECT_EQ(readFile(prefix.file("share/man/man1/brakmor-repo.1")), readFile(kManPage));
  EXPECT_EQ(readFile(prefix.file("share/bash-completion/completions/brakmor-repo")), readFile(kCompletion));
}

}  // namespace
}  // namespace brakmor::e2e
