/*
 * Presents an object store as a file system: a path below the store's locator becomes an object
 * name, and folders exist only as the shape of such names. A temporary file lives in memory until
 * a rename puts its bytes into the store, while a stored object is read through a handle bound to
 * one version. Listings keep the names they read, by top folder, and later creations, renames and
 * removals made here amend them, so that deeper folders are listed without asking the store.
 * heldMutex_ guards the temporary files and the identities of moved objects; namesMutex_ guards
 * the kept names, the anticipated stats and the sizes read ahead. At the end stand the plain
 * synchronous defaults of the store's own interface.
 */
#include "io/object_file_system.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <random>
#include <utility>

#include "io/path.h"

namespace brakmor::io {
namespace {

// Objects carry no permission bits; what the repository gives its files.
constexpr uint32_t kObjectMode = 0600;
constexpr uint32_t kFolderMode = 0700;
// A read of a whole object goes in steps of this much, each checked
// against the incarnation the first step found.
constexpr std::size_t kReadStep = std::size_t{16} << 20;
// Bounds the search for an unused temporary name in CreateTemporary, which then fails with EEXIST.
constexpr int kTemporaryAttempts = 10000;
// An open reads this much with its stat: a chunk whole, in one round trip.
constexpr std::size_t kHeadBytes = std::size_t{1} << 20;

// op is the system call that would have failed on a local file, such as "open" or "unlink", and is
// put before the path in the message.
Error storeError(int errnoValue, std::string_view op, std::string_view path) {
  return Error::FromErrno(errnoValue).Prefixed(std::string(op) + " " + std::string(path));
}

// Only lower-case digits count. Without this test a chunk, having no dot in its name, would pass
// for a folder.
bool isChunkName(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The repository's folders have no dot in their names and its files all
// have one, but for the chunks, which are named by their digest.
bool isFolderName(std::string_view name) {
  // The empty name is the root of the store.
  if (name.empty()) return true;
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The spelling alone decides, with no question to the store: "chunks/ab" is a folder,
  // "chunks/ab/cd/" followed by 64 hex digits is not, and neither is "a/b.c". A name that ends in
  // a slash has an empty last element and is no folder either.
  return !last.empty() && last.find('.') == std::string_view::npos && !isChunkName(last);
}

// The first element of a name: which part of the store holds it.
std::string_view topOf(std::string_view name) {
  // "chunks/ab/cd" gives "chunks"; a name without a slash gives the empty string, which is the key
  // the root's own names are kept under.
  const std::size_t slash = name.find('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// No object stands behind a folder, so the answer is made up here, and size and inode keep
// FileInfo's defaults.
FileInfo folderInfo(uint64_t device) {
  FileInfo info;
  info.type = FileInfo::Type::Directory;
  info.mode = kFolderMode;
  info.device = device;
  return info;
}

FileInfo objectInfo(uint64_t device, const ObjectInfo& object) {
  FileInfo info;
  info.type = FileInfo::Type::Regular;
  info.size = object.size;
  info.mode = kObjectMode;
  info.device = device;
  // The version serves as the inode, so a replaced object looks like another file to a caller that
  // compares the two.
  info.inode = object.version;
  return info;
}

}  // namespace

// The content of one temporary file, owned jointly by held_ and the handles open on it, so a
// handle stays usable after the path has been removed. The mutex guards bytes alone and is
// separate from heldMutex_, so work on one file does not hold up lookups of others.
struct ObjectFileSystem::Held {
  std::mutex mutex;
  std::string bytes;
};

namespace {

// What the files of this file system share: the store whose puts a flush
// waits for, the path, and whether the file is closed.
class StoreFile : public File {
 public:
  // The store is kept by reference and has to outlive the handle.
  StoreFile(ObjectStore& store, std::string path) : store_(store), path_(std::move(path)) {}
  // As any flush here, it waits for the puts begun.
  Status Sync() override { return closed_ ? Status(closedError("fsync")) : store_.WaitForPuts(); }
  Status SyncVolume() override { return Sync(); }
  void StartWriteBack(uint64_t, uint64_t) override {}
  // Only marks the handle: it neither waits for puts nor gives up what a derived class holds.
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  const std::string& Path() const override { return path_; }

 protected:
  ObjectStore& store() const { return store_; }
  bool closed() const { return closed_; }
  Error closedError(std::string_view op) const { return storeError(EBADF, op, path_); }
  Error refused(int errnoValue, std::string_view op) const { return storeError(errnoValue, op, path_); }

 private:
  ObjectStore& store_;
  const std::string path_;
  bool closed_ = false;
};

// A temporary file, held here until it is renamed into the store: nothing
// of it is stored before.
class HeldFile final : public StoreFile {
 public:
  HeldFile(ObjectStore& store, std::shared_ptr<ObjectFileSystem::Held> held, std::string path, uint64_t device)
      : StoreFile(store, std::move(path)), held_(std::move(held)), device_(device) {}

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // Reading at position_ and advancing by what was got leaves the position alone after an error.
    // The position belongs to this handle, though the bytes may be shared with others.
    Result<std::size_t> got = ReadAt(buffer, size, position_);
    if (got) position_ += *got;
    return got;
  }
  Result<std::size_t> ReadAt(char* buffer, std::size_t size, uint64_t offset) override {
    if (closed()) return closedError("read");
    std::lock_guard lock(held_->mutex);
    // Besides answering a read at the end, this keeps the unsigned subtraction below from wrapping
    // around.
    if (offset >= held_->bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(size, held_->bytes.size() - offset);
    std::copy_n(held_->bytes.data() + offset, n, buffer);
    return n;
  }
  Status Write(std::string_view bytes) override {
    if (closed()) return closedError("write");
    std::lock_guard lock(held_->mutex);
    // Writes go to the end wherever position_ stands; that position serves Read alone.
    held_->bytes.append(bytes);
    return Ok();
  }
  // The mode is dropped: Stat goes on reporting kObjectMode.
  Status Chmod(uint32_t) override { return closed() ? Status(closedError("fchmod")) : Ok(); }
  Result<FileInfo> Stat() override {
    if (closed()) return closedError("fstat");
    std::lock_guard lock(held_->mutex);
    // There is no stored version yet, so the inode of a held file is 0 until it has been renamed
    // into the store.
    return objectInfo(device_, ObjectInfo{static_cast<int64_t>(held_->bytes.size()), 0, 0});
  }

 private:
  std::shared_ptr<ObjectFileSystem::Held> held_;
  uint64_t device_;
  uint64_t position_ = 0;
};

// A stored object opened for reading: every read is of the incarnation the
// open found, so a replacement meanwhile is an error, never a mixture.
class ObjectReader final : public StoreFile {
 public:
  // head: the first bytes, read with the stat.
  ObjectReader(ObjectStore& store, std::string path, std::string name, FileInfo info, uint64_t version,
               std::string head = {})
      : StoreFile(store, std::move(path)),
        name_(std::move(name)),
        info_(info),
        version_(version),
        head_(std::move(head)) {}

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    Result<std::size_t> got = ReadAt(buffer, size, position_);
    if (got) position_ += *got;
    return got;
  }
  Result<std::size_t> ReadAt(char* buffer, std::size_t size, uint64_t offset) override {
    if (closed()) return closedError("read");
    // The end of the file is the size found at the open, so no request is sent for a read at or
    // past it.
    if (size == 0 || offset >= static_cast<uint64_t>(info_.size)) return std::size_t{0};
    // A read that starts in the head is answered from memory alone and may come up short: with a
    // head of 1048576 bytes, 100 bytes asked at offset 1048570 give 6, and the next read goes to
    // the store. Callers have to loop, as readWhole does.
    if (offset < head_.size()) {
      const std::size_t n = std::min<std::size_t>(size, head_.size() - offset);
      std::copy_n(head_.data() + offset, n, buffer);
      return n;
    }
    return store().ReadAt(name_, buffer, size, offset, version_);
  }
  // EBADF even while the handle is open, as write gives on a descriptor opened for reading only.
  Status Write(std::string_view) override { return closedError("write"); }
  Status Chmod(uint32_t) override { return closedError("fchmod"); }
  Result<FileInfo> Stat() override {
    if (closed()) return closedError("fstat");
    return info_;
  }

 private:
  std::string name_;
  FileInfo info_;
  uint64_t version_;
  std::string head_;
  uint64_t position_ = 0;
};

// A folder, opened to be flushed.
class FolderHandle final : public StoreFile {
 public:
  // Opening asks the store nothing. The use of the handle is the inherited Sync, which waits for
  // the puts begun anywhere in this store, not just below the folder.
  FolderHandle(ObjectStore& store, std::string path, uint64_t device)
      : StoreFile(store, std::move(path)), device_(device) {}
  Result<std::size_t> Read(char*, std::size_t) override { return refused(EISDIR, "read"); }
  Result<std::size_t> ReadAt(char*, std::size_t, uint64_t) override { return refused(EISDIR, "read"); }
  Status Write(std::string_view) override { return refused(EISDIR, "write"); }
  Status Chmod(uint32_t) override { return closed() ? Status(closedError("fchmod")) : Ok(); }
  Result<FileInfo> Stat() override {
    if (closed()) return closedError("fstat");
    return folderInfo(device_);
  }

 private:
  uint64_t device_;
};

// A file made exclusively (the lock): the empty object is the exclusion,
// what is written follows at the first flush or at Close.
class ExclusiveFile final : public StoreFile {
 public:
  // The empty object must already have been put under name: CreateExclusive does that first and
  // builds the handle only when it succeeded.
  ExclusiveFile(ObjectStore& store, std::string path, std::string name, uint64_t device)
      : StoreFile(store, std::move(path)), name_(std::move(name)), device_(device) {}
  // Catches a handle dropped without Close. The outcome of this put is lost, so a caller that has
  // to know it calls Close or Sync itself; after a Close there is nothing left to write here.
  ~ExclusiveFile() override { (void)putWritten(); }
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  Result<std::size_t> Read(char*, std::size_t) override { return closedError("read"); }
  Result<std::size_t> ReadAt(char*, std::size_t, uint64_t) override { return closedError("read"); }
  Status Write(std::string_view bytes) override {
    if (closed()) return closedError("write");
    content_.append(bytes);
    dirty_ = true;
    return Ok();
  }
  Status Sync() override {
    if (closed()) return closedError("fsync");
    // The put comes before the wait, so that the wait covers what was just written.
    if (Status put = putWritten(); !put) return put;
    return StoreFile::Sync();
  }
  Status Chmod(uint32_t) override { return closed() ? Status(closedError("fchmod")) : Ok(); }
  Result<FileInfo> Stat() override {
    if (closed()) return closedError("fstat");
    // Asks the store rather than content_: after a first Write of 10 bytes and no Sync, the size
    // reported is still that of the empty object, 0.
    Result<ObjectInfo> info = store().Stat(name_);
    if (!info) return info.error();
    return objectInfo(device_, *info);
  }
  Status Close() override {
    // A second Close does nothing and reports success.
    if (closed()) return Ok();
    // Written out before the handle is marked closed; the handle ends up closed even when the put
    // fails, and the caller gets that error.
    Status put = putWritten();
    (void)StoreFile::Close();
    return put;
  }

 private:
  Status putWritten() {
    if (!dirty_) return Ok();
    dirty_ = false;
    // An object is replaced as a whole, so content_ keeps all that was ever written: "a", a Sync,
    // then "b" stores first "a" and then "ab".
    return store().PutReplace(name_, content_);
  }

  std::string name_;
  uint64_t device_;
  std::string content_;
  bool dirty_ = false;
};

// All of an open file, by the size it has.
Result<std::string> readWhole(File& file) {
  // The size is taken once and bounds the loop, so bytes appended to a held file meanwhile are not
  // read.
  Result<FileInfo> info = file.Stat();
  if (!info) return info.error();
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info->size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    // Short reads are expected. An object of 40 MiB opened with a head of 1 MiB gives that head
    // first, and the rest follows in requests of at most 16 MiB.
    Result<std::size_t> got = file.ReadAt(bytes.data() + have, std::min(kReadStep, bytes.size() - have), have);
    if (!got) return got.error();
    // An early end stops the loop instead of repeating it forever, and the resize below cuts the
    // result to what really came.
    if (*got == 0) break;
    have += *got;
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

// The device number is a hash of the locator, so that files of different stores can be told apart;
// setting the lowest bit keeps it from being 0, as a hash of 6 becomes 7.
ObjectFileSystem::ObjectFileSystem(ObjectStore& store)
    : store_(store), root_(store.Locator()), device_(std::hash<std::string>{}(store.Locator()) | 1) {}

ObjectFileSystem::~ObjectFileSystem() = default;

// The character after the root has to be a slash: the root "rados:pool/ns" holds "rados:pool/ns/x"
// but not "rados:pool/nsx".
bool ObjectFileSystem::Holds(std::string_view path) const {
  return path == root_ || (path.starts_with(root_) && path.size() > root_.size() && path[root_.size()] == '/');
}

// Sorts a path into folder, object or outside by its spelling, without asking whether anything is
// stored there. Trailing slashes are dropped first, though never into the root itself, so "a/" and
// "a" below the root are one place.
ObjectFileSystem::Place ObjectFileSystem::placeOf(std::string_view path) const {
  while (path.size() > root_.size() && path.back() == '/') path.remove_suffix(1);
  if (!Holds(path)) {
    // The locator's own beginnings ("rados:pool" above "rados:pool/ns").
    if (root_.starts_with(path) && root_.size() > path.size() && root_[path.size()] == '/') {
      // These get the empty name, the same as the root itself.
      return Place{Place::Kind::Folder, ""};
    }
    return Place{};
  }
  // The name is relative and has no leading slash: under the root "rados:pool/ns" the path
  // "rados:pool/ns/a/b" gives "a/b".
  std::string name(path.size() == root_.size() ? std::string_view() : path.substr(root_.size() + 1));
  const bool folder = isFolderName(name);
  return Place{folder ? Place::Kind::Folder : Place::Kind::Object, std::move(name)};
}

// Hands out shared ownership, so the bytes stay alive after heldMutex_ is released even if another
// thread drops the path. The key is the path exactly as CreateTemporary built it; no slashes are
// trimmed here.
std::shared_ptr<ObjectFileSystem::Held> ObjectFileSystem::heldAt(const std::string& path) {
  std::lock_guard lock(heldMutex_);
  const auto found = held_.find(path);
  return found == held_.end() ? nullptr : found->second;
}

FileInfo ObjectFileSystem::identify(const std::string& name, const ObjectInfo& object) {
  FileInfo info = objectInfo(device_, object);
  std::lock_guard lock(heldMutex_);
  // Say an object of version 5 was renamed and its copy got version 9: the entry holds copy 9 and
  // original 5, and the inode reported stays 5. Once a later put gives the name version 12, the
  // entry no longer matches and the inode is 12.
  if (const auto found = moved_.find(name); found != moved_.end() && found->second.copy == object.version) {
    info.inode = found->second.original;
  }
  return info;
}

Result<FileInfo> ObjectFileSystem::describe(const std::string& path) {
  // Held files are looked up first, since a temporary name without a dot would be taken for a
  // folder by its spelling.
  if (std::shared_ptr<Held> held = heldAt(path)) {
    std::lock_guard lock(held->mutex);
    return objectInfo(device_, ObjectInfo{static_cast<int64_t>(held->bytes.size()), 0, 0});
  }
  const Place place = placeOf(path);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "stat", path);
  // A folder is reported as existing whether or not any name begins with it.
  if (place.kind == Place::Kind::Folder) return folderInfo(device_);
  std::optional<Result<ObjectInfo>> asked;
  {
    std::lock_guard lock(namesMutex_);
    if (const auto found = anticipated_.find(place.name); found != anticipated_.end()) {
      // An anticipated answer serves one Stat and is then gone, so that a second Stat of the name
      // asks the store again. A failure that was anticipated is handed out just like a success.
      asked = std::move(found->second);
      anticipated_.erase(found);
    }
  }
  // The store is asked with namesMutex_ released, so a slow round trip does not hold up other
  // threads' listings.
  Result<ObjectInfo> info = asked ? std::move(*asked) : store_.Stat(place.name);
  if (!info) return info.error();
  return identify(place.name, *info);
}

Result<FileInfo> ObjectFileSystem::Stat(const std::string& path) { return describe(path); }
// Nothing here is ever a symbolic link, so both kinds of stat have one answer.
Result<FileInfo> ObjectFileSystem::StatNoFollow(const std::string& path) { return describe(path); }

Result<std::unique_ptr<File>> ObjectFileSystem::openObject(const std::string& path, const std::string& name) {
  Result<ObjectStore::Head> head = store_.StatAndRead(name, kHeadBytes);
  if (!head) return head.error();
  const ObjectInfo& info = head->info;
  // The version is passed apart from the described info because the two can differ: a renamed
  // object reports its original's inode, while reads must name the version that is really stored.
  return std::unique_ptr<File>(
      std::make_unique<ObjectReader>(store_, path, name, identify(name, info), info.version, std::move(head->bytes)));
}

Result<std::unique_ptr<File>> ObjectFileSystem::OpenRegularForReading(const std::string& path) {
  if (std::shared_ptr<Held> held = heldAt(path)) {
    // Each open gets a read position of its own over the shared bytes.
    return std::unique_ptr<File>(std::make_unique<HeldFile>(store_, std::move(held), path, device_));
  }
  const Place place = placeOf(path);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "open", path);
  if (place.kind == Place::Kind::Folder) return storeError(kErrNotRegularFile, "open", path);
  return openObject(path, place.name);
}

Result<std::unique_ptr<File>> ObjectFileSystem::OpenForReading(const std::string& path) {
  return OpenRegularForReading(path);
}

Result<std::unique_ptr<File>> ObjectFileSystem::OpenInput(const std::string& path, const Context&) {
  return OpenRegularForReading(path);
}

Result<std::unique_ptr<File>> ObjectFileSystem::OpenDirectory(const std::string& path) {
  const Place place = placeOf(path);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "open", path);
  // An object's name is refused here even when nothing is stored under it.
  if (place.kind != Place::Kind::Folder) return storeError(ENOTDIR, "open", path);
  return std::unique_ptr<File>(std::make_unique<FolderHandle>(store_, path, device_));
}

Result<std::unique_ptr<File>> ObjectFileSystem::CreateExclusive(const std::string& path, uint32_t) {
  const Place place = placeOf(path);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "open", path);
  if (place.kind == Place::Kind::Folder) return storeError(EEXIST, "open", path);
  // Putting an empty object that must be new is the whole exclusion: when the name is already
  // taken the put fails, and its error goes to the caller unchanged.
  if (Status made = store_.PutNew(place.name, {}); !made) return made.error();
  noteStored(place.name);
  return std::unique_ptr<File>(std::make_unique<ExclusiveFile>(store_, path, place.name, device_));
}

Result<std::unique_ptr<File>> ObjectFileSystem::CreateTemporary(const std::string& directory, std::string_view prefix) {
  const Place place = placeOf(directory);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "open", directory);
  if (place.kind != Place::Kind::Folder) return storeError(ENOTDIR, "open", directory);
  // One generator per thread, seeded on first use, needs no lock.
  thread_local std::mt19937_64 draw{std::random_device{}()};
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string path = joinPath(directory, std::string(prefix) + std::to_string(draw() % 1000000000000ULL));
    auto held = std::make_shared<Held>();
    {
      std::lock_guard lock(heldMutex_);
      // Testing and claiming the name are one step under the lock, so two threads cannot get the
      // same path; a taken name leads to another draw. The name has to be unique among the held
      // files of this object only, as nothing is stored yet.
      if (!held_.emplace(path, held).second) continue;
    }
    return std::unique_ptr<File>(std::make_unique<HeldFile>(store_, std::move(held), std::move(path), device_));
  }
  return storeError(EEXIST, "open", joinPath(directory, std::string(prefix)));
}

