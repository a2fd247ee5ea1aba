/*
 * Logs through sinks that keep what was written and compares the records byte for byte in both
 * layouts, text and JSON. Since the time of a record changes from run to run, textWithoutTime and
 * jsonWithoutTime check its form, cut it off and can hand it back for closer checks. textAttribute
 * and jsonAttribute build on them: they log one attribute and return just the part after the fixed
 * fields. Other tests cover level filtering, fixed attributes, redaction by key, whole writes
 * under concurrency and the standard error sink.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>

#include "base/instant.h"
#include "base/text.h"

namespace brakmor::logging {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Sets the process time zone for one test and restores it afterwards.
class ZoneGuard {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid afterwards. TZ belongs to the whole process, so a guard must not be alive
  // while other threads read the environment or convert local times.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // An unset TZ is not the same as an empty one, so the optional remembers which it was and the
    // variable is removed again if it did not exist.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// True when text has the layout of shape, in which '9' stands for any digit.
bool fitsShape(std::string_view text, std::string_view shape) {
  // Equal lengths keep shape[i] in range in the loop below.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For example "+01:00" fits "+99:99", while "+1:000" does not, as its third character is a
    // colon where a digit is due. The cast is needed because isdigit is undefined for negative
    // char values.
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Finds where the zone begins: the last character for "Z", the last six for an offset such as
// "+01:00". zoneStart means something only when the result is true, as it may also be set on the
// way to false.
bool hasZone(std::string_view time, std::size_t& zoneStart) {
  if (!time.empty() && time.back() == 'Z') {
    zoneStart = time.size() - 1;
    return true;
  }
  if (time.size() < 6) return false;
  zoneStart = time.size() - 6;
  return fitsShape(time.substr(zoneStart), "+99:99") || fitsShape(time.substr(zoneStart), "-99:99");
}

// RFC 3339 with exactly three fractional digits.
bool isMillisTime(std::string_view time) {
  std::size_t zone = 0;
  return hasZone(time, zone) && fitsShape(time.substr(0, zone), "9999-99-99T99:99:99.999");
}

// RFC 3339 with no fraction or one of up to nine digits without trailing zeros.
bool isNanosTime(std::string_view time) {
  std::size_t zone = 0;
  // The zone must start at 19 or later, behind the 19 characters of date and time. This also keeps
  // zone - 19 below from wrapping around, as both are unsigned.
  if (!hasZone(time, zone) || zone < 19 || !fitsShape(time.substr(0, 19), "9999-99-99T99:99:99")) return false;
  const std::string_view fraction = time.substr(19, zone - 19);
  if (fraction.empty()) return true;
  // The size includes the dot, so 2 to 10 means one to nine digits. ".5" passes; "." is too short
  // and ".50" ends in a zero.
  if (fraction.size() < 2 || fraction.size() > 10 || fraction[0] != '.' || fraction.back() == '0') return false;
  // Builds a shape of as many nines as there are digits: ".125" is checked against "999".
  return fitsShape(fraction.substr(1), std::string(fraction.size() - 1, '9'));
}

// Checks the time field of a text record and returns the record without it.
std::string textWithoutTime(const std::string& line, std::string* time = nullptr) {
  // The time itself contains no blank, so the first blank ends the field. The 5 used below is the
  // length of "time=".
  const std::size_t end = line.find(' ');
  const bool ok = line.starts_with("time=") && end != std::string::npos && isMillisTime(line.substr(5, end - 5));
  EXPECT_TRUE(ok) << line;
  // Returning the line unchanged makes the caller's comparison fail as well and show the whole
  // record. The time argument is then left untouched.
  if (!ok) return line;
  if (time) *time = line.substr(5, end - 5);
  return line.substr(end + 1);
}

// The counterpart for JSON records. The time must be the first member and another must follow it,
// because the closing quote has to be followed by a comma.
std::string jsonWithoutTime(const std::string& line, std::string* time = nullptr) {
  const std::string head = R"({"time":")";
  const std::size_t end = line.find('"', head.size());
  const bool ok = line.starts_with(head) && end != std::string::npos &&
                  isNanosTime(line.substr(head.size(), end - head.size())) && line.compare(end, 2, "\",") == 0;
  EXPECT_TRUE(ok) << line;
  if (!ok) return line;
  if (time) *time = line.substr(head.size(), end - head.size());
  // Puts back the brace that was cut off with the time and skips the quote and the comma:
  // {"time":"...","level":"INFO"} becomes {"level":"INFO"}.
  return "{" + line.substr(end + 2);
}

// One record with one attribute from a text logger, as written after the
// fixed "service" attribute.
std::string textAttribute(const Attr& attr) {
  auto sink = std::make_shared<MemorySink>();
  New(sink, "svc", "debug", "text").Info("m", {attr});
  const std::string rest = textWithoutTime(sink->Contents());
  const std::string head = "level=INFO msg=m service=svc ";
  EXPECT_EQ(rest.substr(0, head.size()), head);
  // substr throws when the start lies past the end, so a record shorter than the expected head
  // yields an empty string here instead of an exception. The result keeps the newline of the
  // record.
  return rest.substr(std::min(head.size(), rest.size()));
}

// The result keeps the closing brace and the newline, so an attribute n with the value 1 comes
// back as "n":1} and a line end.
std::string jsonAttribute(const Attr& attr) {
  auto sink = std::make_shared<MemorySink>();
  New(sink, "svc", "debug", "json").Info("m", {attr});
  const std::string rest = jsonWithoutTime(sink->Contents());
  const std::string head = R"({"level":"INFO","msg":"m","service":"svc",)";
  EXPECT_EQ(rest.substr(0, head.size()), head);
  return rest.substr(std::min(head.size(), rest.size()));
}

// 2024-03-07T22:30:00.123456789Z shown at +01:00.
Instant sampleInstant() { return Instant::FromUnix(1709850600, 123456789, 3600); }

// A word that is not recognised means Info, even "warning". Blanks around the word are trimmed,
// including the non-ASCII ones U+00A0 and U+3000, but a blank inside the word or a stray byte
// before it makes it unknown.
TEST(ParseLevel, TrimsAndIgnoresCase) {
  const struct {
    std::string_view word;
    Level level;
  } cases[] = {
      {"debug", Level::Debug},   {"DEBUG", Level::Debug},           {"warn", Level::Warn},   {" WARN ", Level::Warn},
      {"\twarn\n", Level::Warn}, {"\u00a0warn\u3000", Level::Warn}, {"Error", Level::Error}, {"error", Level::Error},
      {"info", Level::Info},     {"warning", Level::Info},          {"", Level::Info},       {"fatal", Level::Info},
      {"w arn", Level::Info},    {"\xffwarn", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLevel(c.word), c.level) << quote(c.word);
}

// Unlike the level word, the format word is not trimmed: " text" gives JSON. Case is ignored, and
// whatever is not "text" means JSON.
TEST(New, FormatWordChoosesTextOnlyForText) {
  const struct {
    std::string_view word;
    bool text;
  } cases[] = {{"text", true}, {"TEXT", true},   {"Text", true},   {"json", false},
               {"", false},    {"texts", false}, {" text", false}, {"xml", false}};
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    New(sink, "svc", "info", c.word).Info("m");
    const std::string line = sink->Contents();
    if (c.text) {
      EXPECT_EQ(textWithoutTime(line), "level=INFO msg=m service=svc\n") << c.word;
    } else {
      EXPECT_EQ(jsonWithoutTime(line), R"({"level":"INFO","msg":"m","service":"svc"})"
                                       "\n")
          << c.word;
    }
  }
}

TEST(Logger, DropsRecordsBelowMinimum) {
  auto sink = std::make_shared<MemorySink>();
  const Logger logger = New(sink, "svc", "warn", "text");
  EXPECT_FALSE(logger.Enabled(Level::Debug));
  EXPECT_FALSE(logger.Enabled(Level::Info));
  EXPECT_TRUE(logger.Enabled(Level::Warn));
  EXPECT_TRUE(logger.Enabled(Level::Error));
  logger.Debug("leise");
  logger.Info("leise", {Attr("n", 1)});
  // A dropped record must not reach the sink at all, not even as an empty write, which is why the
  // writes are counted besides the contents.
  EXPECT_EQ(sink->Writes(), 0u);
  EXPECT_EQ(sink->Contents(), "");
  logger.Warn("laut");
  logger.Error("lauter");
  // The levels are numbers with gaps: 6 lies two above Warn, so it passes the minimum and is
  // written as WARN+2.
  logger.Log(static_cast<Level>(6), "dazwischen");
  const std::string all = sink->Contents();
  EXPECT_EQ(sink->Writes(), 3u);
  // Searched for rather than compared whole, since each line starts with its own time.
  EXPECT_NE(all.find("level=WARN msg=laut service=svc\n"), std::string::npos);
  EXPECT_NE(all.find("level=ERROR msg=lauter service=svc\n"), std::string::npos);
  EXPECT_NE(all.find("level=WARN+2 msg=dazwischen service=svc\n"), std::string::npos);
}

// A logger without a sink drops even errors, whether it was default constructed or made from a
// null sink, and a logger derived from it does the same. The logging calls themselves check that
// this does not crash.
TEST(Logger, DefaultConstructedDiscards) {
  const Logger logger;
  EXPECT_FALSE(logger.Enabled(Level::Error));
  logger.Error("nichts", {Attr("n", 1)});
  EXPECT_FALSE(WithComponent(logger, "repository").Enabled(Level::Error));
  EXPECT_FALSE(New(nullptr, "svc", "debug", "text").Enabled(Level::Error));
  New(nullptr, "svc", "debug", "text").Error("nichts");
}

// A level between the names is written as the nearest name at or below it plus the distance: 12 is
// four above Error, so ERROR+4. Below Debug there is no lower name, so -8 counts down from Debug
// as DEBUG-4.
TEST(LevelText, NamesAndOffsets) {
  EXPECT_EQ(levelText(Level::Debug), "DEBUG");
  EXPECT_EQ(levelText(Level::Info), "INFO");
  EXPECT_EQ(levelText(Level::Warn), "WARN");
  EXPECT_EQ(levelText(Level::Error), "ERROR");
  EXPECT_EQ(levelText(static_cast<Level>(-8)), "DEBUG-4");
  EXPECT_EQ(levelText(static_cast<Level>(1)), "INFO+1");
  EXPECT_EQ(levelText(static_cast<Level>(12)), "ERROR+4");
}

TEST(TextLayout, WholeRecord) {
  auto sink = std::make_shared<MemorySink>();
  const Logger logger = WithComponent(New(sink, "brakmor-repo", "warn", "text"), "repository");
  logger.Warn("katalog neu aufgebaut", {Attr("path", "/srv/repo"), Attr("backups", 3), Attr("read_only", false),
                                        Attr("dauer", milliseconds(1500)), Attr("at", sampleInstant()),
                                        Attr("error", Error::Plain("datei \"x\" fehlt"))});
  // Fixed attributes come first, in the order they were added, then those of the call. The instant
  // is cut to milliseconds and keeps its own offset of +01:00, independent of the zone of the
  // process.
  EXPECT_EQ(textWithoutTime(sink->Contents()),
            "level=WARN msg=\"katalog neu aufgebaut\" service=brakmor-repo component=repository path=/srv/repo "
            "backups=3 read_only=false dauer=1.5s at=2024-03-07T23:30:00.123+01:00 error=\"datei \\\"x\\\" fehlt\"\n");
}

TEST(TextLayout, TimeIsLocalWithMilliseconds) {
  const struct {
    const char* zone;
    const char* suffix;
  } cases[] = {{"UTC0", "Z"}, {"CET-1", "+01:00"}, {"<-0330>3:30", "-03:30"}};
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the original zone is back before the next case sets its
    // own.
    ZoneGuard zone(c.zone);
    auto sink = std::make_shared<MemorySink>();
    const Instant before = Instant::NowUtc();
    New(sink, "svc", "info", "text").Info("m");
    const Instant after = Instant::NowUtc();
    std::string time;
    EXPECT_EQ(textWithoutTime(sink->Contents(), &time), "level=INFO msg=m service=svc\n");
    // Stops here when the time field was not recognised: time is then empty and the substr below
    // would throw.
    ASSERT_GE(time.size(), 6u);
    EXPECT_EQ(time.substr(time.size() - std::string_view(c.suffix).size()), c.suffix) << time;
    const Result<Instant> parsed = parseRFC3339(time);
    ASSERT_TRUE(parsed) << time;
    // Millisecond truncation: the written time lies within [before - 1ms, after].
    EXPECT_LE(before.NanosecondsSince(*parsed), 1000000) << time;
    EXPECT_GE(after.NanosecondsSince(*parsed), 0) << time;
  }
}

// A blank, an equals sign, a double quote, a control character, an invalid byte, a no-break space
// or an empty text forces quotes; a printable umlaut does not. A lone backslash does not either
// and is written as it is, although inside quotes a double quote gets a backslash before it. Keys
// follow the same rule.
TEST(TextLayout, QuotingOfValuesAndKeys) {
  const struct {
    Attr attr;
    std::string expected;
  } cases[] = {
      {Attr("path", "/srv/repo"), "path=/srv/repo"},
      {Attr("name", "mit blank"), "name=\"mit blank\""},
      {Attr("eq", "a=b"), "eq=\"a=b\""},
      {Attr("q", "sag \"hi\""), "q=\"sag \\\"hi\\\"\""},
      {Attr("empty", ""), "empty=\"\""},
      {Attr("umlaut", "prüfung"), "umlaut=prüfung"},
      {Attr("backslash", "a\\b"), "backslash=a\\b"},
      {Attr("html", "<a&b>"), "html=<a&b>"},
      {Attr("newline", "a\nb"), "newline=\"a\\nb\""},
      {Attr("tab", "a\tb"), "tab=\"a\\tb\""},
      {Attr("delete", "a\x7f"), "delete=\"a\\x7f\""},
      {Attr("invalid", "a\xff"), "invalid=\"a\\xff\""},
      {Attr("nbsp", "a\u00a0b"), "nbsp=\"a\\u00a0b\""},
      {Attr("mit blank", "v"), "\"mit blank\"=v"},
      {Attr("", "v"), "\"\"=v"},
      {Attr("k=v", "v"), "\"k=v\"=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(textAttribute(c.attr), c.expected + "\n") << c.expected;
  auto sink = std::make_shared<MemorySink>();
  New(sink, "svc", "info", "text").Info("");
  EXPECT_EQ(textWithoutTime(sink->Contents()), "level=INFO msg=\"\" service=svc\n");
}

// Covers the limits of the integer kinds: the largest uint64_t must not pass through a signed
// type. Fractions of a second are cut, not rounded, so 999999999 ns gives .999. The year 10000 is
// written in this layout, while the JSON layout reports a failure for it.
TEST(TextLayout, ValueKinds) {
  const struct {
    Attr attr;
    std::string expected;
  } cases[] = {
      {Attr("literal", "text"), "literal=text"},
      {Attr("count", 3), "count=3"},
      {Attr("negative", int64_t{-7}), "negative=-7"},
      {Attr("small", static_cast<short>(-2)), "small=-2"},
      {Attr("largest", std::numeric_limits<uint64_t>::max()), "largest=18446744073709551615"},
      {Attr("smallest", std::numeric_limits<int64_t>::min()), "smallest=-9223372036854775808"},
      {Attr("yes", true), "yes=true"},
      {Attr("no", false), "no=false"},
      {Attr("days", hours(24 * 30)), "days=720h0m0s"},
      {Attr("mixed", hours(1) + std::chrono::minutes(2) + milliseconds(3500)), "mixed=1h2m3.5s"},
      {Attr("micro", std::chrono::microseconds(1)), "micro=1µs"},
      {Attr("at", sampleInstant()), "at=2024-03-07T23:30:00.123+01:00"},
      {Attr("utc", Instant::FromUnix(0, 999999999)), "utc=1970-01-01T00:00:00.999Z"},
      {Attr("far", Instant::FromCivil({10000, 1, 2, 3, 4, 5, 6000000}, 0)), "far=10000-01-02T03:04:05.006Z"},
      {Attr("zero", Instant()), "zero=0001-01-01T00:00:00.000Z"},
      {Attr("error", Error::Plain("lesen fehlgeschlagen")), "error=\"lesen fehlgeschlagen\""},
  };
  for (const auto& c : cases) EXPECT_EQ(textAttribute(c.attr), c.expected + "\n") << c.expected;
}

// Below one second the largest fitting unit is used with a fraction, so 1500 ns is 1.5µs. From one
// second on the form is hours, minutes and seconds: smaller units stay even when zero (1h0m0s),
// and days are not used. The smallest int64_t has no positive counterpart in its own type, so
// plain negation would overflow; the last case pins its exact digits.
TEST(FormatDuration, CompactForms) {
  const struct {
    nanoseconds duration;
    std::string_view text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(3), "3ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1µs"},
      {nanoseconds(1500), "1.5µs"},
      {milliseconds(2), "2ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {std::chrono::seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {std::chrono::seconds(60), "1m0s"},
      {std::chrono::seconds(3600), "1h0m0s"},
      {hours(1) + std::chrono::minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(24 * 30), "720h0m0s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-3), "-3ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.duration), c.text) << c.duration.count();
}

TEST(JsonLayout, WholeRecord) {
  auto sink = std::make_shared<MemorySink>();
  const Logger logger = WithComponent(New(sink, "brakmor-repo", "debug", "json"), "repository");
  logger.Error("manifest \"a\" übersprungen",
               {Attr("backup_id", "b1"), Attr("n", -5), Attr("ok", true), Attr("dauer", milliseconds(1500)),
                Attr("at", sampleInstant()), Attr("html", "<&>"), Attr("invalid", "a\xff"),
                Attr("error", Error::Plain("kaputt\n"))});
  EXPECT_EQ(jsonWithoutTime(sink->Contents()),
            R"({"level":"ERROR","msg":"manifest \"a\" übersprungen","service":"brakmor-repo",)"
            R"("component":"repository","backup_id":"b1","n":-5,"ok":true,"dauer":1500000000,)"
            R"("at":"2024-03-07T23:30:00.123456789+01:00","html":"\u003c\u0026\u003e","invalid":"a\ufffd",)"
            R"("error":"kaputt\n"})"
            "\n");
}

TEST(JsonLayout, TimesAndKeys) {
  EXPECT_EQ(jsonAttribute(Attr("at", Instant::FromUnix(0, 500000000))), R"("at":"1970-01-01T00:00:00.5Z"})"
                                                                        "\n");
  // With an offset of -7200 seconds the epoch falls on the evening before, 22:00 on 31 December
  // 1969. Without a fraction there is no dot either.
  EXPECT_EQ(jsonAttribute(Attr("at", Instant::FromUnix(0, 0, -7200))), R"("at":"1969-12-31T22:00:00-02:00"})"
                                                                       "\n");
  EXPECT_EQ(jsonAttribute(Attr("", 1)), R"("":1})"
                                        "\n");
  EXPECT_EQ(jsonAttribute(Attr("a\"b", std::numeric_limits<uint64_t>::max())), R"("a\"b":18446744073709551615})"
                                                                               "\n");
  // A year that RFC 3339 cannot hold is written as the text of the failure.
  const Instant far = Instant::FromCivil({10000, 1, 1, 0, 0, 0, 0}, 0);
  const Result<std::string> failure = formatRFC3339(far);
  ASSERT_FALSE(failure);
  std::string expected = R"("far":)";
  // The expected text goes through appendJsonText, so the check does not depend on how the message
  // is worded or escaped.
  appendJsonText(expected, failure.error().Message());
  EXPECT_EQ(jsonAttribute(Attr("far", far)), expected + "}\n");

  // The record time: full precision, trailing zeros removed, local offset.
  ZoneGuard zone("CET-1");
  auto sink = std::make_shared<MemorySink>();
  New(sink, "svc", "info", "json").Info("m");
  std::string time;
  jsonWithoutTime(sink->Contents(), &time);
  EXPECT_EQ(time.substr(time.size() - 6), "+01:00");
  EXPECT_TRUE(parseRFC3339(time)) << time;
}

// With and WithComponent return a new logger and leave the one they were called on unchanged. The
// records are written from the most derived logger back to the first, so an attribute leaking into
// a parent would show in a later line.
TEST(FixedAttributes, OrderAndIndependence) {
  auto sink = std::make_shared<MemorySink>();
  const Logger process = New(sink, "brakmor-repo", "info", "text");
  const Logger repository = WithComponent(process, "repository");
  const Logger backup = repository.With({Attr("backup_id", "b1"), Attr("read_only", true)});
  backup.Info("a", {Attr("k", "v")});
  repository.Info("b");
  process.Info("c");
  Logger copy = process;
  // Assigning the derived logger back to its own variable must not touch process, from which copy
  // was made: record d has no extra attribute.
  copy = copy.With({Attr("extra", 1)});
  process.Info("d");
  copy.Info("e");

  std::vector<std::string> lines;
  const std::string all = sink->Contents();
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    // The piece includes its newline, which textWithoutTime keeps and the expected lines contain.
    lines.push_back(textWithoutTime(all.substr(start, end + 1 - start)));
  }
  const std::vector<std::string> expected = {
      "level=INFO msg=a service=brakmor-repo component=repository backup_id=b1 read_only=true k=v\n",
      "level=INFO msg=b service=brakmor-repo component=repository\n",
      "level=INFO msg=c service=brakmor-repo\n",
      "level=INFO msg=d service=brakmor-repo\n",
      "level=INFO msg=e service=brakmor-repo extra=1\n",
  };
  EXPECT_EQ(lines, expected);

  sink = std::make_shared<MemorySink>();
  WithComponent(New(sink, "brakmor-repo", "info", "json"), "repository").Info("x");
  EXPECT_EQ(jsonWithoutTime(sink->Contents()),
            R"({"level":"INFO","msg":"x","service":"brakmor-repo","component":"repository"})"
            "\n");
}

// A key is secret when it contains one of the secret words anywhere, ignoring case; "windsnow" is
// caught because "dsn" is in it. Case folding reaches beyond ASCII: the Kelvin sign U+212A counts
// as k and U+0130 as i. A word that is interrupted, as in "tok_en" or "api-key", does not match,
// and neither does the sharp s for a double s.
TEST(Redaction, SecretKeys) {
  const struct {
    std::string_view key;
    bool secret;
  } cases[] = {
      {"Password", true},
      {"db_passwort", true},
      {"apiKey", true},
      {"user_token_id", true},
      {"Authorization", true},
      {"credentials", true},
      {"dsn", true},
      {"windsnow", true},
      {"SECRET", true},
      {"API_KEY", true},
      {"private_key_path", true},
      {"PrivateKey", true},
      {"encryption_key", true},
      {"Passphrase", true},
      {"connection_string", true},
      {"recovery_code", true},
      {"api\u212aey", true},
      {"ap\u0130_key", true},
      {"author", false},
      {"pass", false},
      {"key", false},
      {"path", false},
      {"error", false},
      {"tok_en", false},
      {"api-key", false},
      {"pass_word", false},
      {"", false},
      {"d\xffsn", false},
      {"pa\u00dfword", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSecretFieldName(c.key), c.secret) << quote(c.key);
    const std::string key(c.key);
    const std::string written = textAttribute(Attr(key, "geheim"));
    std::string expected;
    appendQuoted(expected, key);
    // appendQuoted always adds quotes, but the logger writes a plain key bare. If the quoted form
    // is just the key between quotes, nothing was escaped and the bare key is expected; "dsn" goes
    // this way, while the key with the invalid byte stays quoted. The empty key keeps its quotes.
    // This shortcut holds because none of the keys above has a blank or an equals sign.
    if (!c.key.empty() && expected == "\"" + key + "\"") expected = key;
    expected += c.secret ? "=[REDACTED]\n" : "=geheim\n";
    EXPECT_EQ(written, expected) << quote(c.key);
  }
}

TEST(Redaction, AppliesToEveryKindAndForm) {
  EXPECT_EQ(textAttribute(Attr("token_count", 5)), "token_count=[REDACTED]\n");
  EXPECT_EQ(textAttribute(Attr("secret_flag", true)), "secret_flag=[REDACTED]\n");
  EXPECT_EQ(jsonAttribute(Attr("Password", "hunter2")), R"("Password":"[REDACTED]"})"
                                                        "\n");
  // The duration would be a bare number here; redacted, it turns into a quoted text.
  EXPECT_EQ(jsonAttribute(Attr("dsn_timeout", milliseconds(5))), R"("dsn_timeout":"[REDACTED]"})"
                                                                 "\n");

  // Fixed attributes are redacted too, while values and messages never are.
  auto sink = std::make_shared<MemorySink>();
  New(sink, "token-service", "info", "text")
      .With({Attr("api_key", "abc")})
      .Warn("password falsch", {Attr("error", "das password ist falsch"), Attr("path", "/token")});
  EXPECT_EQ(textWithoutTime(sink->Contents()),
            "level=WARN msg=\"password falsch\" service=token-service api_key=[REDACTED] "
            "error=\"das password ist falsch\" path=/token\n");
}

// A number under a secret key changes its JSON type to text, so readers of the log cannot rely on
// the type of such a member. Under a harmless key the number stays unquoted.
TEST(Redaction, SecretValueBecomesTextWhateverItsKind) {
  EXPECT_EQ(jsonAttribute(Attr("user_token_id", 42)), R"("user_token_id":"[REDACTED]"})"
                                                      "\n");
  EXPECT_EQ(jsonAttribute(Attr("author", 42)), R"("author":42})"
                                               "\n");
}

TEST(Attr, ConstructorsPickTheNaturalKind) {
  // A literal is a pointer, and C++ prefers turning a pointer into bool over building a string
  // from it, so this case guards against a literal being stored as true.
  EXPECT_TRUE(std::holds_alternative<std::string>(Attr("k", "literal").value));
  EXPECT_TRUE(std::holds_alternative<std::string>(Attr("k", std::string("s")).value));
  EXPECT_TRUE(std::holds_alternative<std::string>(Attr("k", std::string_view("s")).value));
  EXPECT_TRUE(std::holds_alternative<bool>(Attr("k", true).value));
  EXPECT_TRUE(std::holds_alternative<int64_t>(Attr("k", 1).value));
  EXPECT_TRUE(std::holds_alternative<int64_t>(Attr("k", 1L).value));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(Attr("k", std::size_t{1}).value));
  EXPECT_TRUE(std::holds_alternative<Instant>(Attr("k", Instant()).value));
  const Attr duration("k", milliseconds(5));
  ASSERT_TRUE(std::holds_alternative<nanoseconds>(duration.value));
  // Durations are stored in nanoseconds whatever their unit was: 5 ms is 5000000.
  EXPECT_EQ(std::get<nanoseconds>(duration.value).count(), 5000000);
  const Attr error("k", Error::Plain("kaputt"));
  // An error is kept as its message text, not as a kind of its own.
  ASSERT_TRUE(std::holds_alternative<std::string>(error.value));
  EXPECT_EQ(std::get<std::string>(error.value), "kaputt");
}

// Keeps every Write separately so the test can see record boundaries.
class RecordingSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stores a copy of the line, so the sink does not depend on how long the caller's buffer
    // lives.
    writes_.emplace_back(line);
  }
  std::vector<std::string> writes() const {
    // Returns a copy made under the lock, so the caller can walk through it while other threads
    // still write.
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  // Mutable so that the const method writes() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

TEST(Concurrency, OneWholeWritePerRecord) {
  auto sink = std::make_shared<RecordingSink>();
  const Logger logger = WithComponent(New(sink, "svc", "info", "text"), "repository");
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  // Long enough that a record written in pieces, or mixed with another, would break the comparison
  // of head and tail below.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads are running; the rest
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const Logger mine = logger.With({Attr("thread", t)});
      for (int i = 0; i < kRecords; ++i) mine.Info("record", {Attr("i", i), Attr("payload", payload)});
    });
  }
  for (auto& thread : threads) thread.join();

  const std::vector<std::string> writes = sink->writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kRecords));
  const std::string head = "level=INFO msg=record service=svc component=repository thread=";
  const std::string tail = " payload=" + payload + "\n";
  std::vector<int> seen(kThreads, 0);
  for (const std::string& write : writes) {
    const std::string rest = textWithoutTime(write);
    ASSERT_TRUE(rest.starts_with(head) && rest.ends_with(tail)) << write;
    const std::string middle = rest.substr(head.size(), rest.size() - head.size() - tail.size());  // "<t> i=<n>"
    // The middle looks like "3 i=17": one digit for the thread, then " i=" at positions 1 to 3,
    // then the number from position 4. Reading a single digit works only while kThreads is at most
    // 10.
    ASSERT_TRUE(middle.size() > 4 && middle.compare(1, 3, " i=") == 0) << write;
    const int thread = middle[0] - '0';
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << write;
    // Threads may interleave in any way, but each one must appear with 0, 1, 2 and so on, so the
    // counter of the thread gives the number expected next.
    EXPECT_EQ(middle.substr(4), std::to_string(seen[thread]++));  // each thread's records in its own order
  }
}

TEST(StandardErrorSink, WritesRecordToDescriptorTwo) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  // From here until descriptor 2 is restored there must be no further ASSERT: leaving the test
  // early would keep standard error pointed at the pipe.
  ASSERT_EQ(::dup2(pipeFds[1], STDERR_FILENO), STDERR_FILENO);
  // Nothing reads the pipe yet, so the record has to fit into its buffer; a short line like this
  // one does.
  New(StandardErrorSink(), "brakmor-repo", "warn", "text").Warn("auf stderr", {Attr("n", 1)});
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);
  std::string captured;
  char buffer[512];
  // read returns 0 only when no write end is open any more, so descriptor 2 has to be restored and
  // pipeFds[1] closed before this loop, or it would wait forever.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) captured.append(buffer, n);
  ::close(pipeFds[0]);
  EXPECT_EQ(textWithoutTime(captured), "level=WARN msg=\"auf stderr\" service=brakmor-repo n=1\n");
  // Each call returns the same sink, so loggers made separately share it.
  EXPECT_EQ(StandardErrorSink(), StandardErrorSink());
}

}  // namespace
}  // namespace brakmor::logging
