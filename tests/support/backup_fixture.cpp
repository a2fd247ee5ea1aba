/*
 * Builds backups for tests directly on disk, without running the program. Chunks are stored under
 * the hash of their bytes, and the manifest is derived from the same byte strings, so its
 * references lead to the stored files. A manifest is built, then sealed with its content hash,
 * then encoded and written; a change after sealing needs a new seal, unless the damage is
 * intended. Errors are recorded as non-fatal test failures, and the functions that return a path
 * or identifier then return an empty string.
 */
#include "support/backup_fixture.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <utility>

#include "base/sha256.h"
#include "io/atomic_file.h"
#include "store/layout.h"

namespace brakmor::testsupport {
namespace {

using store::Manifest;

constexpr uint32_t kFileMode = 0600;

// 2024-03-07T14:45:02Z, 15:45:02Z and 12:00:00Z.
constexpr int64_t kStartedAt = 1709822702;
// Exactly 3600 seconds after the start. The times are fixed so that tests can spell out the
// expected output.
constexpr int64_t kCompletedAt = 1709826302;
constexpr int64_t kModifiedAt = 1709812800;

// Writes bytes durably at path after making its directory; empty on failure.
std::string writeInto(const std::string& directory, const std::string& path, std::string_view bytes) {
  // The directory has to exist before the file can be written into it.
  if (Status made = io::ensureDirectory(directory); !made) {
    ADD_FAILURE() << made.error().Message();
    return {};
  }
  if (Status written = io::writeFileAtomically(path, bytes, kFileMode); !written) {
    ADD_FAILURE() << written.error().Message();
    return {};
  }
  return path;
}

std::string manifestsDirectory(const std::string& root) { return store::joinPath(root, store::kManifestsDirectory); }

}  // namespace

std::string chunkFile(const std::string& root, std::string_view identifier) {
  // The path needs two pairs of characters: "abcdef" is filed as chunks/ab/cd/abcdef. A shorter
  // identifier would give incomplete directory names or make substr throw.
  if (identifier.size() < 4) {
    ADD_FAILURE() << "chunk identifier too short for a path: " << identifier;
    return {};
  }
  return store::joinPath(root, "chunks", identifier.substr(0, 2), identifier.substr(2, 2), identifier);
}

std::string storeChunk(const std::string& root, std::string_view bytes) {
  // Equal bytes give the same identifier and path, so storing a chunk twice rewrites the same
  // file. An empty chunk has a hash too and becomes an empty file.
  std::string identifier = sha256Hex(bytes);
  const std::string path = chunkFile(root, identifier);
  if (writeInto(path.substr(0, path.rfind('/')), path, bytes).empty()) return {};
  return identifier;
}

// The result is not sealed yet: ContentHash and Complete are left to sealManifest.
Manifest buildManifest(std::string_view backupID, const std::vector<FixtureEntry>& entries) {
  Manifest manifest;
  manifest.ManifestVersion = 1;
  manifest.BackupID = std::string(backupID);
  manifest.ChainID = "chain-1";
  manifest.BackupType = "full";
  manifest.ConsistencyLevel = "crash_consistent";
  manifest.Source.SourceType = "filesystem";
  manifest.Source.SourceID = "source-1";
  manifest.Source.SourceName = "Quelle 1";
  manifest.StartedAt = Instant::FromUnix(kStartedAt, 0);
  manifest.CompletedAt = Instant::FromUnix(kCompletedAt, 0);
  manifest.CreatedByVersion = "v1.0.0-rc9";
  // Makes the list present even when there are no entries; the loop below dereferences it.
  manifest.Entries.emplace();

  // Shared by all entries, so a chunk that an earlier file already used counts as deduplicated.
  std::unordered_set<std::string> seen;
  store::SessionStatistics& statistics = manifest.Statistics;
  for (const FixtureEntry& fixture : entries) {
    store::ManifestEntry entry;
    entry.Path = fixture.path;
    entry.EntryType = "file";
    entry.ModifiedAt = Instant::FromUnix(kModifiedAt, 0);
    for (const std::string& bytes : fixture.chunks) {
      const auto size = static_cast<int64_t>(bytes.size());
      store::ChunkReference reference;
      reference.Identifier = sha256Hex(bytes);
      // The entry's size so far is the offset of this chunk, so it is read before the size grows:
      // "alpha" and "beta" get offsets 0 and 5, and the entry ends at 9 bytes.
      reference.LogicalOffset = entry.SizeBytes;
      reference.LogicalLength = size;
      // storeChunk writes the bytes unchanged, so the stored length equals the logical one.
      reference.StoredLength = size;
      entry.SizeBytes += size;
      statistics.LogicalBytes += size;
      // insert reports true only for the first occurrence. For alpha, beta, beta, alpha that is
      // two chunks written with 9 bytes and two deduplicated with 9 bytes, 18 logical bytes in
      // all.
      if (seen.insert(reference.Identifier).second) {
        ++statistics.ChunksWritten;
        statistics.StoredBytes += size;
      } else {
        ++statistics.ChunksDeduplicated;
        statistics.DeduplicatedBytes += size;
      }
      entry.Chunks.push_back(std::move(reference));
    }
    manifest.Entries->push_back(std::move(entry));
  }
  return manifest;
}

void sealManifest(Manifest& manifest) {
  // If hashing fails, the manifest stays as it was and is not marked complete.
  Result<std::string> hash = store::computeManifestHash(manifest);
  if (!hash) {
    ADD_FAILURE() << hash.error().Message();
    return;
  }
  manifest.ContentHash = std::move(*hash);
  manifest.Complete = true;
}

std::string writeManifestFile(const std::string& root, const Manifest& manifest) {
  Result<std::string> bytes = store::encodeManifest(manifest);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().Message();
    return {};
  }
  return writeRawManifestFile(root, manifest.BackupID, *bytes);
}

