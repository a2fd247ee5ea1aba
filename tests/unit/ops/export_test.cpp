/*
 * Exercises ExportBackup from the outside: a backup is laid out in a scratch repository, exported
 * into an in-memory sink, and the bytes, error, log and file accesses are compared with
 * expectations. Whole exports are checked against hand-built sections and against a second encoder
 * that assembles every section in full. Refused exports must leave the sink empty, while exports
 * that fail midway must leave an exact prefix of the complete container. Fixed clocks and a fixed
 * version string make the bytes repeatable, and sinks with hooks let a test fail, cancel or
 * measure at a chosen byte.
 */
#include "ops/export.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "container/reader.h"
#include "container/writer.h"
#include "json/json.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/container_bytes.h"
#include "support/faulty_file_system.h"
#include "support/heap_probe.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::ops {
using namespace store;  // the operations are tested on real stores

namespace {

using io::FaultyFileSystem;
using io::FsOp;

namespace stdfs = std::filesystem;
using container::ContainerFooter;
using container::ContainerHeader;
using testsupport::chunkFile;
using testsupport::FixtureEntry;

constexpr std::string_view kRepositoryID = "0b8e7c1e-4f5a-4d2b-9c3e-1a2b3c4d5e6f";
constexpr std::string_view kVersion = "v9.9.9-test";

// Four chunks, one of them empty; "beta" and "alpha" are referenced twice.
const std::vector<FixtureEntry> kEntries = {{"/a", {"alpha", "beta"}}, {"/b", {"beta", "alpha", "", "gamma!"}}};

// Serves as the clock for the repository and for the comparison writer. The footer carries the
// closing time, so a running clock would make two exports of one backup differ.
Instant closedAt() { return Instant::FromUnix(1709827200, 0); }  // 2024-03-07T16:00:00Z

// Keeps what it is given and lets a test act between writes: fail once a
// budget of bytes is used up, or change the world when a count is reached.
class WatchingSink : public container::ByteSink {
 public:
  // Accepts as much as the budget still allows and reports the shortfall with the count actually
  // taken. With a budget of 7 and 5 bytes held, a write of 4 keeps 2 and returns {2, error}.
  container::WriteOutcome Write(std::string_view bytes) override {
    // The subtraction cannot wrap as long as the budget is set before the first write and not
    // lowered afterwards, because the stored bytes then never exceed it.
    const std::size_t count = std::min(bytes.size(), budget - bytes_.size());
    bytes_.append(bytes.substr(0, count));
    // The hook is swapped out before it is called, so it fires once even though later writes are
    // also past the mark. It runs inside Write, before the exporter gets control back.
    if (onReached && bytes_.size() >= reachedAt) std::exchange(onReached, nullptr)();
    if (count < bytes.size()) return {count, Error::Plain("datenträger voll")};
    return {count, Ok()};
  }
  const std::string& Bytes() const { return bytes_; }

  std::size_t budget = SIZE_MAX;
  std::size_t reachedAt = 0;
  std::function<void()> onReached;

 private:
  std::string bytes_;
};

// Adds a repository with a known identifier and clock to the scratch root, and runs exports
// through the fixture's context. The repository is built on the fixture's file system object, so
// tests can look up which files an export read.
class ExportTest : public testsupport::RepositoryFixture {
 protected:
  static Descriptor descriptor() {
    Descriptor d = Descriptor::Defaults();
    d.RepositoryID = std::string(kRepositoryID);
    return d;
  }
  Result<int64_t> exportInto(container::ByteSink& sink, std::string_view backupID) {
    return ExportBackup(ctx_, repo_, backupID, sink, kVersion);
  }

