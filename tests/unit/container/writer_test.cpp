// The container writer: the exact bytes it lays down (checked against a
// container spelled out here by hand), the streamed section's length rules,
// closing, and what its counters keep when the sink fails part-way.
#include "container/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/instant.h"
#include "base/sha256.h"
#include "container/reader.h"
#include "json/json.h"
#include "support/container_bytes.h"
#include "unit/container/container_fixtures.h"

namespace brakmor::container {
namespace {

using testing::BudgetSink;
using testing::fixedCompletion;
using testing::RecordingSink;
using testing::sampleContainer;
using testing::sampleHeader;
using testsupport::rawDigest;

// Builds a writer whose footer time is fixed, so that Close lays down repeatable bytes. The
// function returns a value, which rules out gtest's ASSERT macros because they need a void
// function. A failed NewWriter is therefore recorded as a non-fatal failure and handed back as
// nullptr, and callers check for that before they use the writer.
std::unique_ptr<ContainerWriter> newWriter(ByteSink& sink, const ContainerHeader& header = sampleHeader()) {
  auto writer = NewWriter(sink, header);
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a result that holds a writer.
  EXPECT_TRUE(writer.has_value()) << writer.error().Message();
  if (!writer) return nullptr;
  (*writer)->SetTimeSource(fixedCompletion);
  // The result owns the unique_ptr, which can't be copied, and *writer is not a plain local that
  // would be moved by itself, so the move has to be spelled out.
  return std::move(*writer);
}

// The footer document at the end of a container.
ContainerFooter footerOf(const std::string& container) {
  ContainerFooter footer;
  const std::size_t start = testing::footerStart(container);
  EXPECT_NE(start, std::string::npos);
  // The footer document starts 12 bytes after the footer does: 8 bytes of "BRKFOOT1" and a 4-byte
  // length come first.
  EXPECT_TRUE(json::jsonUnmarshal(std::string_view(container).substr(start + 12), footer).has_value());
  return footer;
}

// Turns a status into text that can be compared directly. A success becomes "ok", so a call that
// unexpectedly succeeds shows up as a mismatch instead of error() being called on a status without
// one.
std::string messageOf(const Status& status) { return status.has_value() ? "ok" : status.error().Message(); }

TEST(WriterTest, LaysDownTheDescribedBytes) {
  StringByteSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  // The footer is stamped in UTC whatever offset the clock reports.
  writer->SetTimeSource([] { return Instant::FromUnix(1709823600, 0, 3600); });
  ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, "{\"backup_id\":\"b-1\"}").has_value());
  // The length is declared before any content is given, because it stands in the section header
  // ahead of the content. The two writes of 5 bytes below add up to the declared 10, which Finish
  // requires.
  auto stream = writer->BeginSectionStream(SectionChunkData, SectionFlagRequired, 10);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->Write("hello").status.has_value());
  ASSERT_TRUE(stream->Write("world").status.has_value());
  ASSERT_TRUE(stream->Finish().has_value());
  ASSERT_TRUE(writer->Close().has_value());

  const std::string headerDocument =
      "{\"backup_id\":\"b-1\",\"chain_id\":\"c-1\",\"source_id\":\"s-1\",\"source_type\":\"files\","
      "\"created_at\":\"2024-03-07T15:45:02.5+01:00\",\"created_by_version\":\"v1.0.0-rc9\","
      "\"repository_id\":\"r-1\",\"encryption\":{},\"compression\":{}}";
  ASSERT_EQ(headerDocument.size(), 208u);  // 0xD0, as spelled out below
  const std::string manifest = "{\"backup_id\":\"b-1\"}";
  // The container header is 8 bytes of magic, a 2-byte version and a 4-byte document length, 14
  // bytes in front of the JSON. The explicit lengths given to std::string matter: without them
  // each literal would end at its first zero byte.
  std::string expected =
      std::string("BRAKMOR1") + std::string("\x00\x01", 2) + std::string("\x00\x00\x00\xD0", 4) + headerDocument;
  // A section header takes 42 bytes: type, flags, an 8-byte length and a 32-byte digest. The
  // manifest is type 1 with the required flag 0x01, and 0x13 is its 19 bytes.
  expected += std::string("\x01\x01\x00\x00\x00\x00\x00\x00\x00\x13", 10) + rawDigest(manifest) + manifest;
  // In a streamed section the flags carry 0x08 besides the required bit, giving 0x09. The digest
  // field stays zero, since the header goes out before the content is known.
  expected += std::string("\x04\x09\x00\x00\x00\x00\x00\x00\x00\x0A", 10) + std::string(32, '\0') + "helloworld";
  // The header ends at 14 + 208 = 222, the manifest section at 222 + 42 + 19 = 283, and the
  // streamed section at 283 + 42 + 10 = 335.
  ASSERT_EQ(expected.size(), 335u);
  // The content hash is taken over expected as it stands here, container header and both sections
  // included. It has to be computed before the footer is appended below, because the footer is not
  // part of what it hashes.
  const std::string footerDocument = "{\"manifest_hash\":\"" + sha256Hex(manifest) + "\",\"content_hash\":\"" +
                                     sha256Hex(expected) +
                                     "\",\"section_count\":2,\"total_bytes\":335,\"completed_at\":"
                                     "\"2024-03-07T15:00:00Z\",\"complete\":true}";
  ASSERT_EQ(footerDocument.size(), 256u);  // 0x0100
  expected += std::string("BRKFOOT1") + std::string("\x00\x00\x01\x00", 4) + footerDocument;

  EXPECT_EQ(sink.Bytes(), expected);
  // The footer adds 12 + 256 = 268 bytes to the sink, but BytesWritten stays at the 335 bytes in
  // front of it.
  EXPECT_EQ(writer->BytesWritten(), 335);
}

