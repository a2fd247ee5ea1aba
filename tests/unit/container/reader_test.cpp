// The container reader: containers laid out by hand here, the main path, every
// refusal with its exact message, the footer checks in their order, memory
// that grows only with the bytes delivered, and proof on a small container
// that every changed byte and every cut is noticed.
#include "container/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "json/json.h"
#include "support/container_bytes.h"
#include "support/heap_probe.h"
#include "unit/container/container_fixtures.h"

#ifdef BRAKMOR_HEAP_PROBE

// Counts allocations of a mebibyte or more while a test asks for it.
namespace {
// The hook sees the allocations of the whole process, so this switch narrows the count to the one
// call a test brackets. It is atomic because other threads may allocate at the same time.
std::atomic<bool> countingLargeAllocations{false};
std::atomic<std::size_t> largeAllocations{0};
// Called from inside the allocator, so it touches nothing but the two atomics: an allocation made
// here would call the hook again. The threshold leaves small bookkeeping allocations out of the
// count.
void onMalloc(const volatile void*, std::size_t size) {
  if (countingLargeAllocations && size >= std::size_t{1} << 20) ++largeAllocations;
}
void onFree(const volatile void*) {}
}  // namespace
#endif

namespace brakmor::container {
namespace {

using testing::footerStart;
using testing::PieceSource;
using testing::sampleContainer;
using testsupport::footerBlock;
using testsupport::headerBlock;
using testsupport::sectionBlock;

const std::string kHeaderDocument =
    "{\"backup_id\":\"b-1\",\"chain_id\":\"c-1\",\"created_at\":\"2024-03-07T14:45:02Z\"}";

std::string headerBlock() { return testsupport::headerBlock(kHeaderDocument); }

// Spells the footer JSON out by hand so that a single member can be made wrong. total_bytes stays
// 0 even in footers the tests expect to be accepted, so their outcome does not depend on it.
std::string footerDocument(const std::string& contentHash, int64_t sectionCount, const std::string& manifestHash,
                           bool complete = true) {
  return "{\"manifest_hash\":\"" + manifestHash + "\",\"content_hash\":\"" + contentHash +
         "\",\"section_count\":" + std::to_string(sectionCount) +
         ",\"total_bytes\":0,\"completed_at\":\"2024-03-07T15:00:00Z\",\"complete\":" + (complete ? "true" : "false") +
         "}";
}

// Header block and sections, closed by a footer that fits them.
std::string sealed(const std::string& body, int64_t sectionCount, const std::string& manifestHash) {
  // The content hash covers what stands in front of the footer magic, header block included, so
  // body has to be final before this call. The count and the manifest hash are taken as given,
  // which lets a test seal a container with a wrong one.
  return body + footerBlock(footerDocument(sha256Hex(body), sectionCount, manifestHash));
}

// What one pass over a container yielded. Sections handed out before a failure stay here beside
// the error, so a test can see how far the reader got.
struct Reading {
  std::vector<Section> sections;  // empty when skipping
  std::vector<SectionOutline> outlines;
  std::optional<Error> error;  // absent: the end signal came
  bool complete = false;
};

enum class Mode { Keep, Skip };

// One step of a read loop. False means stop, for an error and for the end signal alike;
// reading.error tells the two apart. The template serves both NextSection, which gives a Section,
// and SkipSection, which gives a SectionOutline.
template <class Outcome>
bool take(Result<std::optional<Outcome>> next, Reading& reading, std::vector<Outcome>& into) {
  if (!next) {
    reading.error = next.error();
    return false;
  }
  if (!next->has_value()) return false;
  into.push_back(std::move(**next));
  return true;
}

// Drives a reader until take() says stop, then records whether the footer was accepted. Both modes
// fill outlines, which lets the skipping test compare them entry by entry.
Reading readAll(ByteSource& source, Mode mode = Mode::Keep) {
  Reading reading;
  auto reader = NewReader(source);
  if (!reader) {
    reading.error = reader.error();
    return reading;
  }
  if (mode == Mode::Keep) {
    while (take((*reader)->NextSection(), reading, reading.sections)) {
      const Section& s = reading.sections.back();
      reading.outlines.push_back({s.Type, s.Flags, s.Content.size(), s.Digest});
    }
  } else {
    while (take((*reader)->SkipSection(), reading, reading.outlines)) {
    }
  }
  reading.complete = (*reader)->IsComplete();
  return reading;
}

// With SIZE_MAX as piece, a read is limited by the caller's buffer and the bytes left. The source
// keeps a view of bytes, which is enough because the pass ends before this function returns.
Reading readAll(const std::string& bytes, std::size_t piece = SIZE_MAX, Mode mode = Mode::Keep) {
  PieceSource source(bytes, piece);
  return readAll(source, mode);
}

std::string outcomeOf(const Reading& reading) { return reading.error ? reading.error->Message() : "end"; }

// The expected texts are written out here instead of taken from the sentinels, so a changed
// wording fails the tests. Some refusals append detail after a colon or in brackets, which the
// cases add themselves.
const std::string kNotAContainer = "die daten sind kein brakmor backup container";
const std::string kTruncated = "der container ist unvollständig: er endet vor dem abschlussvermerk";
const std::string kVersion = "die formatversion des containers wird von dieser programmversion nicht unterstützt";
const std::string kMismatch = "die prüfsumme des containers stimmt nicht mit seinem inhalt überein";
const std::string kNoFooter =
    "der container trägt keinen gültigen abschlussvermerk und beschreibt kein vollständiges backup";

TEST(ReaderTest, ReadsAnExportShapedContainer) {
  const std::string container = sampleContainer();
  ASSERT_FALSE(container.empty());
  StringSource source(container);
  auto reader = NewReader(source);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  EXPECT_EQ((*reader)->FormatVersion(), 1);
  const ContainerHeader& header = (*reader)->Header();
  EXPECT_EQ(header.BackupID, "b-1");
  EXPECT_EQ(header.ChainID, "c-1");
  EXPECT_EQ(header.RepositoryID, "r-1");
  EXPECT_EQ(header.CreatedAt, Instant::FromUnix(1709822702, 500000000));
  EXPECT_EQ(header.CreatedAt.OffsetSeconds(), 3600);
  EXPECT_FALSE(header.Encryption.IsEncrypted());

  const std::string index = *json::jsonMarshalCompact(testing::sampleIndex());
  struct Expected {
    SectionType type;
    uint8_t flags;
    std::string content;
  };
  // The sample passed just SectionFlagRequired for the chunk data as well. 0x09 is that 0x01 plus
  // 0x08, the bit for streamed content, which comes from BeginSectionStream.
  const Expected expected[] = {
      {SectionManifest, 0x01, std::string(testing::kSampleManifest)},
      {SectionSourceInformation, 0x01, std::string(testing::kSampleSource)},
      {SectionChunkIndex, 0x01, index},
      {SectionChunkData, 0x09, std::string(testing::kSampleChunkData)},
  };
  for (const Expected& e : expected) {
    // Having sections is no proof of a whole container: completeness depends on the footer, so it
    // must still be false before the fourth section is fetched.
    EXPECT_FALSE((*reader)->IsComplete());
    auto next = (*reader)->NextSection();
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->Type, e.type);
    EXPECT_EQ((*next)->Flags.bits, e.flags);
    EXPECT_EQ((*next)->Content, e.content);
    EXPECT_EQ((*next)->Digest, sha256Hex(e.content));
  }
  for (int again = 0; again < 2; ++again) {  // the end signal stands
    auto end = (*reader)->NextSection();
    ASSERT_TRUE(end.has_value()) << end.error().Message();
    EXPECT_FALSE(end->has_value());
  }
  EXPECT_TRUE((*reader)->IsComplete());
  ASSERT_TRUE((*reader)->Footer().has_value());
  EXPECT_EQ((*reader)->Footer()->CompletedAt, testing::fixedCompletion());
  // BytesRead stops at the footer magic: the footer's own bytes are not counted, although they
  // have been read by now.
  EXPECT_EQ((*reader)->BytesRead(), static_cast<int64_t>(footerStart(container)));
}

TEST(ReaderTest, PieceSizesDoNotMatter) {
  const std::string container = sampleContainer();
  const Reading whole = readAll(container);
  ASSERT_FALSE(whole.error.has_value());
  ASSERT_EQ(whole.sections.size(), 4u);
  // A section header takes 42 bytes: type 1, flags 1, length 8, digest 32. Pieces of 41, 42 and 43
  // bytes end just before, at and just after that size, and pieces of 1 split the longer fields.
  for (std::size_t piece : {1, 2, 7, 41, 42, 43, 1000}) {
    const Reading pieces = readAll(container, piece);
    EXPECT_EQ(outcomeOf(pieces), "end") << piece;
    ASSERT_EQ(pieces.sections.size(), whole.sections.size()) << piece;
    for (std::size_t i = 0; i < whole.sections.size(); ++i) {
      EXPECT_EQ(pieces.sections[i].Content, whole.sections[i].Content) << piece;
    }
  }
}

TEST(ReaderTest, LargeSectionArrivesWholeWithoutSlack) {
  std::string content(3 * 1024 * 1024 + 5, '\0');
  // 251 is prime, so the pattern repeats after 251 bytes and does not line up with buffers sized
  // in powers of two; a block moved by such a distance changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  const std::string manifest = "{}";
  const std::string container =
      sealed(headerBlock() + sectionBlock(4, 0x09, content) + sectionBlock(1, 0x01, manifest), 2, sha256Hex(manifest));
  const Reading reading = readAll(container, 100000);
  ASSERT_EQ(outcomeOf(reading), "end");
  ASSERT_EQ(reading.sections.size(), 2u);
  EXPECT_TRUE(reading.sections[0].Content == content);
  EXPECT_EQ(reading.sections[0].Digest, sha256Hex(content));
  // Memory follows the bytes, not the doubling of the buffer.
  EXPECT_LE(reading.sections[0].Content.capacity(), content.size() + 16);
}

TEST(ReaderTest, HeaderBlockRefusals) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    const Sentinel* sentinel;
  };
  // Numbers are big-endian: 00 40 00 01 is 4194305, one above the largest header of 4 MiB. The
  // length is judged before the document is read, so two bytes of document still give the size
  // refusal and not a truncation. Literals with zero bytes need the explicit length, as
  // std::string would otherwise stop at the first one.
  const Case cases[] = {
      {"empty", "", kNotAContainer, &ErrNotAContainer},
      {"seven bytes", "BRAKMOR", kNotAContainer, &ErrNotAContainer},
      {"wrong magic", "BRAKMOR2" + headerBlock().substr(8), kNotAContainer, &ErrNotAContainer},
      {"magic only", "BRAKMOR1", kTruncated, &ErrTruncatedContainer},
      {"half a version", std::string("BRAKMOR1\x00", 9), kTruncated, &ErrTruncatedContainer},
      {"version 0", headerBlock(kHeaderDocument, 0),
       kVersion + ": der container hat Version 0, diese Programmversion liest ab Version 1",
       &ErrUnsupportedContainerVersion},
      {"version 2", headerBlock(kHeaderDocument, 2),
       kVersion +
           ": der container hat Version 2, diese Programmversion liest bis Version 1. Bitte Brakmor aktualisieren",
       &ErrUnsupportedContainerVersion},
      {"version 65535", headerBlock(kHeaderDocument, 65535),
       kVersion +
           ": der container hat Version 65535, diese Programmversion liest bis Version 1. Bitte Brakmor aktualisieren",
       &ErrUnsupportedContainerVersion},
      {"half a length", std::string("BRAKMOR1\x00\x01\x00\x00", 12), kTruncated, &ErrTruncatedContainer},
      {"header too large", std::string("BRAKMOR1\x00\x01\x00\x40\x00\x01", 14) + "{}",
       kNotAContainer + ": der header ist mit 4194305 byte unplausibel groß", &ErrNotAContainer},
      {"largest length, short document", std::string("BRAKMOR1\x00\x01\xFF\xFF\xFF\xFF", 14),
       kNotAContainer + ": der header ist mit 4294967295 byte unplausibel groß", &ErrNotAContainer},
      {"document cut short", std::string("BRAKMOR1\x00\x01\x00\x00\x00\x64", 14) + "{\"backup_id\":", kTruncated,
       &ErrTruncatedContainer},
      {"document not JSON", headerBlock("hello"), kNotAContainer + ": der header ist unlesbar", &ErrNotAContainer},
      {"document an array", headerBlock("[]"), kNotAContainer + ": der header ist unlesbar", &ErrNotAContainer},
      {"wrong member kind", headerBlock("{\"created_at\":5}"), kNotAContainer + ": der header ist unlesbar",
       &ErrNotAContainer},
  };
  for (const Case& c : cases) {
    const Reading reading = readAll(c.bytes);
    ASSERT_TRUE(reading.error.has_value()) << c.name;
    EXPECT_EQ(reading.error->Message(), c.message) << c.name;
    EXPECT_TRUE(reading.error->Is(*c.sentinel)) << c.name;
  }
}

