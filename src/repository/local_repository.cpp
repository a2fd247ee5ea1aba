/*
 * Builds the handle and derives the paths of its files from the root by joining strings, so a
 * returned path need not exist.
 */
#include "repository/local_repository.h"

#include "repository/layout.h"

namespace brakmor::repository {

// The file system is kept as a pointer and must outlive the handle. No lock is taken here, so a
// new handle is read-only.
LocalRepository::LocalRepository(std::string rootPath, repository::Descriptor descriptor, logging::Logger logger,
                                 FileSystem& fileSystem, TimeSource timeSource)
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

// The identifier is not checked here.
std::string LocalRepository::manifestPath(std::string_view backupID) const {
  std::string name(backupID);
  name += kManifestSuffix;
  return joinPath(rootPath_, kManifestsDirectory, name);
}

}  // namespace brakmor::repository