// Renames by copying: stat, read the whole object into memory, put it under the new name, then
// remove the source. The target is written before the source goes, so a failure on the way does
// not lose the content, and a put that fails leaves the source as it was.
Status ObjectFileSystem::moveObject(const std::string& from, const std::string& to, bool replace) {
  const Place source = placeOf(from);
  const Place target = placeOf(to);
  if (source.kind != Place::Kind::Object || target.kind != Place::Kind::Object) {
    // EXDEV when either end lies outside the store, as for a rename across file systems; otherwise
    // one of the two is a folder.
    return storeError(source.kind == Place::Kind::Outside || target.kind == Place::Kind::Outside ? EXDEV : EISDIR,
                      "rename", from + " " + to);
  }
  // The copy is of the incarnation the open found; the removal below takes
  // only that one.
  Result<ObjectInfo> before = store_.Stat(source.name);
  if (!before) return before.error();
  const uint64_t version = before->version;
  const FileInfo described = identify(source.name, *before);
  // Taken from identify, not from the version, so a chain of renames keeps the first inode:
  // version 5 copied as 9 and then as 14 is recorded as copy 14 with original 5.
  const uint64_t identity = described.inode;
  ObjectReader reader(store_, from, source.name, described, version);
  Result<std::string> bytes = readWhole(reader);
  if (!bytes) return bytes.error();
  // What a replaced target held, for the undo below.
  std::optional<std::string> previous;
  if (replace) {
    Result<std::string> held = ReadFile(to);
    // Absence is no error here: previous stays empty, which tells the undo that the target was
    // new. Any other failure ends the move before anything has been written.
    if (held) {
      previous = std::move(*held);
    } else if (held.error().Errno() != ENOENT) {
      return held.error();
    }
  }
  Status put = replace ? store_.PutReplace(target.name, *bytes) : store_.PutNew(target.name, *bytes);
  if (!put) return put;
  noteStored(target.name);
  // A file keeps its identity when it is renamed; the copy is told by its
  // own incarnation as long as nothing writes it again.
  if (Result<ObjectInfo> copied = store_.Stat(target.name)) {
    std::lock_guard lock(heldMutex_);
    moved_.insert_or_assign(target.name, MovedIdentity{copied->version, identity});
  }
  if (Status removed = store_.RemoveIfUnchanged(source.name, version); !removed) {
    // Changed meanwhile: the target gets back what it held (or goes, when
    // it was new), and the move did not happen.
    if (previous) {
      (void)store_.PutReplace(target.name, *previous);
    } else if (store_.Remove(target.name)) {
      noteRemoved(target.name);
    }
    return removed;
  }
  // Noted only once the source is really gone, so a move that was undone leaves its name in the
  // listings.
  noteRemoved(source.name);
  return Ok();
}

