// Records shaped like the descriptor and the manifest, for the JSON tests and
// the reader's fuzz target. They stand in for the real records of the
// repository store so the dialect can be checked against the reference
// documents on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "json/json.h"

namespace brakmor::json::shapes {

// Plain aggregate records that name their JSON members in a static jsonFields template, so one
// list serves each visitor handed to it. A visitor gets the JSON name, a reference to the member
// and, for some members, OmitEmpty. Self is deduced, so the same list works on a const record
// being written and on a mutable one being read. The order of the field calls is the order in
// which a visitor meets the members, which matters where written documents are compared byte for
// byte. Descriptor stands alone; Manifest holds the other records, directly or through its
// entries.
struct Descriptor {
  std::string Identifier;
  int64_t FormatVersion = 0;
  std::string RepositoryID;
  std::string Name;
  std::string Kind;
  std::string HashAlgorithm;
  int64_t ChunkFanoutDepth = 0;
  bool Immutable = false;
  int64_t RetentionSeconds = 0;
  int64_t MinimumRetentionSeconds = 0;
  bool EncryptionRequired = false;
  Instant CreatedAt;
  std::string CreatedByVersion;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("identifier", r.Identifier);
    f.field("format_version", r.FormatVersion);
    f.field("repository_id", r.RepositoryID);
    f.field("name", r.Name);
    f.field("kind", r.Kind);
    f.field("hash_algorithm", r.HashAlgorithm);
    f.field("chunk_fanout_depth", r.ChunkFanoutDepth);
    f.field("immutable", r.Immutable);
    f.field("retention_seconds", r.RetentionSeconds, OmitEmpty);
    f.field("minimum_retention_seconds", r.MinimumRetentionSeconds, OmitEmpty);
    f.field("encryption_required", r.EncryptionRequired);
    f.field("created_at", r.CreatedAt);
    f.field("created_by_version", r.CreatedByVersion);
  }
};

// The memory budget test fills this by position, as in {"filesystem", "source-1", "laptop", "",
// "", {{"user", "anna"}}}. Swapping two of the text members would still compile and put the values
// under the wrong names.
struct SourceInformation {
  std::string SourceType;
  std::string SourceID;
  std::string SourceName;
  std::string Hostname;
  std::string OperatingSystem;
  // A std::map iterates in key order, so a visitor meets the attributes sorted, whatever order a
  // document had them in.
  std::map<std::string, std::string> Attributes;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("source_type", r.SourceType);
    f.field("source_id", r.SourceID);
    f.field("source_name", r.SourceName);
    f.field("hostname", r.Hostname, OmitEmpty);
    f.field("operating_system", r.OperatingSystem, OmitEmpty);
    f.field("attributes", r.Attributes, OmitEmpty);
  }
};

struct ChunkReference {
  std::string Identifier;
  // Three integers in a row that tests also fill by position: {id, 0, SizeBytes, SizeBytes, ""}
  // means offset 0, then the logical and the stored length. The JSON names drop the word
  // "logical".
  int64_t LogicalOffset = 0;
  int64_t LogicalLength = 0;
  int64_t StoredLength = 0;
  std::string StoredDigest;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("id", r.Identifier);
    f.field("offset", r.LogicalOffset);
    f.field("length", r.LogicalLength);
    f.field("stored_length", r.StoredLength);
    f.field("stored_digest", r.StoredDigest, OmitEmpty);
  }
};

// An element as short as {} still decodes into this whole struct. The memory budget test derives
// its padding from sizeof(ManifestEntry), so adding members here changes how long its padded
// document becomes.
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
  static void jsonFields(F& f, Self& r) {
    f.field("path", r.Path);
    f.field("type", r.EntryType);
    f.field("size_bytes", r.SizeBytes);
    f.field("modified_at", r.ModifiedAt);
    f.field("mode", r.Mode, OmitEmpty);
    f.field("link_target", r.LinkTarget, OmitEmpty);
    f.field("chunks", r.Chunks, OmitEmpty);
    f.field("content_hash", r.ContentHash, OmitEmpty);
  }
};

struct SessionStatistics {
  int64_t ChunksWritten = 0;
  int64_t ChunksDeduplicated = 0;
  int64_t LogicalBytes = 0;
  int64_t StoredBytes = 0;
  int64_t DeduplicatedBytes = 0;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("chunks_written", r.ChunksWritten);
    f.field("chunks_deduplicated", r.ChunksDeduplicated);
    f.field("logical_bytes", r.LogicalBytes);
    f.field("stored_bytes", r.StoredBytes);
    f.field("deduplicated_bytes", r.DeduplicatedBytes);
  }
};

struct Manifest {
  int64_t ManifestVersion = 0;
  std::string BackupID;
  std::string ChainID;
  std::string ParentBackupID;
  std::string BackupType;
  std::string ConsistencyLevel;
  SourceInformation Source;
  // The optional keeps "no list" apart from "an empty list", so code that fills a manifest has to
  // call emplace() before adding entries. Its field call has no OmitEmpty, unlike the chunks of an
  // entry.
  std::optional<std::vector<ManifestEntry>> Entries;
  Instant StartedAt;
  Instant CompletedAt;
  SessionStatistics Statistics;
  std::string EncryptionKeyVersion;
  std::string CompressionAlgorithm;
  // A plain Instant has no empty state of its own that differs from a time; the optional gives
  // this member one, and OmitEmpty goes with it.
  std::optional<Instant> ImmutableUntil;
  bool SelfContainedRestore = false;
  std::string CreatedByVersion;
  std::string ContentHash;
  bool Complete = false;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("manifest_version", r.ManifestVersion);
    f.field("backup_id", r.BackupID);
    f.field("chain_id", r.ChainID);
    f.field("parent_backup_id", r.ParentBackupID, OmitEmpty);
    f.field("backup_type", r.BackupType);
    f.field("consistency_level", r.ConsistencyLevel);
    f.field("source", r.Source);
    f.field("entries", r.Entries);
    f.field("started_at", r.StartedAt);
    f.field("completed_at", r.CompletedAt);
    f.field("statistics", r.Statistics);
    f.field("encryption_key_version", r.EncryptionKeyVersion, OmitEmpty);
    f.field("compression_algorithm", r.CompressionAlgorithm, OmitEmpty);
    f.field("immutable_until", r.ImmutableUntil, OmitEmpty);
    f.field("self_contained_restore", r.SelfContainedRestore, OmitEmpty);
    f.field("created_by_version", r.CreatedByVersion);
    // Neither this nor "complete" carries OmitEmpty: the canonical form is made by emptying the
    // hash and setting Complete to false, not by taking the two members out of the list.
    f.field("content_hash", r.ContentHash);
    f.field("complete", r.Complete);
  }
};

}  // namespace brakmor::json::shapes
