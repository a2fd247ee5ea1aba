/*
 * Puts files in place whole: content goes to a temporary file in the target's directory, which is
 * then moved to the target path. The one-call writers share writeAtomically, while PendingFile
 * spreads the same work over several calls of its owner. Both end in finishTemporary and a flush
 * of the directory, except for the pair Seal and MoveReplacing, which closes and moves without any
 * flush. The directory makers create missing ancestors from the top down, with or without flushing
 * each parent.
 */
#include "io/atomic_file.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"
#include "io/path.h"

namespace brakmor::io {
namespace {

// Picks the final move: kReplace goes through Rename, kNew through RenameNoReplace.
enum class Placement { kReplace, kNew };

// The steps after the content: bits, flush, close, the move to path.
Status finishTemporary(FileSystem& fs, File& file, const std::string& temporary, const std::string& path, uint32_t mode,
                       Placement placement) {
  // Set before the move, so the file never appears at path with the temporary file's bits, and
  // before the flush, so that the flush comes after the last change to the file.
  if (Status s = file.Chmod(mode); !s) {
    return s.error().Prefixed("die dateirechte konnten nicht gesetzt werden");
  }
  // Must precede the move: otherwise a crash could leave path naming a file whose content never
  // reached the disk.
  if (Status s = file.Sync(); !s) {
    return s.error().Prefixed("die daten konnten nicht dauerhaft gesichert werden");
  }
  // Closed before the move, so an error that shows up only on closing still keeps the file away
  // from path.
  if (Status s = file.Close(); !s) {
    return s.error().Prefixed("die temporäre datei konnte nicht geschlossen werden");
  }
  Status moved = placement == Placement::kReplace ? fs.Rename(temporary, path) : fs.RenameNoReplace(temporary, path);
  if (!moved) return moved.error().Prefixed("die datei konnte nicht an ihren platz gebracht werden");
  return Ok();
}

Status writeAtomically(FileSystem& fs, const std::string& path, uint32_t mode, Placement placement,
                       const std::function<Status(const ContentWriter&)>& produce) {
  // The temporary file lives beside its target because a rename cannot cross file systems; it also
  // means a single directory needs flushing afterwards.
  const std::string directory = parentDirectory(path);
  Result<std::unique_ptr<File>> created = fs.CreateTemporary(directory, kTemporaryFilePrefix);
  if (!created) return created.error().Prefixed("die temporäre datei konnte nicht angelegt werden");
  TemporaryFile temporary(fs, std::move(*created));

  // Refers to the local temporary, so produce may use it only during its own call and must not
  // keep it.
  const ContentWriter write = [&temporary](std::string_view piece) -> Status {
    if (Status s = temporary.file().Write(piece); !s) {
      return s.error().Prefixed("die daten konnten nicht geschrieben werden");
    }
    return Ok();
  };
  // An error from produce goes back unchanged, and path has not been touched yet.
  if (Status s = produce(write); !s) return s;
  if (Status s = finishTemporary(fs, temporary.file(), temporary.path(), path, mode, placement); !s) return s;
  // After the move the temporary name is gone, so it is given up before the directory flush. If
  // that flush fails, the caller gets an error although the new file already stands at path.
  temporary.release();
  return syncDirectory(fs, directory);
}

Status writeAtomically(FileSystem& fs, const std::string& path, std::span<const std::string_view> pieces, uint32_t mode,
                       Placement placement) {
  return writeAtomically(fs, path, mode, placement, [pieces](const ContentWriter& write) -> Status {
    for (std::string_view piece : pieces) {
      if (Status s = write(piece); !s) return s;
    }
    return Ok();
  });
}

}  // namespace

Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, uint32_t mode) {
  // A span of one over the parameter itself, which is valid because all writing ends before this
  // call returns.
  return writeAtomically(fs, path, std::span(&data, 1), mode, Placement::kReplace);
}

Status writeFileAtomically(FileSystem& fs, const std::string& path, std::span<const std::string_view> pieces,
                           uint32_t mode) {
  return writeAtomically(fs, path, pieces, mode, Placement::kReplace);
}

