// Instants: calendar arithmetic, RFC 3339 text both ways, equality and order
// by the point in time alone, the local offset and clock readings.
#include "base/instant.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/text.h"

namespace brakmor {
namespace {

// The digits are wall-clock time in the given offset, not UTC: 15:45:02 with 3600 is the same
// point as 14:45:02 with 0.
Instant at(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanosecond = 0,
           int32_t offsetSeconds = 0) {
  return Instant::FromCivil({year, month, day, hour, minute, second, nanosecond}, offsetSeconds);
}

// A formatting error is recorded without ending the test, and the empty string returned then fails
// the caller's comparison too, so no missing value is dereferenced.
std::string format(const Instant& instant) {
  auto text = formatRFC3339(instant);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.has_value() ? *text : std::string();
}

TEST(Instant, ZeroInstant) {
  const Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), Instant::kZeroUnixSeconds);
  EXPECT_EQ(zero, at(1, 1, 1, 0, 0, 0));
  EXPECT_EQ(format(zero), "0001-01-01T00:00:00Z");
  // The same point shown in another offset is still the zero instant.
  EXPECT_TRUE(zero.In(3600).IsZero());
  // The zero instant is the start of year 1, not the Unix epoch; a zero second count alone must
  // not pass for it.
  EXPECT_FALSE(Instant::FromUnix(0, 0).IsZero());
}

// The bounds are 1600-01-01 and 2500-12-31 as days from 1970-01-01. They take in century years
// with a leap day (1600, 2000, 2400) and without one (1700, 1900, 2100), and several hundred years
// of negative seconds.
TEST(Instant, CivilDatesAgreeWithTheCLibrary) {
  // Every day from 1600 to 2500, against timegm as an independent reckoning.
  for (int64_t days = -135140; days <= 193943; ++days) {
    // A time inside the day shows whether division rounds down before 1970: day -1 gives -41104
    // seconds, which must read as 1969-12-31 12:34:56 and not as a negative time on 1970-01-01.
    const int64_t seconds = days * 86400 + 45296;  // 12:34:56
    const Instant instant = Instant::FromUnix(seconds, 7);
    const CivilTime civil = instant.Civil();
    // tm counts years from 1900 and months from 0, while CivilTime holds the full year and months
    // from 1. timegm takes the fields as UTC, so the machine's time zone plays no part.
    tm fields{};
    fields.tm_year = static_cast<int>(civil.year - 1900);
    fields.tm_mon = civil.month - 1;
    fields.tm_mday = civil.day;
    fields.tm_hour = civil.hour;
    fields.tm_min = civil.minute;
    fields.tm_sec = civil.second;
    // ASSERT ends the test at the first wrong day; a fault in the arithmetic would otherwise print
    // a failure for each of some 329,000 days.
    ASSERT_EQ(timegm(&fields), seconds) << civil.year << "-" << civil.month << "-" << civil.day;
    // The way back is checked on the same day: the fields, nanosecond included, must rebuild the
    // instant they came from.
    ASSERT_EQ(Instant::FromCivil(civil, 0), instant);
    ASSERT_EQ(civil.nanosecond, 7);
  }
}

TEST(Instant, CivilTimeIsReadInTheOwnOffset) {
  // The third argument only sets the offset for display. The epoch seen one hour west of UTC is
  // 23:00 on the last day of 1969, so year, month, day and hour all differ from the UTC reading.
  const Instant instant = Instant::FromUnix(0, 0, -3600);
  const CivilTime civil = instant.Civil();
  EXPECT_EQ(civil.year, 1969);
  EXPECT_EQ(civil.month, 12);
  EXPECT_EQ(civil.day, 31);
  EXPECT_EQ(civil.hour, 23);
  EXPECT_EQ(at(1969, 12, 31, 23, 0, 0, 0, -3600).UnixSeconds(), 0);
  // Far outside the writable years the arithmetic still holds.
  EXPECT_EQ(at(-100000, 3, 1, 0, 0, 0).Civil().year, -100000);
  // 250000 is divisible by 400 and so is a leap year; a wrong leap rule would turn this day into
  // March 1.
  EXPECT_EQ(at(250000, 2, 29, 0, 0, 0).Civil().day, 29);
}

