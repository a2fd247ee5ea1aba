/*
 * Turns the results of the repository commands into JSON documents of one line each, and holds the
 * switch that says whether this process reports in JSON. A command calls defineJsonFlag while it
 * sets up its flags, later asks jsonOutput, and if that is true passes its result to the matching
 * document function and the text to writeDocument. Each document function fills a struct whose
 * jsonFields lists keys and values in output order, then has compactLine marshal it. Many of these
 * structs only point into the caller's result, so they must not outlive the call, while the
 * returned string owns its text. Failures take a parallel path: errorKind finds a stable word for
 * the error and errorDocument wraps it with the message.
 */
#include "cli/json_output.h"

#include <array>
#include <cmath>

#include "base/context.h"
#include "base/text.h"
#include "cli/integrity_commands.h"
#include "container/format.h"
#include "json/json.h"
#include "ops/forget.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/local_repository.h"
#include "store/lock.h"
#include "store/manifest.h"

namespace brakmor::cli {
namespace {

// The report format of this process: one command runs per process.
bool& jsonMode() {
  // Lives until the process ends, so the reference given to BoolVar in defineJsonFlag stays valid
  // after that call returns.
  static bool json = false;
  return json;
}

// Joins the command word between a fixed prefix and suffix: "scan" gives "brakmor-repo/scan/1".
// The suffix is shared, so changing it here changes the schema of every document at once.
std::string schemaOf(std::string_view command) { return "brakmor-repo/" + std::string(command) + "/1"; }

// A document's text: compact, with the one line feed at its end.
template <class R>
Result<std::string> compactLine(const R& record) {
  // A marshalling error is passed on untouched. The line feed is added only on success, and
  // writeDocument adds none of its own.
  Result<std::string> text = json::jsonMarshalCompact(record);
  if (text) text->push_back('\n');
  return text;
}

// The key strings are what a reader of the output depends on, and they are independent of the
// member names: Message goes out as "error". Renaming a member is harmless, changing a key is not.
struct ErrorDoc {
  std::string Schema = schemaOf("error");
  std::string Message;
  std::string Kind;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("schema", d.Schema);
    f.field("error", d.Message);
    f.field("kind", d.Kind);
  }
};

// Holds its own copies of path and descriptor. The descriptor's fields are laid out flat beside
// the schema, not nested under a key of their own.
struct InfoDoc {
  std::string Schema = schemaOf("info");
  std::string Path;
  store::Descriptor D;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("schema", d.Schema);
    f.field("path", d.Path);
    f.field("name", d.D.Name);
    f.field("repository_id", d.D.RepositoryID);
    f.field("format_version", d.D.FormatVersion);
    f.field("kind", d.D.Kind);
    f.field("hash_algorithm", d.D.HashAlgorithm);
    f.field("immutable", d.D.Immutable);
    f.field("created_at", d.D.CreatedAt);
    f.field("created_by_version", d.D.CreatedByVersion);
  }
};

// A catalog row with every member always present, so a script need not
// know which ones the catalog file leaves out when empty.
struct BackupRow {
  // Borrowed from the catalog's entries and dereferenced unchecked in jsonFields, so a row must be
  // given an entry before it is written.
  const store::CatalogEntry* E = nullptr;
  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    const store::CatalogEntry& e = *r.E;
    f.field("backup_id", e.BackupID);
    f.field("chain_id", e.ChainID);
    f.field("parent_backup_id", e.ParentBackupID);
    f.field("backup_type", e.BackupType);
    f.field("consistency_level", e.ConsistencyLevel);
    f.field("source_type", e.SourceType);
    f.field("source_id", e.SourceID);
    f.field("source_name", e.SourceName);
    f.field("started_at", e.StartedAt);
    f.field("completed_at", e.CompletedAt);
    f.field("logical_bytes", e.LogicalBytes);
    f.field("stored_bytes", e.StoredBytes);
    f.field("chunk_count", e.ChunkCount);
    f.field("entry_count", e.EntryCount);
    f.field("immutable_until", e.ImmutableUntil);
    f.field("self_contained_restore", e.SelfContainedRestore);
    f.field("manifest_hash", e.ManifestHash);
  }
};

