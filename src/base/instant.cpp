/*
 * Converts instants between UTC seconds with an offset, calendar fields and RFC 3339 text. Parsing
 * checks the layout first, then the ranges, and only then calls FromCivil, which checks nothing
 * itself. Formatting takes the other way, through Civil into one writer shared by the document and
 * display forms. Both directions rest on day counts from 1970-01-01 and on division that rounds
 * down, so dates before 1970 need no case of their own.
 */
#include "base/instant.h"

#include <time.h>

#include <limits>

#include "base/text.h"

namespace brakmor {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// C++ division rounds toward zero, which would put the second before 1970 on day 0. Rounding down
// gives floorDiv(-1, 86400) = -1, leaving second 86399 of the day before.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool isLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month indexes the table unchecked, so callers must have made sure it is 1 to 12.
int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date; works for any year
// whose day count fits in 64 bits (eras of 400 years, March-based years).
int64_t daysFromCivil(int64_t year, int month, int day) {
  // January and February count as the end of the previous year, which makes a leap day the last
  // day of its year and leaves the other months' offsets alone.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31 for
  // April, 61 for May.
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the year becomes 1969, era 4, day 135080 of the era: 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// The inverse of daysFromCivil, with the same eras and March-based years; the two must change
// together.
void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// Expects a value of at least 0. Pads with zeros to width but never cuts, so 7 at width 2 gives 07
// and a five-digit year stays whole at width 4. The do loop gives 0 its one digit.
void appendDigits(std::string& out, int64_t value, int width) {
  char buffer[24];
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buffer[--n]);
}

// Reads exactly `width` ASCII digits at text[pos]; false when any is missing.
bool readDigits(std::string_view text, std::size_t pos, int width, int& value) {
  // Checked before any access, so callers may pass a position at or past the end of the text.
  if (pos + width > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

Error badInstant(std::string_view text, std::string_view reason) {
  std::string message = "ungültiger zeitpunkt ";
  // A hostile document could hand in megabytes; the message only needs the start.
  constexpr std::size_t kShown = 64;
  appendQuoted(message, text.substr(0, kShown));
  if (text.size() > kShown) message += "…";
  message += ": ";
  message += reason;
  return Error::Plain(std::move(message));
}

}  // namespace

Instant Instant::FromUnix(int64_t unixSeconds, int32_t nanosecond, int32_t offsetSeconds) {
  Instant t;
  // Carry an out-of-range nanosecond into the seconds so the pair stays canonical
  // and equality stays a plain field comparison.
  t.unixSeconds_ = unixSeconds + floorDiv(nanosecond, kNanosPerSecond);
  // A nanosecond of -1 takes one second off and becomes 999999999, so the field stays within 0 to
  // 999999999.
  t.nanosecond_ = static_cast<int32_t>(nanosecond - floorDiv(nanosecond, kNanosPerSecond) * kNanosPerSecond);
  t.offsetSeconds_ = offsetSeconds;
  return t;
}

Instant Instant::FromCivil(const CivilTime& civil, int32_t offsetSeconds) {
  const int64_t days = daysFromCivil(civil.year, civil.month, civil.day);
  const int64_t local = days * kSecondsPerDay + int64_t{civil.hour} * 3600 + int64_t{civil.minute} * 60 + civil.second;
  // The civil fields are local time, so the offset comes off to reach UTC: 12:00 at +02:00 is
  // stored as 10:00 UTC, with 7200 kept for display.
  return FromUnix(local - offsetSeconds, civil.nanosecond, offsetSeconds);
}

Instant Instant::NowUtc() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FromUnix(now.tv_sec, static_cast<int32_t>(now.tv_nsec), 0);
}

Instant Instant::NowLocal() { return NowUtc().Local(); }

Instant Instant::Local() const {
  const time_t seconds = static_cast<time_t>(unixSeconds_);
  tm fields{};
  // Outside the range the C library can convert, UTC is the honest answer.
  if (localtime_r(&seconds, &fields) == nullptr) return In(0);
  // tm_gmtoff is the offset in force at this instant, daylight saving included, so one zone can
  // give different offsets in summer and winter.
  return In(static_cast<int32_t>(fields.tm_gmtoff));
}

CivilTime Instant::Civil() const {
  const int64_t local = unixSeconds_ + offsetSeconds_;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secondOfDay = local - days * kSecondsPerDay;
  CivilTime civil;
  civilFromDays(days, civil.year, civil.month, civil.day);
  civil.hour = static_cast<int>(secondOfDay / 3600);
  civil.minute = static_cast<int>(secondOfDay / 60 % 60);
  civil.second = static_cast<int>(secondOfDay % 60);
  civil.nanosecond = nanosecond_;
  return civil;
}

int64_t Instant::NanosecondsSince(const Instant& other) const {
  // 64 bits of nanoseconds span only about 292 years either way, so the product is formed in 128
  // bits and the result clamped to the limits.
  const __int128 difference =
      static_cast<__int128>(unixSeconds_ - other.unixSeconds_) * kNanosPerSecond + (nanosecond_ - other.nanosecond_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (difference > kMax) return kMax;
  if (difference < kMin) return kMin;
  return static_cast<int64_t>(difference);
}

namespace {

enum class Fraction { Trimmed, None, Milliseconds };

// The one RFC 3339 writer; the fraction differs between documents (trimmed
// nanoseconds), display (whole seconds) and log lines (milliseconds).
// Documents must read back, so they refuse what RFC 3339 cannot hold;
// display forms show any instant.
Status appendWith(std::string& out, const Instant& instant, Fraction fraction) {
  const CivilTime civil = instant.Civil();
  const bool document = fraction == Fraction::Trimmed;
  // Both refusals come before the first append, so a failed call leaves out as it was.
  if (document && (civil.year < 0 || civil.year > 9999)) {
    return Error::Plain("das jahr " + std::to_string(civil.year) + " liegt außerhalb von 0 bis 9999");
  }
  const int32_t offset = instant.OffsetSeconds();
  // Whole minutes of the offset, truncated toward zero as RFC 3339 shows it.
  const int32_t offsetMinutes = offset / 60;
  // Tested on whole minutes: 86399 seconds shorten to 23:59 and pass, 86400 are refused.
  if (document && (offsetMinutes / 60 >= 24 || offsetMinutes / 60 <= -24)) {
    return Error::Plain("der zeitzonenversatz von " + std::to_string(offset) +
                        " sekunden liegt außerhalb von -23:59 bis +23:59");
  }
  // The sign is written apart because appendDigits takes no negative value.
  if (civil.year < 0) out.push_back('-');
  appendDigits(out, civil.year < 0 ? -civil.year : civil.year, 4);
  out.push_back('-');
  appendDigits(out, civil.month, 2);
  out.push_back('-');
  appendDigits(out, civil.day, 2);
  out.push_back('T');
  appendDigits(out, civil.hour, 2);
  out.push_back(':');
  appendDigits(out, civil.minute, 2);
  out.push_back(':');
  appendDigits(out, civil.second, 2);
  if (fraction == Fraction::Milliseconds) {
    out.push_back('.');
    // Cut, not rounded: 999999999 gives 999 and can't spill into a fourth digit.
    appendDigits(out, civil.nanosecond / 1000000, 3);
  } else if (fraction == Fraction::Trimmed && civil.nanosecond != 0) {
    int32_t digitsValue = civil.nanosecond;
    int digits = 9;
    // Ends because the nanosecond isn't 0 here. digits keeps the leading zeros: 5000000 shrinks to
    // 5 with 3 digits and is written as .005.
    while (digitsValue % 10 == 0) {
      digitsValue /= 10;
      --digits;
    }
    out.push_back('.');
    appendDigits(out, digitsValue, digits);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    const int32_t minutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    appendDigits(out, minutes / 60, 2);
    out.push_back(':');
    appendDigits(out, minutes % 60, 2);
  }
  return Ok();
}

Result<std::string> formatWith(const Instant& instant, Fraction fraction) {
  std::string out;
  // The longest document form has 35 characters: 19 for date and time, 10 for the fraction, 6 for
  // the offset.
  out.reserve(35);
  if (Status made = appendWith(out, instant, fraction); !made) return made.error();
  return out;
}

}  // namespace

Result<std::string> formatRFC3339(const Instant& instant) { return formatWith(instant, Fraction::Trimmed); }

bool appendRFC3339(std::string& out, const Instant& instant) {
  return static_cast<bool>(appendWith(out, instant, Fraction::Trimmed));
}

// The result is taken without a check because appendWith refuses only the Trimmed form.
std::string formatRFC3339Seconds(const Instant& instant) { return std::move(*formatWith(instant, Fraction::None)); }

std::string formatRFC3339Milliseconds(const Instant& instant) {
  return std::move(*formatWith(instant, Fraction::Milliseconds));
}

Result<Instant> parseRFC3339(std::string_view text) {
  // Fixed layout "YYYY-MM-DDTHH:MM:SS", then an optional fraction and the zone.
  CivilTime civil;
  int year = 0;
  // The length test must stand before text[4]; from there on the fixed positions up to 18 can be
  // read directly.
  if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !readDigits(text, 5, 2, civil.month) ||
      text[7] != '-' || !readDigits(text, 8, 2, civil.day) || text[10] != 'T' || !readDigits(text, 11, 2, civil.hour) ||
      text[13] != ':' || !readDigits(text, 14, 2, civil.minute) || text[16] != ':' ||
      !readDigits(text, 17, 2, civil.second)) {
    return badInstant(text, "das format ist nicht JJJJ-MM-TTThh:mm:ss");
  }
  civil.year = year;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    int32_t fraction = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Nine digits at most keep fraction below one second and within 32 bits.
      if (++digits > 9) return badInstant(text, "mehr als neun nachkommastellen");
      fraction = fraction * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return badInstant(text, "nach dem punkt fehlen die nachkommastellen");
    // Scales to nanoseconds: .5 is read as 5 with one digit and becomes 500000000.
    for (int i = digits; i < 9; ++i) fraction *= 10;
    civil.nanosecond = fraction;
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int hours = 0;
    int minutes = 0;
    if (!readDigits(text, pos + 1, 2, hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !readDigits(text, pos + 4, 2, minutes)) {
      return badInstant(text, "der zeitzonenversatz ist nicht ±hh:mm");
    }
    if (hours >= 24 || minutes >= 60) return badInstant(text, "der zeitzonenversatz liegt außerhalb des bereichs");
    // -05:30 gives 330 minutes, so -19800 seconds. -00:00 ends as 0 and is written back as Z.
    offset = (hours * 60 + minutes) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return badInstant(text, "die zeitzone fehlt");
  }
  if (pos != text.size()) return badInstant(text, "unerwartete zeichen am ende");
  // The month goes first, since daysInMonth uses it as an index. The year needs no test: four
  // digits can't leave 0 to 9999.
  if (civil.month < 1 || civil.month > 12) return badInstant(text, "der monat liegt außerhalb von 1 bis 12");
  if (civil.day < 1 || civil.day > daysInMonth(civil.year, civil.month)) {
    return badInstant(text, "den tag gibt es in diesem monat nicht");
  }
  if (civil.hour >= 24) return badInstant(text, "die stunde liegt außerhalb von 0 bis 23");
  if (civil.minute >= 60) return badInstant(text, "die minute liegt außerhalb von 0 bis 59");
  // A leap second written as 60 is refused as well.
  if (civil.second >= 60) return badInstant(text, "die sekunde liegt außerhalb von 0 bis 59");
  return Instant::FromCivil(civil, offset);
}

}  // namespace brakmor
