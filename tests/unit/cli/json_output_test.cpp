/*
 * Checks the JSON side of the commands: when the arguments ask for JSON, which word stands for an
 * error, and the exact text of documents. The words come from the table errorKinds(), and
 * errorKind() looks them up by sentinel, so wrapping or rewording an error must not change its
 * word. The scan and health checks fill in a report and search the finished document for single
 * members.
 */
#include "cli/json_output.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store/lock.h"
#include "store/manifest.h"

namespace brakmor::cli {
namespace {

// Works on the raw arguments before any flag is defined. It therefore goes on past plain words
// such as "r", which may be the value of a flag it does not know, and stops only at "--".
TEST(JsonRequested, FollowsTheFlagAsTheParserWouldUpToTheEndOfTheFlags) {
  const struct {
    std::vector<std::string> arguments;
    bool json;
  } cases[] = {
      {{}, false},
      {{"--path", "r"}, false},
      {{"--json"}, true},
      {{"-json"}, true},
      {{"--path", "r", "--json=true"}, true},
      {{"--json=1"}, true},
      {{"--json", "--json=false"}, false},  // the last one counts
      {{"--json=false", "--json"}, true},
      {{"--json=vielleicht"}, false},  // the parser refuses it; no JSON promised
      {{"--bogus", "--json"}, true},   // after a flag the parser refuses
      {{"--", "--json"}, false},       // no flag after "--"
      {{"json"}, false},
      {{"---json"}, false},
      {{"--jsonx"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    EXPECT_EQ(jsonRequested(c.arguments), c.json) << shown;
  }
}

TEST(ErrorKind, EverySentinelHasItsOwnWordThroughAnyWrapping) {
  std::set<std::string_view> words;
  std::set<const Sentinel*> sentinels;
  for (const ErrorKind& kind : errorKinds()) {
    // insert() reports false for a duplicate, so no two entries can share a word, and with the
    // next line no sentinel can be listed twice.
    EXPECT_TRUE(words.insert(kind.word).second) << kind.word;
    EXPECT_TRUE(sentinels.insert(kind.sentinel).second) << kind.word;
    // Wrapped as the layers wrap, and restated in other words: still known.
    const Error wrapped = Error(*kind.sentinel).Prefixed("beim lesen").Detail(" (x)").Restated("anders gesagt");
    EXPECT_EQ(errorKind(wrapped), kind.word);
    EXPECT_EQ(wrapped.Message(), "anders gesagt");
  }
  // "error" is the answer for anything without an entry, so an entry with that word could not be
  // told apart from an unknown error.
  EXPECT_FALSE(words.contains("error"));
  EXPECT_EQ(errorKind(Error::Plain("irgendetwas")), "error");
  EXPECT_EQ(errorKind(Error::FromErrno(5)), "error");
  EXPECT_EQ(errorKind(Error(store::ErrRepositoryLocked).Detail(" (Prozess 42)")), "repository_locked");
  EXPECT_EQ(errorKind(usageError("--path ist erforderlich")), "usage");
  EXPECT_EQ(usageError("--path ist erforderlich").Message(), "--path ist erforderlich");
}

TEST(ErrorDocument, IsOneCompactLineWithTheMessageEscaped) {
  EXPECT_EQ(errorDocument("das backup \"b\\1\"\tfehlt", "backup_not_found"),
            "{\"schema\":\"brakmor-repo/error/1\",\"error\":\"das backup \\\"b\\\\1\\\"\\tfehlt\","
            "\"kind\":\"backup_not_found\"}\n");
  // The fixed document of a failed allocation is the one the writer makes.
  EXPECT_EQ(kOutOfMemoryDocument, errorDocument(ErrOutOfMemory.message, errorKind(Error(ErrOutOfMemory))));
}

TEST(ScanDocument, DurationIsTheSecondsBetweenStartAndCompletion) {
  ops::ScanReport report;
  // From 0.25 seconds after the first full second to exactly two seconds after it makes 1.75
  // seconds.
  report.StartedAt = Instant::FromUnix(1700000000, 250000000);
  report.CompletedAt = Instant::FromUnix(1700000002, 0);
  Result<std::string> doc = scanDocument(report);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"duration_seconds\":1.75,"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("\"complete\":true,"), std::string::npos) << *doc;
  // Naming a single affected backup is enough to turn "complete" to false.
  report.AffectedBackupIDs = {"b-1"};
  doc = scanDocument(report);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"complete\":false,"), std::string::npos) << *doc;
}

TEST(HealthDocument, ResponseTimeIsTheReportsMicrosecondsAsSeconds) {
  const struct {
    double milliseconds;
    std::string_view seconds;
  } cases[] = {{0, "0"}, {1.234, "0.001234"}, {0.001, "1e-06"}, {1500, "1.5"}};
  for (const auto& c : cases) {
    ops::HealthReport report;
    // Milliseconds go in and seconds come out: 1.234 ms are 1234 microseconds, written as
    // 0.001234. One microsecond is already written with an exponent.
    report.ResponseTimeMilliseconds = c.milliseconds;
    Result<std::string> doc = healthDocument(report);
    ASSERT_TRUE(doc);
    // The comma after the number is part of the search; without it "0" would also be found in
    // "0.001234".
    EXPECT_NE(doc->find("\"response_time_seconds\":" + std::string(c.seconds) + ","), std::string::npos) << *doc;
  }
}

}  // namespace
}  // namespace brakmor::cli
