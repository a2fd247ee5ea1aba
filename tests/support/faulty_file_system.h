// A FileSystem for tests that forwards to a real one but fails chosen calls
// and records every call it sees.
//
// Faults name an operation and either the n-th call of it (counting from 1,
// counted per operation since construction or the last ClearCalls()), the
// n-th and every later call, or every call on one path. A failing call does
// not reach the real file system -- except a close, which really closes
// (as a failed close(2) does) and then reports the failure. Injected errors
// read like the real seam's: "<op> <path>: <cause>" with the errno kept; a
// failed temporary creation names the pattern, "<dir>/<prefix>*".
//
// Files handed out by this seam are wrapped, so their Read, Write, Sync, Chmod,
// Stat and Close are counted and can fail too; Sync and Close of a directory
// opened with OpenDirectory count as kSyncDirectory and kCloseDirectory.
// Only explicit Close() calls are recorded, not the closing destructor.
// Safe to use from several threads.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "io/file_system.h"

namespace brakmor::io {

enum class FsOp {
  kOpenForReading,
  kOpenRegularForReading,
  kOpenListedRegular,
  kOpenDirectory,
  kCreateExclusive,
  kCreateTemporary,
  kRename,
  kRenameNoReplace,
  kRemove,
  kRemoveDirectory,
  kMakeDirectory,
  kStat,
  kStatNoFollow,
  kListDirectory,
  kReadFile,
  kCapacityOf,
  kWorkingDirectory,
  kGetFlags,
  kSetFlags,
  kOpenLockFile,
  kDirectoryStamp,  // only while directory stamps are answered (StampDirectoriesWith)
  // Calls on an open File.
  kRead,
  kReadAt,
  kWrite,
  kChmod,
  kFileStat,
  kSyncFile,
  kSyncDirectory,
  kSyncVolume,
  kStartWriteBack,  // a hint that cannot fail: recorded, never failed
  kLock,
  kCloseFile,
  kCloseDirectory,
};

struct FsCall {
  FsOp op;
  std::string path;    // the path the call names (for a File: its path; for CreateTemporary: the directory)
  std::string target;  // Rename, RenameNoReplace: the new name; CreateTemporary: the file it created, when it did;
                       // StartWriteBack: the range, as "offset+length"
};

// How the seam answers ListDirectoryWithSizes and ListDirectoryForLookups.
enum class FsListings {
  // Composed of its own ListDirectory and StatNoFollow, as FileSystem does by
  // default: faults on either apply, and no entry's type is vouched for
  // (DirectoryEntry::listedRegular), so callers ask about each file.
  kComposed,
  // The real seam's own listing, vouching as it does; recorded, and failed,
  // as kListDirectory.
  kForwarded,
  // As kForwarded, but like a file system whose listings report no entry
  // types: every entry but a directory (which a walk must still enter) is of
  // type Other, and none is vouched for.
  kUntyped,
};

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& real = DefaultFileSystem()) : real_(real) {}

  // Answers VolumeFlushIsDurable so from now on: false stands for a FUSE or
  // network file system, whose volume flush does not reach its storage.
  void TreatVolumeFlushAs(bool durable) {
    std::lock_guard<std::mutex> lock(mutex_);
    volumeFlushDurable_ = durable;
  }

  // Answers TrustedDirectoryStamp with stamps from now on (recorded, and
  // failed, as kDirectoryStamp; a failure gives none). Until then, and after
  // a null function, no directory is vouched for and nothing is recorded:
  // the times of a test's folder would depend on the machine and the moment.
  using DirectoryStamps = std::function<std::optional<DirectoryStamp>(const std::string&)>;
  void StampDirectoriesWith(DirectoryStamps stamps) {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_ = std::move(stamps);
  }

  // kComposed until set otherwise.
  void ListWith(FsListings listings) {
    std::lock_guard<std::mutex> lock(mutex_);
    listings_ = listings;
  }

  // The nth call of op fails with errnoValue.
  void FailCall(FsOp op, int nth, int errnoValue) { addFault({op, nth, false, std::nullopt, errnoValue}); }
  // The nth call of op and every later one fail with errnoValue.
  void FailFrom(FsOp op, int nth, int errnoValue) { addFault({op, nth, true, std::nullopt, errnoValue}); }
  // Every call of op that names path fails with errnoValue.
  void FailPath(FsOp op, std::string path, int errnoValue) { addFault({op, 1, true, std::move(path), errnoValue}); }
  // Called with every operation as it enters, before any fault; for probes
  // that look at the process at each step (the heap, say).
  void ObserveCalls(std::function<void(FsOp)> observe) {
    std::lock_guard<std::mutex> lock(mutex_);
    observe_ = std::move(observe);
  }
  void ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
  }

  std::vector<FsCall> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int Count(FsOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }
  std::vector<std::string> PathsOf(FsOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    for (const FsCall& call : calls_) {
      if (call.op == op) paths.push_back(call.path);
    }
    return paths;
  }
  // The file the first CreateTemporary call made (its target), or "" when
  // there was none.
  std::string FirstTemporaryFile() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const FsCall& call : calls_) {
      if (call.op == FsOp::kCreateTemporary) return call.target;
    }
    return "";
  }
  // Forgets the calls and restarts the per-operation counting of faults.
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    counts_.clear();
  }

  Result<std::unique_ptr<File>> OpenForReading(const std::string& path) override {
    if (auto injected = enter(FsOp::kOpenForReading, path)) return *injected;
    return wrap(real_.OpenForReading(path), false);
  }
  // Both recorded, and failed, as kOpenForReading of the stream's name.
  Result<std::unique_ptr<File>> OpenStandardInput(const Context& cancel) override {
    if (auto injected = enter(FsOp::kOpenForReading, std::string(kStandardInputName))) return *injected;
    return wrap(real_.OpenStandardInput(cancel), false);
  }
  Result<std::unique_ptr<File>> OpenStandardOutput() override {
    if (auto injected = enter(FsOp::kOpenForReading, std::string(kStandardOutputName))) return *injected;
    return wrap(real_.OpenStandardOutput(), false);
  }
  Result<std::unique_ptr<File>> OpenRegularForReading(const std::string& path) override {
    if (auto injected = enter(FsOp::kOpenRegularForReading, path)) return *injected;
    return wrap(real_.OpenRegularForReading(path), false);
  }
  Result<std::unique_ptr<File>> OpenListedRegular(const std::string& path) override {
    if (auto injected = enter(FsOp::kOpenListedRegular, path)) return *injected;
    return wrap(real_.OpenListedRegular(path), false);
  }
  Result<std::unique_ptr<File>> OpenLockFile(const std::string& path, uint32_t mode) override {
    if (auto injected = enter(FsOp::kOpenLockFile, path)) return *injected;
    return wrap(real_.OpenLockFile(path, mode), false);
  }
  Result<std::unique_ptr<File>> OpenDirectory(const std::string& path) override {
    if (auto injected = enter(FsOp::kOpenDirectory, path)) return *injected;
    return wrap(real_.OpenDirectory(path), true);
  }
  Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) override {
    if (auto injected = enter(FsOp::kCreateExclusive, path)) return *injected;
    return wrap(real_.CreateExclusive(path, mode), false);
  }
  Result<std::unique_ptr<File>> CreateTemporary(const std::string& directory, std::string_view prefix) override {
    std::string pattern = directory.empty() ? std::string(".") : directory;
    if (pattern.back() != '/') pattern.push_back('/');
    pattern.append(prefix).append("*");
    std::size_t index = 0;
    if (auto injected = enter(FsOp::kCreateTemporary, directory, {}, pattern, &index)) return *injected;
    Result<std::unique_ptr<File>> created = real_.CreateTemporary(directory, prefix);
    if (created) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_[index].target = (*created)->Path();
    }
    return wrap(std::move(created), false);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (auto injected = enter(FsOp::kRename, from, to, from + " " + to)) return *injected;
    return real_.Rename(from, to);
  }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    if (auto injected = enter(FsOp::kRenameNoReplace, from, to, from + " " + to)) return *injected;
    return real_.RenameNoReplace(from, to);
  }
  Status Remove(const std::string& path) override {
    if (auto injected = enter(FsOp::kRemove, path)) return *injected;
    return real_.Remove(path);
  }
  Status RemoveDirectory(const std::string& path) override {
    if (auto injected = enter(FsOp::kRemoveDirectory, path)) return *injected;
    return real_.RemoveDirectory(path);
  }
  Status MakeDirectory(const std::string& path, uint32_t mode) override {
    if (auto injected = enter(FsOp::kMakeDirectory, path)) return *injected;
    return real_.MakeDirectory(path, mode);
  }
  Result<FileInfo> Stat(const std::string& path) override {
    if (auto injected = enter(FsOp::kStat, path)) return *injected;
    return real_.Stat(path);
  }
  Result<FileInfo> StatNoFollow(const std::string& path) override {
    if (auto injected = enter(FsOp::kStatNoFollow, path)) return *injected;
    return real_.StatNoFollow(path);
  }
  Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path) override {
    if (auto injected = enter(FsOp::kListDirectory, path)) return *injected;
    return real_.ListDirectory(path);
  }
  Result<std::vector<DirectoryEntry>> ListDirectoryWithSizes(
      const std::string& path, const std::function<bool(std::string_view)>& wanted) override {
    if (listings() == FsListings::kComposed) return FileSystem::ListDirectoryWithSizes(path, wanted);
    if (auto injected = enter(FsOp::kListDirectory, path)) return *injected;
    return untyped(real_.ListDirectoryWithSizes(path, wanted));
  }
  Result<std::vector<DirectoryEntry>> ListDirectoryForLookups(const std::string& path) override {
    if (listings() == FsListings::kComposed) return FileSystem::ListDirectoryForLookups(path);
    if (auto injected = enter(FsOp::kListDirectory, path)) return *injected;
    return untyped(real_.ListDirectoryForLookups(path));
  }
  Result<std::string> ReadFile(const std::string& path) override {
    if (auto injected = enter(FsOp::kReadFile, path)) return *injected;
    return real_.ReadFile(path);
  }
  // Recorded, and failed, as kReadFile; the real seam maps a large file.
  Result<std::unique_ptr<FileBytes>> ReadFileBytes(const std::string& path) override {
    if (auto injected = enter(FsOp::kReadFile, path)) return *injected;
    return real_.ReadFileBytes(path);
  }
  Result<Capacity> CapacityOf(const std::string& path) override {
    if (auto injected = enter(FsOp::kCapacityOf, path)) return *injected;
    return real_.CapacityOf(path);
  }
  // A local disk's answer, whatever file system the test's folder is on, so
  // that the flushes a test counts do not depend on the machine; see
  // TreatVolumeFlushAs.
  bool VolumeFlushIsDurable(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return volumeFlushDurable_;
  }
  std::optional<DirectoryStamp> TrustedDirectoryStamp(const std::string& path) override {
    DirectoryStamps stamps;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stamps = stamps_;
    }
    if (!stamps || enter(FsOp::kDirectoryStamp, path)) return std::nullopt;
    return stamps(path);
  }
  Result<std::string> WorkingDirectory() override {
    if (auto injected = enter(FsOp::kWorkingDirectory, "")) return *injected;
    return real_.WorkingDirectory();
  }
  Result<bool> IsImmutable(const std::string& path) override {
    if (auto injected = enter(FsOp::kGetFlags, path)) return *injected;
    return real_.IsImmutable(path);
  }
  Status SetImmutable(const std::string& path, bool immutable) override {
    if (auto injected = enter(FsOp::kSetFlags, path)) return *injected;
    return real_.SetImmutable(path, immutable);
  }

 private:
  struct Fault {
    FsOp op;
    int nth;
    bool repeat;
    std::optional<std::string> path;
    int errnoValue;
  };

  class FaultyFile final : public File {
   public:
    FaultyFile(FaultyFileSystem& owner, std::unique_ptr<File> inner, bool directory)
        : owner_(owner), inner_(std::move(inner)), directory_(directory) {}

    Result<std::size_t> Read(char* buffer, std::size_t size) override {
      if (auto injected = owner_.enter(FsOp::kRead, Path())) return *injected;
      return inner_->Read(buffer, size);
    }
    Result<std::size_t> ReadAt(char* buffer, std::size_t size, uint64_t offset) override {
      if (auto injected = owner_.enter(FsOp::kReadAt, Path())) return *injected;
      return inner_->ReadAt(buffer, size, offset);
    }
    Status Write(std::string_view bytes) override {
      if (auto injected = owner_.enter(FsOp::kWrite, Path())) return *injected;
      return inner_->Write(bytes);
    }
    Status Sync() override {
      if (auto injected = owner_.enter(directory_ ? FsOp::kSyncDirectory : FsOp::kSyncFile, Path())) {
        return *injected;
      }
      return inner_->Sync();
    }
    Status SyncVolume() override {
      if (auto injected = owner_.enter(FsOp::kSyncVolume, Path())) return *injected;
      return inner_->SyncVolume();
    }
    void StartWriteBack(uint64_t offset, uint64_t length) override {
      (void)owner_.enter(FsOp::kStartWriteBack, Path(), std::to_string(offset) + "+" + std::to_string(length));
      inner_->StartWriteBack(offset, length);
    }
    Status Chmod(uint32_t mode) override {
      if (auto injected = owner_.enter(FsOp::kChmod, Path())) return *injected;
      return inner_->Chmod(mode);
    }
    Result<FileInfo> Stat() override {
      if (auto injected = owner_.enter(FsOp::kFileStat, Path())) return *injected;
      return inner_->Stat();
    }
    Status Close() override {
      // A failed close(2) still releases the descriptor, so the real one is
      // closed either way.
      std::optional<Error> injected = owner_.enter(directory_ ? FsOp::kCloseDirectory : FsOp::kCloseFile, Path());
      Status closed = inner_->Close();
      if (injected) return *injected;
      return closed;
    }
    const std::string& Path() const override { return inner_->Path(); }
    bool IsTerminal() const override { return inner_->IsTerminal(); }
    Result<bool> TryLock() override {
      if (auto injected = owner_.enter(FsOp::kLock, Path())) return *injected;
      return inner_->TryLock();
    }

   private:
    FaultyFileSystem& owner_;
    std::unique_ptr<File> inner_;
    bool directory_;
  };

  static std::string_view opWord(FsOp op) {
    switch (op) {
      case FsOp::kOpenForReading:
      case FsOp::kOpenRegularForReading:
      case FsOp::kOpenListedRegular:
      case FsOp::kOpenDirectory:
        return "open";
      case FsOp::kCreateExclusive:
      case FsOp::kCreateTemporary:
        return "create";
      case FsOp::kRename:
      case FsOp::kRenameNoReplace:
        return "rename";
      case FsOp::kRemove:
        return "remove";
      case FsOp::kRemoveDirectory:
        return "rmdir";
      case FsOp::kMakeDirectory:
        return "mkdir";
      case FsOp::kStat:
      case FsOp::kStatNoFollow:
      case FsOp::kFileStat:
        return "stat";
      case FsOp::kListDirectory:
        return "readdir";
      case FsOp::kReadFile:
      case FsOp::kRead:
      case FsOp::kReadAt:
        return "read";
      case FsOp::kCapacityOf:
        return "statvfs";
      case FsOp::kWorkingDirectory:
        return "getcwd";
      case FsOp::kGetFlags:
        return "getflags";
      case FsOp::kSetFlags:
        return "setflags";
      case FsOp::kOpenLockFile:
        return "open";
      case FsOp::kDirectoryStamp:
        return "stat";
      case FsOp::kLock:
        return "flock";
      case FsOp::kWrite:
        return "write";
      case FsOp::kChmod:
        return "chmod";
      case FsOp::kSyncFile:
      case FsOp::kSyncDirectory:
        return "sync";
      case FsOp::kSyncVolume:
        return "syncfs";
      case FsOp::kStartWriteBack:
        return "sync_file_range";
      case FsOp::kCloseFile:
      case FsOp::kCloseDirectory:
        return "close";
    }
    return "call";
  }

  FsListings listings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listings_;
  }

  // A forwarded listing as kUntyped makes it.
  Result<std::vector<DirectoryEntry>> untyped(Result<std::vector<DirectoryEntry>> listed) const {
    if (listed && listings() == FsListings::kUntyped) {
      for (DirectoryEntry& entry : *listed) {
        if (entry.type != FileInfo::Type::Directory) entry.type = FileInfo::Type::Other;
        entry.listedRegular = false;
      }
    }
    return listed;
  }

  void addFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
  }

  // Records the call and returns the injected error when a fault matches it.
  // errorPath overrides the path named in the message.
  std::optional<Error> enter(FsOp op, const std::string& path, std::string target = {}, std::string_view errorPath = {},
                             std::size_t* index = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (observe_) observe_(op);
    const int count = ++counts_[op];
    if (index != nullptr) *index = calls_.size();
    calls_.push_back(FsCall{op, path, std::move(target)});
    for (const Fault& fault : faults_) {
      if (fault.op != op) continue;
      const bool matches =
          fault.path ? *fault.path == path : (count == fault.nth || (fault.repeat && count > fault.nth));
      if (!matches) continue;
      const std::string_view named = errorPath.empty() ? std::string_view(path) : errorPath;
      std::string context(opWord(op));
      if (!named.empty()) context.append(" ").append(named);
      return Error::FromErrno(fault.errnoValue).Prefixed(context);
    }
    return std::nullopt;
  }

  Result<std::unique_ptr<File>> wrap(Result<std::unique_ptr<File>> opened, bool directory) {
    if (!opened) return opened.error();
    return std::unique_ptr<File>(std::make_unique<FaultyFile>(*this, std::move(*opened), directory));
  }

  FileSystem& real_;
  mutable std::mutex mutex_;
  FsListings listings_ = FsListings::kComposed;
  bool volumeFlushDurable_ = true;
  DirectoryStamps stamps_;
  std::function<void(FsOp)> observe_;
  std::vector<Fault> faults_;
  std::vector<FsCall> calls_;
  std::map<FsOp, int> counts_;
};

}  // namespace brakmor::io
