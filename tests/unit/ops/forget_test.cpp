/*
 * Exercises retention from end to end: text spans become calendar arithmetic, a request becomes a
 * plan of what stays and what goes, and the plan is carried out on disk. The fixture writes
 * manifests straight into a scratch repository, rebuilds the catalog from them and reopens the
 * repository with a clock that stands still. Planning results are compared as one line of text per
 * source, so a case shows decisions, reasons and order at once. The repository works through a
 * file system that records its calls and can be told to fail, which lets the tests check the order
 * of writes and what is left after an error. Applying needs a handle that holds the lock and a
 * plan made beforehand.
 */
#include "ops/forget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/catalog.h"
#include "store/layout.h"
#include "store/local_repository.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::ops {
namespace {

using io::FsOp;
using testsupport::exists;

// A text that does not parse is recorded as a failure and yields a default Instant, so the caller
// goes on. ASSERT_TRUE would not compile here, because it returns without a value.
Instant at(const std::string& text) {
  Result<Instant> parsed = parseRFC3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Instant();
}

// "2024-03-07T15:45:02Z" and the like, each to the second, in its offset.
std::string shown(const Instant& instant) { return formatRFC3339Seconds(instant); }

// ---------------------------------------------------------------------------
// Durations of --keep-within.

TEST(RetentionSpan, ParsesTheUnitsInTheirOrder) {
  // The cases pin the edges of the grammar: 90m stays 90 months and is not carried over into
  // years, a zero part is fine as long as another part is not zero, leading zeros are dropped, and
  // nine digits are the longest number accepted.
  const struct {
    std::string text;
    int64_t years, months, days, hours;
  } cases[] = {
      {"30d", 0, 0, 30, 0},     {"36h", 0, 0, 0, 36},
      {"90m", 0, 90, 0, 0},     {"1y2m", 1, 2, 0, 0},
      {"1y2m3d4h", 1, 2, 3, 4}, {"2y", 2, 0, 0, 0},
      {"1y0m", 1, 0, 0, 0},     {"0d1h", 0, 0, 0, 1},
      {"007d", 0, 0, 7, 0},     {"999999999h", 0, 0, 0, 999999999},
  };
  for (const auto& c : cases) {
    Result<RetentionSpan> span = parseRetentionSpan(c.text);
    // This has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(span) << c.text << ": " << span.error().Message();
    EXPECT_EQ(span->Years, c.years) << c.text;
    EXPECT_EQ(span->Months, c.months) << c.text;
    EXPECT_EQ(span->Days, c.days) << c.text;
    EXPECT_EQ(span->Hours, c.hours) << c.text;
  }
}

// Three kinds of refusal are told apart by their message: text outside the grammar, a span that
// adds up to zero, and a number with too many digits.
TEST(RetentionSpan, RefusesAnythingElse) {
  const std::string expected =
      "erwartet wird eine dauer aus zahlen mit den einheiten y (jahre), m (monate), d (tage), h (stunden) in dieser "
      "folge, etwa 30d, 36h, 90m oder 1y2m";
  // Beside missing numbers and unknown units, the list holds units in the wrong order (2m1y,
  // 3h2d), a repeated unit (1d1d), signs, blanks at either end or inside, a trailing number
  // without a unit (1y2) and a letter outside ASCII. The whole text has to match; a valid
  // beginning is not enough.
  for (const std::string text : {"", "30", "d", "30D", "30s", "1w", "2m1y", "1d1d", "3h2d", "-1d", "+1d", " 1d", "1d ",
                                 "1.5d", "1 d", "1dx", "1y2", "ｄ1"}) {
    Result<RetentionSpan> span = parseRetentionSpan(text);
    ASSERT_FALSE(span) << text;
    EXPECT_EQ(span.error().Message(), expected) << text;
  }
  // These are well formed, so they must get past the grammar and fail on their sum.
  for (const std::string text : {"0d", "0y0m0d0h", "00h"}) {
    Result<RetentionSpan> span = parseRetentionSpan(text);
    ASSERT_FALSE(span) << text;
    EXPECT_EQ(span.error().Message(), "die dauer muss länger als null sein") << text;
  }
  // Ten digits are one more than allowed. The limit goes by the number of digits, and 999999999h
  // in the test above is the accepted neighbour.
  Result<RetentionSpan> tooLong = parseRetentionSpan("1000000000d");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "die dauer ist zu lang: höchstens 9 ziffern je einheit");
}

