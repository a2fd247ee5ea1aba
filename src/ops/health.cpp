#include "ops/health.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "io/atomic_file.h"
#include "io/path.h"
#include "ops/capacity.h"
#include "ops/repair.h"
#include "store/catalog.h"
#include "store/layout.h"
#include "store/local_repository.h"
#include "store/lock.h"

namespace brakmor::ops {

using store::joinPath;
using store::kHealthProbeFileName;
using store::kMetadataDirectory;

namespace {

constexpr uint32_t kProbeFileMode = 0600;
constexpr std::string_view kProbeContent = "ok\n";

HealthOutcome outcome(HealthStatus status, std::string message, std::string_view action) {
  return HealthOutcome{status, std::move(message), std::string(action)};
}

HealthOutcome ready() { return outcome(HealthStatus::Healthy, "Das Repository ist einsatzbereit.", ""); }

std::string percentText(double percentage) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", percentage);
  return text;
}

// Replaces only the verdict; figures already gathered stay in the report.
void take(HealthReport& report, HealthOutcome outcome) {
  report.Status = outcome.Status;
  report.Message = std::move(outcome.Message);
  report.RecommendedAction = std::move(outcome.RecommendedAction);
}

// Critical while the catalog knows of a backup whose manifest is gone, or
// skipped one as damaged that is still there: such a backup cannot be
// restored, and its chunks look like orphans to a cleanup. Only the catalog
// is read, no manifest: the scan is what reads them all.
std::optional<HealthOutcome> unusableManifests(const store::LocalRepository& repository,
                                               const std::vector<std::string>& backupIDs) {
  Result<store::UnusableManifests> unusable = store::unusableManifestsKnownToCatalog(repository, backupIDs);
  if (!unusable) {
    repository.logger().Warn("fehlende manifeste konnten nicht ermittelt werden", {{"error", unusable.error()}});
    return std::nullopt;
  }
  if (unusable->empty()) return std::nullopt;
  std::vector<std::string> names = unusable->Missing;
  names.insert(names.end(), unusable->Damaged.begin(), unusable->Damaged.end());
  std::sort(names.begin(), names.end());
  return outcome(HealthStatus::Critical,
                 std::to_string(names.size()) + " Backups sind gefährdet: ihr Manifest fehlt (" +
                     std::to_string(unusable->Missing.size()) + ") oder ist beschädigt (" +
                     std::to_string(unusable->Damaged.size()) + "): " + store::namedBackupsText(names) + ".",
                 "Integritätsprüfung (scan) ausführen und die Manifeste wiederherstellen; bis dahin keine "
                 "Bereinigung ausführen.");
}

// A lock whose holder has ended keeps every writer out until someone breaks
// it: no backup can go in, though nothing is wrong with the data.
std::optional<HealthOutcome> blockingLock(const store::LocalRepository& repository) {
  const std::optional<store::JudgedLock> lock = store::judgeLockAt(repository.RootPath(), repository.fileSystem());
  if (!lock || !store::lockBlocksForNothing(lock->state)) return std::nullopt;
  return outcome(HealthStatus::Degraded,
                 "Eine verwaiste Sperre hält alle schreibenden Vorgänge ab (" + displaySafe(lock->holder) + ").",
                 "Sperre mit \"brakmor-repo break-lock\" entfernen, nachdem Sie sich vergewissert haben, dass "
                 "kein Vorgang mehr läuft.");
}

// A hardened repository promises that what it stores cannot be deleted;
// where the attribute does not hold (no privilege, a file system without
// it), stores still succeed, so only this check tells the administrator.
std::optional<HealthOutcome> missingProtection(const store::LocalRepository& repository) {
  if (!repository.Descriptor().Immutable) return std::nullopt;
  Status probed = repository.probeProtection();
  if (probed) return std::nullopt;
  if (probed.error().Is(store::ErrProtectionUnavailable)) {
    return outcome(HealthStatus::Warning,
                   "Der Schutz vor dem Löschen ist nicht wirksam: " + probed.error().Message() + ".",
                   "Dem Programm das Recht CAP_LINUX_IMMUTABLE geben (setcap cap_linux_immutable+ep) und das "
                   "Repository auf einem Dateisystem ablegen, das das Attribut kennt (etwa ext4, XFS oder Btrfs).");
  }
  return outcome(HealthStatus::Warning,
                 "Der Schutz vor dem Löschen ließ sich nicht prüfen: " + probed.error().Message() + ".",
                 "Zugriffsrechte und Zustand des Ordners staging prüfen.");
}

}  // namespace

std::string_view healthStatusText(HealthStatus status) {
  // Without a default label, a compiler that warns about switches can point out a status added
  // without a word.
  switch (status) {
    case HealthStatus::Healthy:
      return "healthy";
    case HealthStatus::Warning:
      return "warning";
    case HealthStatus::Degraded:
      return "degraded";
    case HealthStatus::Critical:
      return "critical";
  }
  return "unknown";  // not reached: every status is named above
}

double HealthReport::UsedPercentage() const {
  if (CapacityBytes == 0) return 0;
  // Converted before dividing, as integer division would drop the fraction: 450 of 500 bytes gives
  // 90, not 0.
  return static_cast<double>(UsedBytes) / static_cast<double>(CapacityBytes) * 100;
}