TEST(WriterTest, LengthsAreBigEndian) {
  // A header document of exactly 300 bytes and a manifest section of 1,234.
  ContainerHeader header;
  // With an empty BackupID this document would take 155 bytes, so 145 more make 300. That is
  // 0x012C, a length whose two low bytes differ and are both non-zero, so a swapped byte order
  // can't go unnoticed.
  header.BackupID = std::string(145, 'x');
  auto document = json::jsonMarshalCompact(header);
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(document->size(), 300u);
  StringByteSink sink;
  auto writer = newWriter(sink, header);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, std::string(1234, 'm')).has_value());
  const std::string& bytes = sink.Bytes();
  // Offset 8 is just past the magic: two version bytes, then the header length 0x0000012C.
  EXPECT_EQ(bytes.substr(8, 6), std::string("\x00\x01\x00\x00\x01\x2C", 6));
  // The first section starts at 14 + 300 = 314. Its length 1,234 is 0x04D2, and its digest follows
  // 10 bytes further on, at 324.
  EXPECT_EQ(bytes.substr(314, 10), std::string("\x01\x01\x00\x00\x00\x00\x00\x00\x04\xD2", 10));
  EXPECT_EQ(bytes.substr(324, 32), rawDigest(std::string(1234, 'm')));
}

TEST(WriterTest, BytesWrittenMatchesFooterAndExcludesIt) {
  const std::string container = sampleContainer();
  ASSERT_FALSE(container.empty());
  const ContainerFooter footer = footerOf(container);
  const int64_t headerLength = static_cast<int64_t>(json::jsonMarshalCompact(sampleHeader())->size());
  const int64_t indexLength = static_cast<int64_t>(json::jsonMarshalCompact(testing::sampleIndex())->size());
  // Each of the four sections costs 42 bytes of header on top of its content, and the container
  // header costs 14 on top of its document. The same sum must appear in the footer's total and as
  // the offset at which the footer starts.
  const int64_t expected = 14 + headerLength + (42 + static_cast<int64_t>(testing::kSampleManifest.size())) +
                           (42 + static_cast<int64_t>(testing::kSampleSource.size())) + (42 + indexLength) +
                           (42 + static_cast<int64_t>(testing::kSampleChunkData.size()));
  EXPECT_EQ(footer.TotalBytes, expected);
  EXPECT_EQ(static_cast<int64_t>(testing::footerStart(container)), expected);
  EXPECT_EQ(footer.SectionCount, 4);
  EXPECT_EQ(footer.ManifestHash, sha256Hex(testing::kSampleManifest));
  EXPECT_EQ(footer.ContentHash, sha256Hex(container.substr(0, expected)));
  EXPECT_TRUE(footer.Complete);
  EXPECT_EQ(footer.CompletedAt, fixedCompletion());
}