TEST(Instant, FormatRFC3339) {
  struct Case {
    Instant instant;
    const char* text;
  };
  // A fraction loses its trailing zeros and vanishes when it is zero, while leading zeros stay:
  // 120000000 gives .12 and 1 gives .000000001. Offset zero is written as Z. In the last row the
  // clock digits use the full 3659 seconds but the suffix shows only +01:00, so the text read back
  // would name a point 59 seconds later.
  const Case cases[] = {
      {at(2024, 3, 7, 15, 45, 2, 500000000, 3600), "2024-03-07T15:45:02.5+01:00"},
      {at(2024, 3, 7, 14, 45, 2), "2024-03-07T14:45:02Z"},
      {at(2024, 3, 7, 14, 45, 2, 1, 14 * 3600), "2024-03-07T14:45:02.000000001+14:00"},
      {at(2024, 3, 7, 14, 45, 2, 123456789, -(9 * 3600 + 30 * 60)), "2024-03-07T14:45:02.123456789-09:30"},
      {at(2024, 3, 7, 14, 45, 2, 120000000), "2024-03-07T14:45:02.12Z"},
      {at(2024, 2, 29, 23, 59, 59, 999999999, -60), "2024-02-29T23:59:59.999999999-00:01"},
      {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {Instant::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Instant::FromUnix(0, 0, 23 * 3600 + 59 * 60), "1970-01-01T23:59:00+23:59"},
      // Seconds of an offset cannot be shown; the minutes are truncated.
      {Instant::FromUnix(0, 0, 3600 + 59), "1970-01-01T01:00:59+01:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.instant), c.text);
}

TEST(Instant, FormatFailsOutsideTheWritableYears) {
  struct Case {
    Instant instant;
    const char* message;
  };
  // Both ends of the year range are missed by as little as the check can see, a second below and
  // the first second above. The last row has a writable year, so that only its offset of a whole
  // day can be the cause.
  const Case cases[] = {
      {at(10000, 1, 1, 0, 0, 0), "das jahr 10000 liegt außerhalb von 0 bis 9999"},
      {at(-1, 12, 31, 23, 59, 59), "das jahr -1 liegt außerhalb von 0 bis 9999"},
      // The year counts in the instant's own offset.
      {at(9999, 12, 31, 23, 30, 0).In(3600), "das jahr 10000 liegt außerhalb von 0 bis 9999"},
      {Instant::FromUnix(0, 0, 24 * 3600),
       "der zeitzonenversatz von 86400 sekunden liegt außerhalb von -23:59 bis +23:59"},
  };
  for (const Case& c : cases) {
    auto text = formatRFC3339(c.instant);
    // ASSERT, because error() below may be asked for only when there is no value.
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().Message(), c.message);
  }
  // The counterpart of the third case: the same point moved an hour west falls at 22:30 in year
  // 9999 and can be written.
  EXPECT_EQ(format(at(9999, 12, 31, 23, 30, 0).In(-3600)), "9999-12-31T22:30:00-01:00");
}

// Each text is checked twice, by its parsed parts and by formatting it again. The canonical text
// differs from the input where one instant has several spellings: .100 becomes .1, and both +00:00
// and -00:00 become Z.
TEST(Instant, ParseKeepsTheOffset) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
    int32_t nanosecond;
    int32_t offset;
    const char* canonical;
  };
  // The seconds are UTC, so the offset is subtracted from the digits: midnight at +23:59 is 86340
  // seconds before the epoch. Year 0 is reached by counting back 306 days from the zero instant,
  // the length of March to December.
  const Case cases[] = {
      {"2024-03-07T15:45:02.5+01:00", 1709822702, 500000000, 3600, "2024-03-07T15:45:02.5+01:00"},
      {"2024-03-07T14:45:02Z", 1709822702, 0, 0, "2024-03-07T14:45:02Z"},
      {"2024-03-07T15:45:02.100Z", 1709826302, 100000000, 0, "2024-03-07T15:45:02.1Z"},
      {"2024-03-07T15:45:02+00:00", 1709826302, 0, 0, "2024-03-07T15:45:02Z"},
      {"2024-03-07T15:45:02-00:00", 1709826302, 0, 0, "2024-03-07T15:45:02Z"},
      {"2024-03-07T06:15:02.000000001-09:30", 1709826302, 1, -34200, "2024-03-07T06:15:02.000000001-09:30"},
      {"1970-01-01T00:00:00+23:59", -86340, 0, 86340, "1970-01-01T00:00:00+23:59"},
      {"0001-01-01T00:00:00Z", Instant::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-03-01T00:00:00Z", Instant::kZeroUnixSeconds - 306 * 86400, 0, 0, "0000-03-01T00:00:00Z"},
      {"2000-02-29T23:59:59.999999999Z", 951868799, 999999999, 0, "2000-02-29T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    // Names the input in each failure below, since the line number is the same for every row.
    SCOPED_TRACE(c.text);
    auto parsed = parseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->UnixSeconds(), c.unixSeconds);
    EXPECT_EQ(parsed->Nanosecond(), c.nanosecond);
    EXPECT_EQ(parsed->OffsetSeconds(), c.offset);
    EXPECT_EQ(format(*parsed), c.canonical);
  }
}

TEST(Instant, ParseIsStrict) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The rows fix which complaint is given, not only that there is one. A comma or a lower-case z
  // after the seconds counts as a missing zone, because only a dot begins a fraction and only a
  // capital Z stands for UTC. An offset of the right shape but out of range, such as +24:00 or
  // -01:60, gets a message of its own. Second 60 is refused, so leap seconds cannot be read.
  const Case cases[] = {
      {"", "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"2024-03-07", "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"2024-03-07t15:45:02Z", "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"2024-03-07 15:45:02Z", "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"24-03-07T15:45:02Z", "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"+2024-03-07T15:45:02Z", "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"2024-3-07T15:45:02Z", "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"2024-03-07T15:45:2Z", "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"2024-03-07T15:45:02", "die zeitzone fehlt"},
      {"2024-03-07T15:45:02z", "die zeitzone fehlt"},
      {"2024-03-07T15:45:02,5Z", "die zeitzone fehlt"},
      {"2024-03-07T15:45:02.Z", "nach dem punkt fehlen die nachkommastellen"},
      {"2024-03-07T15:45:02.1234567890Z", "mehr als neun nachkommastellen"},
      {"2024-03-07T15:45:02+0100", "der zeitzonenversatz ist nicht ±hh:mm"},
      {"2024-03-07T15:45:02+01", "der zeitzonenversatz ist nicht ±hh:mm"},
      {"2024-03-07T15:45:02+1:00", "der zeitzonenversatz ist nicht ±hh:mm"},
      {"2024-03-07T15:45:02+24:00", "der zeitzonenversatz liegt außerhalb des bereichs"},
      {"2024-03-07T15:45:02-01:60", "der zeitzonenversatz liegt außerhalb des bereichs"},
      {"2024-03-07T15:45:02ZZ", "unerwartete zeichen am ende"},
      {"2024-03-07T15:45:02+01:00 ", "unerwartete zeichen am ende"},
      {"2024-00-07T15:45:02Z", "der monat liegt außerhalb von 1 bis 12"},
      {"2024-13-07T15:45:02Z", "der monat liegt außerhalb von 1 bis 12"},
      {"2024-03-00T15:45:02Z", "den tag gibt es in diesem monat nicht"},
      {"2024-04-31T15:45:02Z", "den tag gibt es in diesem monat nicht"},
      {"2023-02-29T15:45:02Z", "den tag gibt es in diesem monat nicht"},
      {"1900-02-29T15:45:02Z", "den tag gibt es in diesem monat nicht"},
      {"2024-03-07T24:00:00Z", "die stunde liegt außerhalb von 0 bis 23"},
      {"2024-03-07T15:60:02Z", "die minute liegt außerhalb von 0 bis 59"},
      {"2024-03-07T15:45:60Z", "die sekunde liegt außerhalb von 0 bis 59"},
  };
  for (const Case& c : cases) {
    auto parsed = parseRFC3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // The whole message is compared: the quoted input comes first, then the reason.
    EXPECT_EQ(parsed.error().Message(), "ungültiger zeitpunkt " + quote(c.text) + ": " + c.reason);
  }
  // A long text is cut short in the message.
  const std::string longText = "2024-03-07T15:45:02Z" + std::string(1000, 'x');
  // The text has 1020 characters, of which the message keeps 64: the 20 of the valid time and 44
  // of the x. The ellipsis stands outside the quotes, so it cannot be taken for input.
  auto parsed = parseRFC3339(longText);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Message(),
            "ungültiger zeitpunkt " + quote(longText.substr(0, 64)) + "…: unerwartete zeichen am ende");
}