  // root_ and fs_ come from the base class and are therefore constructed before this member uses
  // them.
  LocalRepository repo_{root_, descriptor(), repositoryLogger(), fs_, &closedAt};
};

// Checks one export completely: header document, the four sections, byte counts, footer and log
// record. The parent identifier and completion time are changed after the manifest is built, so it
// has to be sealed again before it is written.
TEST_F(ExportTest, WritesManifestSourceIndexAndEachDistinctChunkOnce) {
  Manifest manifest = testsupport::buildManifest("backup-1", kEntries);
  manifest.ParentBackupID = "backup-0";
  // 1709826302 is 15:45:02 UTC. With the offset of 3600 seconds and the quarter second it must
  // appear in the header as 16:45:02.25+01:00, not converted to UTC.
  manifest.CompletedAt = Instant::FromUnix(1709826302, 250000000, 3600);  // the offset travels as held
  testsupport::sealManifest(manifest);
  testsupport::writeManifestFile(root_, manifest);
  for (const FixtureEntry& entry : kEntries) {
    for (const std::string& chunk : entry.chunks) testsupport::storeChunk(root_, chunk);
  }

  container::StringByteSink sink;
  const Result<int64_t> written = exportInto(sink, "backup-1");
  ASSERT_TRUE(written) << written.error().Message();

  ContainerHeader expected;
  expected.BackupID = "backup-1";
  expected.ChainID = "chain-1";
  expected.ParentBackupID = "backup-0";
  expected.SourceID = "source-1";
  expected.SourceType = "filesystem";
  expected.CreatedAt = manifest.CompletedAt;
  expected.CreatedByVersion = std::string(kVersion);
  expected.RepositoryID = std::string(kRepositoryID);
  const std::string headerDocument = json::jsonMarshalCompact(expected).value();
  // The header document starts at byte 14. This size check has to be fatal, since substr throws
  // when its start lies beyond the end of the string.
  ASSERT_GT(sink.Bytes().size(), 14 + headerDocument.size());
  EXPECT_EQ(sink.Bytes().substr(14, headerDocument.size()), headerDocument);
  EXPECT_NE(headerDocument.find("\"created_at\":\"2024-03-07T16:45:02.25+01:00\""), std::string::npos);
  EXPECT_NE(headerDocument.find("\"encryption\":{},\"compression\":{}"), std::string::npos);

  // Index order is the order of first reference: alpha, beta, the empty chunk, gamma!. The repeats
  // of beta and alpha in "/b" add nothing. Offsets are running sums of the lengths, 0, 5, 9, 9, so
  // the empty chunk shares its offset with the chunk that follows it.
  const std::string a = sha256Hex("alpha"), b = sha256Hex("beta"), e = sha256Hex(""), g = sha256Hex("gamma!");
  const std::string index = R"({"entries":[{"id":")" + a +
                            R"(","container_offset":0,"stored_length":5,"logical_length":5},{"id":")" + b +
                            R"(","container_offset":5,"stored_length":4,"logical_length":4},{"id":")" + e +
                            R"(","container_offset":9,"stored_length":0,"logical_length":0},{"id":")" + g +
                            R"(","container_offset":9,"stored_length":6,"logical_length":6}]})";

  const testsupport::ContainerParts back = testsupport::takeApart(sink.Bytes());
  // A missing footer becomes a default one, so the expectations below report the mismatch instead
  // of dereferencing an empty optional.
  const ContainerFooter footer = back.footer.value_or(ContainerFooter{});
  ASSERT_EQ(back.sections.size(), 4u);
  const testsupport::RawSection sections[] = {
      {container::SectionManifest, 0x01, json::jsonMarshalCompact(manifest).value()},
      {container::SectionSourceInformation, 0x01, json::jsonMarshalCompact(manifest.Source).value()},
      {container::SectionChunkIndex, 0x01, index},
      {container::SectionChunkData, 0x09, "alphabetagamma!"},
  };
  // Each section costs 42 bytes on top of its content: one for the type, one for the flags, 8 for
  // the length and 32 for the digest. The footer itself is not part of the sum, neither in the
  // returned count nor in TotalBytes.
  int64_t expectedBytes = 14 + static_cast<int64_t>(headerDocument.size());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(back.sections[i].Type, sections[i].type) << i;
    EXPECT_EQ(back.sections[i].Flags.bits, sections[i].flags) << i;
    EXPECT_EQ(back.sections[i].Content, sections[i].content) << i;
    expectedBytes += 42 + static_cast<int64_t>(sections[i].content.size());
  }
  EXPECT_EQ(*written, expectedBytes);
  EXPECT_EQ(back.bytesRead, expectedBytes);
  EXPECT_EQ(footer.SectionCount, 4);
  EXPECT_EQ(footer.TotalBytes, expectedBytes);
  EXPECT_EQ(footer.CompletedAt, closedAt());
  // The whole log is compared, so a second record would fail the test as well. The chunk count is
  // that of distinct chunks, 4, although the entries hold six references.
  EXPECT_EQ(log(),
            "level=INFO msg=\"backup als container exportiert\" service=brakmor-repo component=repository "
            "backup_id=backup-1 chunks=4 bytes=" +
                std::to_string(expectedBytes) + "\n");
}

