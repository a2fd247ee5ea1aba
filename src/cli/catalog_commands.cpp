/*
 * Prints the catalog as a table or has it rebuilt. Listing opens the repository shared and gathers
 * one row per backup; rebuilding opens it exclusively and reports its progress through a meter
 * that a display shows. Both return early with the first error, and an empty catalog counts as
 * success.
 */
#include "cli/catalog_commands.h"

#include <cstdio>

#include "base/text.h"
#include "cli/interruption.h"
#include "cli/open_repository.h"
#include "cli/progress_display.h"
#include "store/catalog.h"

namespace brakmor::cli {
namespace {

// The calendar date of an instant in the offset it was recorded in.
std::string dateText(const Instant& instant) {
  // For example, 00:30 on 1 March 2023 at +02:00 gives 2023-03-01, although it is still 28
  // February in UTC.
  const CivilTime c = instant.Civil();
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
  return text;
}

std::string dateTimeText(const Instant& instant) {
  const CivilTime c = instant.Civil();
  // Holds a text such as " 09:05", six characters and the terminator; the leading space separates
  // it from the date.
  char text[16];
  std::snprintf(text, sizeof text, " %02d:%02d", c.hour, c.minute);
  return dateText(instant) + text;
}

}  // namespace

Status runList(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<OpenRepository> repo = openRepositoryFromFlags("list", arguments, io.err, store::OpenMode::Shared, logger);
  if (!repo) return repo.error();

  Result<std::vector<store::CatalogEntry>> entries = (*repo)->ListBackups(commandContext());
  if (!entries) return entries.error();
  if (entries->empty()) {
    io.out.Write("Das Repository enthält noch keine Backups.\n");
    return Ok();
  }
  ColumnAligner table;
  table.Write("BACKUP\tQUELLE\tART\tABGESCHLOSSEN\tDATEN\tABGELEGT\tSCHUTZ\n");
  for (const store::CatalogEntry& e : *entries) {
    // Escaped cell by cell, before the tabs that separate the cells: a tab in
    // a source name must not open a column of its own.
    table.Write(displaySafe(e.BackupID) + "\t" + displaySafe(e.SourceName) + "\t" + displaySafe(e.BackupType) + "\t" +
                dateTimeText(e.CompletedAt) + "\t" + formatBytes(e.LogicalBytes) + "\t" + formatBytes(e.StoredBytes) +
                "\t" + (e.ImmutableUntil ? dateText(*e.ImmutableUntil) : "-") + "\n");
  }
  // The rows reach the output only here, so the result of the flush is the result of the command.
  return table.Flush(io.out);
}

Status runRebuild(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<OpenRepository> repo =
      openRepositoryFromFlags("rebuild", arguments, io.err, store::OpenMode::Exclusive, logger);
  if (!repo) return repo.error();

  ProgressMeter meter;
  ProgressDisplay display(io, "rebuild", meter);
  Result<store::Catalog> catalog = (*repo)->RebuildCatalog(commandContext(), &meter);
  // Stopped before the result is looked at, so neither the error nor the report is written while
  // the display still runs.
  display.Stop();
  if (!catalog) return catalog.error();
  io.out.Write("Der Katalog wurde allein aus den Manifesten neu aufgebaut.\n\n");
  io.out.Write("  Gefundene Backups: " + std::to_string(catalog->Entries.size()) + "\n");
  io.out.Write("  Repository:        " + displaySafe(catalog->RepositoryID) + "\n");
  io.out.Write("\nEs wurde keine Datenbank benötigt.\n");
  return Ok();
}

}  // namespace brakmor::cli
