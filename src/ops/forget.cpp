#include "ops/forget.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "io/atomic_file.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/manifest.h"

namespace brakmor::ops {
namespace {

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerDay = 86400;
// The latest end of a minimum retention period, far beyond any real one.
constexpr int64_t kLatestEnd = INT64_MAX / 4;
// Nine digits: no span of them can overflow the arithmetic below.
constexpr std::size_t kMostSpanDigits = 9;

constexpr std::string_view kSpanExpected =
    "erwartet wird eine dauer aus zahlen mit den einheiten y (jahre), m (monate), d (tage), h (stunden) in dieser "
    "folge, etwa 30d, 36h, 90m oder 1y2m";

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t daysInMonth(int64_t year, int month) {
  CivilTime first;
  first.year = year;
  first.month = month;
  CivilTime next = first;
  if (month == 12) {
    next.year = year + 1;
    next.month = 1;
  } else {
    next.month = month + 1;
  }
  return (Instant::FromCivil(next, 0).UnixSeconds() - Instant::FromCivil(first, 0).UnixSeconds()) / kSecondsPerDay;
}

// The period of a rule an instant falls in, on the UTC calendar; equal keys
// mean the same hour, day, ISO week (Monday to Sunday), month or year.
int64_t periodKey(KeepRule rule, const Instant& instant) {
  const int64_t seconds = instant.UnixSeconds();
  switch (rule) {
    case KeepRule::Hourly:
      return floorDiv(seconds, kSecondsPerHour);
    case KeepRule::Daily:
      return floorDiv(seconds, kSecondsPerDay);
    case KeepRule::Weekly:
      // 1970-01-01 was a Thursday: day -3 was a Monday.
      return floorDiv(floorDiv(seconds, kSecondsPerDay) + 3, 7);
    case KeepRule::Monthly: {
      const CivilTime civil = instant.Utc().Civil();
      return civil.year * 12 + (civil.month - 1);
    }
    case KeepRule::Yearly:
      return instant.Utc().Civil().year;
    case KeepRule::Last:
    case KeepRule::Within:
      break;
  }
  return 0;
}

// Newest first; the same point in time by ascending identifier (catalog order).
bool newerFirst(const ForgetBackup& a, const ForgetBackup& b) {
  if (a.Entry.CompletedAt != b.Entry.CompletedAt) return a.Entry.CompletedAt > b.Entry.CompletedAt;
  return a.Entry.BackupID < b.Entry.BackupID;
}

// Marks the backups of one source (newest first) that the policy keeps.
void applyPolicy(std::vector<ForgetBackup>& backups, const ForgetPolicy& policy) {
  if (backups.empty()) return;
  for (std::size_t i = 0; i < backups.size() && static_cast<int64_t>(i) < policy.Last; ++i) {
    backups[i].Rules.push_back(KeepRule::Last);
  }
  const std::pair<KeepRule, int64_t> periodic[] = {{KeepRule::Hourly, policy.Hourly},
                                                   {KeepRule::Daily, policy.Daily},
                                                   {KeepRule::Weekly, policy.Weekly},
                                                   {KeepRule::Monthly, policy.Monthly},
                                                   {KeepRule::Yearly, policy.Yearly}};
  for (const auto& [rule, count] : periodic) {
    int64_t periods = 0;
    std::optional<int64_t> current;
    for (ForgetBackup& backup : backups) {
      if (periods >= count) break;
      const int64_t key = periodKey(rule, backup.Entry.CompletedAt);
      if (current == key) continue;
      // The first of a period met, newest first, is its newest.
      current = key;
      backup.Rules.push_back(rule);
      ++periods;
    }
  }
  if (policy.Within) {
    const Instant from = subtractSpan(backups.front().Entry.CompletedAt, *policy.Within);
    for (ForgetBackup& backup : backups) {
      if (backup.Entry.CompletedAt >= from) backup.Rules.push_back(KeepRule::Within);
    }
  }
}

// The protections a backup's own record gives it at now.
void protect(ForgetBackup& backup, const std::optional<Instant>& immutableUntil, const Instant& completedAt,
             std::chrono::seconds minimumRetention, const Instant& now) {
  if (immutableUntil && *immutableUntil > now) backup.ProtectedUntil = *immutableUntil;
  if (minimumRetention.count() > 0) {
    // A period no calendar can show is kept as forever, short of overflow.
    int64_t end = 0;
    if (__builtin_add_overflow(completedAt.UnixSeconds(), minimumRetention.count(), &end) || end > kLatestEnd) {
      end = kLatestEnd;
    }
    const Instant until = Instant::FromUnix(end, completedAt.Nanosecond(), completedAt.OffsetSeconds());
    if (until > now) backup.MinimumRetentionUntil = until;
  }
}

// Protects again what liftProtection lifted; best effort.
void putBack(io::FileSystem& fs, const std::vector<std::string>& lifted) {
  for (const std::string& path : lifted) (void)fs.SetImmutable(path, true);
}

// All backups of a plan, reachable by identifier.
class Backups {
 public:
  explicit Backups(std::vector<ForgetBackup> all) : all_(std::move(all)) {
    for (std::size_t i = 0; i < all_.size(); ++i) index_.emplace(all_[i].Entry.BackupID, i);
  }
  std::vector<ForgetBackup>& all() { return all_; }

