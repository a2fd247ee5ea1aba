/*
 * Lists the backups of a repository, rebuilds its catalog from the manifests, and plans or carries
 * out the removal of backups. Each command opens the repository in the mode its work needs,
 * obtains a catalog or a plan, and then writes either one JSON document or German text, with
 * tables aligned by a ColumnAligner. Removal runs in two steps: a plan is made and shown, and the
 * same plan is applied only if it is not refused and --apply was given. Names and identifiers from
 * the repository are escaped before they enter the text output.
 */
#include "cli/catalog_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/metrics_output.h"
#include "cli/open_repository.h"
#include "cli/progress_display.h"
#include "ops/forget.h"
#include "store/catalog.h"

namespace brakmor::cli {
namespace {

// Two digits of a field that lies within 0..99.
void appendTwoDigits(std::string& out, int value) {
  // For 47 the quotient 4 and the remainder 7 each become one character, and 7 gives "07". A value
  // outside 0..99 would yield characters that are no digits.
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// The calendar date of civil time, as "%04lld-%02d-%02d" gives it.
void appendDate(std::string& out, const CivilTime& c) {
  // The digit pairs below can only express years 0 to 9999: 12024 / 100 is 120, which is not two
  // digits. Years beyond that range take the slower formatted path, which widens the field as
  // needed.
  if (c.year < 0 || c.year > 9999) {
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
    out += text;
    return;
  }
  // The narrowing is lossless after the range check. 2024 is then written as 20 and 24.
  const int year = static_cast<int>(c.year);
  appendTwoDigits(out, year / 100);
  appendTwoDigits(out, year % 100);
  out.push_back('-');
  appendTwoDigits(out, c.month);
  out.push_back('-');
  appendTwoDigits(out, c.day);
}

// The calendar date of an instant in the offset it was recorded in.
std::string dateText(const Instant& instant) {
  std::string text;
  appendDate(text, instant.Civil());
  return text;
}

// The date, then " %02d:%02d" of the hour and minute.
void appendDateTime(std::string& out, const Instant& instant) {
  // Converted once and used for both parts, so the date and the time of day come from the same
  // civil time.
  const CivilTime c = instant.Civil();
  appendDate(out, c);
  out.push_back(' ');
  appendTwoDigits(out, c.hour);
  out.push_back(':');
  appendTwoDigits(out, c.minute);
}

std::string dateTimeText(const Instant& instant) {
  std::string text;
  appendDateTime(text, instant);
  return text;
}

constexpr std::string_view kNoBackups = "Das Repository enthält noch keine Backups.\n";

// The catalog names backups it cannot list: a table without them must not
// pass for the whole repository.
void warnUnlisted(const logging::Logger& logger, const std::vector<std::string>& skipped,
                  const std::vector<std::string>& missing) {
  if (skipped.empty() && missing.empty()) return;
  std::vector<std::string> left = skipped;
  left.insert(left.end(), missing.begin(), missing.end());
  // std::unique drops only adjacent duplicates, so the list has to be sorted first. A backup in
  // both lists is then named once, while the two counts still cover the full lists: skipped {a, b}
  // and missing {b} log 2 and 1 but name a and b.
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  logger.Warn("backups werden nicht aufgeführt, weil ihr manifest beschädigt ist oder fehlt",
              {{"beschaedigte_manifeste", skipped.size()},
               {"fehlende_manifeste", missing.size()},
               {"backup_ids", store::namedBackupsText(left)}});
}

// A count flag of forget: a whole number from 1.
std::function<Status(std::string_view)> countFlag(int64_t& target) {
  // Holds a reference to target, which must therefore outlive the flag parsing that calls this
  // handler.
  return [&target](std::string_view text) -> Status {
    int64_t value = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end has to be compared as
    // well: "5x" parses as 5 but leaves "x" and is refused. Empty text and a number too large for
    // int64_t set the error code, "+3" is not accepted by from_chars, and "0" and "-3" fail the
    // lower bound. The target keeps its former value in all these cases.
    if (failed != std::errc() || end != text.data() + text.size() || value < 1) {
      return Error::Plain("erwartet wird eine ganze zahl ab 1");
    }
    target = value;
    return Ok();
  };
}

// forget's --keep-within: a span, kept as written for the table's GRUND.
std::function<Status(std::string_view)> withinFlag(ops::ForgetPolicy& policy, std::string& within) {
  return [&policy, &within](std::string_view text) -> Status {
    Result<ops::RetentionSpan> span = ops::parseRetentionSpan(text);
    if (!span) return span.error();
    policy.Within = *span;
    // Set only after the span has parsed, so the text and policy.Within belong to the same flag
    // value. If the flag is repeated, the last valid value replaces both.
    within = text;
    return Ok();
  };
}

std::string_view ruleText(ops::KeepRule rule) {
  switch (rule) {
    case ops::KeepRule::Last:
      return "letzte";
    case ops::KeepRule::Hourly:
      return "stündlich";
    case ops::KeepRule::Daily:
      return "täglich";
    case ops::KeepRule::Weekly:
      return "wöchentlich";
    case ops::KeepRule::Monthly:
      return "monatlich";
    case ops::KeepRule::Yearly:
      return "jährlich";
    case ops::KeepRule::Within:
      return "innerhalb";
  }
  // Reached only by a value that is none of the enumerators. A new rule needs a case above, or its
  // reason appears as empty text in the table.
  return "";
}

// The GRUND cell of a backup; names and identifiers made safe for display.
std::string reasonText(const ops::ForgetBackup& backup, bool byName, std::string_view within) {
  std::vector<std::string> reasons;
  // A removal has a single reason, depending on the mode: the backup was named, or no rule kept
  // it. The reasons collected below therefore apply to kept backups only.
  if (backup.Decision == ops::ForgetDecision::Remove) return byName ? "genannt" : "keine regel";
  // When backups are selected by name, one that was not named is kept for that reason alone; a
  // named one that is still kept gets its explanation from the protection, retention or dependency
  // entries below.
  if (byName && !backup.Named) reasons.emplace_back("nicht genannt");
  for (ops::KeepRule rule : backup.Rules) {
    reasons.emplace_back(rule == ops::KeepRule::Within ? "innerhalb " + std::string(within) : ruleText(rule));
  }
  if (backup.ProtectedUntil) reasons.push_back("geschützt bis " + dateText(*backup.ProtectedUntil));
  if (backup.MinimumRetentionUntil) reasons.push_back("mindestfrist bis " + dateText(*backup.MinimumRetentionUntil));
  if (!backup.BaseOf.empty()) reasons.push_back("Basis von " + store::namedBackupsText(backup.BaseOf));
  std::string text;
  // The separator goes in front of each reason but the first, so "täglich" and "monatlich" become
  // "täglich, monatlich" with no trailing comma.
  for (const std::string& reason : reasons) text += (text.empty() ? "" : ", ") + reason;
  return displaySafe(text);
}

std::string sourceLine(const ops::ForgetSource& source) {
  // The identifier is put in brackets only when the name adds something to it; an empty name or
  // one equal to the identifier would otherwise give an empty or doubled entry.
  if (source.SourceName.empty() || source.SourceName == source.SourceID) {
    return "Quelle: " + displaySafe(source.SourceID) + "\n";
  }
  return "Quelle: " + displaySafe(source.SourceName) + " (" + displaySafe(source.SourceID) + ")\n";
}

// forget's result as a document: the plan, and what --apply removed. A plan
// that must keep a named backup is shown and then refused, as in the text.
Status forgetAsJson(const Context& ctx, store::LocalRepository& repository, const ops::ForgetPlan& plan, bool apply,
                    OutputWriter& out) {
  Status allowed = ops::refusalOf(plan);
  // A simulation, a refused plan and a plan without sources all stop here with a document that
  // reports nothing as applied and carries no removal count. The refusal is returned after the
  // document; for the other two cases allowed is a success. A failed write takes precedence over
  // the refusal.
  if (!apply || !allowed || plan.Sources.empty()) {
    if (Status shown = writeDocument(out, forgetDocument(plan, false, std::nullopt)); !shown) return shown;
    return allowed;
  }
  Result<int64_t> removed = ops::applyForget(ctx, repository, plan);
  if (!removed) return removed.error();
  return writeDocument(out, forgetDocument(plan, true, *removed));
}

}  // namespace

Status runList(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<OpenRepository> repo =
      openRepositoryFromFlags("list", arguments, io.err, store::OpenMode::Shared, logger, [&](FlagSet& flags) {
        defineJsonFlag(flags, arguments);
        defineMetricsFlag(flags, arguments, "list");
      });
  if (!repo) return repo.error();

  Result<store::Catalog> catalog = (*repo)->Catalog(commandContext());
  if (!catalog) return catalog.error();
  // Metrics and the warning about unlisted backups come before the choice of output, so they are
  // the same for JSON, for the table and for an empty catalog.
  if (metricsRequested()) recordMetrics(listMetrics(*catalog, metricsRepositoryID()));
  warnUnlisted(logger, catalog->SkippedManifests, catalog->MissingManifests);
  if (jsonOutput()) return writeDocument(io.out, listDocument(*catalog));
  const std::vector<store::CatalogEntry>& entries = catalog->Entries;
  if (entries.empty()) {
    io.out.Write(kNoBackups);
    return Ok();
  }
  ColumnAligner table;
  // Seven cells; an identifier, a source name and the sizes take some 80 bytes.
  table.Reserve(entries.size() + 1, 7, 96);
  table.Write("BACKUP\tQUELLE\tART\tABGESCHLOSSEN\tDATEN\tABGELEGT\tSCHUTZ\n");
  std::string line;  // one buffer for every line
  for (const store::CatalogEntry& e : entries) {
    // Escaped cell by cell, before the tabs that separate the cells: a tab in
    // a source name must not open a column of its own.
    line.clear();
    appendDisplaySafe(line, e.BackupID);
    line += '\t';
    appendDisplaySafe(line, e.SourceName);
    line += '\t';
    appendDisplaySafe(line, e.BackupType);
    line += '\t';
    appendDateTime(line, e.CompletedAt);
    line.append("\t").append(formatBytes(e.LogicalBytes)).append("\t").append(formatBytes(e.StoredBytes)).append("\t");
    // A backup without an immutability date gets "-", so the last column is never blank.
    if (e.ImmutableUntil) {
      appendDate(line, e.ImmutableUntil->Civil());
    } else {
      line += '-';
    }
    table.Write(line);
  }
  // The result of the flush becomes the command's own, so a table that could not be written does
  // not count as success.
  return table.Flush(io.out);
}

Status runRebuild(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  Result<OpenRepository> repo =
      openRepositoryFromFlags("rebuild", arguments, io.err, store::OpenMode::Exclusive, logger,
                              [&](FlagSet& flags) { defineJsonFlag(flags, arguments); });
  if (!repo) return repo.error();

  ProgressMeter meter;
  ProgressDisplay display(io, "rebuild", meter);
  Result<store::Catalog> catalog = (*repo)->RebuildCatalog(commandContext(), &meter);
  // Stopped before the result is looked at, so the display has ended on the failure path as well
  // as before the output below.
  display.Stop();
  if (!catalog) return catalog.error();
  if (jsonOutput()) return writeDocument(io.out, rebuildDocument(*catalog));
  io.out.Write("Der Katalog wurde allein aus den Manifesten neu aufgebaut.\n\n");
  io.out.Write("  Gefundene Backups: " + std::to_string(catalog->Entries.size()) + "\n");
  io.out.Write("  Repository:        " + displaySafe(catalog->RepositoryID) + "\n");
  io.out.Write("\nEs wurde keine Datenbank benötigt.\n");
  return Ok();
}

Status runForget(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  bool apply = false;
  ops::ForgetRequest request;
  std::string within;
  Result<std::string> path = parsePathFlag("forget", arguments, io.err, [&](FlagSet& flags) {
    defineApplyFlag(flags, &apply);
    defineJsonFlag(flags, arguments);
    flags.FuncVar("backup", "Kennung eines zu entfernenden Backups (wiederholbar)", [&](std::string_view id) {
      // Each use of the flag adds one identifier, which is what makes it repeatable; the count
      // flags overwrite their value instead.
      request.Backups.emplace_back(id);
      return Ok();
    });
    // An alias into request: the handlers below write straight into the policy that is later
    // passed to planForget.
    ops::ForgetPolicy& policy = request.Policy;
    flags.FuncVar("keep-last", "die N neuesten Backups je Quelle behalten", countFlag(policy.Last));
    flags.FuncVar("keep-hourly", "das neueste Backup jeder der N letzten Stunden mit Backups behalten",
                  countFlag(policy.Hourly));
    flags.FuncVar("keep-daily", "das neueste Backup jedes der N letzten Tage mit Backups behalten",
                  countFlag(policy.Daily));
    flags.FuncVar("keep-weekly", "das neueste Backup jeder der N letzten ISO-Wochen mit Backups behalten",
                  countFlag(policy.Weekly));
    flags.FuncVar("keep-monthly", "das neueste Backup jedes der N letzten Monate mit Backups behalten",
                  countFlag(policy.Monthly));
    flags.FuncVar("keep-yearly", "das neueste Backup jedes der N letzten Jahre mit Backups behalten",
                  countFlag(policy.Yearly));
    flags.FuncVar("keep-within",
                  "alle Backups behalten, die höchstens so lange vor dem neuesten ihrer Quelle liegen (y Jahre, m "
                  "Monate, d Tage, h Stunden: 30d, 36h, 1y2m)",
                  withinFlag(policy, within));
  });
  if (!path) return path.error();
  // Refused before the repository is opened (and locked).
  if (!request.Backups.empty() && !request.Policy.empty()) return Error(ops::ErrMixedForgetRequest);
  // After these two checks exactly one of the two is filled, either the named backups or the
  // rules, so byName further down is enough to tell the mode.
  if (request.Backups.empty() && request.Policy.empty()) return Error(ops::ErrNoForgetRule);

  // Only a removal needs the lock; the simulation reads, as list does.
  Result<OpenRepository> repo =
      openRepository(*path, apply ? store::OpenMode::Exclusive : store::OpenMode::Shared, logger);
  if (!repo) return repo.error();
  // With --apply the repository stays open in exclusive mode from here until applyForget has
  // returned, so the plan is carried out under the same lock it was made under.
  Result<ops::ForgetPlan> plan = ops::planForget(commandContext(), **repo, request);
  if (!plan) return plan.error();
  warnUnlisted(logger, plan->SkippedManifests, plan->MissingManifests);
  // Placed before the test for empty sources because forgetAsJson deals with that case itself and
  // still writes a document.
  if (jsonOutput()) return forgetAsJson(commandContext(), **repo, *plan, apply, io.out);
  if (plan->Sources.empty()) {
    io.out.Write(kNoBackups);
    return Ok();
  }

  const bool byName = !request.Backups.empty();
  ColumnAligner table;
  table.Write("BACKUP\tABGESCHLOSSEN\tENTSCHEIDUNG\tGRUND\n");
  for (const ops::ForgetSource& source : plan->Sources) {
    table.Write(sourceLine(source));
    for (const ops::ForgetBackup& backup : source.Backups) {
      const bool keep = backup.Decision == ops::ForgetDecision::Keep;
      table.Write(displaySafe(backup.Entry.BackupID) + "\t" + dateTimeText(backup.Entry.CompletedAt) + "\t" +
                  (keep ? "behalten" : "entfernen") + "\t" + reasonText(backup, byName, within) + "\n");
    }
  }
  // The table is written before the refusal is checked, so the user can see which backup has to be
  // kept and why. Nothing has been removed up to this point.
  if (Status shown = table.Flush(io.out); !shown) return shown;
  if (Status allowed = ops::refusalOf(*plan); !allowed) return allowed;

  const std::string kept = "\nBehaltene Backups: " + std::to_string(plan->Kept) + "\n";
  if (!apply) {
    // The simulation prints the number the plan foresees, whereas the branch after applyForget
    // prints the number it reports as removed.
    io.out.Write(kept + "Zu entfernende Backups: " + std::to_string(plan->Removed) + "\n");
    io.out.Write(kApplyHint);
    return Ok();
  }
  Result<int64_t> removed = ops::applyForget(commandContext(), **repo, *plan);
  if (!removed) return removed.error();
  io.out.Write(kept + "Entfernte Backups: " + std::to_string(*removed) + "\n");
  // Skipped when nothing was removed, since there is then no space for a prune to give back.
  if (*removed > 0) io.out.Write("Den Platz ihrer Chunks gibt erst \"prune --apply\" frei.\n");
  return Ok();
}

}  // namespace brakmor::cli
