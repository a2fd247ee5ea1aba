/*
 * Turns a path into a LocalRepository handle, either by laying out a new repository on disk or by
 * opening one that is already there. Create and Open resolve the path the same way and both hinge
 * on the descriptor: Create refuses when one exists and writes its own only after the directories
 * stand, while Open reads and validates it before building a handle. A handle from Create or from
 * an exclusive Open holds the lock; a shared Open takes no lock and makes no directories. The path
 * methods derive their results from the root, and only the spool folder may lie outside it.
 */
#include "store/local_repository.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>

#include "io/atomic_file.h"
#include "store/catalog.h"
#include "store/layout.h"

namespace brakmor::store {
namespace {

// Owner only: the backups' names and contents are closed to group and others at the root already.
constexpr uint32_t kRootDirectoryMode = 0700;
constexpr uint32_t kDescriptorMode = 0600;

// A relative path, and an empty one too, is joined to the working directory here, once, so the
// handle keeps its root even if the process changes directory later.
Result<std::string> resolveRootPath(io::FileSystem& fs, std::string_view path) {
  // A store of its own (a RADOS pool) is named as it names itself.
  if (std::optional<Result<std::string>> store = fs.StoreRoot(path)) return std::move(*store);
  if (!path.empty() && path.front() == kPathSeparator) return cleanPath(path);
  Result<std::string> workingDirectory = fs.WorkingDirectory();
  if (!workingDirectory) return workingDirectory.error().Prefixed("der repository-pfad konnte nicht aufgelöst werden");
  return cleanPath(joinPath(*workingDirectory, path));
}

std::string newRepositoryID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Stops at the first failure and leaves the directories made so far in place.
Status ensureRepositoryDirectories(io::FileSystem& fs, const std::string& root) {
  for (std::string_view directory : kRepositoryDirectories) {
    if (Status made = io::ensureDirectory(fs, joinPath(root, directory)); !made) return made;
  }
  return Ok();
}

}  // namespace

// Touches no disk and takes no lock; Create and Open do that around it. The file system is kept as
// a pointer, so it must outlive the repository.
LocalRepository::LocalRepository(std::string rootPath, store::Descriptor descriptor, logging::Logger logger,
                                 io::FileSystem& fileSystem, TimeSource timeSource)
    : rootPath_(std::move(rootPath)),
      descriptor_(std::move(descriptor)),
      logger_(std::move(logger)),
      timeSource_(std::move(timeSource)),
      fileSystem_(&fileSystem) {}

std::string LocalRepository::descriptorPath() const {
  return joinPath(rootPath_, kDescriptorDirectory, kDescriptorFileName);
}

std::string LocalRepository::lockPath() const { return joinPath(rootPath_, kLockFileName); }

std::string LocalRepository::catalogPath() const { return joinPath(rootPath_, kIndexesDirectory, kCatalogFileName); }

std::string LocalRepository::stagingPath() const { return joinPath(rootPath_, kStagingDirectory); }

// Staging serves as the spool unless its file system would hold temporary files in memory. Then
// TMPDIR=/var/tmp gives /var/tmp, while an unset, empty or relative TMPDIR gives /tmp.
std::string LocalRepository::spoolPath() const {
  if (!fileSystem_->HoldsTemporaryFilesInMemory(stagingPath())) return stagingPath();
  const char* folder = std::getenv("TMPDIR");
  // Only an absolute folder: a relative one would depend on where the
  // command was started.
  if (folder != nullptr && folder[0] == kPathSeparator) return cleanPath(folder);
  return "/tmp";
}

// Asks the same question as spoolPath, so the two answers belong together: a path outside the
// repository goes with the default file system, staging with the repository's own.
io::FileSystem& LocalRepository::spoolFileSystem() const {
  return fileSystem_->HoldsTemporaryFilesInMemory(stagingPath()) ? io::DefaultFileSystem() : *fileSystem_;
}

// The identifier goes into the name as given, so it must already satisfy validateBackupIdentifier.
// For example, "b1" gives manifests/b1.manifest.json under the root.
std::string LocalRepository::manifestPath(std::string_view backupID) const {
  std::string name(backupID);
  name += kManifestSuffix;
  return joinPath(rootPath_, kManifestsDirectory, name);
}

// The descriptor is what makes the directory a repository, so it is written after the directories:
// a failure before that point leaves no repository behind, and Create can be run again on the same
// path.
Result<std::unique_ptr<LocalRepository>> Create(const Context&, std::string_view path, const logging::Logger& logger,
                                                const CreateOptions& options, io::FileSystem& fs) {
  Result<std::string> resolved = resolveRootPath(fs, path);
  if (!resolved) return resolved.error();
  const std::string root = std::move(*resolved);

  // Anything at the descriptor's place, even a dangling link, means a
  // repository (or something in its way) is already there.
  if (fs.StatNoFollow(joinPath(root, kDescriptorDirectory, kDescriptorFileName))) {
    return Error(ErrRepositoryExists).Detail(": " + root);
  }
  if (Status made = io::ensureDirectory(fs, root); !made) return made.error();
  {
    // Set explicitly, so that a root directory that existed before gets the restricted mode too,
    // and before anything is created inside it.
    Result<std::unique_ptr<io::File>> directory = fs.OpenDirectory(root);
    Status restricted = directory ? (*directory)->Chmod(kRootDirectoryMode) : Status(directory.error());
    if (!restricted) return restricted.error().Prefixed("die rechte des repositorys konnten nicht gesetzt werden");
  }
  if (Status made = ensureRepositoryDirectories(fs, root); !made) return made.error();

  store::Descriptor descriptor = store::Descriptor::Defaults();
  descriptor.RepositoryID = newRepositoryID();
  descriptor.Name = options.Name;
  descriptor.Kind = options.Kind.empty() ? std::string(kRepositoryKindLocal) : options.Kind;
  // A hardened_linux repository is immutable even when the options do not ask for it.
  descriptor.Immutable = options.Immutable || descriptor.Kind == kRepositoryKindHardenedLinux;
  // Fractions of a second are cut off. A result of 0 means not set, which RetentionPeriod reads as
  // 30 days; for the minimum below, 0 stays zero.
  descriptor.RetentionSeconds = std::chrono::duration_cast<std::chrono::seconds>(options.Retention).count();
  descriptor.MinimumRetentionSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(options.MinimumRetention).count();
  descriptor.EncryptionRequired = options.EncryptionRequired;
  descriptor.CreatedByVersion = options.CreatedByVersion;
  descriptor.CreatedAt = Instant::NowUtc();

  Result<std::string> encoded = encodeDescriptor(descriptor);
  if (!encoded) return encoded.error();
  const std::string descriptorFile = joinPath(root, kDescriptorDirectory, kDescriptorFileName);
  // Never replaces: of two creations racing past the check above, the one
  // whose descriptor lands first owns the repository; the other must not
  // report an identity that nothing on disk carries.
  if (Status written = io::writeNewFileAtomically(fs, descriptorFile, *encoded, kDescriptorMode); !written) {
    // EEXIST alone is not enough: only when the descriptor can really be seen there is the
    // repository reported as existing. Otherwise the write error itself is returned.
    if (written.error().Errno() == EEXIST && fs.StatNoFollow(descriptorFile)) {
      return Error(ErrRepositoryExists).Detail(": " + root);
    }
    return written.error().Prefixed("der repository-descriptor konnte nicht geschrieben werden");
  }

  logging::Logger repositoryLogger = logging::WithComponent(logger, "repository");
  repositoryLogger.Info("repository angelegt", {{"path", root},
                                                {"repository_id", descriptor.RepositoryID},
                                                {"kind", descriptor.Kind},
                                                {"immutable", descriptor.Immutable},
                                                {"aufbewahrungsfrist", descriptor.RetentionPeriod()},
                                                {"mindestfrist", descriptor.MinimumRetentionPeriod()}});

  // The descriptor is copied, not moved, because the catalog below still needs its RepositoryID.
  // If locking fails, the descriptor stays on disk, and another Create on this path ends with
  // ErrRepositoryExists.
  auto repository = std::make_unique<LocalRepository>(root, descriptor, repositoryLogger, fs);
  if (Status locked = repository->acquireLock(); !locked) return locked.error();

  // The first catalog lists no backups and carries the repository's identifier. It is written
  // under the lock just taken.
  Catalog catalog;
  catalog.CatalogVersion = kCatalogVersion;
  catalog.RepositoryID = descriptor.RepositoryID;
  catalog.GeneratedAt = repository->now();
  // On failure the handle is dropped without releasing: the lock file stays,
  // keeping writers away from a half-made repository until someone looks at it
  // and breaks the lock.
  if (Status written = writeCatalog(*repository, catalog); !written) return written.error();
  return repository;
}

Result<std::unique_ptr<LocalRepository>> Open(const Context&, std::string_view path, OpenMode mode,
                                              const logging::Logger& logger, io::FileSystem& fs) {
  Result<std::string> resolved = resolveRootPath(fs, path);
  if (!resolved) return resolved.error();
  const std::string root = std::move(*resolved);

  Result<std::string> bytes = fs.ReadFile(joinPath(root, kDescriptorDirectory, kDescriptorFileName));
  if (!bytes) {
    // Only a missing descriptor means that this is no repository. Other failures, such as denied
    // access, keep their own error, so an existing repository is not mistaken for an absent one.
    if (bytes.error().Errno() == ENOENT) return Error(ErrNotARepository).Detail(": " + root);
    return bytes.error().Prefixed("der repository-descriptor konnte nicht gelesen werden");
  }
  store::Descriptor descriptor;
  if (Status decoded = decodeDescriptor(*bytes, descriptor); !decoded) return decoded.error();
  if (Status valid = descriptor.Validate(); !valid) return valid.error();

  auto repository =
      std::make_unique<LocalRepository>(root, std::move(descriptor), logging::WithComponent(logger, "repository"), fs);
  if (mode == OpenMode::Exclusive) {
    // Must be asked before the directories are ensured, since that step recreates a lost manifests
    // folder and would hide the loss. A failed Stat counts as missing, and so does an entry that
    // is not a directory.
    Result<io::FileInfo> manifests = fs.Stat(joinPath(root, kManifestsDirectory));
    const bool manifestsMissing = !manifests || manifests->type != io::FileInfo::Type::Directory;
    if (Status made = ensureRepositoryDirectories(fs, root); !made) return made.error();
    repository->manifestFolderRestored_ = manifestsMissing;
    if (Status locked = repository->acquireLock(); !locked) return locked.error();
  }
  // The identifier comes from the handle because the local descriptor was moved into it.
  repository->logger().Info("repository geöffnet", {{"path", root},
                                                    {"repository_id", repository->Descriptor().RepositoryID},
                                                    {"read_only", mode == OpenMode::Shared}});
  return repository;
}

}  // namespace brakmor::store