// Makes one row per entry, in catalog order. The rows point at the elements of the vector passed
// in, so that vector must stay alive and unchanged until the document is marshalled.
std::vector<BackupRow> rowsOf(const std::vector<store::CatalogEntry>& entries) {
  std::vector<BackupRow> rows;
  rows.reserve(entries.size());
  // The loop variable has to be a reference: with a copy, each row would keep the address of an
  // object that is gone after its iteration.
  for (const store::CatalogEntry& e : entries) rows.push_back(BackupRow{&e});
  return rows;
}

// The two lists of manifests stay apart because they report different conditions: Skipped goes out
// as "damaged_manifests", Missing as "missing_manifests".
struct ListDoc {
  std::string Schema = schemaOf("list");
  std::string RepositoryID;
  std::vector<BackupRow> Backups;
  std::vector<std::string> Skipped;
  std::vector<std::string> Missing;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("schema", d.Schema);
    f.field("repository_id", d.RepositoryID);
    f.field("backups", d.Backups);
    f.field("damaged_manifests", d.Skipped);
    f.field("missing_manifests", d.Missing);
  }
};

// Carries only the number of entries under "backups", where the list document has an array of rows
// under the same key. The schema text tells a reader which of the two to expect.
struct RebuildDoc {
  std::string Schema = schemaOf("rebuild");
  std::string RepositoryID;
  int64_t Backups = 0;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("schema", d.Schema);
    f.field("repository_id", d.RepositoryID);
    f.field("backups", d.Backups);
  }
};

// A flat view of one finding, borrowed from the scan report. The fields are written as they stand,
// so one without a backup or chunk shows the empty value and not null.
struct FindingDoc {
  const ops::ScanFinding* F = nullptr;
  template <class Fi, class Self>
  static void jsonFields(Fi& f, Self& d) {
    const ops::ScanFinding& x = *d.F;
    f.field("severity", x.Severity);
    f.field("kind", x.Kind);
    f.field("backup_id", x.BackupID);
    f.field("chunk_id", x.ChunkIdentifier);
    f.field("path", x.Path);
    f.field("bytes", x.Bytes);
    f.field("message", x.Message);
    f.field("recommended_action", x.RecommendedAction);
    f.field("affected_backup_ids", x.AffectedBackupIDs);
  }
};

// A text member that is null where there is none.
struct TextOrNull {
  // Points at the text instead of copying it. The wrapper is made as a temporary in the field
  // call, so the text itself must belong to something longer lived, such as the report being
  // written.
  const std::string* T = nullptr;
  void writeJson(json::detail::Writer& writer) const {
    if (T->empty()) return writer.writeNull();
    writer.writeText(*T);
  }
};

// What a deep scan covered, every member always present.
struct CoverageMembers {
  // Reached only through CoverageOrNull, which has checked by then that there is a coverage to
  // point at.
  const ops::ScanCoverage* C = nullptr;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    const ops::ScanCoverage& c = *d.C;
    // The one member here that can be null: an empty subset text becomes null through TextOrNull.
    f.field("subset", TextOrNull{&c.Subset});
    f.field("stopped", c.Stopped);
    f.field("chunks_verified", c.ChunksVerified);
    f.field("bytes_verified", c.BytesVerified);
    f.field("ranges_verified", c.RangesVerified);
    f.field("cycle", c.Cycle);
    f.field("cycle_complete", c.CycleComplete);
    f.field("cycle_ranges_verified", c.CycleRangesVerified);
    f.field("cycle_chunks_verified", c.CycleChunksVerified);
    f.field("cycle_chunks", c.CycleChunks);
    f.field("cycle_share", c.CycleShare);
    f.field("oldest_verification", c.OldestVerification);
    f.field("never_verified_ranges", c.NeverVerifiedRanges);
    f.field("known_damaged_chunks", c.KnownDamagedChunks);
  }
};

