/*
 * Carries out repair, scan, prune and health and reports their results. Each handler parses its
 * flags and opens the repository, lets a function of ops do the work, records metrics from the
 * result, and then writes either one JSON document or German text. Repair, scan and prune also
 * share a ProgressMeter with a display, which is stopped before the result is looked at. Repair
 * and scan return ErrRepositoryIncomplete after a complete report when damage remains, so a
 * failing status does not mean that output is lacking. Texts that may come from files go through
 * displaySafe before they reach the terminal.
 */
#include "cli/integrity_commands.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/metrics_output.h"
#include "cli/open_repository.h"
#include "cli/progress_display.h"
#include "cli/scan_limits.h"
#include "ops/deep_scan_state.h"
#include "ops/health.h"
#include "ops/prune.h"
#include "ops/repair.h"
#include "ops/scan.h"
#include "store/catalog.h"

namespace brakmor::cli {

namespace {

// A percentage with one decimal, rounded down: a cycle is never shown as
// complete before it is.
std::string shareText(double share) {
  // Works in whole tenths of a percent and cuts off the rest: a share of 0.9996 becomes 999 and is
  // shown as "99,9 %". The tiny addition catches binary rounding: a product of 569.9999999999999
  // would otherwise be cut to 569 and shown as "56,9 %" instead of "57,0 %".
  const auto tenths = static_cast<int64_t>(share * 1000.0 + 1e-9);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " %";
}

// The lines of a deep scan in part: what this run verified and where the
// cycle stands.
std::string coverageText(const ops::ScanCoverage& coverage) {
  std::string text;
  // The first line is about this run alone and the second about the whole cycle, which may span
  // several runs. The subset and the note on expired time appear only when they apply.
  text += "Verifiziert (Lauf):  " + std::to_string(coverage.ChunksVerified) + " Chunks, " +
          formatBytes(coverage.BytesVerified) + ", " + std::to_string(coverage.RangesVerified) + " von " +
          std::to_string(ops::kChunkRanges) + " Bereichen" +
          (coverage.Subset.empty() ? "" : " (Teil " + coverage.Subset + ")") +
          (coverage.Stopped ? ", Zeit abgelaufen" : "") + "\n";
  text += "Durchgang:           Nr. " + std::to_string(coverage.Cycle) + ", " + shareText(coverage.CycleShare) +
          " verifiziert (" + std::to_string(coverage.CycleChunksVerified) + " von " +
          std::to_string(coverage.CycleChunks) + " Chunks, " + std::to_string(coverage.CycleRangesVerified) + " von " +
          std::to_string(ops::kChunkRanges) + " Bereichen)" + (coverage.CycleComplete ? ", abgeschlossen" : "") + "\n";
  // As long as there is no oldest time to name, the line gives the number of ranges that were
  // never verified instead.
  if (coverage.OldestVerification) {
    text += "Älteste Prüfung:     " + formatRFC3339Seconds(coverage.OldestVerification->Utc()) + "\n";
  } else {
    text += "Älteste Prüfung:     nie (" + std::to_string(coverage.NeverVerifiedRanges) +
            " Bereiche noch nie verifiziert)\n";
  }
  // A slice that found nothing says so in its counts; damage an earlier
  // slice found is still there until its range is verified again.
  if (coverage.KnownDamagedChunks > 0) {
    text += "Bekannte Schäden:    " + std::to_string(coverage.KnownDamagedChunks) +
            " Chunks beschädigt oder unlesbar, bis ihr Bereich erneut geprüft ist\n";
  }
  return text;
}

// The flags of scan: its depth, the limits of a deep scan in parts, and the
// forms of its report.
void defineScanFlags(FlagSet& flags, Arguments arguments, bool& deep, ops::DeepScanOptions& options) {
  // The flags write straight into deep and options, so both must outlive the parse; runScan
  // declares them before it opens the repository. Whether the limits fit together with --deep
  // cannot be decided here, since the flags may come in either order.
  flags.BoolVar(&deep, "deep", false, "Inhalt jedes Chunks neu berechnen (langsam, aber vollständig)");
  flags.FuncVar("subset", "mit --deep nur Teil n von m der Chunks verifizieren (n/m, etwa 3/7)",
                [&](std::string_view text) -> Status {
                  // options changes only after the text was parsed successfully. The returned
                  // error becomes part of the parser's message, which names the flag and the
                  // value. If the flag is repeated, the last value stands.
                  Result<ops::ScanSubset> subset = parseScanSubset(text);
                  if (!subset) return subset.error();
                  options.Subset = *subset;
                  return Ok();
                });
  flags.FuncVar("max-duration",
                "mit --deep höchstens so lange verifizieren und beim nächsten Lauf fortsetzen (30s, 90m, 2h)",
                [&](std::string_view text) -> Status {
                  Result<std::chrono::nanoseconds> duration = parseScanDuration(text);
                  if (!duration) return duration.error();
                  options.MaxDuration = *duration;
                  return Ok();
                });
  flags.FuncVar("max-read-rate", "mit --deep höchstens so viele Byte je Sekunde lesen (K, M, G: 200M)",
                [&](std::string_view text) -> Status {
                  Result<int64_t> rate = parseReadRate(text);
                  if (!rate) return rate.error();
                  options.MaxReadRate = *rate;
                  return Ok();
                });
  defineJsonFlag(flags, arguments);
  defineMetricsFlag(flags, arguments, "scan");
}

// The lines of one backup in a repair's output: what was (or would be)
// repaired from where, and what no source held.
std::string repairedLines(const ops::RepairItem& item, bool applied) {
  // An item without a chunk identifier concerns the backup's manifest.
  const std::string what = item.ChunkIdentifier.empty() ? "Manifest" : "Chunk " + item.ChunkIdentifier;
  std::string line = "    " + what + " (" + item.Kind + "): ";
  // Leaves early because source and quarantine path are only reported for an item that has an
  // intact copy.
  if (!item.Repaired()) return line + "in keiner Quelle eine intakte Kopie\n";
  line += (applied ? "wiederhergestellt aus " : "würde wiederhergestellt aus ") + displaySafe(item.Source);
  if (!item.QuarantinePath.empty()) line += "; das Beschädigte liegt in " + displaySafe(item.QuarantinePath);
  return line + "\n";
}

// Builds the report from the result alone: r.Applied, not the command's flag, chooses between the
// wording for work done and work that would be done.
std::string repairText(const ops::RepairResult& r) {
  // Per backup, each item under every backup it concerns.
  std::map<std::string, std::string> perBackup;
  int64_t repaired = 0;
  int64_t open = 0;
  // Manifests come first, so under each backup the manifest's line stands above those of its
  // chunks. Each item is counted once but listed under every backup it affects: one repaired chunk
  // shared by two backups adds 1 to the total and appears twice below. The map also sorts the
  // backups by identifier.
  for (const std::vector<ops::RepairItem>* items : {&r.Manifests, &r.Chunks}) {
    for (const ops::RepairItem& item : *items) {
      (item.Repaired() ? repaired : open) += 1;
      for (const std::string& backupID : item.AffectedBackupIDs) perBackup[backupID] += repairedLines(item, r.Applied);
    }
  }
  std::string text = r.Applied ? "Reparatur:\n" : "Simulation der Reparatur:\n";
  text += "  Geprüfte Backups:      " + std::to_string(r.BackupsChecked) + "\n";
  text += std::string(r.Applied ? "  Wiederhergestellt:     " : "  Wiederherstellbar:     ") +
          std::to_string(repaired) + "\n";
  text += "  Ohne intakte Kopie:    " + std::to_string(open) + "\n";
  // Copies that were rejected explain why a source that was given did not help; without any, the
  // line is left out.
  if (r.RejectedCopies > 0) text += "  Verworfene Kopien:     " + std::to_string(r.RejectedCopies) + " (beschädigt)\n";
  for (const auto& [backupID, lines] : perBackup) text += "\n  Backup " + displaySafe(backupID) + ":\n" + lines;
  if (!r.Unrepairable.empty()) {
    text += "\n  Nicht reparierbar:\n";
    for (const std::string& message : r.Unrepairable) text += "    " + displaySafe(message) + "\n";
  }
  if (!r.SourceProblems.empty()) {
    text += "\n  Nicht nutzbare Quellen:\n";
    for (const ops::RepairSourceProblem& problem : r.SourceProblems) {
      text += "    " + displaySafe(problem.Path) + ": " + displaySafe(problem.Message) + "\n";
    }
  }
  text += "\n";
  // Warns that the verdict below is provisional: the simulation has not looked at the chunks of
  // backups whose manifest would first have to be restored.
  if (r.RestoredManifestsUnchecked) {
    text += "Die Chunks der Backups, deren Manifest wiederhergestellt würde, prüft erst --apply.\n";
  }
  // The conditional wording is used only by a simulation that found something to restore. With
  // nothing to repair, a simulation too can say that the backups are complete now.
  if (r.Whole()) {
    text +=
        r.Applied || repaired == 0 ? "Alle Backups sind vollständig.\n" : "Alle Backups wären danach vollständig.\n";
  } else {
    // The identifiers are made displayable one by one before they are joined into the sentence.
    std::vector<std::string> shown;
    for (const std::string& backupID : r.IncompleteBackups) shown.push_back(displaySafe(backupID));
    text += std::string(r.Applied ? "Weiterhin unvollständig: " : "Danach weiterhin unvollständig: ") +
            store::namedBackupsText(shown) + "\n";
  }
  return text;
}

// After a scan's result, where damaged chunks were found: the way out, on
// standard error, so the result's lines stay as they are.
void hintAtRepair(const logging::Logger& logger, const ops::ScanReport& report) {
  // Orphaned chunks are left out, since they are surplus and a copy from elsewhere would not help.
  // Two missing and one corrupted chunk give broken_chunks 3; with a sum of 0 nothing is logged.
  const int64_t broken = report.MissingChunks + report.CorruptedChunks;
  if (broken == 0) return;
  logger.Warn(
      "mit \"repair --in <container>\" oder \"repair --from <repository>\" lassen sich beschädigte chunks aus "
      "einer kopie wiederherstellen",
      {{"broken_chunks", broken}});
}

}  // namespace

Status runRepair(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  ops::RepairOptions options;
  bool apply = false;
  // Makes the setter for one kind of source. The inner function copies kind, because it is called
  // during the parse, long after this call has returned, while options is captured by reference so
  // that the sources collect in one list. They keep the order of the command line across both
  // flags: `--in a --from b --in c` gives a, b, c.
  const auto source = [&](ops::RepairSourceKind kind) {
    return [&options, kind](std::string_view text) -> Status {
      if (text.empty()) return usageError("eine quelle braucht einen pfad");
      // A manifest restored from a container sends the repair through it a
      // second time for that backup's chunks: a stream cannot be read twice.
      if (text == "-") return usageError("repair liest keine quelle von der standardeingabe; den pfad angeben");
      options.Sources.push_back(ops::RepairSource{kind, std::string(text)});
      return Ok();
    };
  };
  // Parsing and opening are separate steps here, unlike in the other handlers, because the open
  // mode depends on --apply, which is known only after the parse.
  Result<std::string> path = parsePathFlag("repair", arguments, io.err, [&](FlagSet& flags) {
    flags.FuncVar("in", "Containerdatei mit einer Kopie (mehrfach möglich)", source(ops::RepairSourceKind::Container));
    flags.FuncVar("from", "Anderes Repository mit einer Kopie (mehrfach möglich)",
                  source(ops::RepairSourceKind::Repository));
    flags.StringVar(&options.BackupID, "backup", "", "Nur dieses Backup prüfen und reparieren");
    defineApplyFlag(flags, &apply);
    defineJsonFlag(flags, arguments);
    defineMetricsFlag(flags, arguments, "repair");
  });
  if (!path) return path.error();
  // The parser cannot express "at least one of two flags", so this is tested afterwards, and still
  // before the repository is opened.
  if (options.Sources.empty()) return usageError("--in oder --from ist erforderlich");
  Result<unsigned> workers = commandWorkers();
  if (!workers) return workers.error();
  options.Workers = *workers;
  // The same flag decides the repair mode and, below, the open mode. The two must stay in step,
  // since applying changes the repository and needs it exclusively.
  options.Mode = apply ? ops::RepairMode::Apply : ops::RepairMode::Simulate;

  // A simulation writes nothing, so it takes no lock, as the sources need none.
  Result<OpenRepository> repo =
      openRepository(*path, apply ? store::OpenMode::Exclusive : store::OpenMode::Shared, logger);
  if (!repo) return repo.error();
  ProgressMeter meter;
  ProgressDisplay display(io, "repair", meter);
  Result<ops::RepairResult> repaired = ops::Repair(commandContext(), **repo, options, &meter);
  // Stopped ahead of the error check, so that a failure and a result are both written after the
  // display has ended.
  display.Stop();
  if (!repaired) return repaired.error();
  // Recorded before any output and before the incomplete case returns, so a repair that leaves
  // damage behind still delivers its numbers.
  recordMetrics(repairMetrics(*repaired, metricsRepositoryID()));
  if (jsonOutput()) {
    // A document that could not be written takes precedence over the repository's state as the
    // reason for the failure.
    if (Status shown = writeDocument(io.out, repairDocument(*repaired)); !shown) return shown;
    return repaired->Whole() ? Ok() : Status(ErrRepositoryIncomplete);
  }
  io.out.Write(repairText(*repaired));
  if (!apply) io.out.Write(kApplyHint);
  // The report is already out at this point; the error makes the exit status 1 although the repair
  // itself ran through.
  if (!repaired->Whole()) return Error(ErrRepositoryIncomplete);
  return Ok();
}

Status runScan(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  // Both variables are filled by the parse inside openRepositoryFromFlags, so their values count
  // only after that call.
  bool deep = false;
  ops::DeepScanOptions options;
  Result<OpenRepository> repo =
      openRepositoryFromFlags("scan", arguments, io.err, store::OpenMode::Shared, logger,
                              [&](FlagSet& flags) { defineScanFlags(flags, arguments, deep, options); });
  // A deep scan is watched apart from the quick one: it alone vouches for
  // the chunks' content.
  if (deep) renameMetricsCommand("scan-deep");
  // Looked at only after the renaming, so a deep scan whose repository could not be opened is
  // still a "scan-deep" in the metrics.
  if (!repo) return repo.error();
  // Refused rather than ignored: a quick scan that silently dropped the limits would look like the
  // partial deep scan that was asked for. Testing after the parse lets `--subset 3/7 --deep` and
  // the reverse order both pass.
  if (!deep && (options.Partial() || options.MaxReadRate > 0)) {
    return usageError("--subset, --max-duration und --max-read-rate gelten nur mit --deep");
  }
  // Only the deep mode hashes; the quick one asks the file system alone.
  Result<unsigned> workers = deep ? commandWorkers() : Result<unsigned>(1U);
  if (!workers) return workers.error();

  ProgressMeter meter;
  ProgressDisplay display(io, deep ? "scan --deep" : "scan", meter);
  Result<ops::ScanReport> report =
      ops::Scan(commandContext(), **repo, deep ? ops::ScanDepth::Deep : ops::ScanDepth::Quick, options, nullptr,
                *workers, &meter);
  display.Stop();
  if (!report) return report.error();
  // Comes before the health of the repository is judged, so the numbers of a scan that found
  // damage are recorded as well.
  recordMetrics(scanMetrics(*report));
  if (jsonOutput()) {
    if (Status shown = writeDocument(io.out, scanDocument(*report)); !shown) return shown;
    // The hint follows the document and goes through the logger, so standard output holds nothing
    // but JSON.
    hintAtRepair(logger, *report);
    return report->IsHealthy() ? Ok() : Status(ErrRepositoryIncomplete);
  }
  std::string text;
  text += "Geprüfte Backups:    " + std::to_string(report->BackupsChecked) + "\n";
  text += "Davon einwandfrei:   " + std::to_string(report->BackupsHealthy) + "\n";
  text += "Geprüfte Chunks:     " + std::to_string(report->ChunksChecked) + "\n";
  // Shown only for a deep scan, because the quick one does not read the chunks' content.
  if (deep) text += "Gelesene Daten:      " + formatBytes(report->BytesChecked) + "\n";
  text += "Fehlende Chunks:     " + std::to_string(report->MissingChunks) + "\n";
  text += "Beschädigte Chunks:  " + std::to_string(report->CorruptedChunks) + "\n";
  text += "Verwaiste Chunks:    " + std::to_string(report->OrphanedChunks) + "\n";
  // Only a deep scan in part says what it covered: a full one covers all.
  if (options.Partial() && report->Coverage) text += coverageText(*report->Coverage);
  text += "\n" + report->Summary() + "\n";
  // The heading appears only with at least one finding. The summary above is printed in any case.
  if (!report->Findings.empty()) {
    text += "\nBefunde:\n";
    for (const ops::ScanFinding& finding : report->Findings) {
      // A finding quotes what it read, identifiers of manifests included.
      text += "  [" + finding.Severity + "] " + displaySafe(finding.Message) + "\n";
      if (!finding.RecommendedAction.empty()) text += "          Empfehlung: " + finding.RecommendedAction + "\n";
    }
  }
  io.out.Write(text);
  hintAtRepair(logger, *report);
  // The status follows IsHealthy, not the number of findings, so the list above can have entries
  // while the command still succeeds.
  if (!report->IsHealthy()) return Error(ErrRepositoryIncomplete);
  return Ok();
}

Status runPrune(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  bool apply = false;
  // Locked also for a simulation: its count is only meaningful while no
  // writer adds chunks and manifests.
  Result<OpenRepository> repo =
      openRepositoryFromFlags("prune", arguments, io.err, store::OpenMode::Exclusive, logger, [&](FlagSet& flags) {
        // Only the prune mode and the wording depend on this flag. The repository is opened
        // exclusively either way, which is why the mode can be passed before the flags are parsed.
        defineApplyFlag(flags, &apply);
        defineJsonFlag(flags, arguments);
        defineMetricsFlag(flags, arguments, "prune");
      });
  if (!repo) return repo.error();

  ProgressMeter meter;
  ProgressDisplay display(io, apply ? "prune --apply" : "prune", meter);
  Result<ops::PruneResult> pruned = ops::PruneOrphanedChunks(
      commandContext(), **repo, apply ? ops::PruneMode::Apply : ops::PruneMode::Simulate, &meter);
  display.Stop();
  if (!pruned) return pruned.error();
  recordMetrics(pruneMetrics(*pruned, apply, metricsRepositoryID()));
  // Ends the JSON case, so the hint at --apply is never mixed into the document. The document is
  // given apply to tell a simulation from a real run.
  if (jsonOutput()) return writeDocument(io.out, pruneDocument(*pruned, apply));
  // The line on leftovers of interrupted writes appears only when there are any.
  const bool leftovers = pruned->TemporaryFiles > 0;
  const std::string leftoverCount = std::to_string(pruned->TemporaryFiles);
  // Both branches print the same counts, as done or as planned. With 3 orphaned chunks, --apply
  // reports "Entfernte Chunks: 3" and the simulation "3 Chunks würden entfernt".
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
    io.out.Write(kApplyHint);
  }
  // Orphaned chunks are no failure: a simulation that finds some succeeds just like one that finds
  // none.
  return Ok();
}

