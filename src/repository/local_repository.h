// The open repository handed to every repository operation.
//
// A LocalRepository is made only by Create and Open, owned by one command and
// used on one thread. Its fields are fixed when it is made, except the lock
// handle, which releasing the lock clears. A handle without lock is read-only:
// operations that change the repository refuse to work on it. Not movable (it
// owns a mutex); hand it around by reference or unique_ptr. Dropping a handle
// closes the lock file but leaves it in place: only Close releases the lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/instant.h"
#include "logging/logger.h"
#include "repository/descriptor.h"
#include "io/file_system.h"

namespace brakmor::container {
class ByteSink;
class ByteSource;
struct ChunkIndexEntry;
}  // namespace brakmor::container

namespace brakmor::repository {

struct Catalog;
struct CatalogEntry;
struct ImportResult;
struct Manifest;
struct HealthReport;
struct PruneResult;
struct ScanReport;

inline constexpr Sentinel ErrRepositoryExists{"das verzeichnis enthält bereits ein brakmor-repository"};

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

class LocalRepository {
 public:
  using TimeSource = std::function<Instant()>;

  // rootPath must be absolute and clean. logger is the repository's own (with
  // its component already set).
  LocalRepository(std::string rootPath, repository::Descriptor descriptor, logging::Logger logger,
                  io::FileSystem& fileSystem = io::DefaultFileSystem(), TimeSource timeSource = &Instant::NowUtc);
  LocalRepository(const LocalRepository&) = delete;
  LocalRepository& operator=(const LocalRepository&) = delete;

  const std::string& RootPath() const { return rootPath_; }
  // A copy: the handle's own descriptor never changes.
  repository::Descriptor Descriptor() const { return descriptor_; }
  bool ReadOnly() const { return lockHandle_ == nullptr; }
  // The manifest folder was missing (or no directory) before this writing
  // open made it: what it holds now says nothing about the backups.
  bool ManifestFolderRestored() const { return manifestFolderRestored_; }

  std::string descriptorPath() const;
  std::string lockPath() const;
  std::string catalogPath() const;
  // The identifier must have passed validateBackupIdentifier wherever it came
  // from outside the repository.
  std::string manifestPath(std::string_view backupID) const;

  const logging::Logger& logger() const { return logger_; }
  io::FileSystem& fileSystem() const { return *fileSystem_; }
  Instant now() const { return timeSource_(); }

  // Releases the lock; harmless after a read-only open and when called twice.
  Status Close() { return releaseLock(); }

  // Takes the repository lock (exclusive creation of the lock file).
  Status acquireLock();
  // Releases the lock if this handle holds it; harmless otherwise.
  Status releaseLock();
  // The error for a lock file that is already there, naming its holder when
  // the file can be read.
  Error describeExistingLock() const;

  // Chunk store (chunk_store.cpp).
  // The chunk file's path, or the identifier's validation error.
  Result<std::string> chunkPath(std::string_view identifier) const;
  // Stores bytes under their identifier unless a file is already there (one
  // metadata query); stored is true when this call wrote the file.
  struct StoredChunk {
    std::string identifier;
    bool stored = false;
  };
  Result<StoredChunk> writeChunk(const Context& ctx, std::string_view bytes) const;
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
  // Protection hooks around storing and removing chunk files.
  void protectStoredChunk(const std::string& path) const;
  Status releaseStoredChunk(const std::string& path) const;

  // Manifests (manifest.cpp).
  // Reads, decodes and verifies the manifest of a backup.
  Result<Manifest> ReadManifest(const Context& ctx, std::string_view backupID) const;
  // Backup identifiers by manifest file name, in ascending byte order.
  Result<std::vector<std::string>> listManifestBackupIDs() const;

  // Catalog maintenance (catalog_store.cpp); each takes the catalog mutex.
  Result<repository::Catalog> Catalog(const Context& ctx);
  Result<std::vector<CatalogEntry>> ListBackups(const Context& ctx);
  Status appendToCatalog(const Manifest& manifest);
  Result<repository::Catalog> RebuildCatalog(const Context& ctx);
  // The same, with the catalog mutex already held. A load compares the
  // catalog with the manifest names and heals it when a rebuild would change
  // it; arriving names a backup whose manifest was just stored and whose
  // entry the caller is about to add. A rebuild records missing as the
  // catalog's MissingManifests.
  Result<repository::Catalog> loadCatalogLocked(const Context& ctx, std::string_view arriving = {});
  Result<repository::Catalog> rebuildCatalogLocked(const Context& ctx, std::vector<std::string> missing = {});