// A temporary becomes an object by a put that may still be running on return; a path that is not
// held is moved within the store instead.
Status ObjectFileSystem::Rename(const std::string& from, const std::string& to) {
  std::shared_ptr<Held> held;
  {
    std::lock_guard lock(heldMutex_);
    if (const auto found = held_.find(from); found != held_.end()) {
      held = found->second;
      // Taken out of the map at once, so that of two renames of one temporary only one can get it.
      held_.erase(found);
    }
  }
  if (!held) return moveObject(from, to, true);
  const Place target = placeOf(to);
  if (target.kind != Place::Kind::Object) {
    std::lock_guard lock(heldMutex_);
    // The target cannot take a file, so the temporary goes back under its old path and the caller
    // can still use or remove it.
    held_.emplace(from, held);
    return storeError(target.kind == Place::Kind::Outside ? EXDEV : EISDIR, "rename", from + " " + to);
  }
  std::shared_ptr<const std::string> content;
  {
    std::lock_guard lock(held->mutex);
    // The content is moved, not copied, and shared ownership lets a store that puts in the
    // background keep it after this call has returned.
    content = std::make_shared<const std::string>(std::move(held->bytes));
  }
  // Success means only that the put has begun. A caller that needs the object to be durable has to
  // flush afterwards, through Sync on any handle that waits for puts.
  if (Status started = store_.StartPutReplace(target.name, std::move(content)); !started) return started;
  noteStored(target.name);
  return Ok();
}

