#include "ops/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/sha256.h"
#include "base/worker_pool.h"
#include "io/atomic_file.h"
#include "ops/deep_scan_state.h"
#include "store/catalog.h"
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

namespace {

constexpr std::string_view kManifestAction = "Backup als nicht wiederherstellbar behandeln und erneut sichern.";
constexpr std::string_view kChunkAction =
    "Betroffenes Backup erneut erstellen; eine Wiederherstellung ist unvollständig.";
constexpr std::string_view kTransientAction =
    "Datenträger und Verbindung zum Repository prüfen (Systemprotokoll, SMART-Werte); der Chunk ist intakt.";
constexpr std::string_view kOrphanAction = "Bereinigung ausführen, sobald keine Sicherung läuft.";
constexpr std::string_view kMissingManifestAction =
    "Manifestdatei zurückholen (Einbindung des Manifestverzeichnisses und Sicherungen prüfen); bis dahin keine "
    "Bereinigung ausführen.";
constexpr std::string_view kUnprotectedAction =
    "Ursache mit \"brakmor-repo health\" klären; das Attribut lässt sich als root mit \"chattr +i <datei>\" "
    "nachholen.";
constexpr std::string_view kOrphanWhileManifestsUnusableAction =
    "Keine Bereinigung ausführen, solange Manifeste fehlen oder nicht verwendbar sind; erst die Manifeste "
    "wiederherstellen.";
// Files named in the finding of unprotected files; the rest are counted.
constexpr std::size_t kNamedUnprotectedFiles = 5;
// Report files of one second are told apart by a counter; past this many the
// report is not filed.
constexpr int kReportNamesPerSecond = 1000;

constexpr uint32_t kReportFileMode = 0600;
// Chunk contents are hashed block by block: a chunk file of any size costs
// one buffer, never an allocation of its claimed size.
constexpr std::size_t kHashBlockSize = std::size_t{64} * 1024;

// A finding as the scan makes it; kind is one of the kFinding words.
ScanFinding makeFinding(std::string_view severity, std::string_view kind, std::string backupID,
                        std::string chunkIdentifier, std::string message, std::string_view action,
                        std::string path = {}, int64_t bytes = 0) {
  ScanFinding finding;
  finding.Severity = severity;
  finding.BackupID = std::move(backupID);
  finding.ChunkIdentifier = std::move(chunkIdentifier);
  finding.Message = std::move(message);
  finding.RecommendedAction = action;
  finding.Kind = kind;
  finding.Path = std::move(path);
  finding.Bytes = bytes;
  return finding;
}

// Why a chunk failed its check: the finding's kind, its text and the bytes
// the finding names.
struct ChunkFailure {
  std::string_view kind;
  std::string text;
  int64_t bytes = 0;
};

// A chunk that cannot even be asked about: its identifier is none, or its
// file could not be read.
ChunkFailure unusableChunk(const ChunkReference& reference, std::string text) {
  const bool valid = store::chunkDigestOf(reference.Identifier).has_value();
  return {valid ? kFindingUnreadableChunk : kFindingInvalidChunkIdentifier, std::move(text),
          valid ? reference.StoredLength : 0};
}

// A chunk whose content does not match its name; bytes is what its file held.
ChunkFailure corruptedChunk(const ChunkReference& reference, int64_t bytes) {
  return {kFindingCorruptedChunk,
          "Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme (" + reference.Identifier + ", " +
              std::to_string(bytes) + " Byte).",
          bytes};
}

struct HashedFile {
  std::string digest;
  int64_t bytes = 0;
};

// What bounds a deep scan's reads: the shared rate, and the instant after
// which no further chunk is opened.
struct ReadLimits {
  RateLimiter* limiter = nullptr;
  std::function<bool()> expired;
  bool Expired() const { return expired && expired(); }
};

// The SHA-256 of an open file's content, as 64 lowercase hexadecimal
// characters; stops between blocks once ctx is cancelled. A chunk begun is
// read to its end when the time is up: a run stops between chunks.
Result<HashedFile> hashFile(const Context& ctx, io::File& file, const ReadLimits& limits) {
  Sha256 hasher;
  HashedFile hashed;
  std::unique_ptr<char[]> buffer(new char[kHashBlockSize]);
  for (;;) {
    if (Status live = ctx.Err(); !live) return live.error();
    // Read until a read finds nothing more, even where the bytes so far
    // reach the size the file had when opened: that size is only what the
    // file system said a moment ago (a network or FUSE file system may say
    // it from a cache), and a chunk with bytes appended must not pass on
    // the strength of its first bytes. The read that finds the end is the
    // one call that proves it, so it stays.
    Result<std::size_t> n = file.Read(buffer.get(), kHashBlockSize);
    if (!n) return n.error();
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.get(), *n));
    hashed.bytes += static_cast<int64_t>(*n);
    if (limits.limiter != nullptr) {
      if (Status paced = limits.limiter->Take(ctx, static_cast<int64_t>(*n)); !paced) {
        return paced.error();
      }
    }
  }
  hashed.digest = toHex(hasher.Finish());
  return hashed;
}

ChunkFailure missingChunk(ScanReport& report, const ChunkReference& reference) {
  ++report.MissingChunks;
  return {kFindingMissingChunk, "Der benötigte Chunk fehlt im Repository (" + reference.Identifier + ").",
          reference.StoredLength};
}

// Checks one chunk's presence and counts what it finds into the report.
// Returns the failure text, or none when the chunk passed. Only a regular file
// (or a link to one) holds a chunk: a directory, FIFO, socket or device in its
// place is a missing chunk. Presence is all the quick mode asks; not even the
// size is compared.
std::optional<ChunkFailure> verifyChunkPresence(const store::LocalRepository& repository,
                                                const ChunkReference& reference, ScanReport& report) {
  Result<std::string> path = repository.chunkPath(reference.Identifier);
  if (!path) return unusableChunk(reference, path.error().Message());
  Result<io::FileInfo> info = repository.fileSystem().Stat(*path);
  if (!info) {
    if (info.error().Errno() == ENOENT) return missingChunk(report, reference);
    return unusableChunk(reference, "Der Chunk konnte nicht geprüft werden: " + info.error().Message());
  }
  if (info->type != io::FileInfo::Type::Regular) return missingChunk(report, reference);
  ++report.ChunksChecked;
  return std::nullopt;
}

// What reading one chunk's content found. Made on any worker; counted into
// the report on the scan's own thread, in manifest order.
struct ContentCheck {
  // Transient: the first read did not match, a second one did. Skipped: not
  // opened, the time was up.
  enum class Verdict { Passed, Transient, Missing, Corrupted, Failed, Skipped };
  Verdict verdict = Verdict::Failed;
  bool opened = false;  // the file was found, so the chunk counts as checked
  int64_t bytes = 0;    // read to its end: passed or corrupted
  std::string failure;  // what went wrong, for Failed
  // Asked only in a hardened repository: the file lacks the attribute.
  bool unprotected = false;
};