TEST(Instant, EqualityAndOrderIgnoreTheOffset) {
  const Instant utc = at(2024, 3, 7, 14, 45, 2, 500000000);
  const Instant plusOne = at(2024, 3, 7, 15, 45, 2, 500000000, 3600);
  EXPECT_EQ(utc, plusOne);
  // The three-way comparison must agree with ==, or sorted containers and equality tests would
  // disagree about the same two instants.
  EXPECT_EQ(utc <=> plusOne, std::strong_ordering::equal);
  EXPECT_NE(utc.OffsetSeconds(), plusOne.OffsetSeconds());

  // Later in wall-clock digits but earlier in time.
  const Instant earlier = at(2024, 3, 7, 15, 0, 0, 0, 3600);
  // 15:00 at +01:00 is 14:00 UTC, some 45 minutes before utc.
  EXPECT_LT(earlier, utc);
  // With equal seconds, a single nanosecond decides the order.
  EXPECT_GT(at(2024, 3, 7, 14, 45, 2, 500000001), plusOne);
  EXPECT_LT(Instant(), Instant::FromUnix(0, 0));

  // In changes only how the point is shown: 14:45 UTC reads 12:45 at -02:00, and Utc() sets the
  // offset back to zero.
  const Instant shown = utc.In(-7200);
  EXPECT_EQ(shown, utc);
  EXPECT_EQ(shown.OffsetSeconds(), -7200);
  EXPECT_EQ(shown.Utc().OffsetSeconds(), 0);
  EXPECT_EQ(format(shown), "2024-03-07T12:45:02.5-02:00");
}

