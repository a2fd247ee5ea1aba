#include "ops/prune.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/catalog.h"
#include "store/chunk_digest.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/local_repository.h"
#include "store/manifest.h"

namespace brakmor::ops {

using store::Catalog;
using store::ChunkDigest;
using store::chunkDigestOf;
using store::decodeCatalog;
using store::joinPath;
using store::kChunksDirectory;
using store::kManifestsDirectory;
using store::kPathSeparator;
using store::kTemporaryFilePrefix;
using store::LocalRepository;
using store::Manifest;
using store::namesKnownToButNotIn;
using store::SortedChunkDigests;

namespace {

// Backups a refusal names before it only counts the rest.
constexpr std::size_t kNamedMissingBackups = 5;

constexpr std::string_view kAborted = "die bereinigung wurde abgebrochen, es wurde nichts entfernt";

constexpr std::string_view kLeftoverNotRemoved =
    "ein rest eines abgebrochenen schreibvorgangs konnte nicht entfernt werden";

int64_t saturatingAdd(int64_t total, int64_t size) {
  int64_t sum;
  return __builtin_add_overflow(total, size, &sum) ? INT64_MAX : sum;
}

bool isTemporaryFile(const io::DirectoryEntry& entry) {
  return entry.type == io::FileInfo::Type::Regular && entry.size && entry.name.starts_with(kTemporaryFilePrefix);
}

// "a, b, c und 4 weitere"
std::string nameList(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kNamedMissingBackups; ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  if (names.size() > kNamedMissingBackups)
    text += " und " + std::to_string(names.size() - kNamedMissingBackups) + " weitere";
  return text;
}

// The backups the catalog file, as it lies on disk, knows of and no manifest
// file backs. A catalog that is missing, unreadable or another repository's
// knows nothing; one that cannot be read at all could know anything.
Result<std::vector<std::string>> backupsWithoutManifest(const LocalRepository& repository,
                                                        const std::vector<std::string>& manifestIDs) {
  Result<std::string> bytes = repository.fileSystem().ReadFile(repository.catalogPath());
  if (!bytes) {
    if (bytes.error().Errno() == ENOENT) return std::vector<std::string>{};
    return bytes.error().Prefixed("der katalog konnte nicht gelesen werden");
  }
  Result<Catalog> catalog = decodeCatalog(*bytes);
  if (!catalog || catalog->RepositoryID != repository.Descriptor().RepositoryID) return std::vector<std::string>{};

  return namesKnownToButNotIn(*catalog, manifestIDs);
}

// The chunks the backups' manifests reference, settled for lookups; the
// error of the first manifest that cannot be read.
Result<SortedChunkDigests> referencedChunks(const Context& ctx, const LocalRepository& repository,
                                            const std::vector<std::string>& backupIDs) {
  SortedChunkDigests referenced;
  for (const std::string& backupID : backupIDs) {
    if (Status live = ctx.Err(); !live) return live.error();
    Result<Manifest> manifest = repository.ReadManifest(ctx, backupID);
    if (!manifest) {
      return manifest.error().Wrap(
          "die bereinigung wurde abgebrochen: das manifest von " + backupID + " ist nicht lesbar (", ")");
    }
    // Identifiers that are no digest name no file the walk can visit.
    for (const std::string& identifier : manifest->UniqueChunkIdentifiers()) {
      if (const std::optional<ChunkDigest> digest = chunkDigestOf(identifier)) referenced.add(*digest);
    }
  }
  referenced.settle();
  return referenced;
}

// Asks before the first removal, then every kLockCheckEvery removals and at
// least once a second, whether the lock is still this prune's: a prune whose
// lock was broken may remove the chunks of a backup another writer is
// storing. Between two checks it removes at most that many files.
class LockWatch {
 public:
  static constexpr int kLockCheckEvery = 1000;

  explicit LockWatch(const LocalRepository& repository) : repository_(repository) {}

  Status beforeRemoval() {
    const auto now = std::chrono::steady_clock::now();
    if (checked_ && sinceCheck_ < kLockCheckEvery && now - lastCheck_ < std::chrono::seconds(1)) {
      ++sinceCheck_;
      return Ok();
    }
    if (Status held = repository_.checkLockHeld(); !held) return held;
    checked_ = true;
    sinceCheck_ = 1;
    lastCheck_ = now;
    return Ok();
  }

