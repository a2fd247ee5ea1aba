#include "store/manifest.h"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "store/descriptor.h"
#include "store/layout.h"
#include "store/local_repository.h"

namespace brakmor::store {
namespace {

bool hasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Calls visit for every chunk reference: entries in their recorded order, and
// within each entry its chunks in order. The derived views all walk this way.
template <class Visit>
void forEachChunkReference(const Manifest& manifest, Visit&& visit) {
  if (!manifest.Entries) return;
  for (const ManifestEntry& entry : *manifest.Entries) {
    for (const ChunkReference& reference : entry.Chunks) visit(reference);
  }
}

// Hands a manifest's members on to the writer, with the hash emptied and the
// completion mark cleared.
template <class F>
struct HashedMembers {
  F& out;
  const Manifest& manifest;

  template <class V>
  void field(std::string_view name, const V& value, json::Omit omit = json::Always) {
    if constexpr (std::same_as<V, std::string>) {
      if (&value == &manifest.ContentHash) return out.field(name, kNoHash, omit);
    } else if constexpr (std::same_as<V, bool>) {
      if (&value == &manifest.Complete) return out.field(name, false, omit);
    }
    out.field(name, value, omit);
  }

  static inline const std::string kNoHash;
};

// The form the hash is taken over. Hash and completion mark are set after the
// hash is known, so it shows them with their initial values; a view and not
// a changed copy, since a manifest can be as large as its backup has files.
struct HashedForm {
  const Manifest& manifest;