TEST(ReaderTest, FailingSourceDuringTheHeaderBlock) {
  const std::string container = sampleContainer();
  struct Case {
    std::size_t failAfter;
    const Sentinel* sentinel;
  };
  // The magic fills offsets 0 to 7, the version 8 and 9, the length 10 to 13, and the document
  // starts at 14. Failing at 0 or 7 leaves the magic incomplete; 8 hits the version, 12 the length
  // and 20 the document.
  const Case cases[] = {{0, &ErrNotAContainer},
                        {7, &ErrNotAContainer},
                        {8, &ErrTruncatedContainer},
                        {12, &ErrTruncatedContainer},
                        {20, &ErrTruncatedContainer}};
  for (const Case& c : cases) {
    PieceSource source(container, 3, c.failAfter);
    auto reader = NewReader(source);
    ASSERT_FALSE(reader.has_value()) << c.failAfter;
    // Equal to the bare sentinel text: the source's own "lesefehler" is not passed on while the
    // header block is read.
    EXPECT_EQ(reader.error().Message(), c.sentinel->message) << c.failAfter;
  }
}

TEST(ReaderTest, HeaderDocumentAtItsBoundAndNull) {
  // Whitespace around the object is allowed, which makes a readable document
  // of exactly the largest length.
  const std::string largest = "{\"backup_id\":\"b-9\"}" + std::string(MaximumHeaderLength - 19, ' ');
  ASSERT_EQ(largest.size(), MaximumHeaderLength);
  const std::string body = headerBlock(largest);
  EXPECT_EQ(body.substr(10, 4), std::string("\x00\x40\x00\x00", 4));
  const std::string container = sealed(body, 0, "");
  StringSource source(container);
  auto reader = NewReader(source);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  EXPECT_EQ((*reader)->Header().BackupID, "b-9");
  auto end = (*reader)->NextSection();
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_FALSE(end->has_value());

  EXPECT_EQ(outcomeOf(readAll(sealed(headerBlock("null"), 0, ""))), "end");
}