// Where the target month is shorter, the day is cut to its last day: 31 March 2024 less one month
// is 29 February, and in 2023 it is 28 February. The order of the units shows in 1m1d: 31 March
// goes to 29 February and then to the 28th, while taking the day first would go by 30 March and
// end on the 29th.
TEST(RetentionSpan, SubtractsCalendarUnitsInUtcAndCutsTheDayToTheMonth) {
  const struct {
    std::string from;
    std::string span;
    std::string expected;
  } cases[] = {
      {"2024-03-31T12:00:00Z", "1m", "2024-02-29T12:00:00Z"},
      {"2023-03-31T12:00:00Z", "1m", "2023-02-28T12:00:00Z"},
      {"2024-02-29T08:00:00Z", "1y", "2023-02-28T08:00:00Z"},
      {"2024-01-15T00:00:00Z", "1m", "2023-12-15T00:00:00Z"},
      {"2024-05-31T00:00:00Z", "1y2m", "2023-03-31T00:00:00Z"},
      {"2024-03-31T00:00:00Z", "1m1d", "2024-02-28T00:00:00Z"},  // months first, then days
      {"2024-03-10T00:00:00Z", "90m", "2016-09-10T00:00:00Z"},   // m are months
      {"2024-03-10T00:00:00Z", "36h", "2024-03-08T12:00:00Z"},
      {"2024-03-01T00:30:00Z", "1d1h", "2024-02-28T23:30:00Z"},
      // The calendar of UTC: 00:30 at +02:00 is the 30th of April in UTC.
      {"2024-05-01T00:30:00+02:00", "1m", "2024-03-30T22:30:00Z"},
      {"2024-03-10T00:00:00.25Z", "1d", "2024-03-09T00:00:00.25Z"},
  };
  for (const auto& c : cases) {
    Result<RetentionSpan> span = parseRetentionSpan(c.span);
    ASSERT_TRUE(span) << c.span;
    // The start keeps its offset up to this call, so the +02:00 case tests the conversion itself.
    // Counted in local time it would end at 2024-03-31T22:30Z, a day later than expected.
    const Instant result = subtractSpan(at(c.from), *span);
    EXPECT_EQ(result, at(c.expected)) << c.from << " - " << c.span << " gave " << *formatRFC3339(result);
    // The result has to be in UTC even when the start was given with another offset.
    EXPECT_EQ(result.OffsetSeconds(), 0);
  }
}

// ---------------------------------------------------------------------------
// Planning.

// One backup as a case lays it out.
struct Fixture {
  // The cases fill these members by position, so their order is part of every table below; a new
  // member belongs at the end, with a default.
  std::string id;
  std::string completed;
  std::string source = "source-1";
  // The backup this one builds on. It may name a backup that does not exist, which one planning
  // case uses on purpose.
  std::string parent = "";
  // When true, the backup can be restored without its parent, so keeping it does not keep the
  // parent.
  bool selfContained = false;
  // Left empty, no protection date is written to the manifest at all.
  std::string protectedUntil = "";
};

// A plan in a line per source: "source: id=decision(reasons) ...", newest first.
std::string describe(const ForgetPlan& plan) {
  std::string text;
  for (const ForgetSource& source : plan.Sources) {
    text += source.SourceID + ":";
    for (const ForgetBackup& backup : source.Backups) {
      text += " " + backup.Entry.BackupID + (backup.Decision == ForgetDecision::Keep ? "=keep" : "=remove");
      std::vector<std::string> reasons;
      // The lookup below uses at(), which throws for a rule missing here. A new KeepRule therefore
      // fails the tests until it gets a name, instead of vanishing from the text.
      static const std::map<KeepRule, std::string> kNames = {
          {KeepRule::Last, "last"},     {KeepRule::Hourly, "hourly"},   {KeepRule::Daily, "daily"},
          {KeepRule::Weekly, "weekly"}, {KeepRule::Monthly, "monthly"}, {KeepRule::Yearly, "yearly"},
          {KeepRule::Within, "within"}};
      // The rules come out in the order in which the plan lists them, so the expected texts fix
      // that order as well.
      for (KeepRule rule : backup.Rules) reasons.push_back(kNames.at(rule));
      // The remaining reasons follow in a fixed order: named, protected, minimum, then the backups
      // that build on this one. Expected texts have to keep to it.
      if (backup.Named) reasons.push_back("named");
      if (backup.ProtectedUntil) reasons.push_back("protected " + shown(*backup.ProtectedUntil));
      if (backup.MinimumRetentionUntil) reasons.push_back("minimum " + shown(*backup.MinimumRetentionUntil));
      for (const std::string& child : backup.BaseOf) reasons.push_back("base of " + child);
      if (!reasons.empty()) {
        text += "(";
        for (std::size_t i = 0; i < reasons.size(); ++i) text += (i > 0 ? "," : "") + reasons[i];
        text += ")";
      }
    }
    text += "\n";
  }
  return text;
}

// The present for every handle the fixture opens. Protection dates and the minimum retention are
// measured against it, while the keep rules look at completion times alone; that is why the weekly
// case can use dates later than this.
constexpr std::string_view kNow = "2024-06-01T00:00:00Z";

