/*
 * Turns the text of three scan limits into checked numbers. Each parser works on a shrinking view:
 * takeNumber cuts the leading digits off, and the parser then judges what is left. Text left over
 * at the end is refused, and each parser has a single error text for all its refusals. Nothing is
 * shared between calls.
 */
#include "cli/scan_limits.h"

#include <charconv>
#include <optional>
#include <string>

#include "ops/deep_scan_state.h"

namespace brakmor::cli {

namespace {

// A decimal number without sign at the front of text, which it leaves
// behind; none when there are no digits or the number is too large.
std::optional<int64_t> takeNumber(std::string_view& text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading minus for a signed type, so the sign is refused here. Empty text
  // already fails with ec set, which keeps front() from being reached.
  if (ec != std::errc() || end == text.data() || text.front() == '-' || text.front() == '+') return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

Result<ops::ScanSubset> parseScanSubset(std::string_view text) {
  const Error wrong = Error::Plain("erwartet wird <n>/<m> mit 1 <= n <= m <= " + std::to_string(ops::kChunkRanges));
  std::string_view rest = text;
  const std::optional<int64_t> number = takeNumber(rest);
  if (!number || rest.empty() || rest.front() != '/') return wrong;
  rest.remove_prefix(1);
  const std::optional<int64_t> of = takeNumber(rest);
  // The first number is checked only against the second, whose own bound then covers both.
  if (!of || !rest.empty() || *number < 1 || *number > *of || *of > ops::kChunkRanges) return wrong;
  return ops::ScanSubset{static_cast<int>(*number), static_cast<int>(*of)};
}

Result<std::chrono::nanoseconds> parseScanDuration(std::string_view text) {
  const Error wrong = Error::Plain("erwartet wird eine Dauer wie 30s, 90m, 2h oder 1h30m (höchstens ein Jahr)");
  constexpr int64_t kYearSeconds = int64_t{366} * 24 * 3600;
  if (text.empty()) return wrong;
  int64_t seconds = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::optional<int64_t> number = takeNumber(rest);
    // A number without a unit, such as "90", ends here.
    if (!number || rest.empty()) return wrong;
    int64_t unit = 0;
    switch (rest.front()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return wrong;
    }
    rest.remove_prefix(1);
    // Dividing the bound first keeps the product below from overflowing: with d the quotient is
    // 366, so "367d" is refused.
    if (*number > kYearSeconds / unit) return wrong;
    // Units may repeat and come in any order; "1h30m" adds 3600 and 1800 to 5400.
    seconds += *number * unit;
    if (seconds > kYearSeconds) return wrong;
  }
  // Single zero parts pass, as in "0h5m"; only a zero total is refused.
  if (seconds == 0) return wrong;
  return std::chrono::nanoseconds(std::chrono::seconds(seconds));
}

Result<int64_t> parseReadRate(std::string_view text) {
  const Error wrong = Error::Plain("erwartet wird eine Rate in Byte je Sekunde wie 200M (K, M, G: KiB, MiB, GiB)");
  std::string_view rest = text;
  const std::optional<int64_t> number = takeNumber(rest);
  if (!number || *number <= 0) return wrong;
  int shift = 0;
  if (!rest.empty()) {
    if (rest.size() != 1) return wrong;
    switch (rest.front()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        return wrong;
    }
  }
  // Beyond an exbibyte per second a limit means nothing and would overflow.
  if (*number > (int64_t{1} << (60 - shift))) return wrong;
  // "200M" gives 200 << 20 = 209715200.
  return *number << shift;
}

}  // namespace brakmor::cli