TEST(ReaderTest, SmallestContainerWithAFooterOfTwoHundredBytes) {
  const std::string body = headerBlock();
  std::string document = footerDocument(sha256Hex(body), 0, "");
  // Guards the subtraction below, which is unsigned and would wrap to a huge padding if the
  // document were longer than 200.
  ASSERT_LT(document.size(), 200u);
  document.append(200 - document.size(), ' ');
  // 0xC8 is 200. The trailing spaces belong to the declared length and have to be accepted as
  // whitespace after the JSON object.
  const std::string container = body + "BRKFOOT1" + std::string("\x00\x00\x00\xC8", 4) + document;
  const Reading reading = readAll(container);
  EXPECT_EQ(outcomeOf(reading), "end");
  EXPECT_TRUE(reading.sections.empty());
  EXPECT_TRUE(reading.complete);
}

TEST(ReaderTest, SectionRefusals) {
  const std::string body = headerBlock();
  std::string damaged = sectionBlock(1, 0x01, "{\"backup_id\":\"b-1\"}");
  // The digest in the section header was computed from the original content, so changing the last
  // byte afterwards makes the two disagree while the length still fits.
  damaged.back() = ']';
  struct Case {
    const char* name;
    std::string sections;
    std::string message;
    const Sentinel* sentinel;
    std::size_t handedOut = 0;
  };
  // The bound is 64 GiB: 0x1000000000 is 68719476736. One more is refused by its length alone,
  // while exactly that length passes and ends as truncated, because just three bytes of content
  // follow. The cuts at 30 and 50 bytes fall inside the 42-byte section header and 8 bytes into
  // the content.
  const Case cases[] = {
      {"length one above the bound",
       std::string("\x04\x09\x00\x00\x00\x10\x00\x00\x00\x01", 10) + std::string(32, '\0'),
       "die längenangabe eines abschnitts ist unplausibel groß: 68719476737 byte", &ErrSectionTooLarge},
      {"largest length", std::string("\x04\x09\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10) + std::string(32, '\0'),
       "die längenangabe eines abschnitts ist unplausibel groß: 18446744073709551615 byte", &ErrSectionTooLarge},
      {"length at the bound, few bytes",
       std::string("\x04\x09\x00\x00\x00\x10\x00\x00\x00\x00", 10) + std::string(32, '\0') + "abc", kTruncated,
       &ErrTruncatedContainer},
      {"cut inside a section header", sectionBlock(1, 0x01, "{}").substr(0, 30), kTruncated, &ErrTruncatedContainer},
      {"cut inside the content", sectionBlock(1, 0x01, "{\"backup_id\":\"b-1\"}").substr(0, 50), kTruncated,
       &ErrTruncatedContainer},
      {"no footer after the last section", sectionBlock(1, 0x01, "{}"), kTruncated, &ErrTruncatedContainer, 1},
      {"changed content", damaged,
       "ein abschnitt des containers ist beschädigt: Manifest (erwartet " + sha256Hex("{\"backup_id\":\"b-1\"}") +
           ", tatsächlich " + sha256Hex("{\"backup_id\":\"b-1\"]") + ")",
       &ErrCorruptSection},
      {"unknown required type", sectionBlock(9, 0x01, "x"),
       "der container enthält einen erforderlichen abschnitt, den diese programmversion nicht kennt: Abschnittstyp 9. "
       "Bitte Brakmor aktualisieren",
       &ErrUnknownRequiredSection},
      {"unknown required streamed type 0", sectionBlock(0, 0x09, "x"),
       "der container enthält einen erforderlichen abschnitt, den diese programmversion nicht kennt: Abschnittstyp 0. "
       "Bitte Brakmor aktualisieren",
       &ErrUnknownRequiredSection},
  };
  for (const Case& c : cases) {
    // No footer is appended, so a section that was wrongly let through would end as truncated
    // instead of with the message of its case.
    const Reading reading = readAll(body + c.sections);
    ASSERT_TRUE(reading.error.has_value()) << c.name;
    EXPECT_EQ(reading.error->Message(), c.message) << c.name;
    EXPECT_TRUE(reading.error->Is(*c.sentinel)) << c.name;
    EXPECT_EQ(reading.sections.size(), c.handedOut) << c.name;
    EXPECT_FALSE(reading.complete) << c.name;
  }
}

TEST(ReaderTest, UnknownOptionalSectionsAreHandedOutAndCounted) {
  const std::string manifest = "{}";
  // 0xF6 has neither the required bit 0x01 nor the streamed bit 0x08 set; its other bits do not
  // disturb the reading and come back unchanged. Type 9 is accepted here and refused in
  // SectionRefusals, and the required bit makes the difference.
  const std::string body = headerBlock() + sectionBlock(9, 0x00, "nine") + sectionBlock(255, 0xF6, "") +
                           sectionBlock(7, 0x08, "streamed") + sectionBlock(1, 0x01, manifest);
  const Reading reading = readAll(sealed(body, 4, sha256Hex(manifest)));
  EXPECT_EQ(outcomeOf(reading), "end");
  ASSERT_EQ(reading.sections.size(), 4u);
  EXPECT_EQ(reading.sections[0].Type.String(), "unbekannter Abschnitt (9)");
  EXPECT_EQ(reading.sections[0].Content, "nine");
  EXPECT_EQ(reading.sections[1].Flags.bits, 0xF6);
  EXPECT_EQ(reading.sections[1].Digest, sha256Hex(""));
  EXPECT_EQ(reading.sections[2].Digest, sha256Hex("streamed"));
  // Counting them is part of the footer check.
  EXPECT_EQ(outcomeOf(readAll(sealed(body, 3, sha256Hex(manifest)))),
            kMismatch + ": der footer nennt 3 abschnitte, gelesen wurden 4");
}

TEST(ReaderTest, FailingSourceBetweenSections) {
  const std::string container = sampleContainer();
  const std::size_t firstSection = 14 + json::jsonMarshalCompact(testing::sampleHeader())->size();
  struct Case {
    std::size_t failAfter;
    std::string message;
  };
  // Where the failure hits decides the message. At a section boundary, 10 bytes into a section
  // header or 3 bytes into the footer magic, the source's own error is passed on. Once the section
  // header or the magic is complete, the container counts as cut short; 45 is the 42-byte header
  // plus 3 bytes of content.
  const Case cases[] = {
      {firstSection, "der container konnte nicht gelesen werden: lesefehler"},
      {firstSection + 10, "der container konnte nicht gelesen werden: lesefehler"},
      {firstSection + 45, kTruncated},  // inside the content
      {footerStart(container) + 3, "der container konnte nicht gelesen werden: lesefehler"},
      {footerStart(container) + 8, kTruncated},  // the magic is in, its length is not
      {footerStart(container) + 30, kTruncated},
  };
  for (const Case& c : cases) {
    PieceSource source(container, 5, c.failAfter);
    EXPECT_EQ(outcomeOf(readAll(source)), c.message) << c.failAfter;
  }
}

TEST(ReaderTest, SourceThatDeliversMoreThanAskedFor) {
  class Boastful : public ByteSource {
   public:
    explicit Boastful(std::string_view bytes, std::size_t honestFor)
        : honest_(bytes, 1000, SIZE_MAX), honestFor_(honestFor) {}
    Result<std::size_t> Read(char* buffer, std::size_t size) override {
      // Claims one byte more than the buffer holds and writes nothing. A reader that believed the
      // count would take bytes beyond its buffer for content.
      if (honest_.Position() >= honestFor_) return size + 1;
      return honest_.Read(buffer, std::min(size, honestFor_ - honest_.Position()));
    }

   private:
    PieceSource honest_;
    std::size_t honestFor_;
  };
  const std::string container = sampleContainer();
  Boastful early(container, 0);
  EXPECT_EQ(outcomeOf(readAll(early)), kNotAContainer);
  // The first false count now falls on the first section header, behind an intact header block,
  // where the refusal names what the source did. During the magic it is folded into the plain
  // kNotAContainer.
  Boastful late(container, 14 + json::jsonMarshalCompact(testing::sampleHeader())->size());
  EXPECT_EQ(outcomeOf(readAll(late)),
            "der container konnte nicht gelesen werden: die quelle lieferte mehr byte als verlangt");
}

TEST(ReaderTest, StreamedChangeIsCaughtAtTheFooter) {
  const std::string container = sampleContainer();
  std::string changed = container;
  const std::size_t at = footerStart(container) - 3;  // inside the streamed chunk data
  // The chunk data ends right before the footer with "ta!", so three bytes back is the t, and
  // flipping 0x20 turns it into T.
  changed[at] ^= 0x20;
  const Reading reading = readAll(changed);
  // The changed section is handed out like the others, because a streamed section is not checked
  // against a digest when it is delivered. Its content is therefore provisional until the end
  // signal has come.
  ASSERT_EQ(reading.sections.size(), 4u);
  EXPECT_EQ(reading.sections[3].Content, "alphabeTa!");
  EXPECT_EQ(outcomeOf(reading), kMismatch + " (erwartet " + sha256Hex(container.substr(0, footerStart(container))) +
                                    ", tatsächlich " + sha256Hex(changed.substr(0, footerStart(container))) + ")");
  EXPECT_TRUE(reading.error->Is(ErrContainerChecksumMismatch));
}

TEST(ReaderTest, FooterChecksInOrder) {
  const std::string manifest = "{\"backup_id\":\"b-1\"}";
  const std::string body = headerBlock() + sectionBlock(1, 0x01, manifest);
  const std::string hash = sha256Hex(body);
  const std::string upper = [&] {
    std::string text = hash;
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  }();
  const std::string manifestHash = sha256Hex(manifest);
  struct Case {
    const char* name;
    std::string footer;  // the whole footer block
    std::string message;
    const Sentinel* sentinel;
  };
  // The row with one section too many also carries an empty manifest hash, so its message shows
  // that the count is judged first. The footer length 00 40 00 01 is one above 4 MiB and is
  // refused before the short document is noticed.
  const Case cases[] = {
      {"not complete", footerBlock(footerDocument(hash, 1, manifestHash, false)), kNoFooter, &ErrNoValidFooter},
      {"complete missing", footerBlock("{\"content_hash\":\"" + hash + "\"}"), kNoFooter, &ErrNoValidFooter},
      {"length above the bound", std::string("BRKFOOT1\x00\x40\x00\x01", 12) + "{}",
       kNoFooter + ": der footer ist unplausibel groß", &ErrNoValidFooter},
      {"not JSON", footerBlock("{\"complete\":tru}"), kNoFooter + ": der footer ist unlesbar", &ErrNoValidFooter},
      // An unreadable footer is refused before its content hash is looked at.
      {"count as text", footerBlock("{\"section_count\":\"1\",\"complete\":true}"),
       kNoFooter + ": der footer ist unlesbar", &ErrNoValidFooter},
      {"content hash in upper case", footerBlock(footerDocument(upper, 1, manifestHash)),
       kMismatch + " (erwartet " + upper + ", tatsächlich " + hash + ")", &ErrContainerChecksumMismatch},
      {"content hash one character longer", footerBlock(footerDocument(hash + "0", 1, manifestHash)),
       kMismatch + " (erwartet " + hash + "0, tatsächlich " + hash + ")", &ErrContainerChecksumMismatch},
      {"content hash empty", footerBlock(footerDocument("", 1, manifestHash)),
       kMismatch + " (erwartet , tatsächlich " + hash + ")", &ErrContainerChecksumMismatch},
      // The content hash is checked before the count, the count before the manifest hash.
      {"one section too many", footerBlock(footerDocument(hash, 2, "")),
       kMismatch + ": der footer nennt 2 abschnitte, gelesen wurden 1", &ErrContainerChecksumMismatch},
      {"manifest hash empty", footerBlock(footerDocument(hash, 1, "")),
       kMismatch + ": die prüfsumme des manifests stimmt nicht", &ErrContainerChecksumMismatch},
      {"manifest hash of the file", footerBlock(footerDocument(hash, 1, hash)),
       kMismatch + ": die prüfsumme des manifests stimmt nicht", &ErrContainerChecksumMismatch},
      {"magic cut", "BRKFO", kTruncated, &ErrTruncatedContainer},
      {"length cut", std::string("BRKFOOT1\x00\x00", 10), kTruncated, &ErrTruncatedContainer},
      {"document cut", footerBlock(footerDocument(hash, 1, manifestHash)).substr(0, 100), kTruncated,
       &ErrTruncatedContainer},
      {"accepted", footerBlock(footerDocument(hash, 1, manifestHash)), "end", nullptr},
  };
  for (const Case& c : cases) {
    // Once byte by byte and once in reads as large as the reader asks for: the order of the checks
    // must not depend on how the bytes come in.
    for (std::size_t piece : {std::size_t{1}, SIZE_MAX}) {
      const Reading reading = readAll(body + c.footer, piece);
      EXPECT_EQ(outcomeOf(reading), c.message) << c.name;
      if (c.sentinel != nullptr && reading.error) {
        EXPECT_TRUE(reading.error->Is(*c.sentinel)) << c.name;
      }
      EXPECT_EQ(reading.complete, c.sentinel == nullptr) << c.name;
      // The manifest section is handed out before the footer is judged, so it is there even when
      // the footer is refused.
      EXPECT_EQ(reading.sections.size(), 1u) << c.name;
    }
  }
}

TEST(ReaderTest, TheLastManifestSectionCounts) {
  const std::string body = headerBlock() + sectionBlock(1, 0x01, "first") + sectionBlock(1, 0x01, "second");
  EXPECT_EQ(outcomeOf(readAll(sealed(body, 2, sha256Hex("second")))), "end");
  EXPECT_EQ(outcomeOf(readAll(sealed(body, 2, sha256Hex("first")))),
            kMismatch + ": die prüfsumme des manifests stimmt nicht");
  // A streamed manifest section counts as well.
  const std::string streamed = headerBlock() + sectionBlock(1, 0x01, "first") + sectionBlock(1, 0x09, "second");
  EXPECT_EQ(outcomeOf(readAll(sealed(streamed, 2, sha256Hex("second")))), "end");
}

TEST(ReaderTest, ShortFootersAreReadFromTheBytesInHand) {
  // Whole footer blocks shorter than one section header, at the very end.
  const std::string body = headerBlock();
  // 8 bytes of magic, 4 of length and 18 of document make 30, less than the 42 of a section
  // header. A reader that asks for a whole section header here comes up short, and must still
  // judge what it got as a footer instead of reporting a cut.
  EXPECT_EQ(outcomeOf(readAll(body + footerBlock("{\"complete\":false}"))), kNoFooter);
  EXPECT_EQ(outcomeOf(readAll(body + footerBlock("{\"complete\":true}"))),
            kMismatch + " (erwartet , tatsächlich " + sha256Hex(body) + ")");
  EXPECT_EQ(outcomeOf(readAll(body + footerBlock(""))), kNoFooter + ": der footer ist unlesbar");
  // A read that fails behind the footer's bytes does not matter.
  const std::string container = body + footerBlock("{\"complete\":false}");
  const std::string longer = container + "more";
  // The source fails at the offset where the footer ends while it still has 4 bytes, so a request
  // that reaches beyond the footer meets the error.
  PieceSource failingBehind(longer, 100, container.size());
  EXPECT_EQ(outcomeOf(readAll(failingBehind)), kNoFooter);
}

TEST(ReaderTest, NothingBehindTheFooterIsRead) {
  const std::string container = sampleContainer();
  const std::string longer = container + "trailing bytes that are never looked at";
  EXPECT_EQ(outcomeOf(readAll(longer)), "end");
  // Any read past the footer document would fail.
  PieceSource source(longer, 64, container.size());
  EXPECT_EQ(outcomeOf(readAll(source)), "end");
  EXPECT_EQ(source.Position(), container.size());
}

TEST(ReaderTest, AnErrorEndsTheReaderForGood) {
  std::string container = sampleContainer();
  // The last byte before the footer belongs to the streamed chunk data, so four sections still
  // come out and the fifth call fails on the content hash.
  container[footerStart(container) - 1] ^= 1;
  StringSource source(container);
  auto reader = NewReader(source);
  ASSERT_TRUE(reader.has_value());
  std::optional<Error> first;
  // The limit keeps the test from running on if no error came, as the end signal is repeated for
  // as long as the reader is asked.
  for (int i = 0; i < 10 && !first; ++i) {
    auto next = (*reader)->NextSection();
    if (!next) first = next.error();
  }
  ASSERT_TRUE(first.has_value());
  auto again = (*reader)->NextSection();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), first->Message());
  EXPECT_FALSE((*reader)->IsComplete());
  EXPECT_FALSE((*reader)->Footer().has_value());
}

