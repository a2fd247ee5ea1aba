/*
 * Runs three parsers for scan limits against tables: a subset n/m, a duration and a read rate. A
 * row pairs an input text with its expected value, and zero marks a text that has to be refused,
 * as zero itself is not an accepted value. The refused rows are settled first, so the value is
 * read after ASSERT_TRUE has shown that there is one.
 */
#include "cli/scan_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brakmor::cli {
namespace {

TEST(ScanLimits, SubsetsInRangeAreTakenAndEverythingElseRefused) {
  struct Case {
    std::string text;
    int number, of;  // 0: refused
  };
  const Case cases[] = {
      {"1/7", 1, 7},  {"7/7", 7, 7},
      {"1/1", 1, 1},  {"4096/4096", 4096, 4096},
      {"0/7", 0, 0},  {"8/7", 0, 0},
      {"1/0", 0, 0},  {"1/4097", 0, 0},
      {"-1/7", 0, 0}, {"+1/7", 0, 0},
      {"1/-7", 0, 0}, {"1/7x", 0, 0},
      {"1", 0, 0},    {"/7", 0, 0},
      {"1/", 0, 0},   {"", 0, 0},
      {"1 /7", 0, 0}, {"99999999999999999999/7", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ops::ScanSubset> subset = parseScanSubset(c.text);
    if (c.number == 0) {
      ASSERT_FALSE(subset);
      EXPECT_EQ(subset.error().Message(), "erwartet wird <n>/<m> mit 1 <= n <= m <= 4096");
      continue;
    }
    ASSERT_TRUE(subset);
    EXPECT_EQ(subset->Number, c.number);
    EXPECT_EQ(subset->Of, c.of);
  }
}

TEST(ScanLimits, DurationsAddTheirPartsWithinAYear) {
  struct Case {
    std::string text;
    int64_t seconds;  // 0: refused
  };
  // 1h30m adds 3600 and 1800 seconds to 5400. The ceiling is 366 days, 366 * 86400 = 31622400
  // seconds, so 367d is refused.
  const Case cases[] = {
      {"30s", 30},   {"90m", 5400},      {"2h", 7200}, {"1h30m", 5400},
      {"1d", 86400}, {"366d", 31622400}, {"367d", 0},  {"0s", 0},
      {"", 0},       {"30", 0},          {"s", 0},     {"1x", 0},
      {"-5m", 0},    {"1h 30m", 0},      {"1H", 0},    {"9223372036854775807h", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::chrono::nanoseconds> duration = parseScanDuration(c.text);
    if (c.seconds == 0) {
      EXPECT_FALSE(duration);
      continue;
    }
    ASSERT_TRUE(duration);
    EXPECT_EQ(*duration, std::chrono::seconds(c.seconds));
  }
}

TEST(ScanLimits, RatesAreBinaryMultiplesOfBytesPerSecond) {
  struct Case {
    std::string text;
    int64_t rate;  // 0: refused
  };
  // M and m alike multiply by 2^20. 1073741825G is (2^30 + 1) * 2^30, which would still fit an
  // int64_t, so its refusal shows a bound below that of the type.
  const Case cases[] = {
      {"200M", 200LL << 20},
      {"50m", 50LL << 20},
      {"1K", 1024},
      {"3G", 3LL << 30},
      {"4096", 4096},
      {"0", 0},
      {"0M", 0},
      {"", 0},
      {"M", 0},
      {"1T", 0},
      {"1MB", 0},
      {"-1M", 0},
      {"1.5M", 0},
      {"1073741825G", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> rate = parseReadRate(c.text);
    if (c.rate == 0) {
      EXPECT_FALSE(rate);
      continue;
    }
    ASSERT_TRUE(rate);
    EXPECT_EQ(*rate, c.rate);
  }
}

}  // namespace
}  // namespace brakmor::cli