// The coverage of a deep scan, null for a quick one.
struct CoverageOrNull {
  // Points at the optional itself, not at its content, so that absence can be seen at writing
  // time. The key "coverage" is therefore present in every scan document, with null or an object
  // as its value.
  const std::optional<ops::ScanCoverage>* C = nullptr;
  void writeJson(json::detail::Writer& writer) const {
    if (!C->has_value()) return writer.writeNull();
    writer.value(CoverageMembers{&**C});
  }
};

// Combines the borrowed report with what scanDocument works out beforehand: the wrapped findings,
// the duration and the overall verdict.
struct ScanDoc {
  std::string Schema = schemaOf("scan");
  const ops::ScanReport* R = nullptr;
  std::vector<FindingDoc> Findings;
  double Duration = 0;
  bool Complete = false;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    const ops::ScanReport& r = *d.R;
    f.field("schema", d.Schema);
    f.field("repository_id", r.RepositoryID);
    // "deep" is taken from whether chunk contents were verified, while "coverage" below depends on
    // the optional alone.
    f.field("deep", r.VerifiedChunkContents);
    f.field("started_at", r.StartedAt);
    f.field("completed_at", r.CompletedAt);
    f.field("duration_seconds", d.Duration);
    f.field("backups_checked", r.BackupsChecked);
    f.field("backups_healthy", r.BackupsHealthy);
    f.field("chunks_checked", r.ChunksChecked);
    f.field("bytes_checked", r.BytesChecked);
    f.field("missing_chunks", r.MissingChunks);
    f.field("corrupted_chunks", r.CorruptedChunks);
    f.field("orphaned_chunks", r.OrphanedChunks);
    f.field("complete", d.Complete);
    f.field("affected_backup_ids", r.AffectedBackupIDs);
    f.field("findings", d.Findings);
    f.field("coverage", CoverageOrNull{&r.Coverage});
    f.field("report_path", r.ReportPath);
  }
};

// The result does not say whether anything was deleted, so Applied comes from the caller. The keys
// are the same for a simulation and a real run, and only "applied" tells them apart.
struct PruneDoc {
  std::string Schema = schemaOf("prune");
  bool Applied = false;
  ops::PruneResult R;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("schema", d.Schema);
    f.field("applied", d.Applied);
    f.field("orphaned_chunks", d.R.Chunks);
    f.field("orphaned_bytes", d.R.Bytes);
    f.field("temporary_files", d.R.TemporaryFiles);
    f.field("temporary_bytes", d.R.TemporaryBytes);
  }
};

// State, UsedPercent and ResponseSeconds are converted by healthDocument before writing; the other
// values are read straight from the borrowed report.
struct HealthDoc {
  std::string Schema = schemaOf("health");
  std::string State;
  const ops::HealthReport* R = nullptr;
  double UsedPercent = 0;
  double ResponseSeconds = 0;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    const ops::HealthReport& r = *d.R;
    f.field("schema", d.Schema);
    f.field("state", d.State);
    f.field("message", r.Message);
    f.field("recommended_action", r.RecommendedAction);
    f.field("backups", r.BackupCount);
    f.field("capacity_bytes", r.CapacityBytes);
    f.field("used_bytes", r.UsedBytes);
    f.field("free_bytes", r.FreeBytes);
    f.field("used_percent", d.UsedPercent);
    f.field("response_time_seconds", d.ResponseSeconds);
    f.field("checked_at", r.CheckedAt);
  }
};

// Owns copies of its texts, so it does not depend on the lifetime of what exportDocument was
// given.
struct ExportDoc {
  std::string Schema = schemaOf("export");
  std::string BackupID;
  std::string Path;
  int64_t Bytes = 0;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("schema", d.Schema);
    f.field("backup_id", d.BackupID);
    f.field("path", d.Path);
    f.field("bytes", d.Bytes);
  }
};

