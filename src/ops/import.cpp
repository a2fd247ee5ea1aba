#include "ops/import.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "container/reader.h"
#include "io/atomic_file.h"
#include "json/json.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/manifest.h"

namespace brakmor::ops {

using store::computeChunkIdentifier;
using store::decodeManifest;
using store::encodeManifest;
using store::ErrChunkCorrupted;
using store::LocalRepository;
using store::Manifest;
using store::validateBackupIdentifier;
using store::VerifyManifest;

namespace {

using container::ChunkIndexEntry;

constexpr uint32_t kManifestMode = 0600;
// Manifests of an immutable repository are read-only for their owner.
constexpr uint32_t kImmutableManifestMode = 0400;

Error backupExists(std::string_view backupID) {
  return Error::Plain("zu der kennung " + std::string(backupID) + " existiert bereits ein backup");
}

// What an import takes from the sections of a container, one at a time.
struct SectionIntake {
  SectionIntake(const Context& ctx, LocalRepository& repository, std::string_view headerBackupID, ImportResult& result)
      : ctx(ctx), repository(repository), headerBackupID(headerBackupID), result(result) {}

  Status take(const container::Section& section) {
    if (section.Type == container::SectionManifest) return takeManifest(section.Content);
    if (section.Type == container::SectionChunkIndex) {
      if (Status read = json::jsonUnmarshal(section.Content, index); !read) {
        return read.error().Prefixed("das chunk-verzeichnis des containers ist unlesbar");
      }
      indexSeen = true;
      return Ok();
    }
    if (section.Type == container::SectionChunkData) {
      if (!indexSeen) {
        return Error(container::ErrMissingRequiredSection).Detail(": das chunk-verzeichnis fehlt vor den datenblöcken");
      }
      // Views into the section as handed over: the data is held once.
      return storeChunksFromSection(ctx, repository, section.Content, index.Entries, result);
    }
    // Source record, block map, integrity and unknown optional sections carry
    // nothing an import needs.
    return Ok();
  }

  Status takeManifest(std::string_view content) {
    Result<Manifest> decoded = decodeManifest(content);
    if (!decoded) return decoded.error();
    if (Status verified = VerifyManifest(*decoded); !verified) {
      return verified.error().Prefixed("der container enthält kein gültiges backup");
    }
    // The header named the backup that was checked for absence; a manifest
    // of another backup would slip past that check, so the two must agree
    // before any chunk of the container is stored.
    if (decoded->BackupID != headerBackupID) {
      return Error::Plain("der container enthält kein gültiges backup: die kennung des manifests (" +
                          decoded->BackupID + ") passt nicht zur kennung im header (" + std::string(headerBackupID) +
                          ")");
    }
    manifest = std::move(*decoded);
    return Ok();
  }

  const Context& ctx;
  LocalRepository& repository;
  const std::string_view headerBackupID;
  ImportResult& result;
  container::ChunkIndex index;
  bool indexSeen = false;
  std::optional<Manifest> manifest;
};

Error rangeMismatch(const ChunkIndexEntry& entry) {
  return Error::Plain("das chunk-verzeichnis passt nicht zum datenbereich (kennung " + entry.Identifier + ")");
}

// The index comes from the container: the range is compared as a remainder,
// so no hostile offset or length can overflow a sum.
bool insideSection(const ChunkIndexEntry& entry, int64_t available) {
  return entry.ContainerOffset >= 0 && entry.StoredLength >= 0 && entry.ContainerOffset <= available &&
         entry.StoredLength <= available - entry.ContainerOffset;
}

// The ranges inside the section must not overlap, or a small container could
// make the import hash and store its data section many times over. An entry
// that repeats another exactly names the same chunk again and is allowed.
// Ranges outside the section are left to the store loop, which refuses them.
// Marks each entry that repeats an earlier one, so its bytes are not hashed
// again.
Result<std::vector<bool>> checkDisjointRanges(const std::vector<ChunkIndexEntry>& entries, int64_t available) {
  std::vector<bool> repeats(entries.size(), false);
  std::vector<std::size_t> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (insideSection(entries[i], available)) order.push_back(i);
  }
  // By offset, then length, then index order: the later of two clashing
  // entries is the one named.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const ChunkIndexEntry& x = entries[a];
    const ChunkIndexEntry& y = entries[b];
    if (x.ContainerOffset != y.ContainerOffset) return x.ContainerOffset < y.ContainerOffset;
    if (x.StoredLength != y.StoredLength) return x.StoredLength < y.StoredLength;
    return a < b;
  });
  const ChunkIndexEntry* previous = nullptr;
  for (const std::size_t i : order) {
    const ChunkIndexEntry& entry = entries[i];
    if (previous != nullptr) {
      const bool repeat = entry.ContainerOffset == previous->ContainerOffset &&
                          entry.StoredLength == previous->StoredLength && entry.Identifier == previous->Identifier;
      const int64_t previousEnd = previous->ContainerOffset + previous->StoredLength;  // inside: no overflow
      // An empty range overlaps nothing.
      if (!repeat && entry.StoredLength > 0 && entry.ContainerOffset < previousEnd) return rangeMismatch(entry);
      repeats[i] = repeat;
    }
    if (previous == nullptr || entry.StoredLength > 0) previous = &entry;
  }
  return repeats;
}

}  // namespace

