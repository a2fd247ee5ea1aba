// The open repository: the handle every operation works on.
//
// A LocalRepository is made only by Create and Open, owned by one command and
// used on one thread. It offers what the operations need and nothing of their
// own: the paths of the repository's files, reading and writing chunks,
// reading and listing manifests, the catalog, the lock state, the logger,
// the clock and the file-system seam. The operations themselves (scan,
// prune, health, export, import) are free functions in ops/ over this handle.
//
// Its fields are fixed when it is made, except the lock handle, which
// releasing the lock clears. A handle opened Shared holds no lock: it may
// still write files of its own (scan reports, the health probe, a healed
// catalog), but operations that add or remove backup data refuse it. Not
// movable (it owns a mutex); hand it around by reference or unique_ptr.
// Dropping a handle closes the lock file but leaves it in place: only Close
// releases the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/instant.h"
#include "base/progress.h"
#include "io/atomic_file.h"
#include "io/file_system.h"
#include "logging/logger.h"
#include "store/descriptor.h"

namespace brakmor::store {

struct Catalog;
struct CatalogEntry;
struct CatalogOutline;
struct ManifestFolderState;
struct Manifest;

// How a command opens a repository. Shared takes no lock, so other processes
// may write meanwhile; Exclusive restores missing folders and takes the lock.
enum class OpenMode { Shared, Exclusive };

inline constexpr Sentinel ErrRepositoryExists{"das verzeichnis enthält bereits ein brakmor-repository"};
// What LocalRepository::probeProtection found: the attribute that protects
// stored files cannot be set here, so nothing stored is protected.
inline constexpr Sentinel ErrProtectionUnavailable{"dateien lassen sich hier nicht unveränderlich machen"};

// Settings of a new repository besides its path and logger.
struct CreateOptions {
  std::string Name{};
  RepositoryKind Kind{};   // empty means "local"
  bool Immutable = false;  // the kind "hardened_linux" implies it
  std::chrono::nanoseconds Retention{0};
  std::chrono::nanoseconds MinimumRetention{0};
  bool EncryptionRequired = false;
  std::string CreatedByVersion{};
};

class LocalRepository;

// A chunk being written under a temporary name beside its path, for writers
// of many chunks (see ChunkBatch). Write the bytes, check them against the
// identifier, Seal; ChunkBatch::Commit puts it in place. Dropped before that,
// the temporary file is removed. Errors carry writeChunk's words.
class PendingChunk {
 public:
  PendingChunk(const LocalRepository& repository, std::unique_ptr<io::PendingFile> file)
      : repository_(repository), file_(std::move(file)) {}

  Status Write(std::string_view piece);
  // Every byte is written: the system may start putting them on storage.
  void StartWriteBack();
  // Gives the file its mode and closes it, without a flush of its own. A
  // chunk that is flushed on its own stays open for that flush.
  Status Seal();

 private:
  friend class ChunkBatch;
  // Moves the sealed file to the chunk's path; the caller flushes around it.
  Status moveIntoPlace();
  // Flushes the unsealed file, moves it and flushes its folder.
  Status placeAlone();
  // An empty folder in the chunk's place goes first: a rename cannot
  // replace a directory.
  Status clearPlace();

  const LocalRepository& repository_;
  std::unique_ptr<io::PendingFile> file_;
  // The batch's volume whose flush covers this chunk, or none: flushed on
  // its own.
  std::optional<std::size_t> volume_;
  bool emptyFolderInPlace_ = false;
};

// Chunks stored together. Each is written under a temporary name beside its
// path with no flush of its own; Commit then flushes the volume once, so
// every content is durable before any chunk takes its name, moves them all
// into place and flushes the volume again, so that the names (and the
// folders Stage made) are durable before the caller writes anything that
// refers to them. Two flushes per batch instead of two per chunk.
//
// The chunk folders may lie on several file systems (chunks/, a fan-out
// folder or its parent being a mount point or a link to another one): each
// folder's file system is told by its device, asked once per folder, and
// every file system the batch's chunks lie on is flushed. A new folder's
// entry lies in its parent, on the same file system as the folder itself.
//
// A batch made OneByOne flushes each chunk on its own instead, as a single
// durable write does (folder, file, name): for writers of a few chunks, to
// whom a volume flush would cost more, as it writes out whatever any process
// has pending on the volume. Its chunks are placed unsealed. So are the
// chunks, and the new folders, of a file system whose volume flush would
// not reach its storage (io::FileSystem::VolumeFlushIsDurable).
class ChunkBatch {
 public:
  enum class Flush { Volume, OneByOne };
  explicit ChunkBatch(LocalRepository& repository, Flush flush = Flush::Volume);
  bool oneByOne() const { return flush_ == Flush::OneByOne; }