// Keeps the whole import result by value and spreads its fields over the top level of the
// document.
struct ImportDoc {
  std::string Schema = schemaOf("import");
  ops::ImportResult R;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("schema", d.Schema);
    f.field("backup_id", d.R.BackupID);
    f.field("new_chunks", d.R.NewChunks);
    f.field("new_bytes", d.R.NewBytes);
    f.field("existing_chunks", d.R.ExistingChunks);
    f.field("source_repository_id", d.R.SourceRepositoryID);
    f.field("already_present", d.R.AlreadyPresent);
  }
};

// A damaged chunk or manifest and what became of it: the text's line of it.
struct RepairItemDoc {
  // Serves chunks and manifests alike, with "kind" to tell them apart. Source and quarantine path
  // become null when empty, and "repaired" is asked of the item at writing time.
  const ops::RepairItem* I = nullptr;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    const ops::RepairItem& i = *d.I;
    f.field("kind", i.Kind);
    f.field("chunk_id", i.ChunkIdentifier);
    f.field("backup_id", i.BackupID);
    f.field("affected_backup_ids", i.AffectedBackupIDs);
    f.field("source", TextOrNull{&i.Source});
    f.field("quarantine_path", TextOrNull{&i.QuarantinePath});
    f.field("repaired", i.Repaired());
  }
};

// Borrows one problem from the repair result. It stands for a source as a whole and so names no
// chunk or backup.
struct RepairSourceProblemDoc {
  const ops::RepairSourceProblem* P = nullptr;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("path", d.P->Path);
    f.field("message", d.P->Message);
  }
};

// Repaired and Unrepaired are counted by repairDocument over chunks and manifests together.
// "unrepairable" and "whole" come from the result itself and are not derived from those two
// counts.
struct RepairDoc {
  std::string Schema = schemaOf("repair");
  const ops::RepairResult* R = nullptr;
  int64_t Repaired = 0;
  int64_t Unrepaired = 0;
  std::vector<RepairItemDoc> Chunks;
  std::vector<RepairItemDoc> Manifests;
  std::vector<RepairSourceProblemDoc> SourceProblems;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    const ops::RepairResult& r = *d.R;
    f.field("schema", d.Schema);
    f.field("applied", r.Applied);
    f.field("backups_checked", r.BackupsChecked);
    f.field("repaired", d.Repaired);
    f.field("unrepaired", d.Unrepaired);
    f.field("rejected_copies", r.RejectedCopies);
    f.field("chunks", d.Chunks);
    f.field("manifests", d.Manifests);
    f.field("unrepairable", r.Unrepairable);
    f.field("source_problems", d.SourceProblems);
    f.field("incomplete_backup_ids", r.IncompleteBackups);
    f.field("restored_manifests_unchecked", r.RestoredManifestsUnchecked);
    f.field("whole", r.Whole());
  }
};

// Gives the type and size of one section. The sections appear in the order in which the findings
// list them.
struct SectionDoc {
  const InspectSection* S = nullptr;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("type", d.S->Type);
    f.field("bytes", d.S->Bytes);
  }
};