// With nothing to export the index must be an empty array, and the data section must still be
// opened and finished so that the section count stays at four.
TEST_F(ExportTest, ABackupWithoutChunksStillHasFourSectionsAndAnEmptyStream) {
  testsupport::writeBackup(root_, "leer", {{"/verzeichnis", {}}});
  container::StringByteSink sink;
  const Result<int64_t> written = exportInto(sink, "leer");
  ASSERT_TRUE(written) << written.error().Message();

  const testsupport::ContainerParts back = testsupport::takeApart(sink.Bytes());
  const ContainerFooter footer = back.footer.value_or(ContainerFooter{});
  ASSERT_EQ(back.sections.size(), 4u);
  EXPECT_EQ(back.sections[2].Content, R"({"entries":[]})");
  EXPECT_EQ(back.sections[3].Content, "");
  EXPECT_EQ(footer.SectionCount, 4);
  // The empty stream is the last thing before the footer: type, flags 0x09,
  // length 0 and 32 zero digest bytes.
  const std::string expectedHeader = std::string("\x04\x09", 2) + std::string(8 + 32, '\0');
  // The returned count ends where the footer begins. As the stream has no content, the 42 bytes
  // before that point are exactly its section header.
  EXPECT_EQ(sink.Bytes().substr(static_cast<std::size_t>(*written) - 42, 42), expectedHeader);
}

// Each case damages a fresh repository in one way and expects a particular message and sentinel,
// an untouched sink and no chunk file read. Missing chunks must therefore be noticed without
// opening any chunk.
TEST(ExportRefusal, EveryCheckableFaultIsFoundBeforeTheFirstByte) {
  const std::string chunkC = sha256Hex("gamma!");
  const std::string notFound =
      "der export ist nicht möglich, das backup ist unvollständig: der chunk ist im "
      "repository nicht vorhanden (kennung " +
      chunkC + ")";
  struct Case {
    std::string name;
    // The identifier handed to the export. It differs from "backup-1" only in the cases where the
    // request itself is at fault, and those leave the repository undamaged.
    std::string backupID;
    // Damages the repository that holds the fixture backup "backup-1".
    std::function<void(const std::string& root, FaultyFileSystem& fs, Context& ctx)> damage;
    std::string message;
    const Sentinel* identity;
  };
  const Case cases[] = {
      {"unknown backup", "backup-7", nullptr, "das backup ist im repository nicht vorhanden (kennung backup-7)",
       &ErrBackupNotFound},
      {"identifier that is no name", "../backup-1", nullptr, validateBackupIdentifier("../backup-1").error().Message(),
       &ErrInvalidBackupIdentifier},
      {"manifest with a wrong hash", "backup-1",
       [](const std::string& root, FaultyFileSystem&, Context&) {
         testsupport::writeDamagedManifestFile(root, testsupport::buildManifest("backup-1", kEntries),
                                               testsupport::ManifestDamage::kWrongHash);
       },
       "das manifest ist beschädigt: die prüfsumme des manifests stimmt nicht", &ErrManifestCorrupted},
      {"manifest without completion mark", "backup-1",
       [](const std::string& root, FaultyFileSystem&, Context&) {
         testsupport::writeDamagedManifestFile(root, testsupport::buildManifest("backup-1", kEntries),
                                               testsupport::ManifestDamage::kIncomplete);
       },
       std::string(ErrBackupIncomplete.message), &ErrBackupIncomplete},
      {"missing chunk file", "backup-1",
       [&](const std::string& root, FaultyFileSystem&, Context&) { stdfs::remove(chunkFile(root, chunkC)); }, notFound,
       &ErrChunkNotFound},
      {"directory in the chunk's place", "backup-1",
       [&](const std::string& root, FaultyFileSystem&, Context&) {
         // Something still exists at the path afterwards, so a check for mere existence would
         // pass. The export has to insist on a file and report the chunk as missing.
         stdfs::remove(chunkFile(root, chunkC));
         stdfs::create_directory(chunkFile(root, chunkC));
       },
       notFound, &ErrChunkNotFound},
      {"status query refused", "backup-1",
       [&](const std::string& root, FaultyFileSystem& fs, Context&) {
         // The file is present, but the query about it fails with EACCES. The expected result is
         // the same as for a missing chunk.
         fs.FailPath(FsOp::kStat, chunkFile(root, chunkC), EACCES);
       },
       notFound, &ErrChunkNotFound},
      {"chunk identifier in upper case", "backup-1",
       [](const std::string& root, FaultyFileSystem&, Context&) {
         Manifest m = testsupport::buildManifest("backup-1", kEntries);
         // Entry 1 is "/b" and its chunk 3 is "gamma!", the last reference in the manifest.
         // Earlier references are valid, so the fault is found only if the checks run to the end.
         std::string& id = (*m.Entries)[1].Chunks[3].Identifier;
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // Sealing after the change keeps the manifest's own hash correct. Otherwise the export
         // would stop at the corrupted manifest and never reach the chunk identifier.
         testsupport::sealManifest(m);
         testsupport::writeManifestFile(root, m);
       },
       "die chunk-kennung ist ungültig: die kennung enthält ein unzulässiges zeichen", &ErrInvalidChunkIdentifier},
      {"cancelled", "backup-1", [](const std::string&, FaultyFileSystem&, Context& ctx) { ctx.Cancel(); },
       std::string(ErrCanceled.message), &ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TemporaryDirectory dir;
    testsupport::writeBackup(dir.path(), "backup-1", kEntries);
    FaultyFileSystem fs;
    Context ctx;
    // Cases without damage hold an empty function, and calling one would throw. The backup is
    // written first, because the damage acts on its files.
    if (c.damage) c.damage(dir.path(), fs, ctx);
    LocalRepository repo{dir.path(), Descriptor::Defaults(), logging::Logger(), fs};

    container::StringByteSink sink;
    const Result<int64_t> written = ExportBackup(ctx, repo, c.backupID, sink, kVersion);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), c.message);
    EXPECT_TRUE(written.error().Is(*c.identity));
    EXPECT_EQ(sink.Bytes(), "");
    // Reading the manifest file is allowed, so only paths under the chunk directory count as a
    // violation.
    for (const std::string& read : fs.PathsOf(FsOp::kReadFile)) {
      EXPECT_EQ(read.find("/chunks/"), std::string::npos) << "chunk read before the checks ended: " << read;
    }
  }
}

