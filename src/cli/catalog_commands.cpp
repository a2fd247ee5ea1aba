#include "cli/catalog_commands.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/interruption.h"
#include "cli/open_repository.h"
#include "cli/progress_display.h"
#include "store/catalog.h"

namespace brakmor::cli {
namespace {

// The calendar date of an instant in the offset it was recorded in.
std::string dateText(const Instant& instant) {
  const CivilTime c = instant.Civil();
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
  return text;
}

std::string dateTimeText(const Instant& instant) {
  const CivilTime c = instant.Civil();
  char text[16];
  std::snprintf(text, sizeof text, " %02d:%02d", c.hour, c.minute);
  return dateText(instant) + text;
}

}  // namespace

Status runList(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<OpenRepository> repo = openRepositoryFromFlags("list", arguments, io.err, store::OpenMode::Shared, logger);
  if (!repo) return repo.error();

  Result<store::Catalog> catalog = (*repo)->Catalog(commandContext());
  if (!catalog) return catalog.error();
  // The catalog names backups it cannot list: a table without them must not
  // pass for the whole repository.
  if (!catalog->SkippedManifests.empty() || !catalog->MissingManifests.empty()) {
    std::vector<std::string> left = catalog->SkippedManifests;
    left.insert(left.end(), catalog->MissingManifests.begin(), catalog->MissingManifests.end());
    std::sort(left.begin(), left.end());
    left.erase(std::unique(left.begin(), left.end()), left.end());
    logger.Warn("backups werden nicht aufgeführt, weil ihr manifest beschädigt ist oder fehlt",
                {{"beschaedigte_manifeste", catalog->SkippedManifests.size()},
                 {"fehlende_manifeste", catalog->MissingManifests.size()},
                 {"backup_ids", store::namedBackupsText(left)}});
  }
  const std::vector<store::CatalogEntry>& entries = catalog->Entries;
  if (entries.empty()) {
    io.out.Write("Das Repository enthält noch keine Backups.\n");
    return Ok();
  }
  ColumnAligner table;
  table.Write("BACKUP\tQUELLE\tART\tABGESCHLOSSEN\tDATEN\tABGELEGT\tSCHUTZ\n");
  for (const store::CatalogEntry& e : entries) {
    // Escaped cell by cell, before the tabs that separate the cells: a tab in
    // a source name must not open a column of its own.
    table.Write(displaySafe(e.BackupID) + "\t" + displaySafe(e.SourceName) + "\t" + displaySafe(e.BackupType) + "\t" +
                dateTimeText(e.CompletedAt) + "\t" + formatBytes(e.LogicalBytes) + "\t" + formatBytes(e.StoredBytes) +
                "\t" + (e.ImmutableUntil ? dateText(*e.ImmutableUntil) : "-") + "\n");
  }
  return table.Flush(io.out);
}

Status runRebuild(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<OpenRepository> repo =
      openRepositoryFromFlags("rebuild", arguments, io.err, store::OpenMode::Exclusive, logger);
  if (!repo) return repo.error();

  ProgressMeter meter;
  ProgressDisplay display(io, "rebuild", meter);
  Result<store::Catalog> catalog = (*repo)->RebuildCatalog(commandContext(), &meter);
  display.Stop();
  if (!catalog) return catalog.error();
  io.out.Write("Der Katalog wurde allein aus den Manifesten neu aufgebaut.\n\n");
  io.out.Write("  Gefundene Backups: " + std::to_string(catalog->Entries.size()) + "\n");
  io.out.Write("  Repository:        " + displaySafe(catalog->RepositoryID) + "\n");
  io.out.Write("\nEs wurde keine Datenbank benötigt.\n");
  return Ok();
}

}  // namespace brakmor::cli