// Header fields, problem and completion are read through the borrowed findings. The members beside
// them hold what inspectDocument copies, counts or derives first.
struct InspectDoc {
  std::string Schema = schemaOf("inspect");
  const InspectFindings* I = nullptr;
  int64_t FormatVersion = 0;
  std::vector<SectionDoc> Sections;
  int64_t ContentBytes = 0;
  int64_t SectionCount = 0;
  bool Encrypted = false;
  bool Valid = false;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    const container::ContainerHeader& h = d.I->Header;
    f.field("schema", d.Schema);
    f.field("format_version", d.FormatVersion);
    f.field("backup_id", h.BackupID);
    f.field("chain_id", h.ChainID);
    f.field("parent_backup_id", h.ParentBackupID);
    f.field("source_id", h.SourceID);
    f.field("source_type", h.SourceType);
    f.field("created_at", h.CreatedAt);
    f.field("created_by_version", h.CreatedByVersion);
    f.field("encrypted", d.Encrypted);
    f.field("encryption_algorithm", h.Encryption.Algorithm);
    f.field("key_version", h.Encryption.KeyVersion);
    f.field("sections", d.Sections);
    f.field("section_count", d.SectionCount);
    f.field("content_bytes", d.ContentBytes);
    f.field("valid", d.Valid);
    f.field("problem", d.I->Problem);
    f.field("complete", d.I->Complete);
    f.field("completed_at", d.I->CompletedAt);
  }
};

// The views refer to string literals, so they stay valid for the whole run. A new rule needs its
// own case here, and its word then becomes part of the forget document.
std::string_view keepRuleWord(ops::KeepRule rule) {
  switch (rule) {
    case ops::KeepRule::Last:
      return "last";
    case ops::KeepRule::Hourly:
      return "hourly";
    case ops::KeepRule::Daily:
      return "daily";
    case ops::KeepRule::Weekly:
      return "weekly";
    case ops::KeepRule::Monthly:
      return "monthly";
    case ops::KeepRule::Yearly:
      return "yearly";
    case ops::KeepRule::Within:
      return "within";
  }
  // Reached only for a value that matches none of the cases. Without a default label, a compiler
  // that warns about unhandled enumerators can point out a missing case.
  return "";
}

// Decision and Rules are kept as words because forgetDocument translates the enumerators first.
// Everything else is read from the borrowed backup.
struct ForgetBackupDoc {
  const ops::ForgetBackup* B = nullptr;
  std::string Decision;
  std::vector<std::string> Rules;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    const ops::ForgetBackup& b = *d.B;
    f.field("backup_id", b.Entry.BackupID);
    f.field("source_id", b.Entry.SourceID);
    f.field("completed_at", b.Entry.CompletedAt);
    f.field("decision", d.Decision);
    f.field("named", b.Named);
    f.field("rules", d.Rules);
    f.field("protected_until", b.ProtectedUntil);
    f.field("minimum_retention_until", b.MinimumRetentionUntil);
    f.field("base_of", b.BaseOf);
  }
};

// The middle level of the forget document: one source with its backups nested inside.
struct ForgetSourceDoc {
  const ops::ForgetSource* S = nullptr;
  std::vector<ForgetBackupDoc> Backups;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("source_id", d.S->SourceID);
    f.field("source_name", d.S->SourceName);
    f.field("backups", d.Backups);
  }
};

// The totals stand beside the nested sources. "named_but_kept" is read from the plan at writing
// time, so P must be set even when there are no sources.
struct ForgetDoc {
  std::string Schema = schemaOf("forget");
  bool Applied = false;
  int64_t Kept = 0;
  int64_t ToRemove = 0;
  int64_t Removed = 0;
  std::vector<ForgetSourceDoc> Sources;
  const ops::ForgetPlan* P = nullptr;
  template <class F, class Self>
  static void jsonFields(F& f, Self& d) {
    f.field("schema", d.Schema);
    f.field("applied", d.Applied);
    f.field("kept", d.Kept);
    f.field("to_remove", d.ToRemove);
    f.field("removed", d.Removed);
    f.field("named_but_kept", d.P->NamedButKept);
    f.field("sources", d.Sources);
  }
};

}  // namespace