TEST(WriterTest, TheLastWholeManifestSectionCounts) {
  StringByteSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, "first").has_value());
  // Writing a second manifest section is accepted, and its digest replaces the first one in the
  // footer.
  ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, "second").has_value());
  ASSERT_TRUE(writer->Close().has_value());
  EXPECT_EQ(footerOf(sink.Bytes()).ManifestHash, sha256Hex("second"));
}

TEST(WriterTest, ClosedWriterRefusesEverything) {
  StringByteSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, "{}").has_value());
  ASSERT_TRUE(writer->Close().has_value());
  // A copy of the sink's content, taken so that the refused calls below can be shown to have added
  // nothing.
  const std::string closedAt = sink.Bytes();

  const Status again = writer->Close();
  const Status section = writer->WriteSection(SectionIntegrity, SectionFlags{}, "x");
  auto stream = writer->BeginSectionStream(SectionChunkData, SectionFlags{}, 0);
  // The three ways of adding to a container must fail with the same message and the same error
  // identity, so that callers can test for ErrContainerClosed whichever call they made.
  for (const Error& error : {again.error(), section.error(), stream.error()}) {
    EXPECT_EQ(error.Message(), "der container wurde bereits abgeschlossen");
    EXPECT_TRUE(error.Is(ErrContainerClosed));
  }
  EXPECT_EQ(sink.Bytes(), closedAt);
}

TEST(WriterTest, CloseWithoutManifestWritesNothingAndStaysOpen) {
  StringByteSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->WriteSection(SectionSourceInformation, SectionFlagRequired, "{}").has_value());
  const std::string before = sink.Bytes();

  // The check for a manifest comes before any footer byte goes out. A failed Close therefore
  // leaves the container extendable, and the caller can add the manifest and close again.
  const Status closed = writer->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "dem container fehlt ein pflichtabschnitt: es fehlt der Abschnitt Manifest");
  EXPECT_TRUE(closed.error().Is(ErrMissingRequiredSection));
  EXPECT_EQ(sink.Bytes(), before);

  ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, "{}").has_value());
  ASSERT_TRUE(writer->Close().has_value());
  // The refused Close changed no count: the source section and the manifest added afterwards make
  // 2.
  EXPECT_EQ(footerOf(sink.Bytes()).SectionCount, 2);
}

TEST(WriterTest, StreamedManifestLeavesTheManifestHashEmpty) {
  StringByteSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  auto stream = writer->BeginSectionStream(SectionManifest, SectionFlagRequired, 2);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->Write("{}").status.has_value());
  ASSERT_TRUE(stream->Finish().has_value());
  // The section is there, so Close goes through, but without a manifest hash
  // that a reader would accept.
  ASSERT_TRUE(writer->Close().has_value());
  EXPECT_EQ(footerOf(sink.Bytes()).ManifestHash, "");

  StringSource source(sink.Bytes());
  auto reader = NewReader(source);
  ASSERT_TRUE(reader.has_value());
  // The first call yields the manifest section itself without complaint. Only the second one
  // reaches the footer, where the empty manifest hash is compared with the content that was read.
  ASSERT_TRUE((*reader)->NextSection().has_value());
  auto end = (*reader)->NextSection();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Message(),
            "die prüfsumme des containers stimmt nicht mit seinem inhalt überein: die prüfsumme des manifests stimmt "
            "nicht");
}