// True when the file at path lacks the immutable attribute. A link carries
// none of its own, so anyone who may write in its folder can remove it;
// where the attribute cannot be read (a file system without attributes,
// which health reports) nothing is counted.
bool lacksProtection(io::FileSystem& fs, const std::string& path) {
  Result<bool> held = fs.IsImmutable(path);
  if (held) return !*held;
  return held.error().Errno() == ELOOP;
}

// Files of a hardened repository found without the attribute, counted in
// scan order; the first few are named by their path under the root. Where
// the files are not asked, it counts and files nothing.
struct UnprotectedFiles {
  explicit UnprotectedFiles(bool ask) : asked(ask) {}
  const bool asked;
  int64_t chunks = 0;
  int64_t manifests = 0;
  std::vector<std::string> named;

  void add(const std::string& root, const std::string& path, int64_t& counter) {
    ++counter;
    if (named.size() >= kNamedUnprotectedFiles) return;
    named.push_back(path.substr(std::min(path.size(), root.size() + (root.ends_with('/') ? 0 : 1))));
  }
  // A manifest just read.
  void askManifest(const LocalRepository& repository, const std::string& backupID) {
    if (!asked) return;
    const std::string path = repository.manifestPath(backupID);
    if (lacksProtection(repository.fileSystem(), path)) add(repository.RootPath(), path, manifests);
  }
  // The finding, when there is any file to report.
  void file(ScanReport& report) const {
    const int64_t total = chunks + manifests;
    if (total == 0) return;
    std::string names;
    for (const std::string& name : named) names += (names.empty() ? "" : ", ") + name;
    if (total > static_cast<int64_t>(named.size())) {
      names += " und " + std::to_string(total - static_cast<int64_t>(named.size())) + " weitere";
    }
    report.Findings.push_back(makeFinding(kSeverityWarning, kFindingUnprotectedFiles, "", "",
                                          std::to_string(total) + " Dateien sind nicht vor dem Löschen geschützt (" +
                                              std::to_string(chunks) + " Chunks, " + std::to_string(manifests) +
                                              " Manifeste): " + names + ".",
                                          kUnprotectedAction));
  }
};

// Opens a chunk's file to hash it. Where the listing vouched for a regular
// file, its type is not asked before the open: the opened file is checked
// all the same, so a name swapped since the listing is still refused.
Result<std::unique_ptr<io::File>> openChunk(io::FileSystem& fs, const std::string& path, bool listed) {
  return listed ? fs.OpenListedRegular(path) : fs.OpenRegularForReading(path);
}

// Hashes one chunk's file. The seam checks the type as it opens, so no
// query of its own is needed; anything but a regular file is missing. With
// askProtection, a file found is also asked for its attribute. listed: the
// listing vouched for the file (see openChunk).
ContentCheck checkChunkContent(const Context& ctx, const store::LocalRepository& repository,
                               const ChunkReference& reference, bool listed, bool askProtection,
                               const ReadLimits& limits) {
  using Verdict = ContentCheck::Verdict;
  // Once cancelled, the rest of a window is not even opened.
  if (ctx.Cancelled()) return {};
  if (limits.Expired()) return {Verdict::Skipped, false, 0, {}};
  Result<std::string> path = repository.chunkPath(reference.Identifier);
  if (!path) return {Verdict::Failed, false, 0, path.error().Message()};
  Result<std::unique_ptr<io::File>> file = openChunk(repository.fileSystem(), *path, listed);
  if (!file) {
    const int cause = file.error().Errno();
    if (cause == ENOENT || cause == io::kErrNotRegularFile) return {Verdict::Missing, false, 0, {}};
    // The open failed before any byte was read: where the status of the path
    // cannot be had either (a link loop, a file in a folder's place) the
    // chunk could not be checked at all, as the quick mode says.
    Result<io::FileInfo> info = repository.fileSystem().Stat(*path);
    if (!info) {
      if (info.error().Errno() == ENOENT) return {Verdict::Missing, false, 0, {}};
      return {Verdict::Failed, false, 0, "Der Chunk konnte nicht geprüft werden: " + info.error().Message()};
    }
    return {Verdict::Failed, false, 0, "Der Chunk konnte nicht gelesen werden: " + file.error().Message()};
  }
  const bool unprotected = askProtection && lacksProtection(repository.fileSystem(), *path);
  Result<HashedFile> hashed = hashFile(ctx, **file, limits);
  if (!hashed) {
    return {Verdict::Failed, true, 0, "Der Chunk konnte nicht gelesen werden: " + hashed.error().Message(),
            unprotected};
  }
  const std::string& expected = reference.StoredDigest.empty() ? reference.Identifier : reference.StoredDigest;
  if (hashed->digest == expected) return {Verdict::Passed, true, hashed->bytes, {}, unprotected};
  // A bad cable, a flaky controller or a cache can hand out wrong bytes once:
  // a chunk is called damaged only when a fresh read from a new open agrees.
  file->reset();
  Result<std::unique_ptr<io::File>> again = openChunk(repository.fileSystem(), *path, listed);
  if (again) {
    Result<HashedFile> rehashed = hashFile(ctx, **again, limits);
    if (rehashed && rehashed->digest == expected) {
      return {Verdict::Transient, true, rehashed->bytes, {}, unprotected};
    }
  }
  return {Verdict::Corrupted, true, hashed->bytes, {}, unprotected};
}

// A chunk that read wrong once and right the second time: a warning.
ScanFinding transientFinding(const LocalRepository& repository, const std::string& backupID,
                             const ChunkReference& reference, int64_t bytes) {
  Result<std::string> path = repository.chunkPath(reference.Identifier);
  return makeFinding(kSeverityWarning, kFindingTransientChunk, backupID, reference.Identifier,
                     "Der Chunk las sich beim ersten Mal fehlerhaft, beim zweiten Lesen war er intakt (transient; " +
                         reference.Identifier + ", " + std::to_string(bytes) + " Byte).",
                     kTransientAction, path ? *path : std::string(), bytes);
}

// The failures the content check itself finds: the chunk's file is there
// but its content is wrong or cannot be read. A missing chunk is the quick
// check's finding, not damage of a range.
bool damagedContent(const ContentCheck& check) {
  return check.verdict == ContentCheck::Verdict::Corrupted || check.verdict == ContentCheck::Verdict::Failed;
}

// Counts a content check into the report; the failure text, or none.
std::optional<ChunkFailure> countContentCheck(const ContentCheck& check, const ChunkReference& reference,
                                              ScanReport& report) {
  if (check.opened) ++report.ChunksChecked;
  report.BytesChecked += check.bytes;
  switch (check.verdict) {
    case ContentCheck::Verdict::Passed:
    case ContentCheck::Verdict::Transient:
    case ContentCheck::Verdict::Skipped:
      return std::nullopt;
    case ContentCheck::Verdict::Missing:
      return missingChunk(report, reference);
    case ContentCheck::Verdict::Corrupted:
      ++report.CorruptedChunks;
      return corruptedChunk(reference, check.bytes);
    case ContentCheck::Verdict::Failed:
      break;
  }
  return unusableChunk(reference, check.failure);
}

