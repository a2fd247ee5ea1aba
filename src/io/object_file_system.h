// The file-system seam over an object store: how a repository lives in a
// pool of objects (a RADOS pool) while every operation keeps talking to
// FileSystem as it does on a disk.
//
// Paths are the store's locator followed by the object's name
// ("rados:pool/ns/chunks/ab/cd/<id>"). How the calls map:
// - Folders are only the common beginnings of names. A name whose last
//   element has no dot and is no chunk identifier is taken for a folder: it
//   always exists, making or removing it changes nothing, and its listing
//   shows the names below it. Every file of the repository has a dot in its
//   name or is a chunk, so this never hides a file.
// - A temporary file (CreateTemporary) is held by this process and never
//   reaches the store; renaming it puts its whole content in one write:
//   RenameNoReplace as a put-new (EEXIST when taken), Rename as a put-replace
//   that may still run when Rename returns. A flush of any file or folder
//   (Sync, SyncVolume) waits for those puts and reports their failure, so
//   the order "names durable before anything refers to them" holds as on a
//   disk. What a killed process held is simply gone.
// - Renaming a stored object copies it under the new name and removes the
//   old one only while it is unchanged; a change meanwhile undoes the copy.
// - CreateExclusive makes the empty object at once (the exclusion) and puts
//   what was written at the first flush or at Close.
// - A file's identity is the store's (device) and the object's incarnation
//   (inode: its version), so a replaced lock object is told from the one a
//   handle made.
// - A listing reads all names of the top folder's part of the store once:
//   listing a top folder (chunks/, manifests/) reads afresh, the folders
//   below it are served from that read, with this process's own puts and
//   removals since. Sizes are asked many at a time.
// - There are no permission bits (reported as 0600), no file attributes and
//   no directory stamps.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_system.h"
#include "io/object_store.h"

namespace brakmor::io {

class ObjectFileSystem final : public FileSystem {
 public:
  // store outlives this.
  explicit ObjectFileSystem(ObjectStore& store);
  ~ObjectFileSystem() override;

  // Whether path lies in this store (the locator itself included).
  bool Holds(std::string_view path) const;

  Result<std::unique_ptr<File>> OpenForReading(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenInput(const std::string& path, const Context& cancel) override;
  Result<std::unique_ptr<File>> OpenRegularForReading(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenDirectory(const std::string& path) override;
  Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) override;
  Result<std::unique_ptr<File>> CreateTemporary(const std::string& directory, std::string_view prefix) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status RemoveSoon(const std::string& path) override;
  Status FinishRemovals(const std::string& path) override;
  Status RemoveDirectory(const std::string& path) override;
  Status MakeDirectory(const std::string& path, uint32_t mode) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> StatNoFollow(const std::string& path) override;
  Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path) override;
  Result<std::vector<DirectoryEntry>> ListDirectoryWithSizes(
      const std::string& path, const std::function<bool(std::string_view)>& wanted) override;
  Result<std::vector<DirectoryEntry>> ListDirectoryForLookups(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<Capacity> CapacityOf(const std::string& path) override;
  bool VolumeFlushIsDurable(const std::string& path) override;
  bool HoldsTemporaryFilesInMemory(const std::string& path) override;
  void AnticipateStats(const std::vector<std::string>& paths) override;
  bool StatsAreRoundTrips(const std::string& path) override;
  Result<std::string> WorkingDirectory() override;
  // Its own locator, for a repository opened on this file system directly.
  std::optional<Result<std::string>> StoreRoot(std::string_view path) override;

  // A temporary file's content, shared by its open handles.
  struct Held;

 private:
  // What a path names in the store.
  struct Place {
    enum class Kind { Folder, Object, Outside };
    Kind kind = Kind::Outside;
    std::string name;  // relative to the locator; "" for the locator itself
  };
  Place placeOf(std::string_view path) const;
  std::shared_ptr<Held> heldAt(const std::string& path);
  Result<FileInfo> describe(const std::string& path);
  // The file's description, with the identity it had before a move.
  FileInfo identify(const std::string& name, const ObjectInfo& object);
  // The names below folder (relative, "" for the top), sorted; reads the top
  // folder's names afresh when asked for the top folder or never read.
  Result<std::vector<DirectoryEntry>> list(const std::string& path);
  // This process's own change of a name since its folder was read.
  struct Names;
  static void forEachName(const Names& names, const std::string& prefix,
                          const std::function<void(std::string_view)>& visit);
  void noteStored(const std::string& name);
  void noteRemoved(const std::string& name);
  // A reader with the first bytes read along with the stat.
  Result<std::unique_ptr<File>> openObject(const std::string& path, const std::string& name);
  Status moveObject(const std::string& from, const std::string& to, bool replace);

  ObjectStore& store_;
  const std::string root_;
  const uint64_t device_;

  std::mutex heldMutex_;
  std::map<std::string, std::shared_ptr<Held>> held_;
  // Objects this process moved: the copy's incarnation and the identity
  // the original had.
  struct MovedIdentity {
    uint64_t copy = 0;
    uint64_t original = 0;
  };
  std::map<std::string, MovedIdentity> moved_;
  // The sizes of the wanted names below the fan-out folder listed last.
  std::map<std::string, int64_t> sizesAhead_;
  // Stats asked ahead (AnticipateStats), each answering one Stat of its name.
  std::map<std::string, Result<ObjectInfo>> anticipated_;

  // The names of a top folder as last read, and what changed since.
  struct Names {
    // As read, each list sorted as the names it stands for: those shaped as
    // a chunk's ("<top>/ab/cd/<id>" under the identifier's first characters)
    // as the identifier's 32 bytes, so that a million chunks take 32 MB,
    // and the others as they are.
    std::string top;
    std::vector<std::array<uint8_t, 32>> digests;
    std::vector<std::string> others;
    std::set<std::string> added;
    std::set<std::string> removed;
  };
  std::mutex namesMutex_;
  std::map<std::string, Names, std::less<>> names_;
};

}  // namespace brakmor::io