HealthOutcome evaluateCapacity(double usedPercentage) {
  // The higher limit comes first, since 95 would also pass the test for 80.
  if (usedPercentage >= 90.0) {
    return outcome(
        HealthStatus::Critical,
        "Das Repository ist zu " + percentText(usedPercentage) + " % belegt. Bald sind keine Backups mehr möglich.",
        "Aufbewahrungsdauer verkürzen, verwaiste Chunks bereinigen oder Speicher erweitern.");
  }
  if (usedPercentage >= 80.0) {
    return outcome(HealthStatus::Warning, "Das Repository ist zu " + percentText(usedPercentage) + " % belegt.",
                   "Kapazitätsentwicklung beobachten und Speichererweiterung einplanen.");
  }
  // Also where the percentage is not a number: no comparison above holds.
  return ready();
}

double elapsedMilliseconds(std::chrono::nanoseconds elapsed) {
  // 1,234,567 ns becomes 1234 whole microseconds, then 1.234 ms.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) / 1000.0;
}

Status performWriteProbe(const store::LocalRepository& repository) {
  const std::string path = joinPath(repository.RootPath(), kMetadataDirectory, kHealthProbeFileName);
  if (Status written = io::writeFileAtomically(repository.fileSystem(), path, kProbeContent, kProbeFileMode);
      !written) {
    // A write that failed only at the final directory flush has put the probe
    // in place already; the check must not leave it behind.
    (void)repository.fileSystem().Remove(path);
    return written;
  }
  // A probe that is already gone counts as removed: the name is fixed, so a check running at the
  // same time may have deleted it.
  if (Status removed = repository.fileSystem().Remove(path); !removed && removed.error().Errno() != ENOENT) {
    return removed.error().Prefixed("die probedatei konnte nicht entfernt werden");
  }
  return Ok();
}

namespace {

// Counts what lies in quarantine/ and sums the bytes of its files, folder
// by folder, without following a link; a folder that cannot be listed is
// passed over.
void measureQuarantine(const store::LocalRepository& repository, HealthReport& report) {
  io::FileSystem& fs = repository.fileSystem();
  const std::string top = io::joinPath(repository.RootPath(), kQuarantineDirectory);
  std::vector<std::string> folders = {top};
  const auto every = [](std::string_view) { return true; };
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    Result<std::vector<io::DirectoryEntry>> entries = fs.ListDirectoryWithSizes(folder, every);
    if (!entries) continue;
    if (folder == top) report.QuarantineEntries = static_cast<int64_t>(entries->size());
    for (const io::DirectoryEntry& entry : *entries) {
      if (entry.type == io::FileInfo::Type::Directory) {
        folders.push_back(io::joinPath(folder, entry.name));
      } else {
        report.QuarantineBytes += entry.size.value_or(0);
      }
    }
  }
}

}  // namespace

HealthReport Health(const Context&, const store::LocalRepository& repository) {
  const auto start = std::chrono::steady_clock::now();
  HealthReport report;
  report.CheckedAt = repository.now().Utc();
  take(report, ready());

  // The first failing step decides; the later ones are skipped.
  [&] {
    if (!repository.fileSystem().Stat(repository.descriptorPath())) {
      return take(report, outcome(HealthStatus::Critical, "Das Repository ist nicht erreichbar.",
                                  "Einbindung des Datenträgers und Zugriffsrechte prüfen."));
    }
    if (Result<VolumeCapacity> capacity = diskCapacity(repository.fileSystem(), repository.RootPath()); capacity) {
      report.CapacityBytes = capacity->TotalBytes;
      report.FreeBytes = capacity->AvailableBytes;
      report.UsedBytes = capacity->TotalBytes - capacity->AvailableBytes;
    } else {
      // Without figures the other steps still say whether backups can go in.
      repository.logger().Warn("die kapazität konnte nicht ermittelt werden", {{"error", capacity.error()}});
    }
    Result<std::vector<std::string>> backupIDs = repository.listManifestBackupIDs();
    if (!backupIDs) {
      return take(report, outcome(HealthStatus::Degraded, "Die Backups des Repositorys konnten nicht gelesen werden.",
                                  "Zugriffsrechte des Manifestverzeichnisses prüfen."));
    }
    report.BackupCount = static_cast<int64_t>(backupIDs->size());
    report.BackupsListed = true;
    measureQuarantine(repository, report);
    if (!performWriteProbe(repository)) {
      return take(report, outcome(HealthStatus::Critical, "Das Repository kann nicht beschrieben werden.",
                                  "Freien Speicherplatz, Zugriffsrechte und Zustand des Datenträgers prüfen."));
    }
    if (report.CapacityBytes > 0) {
      if (HealthOutcome weighed = evaluateCapacity(report.UsedPercentage()); weighed.Status != HealthStatus::Healthy) {
        take(report, std::move(weighed));
      }
    }
    // Files that can be deleted weigh more than a volume filling up.
    if (report.Status == HealthStatus::Healthy || report.Status == HealthStatus::Warning) {
      if (std::optional<HealthOutcome> exposed = missingProtection(repository)) take(report, std::move(*exposed));
    }
    // Weighs more than a full volume: a backup is at risk already.
    if (std::optional<HealthOutcome> lost = unusableManifests(repository, *backupIDs)) take(report, std::move(*lost));
    if (report.Status == HealthStatus::Healthy || report.Status == HealthStatus::Warning) {
      if (std::optional<HealthOutcome> blocked = blockingLock(repository)) take(report, std::move(*blocked));
    }
  }();

  report.ResponseTimeMilliseconds = elapsedMilliseconds(std::chrono::steady_clock::now() - start);
  return report;
}

}  // namespace brakmor::ops