// Holds one repository handle at a time. A test calls make() first, which leaves a locked handle
// in repo_, and calls open() again when it wants a new handle or one without the lock.
class ForgetTest : public testsupport::RepositoryFixture {
 protected:
  void TearDown() override {
    // The handle is null when a test ended before make() got as far as opening one.
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
  }
  // Lays out the given backups and the catalog that goes with them. Manifests are written as files
  // rather than through a backup run, so parents, dates and protection can take values a real run
  // would not produce, such as two backups naming each other as parent.
  void make(const std::vector<Fixture>& backups, const store::CreateOptions& options = {}) {
    createRepository(options);
    for (const Fixture& b : backups) {
      // Each backup has a chunk of its own and one that all of them share.
      store::Manifest m = testsupport::buildManifest(b.id, {{"/daten/" + b.id, {"inhalt " + b.id, "geteilt"}}});
      m.CompletedAt = at(b.completed);
      m.StartedAt = m.CompletedAt;
      m.Source.SourceID = b.source;
      m.Source.SourceName = "Name " + b.source;
      m.ParentBackupID = b.parent;
      m.SelfContainedRestore = b.selfContained;
      // The date is set before sealing, so that the sealed manifest contains it.
      if (!b.protectedUntil.empty()) m.ImmutableUntil = at(b.protectedUntil);
      testsupport::storeChunk(root_, "inhalt " + b.id);
      testsupport::storeChunk(root_, "geteilt");
      // Sealing comes after the last change to the manifest and directly before writing; a field
      // changed later would not be covered by it.
      testsupport::sealManifest(m);
      testsupport::writeManifestFile(root_, m);
    }
    // Rebuilding needs an open handle and has to wait until all manifests are on disk, since the
    // catalog is made from them.
    open();
    ASSERT_TRUE(repo_->RebuildCatalog(ctx_));
    // The apply test compares the whole log text, so lines from the rebuild must not be in it. The
    // second open gives the test a new handle and an empty record of calls.
    restartLog();
    open();
  }
  // Replaces the current handle. The old one is closed before the new one asks for the lock, so
  // the two do not compete for it. Without the lock, planning is still possible but applying is
  // refused.
  store::LocalRepository& open(bool locked = true) {
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
    const Instant now = at(std::string(kNow));
    // The clock captures the instant by value and returns the same one on every call, so results
    // do not depend on when the test runs.
    repo_ = handle(descriptor_, [now] { return now; });
    if (locked) {
      EXPECT_TRUE(repo_->acquireLock());
    }
    // Comes last, so that the calls made for opening and locking are not counted. Tests that
    // expect no call at all, or fail the first call of a kind, start from here.
    fs_.ClearCalls();
    return *repo_;
  }
  Result<ForgetPlan> plan(const ForgetRequest& request) { return planForget(ctx_, *repo_, request); }
  // A flag that cannot be read counts as not protected, so a test expecting protection fails in
  // that case too.
  bool protectedFile(const std::string& path) {
    Result<bool> set = fs_.IsImmutable(path);
    return set && *set;
  }

  std::unique_ptr<store::LocalRepository> repo_;
};

// Builds a request made of rules alone. The list of backups stays empty, because a request with
// both is refused.
ForgetRequest keep(std::function<void(ForgetPolicy&)> set) {
  ForgetRequest request;
  set(request.Policy);
  return request;
}

// Builds a request made of identifiers alone, passed on with their order and duplicates intact.
ForgetRequest named(std::vector<std::string> ids) {
  ForgetRequest request;
  request.Backups = std::move(ids);
  return request;
}

// The text has to be a span that parses, since the result is dereferenced directly.
ForgetRequest within(const std::string& text) {
  ForgetRequest request;
  request.Policy.Within = *parseRetentionSpan(text);
  return request;
}

// One row of the planning table. The name becomes part of the test's name, so it has to be unique
// in the suite and free of blanks and punctuation.
struct PlanCase {
  std::string name;
  std::vector<Fixture> backups;
  ForgetRequest request;
  std::string expected;
  // A negative number means the count is not compared; the row then relies on the expected text.
  int64_t kept = -1;
  int64_t removed = -1;
  // Compared in every row, so a row that leaves it out states that the list is empty.
  std::vector<std::string> namedButKept{};
  // Whole days, turned into hours for the repository's options; zero stands for no minimum.
  int64_t minimumRetentionDays = 0;
};

class ForgetPlanCases : public ForgetTest, public ::testing::WithParamInterface<PlanCase> {};

// Makes the row's repository, plans once and compares the decisions, then checks that planning
// left the disk as it was.
TEST_P(ForgetPlanCases, Decide) {
  const PlanCase& c = GetParam();
  store::CreateOptions options;
  options.MinimumRetention = std::chrono::hours(24 * c.minimumRetentionDays);
  make(c.backups, options);
  // Taken before planning and compared byte for byte at the end. This also notices a write made in
  // place, which the list of calls below does not look for.
  const std::string before = testsupport::readFile(repo_->catalogPath()).value_or("");
  Result<ForgetPlan> planned = plan(c.request);
  ASSERT_TRUE(planned) << planned.error().Message();
  EXPECT_EQ(describe(*planned), c.expected);
  if (c.kept >= 0) {
    EXPECT_EQ(planned->Kept, c.kept);
  }
  if (c.removed >= 0) {
    EXPECT_EQ(planned->Removed, c.removed);
  }
  EXPECT_EQ(planned->NamedButKept, c.namedButKept);
  EXPECT_EQ(refusalOf(*planned).has_value(), c.namedButKept.empty());
  // Planning changes nothing: no file is written or removed.
  for (const io::FsCall& call : fs_.Calls()) {
    // These are the calls a change would need: a temporary file, a rename over the target, a
    // removal, or a changed attribute.
    EXPECT_TRUE(call.op != FsOp::kRename && call.op != FsOp::kRemove && call.op != FsOp::kCreateTemporary &&
                call.op != FsOp::kSetFlags)
        << call.path;
  }
  EXPECT_EQ(testsupport::readFile(repo_->catalogPath()).value_or(""), before);
}

