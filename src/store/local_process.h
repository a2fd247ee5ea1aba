// What this machine can tell about processes: its host name, this process's
// number, and whether the process that recorded a lock may still be running.
// The one place that asks the operating system about processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/instant.h"

namespace brakmor::store {

// The machine's host name; empty when it cannot be determined.
std::string localHostName();

int64_t currentProcessID();

// Whether process pid on this machine may be the one that did something at
// `since`: it runs (a zombie does not count) and started no later than that,
// so a number reused by a later process does not count. When the start time
// cannot be read, a running process counts. Only good to a second, and wrong
// after the wall clock was stepped: the boot time it derives from moves with
// the clock. Locks that record a start time are judged without it.
bool processMayHaveRunSince(int64_t pid, const Instant& since);

// What the process table shows of one process number.
struct ProcessSighting {
  // A process of that number exists in the caller's pid namespace (a zombie
  // too).
  bool exists = false;
  // Its state letter and start time in clock ticks after boot (field 22 of
  // /proc/<pid>/stat), when they could be read.
  std::optional<char> state;
  std::optional<int64_t> startTicks;
};

// The questions a lock's judgement asks about this machine, behind one seam
// so that tests can play a machine whose clock stepped or whose namespace
// differs.
class ProcessView {
 public:
  virtual ~ProcessView() = default;
  virtual std::string hostName() const = 0;
  // /proc/sys/kernel/random/boot_id; empty when it cannot be read.
  virtual std::string bootID() const = 0;
  // The inode of this process's pid namespace (/proc/self/ns/pid); 0 when
  // unknown.
  virtual int64_t pidNamespace() const = 0;
  virtual ProcessSighting sight(int64_t pid) const = 0;
  // The process that has number pid inside another pid namespace, or none
  // when that cannot be told from here: only a caller that sees every
  // process (root in the initial namespace, with /proc of that namespace)
  // can say that nobody of that number lives there.
  virtual std::optional<ProcessSighting> sightInNamespace(int64_t pidNamespace, int64_t pid) const {
    (void)pidNamespace;
    (void)pid;
    return std::nullopt;
  }
  // The boot time in whole seconds as /proc/stat gives it (it follows steps
  // of the wall clock), and the length of a clock tick.
  virtual std::optional<int64_t> bootTimeSeconds() const = 0;
  virtual long ticksPerSecond() const = 0;
};

// The real machine.
const ProcessView& localProcessView();

// processMayHaveRunSince over any view.
bool processMayHaveRunSince(const ProcessView& view, int64_t pid, const Instant& since);

}  // namespace brakmor::store
