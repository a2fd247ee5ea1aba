// The portable container format: one file that carries one backup between
// repositories. This module holds what the writer and the reader share: the
// byte layout's constants, the section types and flags, the records that
// travel inside as compact JSON documents, the version rule and the ten
// errors of the format.
//
// Layout, all integers unsigned and big-endian, nothing between the blocks:
//   header block  "BRAKMOR1", version (2), header length H (4), header JSON (H)
//   section, 0..n type (1), flags (1), content length L (8), SHA-256 of the
//                 content (32; zero for streamed sections), content (L)
//   footer block  "BRKFOOT1", footer length F (4), footer JSON (F)
// The footer's content hash covers every byte before the footer magic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "json/json.h"

namespace brakmor::container {

inline constexpr std::string_view ContainerMagic = "BRAKMOR1";
inline constexpr std::string_view FooterMagic = "BRKFOOT1";
inline constexpr uint16_t ContainerFormatVersion = 1;
inline constexpr uint16_t MinimumReadableFormatVersion = 1;
inline constexpr uint32_t MaximumHeaderLength = 4 * 1024 * 1024;
inline constexpr uint32_t MaximumFooterLength = 4 * 1024 * 1024;
inline constexpr uint64_t MaximumSectionLength = uint64_t{64} * 1024 * 1024 * 1024;
inline constexpr std::size_t SectionHeaderLength = 42;
// Magic, version and header length in front of the header document.
inline constexpr std::size_t HeaderPreambleLength = 14;
// Magic and footer length in front of the footer document.
inline constexpr std::size_t FooterPreambleLength = 12;

inline constexpr Sentinel ErrNotAContainer{"die daten sind kein brakmor backup container"};
inline constexpr Sentinel ErrUnsupportedContainerVersion{
    "die formatversion des containers wird von dieser programmversion nicht unterstützt"};
inline constexpr Sentinel ErrTruncatedContainer{"der container ist unvollständig: er endet vor dem abschlussvermerk"};
inline constexpr Sentinel ErrCorruptSection{"ein abschnitt des containers ist beschädigt"};
inline constexpr Sentinel ErrUnknownRequiredSection{
    "der container enthält einen erforderlichen abschnitt, den diese programmversion nicht kennt"};
inline constexpr Sentinel ErrMissingRequiredSection{"dem container fehlt ein pflichtabschnitt"};
inline constexpr Sentinel ErrNoValidFooter{
    "der container trägt keinen gültigen abschlussvermerk und beschreibt kein vollständiges backup"};
inline constexpr Sentinel ErrContainerChecksumMismatch{
    "die prüfsumme des containers stimmt nicht mit seinem inhalt überein"};
inline constexpr Sentinel ErrSectionTooLarge{"die längenangabe eines abschnitts ist unplausibel groß"};
inline constexpr Sentinel ErrContainerClosed{"der container wurde bereits abgeschlossen"};

// The one-byte type code of a section. Any code can occur in a file; codes
// without a constant are unknown to this program.
struct SectionType {
  uint8_t code = 0;

  // The display name, or "unbekannter Abschnitt (<code>)".
  std::string String() const;
  friend constexpr bool operator==(SectionType, SectionType) = default;
};

inline constexpr SectionType SectionManifest{1};
inline constexpr SectionType SectionChunkIndex{2};
inline constexpr SectionType SectionBlockMap{3};
inline constexpr SectionType SectionChunkData{4};
inline constexpr SectionType SectionSourceInformation{5};
inline constexpr SectionType SectionIntegrity{6};

constexpr bool isKnownSectionType(SectionType type) { return type.code >= 1 && type.code <= 6; }

// The flag byte of a section; bits without a constant carry no meaning and
// are kept as read.
struct SectionFlags {
  uint8_t bits = 0;

  constexpr bool Has(SectionFlags flag) const { return (bits & flag.bits) == flag.bits; }
  friend constexpr SectionFlags operator|(SectionFlags a, SectionFlags b) {
    return SectionFlags{static_cast<uint8_t>(a.bits | b.bits)};
  }
  friend constexpr bool operator==(SectionFlags, SectionFlags) = default;
};

// A reader that does not know the section's type must refuse the container.
inline constexpr SectionFlags SectionFlagRequired{0x01};
// The length was announced before the content existed: no section digest,
// the content hash alone protects the content.
inline constexpr SectionFlags SectionFlagStreamed{0x08};

// Shown by inspect, never filled by this program.
struct EncryptionMetadata {
  std::string Algorithm;
  std::string KeyVersion;
  std::string KeyDerivation;

