#include "ops/scan.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/sha256.h"
#include "io/atomic_file.h"
#include "store/chunk_digest.h"
#include "store/chunk_listing.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/local_repository.h"
#include "store/manifest.h"

namespace brakmor::ops {

using store::ChunkDigest;
using store::chunkDigestOf;
using store::ChunkDigestTable;
using store::ChunkReference;
using store::joinPath;
using store::kVerificationDirectory;
using store::LocalRepository;
using store::Manifest;
using store::ManifestEntry;
using store::SortedChunkDigests;

namespace {

constexpr std::string_view kManifestAction = "Backup als nicht wiederherstellbar behandeln und erneut sichern.";
constexpr std::string_view kChunkAction =
    "Betroffenes Backup erneut erstellen; eine Wiederherstellung ist unvollständig.";
constexpr std::string_view kOrphanAction = "Bereinigung ausführen, sobald keine Sicherung läuft.";

constexpr uint32_t kReportFileMode = 0600;
// Chunk contents are hashed block by block: a chunk file of any size costs
// one buffer, never an allocation of its claimed size.
constexpr std::size_t kHashBlockSize = std::size_t{64} * 1024;

struct HashedFile {
  std::string digest;
  int64_t bytes = 0;
};

// The SHA-256 of an open file's content, as 64 lowercase hexadecimal characters.
Result<HashedFile> hashFile(io::File& file) {
  Sha256 hasher;
  HashedFile hashed;
  std::unique_ptr<char[]> buffer(new char[kHashBlockSize]);
  for (;;) {
    Result<std::size_t> n = file.Read(buffer.get(), kHashBlockSize);
    if (!n) return n.error();
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.get(), *n));
    hashed.bytes += static_cast<int64_t>(*n);
  }
  hashed.digest = toHex(hasher.Finish());
  return hashed;
}

std::string missingChunk(ScanReport& report, const ChunkReference& reference) {
  ++report.MissingChunks;
  return "Der benötigte Chunk fehlt im Repository (" + reference.Identifier + ").";
}

// Checks one chunk reference and counts what it finds into the report.
// Returns the failure text, or none when the chunk passed. Only a regular file
// (or a link to one) holds a chunk: a directory, FIFO, socket or device in its
// place is a missing chunk, and is never opened.
std::optional<std::string> verifySingleChunk(const store::LocalRepository& repository, const ChunkReference& reference,
                                             ScanDepth depth, ScanReport& report) {
  Result<std::string> path = repository.chunkPath(reference.Identifier);
  if (!path) return path.error().Message();

  if (depth == ScanDepth::Quick) {
    // Presence is all the quick mode asks; not even the size is compared.
    Result<io::FileInfo> info = repository.fileSystem().Stat(*path);
    if (!info) {
      if (info.error().Errno() == ENOENT) return missingChunk(report, reference);
      return "Der Chunk konnte nicht geprüft werden: " + info.error().Message();
    }
    if (info->type != io::FileInfo::Type::Regular) return missingChunk(report, reference);
    ++report.ChunksChecked;
    return std::nullopt;
  }

  // The seam checks the type before it opens, so the deep mode needs no query
  // of its own.
  Result<std::unique_ptr<io::File>> file = repository.fileSystem().OpenRegularForReading(*path);
  if (!file) {
    const int cause = file.error().Errno();
    if (cause == ENOENT || cause == io::kErrNotRegularFile) return missingChunk(report, reference);
    return "Der Chunk konnte nicht gelesen werden: " + file.error().Message();
  }
  ++report.ChunksChecked;
  Result<HashedFile> hashed = hashFile(**file);
  if (!hashed) return "Der Chunk konnte nicht gelesen werden: " + hashed.error().Message();
  report.BytesChecked += hashed->bytes;
  const std::string& expected = reference.StoredDigest.empty() ? reference.Identifier : reference.StoredDigest;
  if (hashed->digest == expected) return std::nullopt;
  ++report.CorruptedChunks;
  return "Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme (" + reference.Identifier + ", " +
         std::to_string(hashed->bytes) + " Byte).";
}

// Chunk files whose name no readable manifest references. The referenced
// digests are sorted first, so that the walk, which visits names in
// ascending order, finds each one next to the previous.
Result<int64_t> countOrphanedChunks(const LocalRepository& repository, const Context& ctx,
                                    const ChunkDigestTable& verdicts) {
  SortedChunkDigests referenced;
  verdicts.forEach([&](const ChunkDigest& digest, uint8_t) { referenced.add(digest); });
  referenced.settle();
  int64_t orphans = 0;
  Status walked =
      store::walkChunks(ctx, repository, [&](const std::string&, const io::DirectoryEntry& entry) -> Status {
        const std::optional<ChunkDigest> digest = chunkDigestOf(entry.name);
        if (digest && !referenced.contains(*digest)) ++orphans;
        return Ok();
      });
  if (!walked) return walked.error();
  return orphans;
}

