// Catalog maintenance: reading the catalog (healing a missing, unreadable or
// foreign one from the manifests), adding one backup after an import, and
// rebuilding from the manifests on request.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/catalog.h"
#include "store/layout.h"
#include "store/local_repository.h"
#include "store/manifest.h"

namespace brakmor::store {

CatalogEntry catalogEntryFromManifest(const Manifest& manifest) {
  CatalogEntry entry;
  entry.BackupID = manifest.BackupID;
  entry.ChainID = manifest.ChainID;
  entry.ParentBackupID = manifest.ParentBackupID;
  entry.BackupType = manifest.BackupType;
  entry.ConsistencyLevel = manifest.ConsistencyLevel;
  entry.SourceType = manifest.Source.SourceType;
  entry.SourceID = manifest.Source.SourceID;
  entry.SourceName = manifest.Source.SourceName;
  entry.StartedAt = manifest.StartedAt;
  entry.CompletedAt = manifest.CompletedAt;
  entry.LogicalBytes = manifest.Statistics.LogicalBytes;
  entry.StoredBytes = manifest.Statistics.StoredBytes;
  entry.ChunkCount = manifest.TotalChunkCount();
  entry.EntryCount = manifest.Entries ? static_cast<int64_t>(manifest.Entries->size()) : 0;
  entry.ImmutableUntil = manifest.ImmutableUntil;
  entry.SelfContainedRestore = manifest.SelfContainedRestore;
  entry.ManifestHash = manifest.ContentHash;
  return entry;
}

CatalogEntry catalogEntryFromOutline(const ManifestOutline& outline) {
  CatalogEntry entry = catalogEntryFromManifest(outline.Head);
  entry.ChunkCount = outline.ChunkCount;
  entry.EntryCount = outline.EntryCount;
  return entry;
}

namespace {

Result<CatalogEntry> checkedRowOfManifest(const io::FileBytes& bytes, std::string_view backupID,
                                          ManifestRowFailure& failure) {
  failure = ManifestRowFailure::Damaged;
  if (bytes.bytes().size() >= kOutlineFrom) {
    // One entry at a time, and the hash taken over a second reading: the
    // memory of a rebuild does not grow with the manifests.
    Result<ManifestOutline> outline = outlineManifest(bytes);
    if (!outline) return outline.error();
    if (Status same = checkManifestIdentity(outline->Head, backupID); !same) return same.error();
    failure = ManifestRowFailure::Unverified;
    if (Status verified = verifyManifestOutline(*outline, bytes); !verified) return verified.error();
    return catalogEntryFromOutline(*outline);
  }
  Result<Manifest> manifest = decodeManifest(bytes.bytes());
  if (!manifest) return manifest.error();
  if (Status same = checkManifestIdentity(*manifest, backupID); !same) return same.error();
  failure = ManifestRowFailure::Unverified;
  if (Status verified = VerifyManifest(*manifest); !verified) return verified.error();
  return catalogEntryFromManifest(*manifest);
}

}  // namespace

Result<CatalogEntry> catalogRowOfManifest(const io::FileBytes& bytes, std::string_view backupID,
                                          ManifestRowFailure& failure) {
  Result<CatalogEntry> row = checkedRowOfManifest(bytes, backupID, failure);
  // Decoding and checking fail with plain words; an error of the system (a
  // page of a mapped file that could not be read) says nothing of the bytes.
  if (!row && row.error().Errno() != 0) failure = ManifestRowFailure::Unreadable;
  return row;
}

namespace {

void eraseName(std::vector<std::string>& names, std::string_view name) {
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

// What a catalog accounts for: every backup with an entry and every manifest
// the last rebuild skipped, in ascending order. A name that appears twice
// makes the catalog disagree with any set of files.
template <class Rows, class NameOf>
std::vector<std::string_view> accountedNames(const Rows& rows, NameOf nameOf, const std::vector<std::string>& skipped,
                                             bool& repeated) {
  std::vector<std::string_view> names;
  names.reserve(rows.size() + skipped.size());
  for (const auto& row : rows) names.push_back(nameOf(row));
  names.insert(names.end(), skipped.begin(), skipped.end());
  // Rows come latest first, and identifiers often grow with time: names in
  // either order take one pass, any others a sort.
  if (std::is_sorted(names.begin(), names.end(), std::greater<>())) {
    std::reverse(names.begin(), names.end());
  } else if (!std::is_sorted(names.begin(), names.end())) {
    std::sort(names.begin(), names.end());
  }
  repeated = std::adjacent_find(names.begin(), names.end()) != names.end();
  return names;
}

int64_t countNotIn(const std::vector<std::string_view>& names, const std::vector<std::string_view>& others) {
  int64_t count = 0;
  for (std::string_view name : names) count += std::binary_search(others.begin(), others.end(), name) ? 0 : 1;
  return count;
}

// Whether a rebuild would change nothing: the names accounted for are the
// manifest files, the backup being appended aside. Otherwise the counts the
// warning gives.
struct Agreement {
  bool agrees = true;
  int64_t manifestsWithoutRow = 0;
  int64_t rowsWithoutManifest = 0;
};

Agreement compareNames(std::vector<std::string_view> accounted, bool repeated, const std::vector<std::string>& files,
                       std::string_view arriving) {
  std::vector<std::string_view> present(files.begin(), files.end());
  if (!arriving.empty()) {
    std::erase(accounted, arriving);
    std::erase(present, arriving);
  }
  if (!repeated && accounted == present) return {};
  return {false, countNotIn(present, accounted), countNotIn(accounted, present)};
}

}  // namespace

Result<Catalog> LocalRepository::loadCatalogLocked(const Context& ctx, std::string_view arriving) {
  return loadCatalogFromLocked(ctx, fileSystem_->ReadFileBytes(catalogPath()), arriving);
}

Result<Catalog> LocalRepository::loadCatalogFromLocked(const Context& ctx,
                                                       const Result<std::unique_ptr<io::FileBytes>>& bytes,
                                                       std::string_view arriving) {
  if (!bytes) {
    if (bytes.error().Errno() != ENOENT) return bytes.error().Prefixed("der katalog konnte nicht gelesen werden");
    logger_.Warn("der katalog fehlt und wird aus den manifesten neu aufgebaut");
    return rebuildCatalogLocked(ctx, RebuildPurpose::Healing);
  }
  Result<store::Catalog> catalog = decodeCatalog((*bytes)->bytes());
  if (Status intact = (*bytes)->intact(); !intact)
    return intact.error().Prefixed("der katalog konnte nicht gelesen werden");
  if (!catalog) {
    logger_.Warn("der katalog ist unlesbar und wird aus den manifesten neu aufgebaut", {{"error", catalog.error()}});
    return rebuildCatalogLocked(ctx, RebuildPurpose::Healing);
  }
  if (catalog->RepositoryID != descriptor_.RepositoryID) {
    logger_.Warn("der katalog gehört zu einem anderen repository und wird neu aufgebaut",
                 {{"catalog_repository_id", catalog->RepositoryID}, {"repository_id", descriptor_.RepositoryID}});
    return rebuildCatalogLocked(ctx, RebuildPurpose::Healing);
  }

  // A catalog written before an interrupted import, or by a reader racing a
  // writer, can miss a backup or keep one whose manifest is gone. One listing
  // of the manifest names (no manifest is read) shows whether a rebuild would
  // change the catalog; the backup being appended counts as accounted for.
  // A folder whose stamp proves it unchanged since the catalog's names were
  // compared with it holds exactly those names, and is not listed again.
  bool repeated = false;
  std::vector<std::string_view> accounted = accountedNames(
      catalog->Entries, [](const CatalogEntry& entry) -> std::string_view { return entry.BackupID; },
      catalog->SkippedManifests, repeated);
  std::optional<std::vector<std::string>> listed;
  if (repeated || !manifestFolderUnchangedSince(catalog->ManifestFolder)) {
    Result<std::vector<std::string>> files = listManifestBackupIDs();
    if (!files) {
      logger_.Warn("der katalog konnte nicht mit den manifesten verglichen werden", {{"error", files.error()}});
      return catalog;
    }
    const Agreement agreement = compareNames(accounted, repeated, *files, arriving);
    if (!agreement.agrees) {
      return healCatalogLocked(ctx, *catalog, *files, agreement.manifestsWithoutRow, agreement.rowsWithoutManifest);
    }
    listed = std::move(*files);
  }
  // Earlier releases took a manifest that merely could not be read for a
  // damaged one. The few the catalog skipped are read again, so that one
  // readable now is listed instead of staying hidden for good.
  if (!arriving.empty()) return catalog;
  const std::optional<std::string> readable = firstReadableSkippedLocked(*catalog);
  if (!readable) return catalog;
  logger_.Warn("ein übersprungenes manifest ist jetzt lesbar; der katalog wird neu aufgebaut",
               {{"backup_id", *readable}});
  if (!listed) listed.emplace(accounted.begin(), accounted.end());
  return rebuildCatalogLocked(ctx, RebuildPurpose::Healing, &*catalog, namesKnownToButNotIn(*catalog, *listed));
}

std::optional<io::DirectoryStamp> LocalRepository::manifestFolderStamp() const {
  return fileSystem_->TrustedDirectoryStamp(joinPath(rootPath_, kManifestsDirectory));
}

std::optional<ManifestFolderState> LocalRepository::takeManifestFolderState() const {
  // The clock is read after the stat: a change in the same tick as the
  // folder's last one then lies before the reading or carries later times
  // (see manifestFolderUnchanged), and the listing that follows sees it.
  const std::optional<io::DirectoryStamp> stamp = manifestFolderStamp();
  if (!stamp) return std::nullopt;
  return manifestFolderState(*stamp, now());
}

bool LocalRepository::manifestFolderUnchangedSince(const std::optional<ManifestFolderState>& recorded) const {
  // A catalog that recorded nothing costs no stat.
  return recorded.has_value() && manifestFolderUnchanged(*recorded, manifestFolderStamp(), now());
}

std::optional<std::string> LocalRepository::firstReadableSkippedLocked(const store::Catalog& catalog) const {
  for (const std::string& id : catalog.SkippedManifests) {
    // Names from the file are checked before they become paths.
    if (!validateBackupIdentifier(id)) continue;
    Result<std::unique_ptr<io::FileBytes>> bytes = fileSystem_->ReadFileBytes(manifestPath(id));
    if (!bytes) continue;
    ManifestRowFailure failure = ManifestRowFailure::Damaged;
    if (catalogRowOfManifest(**bytes, id, failure)) return id;
  }
  return std::nullopt;
}

Result<Catalog> LocalRepository::healCatalogLocked(const Context& ctx, const store::Catalog& catalog,
                                                   const std::vector<std::string>& files, int64_t manifestsWithoutRow,
                                                   int64_t rowsWithoutManifest) {
  logger_.Warn("der katalog stimmt nicht mit den manifesten überein und wird neu aufgebaut",
               {{"manifeste_ohne_eintrag", manifestsWithoutRow}, {"eintraege_ohne_manifest", rowsWithoutManifest}});
  // Whatever the catalog knew of and no file backs any more stays named.
  return rebuildCatalogLocked(ctx, RebuildPurpose::Healing, &catalog, namesKnownToButNotIn(catalog, files));
}

Result<CatalogEntry> LocalRepository::manifestRowLocked(const std::string& id, bool& unread) const {
  unread = false;
  // The identifier is a file name from the listing, so it needs no check
  // before it becomes a path again.
  Result<std::unique_ptr<io::FileBytes>> bytes = fileSystem_->ReadFileBytes(manifestPath(id));
  if (!bytes) {
    unread = true;
    return bytes.error();
  }
  ManifestRowFailure failure = ManifestRowFailure::Damaged;
  Result<CatalogEntry> row = catalogRowOfManifest(**bytes, id, failure);
  // A page that could not be read is a read failure, not damage.
  const Status intact = (*bytes)->intact();
  bytes->reset();
  if (!intact) {
    unread = true;
    return intact.error();
  }
  if (row) return row;
  switch (failure) {
    case ManifestRowFailure::Unreadable:
      unread = true;
      break;
    case ManifestRowFailure::Damaged:
      logger_.Error("ein manifest ist beschädigt und wird nicht in den katalog aufgenommen",
                    {{"backup_id", id}, {"error", row.error()}});
      break;
    case ManifestRowFailure::Unverified:
      logger_.Error("ein backup ist unvollständig und wird nicht in den katalog aufgenommen",
                    {{"backup_id", id}, {"error", row.error()}});
      break;
  }
  return row;
}

Result<Catalog> LocalRepository::rebuildCatalogLocked(const Context& ctx, RebuildPurpose purpose,
                                                      const store::Catalog* before, std::vector<std::string> missing,
                                                      ProgressMeter* meter) {
  // Taken before the listing, so that whatever changes the folder after it
  // changes the stamp too, or lies within the tick the next load refuses
  // to trust (manifestFolderUnchanged).
  std::optional<ManifestFolderState> folder = takeManifestFolderState();
  Result<std::vector<std::string>> ids = listManifestBackupIDs();
  if (!ids) return ids.error();

  store::Catalog catalog;
  catalog.ManifestFolder = folder;
  catalog.CatalogVersion = kCatalogVersion;
  catalog.RepositoryID = descriptor_.RepositoryID;
  catalog.GeneratedAt = now().Utc();
  catalog.RebuiltFromManifests = true;
  catalog.MissingManifests = std::move(missing);
  catalog.Entries.reserve(ids->size());
  // Manifests that could not be read this time. Only bytes read whole and
  // refused make a manifest damaged: a full descriptor table, a denied
  // access or an I/O error says nothing of the backup, so it must not be
  // recorded as skipped, or it would stay hidden after the cause has gone.
  int64_t unreadable = 0;
  const auto couldNotRead = [&](const std::string& id, const Error& error) -> std::optional<Error> {
    if (purpose == RebuildPurpose::OnRequest) {
      return error.Prefixed("der katalog wurde nicht neu aufgebaut: das manifest von " + id +
                            " konnte nicht gelesen werden");
    }
    logger_.Warn(
        "ein manifest konnte beim wiederaufbau nicht gelesen werden und wird beim nächsten lesen erneut "
        "versucht",
        {{"backup_id", id}, {"error", error}});
    ++unreadable;
    // What the catalog knew of it stays as it was.
    if (before != nullptr) {
      const auto known = std::ranges::find(before->Entries, id, &CatalogEntry::BackupID);
      if (known != before->Entries.end()) catalog.Entries.push_back(*known);
      if (std::ranges::find(before->SkippedManifests, id) != before->SkippedManifests.end()) {
        catalog.SkippedManifests.push_back(id);
      }
    }
    return std::nullopt;
  };
  if (meter != nullptr) meter->Begin("Manifeste lesen", "Manifeste", static_cast<int64_t>(ids->size()));
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const std::string& id = (*ids)[i];
    if (Status alive = ctx.Err(); !alive) return alive.error();
    if (meter != nullptr) meter->SetDone(static_cast<int64_t>(i), 0);
    bool unread = false;
    Result<CatalogEntry> row = manifestRowLocked(id, unread);
    if (row) {
      catalog.Entries.push_back(std::move(*row));
    } else if (unread) {
      if (std::optional<Error> failed = couldNotRead(id, row.error())) return *failed;
    } else {
      catalog.SkippedManifests.push_back(id);
    }
  }
  sortCatalogEntries(catalog.Entries);
  if (unreadable > 0) {
    // Written now, the catalog would take the unread manifests for settled.
    logger_.Warn("der katalog bleibt unverändert, bis jedes manifest gelesen werden kann",
                 {{"nicht_gelesene_manifeste", unreadable}});
    return catalog;
  }
  // A writer whose lock was broken meanwhile may have read manifests that
  // another writer has changed since.
  if (HoldsLock()) {
    if (Status held = checkLockHeld(); !held) return held.error();
  }
  if (Status written = writeCatalog(*this, catalog); !written) {
    if (purpose == RebuildPurpose::OnRequest) return written.error();
    // A reader on a read-only or full volume still lists what the manifests
    // hold; the next load finds the old file disagreeing and writes again.
    logger_.Warn("der geheilte katalog konnte nicht abgelegt werden und wird beim nächsten lesen erneut geschrieben",
                 {{"error", written.error()}});
    return catalog;
  }
  logger_.Info("katalog aus den manifesten neu aufgebaut",
               {{"backups", catalog.Entries.size()},
                {"uebersprungene_manifeste", static_cast<int64_t>(catalog.SkippedManifests.size())}});
  return catalog;
}

Result<Catalog> LocalRepository::Catalog(const Context& ctx) {
  const std::lock_guard<std::mutex> hold(catalogMutex_);
  return loadCatalogLocked(ctx);
}

Result<std::vector<CatalogEntry>> LocalRepository::ListBackups(const Context& ctx) {
  Result<store::Catalog> catalog = Catalog(ctx);
  if (!catalog) return catalog.error();
  return std::move(catalog->Entries);
}

Status LocalRepository::appendToCatalog(const Manifest& manifest,
                                        const std::optional<io::DirectoryStamp>& folderBefore) {
  const std::lock_guard<std::mutex> hold(catalogMutex_);
  const Context never;
  const Result<std::unique_ptr<io::FileBytes>> bytes = fileSystem_->ReadFileBytes(catalogPath());
  std::optional<Result<store::Catalog>> catalog;
  // A catalog as this program writes it is not decoded and sorted again: its
  // rows are copied as they are and the new one is put in its place, which
  // gives the same bytes. Anything else is decoded whole.
  if (bytes) {
    // A catalog that records no state of the manifest folder (as every
    // import writes it), or one the folder no longer matches, is compared
    // with a listing of the folder: taken meanwhile, while the rows are
    // outlined on a thread of its own (which makes no system call but for
    // memory, and holds few allocations of its own).
    std::optional<Result<std::vector<std::string>>> listed;
    std::optional<CatalogOutline> outline;
    const std::optional<ManifestFolderState> trailing = trailingManifestFolder((*bytes)->bytes());
    if (!trailing || !manifestFolderUnchanged(*trailing, folderBefore, now())) {
      // The listing begins once the thread runs: starting one makes system
      // calls of its own, which are kept apart from the listing's.
      std::promise<void> running;
      const std::future<void> started = running.get_future();
      std::future<std::optional<CatalogOutline>> outlining = std::async(std::launch::async, [&bytes, &running] {
        running.set_value();
        return outlineCatalog((*bytes)->bytes());
      });
      started.wait();
      listed.emplace(listManifestBackupIDs());
      outline = outlining.get();
    } else {
      outline = outlineCatalog((*bytes)->bytes());
    }
    if (Status intact = (*bytes)->intact(); !intact)
      return intact.error().Prefixed("der katalog konnte nicht gelesen werden");
    if (outline && outline->Head.RepositoryID == descriptor_.RepositoryID) {
      Result<std::optional<store::Catalog>> healed = appendToOutlineLocked(never, *outline, (*bytes)->bytes(), manifest,
                                                                           folderBefore, listed ? &*listed : nullptr);
      // Rows are copied from the mapped file as they are written: a page lost
      // meanwhile wrote zeros, and the catalog is made again from the manifests.
      if (Status intact = (*bytes)->intact(); !intact) {
        logger_.Warn("der katalog konnte nicht gelesen werden und wird aus den manifesten neu aufgebaut",
                     {{"error", intact.error()}});
        Result<store::Catalog> rebuilt = rebuildCatalogLocked(never, RebuildPurpose::Healing);
        if (!rebuilt) return rebuilt.error();
        return Ok();
      }
      if (!healed) return healed.error();
      if (!healed->has_value()) return Ok();
      catalog.emplace(std::move(**healed));
    }
  }
  if (!catalog) catalog.emplace(loadCatalogFromLocked(never, bytes, manifest.BackupID));
  if (!*catalog) return catalog->error();
  store::Catalog& whole = **catalog;
  // Its manifest is in place now: neither damaged nor missing any more.
  eraseName(whole.SkippedManifests, manifest.BackupID);
  eraseName(whole.MissingManifests, manifest.BackupID);
  CatalogEntry entry = catalogEntryFromManifest(manifest);
  const auto existing = std::ranges::find(whole.Entries, entry.BackupID, &CatalogEntry::BackupID);
  if (existing != whole.Entries.end()) {
    *existing = std::move(entry);
  } else {
    whole.Entries.push_back(std::move(entry));
  }
  sortCatalogEntries(whole.Entries);
  whole.GeneratedAt = now().Utc();
  whole.RebuiltFromManifests = false;
  // Compared with the folder (if at all) before this row was added.
  whole.ManifestFolder.reset();
  return writeCatalog(*this, whole);
}

Status LocalRepository::removeFromCatalog(const Context& ctx, const std::vector<std::string>& backupIDs) {
  const std::lock_guard<std::mutex> hold(catalogMutex_);
  Result<store::Catalog> catalog = loadCatalogLocked(ctx);
  if (!catalog) return catalog.error();
  std::unordered_set<std::string_view> leaving(backupIDs.begin(), backupIDs.end());
  const std::size_t before = catalog->Entries.size();
  std::erase_if(catalog->Entries, [&](const CatalogEntry& entry) { return leaving.contains(entry.BackupID); });
  if (before - catalog->Entries.size() != leaving.size()) {
    // A row gone meanwhile (the catalog healed from the manifests): the
    // caller's decisions were made on another catalog.
    return Error::Plain("der katalog wurde nicht geändert: er nennt nicht mehr jedes der zu entfernenden backups");
  }
  catalog->GeneratedAt = now().Utc();
  catalog->RebuiltFromManifests = false;
  // The rows go before their manifests do: until the next listing, the
  // names differ from the folder's on purpose.
  catalog->ManifestFolder.reset();
  if (Status held = checkLockHeld(); !held) return held;
  return writeCatalog(*this, *catalog);
}

Result<std::optional<Catalog>> LocalRepository::appendToOutlineLocked(
    const Context& ctx, CatalogOutline& outline, std::string_view bytes, const Manifest& manifest,
    const std::optional<io::DirectoryStamp>& folderBefore, Result<std::vector<std::string>>* listed) {
  std::optional<ManifestFolderState> recorded = std::exchange(outline.Head.ManifestFolder, std::nullopt);
  // The folder held the catalog's names right before this manifest was
  // written: nothing to compare. Whether the manifest was the one change
  // since then, no stamp taken now can tell, so the new catalog records
  // none and the next load lists (as it does after the whole decoding).
  if (recorded && manifestFolderUnchanged(*recorded, folderBefore, now())) return writeOutlineWith(outline, manifest);
  // The same comparison with the manifest names as loadCatalogLocked makes.
  Result<std::vector<std::string>> files = listed != nullptr ? std::move(*listed) : listManifestBackupIDs();
  if (!files) {
    logger_.Warn("der katalog konnte nicht mit den manifesten verglichen werden", {{"error", files.error()}});
  } else {
    bool repeated = false;
    std::vector<std::string_view> accounted = accountedNames(
        outline.Rows, [](const CatalogOutline::Row& row) -> std::string_view { return row.BackupID; },
        outline.Head.SkippedManifests, repeated);
    const Agreement agreement = compareNames(std::move(accounted), repeated, *files, manifest.BackupID);
    if (!agreement.agrees) {
      // Rare: the whole catalog is decoded (it reads, as the outline did).
      Result<store::Catalog> whole = decodeCatalog(bytes);
      if (!whole) return whole.error();
      Result<store::Catalog> healed =
          healCatalogLocked(ctx, *whole, *files, agreement.manifestsWithoutRow, agreement.rowsWithoutManifest);
      if (!healed) return healed.error();
      return std::optional<store::Catalog>(std::move(*healed));
    }
  }
  return writeOutlineWith(outline, manifest);
}

Result<std::optional<Catalog>> LocalRepository::writeOutlineWith(CatalogOutline& outline, const Manifest& manifest) {
  eraseName(outline.Head.SkippedManifests, manifest.BackupID);
  eraseName(outline.Head.MissingManifests, manifest.BackupID);
  outline.Head.GeneratedAt = now().Utc();
  outline.Head.RebuiltFromManifests = false;
  Result<CatalogText> text = encodeCatalogOutlineWith(outline, catalogEntryFromManifest(manifest));
  if (!text) return text.error();
  if (Status written = writeCatalogBytes(*this, text->Pieces); !written) return written.error();
  return std::optional<store::Catalog>();
}

Result<Catalog> LocalRepository::RebuildCatalog(const Context& ctx, ProgressMeter* meter) {
  const std::lock_guard<std::mutex> hold(catalogMutex_);
  return rebuildCatalogLocked(ctx, RebuildPurpose::OnRequest, nullptr, {}, meter);
}

}  // namespace brakmor::store