  // Makes the chunk's folder when missing and opens its temporary file; null
  // when a chunk of that name is already stored (one metadata query). Only a
  // regular file, or a link to one, is a stored chunk; an empty folder in its
  // place is removed when the chunk is put there, a FIFO or a link is
  // replaced by it, and anything else (a folder with content, a device, a
  // socket) is refused with an error naming the path. The returned chunk
  // may be written on another thread.
  // firstNaming: the caller has not named this identifier before, so in a
  // folder this batch made the chunk cannot be there yet, and its place
  // needs no query.
  Result<std::unique_ptr<PendingChunk>> Stage(std::string_view identifier, bool firstNaming = false);
  // Where each query of the file system is a round trip (an object store):
  // the places of the chunks about to be staged are asked together, so that
  // Stage finds them answered.
  bool wantsAnticipation() const { return anticipates_; }
  void Anticipate(const std::vector<std::string_view>& identifiers);
  // Puts the sealed chunks in place, in order, and empties the list; on a
  // failure the ones not yet moved are removed with the list. The names are
  // durable on return, or with Names::Later only once a later Commit has
  // flushed the contents of its own chunks (one flush serving both) or
  // FlushNames has run: a writer of many batches flushes once per batch and
  // once at the end, and calls FlushNames before anything may rely on them.
  enum class Names { Durable, Later };
  Status Commit(std::vector<std::unique_ptr<PendingChunk>>& chunks, Names names = Names::Durable);
  // Makes the names of every Commit before durable.
  Status FlushNames();
  // Takes away the folders Stage made that hold nothing, because their
  // chunks were never stored: a failed store leaves the chunk tree's
  // folders as it found them. Errors are dropped (a folder in use stays).
  void RemoveUnusedFolders();

 private:
  // A file system that the batch's folders lie on.
  struct Volume {
    uint64_t device = 0;
    bool durable = false;      // its volume flush reaches its storage
    std::string flushThrough;  // a folder on it, opened for the flush
  };
  Status flushVolume(const Volume& volume);
  // Each of volumes_ named, in order; the first failure ends it.
  Status flushVolumes(const std::vector<std::size_t>& volumes);
  // The volume whose flush covers the files of folder, or none.
  Result<std::optional<std::size_t>> prepareFolder(const std::string& folder);
  std::size_t volumeOf(const std::string& folder, uint64_t device);

  LocalRepository& repository_;
  const Flush flush_;
  std::vector<Volume> volumes_;
  bool rootAsked_ = false;
  // A folder known to exist: the volume flushed for its files, and whether
  // this batch made it.
  struct Folder {
    std::optional<std::size_t> volume;
    bool made = false;
  };
  // The chunks' folders, each asked about once per run.
  std::unordered_map<std::string, Folder> folders_;
  // Folders in which a new folder lies on the same file system, by that file
  // system's volume: a folder made in one of them takes a single call.
  struct Parent {
    std::size_t volume = 0;
    bool made = false;  // by this batch: whatever is in it, the batch made
  };
  std::unordered_map<std::string, Parent> parents_;
  // The file systems holding names that Commit left to be flushed later.
  std::vector<std::size_t> unflushedNames_;
  // The process umask, read once when the batch begins.
  std::optional<uint32_t> umask_;
  bool anticipates_ = false;
  // The folders Stage made, top down.
  std::vector<std::string> created_;
};

class LocalRepository {
 public:
  using TimeSource = std::function<Instant()>;

  // rootPath must be absolute and clean. logger is the repository's own (with
  // its component already set).
  LocalRepository(std::string rootPath, store::Descriptor descriptor, logging::Logger logger,
                  io::FileSystem& fileSystem = io::DefaultFileSystem(), TimeSource timeSource = &Instant::NowUtc);
  LocalRepository(const LocalRepository&) = delete;
  LocalRepository& operator=(const LocalRepository&) = delete;

  const std::string& RootPath() const { return rootPath_; }
  // A copy: the handle's own descriptor never changes.
  store::Descriptor Descriptor() const { return descriptor_; }
  // Only a holder of the lock may add or remove backup data.
  bool HoldsLock() const { return lockHandle_ != nullptr; }
  // The manifest folder was missing (or no directory) before this writing
  // open made it: what it holds now says nothing about the backups.
  bool ManifestFolderRestored() const { return manifestFolderRestored_; }

