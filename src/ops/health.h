// The health report: a quick, non-destructive check of whether an open
// repository can take new backups. Health checks, in this
// order, that the descriptor is reachable, measures the volume, lists the
// backups, writes and removes a probe file (metadata/.health-probe), weighs
// how full the volume is, in a hardened repository probes whether the
// protection of stored files holds ("warning" when not; it outweighs a
// filling volume), and looks whether a lock of an ended holder keeps
// every writer out ("degraded"); a backup the catalog knows of whose manifest
// is missing or damaged makes it critical whatever the volume. It never
// fails: every problem becomes the report's status, and a failed capacity
// query is only logged. Works on
// shared handles and takes no lock; its one write is the probe (and in a
// hardened repository the protection's probe in staging/), which is removed
// again (also when the write itself reports a failure).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "store/local_repository.h"

namespace brakmor::ops {

enum class HealthStatus { Healthy, Warning, Degraded, Critical };

// "healthy", "warning", "degraded" or "critical": the word the report shows.
std::string_view healthStatusText(HealthStatus status);

struct HealthReport {
  HealthStatus Status = HealthStatus::Healthy;
  std::string Message;
  std::string RecommendedAction;  // empty when there is no advice
  // Of the volume holding the root path, as seen by the calling user; all 0
  // when the capacity query failed or did not run.
  int64_t CapacityBytes = 0;
  int64_t UsedBytes = 0;
  int64_t FreeBytes = 0;
  // 0 when the listing failed or did not run; BackupsListed tells which.
  int64_t BackupCount = 0;
  bool BackupsListed = false;
  double ResponseTimeMilliseconds = 0;
  Instant CheckedAt;  // UTC, the start of the check
  // What repairs moved into quarantine/: its entries and the bytes of the
  // files in it (in its folders too); 0 when it is missing or unreadable.
  int64_t QuarantineEntries = 0;
  int64_t QuarantineBytes = 0;

  // UsedBytes / CapacityBytes * 100; 0 when the capacity is 0.
  double UsedPercentage() const;
};

// Never fails: every problem becomes the report's status.
HealthReport Health(const Context& ctx, const store::LocalRepository& repository);
// Writes and removes metadata/.health-probe.
Status performWriteProbe(const store::LocalRepository& repository);

// A status with its German message and advice.
struct HealthOutcome {
  HealthStatus Status = HealthStatus::Healthy;
  std::string Message;
  std::string RecommendedAction;
};

// 90 % or more is critical, 80 % or more a warning (both inclusive); below,
// and for a percentage that is not a number, healthy.
HealthOutcome evaluateCapacity(double usedPercentage);

// Whole microseconds (truncated toward zero) divided by 1000.
double elapsedMilliseconds(std::chrono::nanoseconds elapsed);

}  // namespace brakmor::ops