// Several rows sit exactly on a boundary. A protection or minimum retention that ends at the very
// instant of now no longer holds, one second later it does: with 30 days, 2024-05-02T00:00:00Z may
// go and 00:00:01Z stays. Within includes its far end. Hours, days, weeks, months and years are
// those of UTC, periods without a backup use up no count, and backups of the same instant are
// ordered by ascending identifier.
INSTANTIATE_TEST_SUITE_P(
    Rules, ForgetPlanCases,
    ::testing::Values(
        PlanCase{"KeepLastCountsPerSource",
                 {{"a1", "2024-05-01T10:00:00Z"},
                  {"a2", "2024-05-02T10:00:00Z"},
                  {"a3", "2024-05-03T10:00:00Z"},
                  {"b1", "2024-05-04T10:00:00Z", "source-0"},
                  {"b2", "2024-05-05T10:00:00Z", "source-0"}},
                 keep([](ForgetPolicy& p) { p.Last = 2; }),
                 "source-0: b2=keep(last) b1=keep(last)\nsource-1: a3=keep(last) a2=keep(last) a1=remove\n",
                 4,
                 1},
        PlanCase{"SameInstantGoesByIdentifier",
                 {{"z", "2024-05-01T12:00:00+02:00"}, {"y", "2024-05-01T10:00:00Z"}},
                 keep([](ForgetPolicy& p) { p.Last = 1; }),
                 "source-1: y=keep(last) z=remove\n"},
        PlanCase{"HourlyKeepsTheNewestOfEachHour",
                 {{"h1", "2024-05-01T10:05:00Z"},
                  {"h2", "2024-05-01T10:40:00Z"},
                  {"h3", "2024-05-01T11:10:00Z"},
                  {"h4", "2024-05-01T12:30:00Z"},
                  {"h5", "2024-05-01T12:50:00Z"}},
                 keep([](ForgetPolicy& p) { p.Hourly = 2; }),
                 "source-1: h5=keep(hourly) h4=remove h3=keep(hourly) h2=remove h1=remove\n"},
        PlanCase{"DailyCountsOnlyDaysThatHaveABackupInUtc",
                 // 00:30 at +01:00 is still the 7th in UTC.
                 {{"d1", "2024-03-01T12:00:00Z"},
                  {"d2", "2024-03-07T09:00:00Z"},
                  {"d3", "2024-03-08T00:30:00+01:00"},
                  {"d4", "2024-03-08T01:30:00+01:00"}},
                 keep([](ForgetPolicy& p) { p.Daily = 3; }),
                 "source-1: d4=keep(daily) d3=keep(daily) d2=remove d1=keep(daily)\n"},
        PlanCase{"WeeklyGoesByIsoWeeksAcrossTheYear",
                 // Sun 2024-12-29 is 2024-W52; Mon 2024-12-30 to Sun 2025-01-05 is 2025-W01.
                 {{"w1", "2024-12-23T08:00:00Z"},
                  {"w2", "2024-12-29T23:59:59Z"},
                  {"w3", "2024-12-30T00:00:00Z"},
                  {"w4", "2025-01-05T23:00:00Z"},
                  {"w5", "2025-01-06T00:00:00Z"}},
                 keep([](ForgetPolicy& p) { p.Weekly = 3; }),
                 "source-1: w5=keep(weekly) w4=keep(weekly) w3=remove w2=keep(weekly) w1=remove\n"},
        PlanCase{"MonthlyAndYearlyAtTheirBoundaries",
                 {{"m1", "2022-06-01T00:00:00Z"},
                  {"m2", "2023-01-01T00:00:00Z"},
                  {"m3", "2023-12-31T23:59:59Z"},
                  {"m4", "2024-01-01T00:00:00Z"},
                  {"m5", "2024-02-29T23:00:00Z"},
                  {"m6", "2024-03-01T00:00:00+01:00"}},  // still February in UTC
                 keep([](ForgetPolicy& p) {
                   // The two newest months with a backup are February and January 2024. m5 and m6
                   // both fall on 2024-02-29T23:00Z, so the identifier decides and m5 stands for
                   // February.
                   p.Monthly = 2;
                   // Counted apart from the months: m5 stands for 2024, m3 for 2023 and m1 for
                   // 2022, while m2 is an older backup of 2023 and goes.
                   p.Yearly = 3;
                 }),
                 "source-1: m5=keep(monthly,yearly) m6=remove m4=keep(monthly) m3=keep(yearly) m2=remove "
                 "m1=keep(yearly)\n"},
        PlanCase{"WithinGoesBackFromTheNewestOfTheSourceByCalendarMonths",
                 {{"a1", "2024-02-29T11:59:59Z"},
                  {"a2", "2024-02-29T12:00:00Z"},
                  {"a3", "2024-03-31T12:00:00Z"},
                  {"b1", "2023-01-01T00:00:00Z", "source-2"},
                  {"b2", "2023-01-31T00:00:00Z", "source-2"}},
                 within("1m"),
                 "source-1: a3=keep(within) a2=keep(within) a1=remove\nsource-2: b2=keep(within) "
                 "b1=keep(within)\n"},
        PlanCase{"RulesAddUpAndEachIsNamed",
                 {{"r1", "2024-05-01T10:00:00Z"}, {"r2", "2024-05-02T10:00:00Z"}, {"r3", "2024-05-02T11:00:00Z"}},
                 keep([](ForgetPolicy& p) {
                   // The three rules do not share a count. r3 satisfies all of them, and the daily
                   // rule still has one day left, which r1 fills.
                   p.Last = 1;
                   p.Daily = 2;
                   // One hour back from r3 at 11:00 is 10:00, the exact instant of r2, so this
                   // rule alone saves r2.
                   p.Within = *parseRetentionSpan("1h");
                 }),
                 "source-1: r3=keep(last,daily,within) r2=keep(within) r1=keep(daily)\n"},
        PlanCase{"AProtectionDateAfterNowKeepsWhatTheRulesDrop",
                 {{"p1", "2024-01-01T00:00:00Z", "source-1", "", false, "2024-06-01T00:00:01Z"},
                  {"p2", "2024-01-02T00:00:00Z", "source-1", "", false, "2024-06-01T00:00:00Z"},  // ends now
                  {"p3", "2024-01-03T00:00:00+02:00", "source-1", "", false, "2024-05-31T23:59:59Z"},
                  {"p4", "2024-01-04T00:00:00Z", "source-1", "", false, "2024-06-01T08:00:00+09:00"},  // 23:00 UTC
                  {"p5", "2024-01-05T00:00:00Z"}},
                 keep([](ForgetPolicy& p) { p.Last = 1; }),
                 "source-1: p5=keep(last) p4=remove p3=remove p2=remove p1=keep(protected 2024-06-01T00:00:01Z)\n"},
        PlanCase{"TheMinimumRetentionKeepsWhatIsYoungerFromItsCompletion",
                 {{"n1", "2024-05-02T00:00:00Z"},       // 30 days end exactly now
                  {"n2", "2024-05-02T00:00:01+01:00"},  // one hour earlier in UTC
                  {"n3", "2024-05-02T00:00:01Z"},
                  {"n4", "2024-05-20T00:00:00Z"}},
                 keep([](ForgetPolicy& p) { p.Last = 1; }),
                 "source-1: n4=keep(last,minimum 2024-06-19T00:00:00Z) n3=keep(minimum 2024-06-01T00:00:01Z) "
                 "n1=remove n2=remove\n",
                 2,
                 2,
                 {},
                 30},
        PlanCase{"AKeptBackupKeepsItsBasesFromParentToParent",
                 {{"base", "2024-05-01T00:00:00Z"},
                  {"other", "2024-05-01T12:00:00Z"},
                  {"inc1", "2024-05-02T00:00:00Z", "source-1", "base"},
                  {"inc2", "2024-05-03T00:00:00Z", "source-1", "inc1"},
                  {"inc3", "2024-05-04T00:00:00Z", "source-1", "inc2"}},
                 keep([](ForgetPolicy& p) { p.Last = 2; }),
                 "source-1: inc3=keep(last) inc2=keep(last,base of inc3) inc1=keep(base of inc2) "
                 "other=remove base=keep(base of inc1)\n",
                 4,
                 1},
        PlanCase{"ASelfContainedBackupNeedsNoBase",
                 {{"full", "2024-05-01T00:00:00Z"},
                  {"mid", "2024-05-02T00:00:00Z", "source-1", "full", true},
                  {"top", "2024-05-03T00:00:00Z", "source-1", "mid"},
                  {"alone", "2024-05-04T00:00:00Z", "source-1", "top", true}},
                 keep([](ForgetPolicy& p) { p.Last = 1; }),
                 "source-1: alone=keep(last) top=remove mid=remove full=remove\n"},
        PlanCase{"TheChainStopsAtASelfContainedBase",
                 {{"full", "2024-05-01T00:00:00Z"},
                  {"mid", "2024-05-02T00:00:00Z", "source-1", "full", true},
                  {"top", "2024-05-03T00:00:00Z", "source-1", "mid"}},
                 keep([](ForgetPolicy& p) { p.Last = 1; }),
                 "source-1: top=keep(last) mid=keep(base of top) full=remove\n"},
        PlanCase{"BasesAcrossSourcesAndParentsNotThereAreFollowedAsFarAsTheyGo",
                 {{"x", "2024-05-01T00:00:00Z", "source-a"},
                  {"y", "2024-05-02T00:00:00Z", "source-b", "x"},
                  {"z", "2024-05-03T00:00:00Z", "source-b", "gone"},
                  {"loop1", "2024-05-04T00:00:00Z", "source-c", "loop2"},
                  {"loop2", "2024-05-05T00:00:00Z", "source-c", "loop1"}},
                 keep([](ForgetPolicy& p) { p.Last = 2; }),
                 "source-a: x=keep(last,base of y)\nsource-b: z=keep(last) y=keep(last)\n"
                 "source-c: loop2=keep(last,base of loop1) loop1=keep(last,base of loop2)\n"},
        PlanCase{"NamedBackupsGoTheOthersStay",
                 {{"a", "2024-05-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}, {"c", "2024-05-03T00:00:00Z"}},
                 named({"a", "c", "a"}),
                 "source-1: c=remove(named) b=keep a=remove(named)\n",
                 1,
                 2},
        PlanCase{"ANamedBackupThatMustStayRefusesTheWholeRequest",
                 {{"a", "2024-05-01T00:00:00Z"},
                  {"b", "2024-05-02T00:00:00Z", "source-1", "", false, "2030-01-01T00:00:00Z"},
                  {"c", "2024-05-03T00:00:00Z", "source-1", "a"}},
                 named({"a", "b"}),
                 "source-1: c=keep b=keep(named,protected 2030-01-01T00:00:00Z) a=keep(named,base of c)\n",
                 3,
                 0,
                 {"a", "b"}},
        PlanCase{"NamingAChainWithItsTopRemovesItAll",
                 {{"a", "2024-05-01T00:00:00Z"},
                  {"b", "2024-05-02T00:00:00Z", "source-1", "a"},
                  {"c", "2024-05-03T00:00:00Z"}},
                 named({"a", "b"}),
                 "source-1: c=keep b=remove(named) a=remove(named)\n"}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// The empty and the mixed request are refused from their contents alone. Unknown identifiers are a
// different matter, and they are tried after the check on the calls.
TEST_F(ForgetTest, RefusesAnEmptyAMixedOrAnUnknownRequestWithoutLookingAtAnything) {
  make({{"a", "2024-05-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}});
  Result<ForgetPlan> empty = plan(ForgetRequest{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrNoForgetRule));
  EXPECT_EQ(empty.error().Message(),
            "keine regel angegeben: forget braucht --backup <id> oder mindestens eine --keep-regel; ohne regel wird "
            "nichts entfernt");
  ForgetRequest mixed = keep([](ForgetPolicy& p) { p.Last = 1; });
  mixed.Backups = {"a"};
  Result<ForgetPlan> both = plan(mixed);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Is(ErrMixedForgetRequest));
  // Covers both refusals above, since make() ended with an empty record.
  EXPECT_TRUE(fs_.Calls().empty());

  // All unknown identifiers are reported together, sorted and without the known a. "../b" is taken
  // as an identifier like the others: it does not lead to b, although b exists.
  Result<ForgetPlan> unknown = plan(named({"a", "nirgends", "../b", "auch-nicht"}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(store::ErrBackupNotFound));
  EXPECT_EQ(unknown.error().Message(),
            "es wurde nichts entfernt: das backup ist im repository nicht vorhanden (kennungen ../b, auch-nicht, "
            "nirgends)");
  // A single unknown identifier gets the singular wording.
  Result<ForgetPlan> one = plan(named({"x"}));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(),
            "es wurde nichts entfernt: das backup ist im repository nicht vorhanden (kennung x)");
}

TEST_F(ForgetTest, TheManifestsProtectionCountsWhereTheCatalogKnowsNone) {
  make({{"base", "2024-04-01T00:00:00Z"},
        {"old", "2024-04-02T00:00:00Z", "source-1", "base"},
        {"new", "2024-05-01T00:00:00Z"}});
  // The catalog row says nothing of a protection that the manifest, written
  // anew, now carries: the manifest is the truth, the catalog no protected file.
  store::Manifest m = testsupport::buildManifest("old", {{"/daten/old", {"inhalt old", "geteilt"}}});
  // The times, the parent and the source name repeat what make() wrote, so the difference that
  // matters is the protection date.
  m.CompletedAt = at("2024-04-02T00:00:00Z");
  m.StartedAt = m.CompletedAt;
  m.ParentBackupID = "base";
  m.Source.SourceName = "Name source-1";
  m.ImmutableUntil = at("2025-01-01T00:00:00+01:00");
  testsupport::sealManifest(m);
  testsupport::writeManifestFile(root_, m);

  // The rule drops old, and a backup about to go has its manifest read; that is where the date is
  // found. Keeping old then keeps base too, so the bases have to be worked out after this reading.
  Result<ForgetPlan> planned = plan(keep([](ForgetPolicy& p) { p.Last = 1; }));
  ASSERT_TRUE(planned) << planned.error().Message();
  EXPECT_EQ(describe(*planned),
            "source-1: new=keep(last) old=keep(protected 2025-01-01T00:00:00+01:00) base=keep(base of old)\n");
  EXPECT_EQ(planned->Removed, 0);
}

TEST_F(ForgetTest, AMinimumRetentionBeyondAnyCalendarKeepsEverything) {
  make({{"a", "2024-05-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}});
  // Added to any completion time after 1970, this many seconds overflows a signed 64-bit count.
  // The plan has to treat the end as lying beyond now instead of wrapping round into the past,
  // where everything would be free to go.
  descriptor_.MinimumRetentionSeconds = INT64_MAX;
  // The changed descriptor takes effect through a new handle.
  open();
  Result<ForgetPlan> planned = plan(keep([](ForgetPolicy& p) { p.Last = 1; }));
  ASSERT_TRUE(planned) << planned.error().Message();
  EXPECT_EQ(planned->Removed, 0);
  // The end is still given as a reason, even though the true date cannot be represented.
  for (const ForgetBackup& backup : planned->Sources.at(0).Backups) EXPECT_TRUE(backup.MinimumRetentionUntil);
}

TEST_F(ForgetTest, AManifestAboutToGoThatCannotBeReadStopsThePlan) {
  make({{"a", "2024-05-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}, {"c", "2024-05-03T00:00:00Z"}});
  // a is one of the two backups the rule drops, so its manifest has to be read. Failing by path
  // hits this file whatever the order of reading is.
  fs_.FailPath(FsOp::kReadFile, repo_->manifestPath("a"), EIO);
  Result<ForgetPlan> planned = plan(keep([](ForgetPolicy& p) { p.Last = 1; }));
  ASSERT_FALSE(planned);
  // rfind with position 0 tests for a beginning. The rest of the message is the cause from below
  // and is left open, as in the similar checks further down.
  EXPECT_EQ(planned.error().Message().rfind("es wurde nichts entfernt: das manifest von a ist nicht lesbar: ", 0), 0u)
      << planned.error().Message();
  // Without this, a would still fail and the test could not show that b's damage is noticed by
  // itself.
  fs_.ClearFaults();

  // Damaged after the catalog was made: the names agree, the bytes do not.
  testsupport::writeRawManifestFile(root_, "b", "{ kaputt");
  planned = plan(keep([](ForgetPolicy& p) { p.Last = 1; }));
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().Message().rfind("es wurde nichts entfernt: das manifest von b ist nicht lesbar: ", 0), 0u)
      << planned.error().Message();
  // A kept one is not read at all: naming only c works.
  EXPECT_TRUE(plan(named({"c"})));
}

// ---------------------------------------------------------------------------
// Applying.

TEST_F(ForgetTest, ApplyWritesTheCatalogFirstThenRemovesEachManifestAndFlushesTheirFolder) {
  make({{"a", "2024-05-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}, {"c", "2024-05-03T00:00:00Z"}});
  Result<ForgetPlan> planned = plan(keep([](ForgetPolicy& p) { p.Last = 1; }));
  ASSERT_TRUE(planned);
  // Drops the reads made by planning, so that the record holds the calls of applying alone.
  fs_.ClearCalls();
  Result<int64_t> removed = applyForget(ctx_, *repo_, *planned);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2);

  const std::string manifests = store::joinPath(root_, store::kManifestsDirectory);
  std::vector<std::string> steps;
  for (const io::FsCall& call : fs_.Calls()) {
    // The catalog is replaced by renaming a finished file over it, so the rename with this target
    // is the moment the new catalog takes effect.
    if (call.op == FsOp::kRename && call.target == repo_->catalogPath()) steps.push_back("catalog");
    // The extra one skips the separator after the folder, leaving the bare file name.
    if (call.op == FsOp::kRemove) steps.push_back("remove " + call.path.substr(manifests.size() + 1));
    if (call.op == FsOp::kSyncDirectory && call.path == manifests) steps.push_back("flush manifests");
  }
  // The order matters when the run breaks off: a manifest without a catalog entry is taken back in
  // by the next load, whereas removing files first would leave entries that point at nothing. The
  // folder is flushed once, after the last removal.
  EXPECT_EQ(steps, (std::vector<std::string>{"catalog", "remove b.manifest.json", "remove a.manifest.json",
                                             "flush manifests"}));
  EXPECT_FALSE(exists(repo_->manifestPath("a")));
  EXPECT_FALSE(exists(repo_->manifestPath("b")));
  EXPECT_TRUE(exists(repo_->manifestPath("c")));
  Result<store::Catalog> catalog = repo_->Catalog(ctx_);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->Entries.size(), 1u);
  EXPECT_EQ(catalog->Entries[0].BackupID, "c");
  // One line per removed backup, newest first like the plan. The kept c does not appear.
  EXPECT_EQ(log(),
            "level=INFO msg=\"backup entfernt\" service=brakmor-repo component=repository backup_id=b "
            "source_id=source-1 completed_at=2024-05-02T00:00:00.000Z\n"
            "level=INFO msg=\"backup entfernt\" service=brakmor-repo component=repository backup_id=a "
            "source_id=source-1 completed_at=2024-05-01T00:00:00.000Z\n");
}

TEST_F(ForgetTest, ApplyRefusesWithoutTheLockAndARefusedPlan) {
  make({{"a", "2024-05-01T00:00:00Z", "source-1", "", false, "2030-01-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}});
  // Planning succeeds even though a must stay, because the caller needs the plan to show the
  // reason. It is applying that refuses, and b stays as well although nothing holds it.
  Result<ForgetPlan> refused = plan(named({"a", "b"}));
  ASSERT_TRUE(refused);
  Result<int64_t> applied = applyForget(ctx_, *repo_, *refused);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(),
            "es wurde nichts entfernt: das genannte backup a muss bleiben (der grund steht in der tabelle)");

  Result<ForgetPlan> planned = plan(named({"b"}));
  ASSERT_TRUE(planned);
  // The plan for b is sound, so the missing lock is the one thing that can stop it. The plan is
  // separate from the handle and survives the reopening.
  open(/*locked=*/false);
  applied = applyForget(ctx_, *repo_, *planned);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), "forget verlangt eine schreibsperre; das repository wurde nur lesend geöffnet");
  EXPECT_TRUE(exists(repo_->manifestPath("a")));
  EXPECT_TRUE(exists(repo_->manifestPath("b")));
}

TEST_F(ForgetTest, NothingIsRemovedWhenTheCatalogCannotBeWrittenOrTheCommandIsStoppedBeforeIt) {
  make({{"a", "2024-05-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}});
  const std::string catalogBefore = testsupport::readFile(repo_->catalogPath()).value_or("");
  Result<ForgetPlan> planned = plan(named({"a"}));
  ASSERT_TRUE(planned);

  // The first rename is that of the catalog, which comes before any removal, so a full disk here
  // must leave all manifests in place.
  fs_.FailCall(FsOp::kRename, 1, ENOSPC);
  Result<int64_t> applied = applyForget(ctx_, *repo_, *planned);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message().rfind("es wurde nichts entfernt: ", 0), 0u) << applied.error().Message();
  fs_.ClearFaults();

  // Cancelling comes second because the context stays cancelled for the rest of the test.
  ctx_.Cancel();
  applied = applyForget(ctx_, *repo_, *planned);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().Is(ErrCanceled));

  // Checked once for both attempts: neither may have touched the catalog or a manifest.
  EXPECT_EQ(testsupport::readFile(repo_->catalogPath()).value_or(""), catalogBefore);
  EXPECT_TRUE(exists(repo_->manifestPath("a")));
  EXPECT_TRUE(exists(repo_->manifestPath("b")));
}

TEST_F(ForgetTest, AManifestThatCannotBeRemovedAfterTheCatalogIsTakenBackInByTheNextLoad) {
  make({{"a", "2024-05-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}, {"c", "2024-05-03T00:00:00Z"}});
  Result<ForgetPlan> planned = plan(named({"a", "b"}));
  ASSERT_TRUE(planned);
  // b is newer than a and so is removed first. Its failure comes before a's turn, which shows that
  // the remaining removals are still tried.
  fs_.FailPath(FsOp::kRemove, repo_->manifestPath("b"), EACCES);
  Result<int64_t> applied = applyForget(ctx_, *repo_, *planned);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message().rfind("das manifest von b konnte nicht entfernt werden; der katalog nimmt das "
                                            "backup beim nächsten lesen wieder auf, forget kann wiederholt werden: ",
                                            0),
            0u)
      << applied.error().Message();
  // The others were removed all the same.
  EXPECT_FALSE(exists(repo_->manifestPath("a")));
  EXPECT_TRUE(exists(repo_->manifestPath("b")));
  fs_.ClearFaults();
  restartLog();
  // A new handle stands for the next command, which reads the catalog and the folder afresh.
  open();
  Result<store::Catalog> catalog = repo_->Catalog(ctx_);
  ASSERT_TRUE(catalog);
  // b is back from its manifest. a is gone from both places, so it is neither listed nor reported
  // as missing.
  ASSERT_EQ(catalog->Entries.size(), 2u);
  EXPECT_EQ(catalog->Entries[0].BackupID, "c");
  EXPECT_EQ(catalog->Entries[1].BackupID, "b");
  EXPECT_TRUE(catalog->MissingManifests.empty());
  // Taking an entry back in is not silent: the mismatch between catalog and manifests is logged.
  EXPECT_NE(log().find("der katalog stimmt nicht mit den manifesten überein"), std::string::npos) << log();
}

// The attribute is lifted only from what goes, and put back when the
// removal cannot go ahead. Needs a file system with attributes and the
// privilege to set them (the tests run as root on ext4 under /tmp).
TEST_F(ForgetTest, OnAnImmutableRepositoryTheAttributeIsLiftedFirstAndPutBackOnAFailure) {
  store::CreateOptions hardened;
  hardened.Kind = std::string(store::kRepositoryKindHardenedLinux);
  make({{"a", "2024-05-01T00:00:00Z"}, {"b", "2024-05-02T00:00:00Z"}, {"c", "2024-05-03T00:00:00Z"}}, hardened);
  for (const std::string id : {"a", "b", "c"}) {
    // The fixture writes plain files, so the test sets the attribute itself. Where the file system
    // or the privileges do not allow it, the test fails rather than being skipped.
    Status set = fs_.SetImmutable(repo_->manifestPath(id), true);
    ASSERT_TRUE(set) << "this test needs a file system with the immutable attribute and CAP_LINUX_IMMUTABLE: "
                     << set.error().Message();
  }
  const std::string catalogBefore = testsupport::readFile(repo_->catalogPath()).value_or("");
  Result<ForgetPlan> planned = plan(named({"a", "b"}));
  ASSERT_TRUE(planned);

  // b is lifted first (newest first), a fails: b is protected again.
  fs_.ClearCalls();
  // The first change of flags lifts b and the second, for a, fails. The call that protects b again
  // comes after that and has to go through.
  fs_.FailCall(FsOp::kSetFlags, 2, EPERM);
  Result<int64_t> applied = applyForget(ctx_, *repo_, *planned);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message().rfind(
                "es wurde nichts entfernt: der schutz des manifests von a liess sich nicht aufheben: ", 0),
            0u)
      << applied.error().Message();
  fs_.ClearFaults();
  for (const std::string id : {"a", "b", "c"}) EXPECT_TRUE(protectedFile(repo_->manifestPath(id))) << id;
  // The attributes are lifted before the catalog is written, so a failure there leaves the catalog
  // as it was.
  EXPECT_EQ(testsupport::readFile(repo_->catalogPath()).value_or(""), catalogBefore);

  // The catalog cannot be written: lifted ones are put back as well.
  fs_.ClearCalls();
  // By now both attributes are lifted, which makes this the later of the two points where they
  // have to be restored. The plan can be used again because the failed attempt changed nothing.
  fs_.FailCall(FsOp::kRename, 1, ENOSPC);
  ASSERT_FALSE(applyForget(ctx_, *repo_, *planned));
  fs_.ClearFaults();
  for (const std::string id : {"a", "b"}) EXPECT_TRUE(protectedFile(repo_->manifestPath(id))) << id;

  // With the faults cleared, the same plan goes through, which also shows that the two failures
  // left nothing behind that blocks a retry.
  applied = applyForget(ctx_, *repo_, *planned);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, 2);
  EXPECT_FALSE(exists(repo_->manifestPath("a")));
  EXPECT_FALSE(exists(repo_->manifestPath("b")));
  // c was not named, so its attribute has to be in place after all three attempts.
  EXPECT_TRUE(protectedFile(repo_->manifestPath("c")));
}

}  // namespace
}  // namespace brakmor::ops
