// Manifests: the complete description of one backup and the authority from
// which everything else is derived (catalog, scan, pruning, export). A
// manifest carries its own hash over a canonical compact JSON form; it is
// trusted only after VerifyManifest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "io/file_system.h"
#include "json/json.h"

namespace brakmor::store {

inline constexpr Sentinel ErrBackupNotFound{"das backup ist im repository nicht vorhanden"};
inline constexpr Sentinel ErrManifestCorrupted{"das manifest ist beschädigt"};
inline constexpr Sentinel ErrBackupIncomplete{
    "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig"};

inline constexpr int64_t kSupportedManifestVersion = 1;

// Free texts as the backup writer recorded them; shown, never interpreted.
using BackupType = std::string;
using ConsistencyLevel = std::string;

struct SourceInformation {
  std::string SourceType;
  std::string SourceID;
  std::string SourceName;
  std::string Hostname;
  std::string OperatingSystem;
  std::map<std::string, std::string> Attributes;

  template <class F, class Self>
  static void jsonFields(F& f, Self& s) {
    f.field("source_type", s.SourceType);
    f.field("source_id", s.SourceID);
    f.field("source_name", s.SourceName);
    f.field("hostname", s.Hostname, json::OmitEmpty);
    f.field("operating_system", s.OperatingSystem, json::OmitEmpty);
    f.field("attributes", s.Attributes, json::OmitEmpty);
  }
};

struct ChunkReference {
  std::string Identifier;
  int64_t LogicalOffset = 0;
  int64_t LogicalLength = 0;
  int64_t StoredLength = 0;
  std::string StoredDigest;

  template <class F, class Self>
  static void jsonFields(F& f, Self& c) {
    f.field("id", c.Identifier);
    f.field("offset", c.LogicalOffset);
    f.field("length", c.LogicalLength);
    f.field("stored_length", c.StoredLength);
    f.field("stored_digest", c.StoredDigest, json::OmitEmpty);
  }
};

struct ManifestEntry {
  std::string Path;
  std::string EntryType;
  int64_t SizeBytes = 0;
  Instant ModifiedAt;
  std::string Mode;
  std::string LinkTarget;
  std::vector<ChunkReference> Chunks;
  std::string ContentHash;

  template <class F, class Self>
  static void jsonFields(F& f, Self& e) {
    f.field("path", e.Path);
    f.field("type", e.EntryType);
    f.field("size_bytes", e.SizeBytes);
    f.field("modified_at", e.ModifiedAt);
    f.field("mode", e.Mode, json::OmitEmpty);
    f.field("link_target", e.LinkTarget, json::OmitEmpty);
    f.field("chunks", e.Chunks, json::OmitEmpty);
    f.field("content_hash", e.ContentHash, json::OmitEmpty);
  }
};

struct SessionStatistics {
  int64_t ChunksWritten = 0;
  int64_t ChunksDeduplicated = 0;
  int64_t LogicalBytes = 0;
  int64_t StoredBytes = 0;
  int64_t DeduplicatedBytes = 0;

  template <class F, class Self>
  static void jsonFields(F& f, Self& s) {
    f.field("chunks_written", s.ChunksWritten);
    f.field("chunks_deduplicated", s.ChunksDeduplicated);
    f.field("logical_bytes", s.LogicalBytes);
    f.field("stored_bytes", s.StoredBytes);
    f.field("deduplicated_bytes", s.DeduplicatedBytes);
  }
};

struct Manifest {
  int64_t ManifestVersion = 0;
  std::string BackupID;
  std::string ChainID;
  std::string ParentBackupID;
  store::BackupType BackupType;
  store::ConsistencyLevel ConsistencyLevel;
  SourceInformation Source;
  // Absent and empty differ, in the file and in the hash.
  std::optional<std::vector<ManifestEntry>> Entries;
  Instant StartedAt;
  Instant CompletedAt;
  SessionStatistics Statistics;
  std::string EncryptionKeyVersion;
  std::string CompressionAlgorithm;
  std::optional<Instant> ImmutableUntil;
  bool SelfContainedRestore = false;
  std::string CreatedByVersion;
  std::string ContentHash;
  bool Complete = false;