// Whether the name was free must be known on return, so this uses PutNew and waits for it, unlike
// Rename. The temporary stays in held_ until the put has succeeded, and a refused rename leaves it
// as it was.
Status ObjectFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  std::shared_ptr<Held> held = heldAt(from);
  if (!held) return moveObject(from, to, false);
  const Place target = placeOf(to);
  if (target.kind == Place::Kind::Folder) return storeError(EEXIST, "rename", from + " " + to);
  if (target.kind != Place::Kind::Object) return storeError(EXDEV, "rename", from + " " + to);
  Status put = [&] {
    // Held during the put, as the store reads the bytes in place and a Write from another thread
    // could move them.
    std::lock_guard lock(held->mutex);
    return store_.PutNew(target.name, held->bytes);
  }();
  if (!put) return put;
  noteStored(target.name);
  std::lock_guard lock(heldMutex_);
  held_.erase(from);
  return Ok();
}

Status ObjectFileSystem::Remove(const std::string& path) {
  {
    std::lock_guard lock(heldMutex_);
    // A temporary has nothing in the store to remove; handles still open on it keep its bytes.
    if (held_.erase(path) > 0) return Ok();
  }
  const Place place = placeOf(path);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "unlink", path);
  if (place.kind == Place::Kind::Folder) return storeError(EISDIR, "unlink", path);
  if (Status removed = store_.Remove(place.name); !removed) return removed;
  noteRemoved(place.name);
  return Ok();
}

