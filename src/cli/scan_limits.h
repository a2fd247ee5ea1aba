// The values of scan's flags that bound a deep scan: a slice ("3/7"), a
// duration ("90m") and a read rate ("200M"). Each parser returns the failure
// text the flag parser puts beside the flag's name.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "ops/scan.h"

namespace brakmor::cli {

// "<n>/<m>" with 1 <= n <= m <= the number of chunk ranges, in decimal.
Result<ops::ScanSubset> parseScanSubset(std::string_view text);

// One or more "<number><unit>" with the units s, m, h and d ("90m",
// "1h30m"); more than zero, at most a year.
Result<std::chrono::nanoseconds> parseScanDuration(std::string_view text);

// Bytes per second: a number with an optional binary suffix K, M or G (KiB,
// MiB, GiB); more than zero.
Result<int64_t> parseReadRate(std::string_view text);

}  // namespace brakmor::cli
