#include "store/chunk_store.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/sha256.h"
#include "base/text.h"
#include "io/atomic_file.h"
#include "io/path.h"
#include "store/chunk_digest.h"
#include "store/layout.h"
#include "store/local_repository.h"

namespace brakmor::store {
namespace {

constexpr uint32_t kChunkFileMode = 0600;
// Two fan-out levels of two characters each, whatever the descriptor says:
// at most 256 entries per directory keeps every listing short.
constexpr std::size_t kFanoutWidth = 2;

Error chunkError(const Sentinel& sentinel, std::string_view identifier) {
  return Error(sentinel).Detail(" (kennung " + std::string(identifier) + ")");
}

bool isChunkOrTemporaryName(std::string_view name) {
  return chunkDigestOf(name).has_value() || name.starts_with(kTemporaryFilePrefix);
}

// What a walk describes and visits: the names it asks a size of, or none
// (and then every valid name) for a caller that looks entries up itself.
// Such a walk goes on past a folder it cannot read, keeping the first such
// failure in `unread`, so that one folder does not cost the rest.
struct WalkRule {
  const ChunkNameFilter& sized;
  bool visitUnsized;
  std::optional<Error>* unread = nullptr;
};

Status walkChunkDirectory(const Context& ctx, io::FileSystem& fs, const std::string& directory, const WalkRule& rule,
                          const ChunkVisitor& visit) {
  Result<std::vector<io::DirectoryEntry>> entries =
      rule.visitUnsized ? fs.ListDirectoryForLookups(directory) : fs.ListDirectoryWithSizes(directory, rule.sized);
  if (!entries) {
    if (entries.error().Errno() == ENOENT) return Ok();
    Error failure = entries.error().Prefixed("das chunk-verzeichnis konnte nicht gelesen werden");
    if (rule.unread == nullptr) return failure;
    if (!*rule.unread) *rule.unread = std::move(failure);
    return Ok();
  }
  for (const io::DirectoryEntry& entry : *entries) {
    if (Status live = ctx.Err(); !live) return live;
    // The listing's own type: a link is never entered, so the walk stays
    // inside chunks whatever the links there point to.
    if (entry.type == io::FileInfo::Type::Directory) {
      if (Status walked = walkChunkDirectory(ctx, fs, joinPath(directory, entry.name), rule, visit); !walked) {
        return walked;
      }
      continue;
    }
    if (rule.visitUnsized) {
      if (!chunkDigestOf(entry.name)) continue;
    } else if (!entry.size) {
      // No size: not a wanted name, or gone since the listing, or not ours to
      // look at.
      continue;
    }
    if (Status visited = visit(directory, entry); !visited) return visited;
  }
  return Ok();
}

}  // namespace

Status walkChunks(const Context& ctx, const LocalRepository& repository, const ChunkVisitor& visit) {
  // Only a valid chunk identifier names a chunk file; only those, and the
  // temporary files of interrupted writes, are described.
  static const ChunkNameFilter kChunkOrTemporary = isChunkOrTemporaryName;
  return walkChunks(ctx, repository, visit, kChunkOrTemporary);
}

Status walkChunks(const Context& ctx, const LocalRepository& repository, const ChunkVisitor& visit,
                  const ChunkNameFilter& wanted) {
  const ChunkNameFilter sized = [&](std::string_view name) { return isChunkOrTemporaryName(name) && wanted(name); };
  return walkChunkDirectory(ctx, repository.fileSystem(), joinPath(repository.RootPath(), kChunksDirectory),
                            WalkRule{sized, false}, visit);
}

Status listChunks(const Context& ctx, const LocalRepository& repository, const ChunkVisitor& visit) {
  static const ChunkNameFilter kNothing = [](std::string_view) { return false; };
  std::optional<Error> unread;
  Status walked = walkChunkDirectory(ctx, repository.fileSystem(), joinPath(repository.RootPath(), kChunksDirectory),
                                     WalkRule{kNothing, true, &unread}, visit);
  if (!walked) return walked;
  if (unread) return *unread;
  return Ok();
}

std::string computeChunkIdentifier(std::string_view bytes) { return sha256Hex(bytes); }

Status validateChunkIdentifier(std::string_view identifier) {
  if (identifier.size() != kChunkIdentifierLength) {
    return Error(ErrInvalidChunkIdentifier)
        .Detail(": die kennung hat " + std::to_string(identifier.size()) + " zeichen, erwartet werden " +
                std::to_string(kChunkIdentifierLength));
  }
  for (const char c : identifier) {
    if (!isLowerHexDigit(c)) {
      return Error(ErrInvalidChunkIdentifier).Detail(": die kennung enthält ein unzulässiges zeichen");
    }
  }
  return Ok();
}

// Empty on Linux: its one protection that stops an owner's removal (the
// immutable attribute) needs privileges the tool does not run with, and mode
// bits stop no removal. Named for manifests, it serves every stored file
// (chunks too): the protection would be the same for both.
Status releaseManifestFile(const std::string&) { return Ok(); }

Result<std::string> LocalRepository::chunkPath(std::string_view identifier) const {
  if (Status valid = validateChunkIdentifier(identifier); !valid) return valid.error();
  return joinPath(rootPath_, kChunksDirectory, identifier.substr(0, kFanoutWidth),
                  identifier.substr(kFanoutWidth, kFanoutWidth), identifier);
}

Result<LocalRepository::StoredChunk> LocalRepository::writeChunk(const Context&, std::string_view bytes) {
  std::string identifier = computeChunkIdentifier(bytes);
  Result<std::string> path = chunkPath(identifier);
  if (!path) return path.error();

  // Presence is the whole test: equal names mean equal content, so an existing
  // file is neither read nor compared. That keeps deduplication at one query.
  if (fileSystem_->Stat(*path)) return StoredChunk{std::move(identifier), false};

  if (Status made = io::ensureDirectory(*fileSystem_, io::parentDirectory(*path)); !made) return made.error();
  if (Status written = io::writeFileAtomically(*fileSystem_, *path, bytes, kChunkFileMode); !written) {
    return written.error().Prefixed("der chunk konnte nicht geschrieben werden");
  }
  protectStoredChunk(*path);
  return StoredChunk{std::move(identifier), true};
}

Status PendingChunk::Write(std::string_view piece) {
  if (Status written = file_->Write(piece); !written) {
    return written.error()
        .Prefixed("die daten konnten nicht geschrieben werden")
        .Prefixed("der chunk konnte nicht geschrieben werden");
  }
  return Ok();
}

void PendingChunk::StartWriteBack() { file_->StartWriteBack(); }

Status PendingChunk::Seal() {
  if (Status sealed = file_->Seal(kChunkFileMode); !sealed) {
    return sealed.error().Prefixed("der chunk konnte nicht geschrieben werden");
  }
  return Ok();
}

Status PendingChunk::moveIntoPlace() {
  if (Status moved = file_->MoveReplacing(); !moved) {
    return moved.error().Prefixed("der chunk konnte nicht geschrieben werden");
  }
  repository_.protectStoredChunk(file_->target());
  return Ok();
}

Status PendingChunk::placeAlone() {
  // Only the lock holder writes chunks, and equal names mean equal content:
  // whatever appeared under the name meanwhile may be replaced.
  if (Status placed = file_->PlaceReplacing(kChunkFileMode); !placed) {
    return placed.error().Prefixed("der chunk konnte nicht geschrieben werden");
  }
  repository_.protectStoredChunk(file_->target());
  return Ok();
}

ChunkBatch::ChunkBatch(LocalRepository& repository, Flush flush)
    : repository_(repository),
      flush_(flush == Flush::Volume && !repository.fileSystem().VolumeFlushIsDurable(repository.RootPath())
                 ? Flush::OneByOne
                 : flush) {}

Status ChunkBatch::prepareFolder(const std::string& folder) {
  if (folders_.contains(folder)) return Ok();
  io::FileSystem& fs = repository_.fileSystem();
  Status made = oneByOne() ? io::ensureDirectory(fs, folder) : io::ensureDirectoryUnflushed(fs, folder);
  if (!made) return made.error();
  folders_.insert(folder);
  return Ok();
}

Result<std::unique_ptr<PendingChunk>> ChunkBatch::Stage(std::string_view identifier) {
  Result<std::string> path = repository_.chunkPath(identifier);
  if (!path) return path.error();
  io::FileSystem& fs = repository_.fileSystem();
  if (fs.Stat(*path)) return std::unique_ptr<PendingChunk>();
  if (Status made = prepareFolder(io::parentDirectory(*path)); !made) return made.error();
  Result<std::unique_ptr<io::PendingFile>> file = io::PendingFile::Create(fs, std::move(*path), kTemporaryFilePrefix);
  if (!file) {
    return file.error()
        .Prefixed("die temporäre datei konnte nicht angelegt werden")
        .Prefixed("der chunk konnte nicht geschrieben werden");
  }
  return std::make_unique<PendingChunk>(repository_, std::move(*file));
}

Status ChunkBatch::flushVolume() {
  io::FileSystem& fs = repository_.fileSystem();
  Result<std::unique_ptr<io::File>> root = fs.OpenDirectory(repository_.RootPath());
  Status flushed = root ? (*root)->SyncVolume() : Status(root.error());
  if (root) (void)(*root)->Close();  // nothing was written through it
  if (!flushed) {
    return flushed.error()
        .Prefixed("die daten konnten nicht dauerhaft gesichert werden")
        .Prefixed("der chunk konnte nicht geschrieben werden");
  }
  return Ok();
}

Status ChunkBatch::Commit(std::vector<std::unique_ptr<PendingChunk>>& chunks) {
  if (chunks.empty()) return Ok();
  if (oneByOne()) {
    Status committed = Ok();
    for (std::size_t i = 0; committed && i < chunks.size(); ++i) committed = chunks[i]->placeAlone();
    chunks.clear();
    return committed;
  }
  // Only the lock holder writes chunks, and equal names mean equal content:
  // whatever appeared under a name meanwhile may be replaced.
  Status committed = flushVolume();
  for (std::size_t i = 0; committed && i < chunks.size(); ++i) committed = chunks[i]->moveIntoPlace();
  if (committed) committed = flushVolume();
  chunks.clear();
  return committed;
}

Result<std::string> LocalRepository::ReadChunk(const Context&, std::string_view identifier) const {
  Result<LoadedChunk> loaded = loadChunk(identifier);
  if (!loaded) return loaded.error();
  return acceptChunk(identifier, std::move(*loaded));
}

Result<LocalRepository::LoadedChunk> LocalRepository::loadChunk(std::string_view identifier) const {
  Result<std::string> path = chunkPath(identifier);
  if (!path) return path.error();
  Result<std::string> bytes = fileSystem_->ReadFile(*path);
  LoadedChunk loaded{std::move(*path), std::move(bytes), std::string()};
  if (loaded.bytes) loaded.actual = computeChunkIdentifier(*loaded.bytes);
  return loaded;
}

Result<std::string> LocalRepository::acceptChunk(std::string_view identifier, LoadedChunk loaded) const {
  if (!loaded.bytes) {
    if (loaded.bytes.error().Errno() == ENOENT) return chunkError(ErrChunkNotFound, identifier);
    return loaded.bytes.error().Prefixed("der chunk konnte nicht gelesen werden");
  }
  if (loaded.actual != identifier) {
    // The damaged file stays where it is: the scan reports it and an
    // administrator decides; deleting it here would destroy the evidence.
    logger_.Error("beschädigter chunk erkannt",
                  {{"expected_id", identifier}, {"actual_id", loaded.actual}, {"path", loaded.path}});
    return chunkError(ErrChunkCorrupted, identifier);
  }
  return std::move(*loaded.bytes);
}

// Empty on Linux for the reason given at releaseManifestFile; a platform with
// a protection applies it here, and the hook must never fail a store.
void LocalRepository::protectStoredChunk(const std::string&) const {}

Status LocalRepository::releaseStoredChunk(const std::string& path) {
  if (!descriptor_.Immutable) return Ok();
  return releaseManifestFile(path);
}

}  // namespace brakmor::store
