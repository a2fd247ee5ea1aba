// Catalog maintenance: reading the catalog (healing a missing, unreadable or
// foreign one from the manifests), adding one backup after an import, and
// rebuilding from the manifests on request.
#include <cerrno>
#include <mutex>

#include "repository/catalog.h"
#include "repository/local_repository.h"
#include "repository/manifest.h"

namespace brakmor::repository {

// Reduces a manifest to its catalog entry. Rebuilding and appending both go through here, so an
// entry has the same fields whichever path made it.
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
  // Entries may be absent and must not be dereferenced then; such a manifest counts 0 entries.
  entry.EntryCount = manifest.Entries ? static_cast<int64_t>(manifest.Entries->size()) : 0;
  entry.ImmutableUntil = manifest.ImmutableUntil;
  entry.SelfContainedRestore = manifest.SelfContainedRestore;
  entry.ManifestHash = manifest.ContentHash;
  return entry;
}

// The caller must hold catalogMutex_. The file's content is returned only when it decodes and
// names this repository; otherwise the result of a rebuild takes its place.
Result<Catalog> LocalRepository::loadCatalogLocked(const Context& ctx) {
  Result<std::string> bytes = fileSystem_->ReadFile(catalogPath());
  if (!bytes) {
    // Only an absent file leads to a rebuild here. Another read error, such as a refused
    // permission, is returned, because the catalog may be intact and a rebuild would replace it.
    if (bytes.error().Errno() != ENOENT) return bytes.error().Context("der katalog konnte nicht gelesen werden");
    logger_.Warn("der katalog fehlt und wird aus den manifesten neu aufgebaut");
    return rebuildCatalogLocked(ctx);
  }
  Result<repository::Catalog> catalog = decodeCatalog(*bytes);
  if (!catalog) {
    logger_.Warn("der katalog ist unlesbar und wird aus den manifesten neu aufgebaut", {{"error", catalog.error()}});
    return rebuildCatalogLocked(ctx);
  }
  if (catalog->RepositoryID != descriptor_.RepositoryID) {
    logger_.Warn("der katalog gehört zu einem anderen repository und wird neu aufgebaut",
                 {{"catalog_repository_id", catalog->RepositoryID}, {"repository_id", descriptor_.RepositoryID}});
    return rebuildCatalogLocked(ctx);
  }
  return catalog;
}

// The caller must hold catalogMutex_. Nothing is written until the loop has handled every
// manifest, so a failed listing or a cancellation returns before the catalog file is replaced. An
// unusable manifest costs only its own entry: of 5 manifests with 1 undecodable, 4 are catalogued
// and skipped is 1.
Result<Catalog> LocalRepository::rebuildCatalogLocked(const Context& ctx) {
  Result<std::vector<std::string>> ids = listManifestBackupIDs();
  if (!ids) return ids.error();

  // Inside the class, plain Catalog names the member function, so the type needs its namespace.
  repository::Catalog catalog;
  catalog.CatalogVersion = kCatalogVersion;
  catalog.RepositoryID = descriptor_.RepositoryID;
  catalog.GeneratedAt = now().Utc();
  catalog.RebuiltFromManifests = true;
  catalog.Entries.reserve(ids->size());
  int64_t skipped = 0;
  for (const std::string& id : *ids) {
    if (Status alive = ctx.Err(); !alive) return alive.error();
    // The identifier is a file name from the listing, so it needs no check
    // before it becomes a path again.
    Result<std::string> bytes = fileSystem_->ReadFile(manifestPath(id));
    if (!bytes) {
      logger_.Error("ein manifest konnte beim wiederaufbau nicht gelesen werden",
                    {{"backup_id", id}, {"error", bytes.error()}});
      ++skipped;
      continue;
    }
    Result<Manifest> manifest = decodeManifest(*bytes);
    if (!manifest) {
      logger_.Error("ein manifest ist beschädigt und wird nicht in den katalog aufgenommen",
                    {{"backup_id", id}, {"error", manifest.error()}});
      ++skipped;
      continue;
    }
    // A manifest can decode and still fail verification; it is then left out like an unreadable
    // one.
    if (Status verified = VerifyManifest(*manifest); !verified) {
      logger_.Error("ein backup ist unvollständig und wird nicht in den katalog aufgenommen",
                    {{"backup_id", id}, {"error", verified.error()}});
      ++skipped;
      continue;
    }
    catalog.Entries.push_back(catalogEntryFromManifest(*manifest));
  }
  sortCatalogEntries(catalog.Entries);
  if (Status written = writeCatalog(*this, catalog); !written) return written.error();
  logger_.Info("katalog aus den manifesten neu aufgebaut",
               {{"backups", catalog.Entries.size()}, {"uebersprungene_manifeste", skipped}});
  return catalog;
}

// Takes the mutex for the whole load, since a load may turn into a rebuild that writes the file.
Result<Catalog> LocalRepository::Catalog(const Context& ctx) {
  const std::lock_guard<std::mutex> hold(catalogMutex_);
  return loadCatalogLocked(ctx);
}

// Must not lock catalogMutex_ itself: Catalog does, and a std::mutex may not be locked twice by
// one thread.
Result<std::vector<CatalogEntry>> LocalRepository::ListBackups(const Context& ctx) {
  Result<repository::Catalog> catalog = Catalog(ctx);
  if (!catalog) return catalog.error();
  return std::move(catalog->Entries);
}

// Loads, changes and writes the catalog under one hold of the mutex, so no other update through
// this handle can slip in between and be lost.
Status LocalRepository::appendToCatalog(const Manifest& manifest) {
  const std::lock_guard<std::mutex> hold(catalogMutex_);
  // No context is passed in, so a rebuild started by the load runs under this local one and not
  // under a caller's cancellation.
  const Context never;
  Result<repository::Catalog> catalog = loadCatalogLocked(never);
  if (!catalog) return catalog.error();
  CatalogEntry entry = catalogEntryFromManifest(manifest);
  bool replaced = false;
  // The entry may already be there, for example when the load has just rebuilt the catalog from
  // manifests that include this one. Replacing it keeps one entry per backup: adding B to A, B
  // leaves two entries, adding C makes three.
  for (CatalogEntry& existing : catalog->Entries) {
    if (existing.BackupID == entry.BackupID) {
      existing = std::move(entry);
      replaced = true;
      break;
    }
  }
  if (!replaced) catalog->Entries.push_back(std::move(entry));
  sortCatalogEntries(catalog->Entries);
  catalog->GeneratedAt = now().Utc();
  // Cleared even when the load above has just rebuilt the catalog.
  catalog->RebuiltFromManifests = false;
  return writeCatalog(*this, *catalog);
}

// Goes straight to the manifests without looking at the present catalog file.
Result<Catalog> LocalRepository::RebuildCatalog(const Context& ctx) {
  const std::lock_guard<std::mutex> hold(catalogMutex_);
  return rebuildCatalogLocked(ctx);
}

}  // namespace brakmor::repository