  template <class F, class Self>
  static void jsonFields(F& f, Self& m) {
    f.field("manifest_version", m.ManifestVersion);
    f.field("backup_id", m.BackupID);
    f.field("chain_id", m.ChainID);
    f.field("parent_backup_id", m.ParentBackupID, json::OmitEmpty);
    f.field("backup_type", m.BackupType);
    f.field("consistency_level", m.ConsistencyLevel);
    f.field("source", m.Source);
    f.field("entries", m.Entries);
    f.field("started_at", m.StartedAt);
    f.field("completed_at", m.CompletedAt);
    f.field("statistics", m.Statistics);
    f.field("encryption_key_version", m.EncryptionKeyVersion, json::OmitEmpty);
    f.field("compression_algorithm", m.CompressionAlgorithm, json::OmitEmpty);
    f.field("immutable_until", m.ImmutableUntil, json::OmitEmpty);
    f.field("self_contained_restore", m.SelfContainedRestore, json::OmitEmpty);
    f.field("created_by_version", m.CreatedByVersion);
    f.field("content_hash", m.ContentHash);
    f.field("complete", m.Complete);
  }

  // Chunk references over all entries, a repeated reference counted each time.
  int64_t TotalChunkCount() const;
  // The distinct chunk identifiers referenced.
  std::unordered_set<std::string> UniqueChunkIdentifiers() const;
  // For each distinct identifier, its first reference (entries in order, then
  // each entry's chunks in order).
  std::unordered_map<std::string, ChunkReference> UniqueChunkReferences() const;
};

// The hash over the canonical compact form, with ContentHash emptied and
// Complete cleared; 64 lowercase hexadecimal characters.
Result<std::string> computeManifestHash(const Manifest& manifest);
// Version, completion mark, presence and match of the hash, in that order.
Status VerifyManifest(const Manifest& manifest);
// The bytes of a manifest file: indented, one final line feed.
Result<std::string> encodeManifest(const Manifest& manifest);
// The same bytes handed to write in pieces, never held whole. The first
// failure of write ends the writing and comes back as it is; a manifest that
// cannot be encoded fails as encodeManifest does.
Status streamManifest(const Manifest& manifest, const std::function<Status(std::string_view)>& write);
// A manifest from bytes, not verified; "%w: das manifest ist unlesbar" wrapping
// ErrManifestCorrupted when the bytes do not read.
Result<Manifest> decodeManifest(std::string_view bytes);
// decodeManifest over a file's bytes, letting go of what it has read.
Result<Manifest> decodeManifest(const io::FileBytes& bytes);

// What one catalog row needs of a manifest, read in memory bounded by one
// entry: the manifest without its entries (left absent), whether the list
// is there, and how many entries and chunk references it holds.
struct ManifestOutline {
  Manifest Head;
  bool HasEntries = false;
  int64_t EntryCount = 0;
  int64_t ChunkCount = 0;
  std::size_t EntriesAt = 0;  // where the list that counts starts in the bytes
};
// Manifests from this size on are outlined by a catalog rebuild; smaller ones
// are decoded whole, which is quicker and small enough.
inline constexpr std::size_t kOutlineFrom = std::size_t{1} << 20;
// decodeManifest's verdict on the bytes, with its error, without keeping
// the entries.
Result<ManifestOutline> outlineManifest(const io::FileBytes& bytes);
// VerifyManifest's verdict on the manifest the outline was read from: the
// hash is taken while the entries are read once more from the same bytes.
Status verifyManifestOutline(const ManifestOutline& outline, const io::FileBytes& bytes);

// A manifest file is the backup its name says: "%w: ..." wrapping
// ErrManifestCorrupted when the identifier inside is another.
Status checkManifestIdentity(const Manifest& manifest, std::string_view fileBackupID);
// Each distinct chunk identifier once, in the order of its first reference.
std::vector<std::string> collectOrderedChunkIdentifiers(const Manifest& manifest);

}  // namespace brakmor::store
