// Durable writes: the only way the repository store puts a file in place or
// creates a directory (the lock file excepted).
//
// writeFileAtomically writes into a temporary ".tmp-<number>" file beside the
// target, flushes it, renames it over the target and flushes the directory, so
// a reader sees the old file or the new one, never a mixture, and success means
// the new content is on stable storage. It creates no directories.
//
// What survives a failure:
// - before the rename: the target is untouched (old content or absent) and the
//   temporary file is gone;
// - when only the final directory flush fails: the target already holds the
//   new content, yet the write is reported as failed.
//
// writeNewFileAtomically and PendingFile put a file in place only where
// nothing has its name yet, so of writers racing for one name exactly one
// wins; the others fail with EEXIST and leave no temporary file.
//
// Writers of the same target must otherwise be serialised by the caller;
// writers of different targets never collide. Nothing here logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "io/file_system.h"

namespace brakmor::io {

// Every temporary file of a durable write starts with it; what a dead writer
// left behind is recognised by it.
inline constexpr std::string_view kTemporaryFilePrefix = ".tmp-";
// The bits of every folder ensureDirectory makes.
inline constexpr uint32_t kDirectoryMode = 0700;

// On success path holds exactly data with exactly the permission bits mode.
Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, uint32_t mode);
Status writeFileAtomically(const std::string& path, std::string_view data, uint32_t mode);
// The same with the content given in pieces, written one after the other (a
// write each), so that a large file need not be copied into one buffer first.
Status writeFileAtomically(FileSystem& fs, const std::string& path, std::span<const std::string_view> pieces,
                           uint32_t mode);
// The same with the content made while it is written: produce hands it over
// piece by piece through the writer it is given, so that a document need not
// be held as text at all. A failure produce returns comes back as it is, and
// path stays untouched.
using ContentWriter = std::function<Status(std::string_view)>;
Status writeFileAtomicallyFrom(FileSystem& fs, const std::string& path, uint32_t mode,
                               const std::function<Status(const ContentWriter&)>& produce);

// As writeFileAtomically, but never replaces: when anything has the name path
// (a dangling link included) it fails with EEXIST, path untouched.
Status writeNewFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, uint32_t mode);

// Owns a temporary file and removes it on every way out, unless release()
// says its name has been moved away. Clean-up errors are dropped: the failure
// that led there is the one worth reporting.
class TemporaryFile {
 public:
  TemporaryFile(FileSystem& fs, std::unique_ptr<File> file) : fs_(fs), file_(std::move(file)), path_(file_->Path()) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!armed_) return;
    (void)file_->Close();
    (void)fs_.Remove(path_);
  }

  File& file() { return *file_; }
  // Writes bytes at the end of the file and, for every kWriteBehindStep
  // written, asks the system to start putting them on storage: the flush in
  // Place then waits for the last few steps instead of the whole file.
  Status Write(std::string_view bytes);
  // The writer is done: asks the system to start on whatever Write has not
  // yet handed over, so a later flush of many such files waits less.
  void StartWriteBack();
  static constexpr uint64_t kWriteBehindStep = uint64_t{8} * 1024 * 1024;
  const std::string& path() const { return path_; }
  // The name has been renamed away; nothing is left to remove.
  void release() { armed_ = false; }

 private:
  FileSystem& fs_;
  std::unique_ptr<File> file_;
  std::string path_;
  bool armed_ = true;
};

// A new file written bit by bit under a temporary name beside its target, for
// content too large to hold. Until Place() has moved it, the temporary file is
// removed on every way out, destruction included.
class PendingFile {
 public:
  // Creates prefix + number in the target's directory; the seam's error comes
  // back as it is. umask: what FileSystem::CurrentUmask told the caller.
  static Result<std::unique_ptr<PendingFile>> Create(FileSystem& fs, std::string target, std::string_view prefix,
                                                     std::optional<uint32_t> umask = std::nullopt);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  File& file() { return *file_; }
  // Writes bytes at the end of the file and, for every kWriteBehindStep
  // written, asks the system to start putting them on storage: the flush in
  // Place then waits for the last few steps instead of the whole file.
  Status Write(std::string_view bytes);
  // The writer is done: asks the system to start on whatever Write has not
  // yet handed over, so a later flush of many such files waits less.
  void StartWriteBack();
  static constexpr uint64_t kWriteBehindStep = uint64_t{8} * 1024 * 1024;
  // Gives the file mode, flushes and closes it, moves it to the target unless
  // something has that name (EEXIST; the temporary file is removed), then
  // flushes the directory. Errors carry the same words as writeFileAtomically's.
  Status Place(uint32_t mode);
  // As Place, but replaces whatever has the target's name: for writers that
  // the caller has made the only ones of that name.
  Status PlaceReplacing(uint32_t mode);
  // For writers of many files, who flush the whole volume instead of each
  // file: Seal gives the file mode and closes it without a flush; once the
  // caller has flushed the volume, MoveReplacing moves it to the target,
  // replacing whatever has that name (the caller has made it the only
  // writer of that name), and the caller flushes the volume again before
  // anything may rely on the name.
  Status Seal(uint32_t mode);
  Status MoveReplacing();
  // The file is at the target: a failure of Place after this is the final
  // directory flush.
  bool placed() const { return placed_; }
  const std::string& target() const { return target_; }

 private:
  PendingFile(FileSystem& fs, std::unique_ptr<File> file, std::string target);

  FileSystem& fs_;
  std::unique_ptr<File> file_;
  std::string temporary_;
  std::string target_;
  uint64_t written_ = 0;
  uint64_t writtenBack_ = 0;  // where the next write-back hint starts
  bool placed_ = false;
};

// Flushes a directory's entries to stable storage.
Status syncDirectory(FileSystem& fs, const std::string& path);
Status syncDirectory(const std::string& path);

// What ensureDirectory found and did, for a caller that wants to know.
struct MadeDirectories {
  // The directories it made, top down (also those made before a failure),
  // for a caller that takes them away again when they stay unused.
  std::vector<std::string> created;
  // The device of the file system that holds the directory: that of its
  // nearest existing ancestor when any were made, as a new directory lies
  // where its parent does.
  uint64_t device = 0;
};

// Creates path and every missing parent with bits 0700 whatever the umask, and
// flushes the parent of each directory it created. An existing directory costs
// one metadata query and nothing else.
Status ensureDirectory(FileSystem& fs, const std::string& path, MadeDirectories* made = nullptr);
// As ensureDirectory, but flushes nothing: for a caller that flushes the
// whole volume (or each new directory's parent) before anything relies on
// the new directories.
Status ensureDirectoryUnflushed(FileSystem& fs, const std::string& path, MadeDirectories* made = nullptr);
Status ensureDirectory(const std::string& path);

}  // namespace brakmor::io
