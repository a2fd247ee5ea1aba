// The integrity scan: can every backup be restored from what is on disk?
//
// Scan reads every manifest, checks each distinct chunk once
// (quick: its file exists; deep: its content hashes to the expected digest,
// and in a hardened repository each manifest and chunk file read carries
// the immutable attribute),
// counts chunk files no readable manifest references, and returns a new
// ScanReport owned by the caller. Damage in the repository is data, not an
// error: it becomes findings and counters. Scan fails only when the manifests
// cannot be listed or the context is cancelled; then nothing is written.
// Backups the catalog remembers whose manifest file is gone count as checked
// and lost. Its one write is the report file
// verification/scan-YYYYMMDD-HHMMSS.json (a counter added when a scan of the
// same second filed one; none is replaced), whose failure is only logged, so
// the scan works on shared handles.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "base/progress.h"
#include "base/rate_limiter.h"
#include "json/json.h"
#include "store/local_repository.h"

namespace brakmor::ops {

using ScanFindingSeverity = std::string;
inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityWarning = "warning";

// What a finding is about, one stable word each, for programs that read the
// findings (scan --json); the report file keeps its members as they were.
inline constexpr std::string_view kFindingMissingChunk = "missing_chunk";
inline constexpr std::string_view kFindingCorruptedChunk = "corrupted_chunk";
// A chunk that read wrong once and right the second time (a warning).
inline constexpr std::string_view kFindingTransientChunk = "transient_chunk";
// The chunk's file is there but could not be read or asked about.
inline constexpr std::string_view kFindingUnreadableChunk = "unreadable_chunk";
// A manifest names a chunk by something that is no chunk identifier.
inline constexpr std::string_view kFindingInvalidChunkIdentifier = "invalid_chunk_identifier";
inline constexpr std::string_view kFindingMissingManifest = "missing_manifest";
inline constexpr std::string_view kFindingUnusableManifest = "unusable_manifest";
inline constexpr std::string_view kFindingOrphanedChunks = "orphaned_chunks";
inline constexpr std::string_view kFindingUnprotectedFiles = "unprotected_files";

struct ScanFinding {
  ScanFindingSeverity Severity;
  std::string BackupID;
  std::string ChunkIdentifier;
  std::string Message;
  std::string RecommendedAction;
  // Not in the report file: one of the kFinding words.
  std::string Kind;
  // The file the finding is about (a chunk's or a manifest's), or empty.
  std::string Path;
  // The chunk's size: what a corrupted chunk's file held when read, the
  // stored length its manifest records for a missing or unreadable one; 0
  // for the other kinds.
  int64_t Bytes = 0;
  // The backups this finding leaves not completely restorable, in scan
  // order: a chunk's finding names every backup that references the chunk,
  // a manifest's its backup; empty for warnings.
  std::vector<std::string> AffectedBackupIDs;
  // A chunk's finding whose reference expects a stored digest other than
  // the identifier: the digest its content was checked against.
  std::string ExpectedDigest;

  template <class F, class Self>
  static void jsonFields(F& f, Self& s) {
    f.field("severity", s.Severity);
    f.field("backup_id", s.BackupID, json::OmitEmpty);
    f.field("chunk_id", s.ChunkIdentifier, json::OmitEmpty);
    f.field("message", s.Message);
    f.field("recommended_action", s.RecommendedAction, json::OmitEmpty);
  }
};

// What a deep scan verified of the chunk space (see ops/deep_scan_state.h),
// for the run and for the current cycle.
struct ScanCoverage {
  // "n/m" when one slice was asked for.
  std::string Subset;
  // The time limit ended the run before its ranges were done.
  bool Stopped = false;
  // Chunks read to their end and hashed in this run, and their bytes (a
  // chunk read twice counts once).
  int64_t ChunksVerified = 0;
  int64_t BytesVerified = 0;
  // Whole ranges verified in this run.
  int64_t RangesVerified = 0;
  int64_t Cycle = 1;
  bool CycleComplete = false;
  // Ranges verified in the current cycle, and the referenced chunks found
  // now in those ranges against all referenced chunks found.
  int64_t CycleRangesVerified = 0;
  int64_t CycleChunksVerified = 0;
  int64_t CycleChunks = 0;
  // CycleChunksVerified / CycleChunks; by ranges where there is no chunk.
  double CycleShare = 0;
  // The oldest last verification of any range; none while a range has
  // never been verified (NeverVerifiedRanges of them).
  std::optional<Instant> OldestVerification;
  int64_t NeverVerifiedRanges = 0;
  // The chunks found damaged by content in every range's latest
  // verification, after this run: what a slice found stays counted while
  // the other slices run, until its range is verified again.
  int64_t KnownDamagedChunks = 0;
};

struct ScanReport {
  std::string RepositoryID;
  Instant StartedAt;
  Instant CompletedAt;
  bool VerifiedChunkContents = false;
  int64_t BackupsChecked = 0;
  // Manifest read and every distinct chunk passed.
  int64_t BackupsHealthy = 0;
  // Distinct chunks whose file was found.
  int64_t ChunksChecked = 0;
  // Bytes read from chunk files; only the deep mode reads.
  int64_t BytesChecked = 0;
  int64_t MissingChunks = 0;
  int64_t CorruptedChunks = 0;
  // 0 when the count failed.
  int64_t OrphanedChunks = 0;
  // In the order they were made; the finding of files without protection
  // (deep scans of hardened repositories) and the orphan finding, if any,
  // last.
  std::vector<ScanFinding> Findings;
  // Backups not completely restorable, each once, in scan order.
  std::vector<std::string> AffectedBackupIDs;
  // Set by every deep scan that completed: what it verified and where the
  // cycle stands. Not part of the report file.
  std::optional<ScanCoverage> Coverage;
  // Not in the report file: where the scan filed it, empty when it could not.
  std::string ReportPath;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("repository_id", r.RepositoryID);
    f.field("started_at", r.StartedAt);
    f.field("completed_at", r.CompletedAt);
    f.field("verified_chunk_contents", r.VerifiedChunkContents);
    f.field("backups_checked", r.BackupsChecked);
    f.field("backups_healthy", r.BackupsHealthy);
    f.field("chunks_checked", r.ChunksChecked);
    f.field("bytes_checked", r.BytesChecked);
    f.field("missing_chunks", r.MissingChunks);
    f.field("corrupted_chunks", r.CorruptedChunks);
    f.field("orphaned_chunks", r.OrphanedChunks);
    f.field("findings", r.Findings);
    f.field("affected_backup_ids", r.AffectedBackupIDs, json::OmitEmpty);
  }