  // Settles every decision: what the request or a protection keeps, and the
  // bases those need, followed from parent to parent.
  void decide(bool byName) {
    // Each kept backup is queued once, when it becomes kept, and adds
    // itself to its parent's BaseOf once.
    std::vector<std::size_t> queued;
    for (std::size_t i = 0; i < all_.size(); ++i) {
      ForgetBackup& backup = all_[i];
      backup.BaseOf.clear();
      const bool wanted = byName ? !backup.Named : !backup.Rules.empty();
      const bool held = wanted || backup.ProtectedUntil || backup.MinimumRetentionUntil;
      backup.Decision = held ? ForgetDecision::Keep : ForgetDecision::Remove;
      if (held) queued.push_back(i);
    }
    while (!queued.empty()) {
      const std::size_t at = queued.back();
      queued.pop_back();
      const store::CatalogEntry& child = all_[at].Entry;
      if (child.SelfContainedRestore || child.ParentBackupID.empty()) continue;
      const auto parent = index_.find(child.ParentBackupID);
      if (parent == index_.end() || parent->second == at) continue;
      ForgetBackup& base = all_[parent->second];
      base.BaseOf.push_back(child.BackupID);
      if (base.Decision == ForgetDecision::Remove) {
        base.Decision = ForgetDecision::Keep;
        queued.push_back(parent->second);
      }
    }
    for (ForgetBackup& backup : all_) std::sort(backup.BaseOf.begin(), backup.BaseOf.end());
  }

