// The shared pieces of the container format: section names and codes, flags,
// the version rule, the error texts, the JSON form of the records, and the
// memory sinks and sources and the adapters for file-like objects.
#include "container/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "container/byte_stream.h"
#include "json/json.h"

namespace brakmor::container {
namespace {

// Pins the values that stored containers and callers depend on, by comparing them with literals
// written out here. Tables of cases go through one function at a time, and a failed row names its
// input where the value alone would not tell. Records are marshalled to compact JSON, and the
// header is also read back into a fresh object. One FakeFile serves both adapters: the sink
// appends to its written text while the source drains the separate toRead text, so a failing write
// leaves reading alone. The tests share no state and need no order.
TEST(SectionTypeTest, DisplayNamesAndKnownCodes) {
  struct Case {
    uint8_t code;
    const char* name;
    bool known;
  };
  const Case cases[] = {
      {0, "unbekannter Abschnitt (0)", false},
      {1, "Manifest", true},
      {2, "Chunk-Verzeichnis", true},
      {3, "Blockzuordnung", true},
      {4, "Datenblöcke", true},
      {5, "Quellenangaben", true},
      {6, "Integritätsangaben", true},
      {7, "unbekannter Abschnitt (7)", false},
      {9, "unbekannter Abschnitt (9)", false},
      {255, "unbekannter Abschnitt (255)", false},
  };
  for (const Case& c : cases) {
    // The code is printed through int because a uint8_t goes to the stream as a character; code 9
    // would appear as a tab.
    EXPECT_EQ(SectionType{c.code}.String(), c.name) << int{c.code};
    EXPECT_EQ(isKnownSectionType(SectionType{c.code}), c.known) << int{c.code};
  }
  // The code is the first byte of a section header, so renumbering a type would make containers
  // already written read as something else.
  EXPECT_EQ(SectionManifest.code, 1);
  EXPECT_EQ(SectionChunkIndex.code, 2);
  EXPECT_EQ(SectionBlockMap.code, 3);
  EXPECT_EQ(SectionChunkData.code, 4);
  EXPECT_EQ(SectionSourceInformation.code, 5);
  EXPECT_EQ(SectionIntegrity.code, 6);
}

// Has looks at the asked bit alone. Required 0x01 and streamed 0x08 combine to 0x09, which answers
// yes to both, while 0x08 alone answers no to required.
TEST(SectionFlagsTest, HasTestsSingleBits) {
  EXPECT_EQ(SectionFlagRequired.bits, 0x01);
  EXPECT_EQ(SectionFlagStreamed.bits, 0x08);
  const SectionFlags exported = SectionFlagRequired | SectionFlagStreamed;
  EXPECT_EQ(exported.bits, 0x09);
  EXPECT_TRUE(exported.Has(SectionFlagRequired));
  EXPECT_TRUE(exported.Has(SectionFlagStreamed));
  EXPECT_FALSE(SectionFlags{0x08}.Has(SectionFlagRequired));
  // Bits without meaning do not stand in for the ones with meaning.
  EXPECT_FALSE(SectionFlags{0xF6}.Has(SectionFlagRequired));
  // 0xF6 is 1111 0110 in binary: 0x01 and 0x08 are the two bits left clear.
  EXPECT_FALSE(SectionFlags{0xF6}.Has(SectionFlagStreamed));
}

// The readable range is the single version 1, so 0 and 2 are its nearest neighbours; 65535 is the
// largest number the two version bytes can hold.
TEST(VersionRuleTest, OnlyVersionOneIsReadable) {
  EXPECT_FALSE(IsVersionReadable(0));
  EXPECT_TRUE(IsVersionReadable(1));
  EXPECT_FALSE(IsVersionReadable(2));
  EXPECT_FALSE(IsVersionReadable(65535));
}

// Version 0 lies below the range and gets the wording with "ab". Versions 2 and 65535 lie above it
// and get "bis" plus the request to update, which would be no help with an older container.
TEST(VersionRuleTest, MismatchMessagesTellOlderFromNewer) {
  const std::string prefix = "die formatversion des containers wird von dieser programmversion nicht unterstützt";
  struct Case {
    uint16_t version;
    std::string message;
  };
  const Case cases[] = {
      {0, prefix + ": der container hat Version 0, diese Programmversion liest ab Version 1"},
      {2, prefix +
              ": der container hat Version 2, diese Programmversion liest bis Version 1. Bitte Brakmor aktualisieren"},
      {65535, prefix + ": der container hat Version 65535, diese Programmversion liest bis Version 1. Bitte Brakmor "
                       "aktualisieren"},
  };
  for (const Case& c : cases) {
    const Error error = describeVersionMismatch(c.version);
    EXPECT_EQ(error.Message(), c.message);
    // The detail is added to the text only; a caller can still match the error by its sentinel.
    EXPECT_TRUE(error.Is(ErrUnsupportedContainerVersion));
  }
}

TEST(ContainerErrorsTest, TextsAndDistinctIdentities) {
  struct Case {
    // Kept as a pointer because the loop below tells the cases apart by address, not by text.
    const Sentinel* sentinel;
    const char* text;
  };
  const Case cases[] = {
      {&ErrNotAContainer, "die daten sind kein brakmor backup container"},
      {&ErrUnsupportedContainerVersion,
       "die formatversion des containers wird von dieser programmversion nicht unterstützt"},
      {&ErrTruncatedContainer, "der container ist unvollständig: er endet vor dem abschlussvermerk"},
      {&ErrCorruptSection, "ein abschnitt des containers ist beschädigt"},
      {&ErrUnknownRequiredSection,
       "der container enthält einen erforderlichen abschnitt, den diese programmversion nicht kennt"},
      {&ErrMissingRequiredSection, "dem container fehlt ein pflichtabschnitt"},
      {&ErrNoValidFooter,
       "der container trägt keinen gültigen abschlussvermerk und beschreibt kein vollständiges backup"},
      {&ErrContainerChecksumMismatch, "die prüfsumme des containers stimmt nicht mit seinem inhalt überein"},
      {&ErrSectionTooLarge, "die längenangabe eines abschnitts ist unplausibel groß"},
      {&ErrContainerClosed, "der container wurde bereits abgeschlossen"},
  };
  for (const Case& c : cases) {
    // A prefix must change the message without losing the identity, since callers add context on
    // the way up and still ask Is afterwards.
    const Error error = Error(*c.sentinel).Prefixed("außen");
    EXPECT_EQ(error.Message(), std::string("außen: ") + c.text);
    // Compares each error with all ten sentinels, so two of them that were taken for the same
    // error would fail here even if their texts differ.
    for (const Case& other : cases) EXPECT_EQ(error.Is(*other.sentinel), other.sentinel == c.sentinel) << c.text;
  }
}

TEST(ConstantsTest, LayoutNumbers) {
  EXPECT_EQ(ContainerMagic, "BRAKMOR1");
  EXPECT_EQ(FooterMagic, "BRKFOOT1");
  EXPECT_EQ(ContainerFormatVersion, 1);
  EXPECT_EQ(MinimumReadableFormatVersion, 1);
  // 4194304 is 4 MiB, or 0x00400000 in the four length bytes; the section bound below is 64 GiB,
  // which needs the eight length bytes of a section header.
  EXPECT_EQ(MaximumHeaderLength, 4194304u);
  EXPECT_EQ(MaximumFooterLength, 4194304u);
  EXPECT_EQ(MaximumSectionLength, 68719476736u);
  // One byte of type, one of flags, eight of length and 32 of digest make 42.
  EXPECT_EQ(SectionHeaderLength, 42u);
}

TEST(RecordsTest, EncryptionAndChunkTotals) {
  EXPECT_FALSE(EncryptionMetadata{}.IsEncrypted());
  // The algorithm alone decides: a key version and a key derivation without one still count as
  // unencrypted.
  EXPECT_FALSE((EncryptionMetadata{"", "k1", "argon2id"}.IsEncrypted()));
  EXPECT_TRUE((EncryptionMetadata{"aes-256-gcm", "", ""}.IsEncrypted()));

  EXPECT_EQ(ChunkIndex{}.TotalStoredBytes(), 0);
  ChunkIndex index;
  // Each entry is identifier, container offset, stored length and logical length. The total adds
  // the third value: 5 + 7 + 0 = 12.
  index.Entries = {{"a", 0, 5, 5}, {"b", 5, 7, 7}, {"c", 12, 0, 0}};
  EXPECT_EQ(index.TotalStoredBytes(), 12);
  // Hostile indexes hold the sum at the bound instead of overflowing.
  index.Entries = {{"a", 0, std::numeric_limits<int64_t>::max(), 0}, {"b", 0, 1, 0}};
  EXPECT_EQ(index.TotalStoredBytes(), std::numeric_limits<int64_t>::max());
  // The lower bound holds in the same way: the smallest int64_t plus -1 stays at the smallest
  // value instead of wrapping round to a large positive total.
  index.Entries = {{"a", 0, std::numeric_limits<int64_t>::min(), 0}, {"b", 0, -1, 0}};
  EXPECT_EQ(index.TotalStoredBytes(), std::numeric_limits<int64_t>::min());
}

TEST(RecordsTest, HeaderJsonOmitsEmptyOptionalKeysButKeepsMetadataObjects) {
  ContainerHeader header;
  header.BackupID = "b-1";
  header.ChainID = "c-1";
  header.SourceID = "s-1";
  header.SourceType = "files";
  // The third argument is the offset from UTC in seconds. 1709822702 is 14:45:02 UTC, so 3600
  // makes it 15:45:02.5+01:00 in the text below.
  header.CreatedAt = Instant::FromUnix(1709822702, 500000000, 3600);
  header.CreatedByVersion = "v1.0.0-rc9";
  auto bare = json::jsonMarshalCompact(header);
  ASSERT_TRUE(bare.has_value());
  // Parent and repository are unset and their keys vanish, while encryption and compression stay
  // as empty objects. The comparison is on the whole text, so key order counts too.
  EXPECT_EQ(*bare,
            "{\"backup_id\":\"b-1\",\"chain_id\":\"c-1\",\"source_id\":\"s-1\",\"source_type\":\"files\","
            "\"created_at\":\"2024-03-07T15:45:02.5+01:00\",\"created_by_version\":\"v1.0.0-rc9\","
            "\"encryption\":{},\"compression\":{}}");

  // With the optional members set, their keys appear at fixed places: the parent directly after
  // the chain, the repository after the creating version.
  header.ParentBackupID = "b-0";
  header.RepositoryID = "r-1";
  header.Encryption = {"aes-256-gcm", "k1", "argon2id"};
  header.Compression = {"zstd", 3};
  auto full = json::jsonMarshalCompact(header);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full,
            "{\"backup_id\":\"b-1\",\"chain_id\":\"c-1\",\"parent_backup_id\":\"b-0\",\"source_id\":\"s-1\","
            "\"source_type\":\"files\",\"created_at\":\"2024-03-07T15:45:02.5+01:00\","
            "\"created_by_version\":\"v1.0.0-rc9\",\"repository_id\":\"r-1\",\"encryption\":{\"algorithm\":"
            "\"aes-256-gcm\",\"key_version\":\"k1\",\"key_derivation\":\"argon2id\"},\"compression\":{\"algorithm\":"
            "\"zstd\",\"level\":3}}");

