#include "repository/prune.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "repository/layout.h"
#include "repository/local_repository.h"
#include "repository/manifest.h"
#include "repository/scan.h"

namespace brakmor::repository {
namespace {

int64_t saturatingAdd(int64_t total, int64_t size) {
  int64_t sum;
  return __builtin_add_overflow(total, size, &sum) ? INT64_MAX : sum;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind(kPathSeparator)); }

// Removes orphan files at their canonical place. The two fan-out directories
// on the way there must be real directories: a link among them would lead a
// removal out of the chunk tree. Checked once per directory, as the walk
// visits the files of one directory one after the other.
class OrphanRemover {
 public:
  explicit OrphanRemover(const LocalRepository& repository) : repository_(repository) {}

  Status remove(std::string_view identifier) {
    Result<std::string> path = repository_.chunkPath(identifier);
    if (!path) return path.error();
    const std::string directory = parentOf(*path);
    if (directory != verifiedDirectory_) {
      Result<bool> ours = isOwnDirectory(parentOf(directory));
      if (ours && *ours) ours = isOwnDirectory(directory);
      if (!ours) return ours.error().Context("ein verwaister chunk konnte nicht entfernt werden");
      // Nothing of the repository lies at the canonical place: as with a
      // file that is already gone, there is nothing to remove.
      if (!*ours) return Ok();
      verifiedDirectory_ = directory;
    }
    if (Status released = repository_.releaseStoredChunk(*path); !released) {
      return released.error().Context("ein verwaister chunk liess sich nicht zum entfernen freigeben");
    }
    if (Status removed = repository_.fileSystem().Remove(*path); !removed && removed.error().Errno() != ENOENT) {
      return removed.error().Context("ein verwaister chunk konnte nicht entfernt werden");
    }
    return Ok();
  }

 private:
  // True for a real directory, false when there is none (absent, a link or
  // anything else), or the metadata error.
  Result<bool> isOwnDirectory(const std::string& path) const {
    Result<FileInfo> info = repository_.fileSystem().StatNoFollow(path);
    if (!info) {
      if (info.error().Errno() == ENOENT || info.error().Errno() == ENOTDIR) return false;
      return info.error();
    }
    return info->type == FileInfo::Type::Directory;
  }

  const LocalRepository& repository_;
  std::string verifiedDirectory_;
};

}  // namespace

Result<PruneResult> LocalRepository::PruneOrphanedChunks(const Context& ctx, bool simulate) const {
  if (ReadOnly()) {
    return Error::Plain("die bereinigung verlangt eine schreibsperre; das repository wurde nur lesend geöffnet");
  }
  Result<std::vector<std::string>> backupIDs = listManifestBackupIDs();
  if (!backupIDs) return backupIDs.error();

  // The whole referenced set comes before the first chunk file is looked at;
  // one manifest that cannot be read could reference any of them.
  SortedChunkDigests referenced;
  for (const std::string& backupID : *backupIDs) {
    Result<Manifest> manifest = ReadManifest(ctx, backupID);
    if (!manifest) {
      return manifest.error().Wrap("die bereinigung wurde abgebrochen: das manifest von " + backupID +
                                       " ist nicht lesbar (",
                                   ")");
    }
    // Identifiers that are no digest name no file the walk can visit.
    for (const std::string& identifier : manifest->UniqueChunkIdentifiers()) {
      if (const std::optional<ChunkDigest> digest = chunkDigestOf(identifier)) referenced.add(*digest);
    }
  }
  referenced.settle();

  PruneResult result;
  OrphanRemover remover(*this);
  Status walked = walkChunks(ctx, [&](std::string_view name, int64_t size) -> Status {
    const std::optional<ChunkDigest> digest = chunkDigestOf(name);
    if (!digest || referenced.contains(*digest)) return Ok();
    ++result.Chunks;
    result.Bytes = saturatingAdd(result.Bytes, size);
    if (simulate) return Ok();
    return remover.remove(name);
  });
  if (!walked) return walked.error();

  logger_.Info("verwaiste chunks bereinigt",
               {{"chunks", result.Chunks}, {"freigegebene_bytes", result.Bytes}, {"nur_simulation", simulate}});
  return result;
}

}  // namespace brakmor::repository