// A chunk's verdict in the scan's table.
constexpr uint8_t kChunkPassed = 0;
constexpr uint8_t kChunkFailed = 1;
// Being checked in the current window of a deep scan.
constexpr uint8_t kChunkPending = 2;

// The verdicts of a scan so far, shared by all its backups.
struct ChunkVerdicts {
  // Each distinct chunk checked, with its verdict.
  ChunkDigestTable checked;
  // Identifiers that are no digest at all; their verdict is always the
  // validation error, kept so that it is reported once like any other.
  std::unordered_set<std::string> invalid;

  // True when the reference is the scan's first of its chunk, which then
  // counts as pending; otherwise intact is cleared if the chunk failed, and
  // a pending chunk's digest is put in waiting to be judged once known.
  bool claim(const ChunkReference& reference, std::optional<ChunkDigest>& digest, bool& intact,
             std::vector<ChunkDigest>& waiting) {
    digest = chunkDigestOf(reference.Identifier);
    if (!digest) {
      if (invalid.insert(reference.Identifier).second) return true;
      intact = false;
      return false;
    }
    auto [slot, fresh] = checked.findOrInsert(*digest);
    if (fresh) {
      *slot = kChunkPending;
      return true;
    }
    if (*slot == kChunkPending) {
      waiting.push_back(*digest);
    } else {
      intact = intact && *slot == kChunkPassed;
    }
    return false;
  }
  void settle(const std::optional<ChunkDigest>& digest, bool failed) {
    if (digest) *checked.findOrInsert(*digest).first = failed ? kChunkFailed : kChunkPassed;
  }
};

void addChunkFinding(const LocalRepository& repository, ScanReport& report, const std::string& backupID,
                     const ChunkReference& reference, ChunkFailure failure) {
  Result<std::string> path = repository.chunkPath(reference.Identifier);
  report.Findings.push_back(makeFinding(kSeverityCritical, failure.kind, backupID, reference.Identifier,
                                        std::move(failure.text), kChunkAction, path ? *path : std::string(),
                                        failure.bytes));
  if (reference.StoredDigest != reference.Identifier) report.Findings.back().ExpectedDigest = reference.StoredDigest;
}

// Every reference in recorded order: the first one of an identifier is
// checked (its stored digest is the expected one), later ones find the
// verdict in the table and change nothing but the intact mark.
template <class Visit>
Status forEachReference(const Context& ctx, const Manifest& manifest, Visit&& visit) {
  if (!manifest.Entries) return Ok();
  for (const ManifestEntry& entry : *manifest.Entries) {
    for (const ChunkReference& reference : entry.Chunks) {
      if (Status live = ctx.Err(); !live) return live;
      if (Status visited = visit(reference); !visited) return visited;
    }
  }
  return Ok();
}

// Deep: the chunks a backup is first to reference are hashed on the workers
// a window at a time, and their verdicts counted in manifest order, so that
// findings and counters come out exactly as one thread makes them.
class ContentWindow {
 public:
  // unprotected counts the chunk files without the attribute, if asked.
  // listing, when the scan took one, marks each referenced chunk (for the
  // orphan count) and tells which files it vouches for.
  ContentWindow(const Context& ctx, const store::LocalRepository& repository, WorkerPool& pool, ChunkVerdicts& verdicts,
                ScanReport& report, ProgressMeter* meter, UnprotectedFiles& unprotected, const ReadLimits& limits,
                store::ChunkListing* listing)
      : ctx_(ctx),
        repository_(repository),
        pool_(pool),
        verdicts_(verdicts),
        report_(report),
        meter_(meter),
        unprotected_(unprotected),
        limits_(limits),
        listing_(listing) {}

  // Per range, the chunks whose content check failed so far.
  const std::vector<int64_t>& damaged() const { return damaged_; }

  Result<bool> checkBackup(const Manifest& manifest) {
    bool intact = true;
    Status walked = forEachReference(ctx_, manifest, [&](const ChunkReference& reference) -> Status {
      std::optional<ChunkDigest> digest;
      if (!verdicts_.claim(reference, digest, intact, waiting_)) return Ok();
      const bool listed = listing_ != nullptr && digest && listing_->reference(*digest).vouched;
      window_.push_back(Pending{&reference, digest, listed, {}});
      if (window_.size() < kChunksPerWorker * pool_.size()) return Ok();
      return settle(manifest, intact);
    });
    if (walked) walked = settle(manifest, intact);
    if (!walked) return walked.error();
    return intact;
  }

 private:
  // Enough chunks per window that the workers seldom wait for each other at
  // its end, few enough that the window's list stays small.
  static constexpr std::size_t kChunksPerWorker = 64;

  struct Pending {
    const ChunkReference* reference;
    std::optional<ChunkDigest> digest;
    bool listed;  // the listing vouched for its file
    ContentCheck check;
  };

  Status settle(const Manifest& manifest, bool& intact) {
    pool_.Run(window_.size(), [this](std::size_t i, unsigned) {
      window_[i].check =
          checkChunkContent(ctx_, repository_, *window_[i].reference, window_[i].listed, unprotected_.asked, limits_);
      if (meter_ != nullptr) meter_->Advance(0, window_[i].check.bytes);
    });
    if (Status live = ctx_.Err(); !live) return live;
    for (Pending& pending : window_) {
      if (pending.check.unprotected) {
        if (Result<std::string> path = repository_.chunkPath(pending.reference->Identifier); path) {
          unprotected_.add(repository_.RootPath(), *path, unprotected_.chunks);
        }
      }
      std::optional<ChunkFailure> failure = countContentCheck(pending.check, *pending.reference, report_);
      verdicts_.settle(pending.digest, failure.has_value());
      if (pending.digest && damagedContent(pending.check)) {
        ++damaged_[static_cast<std::size_t>(chunkRangeOf(*pending.digest))];
      }
      if (pending.check.verdict == ContentCheck::Verdict::Transient) {
        report_.Findings.push_back(
            transientFinding(repository_, manifest.BackupID, *pending.reference, pending.check.bytes));
      }
      if (!failure) continue;
      intact = false;
      addChunkFinding(repository_, report_, manifest.BackupID, *pending.reference, std::move(*failure));
    }
    for (const ChunkDigest& digest : waiting_) {
      intact = intact && *verdicts_.checked.findOrInsert(digest).first == kChunkPassed;
    }
    window_.clear();
    waiting_.clear();
    return Ok();
  }

  const Context& ctx_;
  const store::LocalRepository& repository_;
  WorkerPool& pool_;
  ChunkVerdicts& verdicts_;
  ScanReport& report_;
  ProgressMeter* const meter_;
  UnprotectedFiles& unprotected_;
  const ReadLimits& limits_;
  store::ChunkListing* const listing_;
  std::vector<Pending> window_;
  std::vector<int64_t> damaged_ = std::vector<int64_t>(kChunkRanges, 0);
  // Later references, in this window's backup, to chunks still pending.
  std::vector<ChunkDigest> waiting_;
};