  // One German sentence: how many backups are not restorable, or that all are.
  std::string Summary() const;
  // No missing or corrupted chunk and no affected backup; orphans do not count.
  bool IsHealthy() const;
};

// Quick: every chunk file is there. Deep: every chunk's content is re-hashed.
enum class ScanDepth { Quick, Deep };

// Called after each backup whose manifest was read: backups handled, backups
// in total, chunks checked and bytes read so far.
using ScanProgress = std::function<void(int64_t handled, int64_t total, int64_t chunks, int64_t bytes)>;

// One slice of the chunk ranges: Number of Of, 1 <= Number <= Of <= kChunkRanges.
struct ScanSubset {
  int Number = 1;
  int Of = 1;
};

// How much of the chunk space a deep scan reads, and how fast. With a subset
// or a time limit the deep scan runs in part: the quick check of every
// backup runs in full, then only the chunks of the chosen ranges are hashed,
// range by range in ascending order, and the state file records the ranges
// finished. Without either, the whole space is verified as always, and the
// state file records that.
struct DeepScanOptions {
  std::optional<ScanSubset> Subset = std::nullopt;
  // Counted from the start of the scan; the run stops at the first chunk
  // boundary past it.
  std::optional<std::chrono::nanoseconds> MaxDuration = std::nullopt;
  // Bytes per second over all workers; 0: no limit.
  int64_t MaxReadRate = 0;
  // The monotonic clock and the sleep of the limits; the real ones if unset.
  RateLimiter::Clock Clock = nullptr;
  RateLimiter::Sleep Sleep = nullptr;
  // The scan files its findings (the report file, a deep scan's state).
  // Off for a caller that only wants to know what is damaged (repair): then
  // nothing is written and no orphans are counted.
  bool Record = true;
  // Only this backup is checked, and only its chunks are read; its identifier
  // must be a manifest file's or one the catalog knows of. Nothing of the
  // chunk space is recorded as verified and no orphans are counted.
  std::string OnlyBackup{};

  bool Partial() const { return Subset.has_value() || MaxDuration.has_value(); }
};

// A deep scan hashes chunks on up to workers threads; the report, the log
// records and the report file are the same for any number. meter, when
// given, follows the backups and, in the deep mode, the bytes hashed as the
// workers go (progress is called only between backups).
Result<ScanReport> Scan(const Context& ctx, const store::LocalRepository& repository, ScanDepth depth,
                        const ScanProgress& progress = nullptr, unsigned workers = 1, ProgressMeter* meter = nullptr);
// The same with the deep scan's options (the limits ignored by a quick scan;
// Record and OnlyBackup apply to both). A chunk
// whose hash does not match is read a second time; when the second read
// matches, the chunk passes with a warning finding that calls the first
// read transient.
Result<ScanReport> Scan(const Context& ctx, const store::LocalRepository& repository, ScanDepth depth,
                        const DeepScanOptions& options, const ScanProgress& progress = nullptr, unsigned workers = 1,
                        ProgressMeter* meter = nullptr);

// The name of a scan's report file: "scan-YYYYMMDD-HHMMSS.json" of startedAt
// in UTC; from number 2 on, "scan-YYYYMMDD-HHMMSS-<number>.json", for the
// later scans of one second.
std::string scanReportFileName(const Instant& startedAt, int number = 1);

}  // namespace brakmor::ops