Status ObjectFileSystem::RemoveSoon(const std::string& path) {
  const Place place = placeOf(path);
  // Whatever is not a stored object's name goes to Remove, which finishes at once and gives the
  // fitting error for folders and paths outside.
  if (place.kind != Place::Kind::Object || heldAt(path)) return Remove(path);
  if (Status started = store_.StartRemove(place.name); !started) return started;
  // The name leaves the listings as soon as the removal has begun.
  noteRemoved(place.name);
  return Ok();
}

Status ObjectFileSystem::FinishRemovals(const std::string&) { return store_.WaitForPuts(); }

// A folder is only the beginning of names: it stays while names begin so,
// and goes with the last of them.
Status ObjectFileSystem::RemoveDirectory(const std::string& path) {
  const Place place = placeOf(path);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "rmdir", path);
  if (place.kind != Place::Kind::Folder) return storeError(ENOTDIR, "rmdir", path);
  return Ok();
}

Status ObjectFileSystem::MakeDirectory(const std::string& path, uint32_t) {
  const Place place = placeOf(path);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "mkdir", path);
  // Every folder exists; a name that would be a file cannot become one.
  return storeError(place.kind == Place::Kind::Folder ? EEXIST : ENOTSUP, "mkdir", path);
}

// To be called after a put has succeeded or begun. It drops the stat and size fetched ahead, which
// describe the name's former state, and keeps the name in added or in removed, never in both.
void ObjectFileSystem::noteStored(const std::string& name) {
  std::lock_guard lock(namesMutex_);
  anticipated_.erase(name);
  sizesAhead_.erase(name);
  const auto part = names_.find(topOf(name));
  // The names of this top folder were never read; its first listing will find the object in the
  // store.
  if (part == names_.end()) return;
  part->second.removed.erase(name);
  part->second.added.insert(name);
}

