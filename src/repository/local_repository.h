// The open repository handed to every repository operation.
//
// A LocalRepository is made only by Create and Open, owned by one command and
// used on one thread. Its fields are fixed when it is made, except the lock
// handle, which releasing the lock clears. A handle without lock is read-only:
// operations that change the repository refuse to work on it. Not movable (it
// owns a mutex); hand it around by reference or unique_ptr.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "logging/logger.h"
#include "repository/descriptor.h"
#include "repository/file_system.h"

namespace brakmor::repository {

class LocalRepository {
 public:
  using TimeSource = std::function<Instant()>;

  // rootPath must be absolute and clean. logger is the repository's own (with
  // its component already set).
  LocalRepository(std::string rootPath, repository::Descriptor descriptor, logging::Logger logger,
                  FileSystem& fileSystem = DefaultFileSystem(), TimeSource timeSource = &Instant::NowUtc);
  LocalRepository(const LocalRepository&) = delete;
  LocalRepository& operator=(const LocalRepository&) = delete;

  const std::string& RootPath() const { return rootPath_; }
  // A copy: the handle's own descriptor never changes.
  repository::Descriptor Descriptor() const { return descriptor_; }
  bool ReadOnly() const { return lockHandle_ == nullptr; }

  std::string descriptorPath() const;
  std::string lockPath() const;
  std::string catalogPath() const;
  // The identifier must have passed validateBackupIdentifier wherever it came
  // from outside the repository.
  std::string manifestPath(std::string_view backupID) const;

  const logging::Logger& logger() const { return logger_; }
  FileSystem& fileSystem() const { return *fileSystem_; }
  Instant now() const { return timeSource_(); }
  std::mutex& catalogMutex() { return catalogMutex_; }

 private:
  std::string rootPath_;
  repository::Descriptor descriptor_;
  logging::Logger logger_;
  std::unique_ptr<File> lockHandle_;
  std::mutex catalogMutex_;
  TimeSource timeSource_;
  FileSystem* fileSystem_;
};

}  // namespace brakmor::repository
