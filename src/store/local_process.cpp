#include "store/local_process.h"

#include <dirent.h>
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

// The inode of the initial pid namespace, the same on every Linux machine.
constexpr int64_t kInitialPidNamespace = 0xEFFFFFFC;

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

int64_t namespaceOf(const std::string& processDirectory) {
  struct stat st {};
  if (::stat((processDirectory + "/ns/pid").c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_ino);
}

// The process's number in the innermost pid namespace it belongs to (the
// last field of "NSpid:" in its status), or 0.
int64_t innermostNumber(const std::string& processDirectory) {
  std::ifstream file(processDirectory + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    int64_t number = 0;
    int64_t last = 0;
    while (fields >> number) last = number;
    return last;
  }
  return 0;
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

  std::optional<ProcessSighting> sightInNamespace(int64_t pidNamespace, int64_t pid) const override {
    if (!isProcessNumber(pid) || pidNamespace == 0) return std::nullopt;
    // Anyone else may miss processes: hidepid hides other users' ones, and a
    // namespace below the initial one sees nothing above or beside it.
    if (::geteuid() != 0 || this->pidNamespace() != kInitialPidNamespace) return std::nullopt;
    // /proc must be the initial namespace's own, where this process has its
    // own number.
    char self[32] = {};
    const ssize_t length = ::readlink("/proc/self", self, sizeof self - 1);
    if (length <= 0 || std::string(self, static_cast<std::size_t>(length)) != std::to_string(::getpid())) {
      return std::nullopt;
    }
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return std::nullopt;
    ProcessSighting seen;
    bool complete = true;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(processes);
      if (entry == nullptr) {
        complete = errno == 0;
        break;
      }
      const std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string directory = "/proc/" + name;
      // A process that ends meanwhile has nothing to say.
      if (namespaceOf(directory) != pidNamespace || innermostNumber(directory) != pid) continue;
      seen.exists = true;
      if (const std::optional<ProcessStat> stat = readProcessStat(std::stoll(name));
          stat && stat->startTicks <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        seen.state = stat->state;
        seen.startTicks = static_cast<int64_t>(stat->startTicks);
      }
      break;
    }
    ::closedir(processes);
    if (!complete) return std::nullopt;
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
