// What this machine can tell about processes: its host name, this process's
// number, and whether the process that recorded a lock may still be running.
// The one place that asks the operating system about processes.
#pragma once

#include <cstdint>
#include <string>

#include "base/instant.h"

namespace brakmor::store {

// The machine's host name; empty when it cannot be determined.
std::string localHostName();

int64_t currentProcessID();

// Whether process pid on this machine may be the one that did something at
// `since`: it runs (a zombie does not count) and started no later than that,
// so a number reused by a later process does not count. When the start time
// cannot be read, a running process counts.
bool processMayHaveRunSince(int64_t pid, const Instant& since);

}  // namespace brakmor::store