// A section measured beforehand and written in pieces lays down the bytes of
// the same section written whole, manifest hash and section count included.
TEST(MeasuredSectionTest, WritesTheBytesOfTheWholeSection) {
  const std::string manifest = R"({"backup_id":"b-1","entries":[]})";
  const std::string index = R"({"entries":[]})";
  StringByteSink whole;
  auto wholeWriter = newWriter(whole);
  ASSERT_NE(wholeWriter, nullptr);
  ASSERT_TRUE(wholeWriter->WriteSection(SectionManifest, SectionFlagRequired, manifest).has_value());
  // The flags 0x41 include a bit beyond the required one, so the comparison also shows that a
  // measured section passes caller flags on exactly as a whole section does.
  ASSERT_TRUE(wholeWriter->WriteSection(SectionChunkIndex, SectionFlags{0x41}, index).has_value());
  ASSERT_TRUE(wholeWriter->Close().has_value());

  StringByteSink pieces;
  auto writer = newWriter(pieces);
  ASSERT_NE(writer, nullptr);
  for (const auto& [type, flags, content] : {std::tuple{SectionManifest, SectionFlagRequired, manifest},
                                             std::tuple{SectionChunkIndex, SectionFlags{0x41}, index}}) {
    // Length and digest are given up front because the section header holds both and precedes the
    // content. That lets a measured section carry a real digest where a streamed one has zeros,
    // and so match WriteSection byte for byte.
    auto section = writer->BeginMeasuredSection(type, flags, static_cast<int64_t>(content.size()), sha256(content));
    ASSERT_TRUE(section.has_value());
    // Pieces of 5 bytes divide neither document evenly. The 32-byte manifest goes out in seven
    // writes, the last of 2 bytes, and the 14-byte index as 5, 5 and 4, so short final pieces are
    // covered as well.
    for (std::size_t at = 0; at < content.size(); at += 5) {
      ASSERT_TRUE(section->Write(std::string_view(content).substr(at, 5)).status.has_value());
    }
    ASSERT_TRUE(section->Finish().has_value());
    EXPECT_TRUE(section->Finish().has_value());  // a second Finish does nothing
  }
  ASSERT_TRUE(writer->Close().has_value());
  EXPECT_EQ(pieces.Bytes(), whole.Bytes());
  EXPECT_EQ(footerOf(pieces.Bytes()).ManifestHash, sha256Hex(manifest));
  EXPECT_EQ(footerOf(pieces.Bytes()).SectionCount, 2);
}

