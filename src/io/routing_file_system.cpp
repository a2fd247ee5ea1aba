// DefaultFileSystem: the platform's file system, and beside it the object
// stores that paths beginning "rados:" name. A store is opened by
// StoreRoot (the repository's open does that) and serves every path below
// its name from then on; a "rados:" path of no open store is refused, so it
// never falls through to a local file of that name.
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/file_system.h"
#include "io/object_file_system.h"
#include "io/rados_store.h"

namespace brakmor::io {
namespace {

// files is built on a plain reference to *store, so the store must outlive it. Members are
// destroyed in reverse order of declaration, which drops files first; swapping the two fields
// would break that. Both sit behind unique_ptr, so their addresses stay the same when the vector
// grows and moves its entries.
struct OpenStore {
  std::unique_ptr<ObjectStore> store;
  std::unique_ptr<ObjectFileSystem> files;
};

// Methods that take a path pick their file system through route() on every call and keep no choice
// between calls. The mutex covers the lookup only, not the work done afterwards, so slow calls on
// a store don't block one another here, but Close() must not run while a call is still using a
// store.
class RoutingFileSystem final : public FileSystem {
 public:
  explicit RoutingFileSystem(FileSystem& platform) : platform_(platform) {}

  Result<std::unique_ptr<File>> OpenForReading(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.OpenForReading(path); });
  }
  Result<std::unique_ptr<File>> OpenInput(const std::string& path, const Context& cancel) override {
    return on(path, [&](FileSystem& fs) { return fs.OpenInput(path, cancel); });
  }
  // Without a path there is nothing to route by, so the standard streams, the umask and the
  // working directory come from the platform even while stores are open.
  Result<std::unique_ptr<File>> OpenStandardInput(const Context& cancel) override {
    return platform_.OpenStandardInput(cancel);
  }
  Result<std::unique_ptr<File>> OpenStandardOutput() override { return platform_.OpenStandardOutput(); }
  Result<std::unique_ptr<File>> OpenRegularForReading(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.OpenRegularForReading(path); });
  }
  Result<std::unique_ptr<File>> OpenListedRegular(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.OpenListedRegular(path); });
  }
  Result<std::unique_ptr<File>> OpenLockFile(const std::string& path, uint32_t mode) override {
    return on(path, [&](FileSystem& fs) { return fs.OpenLockFile(path, mode); });
  }
  Result<std::unique_ptr<File>> OpenDirectory(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.OpenDirectory(path); });
  }
  Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) override {
    return on(path, [&](FileSystem& fs) { return fs.CreateExclusive(path, mode); });
  }
  // Routed by the directory, since the file has no full name yet. The callee makes the temporary
  // file in the same file system, so a later Rename within that directory does not end in EXDEV
  // here.
  Result<std::unique_ptr<File>> CreateTemporary(const std::string& directory, std::string_view prefix) override {
    return on(directory, [&](FileSystem& fs) { return fs.CreateTemporary(directory, prefix); });
  }
  std::optional<uint32_t> CurrentUmask() override { return platform_.CurrentUmask(); }
  Result<std::unique_ptr<File>> CreateTemporaryUnderUmask(const std::string& directory, std::string_view prefix,
                                                          uint32_t umask) override {
    return on(directory, [&](FileSystem& fs) { return fs.CreateTemporaryUnderUmask(directory, prefix, umask); });
  }
  Status MakeDirectoryUnderUmask(const std::string& path, uint32_t mode, uint32_t umask) override {
    return on(path, [&](FileSystem& fs) { return fs.MakeDirectoryUnderUmask(path, mode, umask); });
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return onBoth(from, to, [&](FileSystem& fs) { return fs.Rename(from, to); });
  }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return onBoth(from, to, [&](FileSystem& fs) { return fs.RenameNoReplace(from, to); });
  }
  Status Remove(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.Remove(path); });
  }
  Status RemoveSoon(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.RemoveSoon(path); });
  }
  Status FinishRemovals(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.FinishRemovals(path); });
  }
  Status RemoveDirectory(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.RemoveDirectory(path); });
  }
  Status MakeDirectory(const std::string& path, uint32_t mode) override {
    return on(path, [&](FileSystem& fs) { return fs.MakeDirectory(path, mode); });
  }
  Result<FileInfo> Stat(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.Stat(path); });
  }
  Result<FileInfo> StatNoFollow(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.StatNoFollow(path); });
  }
  Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.ListDirectory(path); });
  }
  Result<std::vector<DirectoryEntry>> ListDirectoryWithSizes(
      const std::string& path, const std::function<bool(std::string_view)>& wanted) override {
    return on(path, [&](FileSystem& fs) { return fs.ListDirectoryWithSizes(path, wanted); });
  }
  Result<std::vector<DirectoryEntry>> ListDirectoryForLookups(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.ListDirectoryForLookups(path); });
  }
  Result<std::string> ReadFile(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.ReadFile(path); });
  }
  Result<std::unique_ptr<FileBytes>> ReadFileBytes(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.ReadFileBytes(path); });
  }
  Result<Capacity> CapacityOf(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.CapacityOf(path); });
  }
  // A bool has no room for an error, so a store path that is not open gets false, the answer that
  // promises nothing. on() can't serve here, because unopened() yields an Error.
  bool VolumeFlushIsDurable(const std::string& path) override {
    FileSystem* fs = route(path);
    return fs != nullptr && fs->VolumeFlushIsDurable(path);
  }
  std::optional<DirectoryStamp> TrustedDirectoryStamp(const std::string& path) override {
    FileSystem* fs = route(path);
    return fs == nullptr ? std::nullopt : fs->TrustedDirectoryStamp(path);
  }
  Result<std::string> WorkingDirectory() override { return platform_.WorkingDirectory(); }
  Result<bool> IsImmutable(const std::string& path) override {
    return on(path, [&](FileSystem& fs) { return fs.IsImmutable(path); });
  }
  Status SetImmutable(const std::string& path, bool immutable) override {
    return on(path, [&](FileSystem& fs) { return fs.SetImmutable(path, immutable); });
  }
  // The empty check must come first, as front() on an empty vector is undefined. The whole list
  // goes to the file system of the first path, so a caller must not mix platform and store paths.
  // With no return value, a path of no open store is passed over silently.
  void AnticipateStats(const std::vector<std::string>& paths) override {
    if (paths.empty()) return;
    // A caller's paths lie in one place.
    if (FileSystem* fs = route(paths.front())) fs->AnticipateStats(paths);
  }
  bool StatsAreRoundTrips(const std::string& path) override {
    FileSystem* fs = route(path);
    return fs != nullptr && fs->StatsAreRoundTrips(path);
  }
  bool HoldsTemporaryFilesInMemory(const std::string& path) override {
    FileSystem* fs = route(path);
    return fs != nullptr && fs->HoldsTemporaryFilesInMemory(path);
  }

  // Has three outcomes: nullopt when the path is no store path, an error when the locator is
  // malformed or the store can't be opened, and otherwise the canonical name. Until this has
  // succeeded, on() refuses paths below that name.
  std::optional<Result<std::string>> StoreRoot(std::string_view path) override {
    if (!isRadosLocator(path)) return std::nullopt;
    Result<std::string> canonical = canonicalRadosLocator(path);
    if (!canonical) return Result<std::string>(canonical.error());
    // Held through the connection as well, so two threads asking for the same store can't both
    // miss it in the list and open it twice. Meanwhile lookups of store paths wait; platform paths
    // don't take this lock.
    std::lock_guard lock(mutex_);
    for (const OpenStore& open : stores_) {
      // Compared in canonical form, so different spellings of one store find the same entry, and
      // asking again opens nothing.
      if (open.store->Locator() == *canonical) return Result<std::string>(*canonical);
    }
    Result<std::unique_ptr<ObjectStore>> store = openRadosStore(*canonical);
    if (!store) return Result<std::string>(store.error());
    // The first * unwraps the Result, the second the unique_ptr. The reference stays good after
    // the move below, since moving a unique_ptr leaves the object where it is.
    auto files = std::make_unique<ObjectFileSystem>(**store);
    stores_.push_back(OpenStore{std::move(*store), std::move(files)});
    return Result<std::string>(*canonical);
  }

  // Pointers handed out by route() dangle after this. Store paths are then refused until StoreRoot
  // opens their store again; platform paths go on working.
  void Close() {
    std::lock_guard lock(mutex_);
    // The file systems go before the stores they stand on.
    for (OpenStore& open : stores_) open.files.reset();
    stores_.clear();
  }

 private:
  // The file system that serves path; none for a store path of no open
  // store.
  FileSystem* route(std::string_view path) {
    // Returns before the lock, so local files never wait for a store that is being opened.
    if (!isRadosLocator(path)) return &platform_;
    std::lock_guard lock(mutex_);
    // The longest name that holds the path: "rados:p/ns" before "rados:p".
    FileSystem* best = nullptr;
    std::size_t bestLength = 0;
    for (const OpenStore& open : stores_) {
      const std::size_t length = open.store->Locator().size();
      // With "rados:p" (7 characters) and "rados:p/ns" (10) open, a path held by both goes to the
      // second, as 10 > 7, in whichever order they were opened.
      if (open.files->Holds(path) && length > bestLength) {
        best = open.files.get();
        bestLength = length;
      }
    }
    if (best != nullptr) return best;
    // Above every open store's name ("rados:pool" over "rados:pool/ns"):
    // the first that lies below it answers for it as a folder.
    for (const OpenStore& open : stores_) {
      const std::string& locator = open.store->Locator();
      // The path "rados:pool" has 10 characters, and character 10 of "rados:pool/ns" is '/', so it
      // matches. "rados:poo" is a prefix too, but finds 'l' there and is turned down. The size
      // check keeps the index inside the name.
      if (locator.starts_with(path) && locator.size() > path.size() && locator[path.size()] == '/') {
        return open.files.get();
      }
    }
    return nullptr;
  }

  // The result type is that of the call, so it must be one an Error converts to, such as Status or
  // a Result. When no file system serves the path, the call is not made.
  template <class Call>
  auto on(std::string_view path, Call&& call) -> std::invoke_result_t<Call, FileSystem&> {
    FileSystem* fs = route(path);
    if (fs == nullptr) return unopened(path);
    return call(*fs);
  }

  // Both ends are looked up before anything is renamed. If neither is open, the error names the
  // source.
  template <class Call>
  Status onBoth(const std::string& from, const std::string& to, Call&& call) {
    FileSystem* source = route(from);
    FileSystem* target = route(to);
    if (source == nullptr) return unopened(from);
    if (target == nullptr) return unopened(to);
    // Comparing pointers is enough, as an open store has one ObjectFileSystem. A move between a
    // store and the platform, or between two stores, fails with EXDEV, as POSIX rename does across
    // file systems.
    if (source != target) return Error::FromErrno(EXDEV).Prefixed("rename " + from + " " + to);
    return call(*source);
  }

  // Carries ENOENT, so a caller that looks only at the error code sees the same as for a missing
  // file; the text tells the two apart.
  static Error unopened(std::string_view path) {
    return Error::FromErrno(ENOENT).Prefixed("open " + std::string(path) + " (kein geöffneter rados-speicher)");
  }

  FileSystem& platform_;
  // Guards stores_; platform_ is set once in the constructor and needs no lock.
  std::mutex mutex_;
  std::vector<OpenStore> stores_;
};

// One instance for the whole process, built on first use, which C++ makes safe between threads. It
// must be shared, or a store opened through one caller would be unknown to the others.
RoutingFileSystem& router() {
  static RoutingFileSystem instance(PlatformFileSystem());
  return instance;
}

}  // namespace

FileSystem& DefaultFileSystem() { return router(); }

// Close() is not part of what DefaultFileSystem() returns, hence this function. Call it once work
// on the stores has ended; a second call finds an empty list and does nothing.
void CloseObjectStores() { router().Close(); }

}  // namespace brakmor::io
