#include "store/chunk_store.h"

#include <algorithm>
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

// What lies at a chunk's path, for a writer.
enum class ChunkPlace { Stored, Free, EmptyFolder };

// Only a regular file, or a link to one, holds a chunk: the scan counts
// anything else as missing, so a writer must not count it as present. It
// is replaced where nothing is lost by that: the rename replaces a link
// (never its target) or a FIFO, an empty folder is removed first. A folder
// with content, a device or a socket is someone's, and stays.
Result<ChunkPlace> inspectChunkPlace(io::FileSystem& fs, const std::string& path) {
  Result<io::FileInfo> info = fs.Stat(path);
  // A failed query counts as absence; the write then reports what is really
  // wrong there.
  if (!info) return ChunkPlace::Free;
  if (info->type == io::FileInfo::Type::Regular) return ChunkPlace::Stored;
  Result<io::FileInfo> own = fs.StatNoFollow(path);
  if (!own) return ChunkPlace::Free;
  const auto refused = [&path](std::string_view what) {
    return Error::Plain(quote(path) + " " + std::string(what)).Prefixed("der chunk konnte nicht geschrieben werden");
  };
  switch (own->type) {
    case io::FileInfo::Type::Directory: {
      Result<std::vector<io::DirectoryEntry>> entries = fs.ListDirectory(path);
      if (!entries) {
        return entries.error()
            .Prefixed("an der stelle des chunks liegt ein verzeichnis")
            .Prefixed("der chunk konnte nicht geschrieben werden");
      }
      if (entries->empty()) return ChunkPlace::EmptyFolder;
      return refused("ist ein verzeichnis, das nicht leer ist, und wird nicht ersetzt");
    }
    case io::FileInfo::Type::Other:
      return refused("ist keine reguläre datei (ein gerät oder ein socket) und wird nicht ersetzt");
    default:
      return ChunkPlace::Free;
  }
}

