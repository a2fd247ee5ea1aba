// The file-system seam of the repository store.
//
// Every system call the store makes goes through FileSystem, so a test can
// hand in a seam that fails any single call (see tests/support/
// faulty_file_system.h) and the rest of the code never sees a file
// descriptor. DefaultFileSystem() is the real one, a thin layer over POSIX.
//
// What a caller must know:
// - Errors of the real seam read "<op> <path>: <cause>" (for example
//   "open /x/y: no such file or directory") and keep the errno, so callers test
//   Error::Errno() against ENOENT or EEXIST instead of parsing text.
// - A File owns its descriptor and closes it on destruction, dropping any
//   failure; call Close() to see whether closing worked. Close() is idempotent;
//   every other operation on a closed File fails with EBADF.
// - Permission bits passed to the creating calls are the bits the new file or
//   directory gets, whatever the process umask.
// - Only regular files are read by name (ReadFile, OpenRegularForReading,
//   OpenListedRegular):
//   anything else -- a directory, FIFO, socket or device, or a link to one --
//   fails with kErrNotRegularFile, "open <path>: keine reguläre datei", and is
//   never opened in a way that could block, nor (but for a name swapped
//   after its listing, see OpenListedRegular) act on a device.
// - Files and FileSystem objects are not synchronised; DefaultFileSystem()
//   itself keeps no state and may be used from several threads.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brakmor::io {

// What errors call the standard streams in place of a path.
inline constexpr std::string_view kStandardInputName = "<standardeingabe>";
inline constexpr std::string_view kStandardOutputName = "<standardausgabe>";

// The errno of a refusal to read something that is not a regular file.
inline constexpr int kErrNotRegularFile = ENODEV;

struct FileInfo {
  // Other: a socket or a device.
  enum class Type { Regular, Directory, Symlink, Fifo, Other };
  Type type = Type::Other;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits only (07777)
  // Which file this is: equal pairs are the same file.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// What a directory's own metadata says about its list of names, from one
// stat on a file system that keeps it up to date: adding, removing or
// renaming an entry there sets the directory's modification and change
// times, so an equal stamp taken later means the names are as they were --
// unless the change fell within the same tick of the file system's clock
// (granularity), which the caller must rule out by the times themselves.
struct DirectoryStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanoseconds = 0;  // since the Unix epoch
  int64_t changedNanoseconds = 0;
  // Two changes closer together than this may carry the same times.
  std::chrono::nanoseconds granularity{0};
};

struct DirectoryEntry {
  std::string name;
  FileInfo::Type type = FileInfo::Type::Other;  // the entry's own type; links are not followed
  // Only from ListDirectoryWithSizes: the size, when it was asked for and
  // the entry could be described.
  std::optional<int64_t> size = std::nullopt;
  // Only from the real file system's ListDirectoryForLookups: the listing
  // itself named the entry a regular file (neither a link nor a type it had
  // to look up) in a folder whose names can be looked up, so a Stat of the
  // entry's path finds that file as the listing saw it. False wherever a
  // file system cannot say as much; a caller then asks Stat.
  bool listedRegular = false;
};

// The volume's size and the bytes the calling user may still write.
struct Capacity {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
};

// The bits of every file FileSystem::CreateTemporary makes.
inline constexpr uint32_t kTemporaryFileMode = 0600;

// An open file or directory.
class File {
 public:
  virtual ~File() = default;

  // Up to size bytes; 0 only at the end of the file.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Up to size bytes from offset, leaving the position Read goes on from
  // untouched; 0 only at or past the end of the file.
  virtual Result<std::size_t> ReadAt(char* buffer, std::size_t size, uint64_t offset) = 0;
  // All bytes, or an error (short writes are continued, not reported).
  virtual Status Write(std::string_view bytes) = 0;
  // Flushes content and metadata to stable storage; works on directories too.
  virtual Status Sync() = 0;
  // Flushes everything written to the file system that holds this file, its
  // directories included (syncfs): one call makes a batch of new files and
  // names durable where a flush of each would cost one disk round trip apiece.
  virtual Status SyncVolume() = 0;
  // Asks the system to start writing [offset, offset + length) of this file
  // to storage now, without waiting (length 0: to the end). Only a hint, so
  // that the flush at the end of a long write finds little left to do; it
  // guarantees nothing and never fails, Sync alone makes bytes durable.
  virtual void StartWriteBack(uint64_t offset, uint64_t length) = 0;
  virtual Status Chmod(uint32_t mode) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Status Close() = 0;
  virtual const std::string& Path() const = 0;
  // Whether the file is a terminal, where container bytes have no place.
  // The default knows none.
  virtual bool IsTerminal() const { return false; }
  // Takes the advisory lock of the file (flock, exclusive) without waiting:
  // true when this file now holds it, false when another open file does.
  // The lock goes with the file's Close. The default fails with ENOTSUP.
  virtual Result<bool> TryLock();
};