  ContainerHeader back;
  ASSERT_TRUE(json::jsonUnmarshal(*full, back).has_value());
  EXPECT_EQ(back.ParentBackupID, "b-0");
  // The offset has to survive the round trip as well; turning the time into plain UTC would lose
  // it and change the text when marshalled again.
  EXPECT_EQ(back.CreatedAt.OffsetSeconds(), 3600);
  EXPECT_EQ(back.Encryption.KeyDerivation, "argon2id");
  EXPECT_EQ(back.Compression.Level, 3);
}

TEST(RecordsTest, FooterAndChunkIndexJson) {
  ContainerFooter footer;
  footer.ManifestHash = "m";
  footer.ContentHash = "c";
  footer.SectionCount = 4;
  footer.TotalBytes = 1590;
  // Without an offset the time is written with Z, and without a fraction no decimal point appears.
  footer.CompletedAt = Instant::FromUnix(1709823600, 0);
  footer.Complete = true;
  auto text = json::jsonMarshalCompact(footer);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"manifest_hash\":\"m\",\"content_hash\":\"c\",\"section_count\":4,\"total_bytes\":1590,"
            "\"completed_at\":\"2024-03-07T15:00:00Z\",\"complete\":true}");

  // An index without chunks is still an array.
  auto empty = json::jsonMarshalCompact(ChunkIndex{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{\"entries\":[]}");
  ChunkIndex index;
  index.Entries.push_back({"abc", 5, 7, 7});
  auto one = json::jsonMarshalCompact(index);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, "{\"entries\":[{\"id\":\"abc\",\"container_offset\":5,\"stored_length\":7,\"logical_length\":7}]}");

  // Readers ignore unknown keys and leave missing ones empty.
  ChunkIndex read;
  // "ID" in capitals still fills the identifier, so keys match without regard to case. The missing
  // offset stays 0, and unknown keys are skipped whether they hold an array or an object.
  ASSERT_TRUE(json::jsonUnmarshal("{\"entries\":[{\"ID\":\"x\",\"stored_length\":3,\"extra\":[1]}],\"more\":{}}", read)
                  .has_value());
  ASSERT_EQ(read.Entries.size(), 1u);
  EXPECT_EQ(read.Entries[0].Identifier, "x");
  EXPECT_EQ(read.Entries[0].ContainerOffset, 0);
  EXPECT_EQ(read.Entries[0].StoredLength, 3);
}

// A file-like object as the repository's File: whole writes, plain reads.
struct FakeFile {
  std::string written;
  std::string toRead = "abcdef";
  bool failWrites = false;
  std::size_t position = 0;
  // All or nothing: on failure no byte is appended, which lets the adapter report a count of 0.
  Status Write(std::string_view bytes) {
    if (failWrites) return Error::Plain("schreibfehler");
    written.append(bytes);
    return Ok();
  }
  // Hands out at most four bytes per call even if more are asked for, and returns 0 once toRead is
  // used up.
  Result<std::size_t> Read(char* buffer, std::size_t size) {
    // The position never passes the end of toRead, so the subtraction cannot wrap and copy never
    // starts out of range.
    const std::size_t count = std::min<std::size_t>({size, 4, toRead.size() - position});
    toRead.copy(buffer, count, position);
    position += count;
    return count;
  }
};

TEST(ByteStreamTest, MemoryAndAdapters) {
  StringByteSink memory;
  WriteOutcome outcome = memory.Write("abc");
  EXPECT_EQ(outcome.count, 3u);
  EXPECT_TRUE(outcome.status.has_value());
  EXPECT_TRUE(memory.Write("de").status.has_value());
  EXPECT_EQ(memory.Bytes(), "abcde");

  // Five bytes read in fours arrive as 4, then 1, then 0. The end is a successful read of no
  // bytes, not an error.
  StringSource source("abcde");
  char buffer[4];
  auto first = source.Read(buffer, 4);
  ASSERT_TRUE(first.has_value());
  // The buffer has no terminating zero, so the string must be built with the returned count.
  EXPECT_EQ(std::string(buffer, *first), "abcd");
  auto second = source.Read(buffer, 4);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::string(buffer, *second), "e");
  auto end = source.Read(buffer, 4);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);

  FakeFile file;
  WholeWriteSink<FakeFile> sink(file);
  // The file reports only success or failure, so the adapter supplies the count itself: the full
  // length on success, 0 on failure.
  outcome = sink.Write("xyz");
  EXPECT_EQ(outcome.count, 3u);
  EXPECT_EQ(file.written, "xyz");
  file.failWrites = true;
  outcome = sink.Write("more");
  EXPECT_EQ(outcome.count, 0u);
  ASSERT_FALSE(outcome.status.has_value());
  EXPECT_EQ(outcome.status.error().Message(), "schreibfehler");

  // The file still refuses writes at this point, which has no bearing on reads.
  ReadingSource<FakeFile> reading(file);
  auto piece = reading.Read(buffer, 4);
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(std::string(buffer, *piece), "abcd");
}

}  // namespace
}  // namespace brakmor::container