void ObjectFileSystem::noteRemoved(const std::string& name) {
  std::lock_guard lock(namesMutex_);
  anticipated_.erase(name);
  sizesAhead_.erase(name);
  const auto part = names_.find(topOf(name));
  if (part == names_.end()) return;
  part->second.added.erase(name);
  // The sorted lists that were read stay untouched; forEachName skips what is in removed.
  part->second.removed.insert(name);
}

namespace {

using Digest = std::array<uint8_t, 32>;

// An upper-case digit gives -1 on purpose: names are rendered back in lower case, so one with "AB"
// in it would not come back as it was and has to be kept as text.
int hexValue(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// Whether name is "<top>/ab/cd/<id>" with ab and cd the identifier's first
// characters, and the identifier's bytes.
bool chunkShaped(std::string_view top, std::string_view name, Digest& digest) {
  constexpr std::size_t kIdLength = 64;
  // Seven characters for "/ab/cd/" come before the identifier, so under "chunks" the length must
  // be 6 + 7 + 64 = 77. Checking this first also keeps the fixed positions below within the name.
  if (name.size() != top.size() + 7 + kIdLength || !name.starts_with(top)) return false;
  const std::string_view rest = name.substr(top.size());
  if (rest[0] != '/' || rest[3] != '/' || rest[6] != '/') return false;
  const std::string_view id = rest.substr(7);
  // The two short folders are not kept in the digest, so they must be derivable from it; a chunk
  // lying in the wrong folder is kept as an ordinary name.
  if (rest.substr(1, 2) != id.substr(0, 2) || rest.substr(4, 2) != id.substr(2, 2)) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(id[2 * i]);
    const int low = hexValue(id[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "af" gives 10 * 16 + 15 = 175.
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// The inverse of chunkShaped: it rebuilds the full name from 32 bytes, reusing the buffer of out.
// Whatever pointed into out before is no longer valid.
void renderChunkName(std::string_view top, const Digest& digest, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.assign(top);
  out.append("/xx/xx/");
  for (const uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  const std::size_t id = top.size() + 7;
  // The folder letters are copied from the identifier just written: under "chunks" it starts at
  // 13, so positions 7 and 8 come from 13 and 14, and 10 and 11 from 15 and 16.
  out[top.size() + 1] = out[id];
  out[top.size() + 2] = out[id + 1];
  out[top.size() + 4] = out[id + 2];
  out[top.size() + 5] = out[id + 3];
}

}  // namespace

// The read names and this process's additions since, merged in order,
// without those it removed.
void ObjectFileSystem::forEachName(const Names& names, const std::string& prefix,
                                   const std::function<void(std::string_view)>& visit) {
  // namesMutex_ must be held for the whole walk, since the iterators point into the kept names;
  // visit therefore must not store or remove anything through this file system.
  std::string rendered;
  auto digest = std::lower_bound(names.digests.begin(), names.digests.end(), prefix,
                                 [&](const Digest& value, const std::string& bound) {
                                   // Renders only the digests that the binary search probes. This
                                   // works because digests and their full names sort alike: the
                                   // top is the same and the folder letters repeat the
                                   // identifier's beginning.
                                   renderChunkName(names.top, value, rendered);
                                   return rendered < bound;
                                 });
  auto other = std::lower_bound(names.others.begin(), names.others.end(), prefix);
  auto added = names.added.lower_bound(prefix);
  // The current name of each source; a source is done once it has passed
  // the prefix.
  struct Current {
    bool on = false;
    std::string_view name;
  };
  Current fromDigests;
  Current fromOthers;
  Current fromAdded;
  const auto pullDigest = [&] {
    fromDigests = {};
    if (digest == names.digests.end()) return;
    renderChunkName(names.top, *digest, rendered);
    // The name is a view into rendered, so it holds only until the next pullDigest.
    if (rendered.starts_with(prefix)) fromDigests = {true, rendered};
  };
  const auto pullOther = [&] {
    fromOthers = {};
    if (other != names.others.end() && other->starts_with(prefix)) fromOthers = {true, *other};
  };
  const auto pullAdded = [&] {
    fromAdded = {};
    if (added != names.added.end() && added->starts_with(prefix)) fromAdded = {true, *added};
  };
  pullDigest();
  pullOther();
  pullAdded();
  while (fromDigests.on || fromOthers.on || fromAdded.on) {
    std::string_view least;
    bool any = false;
    for (const Current* source : {&fromDigests, &fromOthers, &fromAdded}) {
      if (source->on && (!any || source->name < least)) {
        least = source->name;
        any = true;
      }
    }
    // Copied: the next name drawn from the identifiers is made in the same
    // buffer.
    const std::string name(least);
    // A name can be in two sources at once, as when an object that was read is put again; it is
    // visited once and each source holding it moves on. With "a.x" and "b.x" read, "b.x" added and
    // "a.x" removed, the walk visits "b.x" alone.
    const bool isAdded = fromAdded.on && fromAdded.name == name;
    const bool isRead = (fromDigests.on && fromDigests.name == name) || (fromOthers.on && fromOthers.name == name);
    // An addition stands for itself; a read name only while not removed.
    if (isAdded || (isRead && !names.removed.contains(name))) visit(name);
    if (fromDigests.on && fromDigests.name == name) {
      ++digest;
      pullDigest();
    }
    if (fromOthers.on && fromOthers.name == name) {
      ++other;
      pullOther();
    }
    if (isAdded) {
      ++added;
      pullAdded();
    }
  }
}

// A top folder or the root is read anew from the store each time; anything deeper is answered from
// the names kept for its top, which are read first if there are none.
Result<std::vector<DirectoryEntry>> ObjectFileSystem::list(const std::string& path) {
  const Place place = placeOf(path);
  if (place.kind == Place::Kind::Outside) return storeError(ENOENT, "open", path);
  if (place.kind != Place::Kind::Folder) return storeError(ENOTDIR, "open", path);
  // "chunks" and "chunks/ab" both give "chunks", and the root gives the empty string.
  const std::string top(place.name.find('/') == std::string::npos ? place.name : std::string(topOf(place.name)));
  // Held across the store's listing too. A name noted by another thread meanwhile has to wait and
  // lands in the fresh names, instead of going into the old ones and vanishing when they are
  // replaced.
  std::lock_guard lock(namesMutex_);
  auto part = names_.find(top);
  if (part == names_.end() || place.name == top) {
    // The puts this process began are listed once they are done.
    store_.SettlePuts();
    Names fresh;
    fresh.top = top;
    Digest digest{};
    Status read = store_.List(top, [&](std::string_view name) {
      if (chunkShaped(top, name, digest)) {
        // A chunk is kept as 32 bytes rather than as its full text, from which renderChunkName can
        // restore it.
        fresh.digests.push_back(digest);
      } else {
        fresh.others.emplace_back(name);
      }
    });
    if (!read) return read.error().Prefixed("open " + path);
    // Chunk names sort as their identifiers do.
    std::sort(fresh.digests.begin(), fresh.digests.end());
    // Nothing is assumed about the order the store lists in, but the binary searches and the merge
    // in forEachName need sorted input.
    std::sort(fresh.others.begin(), fresh.others.end());
    // Replacing the entry also drops its old additions and removals, which the fresh reading takes
    // the place of.
    part = names_.insert_or_assign(top, std::move(fresh)).first;
  }
  const Names& names = part->second;
  const std::string prefix = place.name.empty() ? std::string() : place.name + "/";
  std::vector<DirectoryEntry> entries;
  const auto add = [&](std::string_view name) {
    std::string_view rest = name.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    const bool folder = slash != std::string_view::npos;
    // Only the first element below the folder is an entry: under "chunks/", the name
    // "chunks/ab/cd/..." yields the folder "ab".
    if (folder) rest = rest.substr(0, slash);
    if (rest.empty()) return;
    // Names of one subfolder come in a row, so thousands of chunks below "ab" add it once.
    if (!entries.empty() && entries.back().name == rest) return;
    DirectoryEntry entry;
    entry.name = std::string(rest);
    entry.type = folder ? FileInfo::Type::Directory : FileInfo::Type::Regular;
    entry.listedRegular = !folder;
    entries.push_back(std::move(entry));
  };
  forEachName(names, prefix, add);
  // Files and folders of one name sort apart: "a" before "a/b" before "a0".
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  // The check in add compares neighbours only: the names "a", "a-b" and "a/c" give the entries a,
  // a-b and a, and it takes the sort to bring the two equal ones together.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name == b.name; }),
                entries.end());
  return entries;
}

Result<std::vector<DirectoryEntry>> ObjectFileSystem::ListDirectory(const std::string& path) {
  Result<std::vector<DirectoryEntry>> entries = list(path);
  if (entries) {
    // This mark is all that sets the listing apart from ListDirectoryForLookups.
    for (DirectoryEntry& entry : *entries) entry.listedRegular = false;
  }
  return entries;
}

Result<std::vector<DirectoryEntry>> ObjectFileSystem::ListDirectoryForLookups(const std::string& path) {
  return list(path);
}

Result<std::vector<DirectoryEntry>> ObjectFileSystem::ListDirectoryWithSizes(
    const std::string& path, const std::function<bool(std::string_view)>& wanted) {
  Result<std::vector<DirectoryEntry>> entries = ListDirectory(path);
  if (!entries) return entries;
  const Place place = placeOf(path);
  const std::string prefix = place.name.empty() ? std::string() : place.name + "/";
  // A folder right below a top folder (a fan-out folder under chunks/) has
  // the sizes of its whole subtree's wanted names asked at once, for the
  // listings of the folders below it: one round of queries, not one per
  // folder.
  if (std::count(place.name.begin(), place.name.end(), '/') == 1) {
    std::vector<std::string> below;
    {
      std::lock_guard lock(namesMutex_);
      if (const auto part = names_.find(topOf(place.name)); part != names_.end()) {
        forEachName(part->second, prefix, [&](std::string_view name) {
          const std::string_view rest = name.substr(prefix.size());
          const std::size_t slash = rest.rfind('/');
          // wanted is given the last element only. Names lying directly in this folder have no
          // slash left and are asked for with the entries further down.
          if (slash != std::string_view::npos && wanted(rest.substr(slash + 1))) below.emplace_back(name);
        });
      }
    }
    // Asked without the lock, as this can be many round trips.
    std::vector<Result<ObjectInfo>> infos = store_.StatMany(below);
    std::lock_guard lock(namesMutex_);
    // Only the latest subtree is kept, so the map does not grow with each fan-out folder visited.
    sizesAhead_.clear();
    for (std::size_t i = 0; i < below.size(); ++i) {
      // A failed stat is left out, and the listing of the folder below asks for that name again.
      if (infos[i]) sizesAhead_.emplace(std::move(below[i]), infos[i]->size);
    }
  }
  std::vector<std::string> names;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    DirectoryEntry& entry = (*entries)[i];
    if (entry.type == FileInfo::Type::Directory || !wanted(entry.name)) continue;
    std::string name = prefix + entry.name;
    {
      std::lock_guard lock(namesMutex_);
      if (const auto known = sizesAhead_.find(name); known != sizesAhead_.end()) {
        entry.size = known->second;
        continue;
      }
    }
    names.push_back(std::move(name));
    // Remembers which entry each question belongs to: with a folder first and then two wanted
    // files, asked holds 1 and 2, and the second answer goes to entry 2.
    asked.push_back(i);
  }
  if (names.empty()) return entries;
  std::vector<Result<ObjectInfo>> infos = store_.StatMany(names);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    // An object that vanished since the listing, or whose stat failed, keeps the default size; the
    // listing as a whole does not fail.
    if (infos[k]) (*entries)[asked[k]].size = infos[k]->size;
  }
  return entries;
}

// Works for temporary and stored files alike. An object of up to kHeadBytes comes whole with the
// open and needs no further read.
Result<std::string> ObjectFileSystem::ReadFile(const std::string& path) {
  Result<std::unique_ptr<File>> opened = OpenRegularForReading(path);
  if (!opened) return opened.error();
  return readWhole(**opened);
}

Result<Capacity> ObjectFileSystem::CapacityOf(const std::string& path) {
  if (placeOf(path).kind == Place::Kind::Outside) return storeError(ENOENT, "statfs", path);
  // The figure is for the whole store, whichever path inside it was given.
  return store_.SpaceOf();
}

// Every acknowledged put is durable, and a flush waits for the puts begun.
bool ObjectFileSystem::VolumeFlushIsDurable(const std::string&) { return true; }

bool ObjectFileSystem::HoldsTemporaryFilesInMemory(const std::string&) { return true; }

bool ObjectFileSystem::StatsAreRoundTrips(const std::string&) { return true; }

void ObjectFileSystem::AnticipateStats(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const std::string& path : paths) {
    // Folders are left out because their Stat is answered without the store.
    if (Place place = placeOf(path); place.kind == Place::Kind::Object) names.push_back(std::move(place.name));
  }
  std::vector<Result<ObjectInfo>> infos = store_.StatMany(names);
  std::lock_guard lock(namesMutex_);
  // Only the latest anticipation stands: what an earlier one asked and no
  // Stat took is stale by now.
  anticipated_.clear();
  // A name given twice ends up as one entry with the later answer.
  for (std::size_t i = 0; i < names.size(); ++i)
    anticipated_.insert_or_assign(std::move(names[i]), std::move(infos[i]));
}

std::optional<Result<std::string>> ObjectFileSystem::StoreRoot(std::string_view path) {
  // One trailing slash is forgiven: the root and the root with "/" match, while a path below it or
  // one with two slashes gives nothing.
  if (path.ends_with('/') ? path.substr(0, path.size() - 1) == root_ : path == root_) return Result<std::string>(root_);
  return std::nullopt;
}

Result<std::string> ObjectFileSystem::WorkingDirectory() { return storeError(ENOTSUP, "getcwd", root_); }

// The default does the whole put before returning, so its error comes at once; bytes must not be
// null.
Status ObjectStore::StartPutReplace(const std::string& name, std::shared_ptr<const std::string> bytes) {
  const std::shared_ptr<const std::string> held = std::move(bytes);
  return PutReplace(name, *held);
}

// Nothing is ever left running by the defaults. A store whose StartPutReplace or StartRemove
// returns early has to override this and SettlePuts as well, since flushes and listings depend on
// them.
Status ObjectStore::WaitForPuts() { return Ok(); }

void ObjectStore::SettlePuts() {}

Status ObjectStore::StartRemove(const std::string& name) {
  Status removed = Remove(name);
  // An object already gone counts as removed, unlike in Remove, where the caller gets ENOENT.
  if (!removed && removed.error().Errno() == ENOENT) return Ok();
  return removed;
}

// The default takes a stat and then reads by the version it found, so head and info belong to the
// same incarnation or the call fails.
Result<ObjectStore::Head> ObjectStore::StatAndRead(const std::string& name, std::size_t most) {
  Result<ObjectInfo> info = Stat(name);
  if (!info) return info.error();
  Head head{*info, {}};
  // The smaller of the limit and the size: with a limit of 1 MiB, an object of 300 bytes gives 300
  // and one of 5 MiB gives 1 MiB. A negative size counts as 0, since the cast would make it huge.
  head.bytes.resize(std::min<std::size_t>(most, static_cast<std::size_t>(std::max<int64_t>(info->size, 0))));
  std::size_t have = 0;
  while (have < head.bytes.size()) {
    Result<std::size_t> got = ReadAt(name, head.bytes.data() + have, head.bytes.size() - have, have, info->version);
    if (!got) return got.error();
    if (*got == 0) break;
    have += *got;
  }
  head.bytes.resize(have);
  return head;
}

// Asks one name after the other. Callers match the answers to the names by index, so an override
// has to return exactly one for each name, in the same order, failures included.
std::vector<Result<ObjectInfo>> ObjectStore::StatMany(const std::vector<std::string>& names) {
  std::vector<Result<ObjectInfo>> infos;
  infos.reserve(names.size());
  for (const std::string& name : names) infos.push_back(Stat(name));
  return infos;
}

}  // namespace brakmor::io