// Takes name and content separately and checks neither, so a test can file unreadable bytes or a
// manifest that belongs to another name.
std::string writeRawManifestFile(const std::string& root, std::string_view backupID, std::string_view bytes) {
  const std::string directory = manifestsDirectory(root);
  return writeInto(directory, store::joinPath(directory, std::string(backupID) + ".manifest.json"), bytes);
}

// Stores repeated chunks again without harm, since they land in the same file. The sealed manifest
// is returned even if a write failed; the failure is then already recorded.
Manifest writeBackup(const std::string& root, std::string_view backupID, const std::vector<FixtureEntry>& entries) {
  for (const FixtureEntry& entry : entries) {
    for (const std::string& bytes : entry.chunks) storeChunk(root, bytes);
  }
  Manifest manifest = buildManifest(backupID, entries);
  sealManifest(manifest);
  writeManifestFile(root, manifest);
  return manifest;
}

std::string writeDamagedManifestFile(const std::string& root, Manifest manifest, ManifestDamage damage) {
  // Sealed first, so that the chosen damage is the only thing wrong. The manifest is a copy, and
  // the caller's stays intact.
  sealManifest(manifest);
  if (manifest.ContentHash.empty()) return {};  // sealing failed and said so
  switch (damage) {
    case ManifestDamage::kWrongHash:
      // Still 64 lowercase hexadecimal characters, so only the comparison fails.
      manifest.ContentHash[0] = manifest.ContentHash[0] == '0' ? '1' : '0';
      break;
    // The hash stays in place, only the mark of completion is taken back; kMissingHash is the
    // reverse case.
    case ManifestDamage::kIncomplete:
      manifest.Complete = false;
      break;
    case ManifestDamage::kMissingHash:
      manifest.ContentHash.clear();
      break;
  }
  return writeManifestFile(root, manifest);
}

}  // namespace brakmor::testsupport
