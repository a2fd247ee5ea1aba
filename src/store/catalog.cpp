#include "store/catalog.h"

#include <algorithm>
#include <iterator>

#include "io/atomic_file.h"
#include "json/json.h"
#include "store/layout.h"
#include "store/local_repository.h"

namespace brakmor::store {

template <class F, class Self>
void CatalogEntry::jsonFields(F& f, Self& e) {
  f.field("backup_id", e.BackupID);
  f.field("chain_id", e.ChainID);
  f.field("parent_backup_id", e.ParentBackupID, json::OmitEmpty);
  f.field("backup_type", e.BackupType);
  f.field("consistency_level", e.ConsistencyLevel);
  f.field("source_type", e.SourceType);
  f.field("source_id", e.SourceID);
  f.field("source_name", e.SourceName);
  f.field("started_at", e.StartedAt);
  f.field("completed_at", e.CompletedAt);
  f.field("logical_bytes", e.LogicalBytes);
  f.field("stored_bytes", e.StoredBytes);
  f.field("chunk_count", e.ChunkCount);
  f.field("entry_count", e.EntryCount);
  f.field("immutable_until", e.ImmutableUntil, json::OmitEmpty);
  f.field("self_contained_restore", e.SelfContainedRestore, json::OmitEmpty);
  f.field("manifest_hash", e.ManifestHash);
}

template <class F, class Self>
void Catalog::jsonFields(F& f, Self& c) {
  f.field("catalog_version", c.CatalogVersion);
  f.field("repository_id", c.RepositoryID);
  f.field("entries", c.Entries);
  f.field("generated_at", c.GeneratedAt);
  f.field("rebuilt_from_manifests", c.RebuiltFromManifests);
  f.field("skipped_manifests", c.SkippedManifests, json::OmitEmpty);
  f.field("missing_manifests", c.MissingManifests, json::OmitEmpty);
}

Result<std::string> encodeCatalog(const Catalog& catalog) {
  Result<std::string> bytes = json::jsonMarshalIndent(catalog);
  if (!bytes) return bytes.error().Prefixed("der katalog konnte nicht erzeugt werden");
  return bytes;
}

Result<Catalog> decodeCatalog(std::string_view bytes) {
  Catalog catalog;
  if (Status read = json::jsonUnmarshal(bytes, catalog); !read) {
    return read.error().Prefixed("der katalog ist unlesbar");
  }
  return catalog;
}

Status writeCatalog(const LocalRepository& repository, const Catalog& catalog) {
  Result<std::string> bytes = encodeCatalog(catalog);
  if (!bytes) return bytes.error();
  io::FileSystem& fs = repository.fileSystem();
  if (Status made = io::ensureDirectory(fs, joinPath(repository.RootPath(), kIndexesDirectory)); !made) {
    return made.error().Prefixed("das katalogverzeichnis konnte nicht angelegt werden");
  }
  if (Status written = io::writeFileAtomically(fs, repository.catalogPath(), *bytes, 0600); !written) {
    return written.error().Prefixed("der katalog konnte nicht geschrieben werden");
  }
  return Ok();
}

std::vector<std::string> namesKnownTo(const Catalog& catalog) {
  std::vector<std::string> names = catalog.MissingManifests;
  for (const CatalogEntry& entry : catalog.Entries) names.push_back(entry.BackupID);
  names.insert(names.end(), catalog.SkippedManifests.begin(), catalog.SkippedManifests.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> namesKnownToButNotIn(const Catalog& catalog, const std::vector<std::string>& names) {
  const std::vector<std::string> known = namesKnownTo(catalog);
  std::vector<std::string> absent;
  std::set_difference(known.begin(), known.end(), names.begin(), names.end(), std::back_inserter(absent));
  return absent;
}

void sortCatalogEntries(std::vector<CatalogEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    if (a.CompletedAt == b.CompletedAt) return a.BackupID < b.BackupID;
    return a.CompletedAt > b.CompletedAt;
  });
}

}  // namespace brakmor::store
