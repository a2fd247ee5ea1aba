#include "store/local_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace brakmor::store {
namespace {

// 0 and negative numbers address process groups, not a process.
bool isProcessNumber(int64_t pid) { return pid > 0 && pid <= INT_MAX; }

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

class LocalProcessView final : public ProcessView {
 public:
  std::string hostName() const override { return localHostName(); }

  std::string bootID() const override {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!std::getline(file, id)) return "";
    return id;
  }

  int64_t pidNamespace() const override {
    struct stat st {};
    if (::stat("/proc/self/ns/pid", &st) != 0) return 0;
    return static_cast<int64_t>(st.st_ino);
  }

  ProcessSighting sight(int64_t pid) const override {
    ProcessSighting seen;
    if (!isProcessNumber(pid)) return seen;
    seen.exists = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    if (!seen.exists) return seen;
    if (const std::optional<ProcessStat> stat = readProcessStat(pid);
        stat && stat->startTicks <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      seen.state = stat->state;
      seen.startTicks = static_cast<int64_t>(stat->startTicks);
    }
    return seen;
  }

  std::optional<int64_t> bootTimeSeconds() const override {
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

  long ticksPerSecond() const override { return ::sysconf(_SC_CLK_TCK); }
};

}  // namespace

std::string localHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int64_t currentProcessID() { return getpid(); }

const ProcessView& localProcessView() {
  static const LocalProcessView view;
  return view;
}

bool processMayHaveRunSince(const ProcessView& view, int64_t pid, const Instant& since) {
  if (!isProcessNumber(pid)) return false;
  const ProcessSighting seen = view.sight(pid);
  if (!seen.exists) return false;
  const std::optional<int64_t> boot = view.bootTimeSeconds();
  const long ticksPerSecond = view.ticksPerSecond();
  if (!seen.state || !seen.startTicks || !boot || ticksPerSecond <= 0) return true;
  if (*seen.state == 'Z' || *seen.state == 'X') return false;
  // The boot time is whole seconds, so the start time is only good to a
  // second: a process that started up to one second after `since` still counts.
  const int64_t startedSeconds = *boot + *seen.startTicks / ticksPerSecond;
  return startedSeconds <= since.UnixSeconds() + 1;
}

bool processMayHaveRunSince(int64_t pid, const Instant& since) {
  return processMayHaveRunSince(localProcessView(), pid, since);
}

}  // namespace brakmor::store
