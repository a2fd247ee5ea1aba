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
using store::SortedChunkDigests;

namespace {

constexpr std::string_view kManifestAction = "Backup als nicht wiederherstellbar behandeln und erneut sichern.";
constexpr std::string_view kChunkAction =
    "Betroffenes Backup erneut erstellen; eine Wiederherstellung ist unvollständig.";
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

struct HashedFile {
  std::string digest;
  int64_t bytes = 0;
};

// The SHA-256 of an open file's content, as 64 lowercase hexadecimal
// characters; stops between blocks once ctx is cancelled.
Result<HashedFile> hashFile(const Context& ctx, io::File& file) {
  Sha256 hasher;
  HashedFile hashed;
  std::unique_ptr<char[]> buffer(new char[kHashBlockSize]);
  for (;;) {
    if (Status live = ctx.Err(); !live) return live.error();
    Result<std::size_t> n = file.Read(buffer.get(), kHashBlockSize);
    if (!n) return n.error();
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.get(), *n));
    hashed.bytes += static_cast<int64_t>(*n);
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
  enum class Verdict { Passed, Missing, Corrupted, Failed };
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

// Hashes one chunk's file. The seam checks the type before it opens, so no
// query of its own is needed; anything but a regular file is missing. With
// askProtection, a file found is also asked for its attribute.
ContentCheck checkChunkContent(const Context& ctx, const store::LocalRepository& repository,
                               const ChunkReference& reference, bool askProtection) {
  using Verdict = ContentCheck::Verdict;
  // Once cancelled, the rest of a window is not even opened.
  if (ctx.Cancelled()) return {};
  Result<std::string> path = repository.chunkPath(reference.Identifier);
  if (!path) return {Verdict::Failed, false, 0, path.error().Message()};
  Result<std::unique_ptr<io::File>> file = repository.fileSystem().OpenRegularForReading(*path);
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
  Result<HashedFile> hashed = hashFile(ctx, **file);
  if (!hashed) {
    return {Verdict::Failed, true, 0, "Der Chunk konnte nicht gelesen werden: " + hashed.error().Message(),
            unprotected};
  }
  const std::string& expected = reference.StoredDigest.empty() ? reference.Identifier : reference.StoredDigest;
  return {hashed->digest == expected ? Verdict::Passed : Verdict::Corrupted, true, hashed->bytes, {}, unprotected};
}

// Counts a content check into the report; the failure text, or none.
std::optional<ChunkFailure> countContentCheck(const ContentCheck& check, const ChunkReference& reference,
                                              ScanReport& report) {
  if (check.opened) ++report.ChunksChecked;
  report.BytesChecked += check.bytes;
  switch (check.verdict) {
    case ContentCheck::Verdict::Passed:
      return std::nullopt;
    case ContentCheck::Verdict::Missing:
      return missingChunk(report, reference);
    case ContentCheck::Verdict::Corrupted:
      ++report.CorruptedChunks;
      return ChunkFailure{kFindingCorruptedChunk,
                          "Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme (" +
                              reference.Identifier + ", " + std::to_string(check.bytes) + " Byte).",
                          check.bytes};
    case ContentCheck::Verdict::Failed:
      break;
  }
  return unusableChunk(reference, check.failure);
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

// A chunk's verdict in the scan's table.
constexpr uint8_t kChunkPassed = 0;
constexpr uint8_t kChunkFailed = 1;
// Being checked in the current window of a deep scan.
constexpr uint8_t kChunkPending = 2;

// The verdicts of a scan so far, shared by all its backups.
struct ChunkVerdicts {
  // Each distinct chunk checked, with its verdict. Its keys are also the set
  // of referenced chunks that the orphan count needs.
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
  ContentWindow(const Context& ctx, const store::LocalRepository& repository, WorkerPool& pool, ChunkVerdicts& verdicts,
                ScanReport& report, ProgressMeter* meter, UnprotectedFiles& unprotected)
      : ctx_(ctx),
        repository_(repository),
        pool_(pool),
        verdicts_(verdicts),
        report_(report),
        meter_(meter),
        unprotected_(unprotected) {}

  Result<bool> checkBackup(const Manifest& manifest) {
    bool intact = true;
    Status walked = forEachReference(ctx_, manifest, [&](const ChunkReference& reference) -> Status {
      std::optional<ChunkDigest> digest;
      if (!verdicts_.claim(reference, digest, intact, waiting_)) return Ok();
      window_.push_back(Pending{&reference, digest, {}});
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
    ContentCheck check;
  };

  Status settle(const Manifest& manifest, bool& intact) {
    pool_.Run(window_.size(), [this](std::size_t i, unsigned) {
      window_[i].check = checkChunkContent(ctx_, repository_, *window_[i].reference, unprotected_.asked);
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
  std::vector<Pending> window_;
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

// The quick mode's check of one backup's chunks: findings and counts as one
// status query per chunk gives them, with presence taken from the listing
// where it vouches.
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
      std::optional<ChunkFailure> failure = verifyChunkPresence(repository, reference, report);
      if (!failure) continue;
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
Status concludeScan(const Context& ctx, const LocalRepository& repository, ScanReport& report) {
  if (Status attributed = attributeChunkFindings(ctx, repository, report); !attributed) return attributed;
  report.CompletedAt = repository.now().Utc();

  repository.logger().Info("integritätslauf abgeschlossen", {{"backups_geprueft", report.BackupsChecked},
                                                             {"backups_intakt", report.BackupsHealthy},
                                                             {"chunks_geprueft", report.ChunksChecked},
                                                             {"chunks_fehlend", report.MissingChunks},
                                                             {"chunks_beschaedigt", report.CorruptedChunks}});
  if (Status persisted = persistScanReport(repository, report); !persisted) {
    repository.logger().Warn("der prüfbericht konnte nicht abgelegt werden", {{"error", persisted.error()}});
  }
  return Ok();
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

Result<ScanReport> Scan(const Context& ctx, const store::LocalRepository& repository, ScanDepth depth,
                        const ScanProgress& progress, unsigned workers, ProgressMeter* meter) {
  ScanReport report;
  report.StartedAt = repository.now().Utc();
  report.RepositoryID = repository.Descriptor().RepositoryID;
  report.VerifiedChunkContents = depth == ScanDepth::Deep;

  std::vector<std::string> missing;
  Result<std::vector<std::string>> listedIDs = backupsToScan(repository, missing);
  if (!listedIDs) return listedIDs.error();
  const std::vector<std::string>& backupIDs = *listedIDs;
  const auto total = static_cast<int64_t>(backupIDs.size());
  // Backups whose manifest is missing or unusable, in scan order.
  std::vector<std::string> unusable;

  // Shared by all backups, so a chunk that many backups share is checked once.
  ChunkVerdicts verdicts;
  WorkerPool pool(depth == ScanDepth::Deep ? workers : 1);
  // Only the deep scan of a hardened repository asks each file it reads for
  // the attribute: no other scan pays for the query.
  UnprotectedFiles unprotected(depth == ScanDepth::Deep && repository.Descriptor().Immutable);
  ContentWindow contents(ctx, repository, pool, verdicts, report, meter, unprotected);
  // The quick mode lists the chunk tree first, once for presence and orphans.
  std::optional<ListedVerdicts> listed;
  if (depth == ScanDepth::Quick) {
    if (meter != nullptr) meter->Begin("Chunks auflisten", nullptr);
    listed.emplace(ListedVerdicts{store::ChunkListing::take(ctx, repository), {}, {}});
    if (Status live = ctx.Err(); !live) return live.error();
  }
  if (meter != nullptr) meter->Begin("Backups prüfen", "Backups", total);
  for (std::size_t i = 0; i < backupIDs.size(); ++i) {
    if (Status live = ctx.Err(); !live) return live.error();
    const std::string& backupID = backupIDs[i];
    ++report.BackupsChecked;
    if (meter != nullptr && i > 0) meter->Advance(1);

    if (std::binary_search(missing.begin(), missing.end(), backupID)) {
      addManifestFinding(repository, report, backupID, nullptr);
      unusable.push_back(backupID);
      continue;
    }
    Result<Manifest> manifest = repository.ReadManifest(ctx, backupID);
    if (!manifest) {
      addManifestFinding(repository, report, backupID, &manifest.error());
      unusable.push_back(backupID);
      continue;
    }
    unprotected.askManifest(repository, backupID);
    Result<bool> intact = depth == ScanDepth::Deep
                              ? contents.checkBackup(*manifest)
                              : checkBackupChunksListed(ctx, repository, *manifest, *listed, report);
    if (!intact) return intact.error();
    if (*intact) {
      ++report.BackupsHealthy;
    } else {
      report.AffectedBackupIDs.push_back(backupID);
    }
    if (progress) progress(static_cast<int64_t>(i) + 1, total, report.ChunksChecked, report.BytesChecked);
  }

  unprotected.file(report);
  if (meter != nullptr) meter->Begin("Verwaiste Chunks zählen", nullptr);
  Result<int64_t> orphans =
      listed ? countUnreferencedListed(ctx, *listed) : countOrphanedChunks(repository, ctx, verdicts.checked);
  if (Status counted = reportOrphans(repository, std::move(orphans), unusable, report); !counted) {
    return counted.error();
  }
  if (Status concluded = concludeScan(ctx, repository, report); !concluded) return concluded.error();
  return report;
}

}  // namespace brakmor::ops