// The verdicts of a scan so far, shared by all its backups.
struct ChunkVerdicts {
  // Each distinct chunk checked, 1 when it failed. Its keys are also the set
  // of referenced chunks that the orphan count needs.
  ChunkDigestTable checked;
  // Identifiers that are no digest at all; their verdict is always the
  // validation error, kept so that it is reported once like any other.
  std::unordered_set<std::string> invalid;
};

// Checks the chunks one backup references, adding findings and counts to
// report. True when every one of them passed (now or earlier in the scan).
Result<bool> checkBackupChunks(const Context& ctx, const store::LocalRepository& repository, const Manifest& manifest,
                               ScanDepth depth, ChunkVerdicts& verdicts, ScanReport& report) {
  bool intact = true;
  // Every reference in recorded order: the first one of an identifier is
  // checked (its stored digest is the expected one), later ones find the
  // verdict in the cache and change nothing but the intact mark.
  static const std::vector<ManifestEntry> kNoEntries;
  for (const ManifestEntry& entry : manifest.Entries ? *manifest.Entries : kNoEntries) {
    for (const ChunkReference& reference : entry.Chunks) {
      if (Status live = ctx.Err(); !live) return live.error();
      uint8_t* cached = nullptr;
      if (const std::optional<ChunkDigest> digest = chunkDigestOf(reference.Identifier)) {
        auto [slot, fresh] = verdicts.checked.findOrInsert(*digest);
        if (!fresh) {
          intact = intact && *slot == 0;
          continue;
        }
        cached = slot;
      } else if (!verdicts.invalid.insert(reference.Identifier).second) {
        intact = false;
        continue;
      }
      std::optional<std::string> failure = verifySingleChunk(repository, reference, depth, report);
      if (!failure) continue;
      if (cached != nullptr) *cached = 1;
      intact = false;
      report.Findings.push_back(ScanFinding{std::string(kSeverityCritical), manifest.BackupID, reference.Identifier,
                                            std::move(*failure), std::string(kChunkAction)});
    }
  }
  return intact;
}

// The quick scan's verdicts: one listing of the chunk tree answers for the
// chunks it vouches for; any other chunk gets its own status query
// (verifySingleChunk), and its verdict is kept here. A chunk written after
// the walk passed its folder is thus asked about, never taken as missing.
struct ListedVerdicts {
  store::ChunkListing listing;
  // Verdicts of the digests the walk saw no file of.
  ChunkDigestTable unlisted;
  std::unordered_set<std::string> invalid;
};

// The slot of a digest's verdict, and true when this is its first reference;
// none when the listing vouches for the chunk (its verdict is a pass).
std::optional<std::pair<uint8_t*, bool>> listedVerdictSlot(ListedVerdicts& verdicts, const ChunkDigest& digest,
                                                           ScanReport& report) {
  const store::ChunkListing::Reference listed = verdicts.listing.reference(digest);
  if (listed.vouched) {
    if (listed.first) ++report.ChunksChecked;
    return std::nullopt;
  }
  if (listed.verdict != nullptr) return std::pair{listed.verdict, listed.first};
  return verdicts.unlisted.findOrInsert(digest);
}

// checkBackupChunks of the quick mode: the same findings and counts in the
// same order, with presence taken from the listing where it vouches.
Result<bool> checkBackupChunksListed(const Context& ctx, const store::LocalRepository& repository,
                                     const Manifest& manifest, ListedVerdicts& verdicts, ScanReport& report) {
  bool intact = true;
  static const std::vector<ManifestEntry> kNoEntries;
  for (const ManifestEntry& entry : manifest.Entries ? *manifest.Entries : kNoEntries) {
    for (const ChunkReference& reference : entry.Chunks) {
      if (Status live = ctx.Err(); !live) return live.error();
      uint8_t* cached = nullptr;
      if (const std::optional<ChunkDigest> digest = chunkDigestOf(reference.Identifier)) {
        const std::optional<std::pair<uint8_t*, bool>> slot = listedVerdictSlot(verdicts, *digest, report);
        if (!slot) continue;
        if (!slot->second) {
          intact = intact && *slot->first == 0;
          continue;
        }
        cached = slot->first;
      } else if (!verdicts.invalid.insert(reference.Identifier).second) {
        intact = false;
        continue;
      }
      std::optional<std::string> failure = verifySingleChunk(repository, reference, ScanDepth::Quick, report);
      if (!failure) continue;
      if (cached != nullptr) *cached = 1;
      intact = false;
      report.Findings.push_back(ScanFinding{std::string(kSeverityCritical), manifest.BackupID, reference.Identifier,
                                            std::move(*failure), std::string(kChunkAction)});
    }
  }
  return intact;
}

// countOrphanedChunks from the listing the quick scan already holds.
Result<int64_t> countUnreferencedListed(const Context& ctx, const ListedVerdicts& verdicts) {
  if (Status live = ctx.Err(); !live) return live.error();
  if (verdicts.listing.failure()) return *verdicts.listing.failure();
  return verdicts.listing.unreferenced();
}