Status writeFileAtomicallyFrom(FileSystem& fs, const std::string& path, uint32_t mode,
                               const std::function<Status(const ContentWriter&)>& produce) {
  return writeAtomically(fs, path, mode, Placement::kReplace, produce);
}

Status writeNewFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, uint32_t mode) {
  return writeAtomically(fs, path, std::span(&data, 1), mode, Placement::kNew);
}

Result<std::unique_ptr<PendingFile>> PendingFile::Create(FileSystem& fs, std::string target, std::string_view prefix,
                                                         std::optional<uint32_t> umask) {
  // A given umask, even 0, selects the umask variant; only std::nullopt takes the plain one.
  Result<std::unique_ptr<File>> created = umask ? fs.CreateTemporaryUnderUmask(parentDirectory(target), prefix, *umask)
                                                : fs.CreateTemporary(parentDirectory(target), prefix);
  if (!created) return created.error();
  return std::unique_ptr<PendingFile>(new PendingFile(fs, std::move(*created), std::move(target)));
}

// The path is read through file_ because the parameter has been moved from by then, so file_ must
// be declared before temporary_ in the class.
PendingFile::PendingFile(FileSystem& fs, std::unique_ptr<File> file, std::string target)
    : fs_(fs), file_(std::move(file)), temporary_(file_->Path()), target_(std::move(target)) {}

PendingFile::~PendingFile() {
  // Once placed, the temporary name no longer belongs to this object. Otherwise the unfinished
  // file is closed and removed, and errors are dropped because a destructor cannot report them.
  if (placed_) return;
  (void)file_->Close();
  (void)fs_.Remove(temporary_);
}

Status PendingFile::Write(std::string_view bytes) {
  if (Status s = file_->Write(bytes); !s) return s;
  written_ += bytes.size();
  if (written_ - writtenBack_ >= kWriteBehindStep) {
    // Rounded down to a whole step. With a step of 100, 250 written and 100 handed on, upTo is
    // 200: the range from 100 to 200 goes out and 50 bytes wait. As at least one step is pending
    // here, upTo always lies beyond writtenBack_, even if StartWriteBack left that off a step
    // boundary.
    const uint64_t upTo = written_ - written_ % kWriteBehindStep;
    file_->StartWriteBack(writtenBack_, upTo - writtenBack_);
    writtenBack_ = upTo;
  }
  return Ok();
}

// Hands on the tail that Write holds back below a full step. No result is looked at, so durability
// still rests on the Sync in finishTemporary.
void PendingFile::StartWriteBack() {
  if (written_ == writtenBack_) return;
  file_->StartWriteBack(writtenBack_, written_ - writtenBack_);
  writtenBack_ = written_;
}

Status PendingFile::Place(uint32_t mode) {
  if (Status s = finishTemporary(fs_, *file_, temporary_, target_, mode, Placement::kNew); !s) return s;
  // Set before the directory flush: if that fails, the file already stands at its target and the
  // destructor has nothing to clean up.
  placed_ = true;
  return syncDirectory(fs_, parentDirectory(target_));
}

Status PendingFile::PlaceReplacing(uint32_t mode) {
  if (Status s = finishTemporary(fs_, *file_, temporary_, target_, mode, Placement::kReplace); !s) return s;
  placed_ = true;
  return syncDirectory(fs_, parentDirectory(target_));
}

// Sets the bits and closes, but does not flush the content. No Write may follow; the move is left
// to MoveReplacing.
Status PendingFile::Seal(uint32_t mode) {
  // The temporary file has had kTemporaryFileMode since its creation.
  if (mode != kTemporaryFileMode) {
    if (Status s = file_->Chmod(mode); !s) return s.error().Prefixed("die dateirechte konnten nicht gesetzt werden");
  }
  if (Status s = file_->Close(); !s) return s.error().Prefixed("die temporäre datei konnte nicht geschlossen werden");
  return Ok();
}

