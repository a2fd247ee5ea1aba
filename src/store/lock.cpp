#include "store/lock.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "base/owned_lock.h"
#include "json/json.h"
#include "store/layout.h"
#include "store/local_process.h"
#include "store/local_repository.h"

namespace brakmor::store {
namespace {

constexpr uint32_t kLockFileMode = 0600;
// A holder record is a few hundred bytes; anything far larger is no record
// and is not read whole.
constexpr std::size_t kLockRecordLimit = std::size_t{64} * 1024;
// Where a stale lock is moved before it is looked at once more and removed.
constexpr std::string_view kStaleLockSuffix = ".stale-";

std::string describeHolder(const lockInformation& holder) {
  return "Prozess " + std::to_string(holder.ProcessID) + " auf " + holder.Hostname + ", seit " +
         formatRFC3339Seconds(holder.AcquiredAt);
}

// A lock file as read through one open descriptor: which file it is and
// what it held. The descriptor stays open, so the inode cannot be handed to
// a new file while this is kept.
struct ReadLock {
  std::unique_ptr<io::File> file;
  io::FileInfo identity;
  std::string bytes;
};

Result<std::string> readBounded(io::File& file) {
  std::string bytes;
  std::vector<char> buffer(4096);
  for (;;) {
    Result<std::size_t> got = file.Read(buffer.data(), buffer.size());
    if (!got) return got.error();
    if (*got == 0) return bytes;
    bytes.append(buffer.data(), *got);
    if (bytes.size() > kLockRecordLimit) return bytes;
  }
}

Result<ReadLock> readLockFile(io::FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<io::File>> opened = fs.OpenRegularForReading(path);
  if (!opened) return opened.error();
  ReadLock lock;
  lock.file = std::move(*opened);
  Result<io::FileInfo> info = lock.file->Stat();
  if (!info) return info.error();
  lock.identity = *info;
  Result<std::string> bytes = readBounded(*lock.file);
  if (!bytes) return bytes.error();
  lock.bytes = std::move(*bytes);
  return lock;
}

bool decodeHolder(const std::string& bytes, lockInformation& holder) {
  return bytes.size() <= kLockRecordLimit && json::jsonUnmarshal(bytes, holder);
}

bool sameFile(const io::FileInfo& a, const io::FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

// What break-lock shows as the holder when something else than a regular
// file stands at the lock's path (or a link leads to one), or "".
std::string describeNonFile(io::FileInfo::Type type) {
  if (type == io::FileInfo::Type::Directory) return "unbekannt (ein Verzeichnis statt einer Sperrdatei)";
  if (type == io::FileInfo::Type::Fifo || type == io::FileInfo::Type::Other) {
    return "unbekannt (eine FIFO oder Sonderdatei statt einer Sperrdatei)";
  }
  return "";
}

// Whether the process seen under the holder's number may be the holder.
bool isHolder(const ProcessSighting& seen, const lockInformation& holder) {
  if (!seen.exists) return false;
  // A process whose start time cannot be read may be the holder.
  if (!seen.startTicks || !seen.state) return true;
  // Another start time: the number was handed to a later process.
  if (*seen.startTicks != holder.StartTicks) return false;
  // A zombie has ended; its files, the lock's among them, are closed.
  return *seen.state != 'Z' && *seen.state != 'X';
}

}  // namespace

lockInformation currentHolder(const ProcessView& view) {
  lockInformation holder;
  holder.ProcessID = currentProcessID();
  holder.Hostname = view.hostName();
  holder.AcquiredAt = Instant::NowUtc();
  holder.BootID = view.bootID();
  holder.PidNamespace = view.pidNamespace();
  holder.StartTicks = view.sight(holder.ProcessID).startTicks.value_or(0);
  return holder;
}

LockHolderState judgeLockHolder(const lockInformation& holder, const ProcessView& view) {
  const std::string host = view.hostName();
  if (host.empty() || holder.Hostname != host) return LockHolderState::OtherHost;
  const std::string boot = view.bootID();
  const int64_t pidNamespace = view.pidNamespace();
  if (!holder.identifiesHolder() || boot.empty() || pidNamespace == 0) {
    // An older record, or a machine that does not say: by number and time.
    return processMayHaveRunSince(view, holder.ProcessID, holder.AcquiredAt) ? LockHolderState::Running
                                                                             : LockHolderState::Ended;
  }
  if (holder.BootID != boot) return LockHolderState::Restarted;
  if (holder.PidNamespace != pidNamespace) {
    // Seen from above, a holder in a namespace below can be told; an ended
    // one there is still no writer's to take over unasked.
    const std::optional<ProcessSighting> seen = view.sightInNamespace(holder.PidNamespace, holder.ProcessID);
    if (!seen) return LockHolderState::OtherNamespace;
    return isHolder(*seen, holder) ? LockHolderState::Running : LockHolderState::Ended;
  }
  return isHolder(view.sight(holder.ProcessID), holder) ? LockHolderState::Running : LockHolderState::Gone;
}

Status LocalRepository::acquireLock() {
  // The exclusive creation stays the one exclusion: a stale lock is only
  // moved out of the way, and then the creation is tried again. Bounded: a
  // lock that keeps reappearing belongs to a writer that got in first.
  std::unique_ptr<io::File> file;
  for (int attempt = 0; file == nullptr; ++attempt) {
    Result<std::unique_ptr<io::File>> created = fileSystem_->CreateExclusive(lockPath(), kLockFileMode);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().Errno() != EEXIST) {
      return created.error().Prefixed("die repository-sperre konnte nicht gesetzt werden");
    }
    if (attempt >= 2) return describeExistingLock();
    Result<bool> cleared = clearStaleLock();
    if (!cleared) return cleared.error();
    if (!*cleared) return describeExistingLock();
  }

