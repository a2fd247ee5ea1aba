#include "store/local_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace brakmor::store {
namespace {

// The kernel's process table entry: the state letter and the start time in
// clock ticks after boot, or none when the entry cannot be read.
struct ProcessStat {
  char state = '?';
  uint64_t startTicks = 0;
};

std::optional<ProcessStat> readProcessStat(int64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself;
  // the fields after its last ')' are plain numbers and letters.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcessStat stat;
  fields >> stat.state;
  // state is field 3; starttime is field 22.
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  if (!(fields >> stat.startTicks)) return std::nullopt;
  return stat;
}

std::optional<int64_t> bootTimeSeconds() {
  std::ifstream file("/proc/stat");
  std::string key;
  int64_t value = 0;
  while (file >> key) {
    if (key == "btime") {
      if (file >> value) return value;
      return std::nullopt;
    }
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::string localHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int64_t currentProcessID() { return getpid(); }

bool processMayHaveRunSince(int64_t pid, const Instant& since) {
  // 0 and negative numbers address process groups, not a process.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::optional<ProcessStat> stat = readProcessStat(pid);
  const std::optional<int64_t> boot = bootTimeSeconds();
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (!stat || !boot || ticksPerSecond <= 0) return true;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  // The boot time is whole seconds, so the start time is only good to a
  // second: a process that started up to one second after `since` still counts.
  const auto ticks = static_cast<int64_t>(stat->startTicks);
  const int64_t startedSeconds = *boot + ticks / ticksPerSecond;
  return startedSeconds <= since.UnixSeconds() + 1;
}

}  // namespace brakmor::store