// The container as export wrote it with every section encoded whole before
// the first byte: the sections as jsonMarshalCompact gives them, the index
// built from the identifier list, the chunk bytes streamed in index order.
std::string exportedWhole(const Manifest& manifest, const std::vector<FixtureEntry>& entries) {
  std::map<std::string, std::string> bytesOf;
  for (const FixtureEntry& entry : entries) {
    // Repeated chunks map to the same digest and simply overwrite their entry with equal bytes.
    for (const std::string& chunk : entry.chunks) bytesOf[sha256Hex(chunk)] = chunk;
  }
  container::ChunkIndex index;
  std::string data;
  for (const std::string& identifier : collectOrderedChunkIdentifiers(manifest)) {
    const auto size = static_cast<int64_t>(bytesOf.at(identifier).size());
    // The offset is the data size before this chunk is appended. For the fixture that gives alpha
    // 0, beta 5, the empty chunk 9 and gamma! 9. Moving the append above this line would shift
    // every offset by the chunk's own length.
    index.Entries.push_back({identifier, static_cast<int64_t>(data.size()), size, size});
    data += bytesOf.at(identifier);
  }
  ContainerHeader header;
  header.BackupID = manifest.BackupID;
  header.ChainID = manifest.ChainID;
  header.ParentBackupID = manifest.ParentBackupID;
  header.SourceID = manifest.Source.SourceID;
  header.SourceType = manifest.Source.SourceType;
  header.CreatedAt = manifest.CompletedAt;
  header.CreatedByVersion = std::string(kVersion);
  header.RepositoryID = std::string(kRepositoryID);
  container::StringByteSink sink;
  auto writer = container::NewWriter(sink, header).value();
  // The footer's time must come from the same fixed clock as the repository's, or the two
  // containers would differ in their last part.
  writer->SetTimeSource(&closedAt);
  // The writer's results are checked with EXPECT, because the ASSERT macros return without a value
  // and do not compile in a function that returns a string.
  EXPECT_TRUE(writer->WriteSection(container::SectionManifest, container::SectionFlagRequired,
                                   json::jsonMarshalCompact(manifest).value()));
  EXPECT_TRUE(writer->WriteSection(container::SectionSourceInformation, container::SectionFlagRequired,
                                   json::jsonMarshalCompact(manifest.Source).value()));
  EXPECT_TRUE(writer->WriteSection(container::SectionChunkIndex, container::SectionFlagRequired,
                                   json::jsonMarshalCompact(index).value()));
  auto stream = writer
                    ->BeginSectionStream(container::SectionChunkData, container::SectionFlagRequired,
                                         static_cast<int64_t>(data.size()))
                    .value();
  // All data goes out in one write here, whereas the export passes on chunk after chunk. The
  // container must not show how its stream was divided.
  EXPECT_TRUE(stream.Write(data).status);
  EXPECT_TRUE(stream.Finish());
  EXPECT_TRUE(writer->Close());
  return sink.Bytes();
}