TEST(ReaderTest, EveryChangedByteBeforeTheFooterIsNoticed) {
  const std::string container = sampleContainer();
  // The footer's hash covers the bytes up to its own magic, so the promise tested here ends at
  // this offset.
  const std::size_t covered = footerStart(container);
  ASSERT_EQ(outcomeOf(readAll(container)), "end");
  for (std::size_t at = 0; at < covered; ++at) {
    // Flipping 0x01 turns ASCII into other ASCII, which may still be readable JSON, while 0x80
    // takes the byte out of the ASCII range.
    for (unsigned char flip : {0x01, 0x80}) {
      std::string changed = container;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      const Reading reading = readAll(changed);
      EXPECT_TRUE(reading.error.has_value()) << "offset " << at << " flip " << int{flip};
      EXPECT_FALSE(reading.complete) << "offset " << at;
    }
  }
}

// Skipping checks exactly what reading does: same outcome, same sections, for
// the intact container, every changed byte and every cut. Only the digest of a
// streamed section other than a manifest is left out.
TEST(ReaderTest, SkippingSectionsChecksTheSameAsReadingThem) {
  const std::string container = sampleContainer();
  std::vector<std::string> variants{container};
  // Runs over the whole container, footer included: what counts here is not whether a change is
  // noticed but that both modes agree on it. The cuts range from no bytes to one short of the
  // whole.
  for (std::size_t at = 0; at < container.size(); ++at) {
    std::string changed = container;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    variants.push_back(std::move(changed));
    variants.push_back(container.substr(0, at));
  }
  // A streamed manifest keeps its digest for the footer's check.
  const std::string streamedManifest = headerBlock() + sectionBlock(1, 0x09, "{}");
  variants.push_back(sealed(streamedManifest, 1, sha256Hex("{}")));
  std::size_t streamedWithoutDigest = 0;
  for (const std::string& bytes : variants) {
    for (const std::size_t piece : {std::size_t{3}, SIZE_MAX}) {
      const Reading kept = readAll(bytes, piece, Mode::Keep);
      const Reading skipped = readAll(bytes, piece, Mode::Skip);
      ASSERT_EQ(outcomeOf(skipped), outcomeOf(kept));
      EXPECT_EQ(skipped.complete, kept.complete);
      ASSERT_EQ(skipped.outlines.size(), kept.outlines.size());
      for (std::size_t i = 0; i < kept.outlines.size(); ++i) {
        const SectionOutline& k = kept.outlines[i];
        const SectionOutline& s = skipped.outlines[i];
        EXPECT_EQ(s.Type, k.Type);
        EXPECT_EQ(s.Flags, k.Flags);
        EXPECT_EQ(s.Length, k.Length);
        if (s.Flags.Has(SectionFlagStreamed) && s.Type != SectionManifest) {
          EXPECT_EQ(s.Digest, "");
          ++streamedWithoutDigest;
        } else {
          EXPECT_EQ(s.Digest, k.Digest);
        }
      }
    }
  }
  // Makes sure the branch for streamed sections was taken at least once; otherwise the exception
  // for their digest would go untested.
  EXPECT_GT(streamedWithoutDigest, 0u);
  EXPECT_TRUE(readAll(variants.back(), SIZE_MAX, Mode::Skip).complete);
}