 private:
  const LocalRepository& repository_;
  bool checked_ = false;
  int sinceCheck_ = 0;
  std::chrono::steady_clock::time_point lastCheck_{};
};

// Removes files where the walk found them. Every directory between chunks/
// and the file must be a real directory: a link swapped in among them would
// lead a removal out of the chunk tree. Checked once per directory, as the
// walk visits the files of one directory one after the other.
class ChunkTreeRemover {
 public:
  explicit ChunkTreeRemover(LocalRepository& repository)
      : repository_(repository), watch_(repository), chunksRoot_(joinPath(repository.RootPath(), kChunksDirectory)) {}

  // The watch over the lock, for removals outside the chunk tree too.
  LockWatch& watch() { return watch_; }

  // Done when nothing of the repository lies there (any more). failure words
  // what could not be removed.
  Status remove(const std::string& directory, const std::string& name, std::string_view failure, bool release) {
    if (directory != verifiedDirectory_) {
      Result<bool> ours = isOwnDirectoryChain(directory);
      if (!ours) return ours.error().Prefixed(failure);
      if (!*ours) return Ok();
      verifiedDirectory_ = directory;
    }
    const std::string path = joinPath(directory, name);
    if (Status held = watch_.beforeRemoval(); !held) return held;
    if (release) {
      if (Status released = repository_.releaseStoredChunk(path); !released) {
        return released.error().Prefixed("ein verwaister chunk liess sich nicht zum entfernen freigeben");
      }
    }
    // Where each removal is a round trip, several run at once; prune waits
    // for them at the end (finish).
    if (Status removed = repository_.fileSystem().RemoveSoon(path); !removed && removed.error().Errno() != ENOENT) {
      return removed.error().Prefixed(failure);
    }
    return Ok();
  }

  // Waits for the removals that may still run after the walk; what stopped
  // the walk comes first.
  Status finish(const Status& walked) {
    Status finished = repository_.fileSystem().FinishRemovals(chunksRoot_);
    if (!walked) return walked;
    if (!finished) return finished.error().Prefixed("ein verwaister chunk konnte nicht entfernt werden");
    return Ok();
  }

 private:
  // True when every element below chunks/ up to directory is a real
  // directory; false when one is absent or anything else; or the error.
  Result<bool> isOwnDirectoryChain(const std::string& directory) const {
    if (directory == chunksRoot_) return true;
    if (!directory.starts_with(chunksRoot_ + kPathSeparator)) return false;
    std::size_t end = chunksRoot_.size();
    while (end < directory.size()) {
      end = directory.find(kPathSeparator, end + 1);
      if (end == std::string::npos) end = directory.size();
      Result<io::FileInfo> info = repository_.fileSystem().StatNoFollow(directory.substr(0, end));
      if (!info) {
        if (info.error().Errno() == ENOENT || info.error().Errno() == ENOTDIR) return false;
        return info.error();
      }
      if (info->type != io::FileInfo::Type::Directory) return false;
    }
    return true;
  }

