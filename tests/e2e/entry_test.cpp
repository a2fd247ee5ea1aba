// The process entry as a user meets it: version request, usage text, unknown
// commands, exit statuses and the error line, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "e2e/run_tool.h"

namespace brakmor::e2e {
namespace {

// The usage text as the program prints it; its bytes are pinned by the
// dispatcher's unit test.
const std::string kUsage(cli::kUsageText);

std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

TEST(Entry, NoArgumentPrintsTheUsageAndFails) {
  const RunResult result = runTool({});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "brakmor-repo: " + kUsage + "\n");
  EXPECT_EQ(result.err.size(), 14u + 1800u + 1u);
}

TEST(Entry, VersionWordsPrintTheVersionLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"--version"},
      {"-version"},
      {"version", "--path", "/nirgends"},
      {"--version", "create", "--bogus"},
      {"-version", "", "unsinn"},
  };
  for (const auto& arguments : cases) {
    const RunResult result = runTool(arguments);
    EXPECT_EQ(result.status, 0) << describe(arguments);
    EXPECT_EQ(result.out, "brakmor-repo v1.0.0-rc9\n") << describe(arguments);
    EXPECT_EQ(result.err, "") << describe(arguments);
  }
}

TEST(Entry, UnknownCommandsQuoteTheWord) {
  const struct {
    std::vector<std::string> arguments;
    std::string quoted;
  } cases[] = {
      {{"Create"}, "\"Create\""},
      {{"Create", "--path", "/r"}, "\"Create\""},
      {{"--help"}, "\"--help\""},
      {{"-h"}, "\"-h\""},
      {{""}, "\"\""},
      {{"Version"}, "\"Version\""},
      {{"l\xc3\xb6schen\t"}, "\"löschen\\t\""},
  };
  for (const auto& c : cases) {
    const RunResult result = runTool(c.arguments);
    EXPECT_EQ(result.status, 1) << describe(c.arguments);
    EXPECT_EQ(result.out, "") << describe(c.arguments);
    EXPECT_EQ(result.err, "brakmor-repo: unbekanntes Kommando " + c.quoted + "\n\n" + kUsage + "\n")
        << describe(c.arguments);
  }
}

}  // namespace
}  // namespace brakmor::e2e