// Reads the arguments directly, without a FlagSet, so the format can be known before flags are
// parsed. The last readable setting wins: with "--json --json=false" the first argument sets true
// and the second hands "false" to parseBooleanFlag, whose answer replaces it. Without any such
// flag the result is false.
bool jsonRequested(Arguments arguments) {
  bool json = false;
  for (const std::string& argument : arguments) {
    // Whatever follows a bare "--" is an operand, even if it is spelled "--json".
    if (argument == "--") break;
    std::string_view name = argument;
    // The two-dash form must be tested first, because "--json" also starts with a single dash and
    // would otherwise be left as "-json", which matches nothing below.
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      // An operand does not end the search, so a flag placed after it is still found.
      continue;
    }
    if (name == "json") {
      json = true;
    } else if (name.starts_with("json=")) {
      // Five is the length of "json=". A value that cannot be read as a boolean leaves the earlier
      // setting as it was; rejecting it is not done here.
      if (const std::optional<bool> value = parseBooleanFlag(name.substr(5))) json = *value;
    }
  }
  return json;
}

// Ties the flag to the process-wide switch and also sets that switch from the raw arguments, so
// jsonOutput can already answer before the FlagSet has parsed anything.
void defineJsonFlag(FlagSet& flags, Arguments arguments) {
  flags.BoolVar(&jsonMode(), "json", false, "Ergebnis als ein JSON-Dokument ausgeben");
  // Comes after BoolVar so that the scanned value stands, whatever the registration stores in its
  // target.
  jsonMode() = jsonRequested(arguments);
}

// False until defineJsonFlag or the parsing of its flag has set the switch.
bool jsonOutput() { return jsonMode(); }

// Pairs each known sentinel with the word written under "kind". The order counts, since errorKind
// takes the first match: where an error matches two sentinels, the earlier row decides. The table
// holds addresses, so each sentinel must live as long as the table is used.
std::vector<ErrorKind> errorKinds() {
  return {
      {&store::ErrRepositoryLocked, "repository_locked"},
      {&store::ErrLockLost, "lock_lost"},
      {&store::ErrNotARepository, "repository_not_found"},
      {&store::ErrUnsupportedRepositoryVersion, "unsupported_repository_version"},
      {&store::ErrRepositoryExists, "repository_exists"},
      {&ErrRepositoryIncomplete, "repository_incomplete"},
      {&store::ErrProtectionUnavailable, "protection_unavailable"},
      {&store::ErrInvalidBackupIdentifier, "invalid_backup_identifier"},
      {&store::ErrBackupNotFound, "backup_not_found"},
      {&store::ErrBackupIncomplete, "backup_incomplete"},
      {&store::ErrManifestCorrupted, "manifest_corrupted"},
      {&store::ErrChunkNotFound, "chunk_not_found"},
      {&store::ErrChunkCorrupted, "chunk_corrupted"},
      {&store::ErrInvalidChunkIdentifier, "invalid_chunk_identifier"},
      {&container::ErrNotAContainer, "not_a_container"},
      {&container::ErrUnsupportedContainerVersion, "unsupported_container_version"},
      {&container::ErrTruncatedContainer, "container_truncated"},
      {&container::ErrCorruptSection, "container_corrupted"},
      {&container::ErrContainerChecksumMismatch, "container_checksum_mismatch"},
      {&container::ErrNoValidFooter, "container_incomplete"},
      {&container::ErrUnknownRequiredSection, "unknown_required_section"},
      {&container::ErrMissingRequiredSection, "missing_required_section"},
      {&container::ErrSectionTooLarge, "section_too_large"},
      {&container::ErrContainerClosed, "container_closed"},
      {&ops::ErrNoForgetRule, "no_forget_rule"},
      {&ops::ErrMixedForgetRequest, "mixed_forget_request"},
      {&ops::ErrNamedBackupKept, "backup_must_stay"},
      {&ErrCanceled, "cancelled"},
      {&ErrOutOfMemory, "out_of_memory"},
      {&ErrUsage, "usage"},
      {&ErrHelp, "help_requested"},
  };
}