  std::string descriptorPath() const;
  std::string lockPath() const;
  std::string catalogPath() const;
  std::string stagingPath() const;
  // Where an import spools what it cannot read twice: staging/, or for a
  // store that would hold the spool in memory (an object store) the
  // machine's folder for temporary files (TMPDIR, else /tmp).
  std::string spoolPath() const;
  io::FileSystem& spoolFileSystem() const;
  // The identifier must have passed validateBackupIdentifier wherever it came
  // from outside the repository.
  std::string manifestPath(std::string_view backupID) const;

  const logging::Logger& logger() const { return logger_; }
  io::FileSystem& fileSystem() const { return *fileSystem_; }
  Instant now() const { return timeSource_(); }
  const TimeSource& clock() const { return timeSource_; }

  // Releases the lock; harmless after a shared open and when called twice.
  Status Close() { return releaseLock(); }

  // Takes the repository lock (exclusive creation of the lock file).
  Status acquireLock();
  // Releases the lock if this handle holds it; harmless otherwise.
  Status releaseLock();
  // The error for a lock file that is already there, naming its holder when
  // the file can be read.
  Error describeExistingLock() const;
  // Fails with ErrLockLost unless this handle holds the lock and the lock
  // file at the path is still the one it created. Writers ask right before
  // each commit point.
  Status checkLockHeld() const;

  // Chunk store (chunk_store.cpp).
  // The chunk file's path, or the identifier's validation error.
  Result<std::string> chunkPath(std::string_view identifier) const;
  // Stores bytes under their identifier unless a file is already there (one
  // metadata query); stored is true when this call wrote the file.
  struct StoredChunk {
    std::string identifier;
    bool stored = false;
  };
  Result<StoredChunk> writeChunk(const Context& ctx, std::string_view bytes);
  // The chunk's bytes, verified against the identifier.
  Result<std::string> ReadChunk(const Context& ctx, std::string_view identifier) const;
  // ReadChunk in two halves, so the reading and hashing can run on another
  // thread: loadChunk touches only the file system and may run anywhere;
  // acceptChunk judges what it got, logs and gives ReadChunk's result.
  struct LoadedChunk {
    std::string path;
    Result<std::string> bytes;
    std::string actual;  // identifier computed from bytes, when they were read
  };
  Result<LoadedChunk> loadChunk(std::string_view identifier) const;
  Result<std::string> acceptChunk(std::string_view identifier, LoadedChunk loaded) const;
  // In an immutable repository protectStoredChunk sets a newly stored file's
  // immutable attribute (chunk or manifest) and releaseStoredChunk lifts it
  // before a removal (an error stops that removal). Protecting never fails:
  // the first file of a handle it could not protect logs a warning. True
  // when the attribute now holds.
  bool protectStoredChunk(const std::string& path) const;
  Status releaseStoredChunk(const std::string& path);
  // Whether protecting works here: sets, reads back and lifts the attribute
  // of a new empty file in staging/ (made when missing), then removes it.
  // ErrProtectionUnavailable, with the reason (no privilege, a file system
  // without attributes), when the attribute does not hold; any other error
  // when the probe itself failed. The file is removed on every way out, unless
  // lifting or removing it fails: the error then names it.
  Status probeProtection() const;

  // Manifests (manifest.cpp).
  // Reads, decodes and verifies the manifest of a backup.
  Result<Manifest> ReadManifest(const Context& ctx, std::string_view backupID) const;
  // Backup identifiers by manifest file name, in ascending byte order.
  Result<std::vector<std::string>> listManifestBackupIDs() const;

  // Catalog maintenance (catalog_store.cpp); each takes the catalog mutex.
  // A load compares the catalog with the manifest names and heals it when a
  // rebuild would change it.
  Result<store::Catalog> Catalog(const Context& ctx);
  Result<std::vector<CatalogEntry>> ListBackups(const Context& ctx);
  // The manifest folder's stamp where its file system vouches for its times
  // (io::FileSystem::TrustedDirectoryStamp).
  std::optional<io::DirectoryStamp> manifestFolderStamp() const;
  // Adds the row of a manifest just stored. folderBefore, the folder's stamp
  // taken before that manifest was written, spares the listing when it shows
  // the folder as the catalog recorded it: the manifest is then its one change.
  Status appendToCatalog(const Manifest& manifest, const std::optional<io::DirectoryStamp>& folderBefore = {});
  // Writes the catalog durably without the rows of backupIDs, which must all
  // be rows of it, right after checking that the lock is still this handle's.
  Status removeFromCatalog(const Context& ctx, const std::vector<std::string>& backupIDs);
  // meter, when given, follows the manifests read.
  Result<store::Catalog> RebuildCatalog(const Context& ctx, ProgressMeter* meter = nullptr);

 private:
  friend Result<std::unique_ptr<LocalRepository>> Open(const Context&, std::string_view, OpenMode,
                                                       const logging::Logger&, io::FileSystem&);