// writeBackup with the chunk files written plainly: thousands of flushed
// files would make a test wait on the disk.
void writeBackupUnflushed(const std::string& root, std::string_view backupID,
                          const std::vector<FixtureEntry>& entries) {
  for (const FixtureEntry& entry : entries) {
    for (const std::string& chunk : entry.chunks) {
      const stdfs::path path = chunkFile(root, sha256Hex(chunk));
      stdfs::create_directories(path.parent_path());
      testsupport::writeFile(path.string(), chunk);
    }
  }
  Manifest manifest = testsupport::buildManifest(backupID, entries);
  // The manifest is sealed once its content is final and before it reaches the disk, since reading
  // it back verifies the hash.
  testsupport::sealManifest(manifest);
  testsupport::writeManifestFile(root, manifest);
}

// Many distinct chunks, so that the manifest and index span many of the
// pieces they are written in, with repeats within and across entries, the
// empty chunk twice, and an entry without chunks.
std::vector<FixtureEntry> manyChunks(int count) {
  std::vector<FixtureEntry> entries = {{"/a", {"alpha", "", "beta", "alpha"}}, {"/leer", {}}, {"/b", {}}};
  for (int i = 0; i < count; ++i) {
    // Zero to four dots, depending on i, vary the lengths so that offsets do not grow in equal
    // steps. The number keeps the contents distinct.
    entries[2].chunks.push_back("chunk " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 5), '.'));
    if (i % 97 == 0) entries[2].chunks.push_back("beta");
    if (i % 1000 == 0) entries[2].chunks.push_back("");
  }
  // "chunk 7.." is what the loop produces for i = 7, since 7 % 5 is 2. It is a repeat across
  // entries only if count is greater than 7 and the text keeps matching the loop's format.
  entries.push_back({"/c", {"chunk 7..", "alpha"}});
  return entries;
}

