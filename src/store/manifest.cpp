#include "store/manifest.h"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// The entries list of a manifest read through: counted, not kept.
struct EntriesTally {
  bool present = false;
  int64_t entries = 0;
  int64_t chunks = 0;
  std::size_t at = 0;

  bool readJson(json::detail::Reader& reader, std::string_view field) {
    // A member met again wins whole.
    *this = EntriesTally{};
    present = true;
    at = reader.position();
    return reader.readListEach<ManifestEntry>(field, [&](const ManifestEntry& entry) {
      ++entries;
      chunks += static_cast<int64_t>(entry.Chunks.size());
      return true;
    });
  }
};

// Hands a manifest's members on, with another value in place of the entries.
template <class F, class Instead>
struct EntriesReplaced {
  F& out;
  const void* entries;
  Instead& instead;

  template <class V>
  void field(std::string_view name, V&& value, json::Omit omit = json::Always) {
    if constexpr (std::same_as<std::remove_cvref_t<V>, std::optional<std::vector<ManifestEntry>>>) {
      if (static_cast<const void*>(&value) == entries) return out.field(name, instead, omit);
    }
    out.field(name, std::forward<V>(value), omit);
  }
};

// The manifest as outlineManifest reads it.
struct OutlineForm {
  Manifest head;
  EntriesTally tally;

  template <class F, class Self>
  static void jsonFields(F& f, Self& form) {
    EntriesReplaced<F, decltype(form.tally)> members{f, &form.head.Entries, form.tally};
    Manifest::jsonFields(members, form.head);
  }
};

// Writes the entries list that the outline counted, reading each entry once
// more from the bytes and dropping it once written.
struct EntriesReadAgain {
  const ManifestOutline& outline;
  const io::FileBytes& bytes;
  bool* readFailed;

  void writeJson(json::detail::Writer& writer) const {
    if (!outline.HasEntries) return writer.writeNull();
    json::detail::Reader reader(bytes.bytes());
    reader.seek(outline.EntriesAt);
    reader.letGoWith([&](std::size_t begin, std::size_t end) { bytes.letGo(begin, end); });
    writer.open('[');
    bool first = true;
    const bool read = reader.readListEach<ManifestEntry>("entries", [&](const ManifestEntry& entry) {
      writer.separator(first);
      first = false;
      writer.value(entry);
      return true;
    });
    if (!read) *readFailed = true;
    writer.close(']', first);
  }
};

// HashedForm of an outlined manifest.
struct HashedOutline {
  const ManifestOutline& outline;
  const EntriesReadAgain& entries;

  template <class F, class Self>
  static void jsonFields(F& f, Self& form) {
    EntriesReplaced<F, const EntriesReadAgain> replaced{f, &form.outline.Head.Entries, form.entries};
    HashedMembers<EntriesReplaced<F, const EntriesReadAgain>> members{replaced, form.outline.Head};
    Manifest::jsonFields(members, form.outline.Head);
  }
};

// VerifyManifest's checks, in its order, with the hash from computeHash.
template <class ComputeHash>
Status verifyWith(const Manifest& manifest, ComputeHash&& computeHash) {
  if (manifest.ManifestVersion > kSupportedManifestVersion) {
    return Error(ErrUnsupportedRepositoryVersion)
        .Detail(": das manifest hat Version " + std::to_string(manifest.ManifestVersion) +
                ", unterstützt wird bis Version " + std::to_string(kSupportedManifestVersion));
  }
  if (!manifest.Complete) return ErrBackupIncomplete;
  if (manifest.ContentHash.empty()) return Error(ErrBackupIncomplete).Detail(": dem manifest fehlt die prüfsumme");
  Result<std::string> hash = computeHash();
  if (!hash) return hash.error();
  // Byte-wise on purpose: the stored form is lowercase, and anything else was
  // not written by a writer that follows the rules.
  if (*hash != manifest.ContentHash) {
    return Error(ErrManifestCorrupted).Detail(": die prüfsumme des manifests stimmt nicht");
  }
  return Ok();
}

Error unreadableManifest() { return Error(ErrManifestCorrupted).Detail(": das manifest ist unlesbar"); }

}  // namespace