// The quick scan's verdicts: one listing of the chunk tree answers for the
// chunks it vouches for; any other chunk gets its own status query
// (verifyChunkPresence), and its verdict is kept here. A chunk written after
// the walk passed its folder is thus asked about, never taken as missing.
struct ListedVerdicts {
  store::ChunkListing listing;
  // Verdicts of the digests the walk saw no file of.
  ChunkDigestTable unlisted;
  std::unordered_set<std::string> invalid;
};

// Told of each chunk found present, at its first reference, and whether the
// listing vouched for its file.
using PresentChunk = std::function<void(const ChunkReference&, const ChunkDigest&, bool listed)>;

// The slot of a digest's verdict, and true when this is its first reference;
// none when the listing vouches for the chunk (its verdict is a pass).
std::optional<std::pair<uint8_t*, bool>> listedVerdictSlot(ListedVerdicts& verdicts, const ChunkDigest& digest,
                                                           const ChunkReference& reference, ScanReport& report,
                                                           const PresentChunk& present) {
  const store::ChunkListing::Reference listed = verdicts.listing.reference(digest);
  if (listed.vouched) {
    if (listed.first) {
      ++report.ChunksChecked;
      if (present) present(reference, digest, true);
    }
    return std::nullopt;
  }
  if (listed.verdict != nullptr) return std::pair{listed.verdict, listed.first};
  return verdicts.unlisted.findOrInsert(digest);
}