TEST(ReaderTest, EveryCutIsNoticed) {
  const std::string container = sampleContainer();
  for (std::size_t length = 0; length < container.size(); ++length) {
    const Reading reading = readAll(container.substr(0, length));
    ASSERT_TRUE(reading.error.has_value()) << "cut at " << length;
    // Within the magic the bytes are no container; anywhere later the footer is missing or cut.
    EXPECT_EQ(reading.error->Message(), length < 8 ? kNotAContainer : kTruncated) << "cut at " << length;
    EXPECT_FALSE(reading.complete);
  }
}

// Records the most the source was asked for at once and, under the address
// sanitizer, the most heap in use while the reader was waiting for bytes.
class MeasuringSource : public ByteSource {
 public:
  // knowsRemaining decides what RemainingBytes() answers, so one class can play a source of known
  // size and one of unknown size. The prefix is held as a view and has to outlive the source.
  MeasuringSource(std::string_view bytes, std::size_t filler, bool knowsRemaining = false)
      : bytes_(bytes), filler_(filler), knowsRemaining_(knowsRemaining) {
#ifdef BRAKMOR_HEAP_PROBE
    // Memory in use before the reader exists. peakGrowth_ counts from here, so the source has to
    // be constructed right before the pass it measures.
    baseline_ = __sanitizer_get_current_allocated_bytes();
#endif
  }
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    largestRequest_ = std::max(largestRequest_, size);
#ifdef BRAKMOR_HEAP_PROBE
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    // Both values are unsigned: with less in use than at the start, the difference would wrap and
    // pass for an enormous peak.
    if (now > baseline_) peakGrowth_ = std::max(peakGrowth_, now - baseline_);
#endif
    // The prefix first, then filler bytes up to the given count.
    std::size_t count = std::min(size, bytes_.size() + filler_ - position_);
    // The filler is made up while it is delivered, so megabytes of content need no memory of their
    // own that would spoil the measurement.
    for (std::size_t i = 0; i < count; ++i) {
      buffer[i] = position_ + i < bytes_.size() ? bytes_[position_ + i] : 'f';
    }
    position_ += count;
    return count;
  }
  std::optional<uint64_t> RemainingBytes() const override {
    if (!knowsRemaining_) return std::nullopt;
    return bytes_.size() + filler_ - position_;
  }
  std::size_t largestRequest() const { return largestRequest_; }
  std::size_t peakGrowth() const { return peakGrowth_; }

 private:
  std::string_view bytes_;
  std::size_t filler_;
  bool knowsRemaining_;
  std::size_t position_ = 0;
  std::size_t largestRequest_ = 0;
  [[maybe_unused]] std::size_t baseline_ = 0;
  std::size_t peakGrowth_ = 0;
};