Status removeEmptyFolderInPlace(io::FileSystem& fs, const std::string& path) {
  if (Status removed = fs.RemoveDirectory(path); !removed) {
    return removed.error()
        .Prefixed("das leere verzeichnis an seiner stelle konnte nicht entfernt werden")
        .Prefixed("der chunk konnte nicht geschrieben werden");
  }
  return Ok();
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

Status listChunks(const Context& ctx, const LocalRepository& repository, const ChunkPartRunner& run,
                  const ChunkPartVisitor& visit) {
  static const ChunkNameFilter kNothing = [](std::string_view) { return false; };
  io::FileSystem& fs = repository.fileSystem();
  const std::string root = joinPath(repository.RootPath(), kChunksDirectory);
  Result<std::vector<io::DirectoryEntry>> top = fs.ListDirectoryForLookups(root);
  if (!top) {
    if (top.error().Errno() == ENOENT) return Ok();
    return top.error().Prefixed("das chunk-verzeichnis konnte nicht gelesen werden");
  }
  std::vector<std::string> folders;
  for (const io::DirectoryEntry& entry : *top) {
    if (Status live = ctx.Err(); !live) return live;
    if (entry.type == io::FileInfo::Type::Directory) {
      folders.push_back(joinPath(root, entry.name));
    } else if (chunkDigestOf(entry.name)) {
      if (Status visited = visit(0, root, entry); !visited) return visited;
    }
  }
  std::vector<std::optional<Error>> unread(folders.size());
  std::vector<std::optional<Error>> stopped(folders.size());
  run(1, folders.size() + 1, [&](std::size_t part) {
    const std::size_t i = part - 1;
    const ChunkVisitor visitPart = [&](const std::string& directory, const io::DirectoryEntry& entry) {
      return visit(part, directory, entry);
    };
    Status walked = walkChunkDirectory(ctx, fs, folders[i], WalkRule{kNothing, true, &unread[i]}, visitPart);
    if (!walked) stopped[i] = walked.error();
  });
  // As the one walk: what stopped it comes first, else the first folder
  // it could not read.
  for (const std::optional<Error>& failure : stopped) {
    if (failure) return *failure;
  }
  for (const std::optional<Error>& failure : unread) {
    if (failure) return *failure;
  }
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

// The protection is the immutable attribute, which only a process with
// CAP_LINUX_IMMUTABLE may lift. Named for manifests, it serves every stored
// file (chunks too). A file system without attributes, a link (which
// carries none of its own) or anything else that is no regular file (this
// tool protects none: a FIFO under a chunk's name goes as before) has
// nothing to lift; a missing file is left to the removal to report.
Status releaseManifestFile(io::FileSystem& fs, const std::string& path) {
  Status lifted = fs.SetImmutable(path, false);
  if (lifted) return Ok();
  const int error = lifted.error().Errno();
  if (io::attributesUnsupported(error) || error == ELOOP || error == ENOENT || error == io::kErrNotRegularFile) {
    return Ok();
  }
  return lifted;
}

std::string protectionFailureReason(const Error& failure) {
  const int error = failure.Errno();
  if (error == EPERM) {
    return "dem prozess fehlt das recht CAP_LINUX_IMMUTABLE (" + Error::FromErrno(error).Message() + ")";
  }
  if (io::attributesUnsupported(error)) {
    return "das dateisystem unterstützt das immutable-attribut nicht (" + Error::FromErrno(error).Message() + ")";
  }
  return failure.Message();
}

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
  Result<ChunkPlace> place = inspectChunkPlace(*fileSystem_, *path);
  if (!place) return place.error();
  if (*place == ChunkPlace::Stored) return StoredChunk{std::move(identifier), false};

  if (Status made = io::ensureDirectory(*fileSystem_, io::parentDirectory(*path)); !made) return made.error();
  if (*place == ChunkPlace::EmptyFolder) {
    if (Status cleared = removeEmptyFolderInPlace(*fileSystem_, *path); !cleared) return cleared.error();
  }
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
  if (!volume_) return Ok();  // placeAlone flushes it through its descriptor
  if (Status sealed = file_->Seal(kChunkFileMode); !sealed) {
    return sealed.error().Prefixed("der chunk konnte nicht geschrieben werden");
  }
  return Ok();
}

Status PendingChunk::clearPlace() {
  if (!emptyFolderInPlace_) return Ok();
  if (Status cleared = removeEmptyFolderInPlace(repository_.fileSystem(), file_->target()); !cleared) return cleared;
  emptyFolderInPlace_ = false;
  return Ok();
}

Status PendingChunk::moveIntoPlace() {
  if (Status cleared = clearPlace(); !cleared) return cleared;
  if (Status moved = file_->MoveReplacing(); !moved) {
    return moved.error().Prefixed("der chunk konnte nicht geschrieben werden");
  }
  repository_.protectStoredChunk(file_->target());
  return Ok();
}

Status PendingChunk::placeAlone() {
  if (Status cleared = clearPlace(); !cleared) return cleared;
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
      flush_(flush),
      umask_(repository.fileSystem().CurrentUmask()),
      anticipates_(repository.fileSystem().StatsAreRoundTrips(repository.RootPath())) {}

void ChunkBatch::Anticipate(const std::vector<std::string_view>& identifiers) {
  if (!anticipates_) return;
  std::vector<std::string> paths;
  paths.reserve(identifiers.size());
  for (const std::string_view identifier : identifiers) {
    if (Result<std::string> path = repository_.chunkPath(identifier)) paths.push_back(std::move(*path));
  }
  repository_.fileSystem().AnticipateStats(paths);
}

std::size_t ChunkBatch::volumeOf(const std::string& folder, uint64_t device) {
  io::FileSystem& fs = repository_.fileSystem();
  if (!rootAsked_) {
    // The root's own file system is flushed through the root, as the
    // repository's other files are.
    rootAsked_ = true;
    if (Result<io::FileInfo> root = fs.Stat(repository_.RootPath())) {
      volumes_.push_back(Volume{root->device, fs.VolumeFlushIsDurable(repository_.RootPath()), repository_.RootPath()});
    }
  }
  for (std::size_t i = 0; i < volumes_.size(); ++i) {
    if (volumes_[i].device == device) return i;
  }
  volumes_.push_back(Volume{device, fs.VolumeFlushIsDurable(folder), folder});
  return volumes_.size() - 1;
}

Result<std::optional<std::size_t>> ChunkBatch::prepareFolder(const std::string& folder) {
  if (const auto known = folders_.find(folder); known != folders_.end()) return known->second.volume;
  io::FileSystem& fs = repository_.fileSystem();
  const std::string parent = io::parentDirectory(folder);
  const auto made = [&](std::size_t volume,
                        const std::vector<std::string>& created) -> Result<std::optional<std::size_t>> {
    std::optional<std::size_t> flushed = volume;
    if (!volumes_[volume].durable) {
      // Nothing flushes this file system as a whole: each new folder's entry
      // is made durable in its parent, as ensureDirectory does.
      flushed.reset();
      for (const std::string& one : created) {
        if (Status synced = io::syncDirectory(fs, io::parentDirectory(one)); !synced) {
          return synced.error().Prefixed("das verzeichnis " + quote(one) + " konnte nicht angelegt werden");
        }
      }
    }
    // A folder made here lies on its parent's file system, as does any
    // folder made in it later.
    for (const std::string& one : created) {
      const std::string parentOfOne = io::parentDirectory(one);
      const bool parentMade = std::find(created.begin(), created.end(), parentOfOne) != created.end();
      parents_.emplace(parentOfOne, Parent{volume, parentMade});
    }
    const bool madeFolder = std::find(created.begin(), created.end(), folder) != created.end();
    folders_.emplace(folder, Folder{flushed, madeFolder});
    return flushed;
  };
  if (!oneByOne()) {
    if (const auto seen = parents_.find(parent); seen != parents_.end()) {
      const Status madeOne = umask_ ? fs.MakeDirectoryUnderUmask(folder, io::kDirectoryMode, *umask_)
                                    : fs.MakeDirectory(folder, io::kDirectoryMode);
      if (madeOne) {
        created_.push_back(folder);
        return made(seen->second.volume, {folder});
      }
      // The folder is there already, or the parent went: the careful way
      // below finds out which, and names any real fault.
    }
  }
  // An existing folder costs one query, which also tells its file system.
  io::MadeDirectories madeHere;
  const auto keepMade = [&] { created_.insert(created_.end(), madeHere.created.begin(), madeHere.created.end()); };
  if (oneByOne()) {
    const Status ensured = io::ensureDirectory(fs, folder, &madeHere);
    keepMade();
    if (!ensured) return ensured.error();
    folders_.emplace(folder, Folder{});
    return std::optional<std::size_t>();
  }
  const Status ensured = io::ensureDirectoryUnflushed(fs, folder, &madeHere);
  keepMade();
  if (!ensured) return ensured.error();
  return made(volumeOf(folder, madeHere.device), madeHere.created);
}

Result<std::unique_ptr<PendingChunk>> ChunkBatch::Stage(std::string_view identifier, bool firstNaming) {
  Result<std::string> path = repository_.chunkPath(identifier);
  if (!path) return path.error();
  io::FileSystem& fs = repository_.fileSystem();
  const std::string folder = io::parentDirectory(*path);
  // A folder in a parent this batch made is one this batch makes too: made
  // first, it spares a first-named chunk the query of its place.
  std::optional<std::optional<std::size_t>> volume;
  std::optional<ChunkPlace> place;
  if (firstNaming && !oneByOne()) {
    const auto seen = folders_.find(folder);
    const auto parent = parents_.find(io::parentDirectory(folder));
    if (seen != folders_.end() ? seen->second.made : parent != parents_.end() && parent->second.made) {
      Result<std::optional<std::size_t>> prepared = prepareFolder(folder);
      if (!prepared) return prepared.error();
      volume = *prepared;
      if (folders_.at(folder).made) place = ChunkPlace::Free;
    }
  }
  if (!place) {
    Result<ChunkPlace> inspected = inspectChunkPlace(fs, *path);
    if (!inspected) return inspected.error();
    place = *inspected;
  }
  if (*place == ChunkPlace::Stored) return std::unique_ptr<PendingChunk>();
  if (!volume) {
    Result<std::optional<std::size_t>> prepared = prepareFolder(folder);
    if (!prepared) return prepared.error();
    volume = *prepared;
  }
  Result<std::unique_ptr<io::PendingFile>> file =
      io::PendingFile::Create(fs, std::move(*path), kTemporaryFilePrefix, umask_);
  if (!file) {
    return file.error()
        .Prefixed("die temporäre datei konnte nicht angelegt werden")
        .Prefixed("der chunk konnte nicht geschrieben werden");
  }
  auto chunk = std::make_unique<PendingChunk>(repository_, std::move(*file));
  chunk->volume_ = *volume;
  chunk->emptyFolderInPlace_ = *place == ChunkPlace::EmptyFolder;
  return chunk;
}

Status ChunkBatch::flushVolume(const Volume& volume) {
  io::FileSystem& fs = repository_.fileSystem();
  Result<std::unique_ptr<io::File>> opened = fs.OpenDirectory(volume.flushThrough);
  Status flushed = opened ? (*opened)->SyncVolume() : Status(opened.error());
  if (opened) (void)(*opened)->Close();  // nothing was written through it
  if (!flushed) {
    return flushed.error()
        .Prefixed("die daten konnten nicht dauerhaft gesichert werden")
        .Prefixed("der chunk konnte nicht geschrieben werden");
  }
  return Ok();
}

Status ChunkBatch::Commit(std::vector<std::unique_ptr<PendingChunk>>& chunks, Names names) {
  // The file systems that hold this batch's chunks, each flushed once before
  // the chunks take their names (with the names left unflushed before) and
  // once after, or later.
  std::vector<std::size_t> touched;
  for (const std::unique_ptr<PendingChunk>& chunk : chunks) {
    if (chunk->volume_ && std::find(touched.begin(), touched.end(), *chunk->volume_) == touched.end()) {
      touched.push_back(*chunk->volume_);
    }
  }
  std::vector<std::size_t> first = touched;
  for (const std::size_t volume : unflushedNames_) {
    if (std::find(first.begin(), first.end(), volume) == first.end()) first.push_back(volume);
  }
  // Only the lock holder writes chunks, and equal names mean equal content:
  // whatever appeared under a name meanwhile may be replaced.
  Status committed = flushVolumes(first);
  if (committed) unflushedNames_.clear();
  for (std::size_t i = 0; committed && i < chunks.size(); ++i) {
    committed = chunks[i]->volume_ ? chunks[i]->moveIntoPlace() : chunks[i]->placeAlone();
  }
  if (committed && !touched.empty()) {
    if (names == Names::Durable) {
      committed = flushVolumes(touched);
    } else {
      unflushedNames_ = std::move(touched);
    }
  }
  chunks.clear();
  return committed;
}

Status ChunkBatch::flushVolumes(const std::vector<std::size_t>& volumes) {
  for (const std::size_t volume : volumes) {
    if (Status flushed = flushVolume(volumes_[volume]); !flushed) return flushed;
  }
  return Ok();
}

Status ChunkBatch::FlushNames() {
  if (Status flushed = flushVolumes(unflushedNames_); !flushed) return flushed;
  unflushedNames_.clear();
  return Ok();
}

void ChunkBatch::RemoveUnusedFolders() {
  io::FileSystem& fs = repository_.fileSystem();
  // Deepest first, so a parent is empty once its children are gone.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    if (!fs.RemoveDirectory(*it)) continue;
    folders_.erase(*it);
    parents_.erase(*it);
  }
  created_.clear();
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

// Protection never fails a store: a file it could not protect is as stored
// as any other. But the tool must not claim a protection it does not give,
// so the first failure of a command says so, with its reason.
bool LocalRepository::protectStoredChunk(const std::string& path) const {
  if (!descriptor_.Immutable) return false;
  Status set = fileSystem_->SetImmutable(path, true);
  if (set) return true;
  if (!protectionWarned_.exchange(true)) {
    logger_.Warn("der schutz vor dem löschen konnte nicht gesetzt werden: " + protectionFailureReason(set.error()),
                 {{"path", path}});
  }
  return false;
}

Status LocalRepository::releaseStoredChunk(const std::string& path) {
  if (!descriptor_.Immutable) return Ok();
  return releaseManifestFile(*fileSystem_, path);
}

namespace {

// Not the ".tmp-" prefix: the prune clears those in staging/, and a check
// runs without the lock, beside a prune.
constexpr std::string_view kProtectionProbePrefix = ".protection-probe-";
constexpr std::string_view kProbeNotMade = "die probedatei des schutzes konnte nicht angelegt werden";

// Why the attribute could not be set, in the words of the store's warning.
Error protectionRefused(const Error& cause) {
  return Error(ErrProtectionUnavailable).Detail(": " + protectionFailureReason(cause));
}

// Some file systems take the request and keep nothing: only reading the
// attribute back shows that.
Status protectionHeld(io::FileSystem& fs, const std::string& path) {
  Result<bool> held = fs.IsImmutable(path);
  if (!held) return held.error().Prefixed("der schutz der probedatei konnte nicht gelesen werden");
  if (!*held) {
    return Error(ErrProtectionUnavailable).Detail(": das dateisystem nimmt das attribut an, hält es aber nicht");
  }
  return Ok();
}

}  // namespace

Status LocalRepository::probeProtection() const {
  io::FileSystem& fs = *fileSystem_;
  const std::string folder = stagingPath();
  if (Status made = io::ensureDirectory(fs, folder); !made) return made.error().Prefixed(kProbeNotMade);
  Result<std::unique_ptr<io::File>> created = fs.CreateTemporary(folder, kProtectionProbePrefix);
  if (!created) return created.error().Prefixed(kProbeNotMade);
  const std::string path = (*created)->Path();
  Status probed = (*created)->Close();
  created->reset();
  bool set = false;
  if (!probed) {
    probed = probed.error().Prefixed(kProbeNotMade);
  } else if (Status setting = fs.SetImmutable(path, true); !setting) {
    probed = protectionRefused(setting.error());
  } else {
    set = true;
    probed = protectionHeld(fs, path);
  }
  // A set that failed changed nothing; after one that worked, the file can
  // be removed only once the attribute is lifted again.
  if (set) {
    if (Status lifted = fs.SetImmutable(path, false); !lifted) {
      return lifted.error().Prefixed("der schutz der probedatei " + path + " konnte nicht aufgehoben werden");
    }
  }
  Status removed = fs.Remove(path);
  if (!probed) return probed;
  if (!removed && removed.error().Errno() != ENOENT) {
    return removed.error().Prefixed("die probedatei des schutzes konnte nicht entfernt werden");
  }
  return Ok();
}

}  // namespace brakmor::store