  LocalRepository& repository_;
  LockWatch watch_;
  const std::string chunksRoot_;
  std::string verifiedDirectory_;
};

// Temporary files of manifest writes, and the spool files of imports that
// ended without their clean-up (killed): each is counted, and removed unless
// simulating.
template <class Count>
Status clearTemporaryFiles(store::LocalRepository& repository, LockWatch& watch, const std::string& manifestFolder,
                           bool simulate, Count&& count) {
  for (const auto& [folder, unreadable] :
       {std::pair{manifestFolder, "das manifestverzeichnis konnte nicht gelesen werden"},
        std::pair{repository.stagingPath(), "der zwischenspeicher konnte nicht gelesen werden"}}) {
    Result<std::vector<io::DirectoryEntry>> temporaries = repository.fileSystem().ListDirectoryWithSizes(
        folder, [](std::string_view name) { return name.starts_with(kTemporaryFilePrefix); });
    if (!temporaries) return temporaries.error().Prefixed(unreadable);
    for (const io::DirectoryEntry& entry : *temporaries) {
      if (!isTemporaryFile(entry)) continue;
      count(entry);
      if (simulate) continue;
      const std::string path = joinPath(folder, entry.name);
      if (Status held = watch.beforeRemoval(); !held) return held;
      if (Status removed = repository.fileSystem().Remove(path); !removed && removed.error().Errno() != ENOENT) {
        return removed.error().Prefixed(kLeftoverNotRemoved);
      }
    }
  }
  return Ok();
}

}  // namespace

Result<PruneResult> PruneOrphanedChunks(const Context& ctx, store::LocalRepository& repository, PruneMode mode,
                                        ProgressMeter* meter) {
  const bool simulate = mode == PruneMode::Simulate;
  if (!repository.HoldsLock()) {
    return Error::Plain("die bereinigung verlangt eine schreibsperre; das repository wurde nur lesend geöffnet");
  }
  const std::string manifestFolder = joinPath(repository.RootPath(), kManifestsDirectory);
  // An empty folder that this very open had to make says nothing about the
  // backups: the real one may be unmounted or moved away.
  if (repository.ManifestFolderRestored()) {
    return Error::Plain(std::string(kAborted) + ": das manifestverzeichnis " + manifestFolder +
                        " fehlte und wurde eben erst neu angelegt; ist es verschoben oder nicht eingehängt?");
  }
  Result<std::vector<std::string>> backupIDs = repository.listManifestBackupIDs();
  if (!backupIDs) return backupIDs.error();

  // The catalog remembers backups whose manifests may have vanished with
  // their folder; their chunks are not orphans until someone says so.
  Result<std::vector<std::string>> unbacked = backupsWithoutManifest(repository, *backupIDs);
  if (!unbacked) return unbacked.error().Prefixed(kAborted);
  if (!unbacked->empty()) {
    return Error::Plain(std::string(kAborted) + ": der katalog nennt " + std::to_string(unbacked->size()) +
                        " backups, deren manifest in " + manifestFolder + " fehlt (" + nameList(*unbacked) +
                        "); wurden sie absichtlich entfernt, bringt \"rebuild\" den katalog auf den stand der "
                        "manifeste");
  }

  if (meter != nullptr) meter->Begin("Manifeste lesen", nullptr);
  // The whole referenced set comes before the first chunk file is looked at;
  // one manifest that cannot be read could reference any of them.
  Result<SortedChunkDigests> referencedSet = referencedChunks(ctx, repository, *backupIDs);
  if (!referencedSet) return referencedSet.error();
  const SortedChunkDigests& referenced = *referencedSet;

  PruneResult result;
  ChunkTreeRemover remover(repository);
  const auto leftover = [&](const io::DirectoryEntry& entry) {
    ++result.TemporaryFiles;
    result.TemporaryBytes = saturatingAdd(result.TemporaryBytes, *entry.size);
  };
  // Only what may go needs a size: the referenced chunks, nearly all of the
  // tree, cost no query of their own.
  const store::ChunkNameFilter mayGo = [&](std::string_view name) {
    if (name.starts_with(kTemporaryFilePrefix)) return true;
    const std::optional<ChunkDigest> digest = chunkDigestOf(name);
    return digest && !referenced.contains(*digest);
  };
  if (meter != nullptr) meter->Begin(simulate ? "Verwaiste Chunks suchen" : "Verwaiste Chunks entfernen", "Chunks");
  Status walked = store::walkChunks(
      ctx, repository,
      [&](const std::string& directory, const io::DirectoryEntry& entry) -> Status {
        if (isTemporaryFile(entry)) {
          leftover(entry);
          if (simulate) return Ok();
          return remover.remove(directory, entry.name, kLeftoverNotRemoved, /*release=*/false);
        }
        const std::optional<ChunkDigest> digest = chunkDigestOf(entry.name);
        if (!digest || referenced.contains(*digest)) return Ok();
        ++result.Chunks;
        result.Bytes = saturatingAdd(result.Bytes, *entry.size);
        if (meter != nullptr) meter->SetDone(result.Chunks, result.Bytes);
        if (simulate) return Ok();
        return remover.remove(directory, entry.name, "ein verwaister chunk konnte nicht entfernt werden",
                              /*release=*/true);
      },
      mayGo);
  if (Status done = remover.finish(walked); !done) return done.error();

  if (Status cleared = clearTemporaryFiles(repository, remover.watch(), manifestFolder, simulate, leftover); !cleared)
    return cleared.error();

  repository.logger().Info(
      "verwaiste chunks bereinigt",
      {{"chunks", result.Chunks}, {"freigegebene_bytes", result.Bytes}, {"nur_simulation", simulate}});
  if (result.TemporaryFiles > 0) {
    repository.logger().Info("reste abgebrochener schreibvorgänge bereinigt",
                             {{"dateien", result.TemporaryFiles},
                              {"freigegebene_bytes", result.TemporaryBytes},
                              {"nur_simulation", simulate}});
  }
  return result;
}

}  // namespace brakmor::ops