// Content that is not what was measured, in length or in digest, does not
// count as written: a manifest that differs sets no manifest hash.
TEST(MeasuredSectionTest, ContentOtherThanMeasuredIsRefused) {
  // Both cases are held against a measurement of 8 bytes and the digest of {"a":13}. The first has
  // 7 bytes and fails on length; the second has the right length but ends in 12, so only the
  // digest gives it away.
  const struct {
    std::string written;
    std::string message;
  } cases[] = {
      {"{\"a\":1}", "der abschnitt Manifest wurde mit 7 von 8 angekündigten byte geschrieben"},
      {"{\"a\":12}", "der abschnitt Manifest stimmt nicht mit der angekündigten prüfsumme überein"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    StringByteSink sink;
    auto writer = newWriter(sink);
    ASSERT_NE(writer, nullptr);
    auto section = writer->BeginMeasuredSection(SectionManifest, SectionFlagRequired, 8, sha256("{\"a\":13}"));
    ASSERT_TRUE(section.has_value());
    // The write itself succeeds in both cases. The difference is reported by Finish, once the
    // whole content has been given.
    ASSERT_TRUE(section->Write(c.written).status.has_value());
    EXPECT_EQ(messageOf(section->Finish()), c.message);
    // The bytes are on the sink by now, yet the section was not accepted as a manifest, so Close
    // reports it as missing.
    EXPECT_EQ(messageOf(writer->Close()),
              "dem container fehlt ein pflichtabschnitt: es fehlt der Abschnitt " + SectionManifest.String());
  }
}

// A sink failure inside a measured section is worded as for a whole section.
TEST(MeasuredSectionTest, SinkFailuresAreWordedAsForAWholeSection) {
  const std::string content = "{\"backup_id\":\"b-1\"}";
  StringByteSink probe;
  // Making a writer is enough to put the container header on the sink, so the probe's size gives
  // the header block's length without a section being written.
  ASSERT_NE(newWriter(probe), nullptr);
  const std::size_t budget = probe.Bytes().size() + 42 + 4;  // the header, the section's header, 4 bytes
  BudgetSink whole(budget);
  auto wholeWriter = newWriter(whole);
  ASSERT_NE(wholeWriter, nullptr);
  const Status wholeFailure = wholeWriter->WriteSection(SectionManifest, SectionFlagRequired, content);

  BudgetSink sink(budget);
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  auto section = writer->BeginMeasuredSection(SectionManifest, SectionFlagRequired,
                                              static_cast<int64_t>(content.size()), sha256(content));
  ASSERT_TRUE(section.has_value());
  // The budget runs out 4 bytes into the 19 of content. The outcome reports those 4 together with
  // the error, so a caller can tell how much was taken.
  const WriteOutcome outcome = section->Write(content);
  EXPECT_EQ(outcome.count, 4u);
  EXPECT_EQ(messageOf(outcome.status), messageOf(wholeFailure));
  EXPECT_EQ(messageOf(outcome.status), "der container konnte nicht geschrieben werden: datenträger voll");
  EXPECT_EQ(sink.Bytes(), whole.Bytes());
  EXPECT_EQ(writer->BytesWritten(), wholeWriter->BytesWritten());
}

TEST(SectionStreamTest, DeclaredLengthIsEnforced) {
  StringByteSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  auto stream = writer->BeginSectionStream(SectionChunkData, SectionFlagRequired, 10);
  ASSERT_TRUE(stream.has_value());

  // Finishing too early is an error but does not end the stream; the writes below continue it.
  const Status early = stream->Finish();
  EXPECT_EQ(messageOf(early), "der abschnitt Datenblöcke wurde mit 0 von 10 angekündigten byte geschrieben");

  WriteOutcome first = stream->Write("1234");
  EXPECT_EQ(first.count, 4u);
  EXPECT_TRUE(first.status.has_value());
  const std::size_t sizeBefore = sink.Bytes().size();
  // 4 bytes are in, and 7 more would make 11 of 10. The piece is refused whole rather than cut to
  // the 6 that would fit, and the stream's count stays at 4, as the next Finish shows.
  WriteOutcome over = stream->Write("5678901");
  EXPECT_EQ(over.count, 0u);
  EXPECT_EQ(messageOf(over.status),
            "der abschnitt Datenblöcke würde seine angekündigte länge von 10 byte überschreiten");
  EXPECT_EQ(sink.Bytes().size(), sizeBefore);  // none of the 7 bytes went out
  EXPECT_EQ(messageOf(stream->Finish()), "der abschnitt Datenblöcke wurde mit 4 von 10 angekündigten byte geschrieben");

  // The refused write did no lasting harm: 4 + 6 reaches the declared 10, and Finish now succeeds.
  WriteOutcome rest = stream->Write("567890");
  EXPECT_EQ(rest.count, 6u);
  EXPECT_TRUE(rest.status.has_value());
  ASSERT_TRUE(stream->Finish().has_value());
  EXPECT_TRUE(stream->Finish().has_value());  // a second Finish does nothing

  WriteOutcome late = stream->Write("x");
  EXPECT_EQ(late.count, 0u);
  EXPECT_EQ(messageOf(late.status), "der abschnitt Datenblöcke wurde bereits abgeschlossen");

  ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, "{}").has_value());
  ASSERT_TRUE(writer->Close().has_value());
  // The stream was counted once, however often Finish was called.
  EXPECT_EQ(footerOf(sink.Bytes()).SectionCount, 2);
}

TEST(SectionStreamTest, EmptyStreamCountsAndKeepsCallerFlags) {
  StringByteSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  const std::size_t start = sink.Bytes().size();
  // Bits without meaning are written as given, the streamed bit added.
  auto stream = writer->BeginSectionStream(SectionType{9}, SectionFlags{0x41}, 0);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->Finish().has_value());
  // The section is nothing but its 42-byte header. Flags 0x41 with the streamed bit 0x08 give
  // 0x49, and the 40 zero bytes are the 8-byte length 0 and the empty digest field.
  EXPECT_EQ(sink.Bytes().substr(start), std::string("\x09\x49", 2) + std::string(40, '\0'));
  ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, "{}").has_value());
  ASSERT_TRUE(writer->Close().has_value());
  EXPECT_EQ(footerOf(sink.Bytes()).SectionCount, 2);
}