  bool IsEncrypted() const { return !Algorithm.empty(); }

  template <class F, class Self>
  static void jsonFields(F& f, Self& e) {
    f.field("algorithm", e.Algorithm, json::OmitEmpty);
    f.field("key_version", e.KeyVersion, json::OmitEmpty);
    f.field("key_derivation", e.KeyDerivation, json::OmitEmpty);
  }
};

// Carried along for other installations; this program neither fills nor reads it.
struct CompressionMetadata {
  std::string Algorithm;
  int64_t Level = 0;

  template <class F, class Self>
  static void jsonFields(F& f, Self& c) {
    f.field("algorithm", c.Algorithm, json::OmitEmpty);
    f.field("level", c.Level, json::OmitEmpty);
  }
};

// The header document.
struct ContainerHeader {
  std::string BackupID;
  std::string ChainID;
  std::string ParentBackupID;
  std::string SourceID;
  std::string SourceType;
  Instant CreatedAt;
  std::string CreatedByVersion;
  std::string RepositoryID;
  EncryptionMetadata Encryption;
  CompressionMetadata Compression;

  template <class F, class Self>
  static void jsonFields(F& f, Self& h) {
    f.field("backup_id", h.BackupID);
    f.field("chain_id", h.ChainID);
    f.field("parent_backup_id", h.ParentBackupID, json::OmitEmpty);
    f.field("source_id", h.SourceID);
    f.field("source_type", h.SourceType);
    f.field("created_at", h.CreatedAt);
    f.field("created_by_version", h.CreatedByVersion);
    f.field("repository_id", h.RepositoryID, json::OmitEmpty);
    f.field("encryption", h.Encryption);
    f.field("compression", h.Compression);
  }
};

// The footer document.
struct ContainerFooter {
  // SHA-256 (lowercase hex) of the last manifest section's content; empty
  // when no manifest section was written whole.
  std::string ManifestHash;
  // SHA-256 (lowercase hex) of every byte before the footer magic.
  std::string ContentHash;
  int64_t SectionCount = 0;
  // Bytes covered by the content hash; informative, readers do not check it.
  int64_t TotalBytes = 0;
  Instant CompletedAt;
  bool Complete = false;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("manifest_hash", r.ManifestHash);
    f.field("content_hash", r.ContentHash);
    f.field("section_count", r.SectionCount);
    f.field("total_bytes", r.TotalBytes);
    f.field("completed_at", r.CompletedAt);
    f.field("complete", r.Complete);
  }
};

struct ChunkIndexEntry {
  std::string Identifier;
  // Position of the chunk's first byte within the chunk data section's
  // content (not within the file).
  int64_t ContainerOffset = 0;
  int64_t StoredLength = 0;
  // Written as the stored length, never read.
  int64_t LogicalLength = 0;

  template <class F, class Self>
  static void jsonFields(F& f, Self& e) {
    f.field("id", e.Identifier);
    f.field("container_offset", e.ContainerOffset);
    f.field("stored_length", e.StoredLength);
    f.field("logical_length", e.LogicalLength);
  }
};

// The content of the chunk index section: entries in the order their bytes
// lie in the chunk data section.
struct ChunkIndex {
  std::vector<ChunkIndexEntry> Entries;

  // Sum of StoredLength over all entries, held at the 64-bit bound it would pass.
  int64_t TotalStoredBytes() const;

  template <class F, class Self>
  static void jsonFields(F& f, Self& c) {
    f.field("entries", c.Entries);
  }
};

// One section as the reader hands it out; the caller owns it.
struct Section {
  SectionType Type;
  SectionFlags Flags;
  std::string Content;
  // Lowercase hex SHA-256 of Content as the reader computed it (for streamed
  // sections too).
  std::string Digest;
};

// True for the versions this program reads: MinimumReadableFormatVersion up
// to ContainerFormatVersion.
constexpr bool IsVersionReadable(uint16_t version) {
  return version >= MinimumReadableFormatVersion && version <= ContainerFormatVersion;
}

// The ErrUnsupportedContainerVersion error for a version that is not
// readable, telling an older container from a newer one.
Error describeVersionMismatch(uint16_t version);

}  // namespace brakmor::container
