/*
 * Polls a progress meter from a background thread and shows its readings as one console line. The
 * constructor keeps the console only if it allows a status line, and starts the thread only then.
 * run() waits on the condition variable between polls, notes when the meter's stage changes and
 * has formatProgressLine build the text. Stop(), which the destructor also calls, sets the flag,
 * joins the thread and then erases the line. Console and meter must outlive the display.
 */
#include "cli/progress_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace brakmor::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Runs shorter than this show nothing; then the line is redrawn this often.
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(100);
// A stage must have run this long before its rate says much about the rest.
constexpr double kEstimateAfterSeconds = 2.0;

// "m:ss", or "h:mm:ss" from an hour on.
std::string formatDuration(double seconds) {
  // Rounded before it is split, so 59.6 becomes 60 and shows as 1:00, not 0:60.
  const auto whole = static_cast<int64_t>(std::llround(seconds));
  const int64_t hours = whole / 3600;
  const int64_t minutes = whole / 60 % 60;
  const int64_t rest = whole % 60;
  char text[48];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(rest));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(rest));
  }
  return text;
}

}  // namespace

std::string formatProgressLine(std::string_view command, const ProgressMeter::Reading& reading, double stageSeconds) {
  std::string line(command);
  if (reading.stage == nullptr) return line;
  line += ": ";
  line += reading.stage;
  const bool byCount = reading.unit != nullptr;
  const bool byBytes = reading.bytes > 0 || reading.totalBytes > 0;
  // A stage that counts nothing shows only what it does.
  if (!byCount && !byBytes) return line;
  if (byCount) {
    line.append(" ").append(std::to_string(reading.count));
    if (reading.totalCount > 0) line.append("/").append(std::to_string(reading.totalCount));
    line.append(" ").append(reading.unit);
  }
  if (byBytes) {
    line += (byCount ? ", " : " ") + formatBytes(reading.bytes);
    if (reading.totalBytes > 0) line += " von " + formatBytes(reading.totalBytes);
  }
  // run() passes 0 on the poll that first sees a new stage; the rate would then divide by zero.
  if (stageSeconds <= 0) return line;
  // When a stage counts both, bytes decide the rate and the time left.
  const double done = static_cast<double>(byBytes ? reading.bytes : reading.count);
  const double rate = done / stageSeconds;
  if (byBytes) {
    line += ", " + formatBytes(static_cast<int64_t>(rate)) + "/s";
  } else {
    line += ", " + formatDecimal(rate, 0) + " " + reading.unit + "/s";
  }
  const int64_t total = byBytes ? reading.totalBytes : reading.totalCount;
  if (total > 0 && done > 0 && stageSeconds >= kEstimateAfterSeconds) {
    // 300 of 1200 units after 6 s make 50 a second, so 900 / 50 = 18 s, shown as 0:18. A count
    // past its total gives 0:00.
    const double left = std::max(0.0, static_cast<double>(total) - done) / rate;
    line += ", noch " + formatDuration(left);
  }
  return line;
}

ProgressDisplay::ProgressDisplay(const Streams& io, std::string command, const ProgressMeter& meter)
    : console_(io.console != nullptr && io.console->StatusAllowed() ? io.console : nullptr),
      command_(std::move(command)),
      meter_(meter) {
  if (console_ != nullptr) thread_ = std::thread([this] { run(); });
}

void ProgressDisplay::Stop() {
  {
    // Setting the flag under the mutex keeps run() from missing the wake-up between its test and
    // its wait. The lock must be gone before join(), because run() needs it to leave the wait.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Only after the join, so no redraw can follow the erasing.
  if (console_ != nullptr) console_->ClearStatus();
}

void ProgressDisplay::run() {
  const Clock::time_point start = Clock::now();
  Clock::time_point stageStart = start;
  uint64_t stage = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopped_.wait_for(lock, kRedraw, [this] { return stopping_; })) return;
    const Clock::time_point now = Clock::now();
    const ProgressMeter::Reading reading = meter_.Read();
    if (reading.stageNumber != stage) {
      stage = reading.stageNumber;
      stageStart = now;
    }
    // Checked after the stage tracking, so the first visible line already has the right stage
    // time.
    if (now - start < kQuietStart) continue;
    const double stageSeconds = std::chrono::duration<double>(now - stageStart).count();
    console_->ShowStatus(formatProgressLine(command_, reading, stageSeconds));
  }
}

}  // namespace brakmor::cli
