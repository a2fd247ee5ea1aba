// Retiring backups: which backups go, by name or by a keeping policy, and
// their removal.
//
// planForget decides from the catalog and changes nothing. A policy keeps,
// per source (SourceID), the backups its rules select over CompletedAt in
// UTC, newest first; named backups (--backup) go and every other stays. Never
// removed, whatever was asked: a backup protected until a later time, one
// within the repository's minimum retention period, and the base (followed
// through ParentBackupID) of a kept backup that cannot be restored without
// it. The protection of every backup about to go is read from its manifest
// itself, not from the catalog, which is no protected file; a manifest that
// cannot be read stops the plan.
//
// applyForget removes what a plan says, in an order that a crash at any point
// leaves whole: the protection of the manifests lifted, then the catalog
// written without their rows (durably), then each manifest file removed and
// the folder flushed. A crash after the catalog leaves manifests without
// rows, which the next catalog load takes back in: the backups are still
// there and forget can be run again. Nothing ever leaves a catalog row whose
// manifest is gone. The chunks of removed backups stay until prune.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "store/catalog.h"
#include "store/local_repository.h"

namespace brakmor::ops {

// A span of time as --keep-within takes it: "1y2m3d4h", each unit at most
// once and in that order; y calendar years, m calendar months, d days of
// 24 hours, h hours.
struct RetentionSpan {
  int64_t Years = 0;
  int64_t Months = 0;
  int64_t Days = 0;
  int64_t Hours = 0;
};
// The span the text spells, or an error in the words a flag failure shows.
// A span of nothing at all ("0d") is refused.
Result<RetentionSpan> parseRetentionSpan(std::string_view text);
// The instant span before from: years and months subtracted on the UTC
// calendar (the day cut to the last day of a shorter month), then days and
// hours as 24 and 1 hours. The result is in UTC.
Instant subtractSpan(const Instant& from, const RetentionSpan& span);

// The rules of a policy, in the order reasons name them.
enum class KeepRule { Last, Hourly, Daily, Weekly, Monthly, Yearly, Within };

// What to keep; a count of 0 and no Within mean the rule is not given.
struct ForgetPolicy {
  int64_t Last = 0;
  int64_t Hourly = 0;
  int64_t Daily = 0;
  int64_t Weekly = 0;
  int64_t Monthly = 0;
  int64_t Yearly = 0;
  std::optional<RetentionSpan> Within;
  bool empty() const { return Last + Hourly + Daily + Weekly + Monthly + Yearly == 0 && !Within; }
};

// Either a policy or the backups to remove, never both, never neither.
struct ForgetRequest {
  ForgetPolicy Policy;
  std::vector<std::string> Backups;
};

enum class ForgetDecision { Keep, Remove };

struct ForgetBackup {
  store::CatalogEntry Entry;
  ForgetDecision Decision = ForgetDecision::Keep;
  // Named by the request's Backups.
  bool Named = false;
  // The rules that keep it, in KeepRule order.
  std::vector<KeepRule> Rules;
  // Protected until then (a time after now), as recorded.
  std::optional<Instant> ProtectedUntil;
  // The end of the minimum retention period, when it lies after now; shown
  // in the offset CompletedAt was recorded in.
  std::optional<Instant> MinimumRetentionUntil;
  // The kept backups that name this one as their parent and are not
  // restorable on their own (ascending).
  std::vector<std::string> BaseOf;
};

// One source's backups, newest first (catalog order).
struct ForgetSource {
  std::string SourceID;
  std::string SourceName;  // of its newest backup
  std::vector<ForgetBackup> Backups;
};

struct ForgetPlan {
  // Sources in ascending SourceID order.
  std::vector<ForgetSource> Sources;
  int64_t Kept = 0;
  int64_t Removed = 0;
  // Named backups that must stay (ascending). A plan with any removes
  // nothing at all: applyForget refuses it.
  std::vector<std::string> NamedButKept;
  // What the catalog could not list: manifests it skipped as damaged and
  // backups whose manifest is missing. They are in no source.
  std::vector<std::string> SkippedManifests;
  std::vector<std::string> MissingManifests;
};

// The refusal of a request without any rule.
inline constexpr Sentinel ErrNoForgetRule{
    "keine regel angegeben: forget braucht --backup <id> oder mindestens eine --keep-regel; ohne regel wird nichts "
    "entfernt"};

// The refusal of a request that names backups and gives rules.
inline constexpr Sentinel ErrMixedForgetRequest{
    "--backup und die --keep-regeln lassen sich nicht mischen: entweder genannte backups entfernen oder nach regeln "
    "behalten"};

// The refusal of a plan that keeps a named backup (refusalOf words it).
inline constexpr Sentinel ErrNamedBackupKept{"es wurde nichts entfernt: ein genanntes backup muss bleiben"};

// Decides for every backup the catalog lists. Fails for an empty or mixed
// request, for a named backup the catalog does not list (nothing is removed),
// and when a manifest of a backup about to go cannot be read.
Result<ForgetPlan> planForget(const Context& ctx, store::LocalRepository& repository, const ForgetRequest& request);

// The refusal of a plan that keeps a named backup (nothing is removed then),
// or no error.
Status refusalOf(const ForgetPlan& plan);

// Removes the backups the plan removes; the handle must hold the lock. The
// number removed. Ctrl-C (ctx) is honoured until the catalog is written;
// after that the removals are finished.
Result<int64_t> applyForget(const Context& ctx, store::LocalRepository& repository, const ForgetPlan& plan);

}  // namespace brakmor::ops