TEST(SectionStreamTest, ImplausibleDeclaredLengths) {
  struct Case {
    int64_t length;
    const char* message;
  };
  const Case cases[] = {
      {-1, "die längenangabe eines abschnitts ist unplausibel groß: -1 byte"},
      {68719476737, "die längenangabe eines abschnitts ist unplausibel groß: 68719476737 byte"},
      {INT64_MIN, "die längenangabe eines abschnitts ist unplausibel groß: -9223372036854775808 byte"},
  };
  for (const Case& c : cases) {
    StringByteSink sink;
    auto writer = newWriter(sink);
    ASSERT_NE(writer, nullptr);
    const std::size_t before = sink.Bytes().size();
    auto stream = writer->BeginSectionStream(SectionChunkData, SectionFlagRequired, c.length);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().Message(), c.message);
    EXPECT_TRUE(stream.error().Is(ErrSectionTooLarge));
    // The length is checked before the section header goes out, so a refused section leaves no
    // partial header behind.
    EXPECT_EQ(sink.Bytes().size(), before);
  }
  // The bound itself is allowed.
  StringByteSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  auto largest = writer->BeginSectionStream(SectionChunkData, SectionFlagRequired, 68719476736);
  ASSERT_TRUE(largest.has_value());
  // The stream's header is the last thing on the sink, so its length field begins 40 bytes from
  // the end, 8 for itself and 32 for the digest. 68719476736 is 2^36, or 0x10 followed by four
  // zero bytes. No content is needed to check the bound.
  EXPECT_EQ(sink.Bytes().substr(sink.Bytes().size() - 40, 8), std::string("\x00\x00\x00\x10\x00\x00\x00\x00", 8));
}

TEST(SectionStreamTest, ContentGoesStraightToTheSink) {
  RecordingSink sink;
  auto writer = newWriter(sink);
  ASSERT_NE(writer, nullptr);
  const int64_t size = 3 * 1024 * 1024;
  auto stream = writer->BeginSectionStream(SectionChunkData, SectionFlagRequired, size);
  ASSERT_TRUE(stream.has_value());
  const std::string piece(1024 * 1024, 'p');
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(stream->Write(piece).status.has_value());
    // Each piece is on the sink before the next is given, in one write.
    EXPECT_EQ(sink.Writes().back().size(), piece.size());
    // The fixed part is 14 bytes of container header, 42 of section header and the header
    // document. The document's size is read from the sink's fourth write, after magic, version and
    // length, so this line depends on the header going out in four writes.
    EXPECT_EQ(writer->BytesWritten(),
              static_cast<int64_t>(14 + 42 + i * piece.size()) + static_cast<int64_t>(sink.Writes()[3].size()));
  }
  ASSERT_TRUE(stream->Finish().has_value());
}

TEST(WriterTest, EncodingAndSizeFailures) {
  // RFC 3339 has four digits for the year, so year 10000 can't be formatted. The formatter's own
  // message is kept, since the writer's errors below are expected to end with it.
  const Instant farFuture = Instant::FromCivil({10000, 1, 1, 0, 0, 0, 0}, 0);
  auto formatted = formatRFC3339(farFuture);
  ASSERT_FALSE(formatted.has_value());
  const std::string why = formatted.error().Message();

  {
    ContainerHeader header = sampleHeader();
    header.CreatedAt = farFuture;
    StringByteSink sink;
    auto writer = NewWriter(sink, header);
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().Message(), "der container-header konnte nicht erzeugt werden: " + why);
    EXPECT_TRUE(sink.Bytes().empty());
  }
  {
    // A header document one byte above the bound; the bound itself passes.
    ContainerHeader header;
    // 155 bytes is the size of the document with an empty BackupID, so this fills it to 4194304 +
    // 1. Taking one character off again lands exactly on the bound, 0x00400000.
    header.BackupID = std::string(MaximumHeaderLength + 1 - 155, 'x');
    StringByteSink sink;
    auto writer = NewWriter(sink, header);
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().Message(), "der container-header ist mit 4194305 byte zu groß");
    EXPECT_TRUE(sink.Bytes().empty());
    header.BackupID.pop_back();
    // The same sink can be used again, because the refused header wrote nothing to it.
    ASSERT_TRUE(NewWriter(sink, header).has_value());
    EXPECT_EQ(sink.Bytes().substr(8, 6), std::string("\x00\x01\x00\x40\x00\x00", 6));
  }
  {
    // A clock beyond the footer's range fails Close; the writer stays open
    // and a later Close still writes the right content hash.
    StringByteSink sink;
    auto writer = newWriter(sink);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->WriteSection(SectionManifest, SectionFlagRequired, "{}").has_value());
    writer->SetTimeSource([&] { return farFuture; });
    const std::size_t before = sink.Bytes().size();
    // The footer is encoded before any of it is written, so a clock that can't be formatted leaves
    // the sink at the size it had.
    EXPECT_EQ(messageOf(writer->Close()), "der container-footer konnte nicht erzeugt werden: " + why);
    EXPECT_EQ(sink.Bytes().size(), before);
    writer->SetTimeSource(fixedCompletion);
    ASSERT_TRUE(writer->Close().has_value());
    EXPECT_EQ(footerOf(sink.Bytes()).ContentHash, sha256Hex(sink.Bytes().substr(0, before)));
  }
}