  // The catalog operations with the catalog mutex already held. arriving
  // names a backup whose manifest was just stored and whose entry the caller
  // is about to add. A rebuild records missing as the catalog's MissingManifests.
  Result<store::Catalog> loadCatalogLocked(const Context& ctx, std::string_view arriving = {});
  // loadCatalogLocked over the catalog file as read.
  Result<store::Catalog> loadCatalogFromLocked(const Context& ctx, const Result<std::unique_ptr<io::FileBytes>>& bytes,
                                               std::string_view arriving);
  // Rebuilds a catalog that disagrees with the manifest files, with the warning.
  Result<store::Catalog> healCatalogLocked(const Context& ctx, const store::Catalog& catalog,
                                           const std::vector<std::string>& files, int64_t manifestsWithoutRow,
                                           int64_t rowsWithoutManifest);
  // The catalog row of the manifest of id (a name from the listing), checked
  // as ReadManifest checks; a damaged or incomplete one is logged, and unread
  // says that its bytes could not be read at all.
  Result<CatalogEntry> manifestRowLocked(const std::string& id, bool& unread) const;
  // The first manifest the catalog skipped that now reads and verifies.
  std::optional<std::string> firstReadableSkippedLocked(const store::Catalog& catalog) const;
  // Writes the outlined catalog with the manifest's row; the catalog that
  // healing it gave instead when it disagrees with the manifest files.
  // listed: the manifest names, when they were listed already.
  Result<std::optional<store::Catalog>> appendToOutlineLocked(const Context& ctx, CatalogOutline& outline,
                                                              std::string_view bytes, const Manifest& manifest,
                                                              const std::optional<io::DirectoryStamp>& folderBefore,
                                                              Result<std::vector<std::string>>* listed = nullptr);
  // Writes the outlined catalog with the manifest's row.
  Result<std::optional<store::Catalog>> writeOutlineWith(CatalogOutline& outline, const Manifest& manifest);
  // The folder's state as of now for a catalog about to be compared with a
  // listing taken after this call; none where the folder cannot vouch.
  std::optional<ManifestFolderState> takeManifestFolderState() const;
  // Whether recorded still describes the folder (manifestFolderUnchanged).
  bool manifestFolderUnchangedSince(const std::optional<ManifestFolderState>& recorded) const;
  // Why a rebuild runs. On request, a manifest that cannot be read fails it
  // and nothing is written. Healing a load, it leaves the catalog file as it
  // was (with a warning) and returns what it could take in, keeping the rows
  // that before had for the manifests it could not read; and a catalog it
  // cannot write back is returned all the same, with a warning. Either way
  // the next load finds the disagreement again and retries.
  enum class RebuildPurpose { OnRequest, Healing };
  Result<store::Catalog> rebuildCatalogLocked(const Context& ctx, RebuildPurpose purpose,
                                              const store::Catalog* before = nullptr,
                                              std::vector<std::string> missing = {}, ProgressMeter* meter = nullptr);
  // Moves a lock whose holder is proven gone out of the way (lock.cpp): true
  // when the lock path may be created again, false when the lock there must
  // be respected.
  Result<bool> clearStaleLock();

  std::string rootPath_;
  store::Descriptor descriptor_;
  logging::Logger logger_;
  std::unique_ptr<io::File> lockHandle_;
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  // The lock file this handle created (device and inode, from fstat right
  // after the creation), when it could be told.
  std::optional<FileIdentity> lockIdentity_;
  bool manifestFolderRestored_ = false;
  mutable std::atomic<bool> protectionWarned_{false};
  std::mutex catalogMutex_;
  TimeSource timeSource_;
  io::FileSystem* fileSystem_;
};

// Makes a new repository at path (made absolute against the working
// directory) and returns it open and locked. What a failure leaves on disk:
// directories made so far stay; after the descriptor is written, the path
// counts as a repository; a failure after locking leaves the lock in place.
Result<std::unique_ptr<LocalRepository>> Create(const Context& ctx, std::string_view path,
                                                const logging::Logger& logger, const CreateOptions& options,
                                                io::FileSystem& fs = io::DefaultFileSystem());

// Opens an existing repository. Shared: no folder is restored and no lock is
// taken. Exclusive: missing subdirectories are restored, then the lock is
// taken. A repository whose descriptor fails its checks is left untouched.
Result<std::unique_ptr<LocalRepository>> Open(const Context& ctx, std::string_view path, OpenMode mode,
                                              const logging::Logger& logger,
                                              io::FileSystem& fs = io::DefaultFileSystem());

}  // namespace brakmor::store