Status persistScanReport(const LocalRepository& repository, const ScanReport& report) {
  Result<std::string> bytes = json::jsonMarshalIndent(report);
  if (!bytes) return bytes.error();
  const std::string path =
      joinPath(repository.RootPath(), kVerificationDirectory, scanReportFileName(report.StartedAt));
  return io::writeFileAtomically(repository.fileSystem(), path, *bytes, kReportFileMode);
}

}  // namespace

std::string scanReportFileName(const Instant& startedAt) {
  const CivilTime c = startedAt.Utc().Civil();
  char name[64];
  std::snprintf(name, sizeof name, "scan-%04lld%02d%02d-%02d%02d%02d.json", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return name;
}

bool ScanReport::IsHealthy() const { return MissingChunks == 0 && CorruptedChunks == 0 && AffectedBackupIDs.empty(); }

std::string ScanReport::Summary() const {
  if (!IsHealthy()) {
    return std::to_string(AffectedBackupIDs.size()) + " von " + std::to_string(BackupsChecked) +
           " Backups sind NICHT vollständig wiederherstellbar (" + std::to_string(MissingChunks) + " Chunks fehlen, " +
           std::to_string(CorruptedChunks) + " sind beschädigt).";
  }
  return "Alle " + std::to_string(BackupsChecked) + " Backups sind vollständig; " + std::to_string(ChunksChecked) +
         " Chunks geprüft.";
}

Result<ScanReport> Scan(const Context& ctx, const store::LocalRepository& repository, ScanDepth depth,
                        const ScanProgress& progress) {
  ScanReport report;
  report.StartedAt = repository.now().Utc();
  report.RepositoryID = repository.Descriptor().RepositoryID;
  report.VerifiedChunkContents = depth == ScanDepth::Deep;

  Result<std::vector<std::string>> backupIDs = repository.listManifestBackupIDs();
  if (!backupIDs) return backupIDs.error();
  const auto total = static_cast<int64_t>(backupIDs->size());

  // Shared by all backups, so a chunk that many backups share is checked once.
  ChunkVerdicts verdicts;
  // The quick mode lists the chunk tree first, once for presence and orphans.
  std::optional<ListedVerdicts> listed;
  if (depth == ScanDepth::Quick) {
    listed.emplace(ListedVerdicts{store::ChunkListing::take(ctx, repository), {}, {}});
    if (Status live = ctx.Err(); !live) return live.error();
  }
  for (std::size_t i = 0; i < backupIDs->size(); ++i) {
    if (Status live = ctx.Err(); !live) return live.error();
    const std::string& backupID = (*backupIDs)[i];
    ++report.BackupsChecked;

    Result<Manifest> manifest = repository.ReadManifest(ctx, backupID);
    if (!manifest) {
      report.Findings.push_back(ScanFinding{std::string(kSeverityCritical), backupID, "",
                                            "Das Manifest ist nicht verwendbar: " + manifest.error().Message(),
                                            std::string(kManifestAction)});
      report.AffectedBackupIDs.push_back(backupID);
      continue;
    }
    Result<bool> intact = listed ? checkBackupChunksListed(ctx, repository, *manifest, *listed, report)
                                 : checkBackupChunks(ctx, repository, *manifest, depth, verdicts, report);
    if (!intact) return intact.error();
    if (*intact) {
      ++report.BackupsHealthy;
    } else {
      report.AffectedBackupIDs.push_back(backupID);
    }
    if (progress) progress(static_cast<int64_t>(i) + 1, total, report.ChunksChecked, report.BytesChecked);
  }

  if (Result<int64_t> orphans =
          listed ? countUnreferencedListed(ctx, *listed) : countOrphanedChunks(repository, ctx, verdicts.checked);
      !orphans) {
    // Stopping is not a failed count: nothing more is done, nothing filed.
    if (orphans.error().Is(ErrCanceled)) return orphans.error();
    repository.logger().Warn("verwaiste chunks konnten nicht ermittelt werden", {{"error", orphans.error()}});
  } else {
    report.OrphanedChunks = *orphans;
    if (*orphans > 0) {
      report.Findings.push_back(
          ScanFinding{std::string(kSeverityWarning), "", "",
                      std::to_string(*orphans) +
                          " Chunks werden von keinem Backup mehr benötigt und belegen unnötig Speicherplatz.",
                      std::string(kOrphanAction)});
    }
  }
  report.CompletedAt = repository.now().Utc();

  repository.logger().Info("integritätslauf abgeschlossen", {{"backups_geprueft", report.BackupsChecked},
                                                             {"backups_intakt", report.BackupsHealthy},
                                                             {"chunks_geprueft", report.ChunksChecked},
                                                             {"chunks_fehlend", report.MissingChunks},
                                                             {"chunks_beschaedigt", report.CorruptedChunks}});
  if (Status persisted = persistScanReport(repository, report); !persisted) {
    repository.logger().Warn("der prüfbericht konnte nicht abgelegt werden", {{"error", persisted.error()}});
  }
  return report;
}

}  // namespace brakmor::ops
