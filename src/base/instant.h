// Points in time as the repository stores them: nanosecond precision plus the
// zone offset they were recorded in. Two instants are equal when they denote
// the same point in time, whatever their offsets; ordering likewise ignores
// the offset. A default-constructed Instant is the zero instant,
// 0001-01-01T00:00:00Z.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brakmor {

// Calendar fields of an instant in its own offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
};

class Instant {
 public:
  // Seconds between the zero instant and the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Instant() = default;
  // unixSeconds/nanosecond give the point in time (UTC); offsetSeconds is the
  // zone offset east of UTC it is shown in. nanosecond must be 0..999999999.
  static Instant FromUnix(int64_t unixSeconds, int32_t nanosecond, int32_t offsetSeconds = 0);
  // Calendar fields read in the given offset; no range checks beyond what the
  // arithmetic needs (callers validate).
  static Instant FromCivil(const CivilTime& civil, int32_t offsetSeconds);
  // The wall clock, in UTC.
  static Instant NowUtc();
  // The wall clock, in the machine's local zone offset.
  static Instant NowLocal();

  int64_t UnixSeconds() const { return unixSeconds_; }
  int32_t Nanosecond() const { return nanosecond_; }
  int32_t OffsetSeconds() const { return offsetSeconds_; }
  bool IsZero() const { return unixSeconds_ == kZeroUnixSeconds && nanosecond_ == 0; }

  // The same point in time shown in another offset.
  Instant In(int32_t offsetSeconds) const { return FromUnix(unixSeconds_, nanosecond_, offsetSeconds); }
  Instant Utc() const { return In(0); }
  // The same point in time in the machine's local offset at that time.
  Instant Local() const;
  CivilTime Civil() const;

  // Nanoseconds from other to this (saturating at the 64-bit bounds).
  int64_t NanosecondsSince(const Instant& other) const;

  friend bool operator==(const Instant& a, const Instant& b) {
    return a.unixSeconds_ == b.unixSeconds_ && a.nanosecond_ == b.nanosecond_;
  }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.unixSeconds_ <=> b.unixSeconds_; c != 0) return c;
    return a.nanosecond_ <=> b.nanosecond_;
  }

 private:
  int64_t unixSeconds_ = kZeroUnixSeconds;
  int32_t nanosecond_ = 0;
  int32_t offsetSeconds_ = 0;
};

// RFC 3339 in the instant's own offset: fractional seconds only when not zero,
// trailing zeros removed; "Z" for a zero offset, else +hh:mm / -hh:mm.
// Fails when the year lies outside 0..9999, and for an offset of a day or
// more, which no clock or parsed text yields but which could not be read back.
Result<std::string> formatRFC3339(const Instant& instant);
// The same text appended to out, without a string of its own; false, and
// out as it was, where formatRFC3339 fails.
bool appendRFC3339(std::string& out, const Instant& instant);

// RFC 3339 to the whole second, for display ("seit 2024-03-07T15:45:02Z").
// Never fails: years beyond four digits are shown as they are.
std::string formatRFC3339Seconds(const Instant& instant);
// RFC 3339 with exactly three (truncated) fractional digits, for log lines.
std::string formatRFC3339Milliseconds(const Instant& instant);

// Strict RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm), with the
// calendar checked (month, day in month, hour, minute, second, offset).
Result<Instant> parseRFC3339(std::string_view text);

}  // namespace brakmor