Result<std::string> computeManifestHash(const Manifest& manifest) {
  Sha256 hash;
  const Status written =
      json::jsonStreamCompact(HashedForm{manifest}, [&](std::string_view piece) { hash.Update(piece); });
  if (!written) return written.error().Prefixed("das manifest konnte nicht für die prüfsumme serialisiert werden");
  return toHex(hash.Finish());
}

Status VerifyManifest(const Manifest& manifest) {
  return verifyWith(manifest, [&] { return computeManifestHash(manifest); });
}

Result<ManifestOutline> outlineManifest(const io::FileBytes& bytes) {
  OutlineForm form;
  const Status read =
      json::jsonUnmarshal(bytes.bytes(), form, [&](std::size_t begin, std::size_t end) { bytes.letGo(begin, end); });
  if (!read) return unreadableManifest();
  ManifestOutline outline;
  outline.Head = std::move(form.head);
  outline.HasEntries = form.tally.present;
  outline.EntryCount = form.tally.entries;
  outline.ChunkCount = form.tally.chunks;
  outline.EntriesAt = form.tally.at;
  return outline;
}

Status verifyManifestOutline(const ManifestOutline& outline, const io::FileBytes& bytes) {
  return verifyWith(outline.Head, [&]() -> Result<std::string> {
    bool readFailed = false;
    const EntriesReadAgain entries{outline, bytes, &readFailed};
    Sha256 hash;
    const Status written =
        json::jsonStreamCompact(HashedOutline{outline, entries}, [&](std::string_view piece) { hash.Update(piece); });
    // The bytes read before; they can only fail now if they changed.
    if (readFailed) return unreadableManifest();
    if (!written) return written.error().Prefixed("das manifest konnte nicht für die prüfsumme serialisiert werden");
    return toHex(hash.Finish());
  });
}

Result<std::string> encodeManifest(const Manifest& manifest) {
  Result<std::string> bytes = json::jsonMarshalIndent(manifest);
  if (!bytes) return bytes.error().Prefixed("das manifest konnte nicht erzeugt werden");
  return bytes;
}

Status streamManifest(const Manifest& manifest, const std::function<Status(std::string_view)>& write) {
  Status written = Ok();
  const Status encoded = json::jsonStreamIndent(manifest, [&](std::string_view piece) {
    if (written) written = write(piece);
  });
  if (!encoded) return encoded.error().Prefixed("das manifest konnte nicht erzeugt werden");
  return written;
}

Result<Manifest> decodeManifest(std::string_view bytes) {
  Manifest manifest;
  // The reader's own text (with its byte offset) is left out: the caller
  // learns that the manifest is damaged, not where the parser stumbled.
  if (Status read = json::jsonUnmarshal(bytes, manifest); !read) return unreadableManifest();
  return manifest;
}

Result<Manifest> decodeManifest(const io::FileBytes& bytes) {
  Manifest manifest;
  const Status read = json::jsonUnmarshal(bytes.bytes(), manifest,
                                          [&](std::size_t begin, std::size_t end) { bytes.letGo(begin, end); });
  if (!read) return unreadableManifest();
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

  // Mapped when large, and decoded while the pages read are given back: the
  // file's bytes are never held whole beside the manifest they describe.
  Result<std::unique_ptr<io::FileBytes>> bytes = fileSystem_->ReadFileBytes(manifestPath(backupID));
  if (!bytes) {
    if (bytes.error().Errno() == ENOENT) {
      return Error(ErrBackupNotFound).Detail(" (kennung " + std::string(backupID) + ")");
    }
    return bytes.error().Prefixed("das manifest konnte nicht gelesen werden");
  }
  Result<Manifest> manifest = decodeManifest(**bytes);
  // A page that could not be read makes whatever was decoded worthless, and
  // is a read failure, not a damaged manifest.
  const Status intact = (*bytes)->intact();
  bytes->reset();
  if (!intact) return intact.error().Prefixed("das manifest konnte nicht gelesen werden");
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
  // "a.manifest.json", but "a" before "a-b"), so the listing's order is not
  // taken on trust; mostly it holds, and one pass shows that.
  if (!std::is_sorted(identifiers.begin(), identifiers.end())) std::sort(identifiers.begin(), identifiers.end());
  return identifiers;
}

}  // namespace brakmor::store