 private:
  std::vector<ForgetBackup> all_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

Status refusalOf(const ForgetPlan& plan) {
  const std::vector<std::string>& named = plan.NamedButKept;
  if (named.empty()) return Ok();
  return Error(ErrNamedBackupKept)
      .Restated("es wurde nichts entfernt: " +
                std::string(named.size() == 1 ? "das genannte backup " : "die genannten backups ") +
                store::namedBackupsText(named) + (named.size() == 1 ? " muss" : " müssen") +
                " bleiben (der grund steht in der tabelle)");
}

Result<RetentionSpan> parseRetentionSpan(std::string_view text) {
  static constexpr std::string_view kUnits = "ymdh";
  RetentionSpan span;
  int64_t* const fields[] = {&span.Years, &span.Months, &span.Days, &span.Hours};
  std::size_t allowed = 0;  // the first unit that may still come
  std::size_t at = 0;
  if (text.empty()) return Error::Plain(std::string(kSpanExpected));
  while (at < text.size()) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start || at == text.size()) return Error::Plain(std::string(kSpanExpected));
    if (at - start > kMostSpanDigits) {
      return Error::Plain("die dauer ist zu lang: höchstens " + std::to_string(kMostSpanDigits) +
                          " ziffern je einheit");
    }
    const std::size_t unit = kUnits.find(text[at], allowed);
    if (unit == std::string_view::npos) return Error::Plain(std::string(kSpanExpected));
    int64_t value = 0;
    std::from_chars(text.data() + start, text.data() + at, value);
    *fields[unit] = value;
    allowed = unit + 1;
    ++at;
  }
  if (span.Years == 0 && span.Months == 0 && span.Days == 0 && span.Hours == 0) {
    return Error::Plain("die dauer muss länger als null sein");
  }
  return span;
}

Instant subtractSpan(const Instant& from, const RetentionSpan& span) {
  CivilTime civil = from.Utc().Civil();
  const int64_t months = civil.year * 12 + (civil.month - 1) - span.Years * 12 - span.Months;
  civil.year = floorDiv(months, 12);
  civil.month = static_cast<int>(months - civil.year * 12) + 1;
  civil.day = static_cast<int>(std::min<int64_t>(civil.day, daysInMonth(civil.year, civil.month)));
  const Instant shifted = Instant::FromCivil(civil, 0);
  return Instant::FromUnix(shifted.UnixSeconds() - span.Days * kSecondsPerDay - span.Hours * kSecondsPerHour,
                           shifted.Nanosecond(), 0);
}

namespace {

// The error for named backups the catalog does not list, or none.
Status refuseUnknown(const std::vector<store::CatalogEntry>& entries, const std::unordered_set<std::string>& named) {
  std::unordered_set<std::string_view> listed;
  for (const store::CatalogEntry& entry : entries) listed.insert(entry.BackupID);
  std::vector<std::string> unknown;
  for (const std::string& id : named) {
    if (!listed.contains(id)) unknown.push_back(id);
  }
  if (unknown.empty()) return Ok();
  std::sort(unknown.begin(), unknown.end());
  return Error(store::ErrBackupNotFound)
      .Detail(std::string(unknown.size() == 1 ? " (kennung " : " (kennungen ") + store::namedBackupsText(unknown) + ")")
      .Prefixed("es wurde nichts entfernt");
}

// What holds for every backup of a plan.
struct Ground {
  Instant now;
  std::chrono::seconds minimumRetention{0};
  bool byName = false;
};

// The backups of each source (ascending SourceID), newest first, with what
// the request and their catalog rows say; sizes gives each source's count.
std::vector<ForgetBackup> groupBySource(std::vector<store::CatalogEntry> entries, const ForgetRequest& request,
                                        const std::unordered_set<std::string>& named, const Ground& ground,
                                        std::vector<std::pair<std::string, std::size_t>>& sizes) {
  std::map<std::string, std::vector<ForgetBackup>> bySource;
  for (store::CatalogEntry& entry : entries) {
    ForgetBackup backup;
    backup.Named = named.contains(entry.BackupID);
    protect(backup, entry.ImmutableUntil, entry.CompletedAt, ground.minimumRetention, ground.now);
    backup.Entry = std::move(entry);
    bySource[backup.Entry.SourceID].push_back(std::move(backup));
  }
  std::vector<ForgetBackup> all;
  all.reserve(entries.size());
  for (auto& [sourceID, backups] : bySource) {
    std::stable_sort(backups.begin(), backups.end(), newerFirst);
    if (!ground.byName) applyPolicy(backups, request.Policy);
    sizes.emplace_back(sourceID, backups.size());
    std::move(backups.begin(), backups.end(), std::back_inserter(all));
  }
  return all;
}

// The catalog is no protected file: what is about to go is asked of its
// manifest, and each protection found there may keep a chain of bases. Each
// manifest is read once; the set about to go only shrinks.
Status decideFromManifests(const Context& ctx, const store::LocalRepository& repository, Backups& backups,
                           const Ground& ground) {
  std::unordered_set<std::string> verified;
  for (bool changed = true; changed;) {
    backups.decide(ground.byName);
    changed = false;
    for (ForgetBackup& backup : backups.all()) {
      if (backup.Decision != ForgetDecision::Remove || verified.contains(backup.Entry.BackupID)) continue;
      if (Status alive = ctx.Err(); !alive) return alive;
      Result<store::Manifest> manifest = repository.ReadManifest(ctx, backup.Entry.BackupID);
      if (!manifest) {
        return manifest.error().Prefixed("es wurde nichts entfernt: das manifest von " + backup.Entry.BackupID +
                                         " ist nicht lesbar");
      }
      verified.insert(backup.Entry.BackupID);
      protect(backup, manifest->ImmutableUntil, manifest->CompletedAt, ground.minimumRetention, ground.now);
      if (backup.ProtectedUntil || backup.MinimumRetentionUntil) changed = true;
    }
  }
  return Ok();
}

// Lifts the protection of the manifests of leaving; lifted gets the paths
// that had it. On a failure the lifted ones are protected again.
Status liftProtection(store::LocalRepository& repository, const std::vector<const store::CatalogEntry*>& leaving,
                      std::vector<std::string>& lifted) {
  io::FileSystem& fs = repository.fileSystem();
  for (const store::CatalogEntry* entry : leaving) {
    const std::string path = repository.manifestPath(entry->BackupID);
    const Result<bool> wasProtected = fs.IsImmutable(path);
    if (Status released = store::releaseManifestFile(fs, path); !released) {
      putBack(fs, lifted);
      return released.error().Prefixed("es wurde nichts entfernt: der schutz des manifests von " + entry->BackupID +
                                       " liess sich nicht aufheben");
    }
    if (wasProtected && *wasProtected) lifted.push_back(path);
  }
  return Ok();
}

// Removes the manifest files, each one whatever happened to the one before,
// and flushes their folder; the number removed, or the first failure.
Result<int64_t> removeManifests(store::LocalRepository& repository,
                                const std::vector<const store::CatalogEntry*>& leaving) {
  io::FileSystem& fs = repository.fileSystem();
  std::optional<Error> failed;
  int64_t removed = 0;
  for (const store::CatalogEntry* entry : leaving) {
    const std::string path = repository.manifestPath(entry->BackupID);
    if (Status gone = fs.Remove(path); !gone && gone.error().Errno() != ENOENT) {
      if (!failed) {
        failed = gone.error().Prefixed("das manifest von " + entry->BackupID +
                                       " konnte nicht entfernt werden; der katalog nimmt das backup beim nächsten "
                                       "lesen wieder auf, forget kann wiederholt werden");
      }
      continue;
    }
    ++removed;
    repository.logger().Info(
        "backup entfernt",
        {{"backup_id", entry->BackupID}, {"source_id", entry->SourceID}, {"completed_at", entry->CompletedAt}});
  }
  const std::string folder = store::joinPath(repository.RootPath(), store::kManifestsDirectory);
  if (Status flushed = io::syncDirectory(fs, folder); !flushed && !failed) {
    failed = flushed.error().Prefixed("die entfernung der manifeste ist nicht gesichert");
  }
  if (failed) return *failed;
  return removed;
}

}  // namespace

Result<ForgetPlan> planForget(const Context& ctx, store::LocalRepository& repository, const ForgetRequest& request) {
  const Ground ground{repository.now(), repository.Descriptor().MinimumRetentionPeriod(), !request.Backups.empty()};
  if (ground.byName && !request.Policy.empty()) return Error(ErrMixedForgetRequest);
  if (!ground.byName && request.Policy.empty()) return Error(ErrNoForgetRule);

  Result<store::Catalog> catalog = repository.Catalog(ctx);
  if (!catalog) return catalog.error();
  ForgetPlan plan;
  plan.SkippedManifests = std::move(catalog->SkippedManifests);
  plan.MissingManifests = std::move(catalog->MissingManifests);
  const std::unordered_set<std::string> named(request.Backups.begin(), request.Backups.end());
  if (Status known = refuseUnknown(catalog->Entries, named); !known) return known.error();

  std::vector<std::pair<std::string, std::size_t>> sizes;
  Backups backups(groupBySource(std::move(catalog->Entries), request, named, ground, sizes));
  if (Status decided = decideFromManifests(ctx, repository, backups, ground); !decided) return decided.error();

  std::size_t next = 0;
  for (const auto& [sourceID, size] : sizes) {
    ForgetSource source;
    source.SourceID = sourceID;
    for (std::size_t i = 0; i < size; ++i) {
      ForgetBackup& backup = backups.all()[next++];
      if (backup.Decision == ForgetDecision::Keep) {
        ++plan.Kept;
        if (backup.Named) plan.NamedButKept.push_back(backup.Entry.BackupID);
      } else {
        ++plan.Removed;
      }
      source.Backups.push_back(std::move(backup));
    }
    source.SourceName = source.Backups.front().Entry.SourceName;
    plan.Sources.push_back(std::move(source));
  }
  std::sort(plan.NamedButKept.begin(), plan.NamedButKept.end());
  return plan;
}

Result<int64_t> applyForget(const Context& ctx, store::LocalRepository& repository, const ForgetPlan& plan) {
  if (!repository.HoldsLock()) {
    return Error::Plain("forget verlangt eine schreibsperre; das repository wurde nur lesend geöffnet");
  }
  if (Status allowed = refusalOf(plan); !allowed) return allowed.error();
  std::vector<const store::CatalogEntry*> leaving;
  std::vector<std::string> ids;
  for (const ForgetSource& source : plan.Sources) {
    for (const ForgetBackup& backup : source.Backups) {
      if (backup.Decision != ForgetDecision::Remove) continue;
      leaving.push_back(&backup.Entry);
      ids.push_back(backup.Entry.BackupID);
    }
  }
  if (leaving.empty()) return int64_t{0};
  if (Status alive = ctx.Err(); !alive) return alive.error();

  // Lifted first, so that no catalog row is ever gone whose manifest then
  // cannot be removed; put back if anything fails before the catalog.
  std::vector<std::string> lifted;
  if (repository.Descriptor().Immutable) {
    if (Status released = liftProtection(repository, leaving, lifted); !released) return released.error();
  }
  Status written = ctx.Err();
  if (written) written = repository.removeFromCatalog(ctx, ids);
  if (!written) {
    putBack(repository.fileSystem(), lifted);
    return written.error().Is(ErrCanceled) ? written.error() : written.error().Prefixed("es wurde nichts entfernt");
  }
  // From here on the catalog no longer names them: every removal is done,
  // whatever comes, and a manifest left behind is taken back in by the next
  // catalog load.
  return removeManifests(repository, leaving);
}

}  // namespace brakmor::ops