  template <class F, class Self>
  static void jsonFields(F& f, Self& form) {
    HashedMembers<F> members{f, form.manifest};
    Manifest::jsonFields(members, form.manifest);
  }
};

}  // namespace

Result<std::string> computeManifestHash(const Manifest& manifest) {
  Sha256 hash;
  const Status written =
      json::jsonStreamCompact(HashedForm{manifest}, [&](std::string_view piece) { hash.Update(piece); });
  if (!written) return written.error().Prefixed("das manifest konnte nicht für die prüfsumme serialisiert werden");
  return toHex(hash.Finish());
}

Status VerifyManifest(const Manifest& manifest) {
  if (manifest.ManifestVersion > kSupportedManifestVersion) {
    return Error(ErrUnsupportedRepositoryVersion)
        .Detail(": das manifest hat Version " + std::to_string(manifest.ManifestVersion) +
                ", unterstützt wird bis Version " + std::to_string(kSupportedManifestVersion));
  }
  if (!manifest.Complete) return ErrBackupIncomplete;
  if (manifest.ContentHash.empty()) return Error(ErrBackupIncomplete).Detail(": dem manifest fehlt die prüfsumme");
  Result<std::string> hash = computeManifestHash(manifest);
  if (!hash) return hash.error();
  // Byte-wise on purpose: the stored form is lowercase, and anything else was
  // not written by a writer that follows the rules.
  if (*hash != manifest.ContentHash) {
    return Error(ErrManifestCorrupted).Detail(": die prüfsumme des manifests stimmt nicht");
  }
  return Ok();
}

Result<std::string> encodeManifest(const Manifest& manifest) {
  Result<std::string> bytes = json::jsonMarshalIndent(manifest);
  if (!bytes) return bytes.error().Prefixed("das manifest konnte nicht erzeugt werden");
  return bytes;
}

Result<Manifest> decodeManifest(std::string_view bytes) {
  Manifest manifest;
  // The reader's own text (with its byte offset) is left out: the caller
  // learns that the manifest is damaged, not where the parser stumbled.
  if (Status read = json::jsonUnmarshal(bytes, manifest); !read) {
    return Error(ErrManifestCorrupted).Detail(": das manifest ist unlesbar");
  }
  return manifest;
}

Status checkManifestIdentity(const Manifest& manifest, std::string_view fileBackupID) {
  if (manifest.BackupID == fileBackupID) return Ok();
  return Error(ErrManifestCorrupted)
      .Detail(": die kennung im manifest (" + manifest.BackupID + ") passt nicht zum dateinamen (" +
              std::string(fileBackupID) + ")");
}

std::vector<std::string> collectOrderedChunkIdentifiers(const Manifest& manifest) {
  std::vector<std::string> ordered;
  std::unordered_set<std::string_view> seen;
  forEachChunkReference(manifest, [&](const ChunkReference& reference) {
    if (seen.insert(reference.Identifier).second) ordered.push_back(reference.Identifier);
  });
  return ordered;
}

int64_t Manifest::TotalChunkCount() const {
  int64_t count = 0;
  if (Entries) {
    for (const ManifestEntry& entry : *Entries) count += static_cast<int64_t>(entry.Chunks.size());
  }
  return count;
}

std::unordered_set<std::string> Manifest::UniqueChunkIdentifiers() const {
  std::unordered_set<std::string> identifiers;
  forEachChunkReference(*this, [&](const ChunkReference& reference) { identifiers.insert(reference.Identifier); });
  return identifiers;
}

std::unordered_map<std::string, ChunkReference> Manifest::UniqueChunkReferences() const {
  std::unordered_map<std::string, ChunkReference> references;
  // try_emplace keeps the first reference of each identifier.
  forEachChunkReference(
      *this, [&](const ChunkReference& reference) { references.try_emplace(reference.Identifier, reference); });
  return references;
}

Result<Manifest> LocalRepository::ReadManifest(const Context&, std::string_view backupID) const {
  // Checked before any path is formed: an identifier such as "../x" must never
  // reach the file system.
  if (Status valid = validateBackupIdentifier(backupID); !valid) return valid.error();

  Result<std::string> bytes = fileSystem_->ReadFile(manifestPath(backupID));
  if (!bytes) {
    if (bytes.error().Errno() == ENOENT) {
      return Error(ErrBackupNotFound).Detail(" (kennung " + std::string(backupID) + ")");
    }
    return bytes.error().Prefixed("das manifest konnte nicht gelesen werden");
  }
  Result<Manifest> manifest = decodeManifest(*bytes);
  if (!manifest) return manifest.error();
  // Everything that names a backup (catalog, export, prune) goes by the file
  // name; a manifest of another backup under it would be read for the wrong one.
  if (Status same = checkManifestIdentity(*manifest, backupID); !same) return same.error();
  if (Status verified = VerifyManifest(*manifest); !verified) return verified.error();
  return manifest;
}

Result<std::vector<std::string>> LocalRepository::listManifestBackupIDs() const {
  Result<std::vector<io::DirectoryEntry>> entries =
      fileSystem_->ListDirectory(joinPath(rootPath_, kManifestsDirectory));
  if (!entries) {
    // A repository without any backup yet may lack the directory altogether.
    if (entries.error().Errno() == ENOENT) return std::vector<std::string>{};
    return entries.error().Prefixed("das manifestverzeichnis konnte nicht gelesen werden");
  }
  std::vector<std::string> identifiers;
  identifiers.reserve(entries->size());
  for (io::DirectoryEntry& entry : *entries) {
    if (entry.type == io::FileInfo::Type::Directory) continue;
    // The suffix alone is no name: ".manifest.json" itself is skipped.
    if (entry.name.size() <= kManifestSuffix.size() || !hasSuffix(entry.name, kManifestSuffix)) continue;
    // Identifiers are not validated here; ReadManifest refuses a bad one, so a
    // stray file shows up as a failed backup instead of vanishing silently.
    entry.name.resize(entry.name.size() - kManifestSuffix.size());
    identifiers.push_back(std::move(entry.name));
  }
  // Cutting the suffix can change the order ("a-b.manifest.json" sorts before
  // "a.manifest.json", but "a" before "a-b"), so the listing's order is not kept.
  std::sort(identifiers.begin(), identifiers.end());
  return identifiers;
}

}  // namespace brakmor::store