std::string_view errorKind(const Error& error) {
  // Built on the first call and kept for later ones.
  static const std::vector<ErrorKind> kinds = errorKinds();
  for (const ErrorKind& kind : kinds) {
    // Is does the matching, so the word does not depend on the wording of the message.
    if (error.Is(*kind.sentinel)) return kind.word;
  }
  // The general word for an error that matches no row; "kind" is thus filled even for errors the
  // table does not know.
  return "error";
}

// Takes the kind as a word instead of an Error, so the caller chooses it, for example with
// errorKind. A marshalling failure would give an empty string, as this function has no way to
// return an error.
std::string errorDocument(std::string_view message, std::string_view kind) {
  ErrorDoc doc;
  doc.Message = message;
  doc.Kind = kind;
  // Texts and no instants: the writer cannot fail here.
  Result<std::string> text = compactLine(doc);
  return text ? std::move(*text) : std::string();
}

// The root path is written as the caller passes it; nothing here normalises it.
Result<std::string> infoDocument(const std::string& rootPath, const store::Descriptor& descriptor) {
  InfoDoc doc;
  doc.Path = rootPath;
  doc.D = descriptor;
  return compactLine(doc);
}

// Rows borrow from the catalog while the manifest lists are copied. Both are safe to drop after
// compactLine, which leaves only text.
Result<std::string> listDocument(const store::Catalog& catalog) {
  ListDoc doc;
  doc.RepositoryID = catalog.RepositoryID;
  doc.Backups = rowsOf(catalog.Entries);
  doc.Skipped = catalog.SkippedManifests;
  doc.Missing = catalog.MissingManifests;
  return compactLine(doc);
}

// Needs just the size of the catalog, so no rows are built.
Result<std::string> rebuildDocument(const store::Catalog& catalog) {
  RebuildDoc doc;
  doc.RepositoryID = catalog.RepositoryID;
  doc.Backups = static_cast<int64_t>(catalog.Entries.size());
  return compactLine(doc);
}

// The findings are wrapped one by one, in report order, by pointers into the report.
Result<std::string> scanDocument(const ops::ScanReport& report) {
  ScanDoc doc;
  doc.R = &report;
  for (const ops::ScanFinding& finding : report.Findings) doc.Findings.push_back(FindingDoc{&finding});
  // The difference is in nanoseconds and is written in seconds: 1500000000 becomes 1.5.
  doc.Duration = static_cast<double>(report.CompletedAt.NanosecondsSince(report.StartedAt)) / 1e9;
  // "complete" follows IsHealthy and is not recomputed from the counters or findings.
  doc.Complete = report.IsHealthy();
  return compactLine(doc);
}

// The same function serves simulation and real run; applied is written as given.
Result<std::string> pruneDocument(const ops::PruneResult& result, bool applied) {
  PruneDoc doc;
  doc.Applied = applied;
  doc.R = result;
  return compactLine(doc);
}

// Turns the status into its word and the time into seconds; the capacity figures stay in bytes.
Result<std::string> healthDocument(const ops::HealthReport& report) {
  HealthDoc doc;
  doc.R = &report;
  doc.State = ops::healthStatusText(report.Status);
  doc.UsedPercent = report.UsedPercentage();
  // The report keeps whole microseconds as milliseconds; as seconds they are
  // written as the decimal they are.
  doc.ResponseSeconds = static_cast<double>(std::llround(report.ResponseTimeMilliseconds * 1000)) / 1e6;
  return compactLine(doc);
}

// Here bytes is the count the caller reports; the file at path is not looked at.
Result<std::string> exportDocument(const std::string& backupID, const std::string& path, int64_t bytes) {
  ExportDoc doc;
  doc.BackupID = backupID;
  doc.Path = path;
  doc.Bytes = bytes;
  return compactLine(doc);
}

// Copies the result, so an import that found the backup already present uses the same fields, with
// "already_present" to mark it.
Result<std::string> importDocument(const ops::ImportResult& result) {
  ImportDoc doc;
  doc.R = result;
  return compactLine(doc);
}