// The quick mode's check of one backup's chunks: findings and counts as one
// status query per chunk gives them, with presence taken from the listing
// where it vouches.
Result<bool> checkBackupChunksListed(const Context& ctx, const store::LocalRepository& repository,
                                     const Manifest& manifest, ListedVerdicts& verdicts, ScanReport& report,
                                     const PresentChunk& present) {
  bool intact = true;
  static const std::vector<ManifestEntry> kNoEntries;
  for (const ManifestEntry& entry : manifest.Entries ? *manifest.Entries : kNoEntries) {
    for (const ChunkReference& reference : entry.Chunks) {
      if (Status live = ctx.Err(); !live) return live.error();
      uint8_t* cached = nullptr;
      if (const std::optional<ChunkDigest> digest = chunkDigestOf(reference.Identifier)) {
        const std::optional<std::pair<uint8_t*, bool>> slot =
            listedVerdictSlot(verdicts, *digest, reference, report, present);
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
      std::optional<ChunkFailure> failure = verifyChunkPresence(repository, reference, report);
      if (!failure) {
        if (present && cached != nullptr) {
          if (const std::optional<ChunkDigest> digest = chunkDigestOf(reference.Identifier))
            present(reference, *digest, false);
        }
        continue;
      }
      if (cached != nullptr) *cached = 1;
      intact = false;
      addChunkFinding(repository, report, manifest.BackupID, reference, std::move(*failure));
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

// Files the report under the name of its second, or with a counter where a
// scan of the same second was first: a report is never replaced.
Status persistScanReport(const LocalRepository& repository, ScanReport& report) {
  Result<std::string> bytes = json::jsonMarshalIndent(report);
  if (!bytes) return bytes.error();
  Status written = Ok();
  for (int number = 1; number <= kReportNamesPerSecond; ++number) {
    std::string path =
        joinPath(repository.RootPath(), kVerificationDirectory, scanReportFileName(report.StartedAt, number));
    written = io::writeNewFileAtomically(repository.fileSystem(), path, *bytes, kReportFileMode);
    if (written) report.ReportPath = std::move(path);
    if (written || written.error().Errno() != EEXIST) return written;
  }
  return written;
}

// Files the orphan count: its finding, and a warning when a writer holds the
// lock; a count that failed is logged, one that was stopped ends the scan.
Status reportOrphans(const store::LocalRepository& repository, Result<int64_t> orphans,
                     const std::vector<std::string>& unusable, ScanReport& report) {
  if (!orphans) {
    // Stopping is not a failed count: nothing more is done, nothing filed.
    if (orphans.error().Is(ErrCanceled)) return orphans.error();
    repository.logger().Warn("verwaiste chunks konnten nicht ermittelt werden", {{"error", orphans.error()}});
    return Ok();
  }
  report.OrphanedChunks = *orphans;
  if (*orphans == 0) return Ok();
  // A writer at work stores its chunks before the manifest that names them:
  // what looks orphaned now may be in use a moment later.
  if (!repository.HoldsLock() && repository.fileSystem().StatNoFollow(repository.lockPath())) {
    repository.logger().Warn(
        "ein anderer vorgang schreibt gerade in das repository; die verwaisten chunks können seine sein",
        {{"orphaned_chunks", *orphans}});
  }
  if (!unusable.empty()) {
    // Chunks of a backup whose manifest is lost or damaged look orphaned too:
    // a cleanup now would finish the loss.
    report.Findings.push_back(makeFinding(
        kSeverityWarning, kFindingOrphanedChunks, "", "",
        std::to_string(*orphans) +
            " Chunks werden von keinem lesbaren Backup benötigt; sie können zu den Backups gehören, deren Manifest "
            "fehlt oder nicht verwendbar ist (" +
            store::namedBackupsText(unusable) + ").",
        kOrphanWhileManifestsUnusableAction));
    return Ok();
  }
  report.Findings.push_back(makeFinding(
      kSeverityWarning, kFindingOrphanedChunks, "", "",
      std::to_string(*orphans) + " Chunks werden von keinem Backup mehr benötigt und belegen unnötig Speicherplatz.",
      kOrphanAction));
  return Ok();
}

// The backups to check: the manifest files, and the backups the catalog
// remembers whose manifest file is gone (missing, ascending). Those are lost
// backups, not merely unlisted ones: each is checked, and found missing, in
// its place among the others.
Result<std::vector<std::string>> backupsToScan(const LocalRepository& repository, std::vector<std::string>& missing) {
  Result<std::vector<std::string>> files = repository.listManifestBackupIDs();
  if (!files) return files.error();
  if (Result<store::UnusableManifests> known = store::unusableManifestsKnownToCatalog(repository, *files); known) {
    missing = std::move(known->Missing);
  } else {
    repository.logger().Warn("fehlende manifeste konnten nicht ermittelt werden", {{"error", known.error()}});
  }
  files->insert(files->end(), missing.begin(), missing.end());
  std::sort(files->begin(), files->end());
  return files;
}

// The finding of a backup whose manifest is gone (no error) or could not be
// used; it names the backup and, for a valid identifier, its manifest file.
void addManifestFinding(const LocalRepository& repository, ScanReport& report, const std::string& backupID,
                        const Error* unusable) {
  // A name from the catalog is checked before it becomes a path.
  const bool named = static_cast<bool>(store::validateBackupIdentifier(backupID));
  const std::string where = named ? repository.manifestPath(backupID) : std::string();
  if (unusable == nullptr) {
    report.Findings.push_back(
        makeFinding(kSeverityCritical, kFindingMissingManifest, backupID, "",
                    "Das Manifest des Backups " + backupID + " fehlt" + (named ? " (" + where + ")" : std::string()) +
                        "; der Katalog kennt das Backup, es ist ohne sein Manifest nicht wiederherstellbar.",
                    kMissingManifestAction, where));
  } else {
    report.Findings.push_back(makeFinding(kSeverityCritical, kFindingUnusableManifest, backupID, "",
                                          "Das Manifest ist nicht verwendbar (Backup " + backupID +
                                              (named ? ", " + where : std::string()) + "): " + unusable->Message(),
                                          kManifestAction, where));
  }
  report.Findings.back().AffectedBackupIDs.push_back(backupID);
  report.AffectedBackupIDs.push_back(backupID);
}

// Names on each chunk's finding every backup that references the chunk.
// The scan judges a chunk once, at the first backup that references it, and
// later backups only inherit the verdict; so the backups a damaged chunk
// affects are found afterwards, by reading again the manifests of the
// affected backups alone. A healthy repository costs nothing here.
Status attributeChunkFindings(const Context& ctx, const LocalRepository& repository, ScanReport& report) {
  std::unordered_map<std::string, std::vector<std::size_t>> findingsOfChunk;
  std::unordered_set<std::string> withoutManifest;
  for (std::size_t i = 0; i < report.Findings.size(); ++i) {
    ScanFinding& finding = report.Findings[i];
    if (finding.ChunkIdentifier.empty()) {
      if (!finding.AffectedBackupIDs.empty()) withoutManifest.insert(finding.BackupID);
      continue;
    }
    finding.AffectedBackupIDs.push_back(finding.BackupID);
    findingsOfChunk[finding.ChunkIdentifier].push_back(i);
  }
  if (findingsOfChunk.empty()) return Ok();
  for (const std::string& backupID : report.AffectedBackupIDs) {
    if (withoutManifest.contains(backupID)) continue;
    Result<Manifest> manifest = repository.ReadManifest(ctx, backupID);
    if (!manifest) {
      if (manifest.error().Is(ErrCanceled)) return manifest.error();
      continue;
    }
    Status walked = forEachReference(ctx, *manifest, [&](const ChunkReference& reference) -> Status {
      const auto found = findingsOfChunk.find(reference.Identifier);
      if (found == findingsOfChunk.end()) return Ok();
      for (const std::size_t i : found->second) {
        std::vector<std::string>& affected = report.Findings[i].AffectedBackupIDs;
        if (affected.back() != backupID) affected.push_back(backupID);
      }
      return Ok();
    });
    if (!walked) return walked;
  }
  return Ok();
}

// Completes the report (the backups each chunk finding affects included),
// logs its counts and files it; a report that cannot be filed is only
// logged. Fails only when stopped.
Status concludeScan(const Context& ctx, const LocalRepository& repository, ScanReport& report, bool record) {
  if (Status attributed = attributeChunkFindings(ctx, repository, report); !attributed) return attributed;
  report.CompletedAt = repository.now().Utc();

  repository.logger().Info("integritätslauf abgeschlossen", {{"backups_geprueft", report.BackupsChecked},
                                                             {"backups_intakt", report.BackupsHealthy},
                                                             {"chunks_geprueft", report.ChunksChecked},
                                                             {"chunks_fehlend", report.MissingChunks},
                                                             {"chunks_beschaedigt", report.CorruptedChunks}});
  if (!record) return Ok();
  if (Status persisted = persistScanReport(repository, report); !persisted) {
    repository.logger().Warn("der prüfbericht konnte nicht abgelegt werden", {{"error", persisted.error()}});
  }
  return Ok();
}

// A chunk the partial deep scan hashes: found present by the quick check, in
// a chosen range, with the first backup that references it.
struct Candidate {
  ChunkDigest digest;
  uint32_t backup = 0;
  // Index into the expected digests that differ from the identifier, or
  // kIdentifierIsExpected.
  uint32_t expected = 0;
  // The listing vouched for its file.
  bool listed = false;
};
constexpr uint32_t kIdentifierIsExpected = UINT32_MAX;

// The ranges a partial run takes on: those of the slice, or all; of them,
// with a time limit, those not yet verified in the cycle, unless none is left.
std::vector<bool> chooseRanges(const DeepScanState& state, const DeepScanOptions& options) {
  std::vector<bool> chosen(kChunkRanges, true);
  if (options.Subset) {
    for (int r = 0; r < kChunkRanges; ++r) chosen[r] = sliceOfRange(r, options.Subset->Of) == options.Subset->Number;
  }
  if (!options.MaxDuration) return chosen;
  std::vector<bool> open = chosen;
  bool any = false;
  for (int r = 0; r < kChunkRanges; ++r) {
    open[r] = chosen[r] && !state.InCycle(r);
    any = any || open[r];
  }
  return any ? open : chosen;
}

// What the partial run found of the chunks it hashed.
struct ChosenRangesScan {
  const Context& ctx;
  const LocalRepository& repository;
  WorkerPool& pool;
  const ReadLimits& limits;
  UnprotectedFiles& unprotected;
  ProgressMeter* meter;
  const std::vector<std::string>& backupIDs;
  const std::vector<std::string>& expectedDigests;
  std::vector<bool> chosen;
  std::vector<Candidate> candidates;
  DeepScanState& state;
  ScanReport& report;
  ScanCoverage& coverage;
  // Digests whose chunk failed, for the backups they affect.
  std::vector<ChunkDigest> failed;
  // Per candidate: read to a verdict in this run.
  std::vector<bool> settled;
  // Per range: the chunks whose content check failed in this run.
  std::vector<int64_t> damaged = std::vector<int64_t>(kChunkRanges, 0);

  // Credits every chosen range whose chunks were all read, with the damage
  // found in it. Workers read side by side, so a stopped run may have
  // finished ranges after one it left open; a range without chunks counts
  // once the run got past it. Damage found in a range left open is kept
  // too: the next run may not get to it for a while.
  void markRanges(bool stopped) {
    std::size_t next = 0;
    int reached = kChunkRanges;
    if (stopped) {
      while (next < candidates.size() && settled[next]) ++next;
      reached = next < candidates.size() ? chunkRangeOf(candidates[next].digest) : kChunkRanges;
    }
    const Instant now = repository.now();
    std::size_t k = 0;
    for (int range = 0; range < kChunkRanges; ++range) {
      if (!chosen[static_cast<std::size_t>(range)]) continue;
      while (k < candidates.size() && chunkRangeOf(candidates[k].digest) < range) ++k;
      bool whole = true;
      bool any = false;
      for (; k < candidates.size() && chunkRangeOf(candidates[k].digest) == range; ++k) {
        any = true;
        whole = whole && settled[k];
      }
      const int64_t found = damaged[static_cast<std::size_t>(range)];
      if (!whole || (!any && range >= reached)) {
        if (found > 0) state.KeepDamage(range, found);
        continue;
      }
      state.MarkVerified(range, now, found);
      ++coverage.RangesVerified;
    }
  }

  void count(const Candidate& candidate, const ChunkReference& reference, const ContentCheck& check) {
    using Verdict = ContentCheck::Verdict;
    if (check.unprotected) {
      if (Result<std::string> path = repository.chunkPath(reference.Identifier); path) {
        unprotected.add(repository.RootPath(), *path, unprotected.chunks);
      }
    }
    report.BytesChecked += check.bytes;
    const std::string& backupID = backupIDs[candidate.backup];
    std::optional<ChunkFailure> failure;
    switch (check.verdict) {
      case Verdict::Skipped:
        return;
      case Verdict::Passed:
        ++coverage.ChunksVerified;
        coverage.BytesVerified += check.bytes;
        return;
      case Verdict::Transient:
        ++coverage.ChunksVerified;
        coverage.BytesVerified += check.bytes;
        report.Findings.push_back(transientFinding(repository, backupID, reference, check.bytes));
        return;
      case Verdict::Corrupted:
        ++coverage.ChunksVerified;
        coverage.BytesVerified += check.bytes;
        ++report.CorruptedChunks;
        failure = corruptedChunk(reference, check.bytes);
        break;
      case Verdict::Missing:
        failure = missingChunk(report, reference);
        break;
      case Verdict::Failed:
        failure = unusableChunk(reference, check.failure);
        break;
    }
    failed.push_back(candidate.digest);
    if (damagedContent(check)) ++damaged[static_cast<std::size_t>(chunkRangeOf(candidate.digest))];
    addChunkFinding(repository, report, backupID, reference, std::move(*failure));
  }

  // Hashes the candidates in ascending order a window at a time, until they
  // are done or the time is up; marks each range finished.
  Status run() {
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.digest < b.digest; });
    settled.assign(candidates.size(), false);
    if (meter != nullptr) meter->Begin("Chunks lesen", "Chunks", static_cast<int64_t>(candidates.size()));
    const std::size_t windowSize = kChunksPerWindowWorker * pool.size();
    std::vector<ChunkReference> references;
    std::vector<ContentCheck> checks;
    for (std::size_t next = 0; next < candidates.size();) {
      if (Status live = ctx.Err(); !live) return live;
      if (limits.Expired()) {
        coverage.Stopped = true;
        break;
      }
      const std::size_t end = std::min(candidates.size(), next + windowSize);
      references.clear();
      for (std::size_t k = next; k < end; ++k) {
        const Candidate& candidate = candidates[k];
        references.push_back(ChunkReference{
            toHex(candidate.digest), 0, 0, 0,
            candidate.expected == kIdentifierIsExpected ? std::string() : expectedDigests[candidate.expected]});
      }
      checks.assign(end - next, ContentCheck{});
      pool.Run(end - next, [&](std::size_t i, unsigned) {
        checks[i] =
            checkChunkContent(ctx, repository, references[i], candidates[next + i].listed, unprotected.asked, limits);
        if (meter != nullptr)
          meter->Advance(checks[i].verdict == ContentCheck::Verdict::Skipped ? 0 : 1, checks[i].bytes);
      });
      if (Status live = ctx.Err(); !live) return live;
      bool skipped = false;
      for (std::size_t i = 0; i < checks.size(); ++i) {
        skipped = skipped || checks[i].verdict == ContentCheck::Verdict::Skipped;
        settled[next + i] = checks[i].verdict != ContentCheck::Verdict::Skipped;
        count(candidates[next + i], references[i], checks[i]);
      }
      if (skipped) {
        coverage.Stopped = true;
        break;
      }
      next = end;
    }
    markRanges(coverage.Stopped);
    return Ok();
  }

  static constexpr std::size_t kChunksPerWindowWorker = 64;
};

// The backups that reference a chunk that failed in the partial deep phase
// join the affected ones, in scan order: each readable manifest is read once
// more, which only happens when something was found.
Status addBackupsOfFailedChunks(const Context& ctx, const LocalRepository& repository,
                                const std::vector<std::string>& backupIDs, std::vector<ChunkDigest> failed,
                                ScanReport& report) {
  if (failed.empty()) return Ok();
  std::sort(failed.begin(), failed.end());
  const std::unordered_set<std::string> already(report.AffectedBackupIDs.begin(), report.AffectedBackupIDs.end());
  std::unordered_set<std::string> joined;
  for (const std::string& backupID : backupIDs) {
    if (already.contains(backupID)) continue;
    Result<Manifest> manifest = repository.ReadManifest(ctx, backupID);
    if (!manifest) {
      if (manifest.error().Is(ErrCanceled)) return manifest.error();
      continue;
    }
    bool hit = false;
    Status walked = forEachReference(ctx, *manifest, [&](const ChunkReference& reference) -> Status {
      const std::optional<ChunkDigest> digest = chunkDigestOf(reference.Identifier);
      hit = hit || (digest && std::binary_search(failed.begin(), failed.end(), *digest));
      return Ok();
    });
    if (!walked) return walked;
    if (hit) joined.insert(backupID);
  }
  if (joined.empty()) return Ok();
  std::vector<std::string> affected;
  for (const std::string& backupID : backupIDs) {
    if (already.contains(backupID) || joined.contains(backupID)) affected.push_back(backupID);
  }
  report.AffectedBackupIDs = std::move(affected);
  report.BackupsHealthy -= static_cast<int64_t>(joined.size());
  return Ok();
}

// The cycle's figures from the state after the run; present holds the
// referenced chunks found per range, or is empty where they were not counted.
void describeCycle(const DeepScanState& state, const std::vector<int64_t>& present, ScanCoverage& coverage) {
  coverage.Cycle = state.Cycle;
  coverage.CycleComplete = state.CycleComplete();
  int64_t oldest = 0;
  for (int r = 0; r < kChunkRanges; ++r) {
    const auto at = static_cast<std::size_t>(r);
    const int64_t chunks = present.empty() ? 0 : present[at];
    coverage.CycleChunks += chunks;
    if (state.InCycle(r)) {
      ++coverage.CycleRangesVerified;
      coverage.CycleChunksVerified += chunks;
    }
    if (state.VerifiedAt[at] == 0) {
      ++coverage.NeverVerifiedRanges;
    } else if (oldest == 0 || state.VerifiedAt[at] < oldest) {
      oldest = state.VerifiedAt[at];
    }
  }
  if (coverage.NeverVerifiedRanges == 0) coverage.OldestVerification = Instant::FromUnix(oldest, 0);
  coverage.KnownDamagedChunks = state.KnownDamagedChunks();
  coverage.CycleShare = coverage.CycleChunks > 0 ? static_cast<double>(coverage.CycleChunksVerified) /
                                                       static_cast<double>(coverage.CycleChunks)
                                                 : static_cast<double>(coverage.CycleRangesVerified) / kChunkRanges;
}

void storeDeepScanState(const LocalRepository& repository, const DeepScanState& state) {
  if (Status saved = saveDeepScanState(repository, state); !saved) {
    repository.logger().Warn("der stand der tiefenprüfung konnte nicht geschrieben werden", {{"error", saved.error()}});
  }
}

RateLimiter::Clock monotonicClock(const DeepScanOptions& options) {
  if (options.Clock) return options.Clock;
  return [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

// The rate and the time limit of a deep scan, on the monotonic clock.
struct DeepReadBounds {
  DeepReadBounds(const DeepScanOptions& options, bool deep, bool partial) {
    const RateLimiter::Clock clock = monotonicClock(options);
    if (deep && options.MaxReadRate > 0) {
      limiter.emplace(options.MaxReadRate, clock, options.Sleep);
      limits.limiter = &*limiter;
    }
    if (partial && options.MaxDuration) {
      const int64_t deadline = clock() + options.MaxDuration->count();
      limits.expired = [clock, deadline] { return clock() >= deadline; };
    }
  }
  DeepReadBounds(const DeepReadBounds&) = delete;
  DeepReadBounds& operator=(const DeepReadBounds&) = delete;

  std::optional<RateLimiter> limiter;
  ReadLimits limits;
};

// The partial run's plan: the state so far, the chosen ranges, and the
// chunks present in them as the quick check finds them.
struct PartialPlan {
  DeepScanState state;
  std::vector<bool> chosen;
  std::vector<int64_t> present;
  std::vector<Candidate> candidates;
  std::vector<std::string> expectedDigests;
  // The backup the quick check is at.
  uint32_t currentBackup = 0;

  // Loads the state, starts the next cycle if this one is complete, and
  // returns what collects the candidates during the quick check.
  PresentChunk begin(const LocalRepository& repository, const DeepScanOptions& options, const Instant& startedAt) {
    state = loadDeepScanState(repository, startedAt);
    if (state.CycleComplete()) state.StartNextCycle(startedAt);
    chosen = chooseRanges(state, options);
    present.assign(kChunkRanges, 0);
    return [this](const ChunkReference& reference, const ChunkDigest& digest, bool listed) {
      const auto range = static_cast<std::size_t>(chunkRangeOf(digest));
      ++present[range];
      if (!chosen[range]) return;
      uint32_t expected = kIdentifierIsExpected;
      if (!reference.StoredDigest.empty() && reference.StoredDigest != reference.Identifier) {
        expected = static_cast<uint32_t>(expectedDigests.size());
        expectedDigests.push_back(reference.StoredDigest);
      }
      candidates.push_back(Candidate{digest, currentBackup, expected, listed});
    };
  }

  // Hashes the candidates, joins the backups of failed chunks to the
  // affected ones and files the coverage.
  Status verify(const Context& ctx, const LocalRepository& repository, WorkerPool& pool, const ReadLimits& limits,
                UnprotectedFiles& unprotected, ProgressMeter* meter, const std::vector<std::string>& backupIDs,
                const DeepScanOptions& options, ScanReport& report) {
    ScanCoverage coverage;
    if (options.Subset) {
      coverage.Subset = std::to_string(options.Subset->Number) + "/" + std::to_string(options.Subset->Of);
    }
    ChosenRangesScan ranges{ctx,
                            repository,
                            pool,
                            limits,
                            unprotected,
                            meter,
                            backupIDs,
                            expectedDigests,
                            std::move(chosen),
                            std::move(candidates),
                            state,
                            report,
                            coverage,
                            {},
                            {}};
    if (Status ran = ranges.run(); !ran) return ran;
    // Each run would stop inside the same first open range again: the
    // cycle stands still until the limit fits a whole range.
    if (coverage.Stopped && coverage.RangesVerified == 0 && options.MaxDuration) {
      repository.logger().Warn("die zeit reichte für keinen ganzen bereich; der zyklus kommt so nicht voran",
                               {{"max_duration", *options.MaxDuration},
                                {"hint", "ein längeres --max-duration wählen, das einen ganzen bereich fasst"}});
    }
    if (Status joined = addBackupsOfFailedChunks(ctx, repository, backupIDs, std::move(ranges.failed), report);
        !joined) {
      return joined;
    }
    describeCycle(state, present, coverage);
    report.Coverage = std::move(coverage);
    return Ok();
  }
};

// Files the state of a deep scan; a full one verified every range, so the
// cycle is complete now and each range's damage is what it found there.
void recordDeepScan(const LocalRepository& repository, ScanReport& report, DeepScanState& state, bool partial,
                    const std::vector<int64_t>& damaged) {
  if (partial) {
    storeDeepScanState(repository, state);
    return;
  }
  state = loadDeepScanState(repository, report.StartedAt);
  const Instant now = repository.now();
  for (int r = 0; r < kChunkRanges; ++r) state.MarkVerified(r, now, damaged[static_cast<std::size_t>(r)]);
  ScanCoverage coverage;
  coverage.ChunksVerified = report.ChunksChecked;
  coverage.BytesVerified = report.BytesChecked;
  coverage.RangesVerified = kChunkRanges;
  describeCycle(state, {}, coverage);
  coverage.CycleChunks = coverage.CycleChunksVerified = report.ChunksChecked;
  report.Coverage = std::move(coverage);
  storeDeepScanState(repository, state);
}

ScanReport newReport(const LocalRepository& repository, bool verifiesContents) {
  ScanReport report;
  report.StartedAt = repository.now().Utc();
  report.RepositoryID = repository.Descriptor().RepositoryID;
  report.VerifiedChunkContents = verifiesContents;
  return report;
}

// The listing; a deep scan walks the folders on its workers, which are
// idle until the first chunk is read.
void listChunks(const Context& ctx, const LocalRepository& repository, ProgressMeter* meter, WorkerPool* pool,
                std::optional<ListedVerdicts>& listed) {
  if (meter != nullptr) meter->Begin("Chunks auflisten", nullptr);
  listed.emplace(ListedVerdicts{
      pool != nullptr ? store::ChunkListing::take(ctx, repository, *pool) : store::ChunkListing::take(ctx, repository),
      {},
      {}});
}

void countBackup(ScanReport& report, const std::string& backupID, bool intact) {
  if (intact) {
    ++report.BackupsHealthy;
  } else {
    report.AffectedBackupIDs.push_back(backupID);
  }
}

// The manifest of a backup to check; none when it is missing or unusable,
// whose finding is filed then.
std::optional<Manifest> manifestToCheck(const Context& ctx, const LocalRepository& repository,
                                        const std::string& backupID, const std::vector<std::string>& missing,
                                        std::vector<std::string>& unusable, ScanReport& report) {
  if (std::binary_search(missing.begin(), missing.end(), backupID)) {
    addManifestFinding(repository, report, backupID, nullptr);
    unusable.push_back(backupID);
    return std::nullopt;
  }
  Result<Manifest> manifest = repository.ReadManifest(ctx, backupID);
  if (!manifest) {
    addManifestFinding(repository, report, backupID, &manifest.error());
    unusable.push_back(backupID);
    return std::nullopt;
  }
  return std::move(*manifest);
}

}  // namespace

std::string scanReportFileName(const Instant& startedAt, int number) {
  const CivilTime c = startedAt.Utc().Civil();
  char name[80];
  if (number <= 1) {
    std::snprintf(name, sizeof name, "scan-%04lld%02d%02d-%02d%02d%02d.json", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second);
  } else {
    std::snprintf(name, sizeof name, "scan-%04lld%02d%02d-%02d%02d%02d-%d.json", static_cast<long long>(c.year),
                  c.month, c.day, c.hour, c.minute, c.second, number);
  }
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

namespace {

// The orphans, from the listing the scan took first: no second walk.
Status countOrphans(const Context& ctx, const LocalRepository& repository, const ListedVerdicts& listed,
                    const std::vector<std::string>& unusable, ScanReport& report, ProgressMeter* meter) {
  if (meter != nullptr) meter->Begin("Verwaiste Chunks zählen", nullptr);
  return reportOrphans(repository, countUnreferencedListed(ctx, listed), unusable, report);
}

// Keeps only the one backup asked for; one neither a manifest file nor the
// catalog names is an error, not an empty scan.
Status narrowToBackup(std::vector<std::string>& backupIDs, const std::string& only) {
  if (only.empty()) return Ok();
  if (std::find(backupIDs.begin(), backupIDs.end(), only) == backupIDs.end()) {
    return Error(store::ErrBackupNotFound).Detail(": " + only);
  }
  backupIDs.assign(1, only);
  return Ok();
}

// The backups to check (backupsToScan), narrowed to the one asked for.
Result<std::vector<std::string>> chosenBackups(const LocalRepository& repository, const std::string& only,
                                               std::vector<std::string>& missing) {
  Result<std::vector<std::string>> backupIDs = backupsToScan(repository, missing);
  if (!backupIDs) return backupIDs.error();
  if (Status narrowed = narrowToBackup(*backupIDs, only); !narrowed) return narrowed.error();
  return backupIDs;
}

// What the scan learnt of the chunk space as a whole.
struct ChunkSpace {
  const std::optional<ListedVerdicts>& listed;
  const std::vector<std::string>& unusable;
  // A deep scan's state, to record what it verified; null for a quick scan.
  DeepScanState* state;
  bool partial;
  const std::vector<int64_t>& damaged;
};

// Only a scan of every backup that files its findings counts the orphans
// and records what a deep scan verified: a look at one backup knows nothing
// of the others' chunks, and a repair's look at the damage files nothing.
// A scan of every backup has always taken the listing the count needs.
Status settleChunkSpace(const Context& ctx, const LocalRepository& repository, const DeepScanOptions& options,
                        const ChunkSpace& space, ScanReport& report, ProgressMeter* meter) {
  if (!options.Record || !options.OnlyBackup.empty() || !space.listed) return Ok();
  if (Status counted = countOrphans(ctx, repository, *space.listed, space.unusable, report, meter); !counted) {
    return counted;
  }
  if (space.state != nullptr) recordDeepScan(repository, report, *space.state, space.partial, space.damaged);
  return Ok();
}

}  // namespace

Result<ScanReport> Scan(const Context& ctx, const store::LocalRepository& repository, ScanDepth depth,
                        const ScanProgress& progress, unsigned workers, ProgressMeter* meter) {
  return Scan(ctx, repository, depth, DeepScanOptions{}, progress, workers, meter);
}

Result<ScanReport> Scan(const Context& ctx, const store::LocalRepository& repository, ScanDepth depth,
                        const DeepScanOptions& options, const ScanProgress& progress, unsigned workers,
                        ProgressMeter* meter) {
  const bool deep = depth == ScanDepth::Deep;
  // A partial deep scan checks presence like the quick one and hashes the
  // chosen ranges afterwards.
  const bool partial = deep && options.Partial();
  ScanReport report = newReport(repository, deep && !partial);

  const DeepReadBounds bounds(options, deep, partial);
  const ReadLimits& limits = bounds.limits;

  std::vector<std::string> missing;
  Result<std::vector<std::string>> listedIDs = chosenBackups(repository, options.OnlyBackup, missing);
  if (!listedIDs) return listedIDs.error();
  const std::vector<std::string>& backupIDs = *listedIDs;
  const auto total = static_cast<int64_t>(backupIDs.size());
  // Backups whose manifest is missing or unusable, in scan order.
  std::vector<std::string> unusable;

  // Shared by all backups, so a chunk that many backups share is checked once.
  ChunkVerdicts verdicts;
  WorkerPool pool(deep ? workers : 1);
  // Only the deep scan of a hardened repository asks each file it reads for
  // the attribute: no other scan pays for the query.
  UnprotectedFiles unprotected(deep && repository.Descriptor().Immutable);
  // Every scan but a deep look at one backup lists the chunk tree first,
  // once: the quick check takes presence from it, a deep scan the files it
  // may open without asking their type first, and both the orphans. A deep
  // look at one backup counts no orphans, and reading one backup's chunks
  // is no reason to walk the whole tree.
  std::optional<ListedVerdicts> listed;
  if (!deep || partial || options.OnlyBackup.empty())
    listChunks(ctx, repository, meter, deep ? &pool : nullptr, listed);
  if (Status live = ctx.Err(); !live) return live.error();
  ContentWindow contents(ctx, repository, pool, verdicts, report, meter, unprotected, limits,
                         listed ? &listed->listing : nullptr);

  PartialPlan plan;
  PresentChunk onPresent;
  if (partial) onPresent = plan.begin(repository, options, report.StartedAt);

  if (meter != nullptr) meter->Begin("Backups prüfen", "Backups", total);
  for (std::size_t i = 0; i < backupIDs.size(); ++i) {
    if (Status live = ctx.Err(); !live) return live.error();
    const std::string& backupID = backupIDs[i];
    plan.currentBackup = static_cast<uint32_t>(i);
    ++report.BackupsChecked;
    if (meter != nullptr && i > 0) meter->Advance(1);

    std::optional<Manifest> manifest = manifestToCheck(ctx, repository, backupID, missing, unusable, report);
    if (!manifest) continue;
    unprotected.askManifest(repository, backupID);
    Result<bool> intact = deep && !partial
                              ? contents.checkBackup(*manifest)
                              : checkBackupChunksListed(ctx, repository, *manifest, *listed, report, onPresent);
    if (!intact) return intact.error();
    countBackup(report, backupID, *intact);
    if (progress) progress(static_cast<int64_t>(i) + 1, total, report.ChunksChecked, report.BytesChecked);
  }

  if (partial) {
    Status verified = plan.verify(ctx, repository, pool, limits, unprotected, meter, backupIDs, options, report);
    if (!verified) return verified.error();
  }

  unprotected.file(report);
  const ChunkSpace space{listed, unusable, deep ? &plan.state : nullptr, partial, contents.damaged()};
  if (Status settled = settleChunkSpace(ctx, repository, options, space, report, meter); !settled) {
    return settled.error();
  }
  if (Status concluded = concludeScan(ctx, repository, report, options.Record); !concluded) {
    return concluded.error();
  }
  return report;
}

}  // namespace brakmor::ops