// Does not flush the directory, so a caller that needs the move to be durable calls syncDirectory
// itself. After a failed move placed_ stays false and the destructor still removes the temporary
// file.
Status PendingFile::MoveReplacing() {
  if (Status moved = fs_.Rename(temporary_, target_); !moved) {
    return moved.error().Prefixed("die datei konnte nicht an ihren platz gebracht werden");
  }
  placed_ = true;
  return Ok();
}

Status writeFileAtomically(const std::string& path, std::string_view data, uint32_t mode) {
  return writeFileAtomically(DefaultFileSystem(), path, data, mode);
}

// A new or renamed entry is stored in the directory, not in the file, so flushing the file alone
// does not make its name durable.
Status syncDirectory(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> opened = fs.OpenDirectory(path);
  if (!opened) return opened.error().Prefixed("das verzeichnis konnte nicht geöffnet werden");
  std::unique_ptr<File> directory = std::move(*opened);
  // The result is kept rather than returned at once, so the directory is closed on failure too.
  Status synced = directory->Sync();
  (void)directory->Close();  // nothing was written through it; only the flush counts
  if (!synced) return synced.error().Prefixed("das verzeichnis konnte nicht dauerhaft gesichert werden");
  return Ok();
}

Status syncDirectory(const std::string& path) { return syncDirectory(DefaultFileSystem(), path); }

namespace {

// With only /a present, /a/b/c is collected as /a/b/c, /a/b and then created in reverse. made is
// filled along the way, so after a failure it still lists what was created before it.
Status makeDirectories(FileSystem& fs, const std::string& path, bool flushEach, MadeDirectories* made) {
  const auto failed = [&path](const Error& cause) {
    return cause.Prefixed("das verzeichnis " + quote(path) + " konnte nicht angelegt werden");
  };

  // Climb to the nearest existing ancestor, remembering what is missing. Any
  // failed query counts as missing: the mkdir below then names the real cause.
  std::vector<std::string> missing;
  std::string current = withoutTrailingSeparators(path);
  for (;;) {
    Result<FileInfo> info = fs.Stat(current);
    if (info) {
      // Something other than a directory in the way fails here, before anything has been created.
      if (info->type != FileInfo::Type::Directory)
        return failed(Error::FromErrno(ENOTDIR).Prefixed("mkdir " + current));
      if (made != nullptr) made->device = info->device;
      break;
    }
    // Taken before current is moved into the list.
    std::string parent = parentDirectory(current);
    missing.push_back(std::move(current));
    // Without this stop the climb would never end, as the parent of the topmost path is that path
    // itself.
    if (parent == missing.back()) break;  // "/" or "." itself: mkdir reports why
    current = std::move(parent);
  }

  // Create top down. A new directory entry is durable only once its parent is
  // flushed, so each directory this call made is followed by that flush.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Status madeOne = fs.MakeDirectory(*it, kDirectoryMode); !madeOne) {
      // Accepted only if a directory really stands there now; otherwise the mkdir error is
      // reported. A directory made by someone else stays out of made->created.
      if (madeOne.error().Errno() == EEXIST) {
        // Another writer was quicker; its creator owns the flush.
        Result<FileInfo> info = fs.Stat(*it);
        if (info && info->type == FileInfo::Type::Directory) continue;
      }
      return failed(madeOne.error());
    }
    // Recorded before the flush, so a directory whose flush fails is still listed.
    if (made != nullptr) made->created.push_back(*it);
    if (!flushEach) continue;
    if (Status synced = syncDirectory(fs, parentDirectory(*it)); !synced) return failed(synced.error());
  }
  return Ok();
}

}  // namespace

Status ensureDirectory(FileSystem& fs, const std::string& path, MadeDirectories* made) {
  return makeDirectories(fs, path, true, made);
}

// The flushes are left to the caller, who can learn from made->created which directories are new
// and so whose parents still need one.
Status ensureDirectoryUnflushed(FileSystem& fs, const std::string& path, MadeDirectories* made) {
  return makeDirectories(fs, path, false, made);
}

Status ensureDirectory(const std::string& path) { return ensureDirectory(DefaultFileSystem(), path); }

}  // namespace brakmor::io