TEST_F(ExportTest, TheContainerIsByteForByteTheOneOfWholeSections) {
  const struct {
    std::string name;
    std::vector<FixtureEntry> entries;
  } cases[] = {
      {"no chunks", {{"/verzeichnis", {}}}},
      {"only the empty chunk", {{"/leer", {"", ""}}}},
      {"the fixture", kEntries},
      {"many, shared and repeated", manyChunks(3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one root, so the position in the array gives each backup its own identifier,
    // "backup-0" to "backup-3". This needs c to be a reference into the array, not a copy.
    const std::string backupID = "backup-" + std::to_string(&c - cases);
    writeBackupUnflushed(root_, backupID, c.entries);
    const Result<Manifest> manifest = repo_.ReadManifest(ctx_, backupID);
    ASSERT_TRUE(manifest) << manifest.error().Message();
    container::StringByteSink sink;
    const Result<int64_t> written = exportInto(sink, backupID);
    ASSERT_TRUE(written) << written.error().Message();
    const std::string expected = exportedWhole(*manifest, c.entries);
    EXPECT_EQ(sink.Bytes().size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure short. EXPECT_EQ would print both containers,
    // which hold thousands of chunks in the last case.
    EXPECT_TRUE(sink.Bytes() == expected) << "the containers differ";
  }
}

// Until the chunk bytes stream (whose read-ahead has a budget of its own),
// export holds the manifest and at most 200 bytes per chunk: no identifier
// text, no section's text. The manifest's share is what reading it alone
// takes.
TEST_F(ExportTest, BeforeTheChunkBytesTheHeapHoldsTheManifestAndLittlePerChunk) {
#ifndef BRAKMOR_HEAP_PROBE
  GTEST_SKIP() << "heap use is measured under the address sanitizer only";
#else
  constexpr int kChunks = 5000;
  writeBackupUnflushed(root_, "backup-1", manyChunks(kChunks));
  auto probe = [](const std::function<void()>& run) { return testsupport::HeapProbe::PeakOf(run); };
  // The baseline: the peak of reading the manifest by itself. An ASSERT inside the lambda leaves
  // only the lambda, not the test.
  const std::size_t manifestAlone = probe([&] { ASSERT_TRUE(repo_.ReadManifest(ctx_, "backup-1")); });

  // Stops probing once the data section's header has gone out: the three
  // sections and everything export keeps for the run are in place by then.
  class ProbingSink : public container::ByteSink {
   public:
    // Only counts the bytes and drops them. Storing them, as the other sinks do, would add the
    // container's own text to the measured heap.
    container::WriteOutcome Write(std::string_view bytes) override {
      written_ += bytes.size();
      if (written_ >= stopAt) testsupport::HeapProbe::Stop();
      return {bytes.size(), Ok()};
    }
    std::size_t stopAt = SIZE_MAX;

   private:
    std::size_t written_ = 0;
  };
  container::StringByteSink whole;
  ASSERT_TRUE(exportInto(whole, "backup-1"));
  const testsupport::ContainerParts parts = testsupport::takeApart(whole.Bytes());
  ASSERT_EQ(parts.sections.size(), 4u);
  ProbingSink sink;
  // The bytes read end with the chunk data, so subtracting its length gives the offset at which
  // the first chunk byte would go out. An unmeasured export supplies these sizes beforehand.
  sink.stopAt = static_cast<std::size_t>(parts.bytesRead) - parts.sections[3].Content.size();
  const std::size_t exported = probe([&] { ASSERT_TRUE(exportInto(sink, "backup-1")); });
  // Pieces of the section text, the JSON writer's own and a log record.
  constexpr std::size_t kAllowance = 512 * 1024;
  // For 5000 chunks the export may use 1,000,000 bytes plus the allowance of 524,288 beyond the
  // manifest's own peak.
  EXPECT_LE(exported, manifestAlone + std::size_t{200} * kChunks + kAllowance)
      << "manifest alone " << manifestAlone << ", export " << exported;
#endif
}

// References are checked in the order they appear, repeats at their first
// appearance: whichever of a missing chunk and an identifier that spells no
// digest comes first is the one reported.
TEST(ExportRefusal, TheFirstFaultInReferenceOrderIsReported) {
  const std::string invalid = "kein-digest";
  const std::string missing = sha256Hex("fehlt");
  const std::string missingFound =
      "der export ist nicht möglich, das backup ist unvollständig: der chunk ist im repository nicht vorhanden "
      "(kennung " +
      missing + ")";
  const std::string invalidFound = validateChunkIdentifier(invalid).error().Message();
  const struct {
    std::string name;
    std::vector<std::vector<std::string>> references;  // per entry
    std::string message;
  } cases[] = {
      {"missing first", {{"alpha", missing}, {invalid, "beta"}}, missingFound},
      {"invalid first", {{"alpha", invalid}, {missing}}, invalidFound},
      {"missing repeated after invalid", {{"alpha", invalid, missing}, {missing}}, invalidFound},
      {"missing after a repeat", {{"alpha", "beta", "alpha", missing, invalid}}, missingFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TemporaryDirectory dir;
    std::vector<FixtureEntry> entries;
    for (std::size_t i = 0; i < c.references.size(); ++i) {
      entries.push_back({"/" + std::to_string(i), {}});
      for (const std::string& reference : c.references[i]) {
        // In the case table "alpha" and "beta" stand for chunk contents, everything else for a
        // literal identifier. Only real contents can go through buildManifest, so the others are
        // left out here and put in below.
        if (reference == "alpha" || reference == "beta") entries.back().chunks.push_back(reference);
      }
    }
    Manifest manifest = testsupport::buildManifest("backup-1", entries);
    for (std::size_t i = 0; i < c.references.size(); ++i) {
      auto& chunks = (*manifest.Entries)[i].Chunks;
      std::vector<ChunkReference> references;
      std::size_t stored = 0;
      for (const std::string& reference : c.references[i]) {
        if (reference == "alpha" || reference == "beta") {
          // `stored` counts the real references used so far in this entry. For {"alpha", missing}
          // the built list holds alpha alone: the first step takes it, the second copies it and
          // replaces the identifier.
          references.push_back(chunks[stored++]);
          testsupport::storeChunk(dir.path(), reference);
        } else {
          // An entry with no real chunk, such as {missing}, has nothing to copy from and starts
          // from a default reference.
          references.push_back(chunks.empty() ? ChunkReference{} : chunks.front());
          references.back().Identifier = reference;
        }
      }
      // The list is replaced only after the loop, which still reads the built references from it.
      chunks = references;
    }
    testsupport::sealManifest(manifest);
    testsupport::writeManifestFile(dir.path(), manifest);
    FaultyFileSystem fs;
    Context ctx;
    LocalRepository repo{dir.path(), Descriptor::Defaults(), logging::Logger(), fs};
    container::StringByteSink sink;
    const Result<int64_t> written = ExportBackup(ctx, repo, "backup-1", sink, kVersion);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), c.message);
    EXPECT_EQ(sink.Bytes(), "");
  }
}

// A complete export of the fixture backup, for comparing partial ones with.
class PartialExportTest : public ExportTest {
 protected:
  // Runs one undisturbed export with the same repository. Its log record remains, so tests that
  // look at the log afterwards must pick out their own record.
  void SetUp() override {
    testsupport::writeBackup(root_, "backup-1", kEntries);
    container::StringByteSink sink;
    const Result<int64_t> written = exportInto(sink, "backup-1");
    ASSERT_TRUE(written) << written.error().Message();
    complete_ = sink.Bytes();
    // The chunk data "alphabetagamma!" is the last thing before the footer.
    dataStart_ = static_cast<std::size_t>(*written) - 15;
  }

  std::string complete_;
  std::size_t dataStart_ = 0;
};

TEST_F(PartialExportTest, AChunkDamagedOnDiskStopsTheStreamBehindTheChunksBeforeIt) {
  const std::string beta = sha256Hex("beta");
  // With the size unchanged, the checks before the first byte find nothing wrong. Only reading the
  // content and comparing its digest reveals the damage, and by then alpha is already written.
  testsupport::writeFile(chunkFile(root_, beta), "BETA");  // same size, other content

  WatchingSink sink;
  const Result<int64_t> written = exportInto(sink, "backup-1");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(),
            "der export wurde abgebrochen: der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme "
            "(kennung " +
                beta + ")");
  EXPECT_TRUE(written.error().Is(ErrChunkCorrupted));
  // The header block, three whole sections, the stream's header and "alpha".
  EXPECT_EQ(sink.Bytes(), complete_.substr(0, dataStart_ + 5));
  const std::string records = log();
  // The last record is cut out by searching for "level=" from the end, because the setup's
  // successful export has logged too. The inner rfind with position 0 tests for a prefix.
  EXPECT_EQ(records.substr(records.rfind("level=")).rfind("level=ERROR msg=\"beschädigter chunk erkannt\"", 0), 0u)
      << records;
}

TEST_F(PartialExportTest, SinkFailuresAreTheWritersErrorsUnchanged) {
  const struct {
    std::size_t budget;
    std::string message;
  } cases[] = {
      {0, "der container konnte nicht geschrieben werden: datenträger voll"},
      {dataStart_ - 1, "der container konnte nicht geschrieben werden: datenträger voll"},
      {dataStart_ + 7, "der abschnitt Datenblöcke konnte nicht geschrieben werden: datenträger voll"},
      {dataStart_ + 15, "der container-footer konnte nicht geschrieben werden: datenträger voll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    WatchingSink sink;
    sink.budget = c.budget;
    const Result<int64_t> written = exportInto(sink, "backup-1");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), c.message);
    EXPECT_EQ(sink.Bytes(), complete_.substr(0, c.budget));
  }
}