  // Export and import (export.cpp, import.cpp).
  // Writes one backup as a container to sink and returns the bytes written
  // before the footer. Everything checkable is checked before the first byte.
  Result<int64_t> ExportBackup(const Context& ctx, std::string_view backupID, container::ByteSink& sink,
                               std::string_view createdByVersion) const;
  // One entry per identifier, placed end to end by the chunk files' sizes.
  Result<std::vector<container::ChunkIndexEntry>> buildChunkIndex(const Context& ctx,
                                                                  const std::vector<std::string>& identifiers) const;
  // Takes the backup out of a container; needs a handle that holds the lock.
  Result<ImportResult> ImportBackup(const Context& ctx, container::ByteSource& source);
  // Checks and stores each chunk the index places in content, counting into result.
  Status storeChunksFromSection(const Context& ctx, std::string_view content,
                                const std::vector<container::ChunkIndexEntry>& entries, ImportResult& result) const;

  // Integrity scan, pruning and health (scan.cpp, prune.cpp, health.cpp).
  // Called after each backup whose manifest was read: backups handled, backups
  // in total, chunks checked and bytes read so far.
  using ScanProgress = std::function<void(int64_t handled, int64_t total, int64_t chunks, int64_t bytes)>;
  // Gets the directory a file was found in and its entry (with its size); an
  // error stops the walk.
  using ChunkVisitor = std::function<Status(const std::string& directory, const io::DirectoryEntry& entry)>;
  // Checks that every backup can be restored (deep: re-hashes every chunk) and
  // writes the report file. Fails only when the manifests cannot be listed or
  // ctx is cancelled; damage becomes findings.
  Result<ScanReport> Scan(const Context& ctx, bool deep, const ScanProgress& progress = nullptr) const;
  // Visits every validly named file under chunks/, and every temporary file a
  // writer left there, in name order, entering real directories only. Fails
  // with the first listing or visitor error.
  Status walkChunks(const Context& ctx, const ChunkVisitor& visit) const;
  Status walkChunkDirectory(const Context& ctx, const std::string& directory, const ChunkVisitor& visit) const;
  // Counts (simulate) or removes chunk files that no manifest references.
  // Needs the lock; any unreadable manifest aborts before a file is touched.
  Result<PruneResult> PruneOrphanedChunks(const Context& ctx, bool simulate) const;
  // Never fails: every problem becomes the report's status.
  HealthReport Health(const Context& ctx) const;
  // Writes and removes metadata/.health-probe.
  Status performWriteProbe() const;

 private:
  friend Result<std::unique_ptr<LocalRepository>> Open(const Context&, std::string_view, bool, const logging::Logger&,
                                                      io::FileSystem&);

  std::string rootPath_;
  repository::Descriptor descriptor_;
  logging::Logger logger_;
  std::unique_ptr<io::File> lockHandle_;
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  // The lock file this handle created, when it could be told.
  std::optional<FileIdentity> lockIdentity_;
  bool manifestFolderRestored_ = false;
  std::mutex catalogMutex_;
  TimeSource timeSource_;
  io::FileSystem* fileSystem_;
};

// Makes a new repository at path (made absolute against the working
// directory) and returns it open and locked. What a failure leaves on disk:
// directories made so far stay; after the descriptor is written, the path
// counts as a repository; a failure after locking leaves the lock in place.
Result<std::unique_ptr<LocalRepository>> Create(const Context& ctx, std::string_view path, const logging::Logger& logger,
                                                const CreateOptions& options, io::FileSystem& fs = io::DefaultFileSystem());

// Opens an existing repository. Read-only: nothing on disk changes and no lock
// is taken. For writing: missing subdirectories are restored, then the lock is
// taken. A repository whose descriptor fails its checks is left untouched.
Result<std::unique_ptr<LocalRepository>> Open(const Context& ctx, std::string_view path, bool readOnly,
                                              const logging::Logger& logger, io::FileSystem& fs = io::DefaultFileSystem());

}  // namespace brakmor::repository