// The nanosecond part ends up in 0 to 999999999 whatever is passed in. 1500000000 gives one second
// and leaves 500000000; -1 borrows a second, so 10 becomes 9 with 999999999 left. Two spellings of
// one point therefore compare equal.
TEST(Instant, FromUnixCarriesNanosecondsIntoSeconds) {
  const Instant carried = Instant::FromUnix(10, 1500000000);
  EXPECT_EQ(carried.UnixSeconds(), 11);
  EXPECT_EQ(carried.Nanosecond(), 500000000);
  const Instant borrowed = Instant::FromUnix(10, -1);
  EXPECT_EQ(borrowed.UnixSeconds(), 9);
  EXPECT_EQ(borrowed.Nanosecond(), 999999999);
  EXPECT_EQ(borrowed, Instant::FromUnix(9, 999999999));
}

TEST(Instant, NanosecondsSince) {
  const Instant a = Instant::FromUnix(100, 250);
  const Instant b = Instant::FromUnix(98, 500);
  // Two seconds less 250 nanoseconds: the second counts differ by 2 and the nanosecond parts by
  // -250.
  EXPECT_EQ(a.NanosecondsSince(b), 1999999750);
  EXPECT_EQ(b.NanosecondsSince(a), -1999999750);
  EXPECT_EQ(a.NanosecondsSince(a.In(3600)), 0);
  // 64 bits of nanoseconds span only about 292 years either way, so a distance of nearly ten
  // thousand years stops at the limit instead of wrapping round to the other sign.
  EXPECT_EQ(at(9999, 1, 1, 0, 0, 0).NanosecondsSince(Instant()), INT64_MAX);
  EXPECT_EQ(Instant().NanosecondsSince(at(9999, 1, 1, 0, 0, 0)), INT64_MIN);
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied into a string because the setenv below may invalidate the pointer from
    // getenv. An empty old_ records that TZ was not set at all.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps the zone it read earlier; tzset makes it read TZ again. The environment
    // belongs to the process, so no other thread may use it meanwhile.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was unset must be removed again, as an empty TZ does not mean the same as
      // none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// In a POSIX rule the offset counts westward, so CET-1 is one hour ahead of UTC. The two dates lie
// on either side of the change, which shows that the offset follows the instant's date and not
// today's.
TEST(Instant, LocalUsesTheOffsetInForceAtThatTime) {
  // A POSIX rule needs no zone database: UTC+1, summer time UTC+2 from the
  // last Sunday of March to the last Sunday of October.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const Instant winter = at(2024, 1, 15, 12, 0, 0).Local();
  EXPECT_EQ(winter.OffsetSeconds(), 3600);
  EXPECT_EQ(format(winter), "2024-01-15T13:00:00+01:00");
  const Instant summer = at(2024, 7, 15, 12, 0, 0).Local();
  EXPECT_EQ(summer.OffsetSeconds(), 7200);
  EXPECT_EQ(summer, at(2024, 7, 15, 12, 0, 0));
  // Today may fall in winter or summer time, so only a whole number of hours can be expected, 3600
  // or 7200.
  EXPECT_EQ(Instant::NowLocal().OffsetSeconds() % 3600, 0);
}

TEST(Instant, NowReadsTheWallClock) {
  // Read as the precise clock: time() reads a coarse one, which may still
  // show the second before.
  const auto wallSeconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  // Readings taken before and after bracket the one under test, so the check holds even when a
  // second passes in between. It does need a wall clock that is not set back meanwhile.
  const time_t before = wallSeconds();
  const Instant now = Instant::NowUtc();
  const time_t after = wallSeconds();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  EXPECT_GE(now.UnixSeconds(), before);
  EXPECT_LE(now.UnixSeconds(), after);
  EXPECT_GE(now.Nanosecond(), 0);
  EXPECT_LT(now.Nanosecond(), 1000000000);
}

}  // namespace
}  // namespace brakmor
