#include "cli/integrity_commands.h"

#include <string>

#include "cli/interruption.h"
#include "cli/open_repository.h"
#include "repository/health.h"
#include "repository/prune.h"
#include "repository/scan.h"

namespace brakmor::cli {

Status runScan(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  bool deep = false;
  Result<std::string> path = parsePathFlag("scan", arguments, io.err, [&](FlagSet& flags) {
    flags.BoolVar(&deep, "deep", false, "Inhalt jedes Chunks neu berechnen (langsam, aber vollständig)");
  });
  if (!path) return path.error();
  const Context& ctx = commandContext();
  auto opened = repository::Open(ctx, *path, /*readOnly=*/true, logger);
  if (!opened) return opened.error();
  const OpenRepository repo(std::move(*opened));

  Result<repository::ScanReport> report = repo->Scan(ctx, deep);
  if (!report) return report.error();
  std::string text;
  text += "Geprüfte Backups:    " + std::to_string(report->BackupsChecked) + "\n";
  text += "Davon einwandfrei:   " + std::to_string(report->BackupsHealthy) + "\n";
  text += "Geprüfte Chunks:     " + std::to_string(report->ChunksChecked) + "\n";
  if (deep) text += "Gelesene Daten:      " + formatBytes(report->BytesChecked) + "\n";
  text += "Fehlende Chunks:     " + std::to_string(report->MissingChunks) + "\n";
  text += "Beschädigte Chunks:  " + std::to_string(report->CorruptedChunks) + "\n";
  text += "Verwaiste Chunks:    " + std::to_string(report->OrphanedChunks) + "\n";
  text += "\n" + report->Summary() + "\n";
  if (!report->Findings.empty()) {
    text += "\nBefunde:\n";
    for (const repository::ScanFinding& finding : report->Findings) {
      text += "  [" + finding.Severity + "] " + finding.Message + "\n";
      if (!finding.RecommendedAction.empty()) text += "          Empfehlung: " + finding.RecommendedAction + "\n";
    }
  }
  io.out.Write(text);
  if (!report->IsHealthy()) return Error::Plain("das Repository ist nicht vollständig wiederherstellbar");
  return Ok();
}

Status runPrune(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  bool apply = false;
  Result<std::string> path = parsePathFlag("prune", arguments, io.err, [&](FlagSet& flags) {
    flags.BoolVar(&apply, "apply", false, "Änderungen tatsächlich ausführen");
  });
  if (!path) return path.error();
  const Context& ctx = commandContext();
  // Locked also for a simulation: its count is only meaningful while no
  // writer adds chunks and manifests.
  auto opened = repository::Open(ctx, *path, /*readOnly=*/false, logger);
  if (!opened) return opened.error();
  const OpenRepository repo(std::move(*opened));

  Result<repository::PruneResult> pruned = repo->PruneOrphanedChunks(ctx, /*simulate=*/!apply);
  if (!pruned) return pruned.error();
  // The line on leftovers of interrupted writes appears only when there are any.
  const bool leftovers = pruned->TemporaryFiles > 0;
  const std::string leftoverCount = std::to_string(pruned->TemporaryFiles);
  if (apply) {
    io.out.Write("Entfernte Chunks: " + std::to_string(pruned->Chunks) + " (" + formatBytes(pruned->Bytes) +
                 " freigegeben)\n");
    if (leftovers) {
      io.out.Write("Entfernte Reste abgebrochener Schreibvorgänge: " + leftoverCount + " (" +
                   formatBytes(pruned->TemporaryBytes) + " freigegeben)\n");
    }
  } else {
    io.out.Write("Simulation: " + std::to_string(pruned->Chunks) + " Chunks würden entfernt (" +
                 formatBytes(pruned->Bytes) + " würden frei).\n");
    if (leftovers) {
      io.out.Write("Reste abgebrochener Schreibvorgänge: " + leftoverCount + " würden entfernt (" +
                   formatBytes(pruned->TemporaryBytes) + " würden frei).\n");
    }
    io.out.Write("Zum tatsächlichen Ausführen: --apply ergänzen.\n");
  }
  return Ok();
}

Status runHealth(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<std::string> path = parsePathFlag("health", arguments, io.err);
  if (!path) return path.error();
  const Context& ctx = commandContext();
  auto opened = repository::Open(ctx, *path, /*readOnly=*/true, logger);
  if (!opened) return opened.error();
  const OpenRepository repo(std::move(*opened));

  const repository::HealthReport report = repo->Health(ctx);
  std::string text;
  text += "  Zustand:      " + report.Status + "\n";
  text += "  Meldung:      " + report.Message + "\n";
  if (!report.RecommendedAction.empty()) text += "  Empfehlung:   " + report.RecommendedAction + "\n";
  text += "  Backups:      " + std::to_string(report.BackupCount) + "\n";
  text += "  Kapazität:    " + formatBytes(report.CapacityBytes) + "\n";
  text +=
      "  Belegt:       " + formatBytes(report.UsedBytes) + " (" + formatDecimal(report.UsedPercentage(), 1) + " %)\n";
  text += "  Frei:         " + formatBytes(report.FreeBytes) + "\n";
  text += "  Antwortzeit:  " + formatDecimal(report.ResponseTimeMilliseconds, 2) + " ms\n";
  io.out.Write(text);
  return Ok();
}

}  // namespace brakmor::cli