// Writes the sample container into a sink that takes only `budget` bytes and
// reports the first failure.
struct Attempt {
  std::string failure;  // "" when everything went through
  bool writerMade = false;
  int64_t bytesWritten = 0;
  std::size_t accepted = 0;
  std::size_t streamCount = 0;  // the count of the failing stream write
  std::string bytes;            // what the sink holds in the end
};

// With behind, the content hash is taken on its own thread (with a budget
// small enough that the writer waits for it) and the stream's pieces are
// handed over as owned strings.
Attempt writeWithBudget(std::size_t budget, bool behind = false) {
  Attempt attempt;
  BudgetSink sink(budget);
  auto writer = NewWriter(sink, sampleHeader());
  // Taken before the writer is checked, so that a header cut short still reports what the sink
  // accepted.
  attempt.accepted = sink.Bytes().size();
  if (!writer) {
    attempt.failure = writer.error().Message();
    return attempt;
  }
  attempt.writerMade = true;
  (*writer)->SetTimeSource(fixedCompletion);
  if (behind) (*writer)->HashContentBehind(4);
  // Takes a snapshot of the counters and the sink after a step and returns true when that step
  // failed, which tells the caller to stop. On success the next step overwrites the snapshot.
  auto finish = [&](const Status& status) {
    attempt.bytesWritten = (*writer)->BytesWritten();
    attempt.accepted = sink.Bytes().size();
    attempt.bytes = sink.Bytes();
    if (!status) attempt.failure = status.error().Message();
    return !status.has_value();
  };
  if (finish((*writer)->WriteSection(SectionManifest, SectionFlagRequired, testing::kSampleManifest))) return attempt;
  auto stream = (*writer)->BeginSectionStream(SectionChunkData, SectionFlagRequired, 10);
  if (!stream) {
    finish(stream.error());
    return attempt;
  }
  for (std::string_view piece : {"alpha", "beta!"}) {
    // The two calls differ in who owns the piece: WriteOwned is given a string of its own, while
    // Write gets a view of the literal.
    WriteOutcome outcome = behind ? stream->WriteOwned(std::string(piece)) : stream->Write(piece);
    if (finish(outcome.status)) {
      attempt.streamCount = outcome.count;
      return attempt;
    }
  }
  if (finish(stream->Finish())) return attempt;
  finish((*writer)->Close());
  return attempt;
}