  const lockInformation holder = currentHolder();
  // The record only helps whoever finds the lock; the file's existence is the
  // lock, so a failure to fill it is not a failure to lock.
  if (Result<std::string> record = json::jsonMarshalIndent(holder)) (void)file->Write(*record);

  if (Status synced = file->Sync(); !synced) {
    (void)file->Close();
    return synced.error().Prefixed("die repository-sperre konnte nicht gesichert werden");
  }
  // Remembered so that releasing, and every writer before its commit point,
  // can tell this file from one that replaced it.
  if (Result<io::FileInfo> info = file->Stat()) {
    lockIdentity_ = FileIdentity{info->device, info->inode};
    // A second Ctrl-C ends the process before releasing runs; its handler
    // then removes this file itself, where it is a file of this machine's
    // (a lock object in a pool stays for the next writer to take over).
    if (lockPath().starts_with(kPathSeparator)) rememberOwnedLock(lockPath(), info->device, info->inode);
  }
  lockHandle_ = std::move(file);
  return Ok();
}

Result<bool> LocalRepository::clearStaleLock() {
  Result<ReadLock> judged = readLockFile(*fileSystem_, lockPath());
  if (!judged) {
    // Released meanwhile: the creation may be tried again.
    return judged.error().Errno() == ENOENT;
  }
  lockInformation holder;
  if (!decodeHolder(judged->bytes, holder) || judgeLockHolder(holder) != LockHolderState::Gone) return false;

  // Moved to a name of this process's own first, so that of two writers
  // taking over at once only one gets the file; then looked at once more: the
  // file moved must be the one judged (the descriptor held open keeps its
  // inode from being reused), not a lock a faster writer has just created.
  const std::string stale = lockPath() + std::string(kStaleLockSuffix) + std::to_string(currentProcessID()) + "-" +
                            std::to_string(judged->identity.inode);
  if (Status moved = fileSystem_->RenameNoReplace(lockPath(), stale); !moved) {
    if (moved.error().Errno() == ENOENT) return true;
    return moved.error().Prefixed("die sperre eines beendeten vorgangs konnte nicht übernommen werden");
  }
  Result<io::FileInfo> movedInfo = fileSystem_->StatNoFollow(stale);
  Result<std::string> movedBytes = fileSystem_->ReadFile(stale);
  const bool same = movedInfo && movedBytes && sameFile(*movedInfo, judged->identity) && *movedBytes == judged->bytes;
  if (!same) {
    // Another writer's fresh lock: it goes back at once. Should a third have
    // created one in the instant between, the fresh lock's holder finds its
    // lock gone at its next check and stops there.
    if (Status back = fileSystem_->RenameNoReplace(stale, lockPath()); !back) {
      logger_.Error("eine fremde sperre liess sich nicht an ihren platz zurücklegen",
                    {{"path", stale}, {"error", back.error()}});
    }
    return false;
  }
  if (Status removed = fileSystem_->Remove(stale); !removed && removed.error().Errno() != ENOENT) {
    logger_.Warn("die verschobene sperre eines beendeten vorgangs liess sich nicht entfernen",
                 {{"path", stale}, {"error", removed.error()}});
  }
  logger_.Warn("die sperre eines beendeten vorgangs wird übernommen",
               {{"process_id", holder.ProcessID},
                {"hostname", holder.Hostname},
                {"acquired_at", formatRFC3339Seconds(holder.AcquiredAt)},
                {"path", lockPath()}});
  return true;
}

Error LocalRepository::describeExistingLock() const {
  Result<std::string> bytes = fileSystem_->ReadFile(lockPath());
  lockInformation holder;
  if (!bytes || !decodeHolder(*bytes, holder)) return ErrRepositoryLocked;
  // Left behind by a process of this machine that has ended: nobody is
  // writing, and the way out is not obvious from the refusal alone.
  if (lockBlocksForNothing(judgeLockHolder(holder))) {
    logger_.Warn("der prozess, der die sperre gesetzt hat, läuft nicht mehr; break-lock gibt die sperre frei",
                 {{"process_id", holder.ProcessID}, {"path", lockPath()}});
  }
  return Error(ErrRepositoryLocked).Detail(" (" + describeHolder(holder) + ")");
}

Status LocalRepository::checkLockHeld() const {
  if (lockHandle_ == nullptr) return Error(ErrLockLost).Detail(": " + lockPath());
  // Without the identity from taking it, the lock cannot be told from a
  // replacement; release judges such a lock its own too.
  if (!lockIdentity_) return Ok();
  Result<io::FileInfo> atPath = fileSystem_->StatNoFollow(lockPath());
  if (atPath && lockIdentity_->device == atPath->device && lockIdentity_->inode == atPath->inode) return Ok();
  if (!atPath && atPath.error().Errno() != ENOENT) {
    return atPath.error().Prefixed("die repository-sperre konnte nicht geprüft werden");
  }
  return Error(ErrLockLost).Detail(": " + lockPath());
}

Status LocalRepository::releaseLock() {
  if (lockHandle_ == nullptr) return Ok();
  // Forgotten only on the way out: until the file is gone, a second Ctrl-C
  // still removes it.
  struct Forget {
    std::optional<FileIdentity> identity;
    ~Forget() {
      if (identity) forgetOwnedLock(identity->device, identity->inode);
    }
  } forget{lockIdentity_};
  // Someone may have broken this lock meanwhile and another writer taken a
  // new one under the same name: only the file this process created is
  // removed. Looked at before closing: while the handle is open, the file's
  // inode cannot have been handed to a new file.
  Result<io::FileInfo> atPath = fileSystem_->StatNoFollow(lockPath());
  const bool absent = !atPath && atPath.error().Errno() == ENOENT;
  const bool ours =
      atPath && (!lockIdentity_ || (lockIdentity_->device == atPath->device && lockIdentity_->inode == atPath->inode));
  if (Status closed = lockHandle_->Close(); !closed) {
    return closed.error().Prefixed("die repository-sperre konnte nicht geschlossen werden");
  }
  lockHandle_.reset();
  lockIdentity_.reset();
  if (absent) return Ok();
  if (!ours) {
    logger_.Warn("die repository-sperre gehört nicht mehr diesem vorgang und bleibt liegen", {{"path", lockPath()}});
    return Ok();
  }
  if (Status removed = fileSystem_->Remove(lockPath()); !removed && removed.error().Errno() != ENOENT) {
    return removed.error().Prefixed("die repository-sperre konnte nicht entfernt werden");
  }
  return Ok();
}

std::optional<JudgedLock> judgeLockAt(const std::string& repositoryPath, io::FileSystem& fs, const ProcessView& view) {
  Result<std::string> bytes = fs.ReadFile(joinPath(repositoryPath, kLockFileName));
  lockInformation holder;
  if (!bytes || !decodeHolder(*bytes, holder)) return std::nullopt;
  return JudgedLock{describeHolder(holder), judgeLockHolder(holder, view)};
}

Status checkLockHolderEnded(const std::string& repositoryPath, io::FileSystem& fs, const ProcessView& view) {
  Result<std::string> bytes = fs.ReadFile(joinPath(repositoryPath, kLockFileName));
  lockInformation holder;
  if (!bytes || !decodeHolder(*bytes, holder)) return Ok();
  const LockHolderState state = judgeLockHolder(holder, view);
  if (state == LockHolderState::Running) {
    return Error::Plain("die sperre gehört dem prozess " + std::to_string(holder.ProcessID) +
                        " auf diesem rechner, der noch läuft; beenden Sie diesen vorgang zuerst (er gibt die sperre "
                        "dabei selbst frei)");
  }
  if (state == LockHolderState::OtherNamespace) {
    return Error::Plain("die sperre gehört dem prozess " + std::to_string(holder.ProcessID) +
                        " auf diesem rechner, aber in einem anderen pid-namensraum (etwa einem container); ob er noch "
                        "läuft, lässt sich von hier aus nicht feststellen. Rufen Sie break-lock in diesem namensraum "
                        "auf, oder entfernen Sie " +
                        joinPath(repositoryPath, kLockFileName) +
                        " von hand, wenn Sie sicher sind, dass der vorgang beendet ist");
  }
  return Ok();
}

Status BreakLock(const std::string& repositoryPath, io::FileSystem& fs) {
  const std::string path = joinPath(repositoryPath, kLockFileName);
  // A directory in the lock's place goes only when empty: what it holds is
  // not this program's to throw away.
  Result<io::FileInfo> info = fs.StatNoFollow(path);
  const bool directory = info && info->type == io::FileInfo::Type::Directory;
  if (Status removed = directory ? fs.RemoveDirectory(path) : fs.Remove(path);
      !removed && removed.error().Errno() != ENOENT) {
    return removed.error().Prefixed("die repository-sperre konnte nicht entfernt werden");
  }
  return Ok();
}

Result<std::string> ReadLockHolder(const std::string& repositoryPath, io::FileSystem& fs) {
  const std::string path = joinPath(repositoryPath, kLockFileName);
  // Something else in the lock's place is never opened: a FIFO would block
  // the read.
  Result<io::FileInfo> info = fs.StatNoFollow(path);
  if (info) {
    if (std::string other = describeNonFile(info->type); !other.empty()) return other;
  }
  Result<std::string> bytes = fs.ReadFile(path);
  if (!bytes) {
    // A dangling link locks as a file does.
    if (bytes.error().Errno() == ENOENT && !info) return std::string();
    if (bytes.error().Errno() == ENOENT || bytes.error().Errno() == io::kErrNotRegularFile) {
      return std::string("unbekannt (ein Verweis statt einer Sperrdatei)");
    }
    return bytes.error().Prefixed("die repository-sperre konnte nicht gelesen werden");
  }
  lockInformation holder;
  if (!decodeHolder(*bytes, holder)) return std::string("unlesbare Sperrdatei");
  return describeHolder(holder);
}

}  // namespace brakmor::store
