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

  template <class F, class Self>
  static void jsonFields(F& f, Self& s) {
    f.field("severity", s.Severity);
    f.field("backup_id", s.BackupID, json::OmitEmpty);
    f.field("chunk_id", s.ChunkIdentifier, json::OmitEmpty);
    f.field("message", s.Message);
    f.field("recommended_action", s.RecommendedAction, json::OmitEmpty);
  }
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

// A deep scan hashes chunks on up to workers threads; the report, the log
// records and the report file are the same for any number. meter, when
// given, follows the backups and, in the deep mode, the bytes hashed as the
// workers go (progress is called only between backups).
Result<ScanReport> Scan(const Context& ctx, const store::LocalRepository& repository, ScanDepth depth,
                        const ScanProgress& progress = nullptr, unsigned workers = 1, ProgressMeter* meter = nullptr);

// The name of a scan's report file: "scan-YYYYMMDD-HHMMSS.json" of startedAt
// in UTC; from number 2 on, "scan-YYYYMMDD-HHMMSS-<number>.json", for the
// later scans of one second.
std::string scanReportFileName(const Instant& startedAt, int number = 1);

}  // namespace brakmor::ops