TEST_F(PartialExportTest, CancellingWhileStreamingStopsBeforeTheNextChunk) {
  WatchingSink sink;
  sink.reachedAt = dataStart_;  // the stream's header has gone out
  // Cancels from within the write that completes the stream's header. Not even the first chunk may
  // follow, although it may already have been read.
  sink.onReached = [this] { ctx_.Cancel(); };
  const Result<int64_t> written = exportInto(sink, "backup-1");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(ErrCanceled));
  EXPECT_EQ(sink.Bytes(), complete_.substr(0, dataStart_));
}

// Chunks are read on a second thread ahead of the writer, but never more than
// a few mebibytes ahead, and never again once the writer has stopped. A slow
// sink gives an unbounded read-ahead every chance to show itself.
TEST_F(ExportTest, ReadingAheadStaysWithinItsBudgetAndEndsWithTheExport) {
  constexpr std::size_t kChunkSize = 512 * 1024;
  constexpr int kChunks = 40;
  // The budget of 4 MiB holds eight such chunks, the one being written included.
  constexpr int kAhead = 8;
  std::vector<std::string> chunks;
  // The fill letter repeats after 26 chunks, so the appended number is what keeps all 40 distinct.
  // Equal chunks would be exported once and spoil the counts.
  for (int i = 0; i < kChunks; ++i)
    chunks.push_back(std::string(kChunkSize, static_cast<char>('a' + i % 26)) + std::to_string(i));
  testsupport::writeBackup(root_, "big", {{"/big", chunks}});
  auto chunkReads = [this] {
    int reads = 0;
    for (const std::string& path : fs_.PathsOf(FsOp::kReadFile)) reads += path.find("/chunks/") != std::string::npos;
    return reads;
  };

  class SlowSink : public container::ByteSink {
   public:
    explicit SlowSink(std::function<void(std::size_t)> onChunk) : onChunk_(std::move(onChunk)) {}
    container::WriteOutcome Write(std::string_view bytes) override {
      // Recognises a chunk by its size, which relies on each chunk arriving in a single write and
      // on all other pieces being smaller. The count of 40 checked below would expose a change in
      // either.
      if (bytes.size() >= kChunkSize) {
        ++chunksWritten;
        onChunk_(chunksWritten);
        // Counting starts at 1, so the default failAt of 0 never matches. A failing write reports
        // that none of the chunk was taken.
        if (chunksWritten == failAt) return {0, Error::Plain("datenträger voll")};
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      return {bytes.size(), Ok()};
    }
    std::size_t chunksWritten = 0;
    std::size_t failAt = 0;

   private:
    std::function<void(std::size_t)> onChunk_;
  };

  int mostAhead = 0;
  // Samples the lead at the start of each chunk's write, with that chunk already counted as
  // written. If eight chunks have been read when the first goes out, the lead is 7.
  SlowSink whole(
      [&](std::size_t written) { mostAhead = std::max(mostAhead, chunkReads() - static_cast<int>(written)); });
  const Result<int64_t> exported = exportInto(whole, "big");
  ASSERT_TRUE(exported) << exported.error().Message();
  EXPECT_EQ(whole.chunksWritten, static_cast<std::size_t>(kChunks));
  EXPECT_EQ(chunkReads(), kChunks);
  EXPECT_LE(mostAhead, kAhead);
  EXPECT_GT(mostAhead, 0);  // the second thread does read ahead

  // Forgets the 40 reads of the first export, so that the limit below applies to the failing one
  // alone.
  fs_.ClearCalls();
  SlowSink failing([](std::size_t) {});
  failing.failAt = 3;
  const Result<int64_t> failed = exportInto(failing, "big");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "der abschnitt Datenblöcke konnte nicht geschrieben werden: datenträger voll");
  const int readsAtReturn = chunkReads();
  // Three chunks were handed to the sink and at most eight more may have been read ahead, so 11
  // reads is the upper limit out of 40.
  EXPECT_LE(readsAtReturn, 3 + kAhead);
  // Gives a reader that outlived the export time to reveal itself through further reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(chunkReads(), readsAtReturn);  // nothing reads on behind the export's back
}

}  // namespace
}  // namespace brakmor::ops