Status storeChunksFromSection(const Context& ctx, store::LocalRepository& repository, std::string_view content,
                              const std::vector<ChunkIndexEntry>& entries, ImportResult& result) {
  const auto available = static_cast<int64_t>(content.size());
  Result<std::vector<bool>> repeats = checkDisjointRanges(entries, available);
  if (!repeats) return repeats.error();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ChunkIndexEntry& entry = entries[i];
    if (Status live = ctx.Err(); !live) return live.error();
    if (!insideSection(entry, available)) return rangeMismatch(entry);
    // Stored (or found present) when its first naming was handled.
    if ((*repeats)[i]) {
      ++result.ExistingChunks;
      continue;
    }
    const std::string_view bytes =
        content.substr(static_cast<std::size_t>(entry.ContainerOffset), static_cast<std::size_t>(entry.StoredLength));
    // The chunk data section is streamed and so vouched for only at the
    // footer; each chunk is checked here, before it is stored. A matching
    // identifier is also one that is safe to use as a file name.
    if (computeChunkIdentifier(bytes) != entry.Identifier) {
      return Error(ErrChunkCorrupted)
          .Detail(": ein chunk des containers passt nicht zu seiner kennung (" + entry.Identifier + ")");
    }
    Result<store::LocalRepository::StoredChunk> stored = repository.writeChunk(ctx, bytes);
    if (!stored) return stored.error();
    if (stored->stored) {
      ++result.NewChunks;
      result.NewBytes += entry.StoredLength;
    } else {
      ++result.ExistingChunks;
    }
  }
  return Ok();
}

Result<ImportResult> ImportBackup(const Context& ctx, store::LocalRepository& repository,
                                  container::ByteSource& source) {
  if (!repository.HoldsLock())
    return Error::Plain("das repository wurde nur lesend geöffnet und kann nichts aufnehmen");

  Result<std::unique_ptr<container::Reader>> opened = container::NewReader(source);
  if (!opened) return opened.error();
  container::Reader& reader = **opened;
  const container::ContainerHeader& header = reader.Header();
  if (Status valid = validateBackupIdentifier(header.BackupID); !valid) return valid.error();
  // A failing status query counts as absence; the durable write at the end
  // then reports whatever is really wrong there.
  if (repository.fileSystem().Stat(repository.manifestPath(header.BackupID))) return backupExists(header.BackupID);

  ImportResult result;
  result.BackupID = header.BackupID;
  result.SourceRepositoryID = header.RepositoryID;
  SectionIntake intake(ctx, repository, header.BackupID, result);
  for (;;) {
    if (Status live = ctx.Err(); !live) return live.error();
    Result<std::optional<container::Section>> next = reader.NextSection();
    if (!next) return next.error();
    if (!next->has_value()) break;  // the footer passed every check
    if (Status taken = intake.take(**next); !taken) return taken.error();
  }
  std::optional<Manifest>& manifest = intake.manifest;

  if (!reader.IsComplete()) return container::ErrNoValidFooter;
  if (!manifest) {
    return Error(container::ErrMissingRequiredSection).Detail(": " + container::SectionManifest.String());
  }
  if (Status valid = validateBackupIdentifier(manifest->BackupID); !valid) return valid.error();
  const std::string path = repository.manifestPath(manifest->BackupID);
  if (repository.fileSystem().Stat(path)) return backupExists(manifest->BackupID);
  // The last point at which stopping leaves no backup behind, only chunks
  // that the next prune removes.
  if (Status live = ctx.Err(); !live) return live.error();

  Result<std::string> encoded = encodeManifest(*manifest);
  if (!encoded) return encoded.error();
  const uint32_t mode = repository.Descriptor().Immutable ? kImmutableManifestMode : kManifestMode;
  if (Status written = io::writeFileAtomically(repository.fileSystem(), path, *encoded, mode); !written) {
    return written.error().Prefixed("das manifest konnte nicht abgelegt werden");
  }

  // The manifest is the truth and is in place; a catalog that missed it is
  // rebuilt from the manifests later, so this failure does not undo the import.
  if (Status appended = repository.appendToCatalog(*manifest); !appended) {
    repository.logger().Error("der katalog konnte nach dem import nicht aktualisiert werden",
                              {{"backup_id", manifest->BackupID}, {"error", appended.error()}});
  }
  repository.logger().Info(
      "container eingelesen",
      {{"backup_id", result.BackupID}, {"chunks_neu", result.NewChunks}, {"chunks_vorhanden", result.ExistingChunks}});
  return result;
}

}  // namespace brakmor::ops