TEST(ReaderTest, DeclaredLengthsDoNotAllocateAhead) {
  const std::size_t mebibyte = 1024 * 1024;
  struct Case {
    const char* name;
    std::string prefix;
    std::size_t filler;
    std::string message;
    // Growth may follow what is delivered, not what is declared: 9 MiB for 3 MiB of content leaves
    // room for an old and a new buffer while growing, and a quarter of a mebibyte has to do where
    // 10 bytes arrive.
    std::size_t allowedGrowth;
  };
  // The sections declare 0x1000000000 bytes, 64 GiB, and the header and footer 0x00400000, 4 MiB.
  // These lengths are still accepted, so the refusal comes from the missing bytes.
  const Case cases[] = {
      {"section of 64 GiB, 3 MiB delivered",
       headerBlock() + std::string("\x04\x09\x00\x00\x00\x10\x00\x00\x00\x00", 10) + std::string(32, '\0'),
       3 * mebibyte, kTruncated, 9 * mebibyte},
      {"section of 64 GiB, 10 bytes delivered",
       headerBlock() + std::string("\x01\x01\x00\x00\x00\x10\x00\x00\x00\x00", 10) + std::string(32, '\0'), 10,
       kTruncated, mebibyte / 4},
      {"header of 4 MiB, 10 bytes delivered", std::string("BRAKMOR1\x00\x01\x00\x40\x00\x00", 14), 10, kTruncated,
       mebibyte / 4},
      {"footer of 4 MiB, 10 bytes delivered", headerBlock() + std::string("BRKFOOT1\x00\x40\x00\x00", 12), 10,
       kTruncated, mebibyte / 4},
  };
  for (const Case& c : cases) {
    MeasuringSource source(c.prefix, c.filler);
    EXPECT_EQ(outcomeOf(readAll(source)), c.message) << c.name;
    EXPECT_LE(source.largestRequest(), mebibyte) << c.name;
#ifdef BRAKMOR_HEAP_PROBE
    EXPECT_LE(source.peakGrowth(), c.allowedGrowth) << c.name;
#endif
    // Skipping holds one fixed piece, whatever is declared or delivered.
    MeasuringSource skipped(c.prefix, c.filler, /*knowsRemaining=*/true);
    EXPECT_EQ(outcomeOf(readAll(skipped, Mode::Skip)), c.message) << c.name;
#ifdef BRAKMOR_HEAP_PROBE
    EXPECT_LE(skipped.peakGrowth(), mebibyte / 2) << c.name;
#endif
  }
#ifndef BRAKMOR_HEAP_PROBE
  // Placed after the loop, so messages and request sizes have been checked even where the heap
  // cannot be measured.
  GTEST_SKIP() << "heap growth is measured under the address sanitizer only";
#endif
}

