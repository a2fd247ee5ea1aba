// The status line of a long command: a meter's reading shown on the console
// while the command works. Nothing for a run that ends within a second, then
// at most ten redraws a second, and erased when the display ends, before the
// command prints its result or error. Where the console allows no status line
// (standard error redirected, BRAKMOR_REPO_PROGRESS=0, tests) it does nothing
// at all, not even start its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/progress.h"
#include "cli/output.h"

namespace brakmor::cli {

class ProgressDisplay {
 public:
  ProgressDisplay(const Streams& io, std::string command, const ProgressMeter& meter);
  ~ProgressDisplay() { Stop(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Ends the display and erases the line; later calls do nothing.
  void Stop();

 private:
  void run();

  Console* const console_;
  const std::string command_;
  const ProgressMeter& meter_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above exists
};

// The line for a reading: the command, the stage, what it counts so far out
// of the total where known (a stage that counts nothing shows only itself),
// bytes likewise, the rate over the stage's
// seconds so far, and the time left once the stage has run long enough to
// tell. For example "scan --deep: Chunks prüfen 1200/16384 Chunks, 75.0 MiB
// von 1.0 GiB, 312.5 MiB/s, noch 0:03".
std::string formatProgressLine(std::string_view command, const ProgressMeter::Reading& reading, double stageSeconds);

}  // namespace brakmor::cli
