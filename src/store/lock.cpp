#include "store/lock.h"

#include <cerrno>
#include <optional>

#include "base/owned_lock.h"
#include "json/json.h"
#include "store/layout.h"
#include "store/local_process.h"
#include "store/local_repository.h"

namespace brakmor::store {
namespace {

constexpr uint32_t kLockFileMode = 0600;

std::string describeHolder(const lockInformation& holder) {
  return "Prozess " + std::to_string(holder.ProcessID) + " auf " + holder.Hostname + ", seit " +
         formatRFC3339Seconds(holder.AcquiredAt);
}

}  // namespace

Status LocalRepository::acquireLock() {
  Result<std::unique_ptr<io::File>> created = fileSystem_->CreateExclusive(lockPath(), kLockFileMode);
  if (!created) {
    if (created.error().Errno() == EEXIST) return describeExistingLock();
    return created.error().Prefixed("die repository-sperre konnte nicht gesetzt werden");
  }
  std::unique_ptr<io::File> file = std::move(*created);

  lockInformation holder;
  holder.ProcessID = currentProcessID();
  holder.Hostname = localHostName();
  holder.AcquiredAt = Instant::NowUtc();
  // The record only helps whoever finds the lock; the file's existence is the
  // lock, so a failure to fill it is not a failure to lock.
  if (Result<std::string> record = json::jsonMarshalIndent(holder)) (void)file->Write(*record);

  if (Status synced = file->Sync(); !synced) {
    (void)file->Close();
    return synced.error().Prefixed("die repository-sperre konnte nicht gesichert werden");
  }
  // Remembered so that releasing can tell this file from one that replaced it.
  if (Result<io::FileInfo> info = file->Stat()) {
    lockIdentity_ = FileIdentity{info->device, info->inode};
    // A second Ctrl-C ends the process before releasing runs; its handler
    // then removes this file itself.
    rememberOwnedLock(lockPath(), info->device, info->inode);
  }
  lockHandle_ = std::move(file);
  return Ok();
}

Error LocalRepository::describeExistingLock() const {
  Result<std::string> bytes = fileSystem_->ReadFile(lockPath());
  lockInformation holder;
  if (!bytes || !json::jsonUnmarshal(*bytes, holder)) return ErrRepositoryLocked;
  // Left behind by a process of this machine that has ended: nobody is
  // writing, and the way out is not obvious from the refusal alone.
  const std::string host = localHostName();
  if (!host.empty() && holder.Hostname == host && !processMayHaveRunSince(holder.ProcessID, holder.AcquiredAt)) {
    logger_.Warn("der prozess, der die sperre gesetzt hat, läuft nicht mehr; break-lock gibt die sperre frei",
                 {{"process_id", holder.ProcessID}, {"path", lockPath()}});
  }
  return Error(ErrRepositoryLocked).Detail(" (" + describeHolder(holder) + ")");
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

Status checkLockHolderEnded(const std::string& repositoryPath, io::FileSystem& fs) {
  Result<std::string> bytes = fs.ReadFile(joinPath(repositoryPath, kLockFileName));
  lockInformation holder;
  if (!bytes || !json::jsonUnmarshal(*bytes, holder)) return Ok();
  const std::string host = localHostName();
  if (host.empty() || holder.Hostname != host || !processMayHaveRunSince(holder.ProcessID, holder.AcquiredAt)) {
    return Ok();
  }
  return Error::Plain("die sperre gehört dem prozess " + std::to_string(holder.ProcessID) +
                      " auf diesem rechner, der noch läuft; beenden Sie diesen vorgang zuerst (er gibt die sperre "
                      "dabei selbst frei)");
}

Status BreakLock(const std::string& repositoryPath, io::FileSystem& fs) {
  if (Status removed = fs.Remove(joinPath(repositoryPath, kLockFileName));
      !removed && removed.error().Errno() != ENOENT) {
    return removed.error().Prefixed("die repository-sperre konnte nicht entfernt werden");
  }
  return Ok();
}

Result<std::string> ReadLockHolder(const std::string& repositoryPath, io::FileSystem& fs) {
  Result<std::string> bytes = fs.ReadFile(joinPath(repositoryPath, kLockFileName));
  if (!bytes) {
    if (bytes.error().Errno() == ENOENT) return std::string();
    return bytes.error().Prefixed("die repository-sperre konnte nicht gelesen werden");
  }
  lockInformation holder;
  if (!json::jsonUnmarshal(*bytes, holder)) return std::string("unlesbare Sperrdatei");
  return describeHolder(holder);
}

}  // namespace brakmor::store