// A source that holds the whole declared section (a regular file) lets the
// reader take it in one allocation: no growing towards it, so never a second
// copy of the content in memory.
TEST(ReaderTest, ASectionTheSourceHoldsIsTakenInOneAllocation) {
  const std::size_t length = 24 * 1024 * 1024;
  std::string prefix = headerBlock() + std::string("\x04\x09", 2);
  // Appends the length as 8 big-endian bytes: 24 MiB is 0x01800000, so the last four are 01 80 00
  // 00.
  for (int shift = 56; shift >= 0; shift -= 8) prefix.push_back(static_cast<char>((length >> shift) & 0xFF));
  // Fills the digest field, which completes the 42 bytes of the section header. Flags 0x09 mark
  // the section as streamed, and its content is not compared with this field.
  prefix += std::string(32, '\0');
#ifdef BRAKMOR_HEAP_PROBE
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  for (const bool knowsRemaining : {true, false}) {
    MeasuringSource source(prefix, length, knowsRemaining);
    auto reader = NewReader(source);
    ASSERT_TRUE(reader);
    // The reader is built before the count starts, so the figures cover NextSection alone. The
    // reset comes before switching on, and the switch goes off again before the assertions can
    // allocate.
    largeAllocations = 0;
    countingLargeAllocations = true;
    auto section = (*reader)->NextSection();
    countingLargeAllocations = false;
    ASSERT_TRUE(section && section->has_value());
    EXPECT_EQ((*section)->Content.size(), length);
    if (knowsRemaining) {
      EXPECT_EQ(largeAllocations.load(), 1u);
    } else {
      EXPECT_GT(largeAllocations.load(), 1u);  // grows as bytes arrive, copying what is in
    }
  }
#else
  GTEST_SKIP() << "allocations are counted under the address sanitizer only";
#endif
}

}  // namespace
}  // namespace brakmor::container