// Wraps the items by pointer and counts them in the same pass, so "repaired" plus "unrepaired"
// equals the number of chunks and manifests listed.
Result<std::string> repairDocument(const ops::RepairResult& result) {
  RepairDoc doc;
  doc.R = &result;
  // Each pair joins a list of the result with the list of the document it fills. They are pairs of
  // pointers, so the body appends to doc itself and not to a copy.
  for (const auto& [items, docs] :
       {std::pair{&result.Chunks, &doc.Chunks}, std::pair{&result.Manifests, &doc.Manifests}}) {
    // Both rounds add to the same two counters: two repaired chunks, one broken chunk and one
    // repaired manifest give repaired 3 and unrepaired 1.
    for (const ops::RepairItem& item : *items) {
      docs->push_back(RepairItemDoc{&item});
      (item.Repaired() ? doc.Repaired : doc.Unrepaired) += 1;
    }
  }
  for (const ops::RepairSourceProblem& problem : result.SourceProblems) {
    doc.SourceProblems.push_back(RepairSourceProblemDoc{&problem});
  }
  return compactLine(doc);
}

// removed is empty when no removal count exists, which is different from a removal that deleted
// nothing.
Result<std::string> forgetDocument(const ops::ForgetPlan& plan, bool applied, std::optional<int64_t> removed) {
  ForgetDoc doc;
  doc.P = &plan;
  // Both are needed: applied with a count of 0 is written as true, but applied without a count as
  // false.
  doc.Applied = applied && removed.has_value();
  doc.Kept = plan.Kept;
  // As soon as one named backup has to stay, the document announces no removals: a plan with
  // Removed 4 and one entry in NamedButKept gives "to_remove" 0. The decisions of the single
  // backups below are still written as planned.
  doc.ToRemove = plan.NamedButKept.empty() ? plan.Removed : 0;
  doc.Removed = removed.value_or(0);
  for (const ops::ForgetSource& source : plan.Sources) {
    // The reference is valid only until Sources grows again, so the backups of this source are
    // filled in before the next round.
    ForgetSourceDoc& s = doc.Sources.emplace_back(ForgetSourceDoc{&source, {}});
    for (const ops::ForgetBackup& backup : source.Backups) {
      // Every decision other than Keep is written as "remove", so a further enumerator would need
      // a word here.
      ForgetBackupDoc& b = s.Backups.emplace_back(
          ForgetBackupDoc{&backup, backup.Decision == ops::ForgetDecision::Keep ? "keep" : "remove", {}});
      for (ops::KeepRule rule : backup.Rules) b.Rules.emplace_back(keepRuleWord(rule));
    }
  }
  return compactLine(doc);
}

// Works for a container with a problem too: the sections found are listed and counted, and the
// problem text goes out with them.
Result<std::string> inspectDocument(const InspectFindings& findings) {
  InspectDoc doc;
  doc.I = &findings;
  doc.FormatVersion = findings.FormatVersion;
  for (const InspectSection& section : findings.Sections) {
    doc.Sections.push_back(SectionDoc{&section});
    // Adds up the section sizes as listed: sections of 100 and 250 bytes give "content_bytes" 350
    // and "section_count" 2.
    doc.ContentBytes += section.Bytes;
  }
  doc.SectionCount = static_cast<int64_t>(findings.Sections.size());
  doc.Encrypted = findings.Header.Encryption.IsEncrypted();
  // "valid" means only that no problem text was recorded. Completeness is a separate field taken
  // from the findings.
  doc.Valid = findings.Problem.empty();
  return compactLine(doc);
}

// The last step for all documents. If building failed, that error is returned and nothing is
// written, so no partial document appears; otherwise the status is that of resultWritten.
Status writeDocument(OutputWriter& out, const Result<std::string>& document) {
  if (!document) return document.error();
  out.Write(*document);
  return resultWritten(out);
}

}  // namespace brakmor::cli