// A regular file's bytes, read whole or mapped from the file. A reader that
// has passed a range may say so with letGo: a mapped file gives those pages
// back to the system and they stay readable (read again from the file when
// touched), so a long document need not be resident whole at once.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  virtual std::string_view bytes() const = 0;
  virtual void letGo(std::size_t begin, std::size_t end) const = 0;
  // Ok while every byte bytes() showed was the file's. A mapped page that
  // the system could not fill (the file was cut short, the disk failed)
  // reads as zeros instead of ending the process, and from then on this is
  // the read error "read <path>: input/output error": a caller asks it
  // after reading and then discards whatever it made of the bytes.
  virtual Status intact() const { return Ok(); }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Any file, opened as it is (a FIFO blocks until a writer comes); for
  // container files named by the user.
  virtual Result<std::unique_ptr<File>> OpenForReading(const std::string& path) = 0;
  // A file named by the user as input, opened as it is but without waiting:
  // a FIFO opens at once, with or without a writer. Its reads end with
  // ErrCanceled once cancel is cancelled, also while they wait for a writer
  // or for bytes (a pipe that stalls), within a fraction of a second. The
  // default opens with OpenForReading and reads without looking at cancel.
  virtual Result<std::unique_ptr<File>> OpenInput(const std::string& path, const Context& cancel);
  // The process's standard input as an input of OpenInput's kind (reads stop
  // on cancel), on a descriptor of its own: closing it leaves standard input
  // open. Reads go on from where standard input stands, so ReadAt and a
  // regular file's size do not describe what this process reads; callers
  // read it once, front to back. Its Path() is kStandardInputName. The
  // default has none and fails with EBADF.
  virtual Result<std::unique_ptr<File>> OpenStandardInput(const Context& cancel);
  // The process's standard output for writing, on a descriptor of its own.
  // A write to a pipe whose reader has gone fails with EPIPE (the program
  // ignores SIGPIPE). Its Path() is kStandardOutputName. The default has
  // none and fails with EBADF.
  virtual Result<std::unique_ptr<File>> OpenStandardOutput();
  // A regular file, links followed. The type is checked before opening, the
  // open never waits, and the opened file is checked again in case the name
  // was swapped meanwhile; anything else fails with kErrNotRegularFile.
  virtual Result<std::unique_ptr<File>> OpenRegularForReading(const std::string& path) = 0;
  // As OpenRegularForReading, for a file a listing just named a regular file
  // (DirectoryEntry::listedRegular): the type is not asked before opening,
  // which spares a lookup per file. The open still never waits, and the
  // opened file is checked, so a name swapped since the listing -- for a
  // folder, a FIFO, a device -- still fails with kErrNotRegularFile (a
  // device may then have been opened once). The default is
  // OpenRegularForReading.
  virtual Result<std::unique_ptr<File>> OpenListedRegular(const std::string& path);
  // A regular file that only serves its lock (File::TryLock), created with
  // mode when absent; a link is not followed. The default fails with
  // ENOTSUP.
  virtual Result<std::unique_ptr<File>> OpenLockFile(const std::string& path, uint32_t mode);
  // A directory opened only to be flushed with Sync().
  virtual Result<std::unique_ptr<File>> OpenDirectory(const std::string& path) = 0;
  // A new file for writing; fails with EEXIST when any file of that name
  // exists (a dangling link included). Serves the lock file.
  virtual Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) = 0;
  // A new file named prefix + random decimal number in directory, readable and
  // writable by the owner only (kTemporaryFileMode); a clash draws another
  // number. Its name is File::Path().
  virtual Result<std::unique_ptr<File>> CreateTemporary(const std::string& directory, std::string_view prefix) = 0;
  // The process umask as it is now, read without changing it; none where
  // the system does not tell (the default). For writers of many files: asked
  // once and handed to the two calls below, it spares each new file or
  // folder the call that sets its bits again, where the umask kept them all.
  virtual std::optional<uint32_t> CurrentUmask();
  // CreateTemporary and MakeDirectory for a caller that read umask from
  // CurrentUmask and has not changed it since; the bits come out the same.
  // The defaults ignore umask.
  virtual Result<std::unique_ptr<File>> CreateTemporaryUnderUmask(const std::string& directory, std::string_view prefix,
                                                                  uint32_t umask);
  virtual Status MakeDirectoryUnderUmask(const std::string& path, uint32_t mode, uint32_t umask);
  // Replaces a file at to.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Moves from to to only when nothing has the name to, a dangling link
  // included; otherwise fails with EEXIST and changes nothing. Where the file
  // system cannot rename without replacing, the file is linked to the new
  // name and the old name removed; should that removal fail, the new name is
  // taken away again, so a failure never leaves the file at to.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // A file or link, not a directory.
  virtual Status Remove(const std::string& path) = 0;
  // Remove for a caller removing many files, which may still run when it
  // returns where each removal is a round trip (an object store); a file
  // already gone meanwhile is no failure there. FinishRemovals waits for
  // those begun under path's file system and gives the first failure. The
  // defaults remove at once and have nothing to wait for.
  virtual Status RemoveSoon(const std::string& path);
  virtual Status FinishRemovals(const std::string& path);
  // An empty directory, never a link to one; anything in it fails with
  // ENOTEMPTY (or EEXIST) and changes nothing. The default removes nothing
  // and fails with ENOTSUP.
  virtual Status RemoveDirectory(const std::string& path);
  // One level; an existing name fails with EEXIST.
  virtual Status MakeDirectory(const std::string& path, uint32_t mode) = 0;
  // Follows links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Describes a link itself.
  virtual Result<FileInfo> StatNoFollow(const std::string& path) = 0;
  // Sorted by name in byte order, without "." and "..".
  virtual Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path) = 0;
  // As ListDirectory, and describes (without following links) each entry
  // that is not a directory and whose name `wanted` accepts; an entry that
  // cannot be described has no size. The real file system describes entries
  // relative to the open directory, sparing a path lookup per entry: this is
  // what makes a walk over millions of chunk files cheap. The default does
  // it with ListDirectory and StatNoFollow.
  virtual Result<std::vector<DirectoryEntry>> ListDirectoryWithSizes(
      const std::string& path, const std::function<bool(std::string_view)>& wanted);
  // As ListDirectory, for a caller that would otherwise look up each entry
  // by path: sets listedRegular where the listing vouches for a regular
  // file, which spares those lookups, and gives the size of an entry (not a
  // directory) that it had to look up itself to learn its type. The default
  // is ListDirectory, which vouches for nothing.
  virtual Result<std::vector<DirectoryEntry>> ListDirectoryForLookups(const std::string& path);
  // The whole regular file (see OpenRegularForReading), read until its end
  // whatever size it claimed.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The bytes ReadFile gives, with the same errors. The real file system maps
  // a large file instead of copying it; should the file shrink meanwhile (or
  // a page fail to read), FileBytes::intact() says so. The default holds
  // what ReadFile returns.
  virtual Result<std::unique_ptr<FileBytes>> ReadFileBytes(const std::string& path);
  // The volume that holds path.
  virtual Result<Capacity> CapacityOf(const std::string& path) = 0;
  // Whether File::SyncVolume on the file system that holds path makes what was
  // written there durable on its storage. False where that flush ends at a
  // client (FUSE file systems such as GlusterFS's, network shares: they pass
  // on only the flush of each file) or where the file system cannot be told;
  // writers then flush each file and folder instead. The default knows none.
  virtual bool VolumeFlushIsDurable(const std::string& path);
  // The stamp of directory path (links followed, as a listing follows
  // them), only on file systems whose directory times this machine keeps
  // itself (ext4, XFS, Btrfs, F2FS, tmpfs); none on any other (FUSE such as
  // GlusterFS's, NFS, CIFS, overlays, unknown types), where another client
  // may change names without the times saying so, and none when the
  // directory cannot be asked. The default vouches for nothing.
  virtual std::optional<DirectoryStamp> TrustedDirectoryStamp(const std::string& path);
  // The absolute path of the process's working directory.
  virtual Result<std::string> WorkingDirectory() = 0;
  // For a path that names a store of its own instead of a folder
  // ("rados:<pool>[/<namespace>]", see object_file_system.h): the store,
  // opened, under the name its paths begin with; or why it cannot be
  // opened. None for a path of the file system (the default).
  virtual std::optional<Result<std::string>> StoreRoot(std::string_view path);
  // A caller about to Stat each of paths says so: where every query is a
  // round trip (an object store) they are asked all at once, and each
  // path's next Stat is answered from that. The default does nothing.
  virtual void AnticipateStats(const std::vector<std::string>& paths);
  // Whether that is worth a caller's while here.
  virtual bool StatsAreRoundTrips(const std::string& path);
  // Whether a temporary file here is held in memory until it is renamed (an
  // object store): writers of many files then bound what they hold unplaced.
  // The default holds nothing.
  virtual bool HoldsTemporaryFilesInMemory(const std::string& path);
  // The immutable attribute of a regular file (FS_IMMUTABLE_FL, chattr +i):
  // while it is set, no process without CAP_LINUX_IMMUTABLE may change,
  // rename or remove the file. Links are not followed: a link fails with
  // ELOOP, anything else that is no regular file with kErrNotRegularFile. A
  // file system without such attributes fails with an errno for which
  // attributesUnsupported holds; setting it without the privilege fails with
  // EPERM. The defaults know no attributes.
  virtual Result<bool> IsImmutable(const std::string& path);
  // Sets or lifts the attribute; a file that has it as asked is left alone.
  virtual Status SetImmutable(const std::string& path, bool immutable);
};

// The errno of a file system that keeps no file attributes at all (tmpfs of
// old kernels, most FUSE and network file systems).
inline bool attributesUnsupported(int error) {
  return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// The real seam, one instance for the whole process: the platform's file
// system, and the object stores that paths beginning "rados:" name.
FileSystem& DefaultFileSystem();
// The platform's file system alone.
FileSystem& PlatformFileSystem();
// Closes the object stores DefaultFileSystem opened, waiting for their
// writes; for the end of the process.
void CloseObjectStores();

}  // namespace brakmor::io