Status runHealth(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<OpenRepository> repo =
      openRepositoryFromFlags("health", arguments, io.err, store::OpenMode::Shared, logger, [&](FlagSet& flags) {
        defineJsonFlag(flags, arguments);
        defineMetricsFlag(flags, arguments, "health");
      });
  if (!repo) return repo.error();

  // Returns a report and not a Result, so there is no error branch: whatever state is found is
  // part of the report. That state does not change the status of the command, which after the text
  // is Ok; a script has to read it from the document or the metrics.
  const ops::HealthReport report = ops::Health(commandContext(), **repo);
  recordMetrics(healthMetrics(report, metricsRepositoryID()));
  if (jsonOutput()) return writeDocument(io.out, healthDocument(report));
  std::string text;
  text += "  Zustand:      " + std::string(ops::healthStatusText(report.Status)) + "\n";
  // The message may name backups, whose names come from files.
  text += "  Meldung:      " + displaySafe(report.Message) + "\n";
  // Left out when there is nothing to recommend, so that no empty label is printed.
  if (!report.RecommendedAction.empty()) text += "  Empfehlung:   " + report.RecommendedAction + "\n";
  text += "  Backups:      " + std::to_string(report.BackupCount) + "\n";
  text += "  Kapazität:    " + formatBytes(report.CapacityBytes) + "\n";
  text +=
      "  Belegt:       " + formatBytes(report.UsedBytes) + " (" + formatDecimal(report.UsedPercentage(), 1) + " %)\n";
  text += "  Frei:         " + formatBytes(report.FreeBytes) + "\n";
  text += "  Antwortzeit:  " + formatDecimal(report.ResponseTimeMilliseconds, 2) + " ms\n";
  // Only once a repair kept something: the administrator empties it.
  if (report.QuarantineEntries > 0) {
    // One entry reads "1 Eintrag", more read "2 Einträgen".
    text += "  Quarantäne:   " + formatBytes(report.QuarantineBytes) + " in " +
            std::to_string(report.QuarantineEntries) + (report.QuarantineEntries == 1 ? " Eintrag" : " Einträgen") +
            " (quarantine/; leeren, sobald nicht mehr gebraucht)\n";
  }
  io.out.Write(text);
  return Ok();
}

}  // namespace brakmor::cli