TEST(WriterTest, CountersKeepExactlyWhatTheSinkAccepted) {
  // These three offsets mark where the header, the manifest section and the streamed section end.
  // The budgets below are set relative to them, so each one cuts off a known part of the
  // container.
  const std::size_t headerBlock = 14 + json::jsonMarshalCompact(sampleHeader())->size();
  const std::size_t manifestEnd = headerBlock + 42 + testing::kSampleManifest.size();
  const std::size_t contentEnd = manifestEnd + 42 + 10;
  struct Case {
    std::size_t budget;
    std::string failure;
    std::size_t streamCount;
  };
  const std::string full = "der container konnte nicht geschrieben werden: datenträger voll";
  // The budgets move forward through the container. With manifestEnd + 42 + 3 the sink takes 3
  // bytes of "alpha"; with + 7 it takes all 5 of "alpha" and 2 of "beta!", and the stream count is
  // 2 because it covers the failing write alone. A cut inside a section header is worded as a
  // container failure, one inside streamed content names the section.
  const Case cases[] = {
      {0, full, 0},
      {5, full, 0},
      {headerBlock - 1, full, 0},
      {headerBlock + 41, full, 0},
      {manifestEnd - 1, full, 0},
      {manifestEnd + 20, full, 0},
      {manifestEnd + 42 + 3, "der abschnitt Datenblöcke konnte nicht geschrieben werden: datenträger voll", 3},
      {manifestEnd + 42 + 7, "der abschnitt Datenblöcke konnte nicht geschrieben werden: datenträger voll", 2},
      {contentEnd + 3, "der container-footer konnte nicht geschrieben werden: datenträger voll", 0},
      {contentEnd + 100, "der container-footer konnte nicht geschrieben werden: datenträger voll", 0},
      {contentEnd + 10000, "", 0},
  };
  for (const bool behind : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.budget) + (behind ? " hashed behind" : ""));
      const Attempt attempt = writeWithBudget(c.budget, behind);
      EXPECT_EQ(attempt.failure, c.failure);
      EXPECT_EQ(attempt.streamCount, c.streamCount);
      // Before the footer every accepted byte is counted, the footer never.
      if (attempt.writerMade) {
        // A budget of contentEnd + 3 lets 3 footer bytes through, but the count stops at
        // contentEnd. Runs whose header failed have no writer to ask and are skipped.
        EXPECT_EQ(attempt.bytesWritten, static_cast<int64_t>(std::min(attempt.accepted, contentEnd)));
      }
    }
  }
}

// Hashed on a thread of its own, the content hash and so every byte of the
// container are the same as hashed in line, whatever the sink let through.
TEST(ContentHashBehind, WritesTheSameBytesAndCountsAsHashingInLine) {
  const std::size_t headerBlock = 14 + json::jsonMarshalCompact(sampleHeader())->size();
  // The smallest budget ends inside the manifest's section header, and the largest lets the whole
  // container through.
  for (const std::size_t budget : {headerBlock + 10, headerBlock + 200, std::size_t{100000}}) {
    SCOPED_TRACE(budget);
    const Attempt inLine = writeWithBudget(budget);
    const Attempt behind = writeWithBudget(budget, true);
    EXPECT_EQ(behind.failure, inLine.failure);
    EXPECT_EQ(behind.bytesWritten, inLine.bytesWritten);
    EXPECT_EQ(behind.bytes, inLine.bytes);
  }
  const Attempt whole = writeWithBudget(100000, true);
  ASSERT_EQ(whole.failure, "");
  const ContainerFooter footer = footerOf(whole.bytes);
  // The two ways of hashing could agree and both be wrong, so the hash is also worked out afresh
  // here from the bytes in front of the footer.
  EXPECT_EQ(footer.ContentHash, sha256Hex(std::string_view(whole.bytes).substr(0, footer.TotalBytes)));
}

TEST(WriterTest, SinkThatTakesTooLittleWithoutSayingWhy) {
  // Takes at most 3 bytes of a write and still reports success.
  class Stingy : public ByteSink {
   public:
    WriteOutcome Write(std::string_view bytes) override { return {std::min<std::size_t>(bytes.size(), 3), Ok()}; }
  };
  Stingy sink;
  auto writer = NewWriter(sink, sampleHeader());
  ASSERT_FALSE(writer.has_value());
  // A short count counts as a failure even when the sink reports success, and the writer words the
  // reason itself. The 8 bytes are the magic, the first thing written.
  EXPECT_EQ(writer.error().Message(),
            "der container konnte nicht geschrieben werden: nur 3 von 8 byte wurden angenommen");
}

TEST(WriterTest, WrittenContainerReadsBack) {
  const std::string container = sampleContainer();
  StringSource source(container);
  auto reader = NewReader(source);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  std::vector<uint8_t> types;
  for (;;) {
    auto next = (*reader)->NextSection();
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    // A successful result without a section marks the end of the container, which is different
    // from an error. Only after that is IsComplete asked.
    if (!next->has_value()) break;
    types.push_back((*next)->Type.code);
  }
  // The codes must come back in the order in which the sections were written, not sorted; 1 is the
  // manifest and 4 the chunk data.
  EXPECT_EQ(types, (std::vector<uint8_t>{1, 5, 2, 4}));
  EXPECT_TRUE((*reader)->IsComplete());
}

}  // namespace
}  // namespace brakmor::container