namespace brakmor::container {
namespace {

// A source that cancels a context once it has delivered `after` bytes, and
// counts what it delivers.
class CancellingSource final : public ByteSource {
 public:
  // ctx is held by reference and has to outlive the source. The mark is compared with the bytes
  // delivered since construction, so 0 cancels at the first read.
  CancellingSource(std::string_view bytes, std::size_t after, Context& ctx) : bytes_(bytes), after_(after), ctx_(ctx) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    Result<std::size_t> got = bytes_.Read(buffer, size);
    if (got) delivered_ += *got;
    // Tested after the read, so the bytes that reach the mark are still delivered, and the reader
    // finds the context cancelled once this call has returned.
    if (delivered_ >= after_) ctx_.Cancel();
    return got;
  }
  std::size_t delivered() const { return delivered_; }

 private:
  StringSource bytes_;
  std::size_t after_;
  Context& ctx_;
  std::size_t delivered_ = 0;
};

// A cancellation in the middle of a long section stops the reader with
// ErrCanceled (not as a container that ended early) after at most a
// mebibyte more, whether the section is held, passed on or skipped; the
// same in the header block.
TEST(ReaderTest, ACancellationStopsTheReadingWithinAMebibyte) {
  constexpr std::size_t kMebibyte = std::size_t{1} << 20;
  const std::string content(24 * kMebibyte, 'x');
  // Flag 0x08 marks the section as streamed but not required. The cancellation falls 3 MiB behind
  // the header block, so a reader that ignored it would go on for about 21 MiB and exceed the
  // limit checked below.
  const std::string body = headerBlock() + sectionBlock(SectionChunkData.code, 0x08, content);
  const std::string container = sealed(body, 1, "");
  StringByteSink sink;
  // The router gets a section's outline and answers where its content goes. The three answers lead
  // the content along different paths, and the cancellation has to be noticed on each of them.
  const std::vector<std::pair<std::string, Router>> routes = {
      {"hold", [](const SectionOutline&) { return Destination::Hold(); }},
      {"pass", [&](const SectionOutline&) { return Destination::Pass(sink); }},
      {"skip", [](const SectionOutline&) { return Destination::Skip(); }},
  };
  for (const auto& [name, route] : routes) {
    SCOPED_TRACE(name);
    Context ctx;
    const std::size_t cancelAt = headerBlock().size() + 3 * kMebibyte;
    CancellingSource source(container, cancelAt, ctx);
    auto reader = NewReader(source, ctx);
    ASSERT_TRUE(reader) << reader.error().Message();
    Result<std::optional<Section>> next = (*reader)->NextSection(route);
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().Is(ErrCanceled)) << next.error().Message();
    EXPECT_EQ(next.error().Message(), "der vorgang wurde abgebrochen");
    EXPECT_LE(source.delivered(), cancelAt + kMebibyte);
  }
  // A reader without a context reads on: the same container passes whole.
  Context ignored;
  // With 0 the source cancels at its first read, but this reader was not given the context and so
  // has nothing to heed.
  CancellingSource source(container, 0, ignored);
  auto reader = NewReader(source);
  ASSERT_TRUE(reader);
  EXPECT_TRUE((*reader)->NextSection());

  Context early;
  // Cancelled before anything is read: NewReader itself has to refuse, although the whole
  // container is at hand.
  early.Cancel();
  StringSource whole(container);
  Result<std::unique_ptr<Reader>> refused = NewReader(whole, early);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace brakmor::container
