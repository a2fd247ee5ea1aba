#include "ops/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "container/reader.h"
#include "json/json.h"
#include "ops/export.h"
#include "store/catalog.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/container_bytes.h"
#include "support/faulty_file_system.h"
#include "support/heap_probe.h"
#include "support/log_text.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::ops {
using namespace store;  // the operations are tested on real stores

namespace {

using io::FaultyFileSystem;
using io::FsOp;

namespace stdfs = std::filesystem;
using container::ChunkIndex;
using container::ChunkIndexEntry;
using container::SectionType;
using testsupport::chunkFile;
using testsupport::FixtureEntry;
using testsupport::RawSection;

constexpr std::string_view kSourceRepositoryID = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Four distinct chunks, one empty; "alpha" and "beta" are referenced twice.
const std::vector<FixtureEntry> kEntries = {{"/a", {"alpha", "beta"}}, {"/b", {"beta", "alpha", "", "gamma!"}}};

// Hash in hex, which is both a chunk's identifier in the index and the name of its file.
std::string id(std::string_view bytes) { return sha256Hex(bytes); }

// A container of backupID from the source repository, laid out byte by byte
// with a footer that matches whatever it holds.
std::string assemble(const std::string& headerBackupID, const std::vector<RawSection>& sections) {
  // The header's backup identifier is a parameter of its own so that it can disagree with the one
  // in the manifest, or be no valid identifier at all, as the refusal cases need.
  container::ContainerHeader header;
  header.BackupID = headerBackupID;
  header.ChainID = "chain-1";
  header.SourceID = "source-1";
  header.SourceType = "filesystem";
  header.CreatedByVersion = "v1.0.0-rc9";
  header.RepositoryID = std::string(kSourceRepositoryID);
  return testsupport::assembleContainer(header, sections);
}

RawSection manifestSection(const Manifest& manifest) {
  // Of the three fields, the second is 0x01 here. The tests further down show its effect on a type
  // the import does not know: 9 with 0x01 is refused as required, 9 with 0x00 is passed over.
  return {container::SectionManifest, 0x01, json::jsonMarshalCompact(manifest).value()};
}

RawSection indexSection(const std::vector<ChunkIndexEntry>& entries) {
  ChunkIndex index;
  index.Entries = entries;
  return {container::SectionChunkIndex, 0x01, json::jsonMarshalCompact(index).value()};
}

RawSection dataSection(std::string bytes) { return {container::SectionChunkData, 0x09, std::move(bytes)}; }

// A sealed manifest of kEntries under the identifier.
Manifest sealedManifest(std::string_view backupID) {
  Manifest manifest = testsupport::buildManifest(backupID, kEntries);
  // Sealing has to come last, because it fixes a checksum over the content. A field changed
  // afterwards, such as ChainID in wrongHash below, makes the manifest fail verification.
  testsupport::sealManifest(manifest);
  return manifest;
}

// Sections in export order for chunks laid end to end.
std::vector<RawSection> exportShaped(const Manifest& manifest, const std::vector<std::string>& chunks) {
  std::vector<ChunkIndexEntry> entries;
  std::string data;
  for (const std::string& chunk : chunks) {
    const auto size = static_cast<int64_t>(chunk.size());
    // The offset is the length of data before this chunk is appended, so the push has to precede
    // the append. For alpha, beta, the empty chunk and gamma! the offsets are 0, 5, 9 and 9 with
    // lengths 5, 4, 0 and 6.
    entries.push_back({id(chunk), static_cast<int64_t>(data.size()), size, size});
    data += chunk;
  }
  // The positions matter to callers: 0 is the manifest, 1 the source information, 2 the index and
  // 3 the data, and tests replace sections by these numbers. Nothing here ties the manifest to the
  // chunks passed in; several tests send a manifest of kEntries with alpha and beta alone and
  // expect the import to succeed.
  return {manifestSection(manifest),
          {container::SectionSourceInformation, 0x01, json::jsonMarshalCompact(manifest.Source).value()},
          indexSection(entries),
          dataSection(data)};
}

// Counts the reads a source is asked for, delivering nothing.
class CountingSource : public container::ByteSource {
 public:
  Result<std::size_t> Read(char*, std::size_t) override {
    ++reads;
    return std::size_t{0};
  }
  int reads = 0;
};

// How a container reaches the import: as a regular file, read again for the
// chunks, or as a stream that can be read only once and is spooled.
enum class Input { File, Stream };

// Imports bytes as input says; a file is written into directory and opened
// through fs.
Result<ImportResult> importThrough(Input input, const Context& ctx, LocalRepository& repository,
                                   const std::string& bytes, io::FileSystem& fs, const std::string& directory,
                                   unsigned workers = 1, ImportExisting existing = ImportExisting::Refuse) {
  if (input == Input::Stream) {
    container::StringSource source(bytes);
    return ImportBackup(ctx, repository, source, nullptr, workers, nullptr, existing);
  }
  const std::string path = directory + "/container.brakmor";
  testsupport::writeFile(path, bytes);
  Result<std::unique_ptr<io::File>> opened = fs.OpenForReading(path);
  if (!opened) return opened.error();
  container::ReadingSource<io::File> source(**opened, bytes.size());
  return ImportBackup(ctx, repository, source, opened->get(), workers, nullptr, existing);
}

// Every file under directory, by path relative to it; an absent directory has none.
std::vector<std::string> filesUnder(const std::string& directory) {
  std::vector<std::string> names;
  // The iterator throws on a missing directory, and tests remove chunks/ as a whole between runs.
  if (!stdfs::exists(directory)) return names;
  for (const auto& entry : stdfs::recursive_directory_iterator(directory)) {
    if (!entry.is_directory()) names.push_back(stdfs::relative(entry.path(), directory).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh repository, opened for writing through a seam that can fail.
class ImportTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override { open(CreateOptions{}); }

  void open(const CreateOptions& options) {
    auto created = Create(ctx_, root_, logger_, options, fs_);
    ASSERT_TRUE(created) << created.error().Message();
    repo_ = std::move(*created);
  }
  // Through a file opened outside the seam, so its calls count only the
  // repository's.
  Result<ImportResult> importBytes(const std::string& bytes, Input input = Input::File,
                                   ImportExisting existing = ImportExisting::Refuse) {
    logStart_ = sink_->Contents().size();
    return importThrough(input, ctx_, *repo_, bytes, io::DefaultFileSystem(), containers_.path(), workers_, existing);
  }
  std::string manifestFile(std::string_view backupID) const {
    return root_ + "/manifests/" + std::string(backupID) + ".manifest.json";
  }
  // The chunk files under chunks/, by name.
  std::vector<std::string> storedChunks() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(root_ + "/chunks")) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> catalogIDs() const {
    std::vector<std::string> ids;
    auto catalog = decodeCatalog(testsupport::readFile(root_ + "/indexes/catalog.json").value_or(""));
    EXPECT_TRUE(catalog) << catalog.error().Message();
    if (catalog) {
      for (const CatalogEntry& entry : catalog->Entries) ids.push_back(entry.BackupID);
    }
    return ids;
  }
  std::string importLog() const { return testsupport::withoutLogTimes(sink_->Contents().substr(logStart_)); }

  std::unique_ptr<LocalRepository> repo_;
  unsigned workers_ = 1;
  std::size_t logStart_ = 0;
  testsupport::TemporaryDirectory containers_;
};

std::vector<std::string> sortedIDs(std::vector<std::string> contents) {
  std::vector<std::string> ids;
  for (const std::string& c : contents) ids.push_back(id(c));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The refusal has to depend on the handle alone. A stream can be read only once, so a container
// read before the refusal would be lost to the caller.
TEST_F(ImportTest, AHandleWithoutTheLockIsRefusedBeforeTheContainerIsRead) {
  auto readOnly = openRepository(OpenMode::Shared, fs_);
  ASSERT_NE(readOnly, nullptr);
  CountingSource source;
  const Result<ImportResult> imported = ImportBackup(ctx_, *readOnly, source);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().Message(), "das repository wurde nur lesend geöffnet und kann nichts aufnehmen");
  EXPECT_EQ(source.reads, 0);
}

// Goes through the real exporter, so both sides of the format are checked against each other. The
// origin is only a directory with a backup in it, opened with a descriptor made here; its
// identifier travels in the container header and comes back in the result.
TEST_F(ImportTest, AnExportedBackupArrivesWithItsChunksManifestAndCatalogEntry) {
  testsupport::TemporaryDirectory origin;
  testsupport::writeBackup(origin.path(), "backup-1", kEntries);
  Descriptor descriptor = Descriptor::Defaults();
  descriptor.RepositoryID = std::string(kSourceRepositoryID);
  const LocalRepository from{origin.path(), descriptor, logging::Logger()};
  container::StringByteSink container;
  ASSERT_TRUE(ExportBackup(ctx_, from, "backup-1", container, "v1.0.0-rc9"));

  const Result<ImportResult> imported = importBytes(container.Bytes());
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->BackupID, "backup-1");
  EXPECT_EQ(imported->NewChunks, 4);
  EXPECT_EQ(imported->ExistingChunks, 0);
  // 5 + 4 + 0 + 6 bytes: each distinct chunk counts once although alpha and beta are referenced
  // twice, and the empty chunk counts as a chunk of 0 bytes.
  EXPECT_EQ(imported->NewBytes, 15);
  EXPECT_EQ(imported->SourceRepositoryID, kSourceRepositoryID);

  EXPECT_EQ(storedChunks(), sortedIDs({"alpha", "beta", "", "gamma!"}));
  for (const std::string chunk : {"alpha", "beta", "", "gamma!"}) {
    EXPECT_EQ(testsupport::readFile(chunkFile(root_, id(chunk))), chunk);
    EXPECT_EQ(testsupport::permissionBits(chunkFile(root_, id(chunk))), 0600);
  }
  // Byte for byte the file the origin holds: the manifest survives the trip.
  EXPECT_EQ(testsupport::readFile(manifestFile("backup-1")),
            testsupport::readFile(origin.path() + "/manifests/backup-1.manifest.json"));
  EXPECT_EQ(testsupport::permissionBits(manifestFile("backup-1")), 0600);
  EXPECT_TRUE(repo_->ReadManifest(ctx_, "backup-1"));
  EXPECT_EQ(catalogIDs(), std::vector<std::string>{"backup-1"});
  EXPECT_EQ(importLog(),
            "level=INFO msg=\"container eingelesen\" service=brakmor-repo component=repository backup_id=backup-1 "
            "chunks_neu=4 chunks_vorhanden=0\n");
}

TEST_F(ImportTest, ASecondImportOfTheSameBackupStoresNothing) {
  const std::string container = assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha", "beta"}));
  ASSERT_TRUE(importBytes(container));
  stdfs::remove_all(root_ + "/chunks");
  fs_.ClearCalls();

  const Result<ImportResult> again = importBytes(container);
  ASSERT_FALSE(again);
  // The chunks being gone, the refusal points at the repair.
  EXPECT_EQ(again.error().Message(),
            "zu der kennung backup-1 existiert bereits ein backup; es ist nicht vollständig wiederherstellbar: "
            "\"repair --in\" mit diesem container stellt es wieder her");
  EXPECT_EQ(fs_.Count(FsOp::kCreateTemporary), 0);
  EXPECT_EQ(fs_.Count(FsOp::kMakeDirectory), 0);
  EXPECT_FALSE(stdfs::exists(root_ + "/chunks"));
}

// A held backup whose chunks are all there is refused plainly, and its
// chunks are not read to word the refusal: under the lock, that would hold
// every writer out for as long as the backup takes to read.
TEST_F(ImportTest, TheRefusalOfABackupWithAllItsChunksReadsNone) {
  const std::string container =
      assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha", "beta", "", "gamma!"}));
  ASSERT_TRUE(importBytes(container));
  testsupport::writeFile(chunkFile(root_, id("alpha")), "alphX");
  fs_.ClearCalls();

  const Result<ImportResult> again = importBytes(container);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "zu der kennung backup-1 existiert bereits ein backup");
  for (const io::FsCall& call : fs_.Calls()) {
    EXPECT_FALSE((call.op == FsOp::kOpenRegularForReading || call.op == FsOp::kOpenForReading) &&
                 call.path.find("/chunks/") != std::string::npos)
        << call.path;
  }
}

// Every file under the repository with its bytes.
std::map<std::string, std::string> contentsUnder(const std::string& root) {
  std::map<std::string, std::string> contents;
  for (const std::string& name : filesUnder(root))
    contents[name] = testsupport::readFile(root + "/" + name).value_or("");
  return contents;
}

// The same backup again, from a file and from a stream: decided from the
// manifest before any chunk (the chunks are gone, and stay gone), so nothing
// is written at all, and an absent backup is imported as without the option.
TEST_F(ImportTest, SkippingExistingReportsTheSameBackupPresentAndWritesNothing) {
  const std::string container = assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha", "beta"}));
  const Result<ImportResult> first = importBytes(container, Input::File, ImportExisting::SkipSame);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->AlreadyPresent);
  EXPECT_EQ(first->NewChunks, 2);
  stdfs::remove_all(root_ + "/chunks");
  const std::map<std::string, std::string> before = contentsUnder(root_);

  for (const Input input : {Input::File, Input::Stream}) {
    fs_.ClearCalls();
    const Result<ImportResult> again = importBytes(container, input, ImportExisting::SkipSame);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(again->AlreadyPresent);
    EXPECT_EQ(again->BackupID, "backup-1");
    EXPECT_EQ(again->NewChunks + again->ExistingChunks, 0);
    for (const FsOp op : {FsOp::kCreateTemporary, FsOp::kCreateExclusive, FsOp::kMakeDirectory, FsOp::kRename,
                          FsOp::kRenameNoReplace, FsOp::kRemove}) {
      EXPECT_EQ(fs_.Count(op), 0) << static_cast<int>(op);
    }
    EXPECT_FALSE(stdfs::exists(root_ + "/chunks"));
    EXPECT_EQ(contentsUnder(root_), before);
    EXPECT_EQ(importLog(),
              "level=INFO msg=\"backup bereits vorhanden, nichts eingelesen\" service=brakmor-repo "
              "component=repository backup_id=backup-1\n");
  }
}

// Another backup under the same identifier, or a stored manifest that fails
// its own hash, is no proof of sameness: refused as without the option,
// before any chunk of the container.
TEST_F(ImportTest, SkippingExistingStillRefusesAnotherBackupOfTheSameIdentifier) {
  const std::string container = assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha", "beta"}));
  Manifest other = testsupport::buildManifest("backup-1", {{"/anders", {"delta"}}});
  testsupport::sealManifest(other);
  const struct {
    std::string name;
    std::function<void()> store;
  } cases[] = {
      {"another backup", [&] { testsupport::writeManifestFile(root_, other); }},
      {"a stored manifest failing its hash",
       [&] {
         testsupport::writeDamagedManifestFile(root_, sealedManifest("backup-1"),
                                               testsupport::ManifestDamage::kWrongHash);
       }},
  };
  for (const auto& c : cases) {
    c.store();
    const std::string stored = testsupport::readFile(manifestFile("backup-1")).value_or("");
    for (const Input input : {Input::File, Input::Stream}) {
      fs_.ClearCalls();
      const Result<ImportResult> refused = importBytes(container, input, ImportExisting::SkipSame);
      ASSERT_FALSE(refused) << c.name;
      EXPECT_EQ(refused.error().Message(), "zu der kennung backup-1 existiert bereits ein backup") << c.name;
      EXPECT_EQ(fs_.Count(FsOp::kCreateTemporary), 0) << c.name;
      EXPECT_EQ(fs_.Count(FsOp::kRename), 0) << c.name;
      EXPECT_EQ(testsupport::readFile(manifestFile("backup-1")), stored) << c.name;
      EXPECT_TRUE(storedChunks().empty()) << c.name;
    }
  }
}

TEST_F(ImportTest, ChunksTheRepositoryHoldsAreCountedNotWritten) {
  // The repeated alpha in the last case lies at offset 5 with its own copy of the bytes, so it is
  // no overlap; it counts as present because the first one was already counted as new. New bytes
  // are 5 + 4 = 9.
  const struct {
    std::vector<std::string> held;
    std::vector<std::string> carried;
    int64_t newChunks, existing, newBytes;
  } cases[] = {
      {{}, {"alpha", "beta", "", "gamma!"}, 4, 0, 15},
      {{"alpha", "gamma!"}, {"alpha", "beta", "", "gamma!"}, 2, 2, 4},
      {{"alpha", "beta", "", "gamma!"}, {"alpha", "beta", "", "gamma!"}, 0, 4, 0},
      // Named twice by the index: new the first time, present the second.
      {{}, {"alpha", "alpha", "beta"}, 2, 1, 9},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string backupID = "backup-" + std::to_string(++n);
    for (const std::string& chunk : c.held) testsupport::storeChunk(root_, chunk);
    fs_.ClearCalls();
    const Result<ImportResult> imported =
        importBytes(assemble(backupID, exportShaped(sealedManifest(backupID), c.carried)));
    ASSERT_TRUE(imported) << imported.error().Message();
    EXPECT_EQ(imported->NewChunks, c.newChunks);
    EXPECT_EQ(imported->ExistingChunks, c.existing);
    EXPECT_EQ(imported->NewBytes, c.newBytes);
    // One durable write per new chunk, then the manifest and the catalog.
    EXPECT_EQ(fs_.Count(FsOp::kCreateTemporary), c.newChunks + 2);
    // Chunks of this case must not count as present in the next. The manifests stay, which is why
    // each case uses its own backup identifier.
    stdfs::remove_all(root_ + "/chunks");
  }
}

// Each case runs from a file and from a stream in a fresh repository and expects the same message,
// the same orphans, no manifest and no spool. The orphans depend on when the damage can be
// noticed: a bad manifest or overlapping ranges show before any chunk is stored, while a missing
// manifest or a bad footer shows only after the data.
TEST(ImportRefusal, DamagedAndHostileContainersNeverStoreAManifest) {
  const Manifest m = sealedManifest("backup-1");
  const std::vector<RawSection> good = exportShaped(m, {"alpha", "beta"});
  const RawSection& manifest = good[0];
  const RawSection& source = good[1];
  const RawSection& index = good[2];
  const RawSection& data = good[3];
  const std::string alpha = id("alpha"), beta = id("beta");
  // The first entry is valid and covers the first 5 of the 9 data bytes; the parameters place the
  // second. 5 plus 5 ends at 10, past the data, and kMax plus 1 does not fit an int64_t, so a
  // range check cannot simply add offset and length.
  const auto entries = [&](int64_t offset, int64_t length) {
    return indexSection({{alpha, 0, 5, 5}, {beta, offset, length, length}});
  };
  // Names beta, since alpha before it is in order. For ranges that leave the data, alpha is
  // already stored by then and stays as an orphan; an overlap is found ahead of all storing and
  // leaves nothing.
  const std::string outOfRange = "das chunk-verzeichnis passt nicht zum datenbereich (kennung " + beta + ")";
  Manifest wrongHash = m;
  wrongHash.ChainID = "chain-2";
  Manifest other = sealedManifest("backup-2");
  std::string truncated = assemble("backup-1", good);
  // Cuts at the last occurrence of the mark, where the footer begins, so every section is whole
  // and only the end is missing. The chunks are therefore expected to be stored before the error.
  truncated.resize(truncated.rfind("BRKFOOT1"));
  std::string miscounted = assemble("backup-1", good);
  {
    const std::size_t count = miscounted.find("\"section_count\":4");
    // Exactly 17 characters replace 17, so no length changes and the wrong count is the only
    // damage.
    miscounted.replace(count, 17, "\"section_count\":5");
  }
  std::string badIndexMessage;
  {
    ChunkIndex scratch;
    // Taken from the decoder, so the case pins the import's own prefix but not the decoder's
    // wording.
    badIndexMessage = json::jsonUnmarshal("{\"entries\":{}}", scratch).error().Message();
  }

  struct Case {
    std::string name;
    std::string container;
    std::string message;
    // The sentinel the error must still be recognised by after it was wrapped, or null where none
    // is checked.
    const Sentinel* identity;
    std::vector<std::string> stored;  // chunk contents left behind as orphans
    bool cancel = false;
  };
  // Ranges may not overlap unless the entries are exact repeats. In the prefix case the message
  // names alpha, the longer of the two ranges from 0, although it comes first in the index; with
  // equal ranges it names beta, the second. An identifier that is a path gets the same message as
  // a wrong hash: it does not match the hash of its bytes, and the import ends there.
  const Case cases[] = {
      {"chunk data before the index",
       assemble("backup-1", {manifest, source, data, index}),
       "dem container fehlt ein pflichtabschnitt: das chunk-verzeichnis fehlt vor den datenblöcken",
       &container::ErrMissingRequiredSection,
       {}},
      {"entry past the end", assemble("backup-1", {manifest, entries(5, 5), data}), outOfRange, nullptr, {"alpha"}},
      {"negative offset", assemble("backup-1", {manifest, entries(-1, 4), data}), outOfRange, nullptr, {"alpha"}},
      {"negative length", assemble("backup-1", {manifest, entries(5, -1), data}), outOfRange, nullptr, {"alpha"}},
      {"offset plus length overflows",
       assemble("backup-1", {manifest, entries(kMax, 1), data}),
       outOfRange,
       nullptr,
       {"alpha"}},
      {"length plus offset overflows",
       assemble("backup-1", {manifest, entries(1, kMax), data}),
       outOfRange,
       nullptr,
       {"alpha"}},
      // Overlapping ranges are refused before anything is stored: they would
      // let a small container be hashed and stored many times over.
      {"entry overlapping another", assemble("backup-1", {manifest, entries(3, 4), data}), outOfRange, nullptr, {}},
      {"entry that is a prefix of another",
       assemble("backup-1", {manifest, indexSection({{alpha, 0, 5, 5}, {beta, 0, 4, 4}}), data}),
       "das chunk-verzeichnis passt nicht zum datenbereich (kennung " + alpha + ")",
       nullptr,
       {}},
      {"same range under another identifier",
       assemble("backup-1", {manifest, indexSection({{alpha, 0, 5, 5}, {beta, 0, 5, 5}}), data}),
       outOfRange,
       nullptr,
       {}},
      {"bytes of another chunk",
       assemble("backup-1", {manifest, indexSection({{beta, 0, 5, 5}}), data}),
       "der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme: ein chunk des containers passt nicht "
       "zu seiner kennung (" +
           beta + ")",
       &ErrChunkCorrupted,
       {}},
      {"identifier that is a path",
       assemble("backup-1", {manifest, indexSection({{"../../../ausbruch", 0, 5, 5}}), data}),
       "der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme: ein chunk des containers passt nicht "
       "zu seiner kennung (../../../ausbruch)",
       &ErrChunkCorrupted,
       {}},
      {"unreadable index",
       assemble("backup-1", {manifest, {container::SectionChunkIndex, 0x01, "{\"entries\":{}}"}, data}),
       "das chunk-verzeichnis des containers ist unlesbar: " + badIndexMessage,
       nullptr,
       {}},
      {"no manifest",
       assemble("backup-1", {source, index, data}),
       "dem container fehlt ein pflichtabschnitt: Manifest",
       &container::ErrMissingRequiredSection,
       {"alpha", "beta"}},
      {"manifest that fails verification",
       assemble("backup-1", {manifestSection(wrongHash), source, index, data}),
       "der container enthält kein gültiges backup: das manifest ist beschädigt: die prüfsumme des manifests stimmt "
       "nicht",
       &ErrManifestCorrupted,
       {}},
      {"manifest that is no JSON",
       assemble("backup-1", {{container::SectionManifest, 0x01, "{"}, index, data}),
       "das manifest ist beschädigt: das manifest ist unlesbar",
       &ErrManifestCorrupted,
       {}},
      {"manifest of another backup",
       assemble("backup-1", exportShaped(other, {"alpha", "beta"})),
       "der container enthält kein gültiges backup: die kennung des manifests (backup-2) passt nicht zur kennung im "
       "header (backup-1)",
       nullptr,
       {}},
      {"header identifier that is a path",
       assemble("../backup-1", good),
       validateBackupIdentifier("../backup-1").error().Message(),
       &ErrInvalidBackupIdentifier,
       {}},
      {"unknown required section",
       assemble("backup-1", {manifest, {SectionType{9}, 0x01, "x"}, index, data}),
       "der container enthält einen erforderlichen abschnitt, den diese programmversion nicht kennt: Abschnittstyp 9. "
       "Bitte Brakmor aktualisieren",
       &container::ErrUnknownRequiredSection,
       {}},
      {"cut off before the footer",
       truncated,
       std::string(container::ErrTruncatedContainer.message),
       &container::ErrTruncatedContainer,
       {"alpha", "beta"}},
      {"footer that miscounts",
       miscounted,
       "die prüfsumme des containers stimmt nicht mit seinem inhalt überein: der footer nennt 5 abschnitte, gelesen "
       "wurden 4",
       &container::ErrContainerChecksumMismatch,
       {"alpha", "beta"}},
      {"not a container",
       "BRAKMOR",
       std::string(container::ErrNotAContainer.message),
       &container::ErrNotAContainer,
       {}},
      {"cancelled", assemble("backup-1", good), std::string(ErrCanceled.message), &ErrCanceled, {}, true},
  };
  for (const Case& c : cases) {
    for (const Input input : {Input::File, Input::Stream}) {
      SCOPED_TRACE(c.name + (input == Input::File ? " from a file" : " from a stream"));
      testsupport::TemporaryDirectory dir;
      testsupport::TemporaryDirectory containers;
      Context ctx;
      FaultyFileSystem fs;
      auto created = Create(ctx, dir.path(), logging::Logger(), {}, fs);
      ASSERT_TRUE(created) << created.error().Message();
      // After Create, which takes the same context, so that the import is the one to see the
      // cancellation.
      if (c.cancel) ctx.Cancel();
      const Result<ImportResult> imported = importThrough(input, ctx, **created, c.container, fs, containers.path());
      EXPECT_FALSE(imported);
      if (!imported) {
        EXPECT_EQ(imported.error().Message(), c.message);
        if (c.identity != nullptr) {
          EXPECT_TRUE(imported.error().Is(*c.identity)) << imported.error().Message();
        }
      }

      std::vector<std::string> chunks;
      for (const auto& entry : stdfs::recursive_directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && entry.path().parent_path().string().find("/chunks/") != std::string::npos) {
          chunks.push_back(name);
        }
        EXPECT_EQ(name.find("manifest.json"), std::string::npos) << entry.path();
        EXPECT_EQ(name.find("ausbruch"), std::string::npos) << entry.path();
      }
      std::sort(chunks.begin(), chunks.end());
      EXPECT_EQ(chunks, sortedIDs(c.stored));
      // The header or index of some cases carries a name with two dots in it. Such a name must be
      // refused before it becomes part of a path, and a Stat on it would show that it did.
      for (const std::string& path : fs.PathsOf(FsOp::kStat)) {
        EXPECT_EQ(path.find(".."), std::string::npos) << "an identifier from the container reached a path: " << path;
      }
      // The spool goes on every way out.
      EXPECT_EQ(filesUnder(dir.path() + "/staging"), std::vector<std::string>{});
      auto catalog = (*created)->Catalog(ctx);
      // Catalog takes the cancelled context too, so its result is not looked at in that case.
      if (!c.cancel) {
        ASSERT_TRUE(catalog) << catalog.error().Message();
        EXPECT_TRUE(catalog->Entries.empty());
      }
    }
  }
}

// What the reader alone says of bytes: its error, or "" at a checked footer.
std::string readerVerdict(const std::string& bytes) {
  // Serves as the yardstick for cut containers: the import should report what the reader reports
  // and not some follow-up error. The contents are not read here; the loop just asks for one
  // section after another until the error or the end.
  container::StringSource source(bytes);
  auto reader = container::NewReader(source);
  if (!reader) return reader.error().Message();
  for (;;) {
    auto next = (*reader)->NextSection();
    if (!next) return next.error().Message();
    if (!next->has_value()) return "";
  }
}

// Every cut and every changed byte ahead of the footer ends the same way from a
// file and from a stream: refused, no manifest, no catalog entry, no
// temporary file, no spool, and no chunk but correct ones from a section that
// passed the reader's checks.
TEST(ImportDamage, EveryCutAndEveryChangedByteEndsAlikeFromAFileAndFromAStream) {
  const std::vector<std::string> chunks = {"alpha", "beta", "", "gamma!"};
  const std::string good = assemble("backup-1", exportShaped(sealedManifest("backup-1"), chunks));
  const std::size_t dataStart = good.find("alphabetagamma!");
  const std::size_t dataEnd = dataStart + 15;
  const std::size_t footer = good.rfind("BRKFOOT1");
  // The contents of the sections the reader checks whole, before the data.
  std::vector<std::pair<std::size_t, std::size_t>> wholeContents;
  for (const RawSection& section : exportShaped(sealedManifest("backup-1"), chunks)) {
    if (section.type == container::SectionChunkData) continue;
    const std::size_t at = good.find(section.content);
    ASSERT_NE(at, std::string::npos);
    wholeContents.emplace_back(at, at + section.content.size());
  }
  ASSERT_NE(dataStart, std::string::npos);
  // The undamaged container has to pass, or the refusals below could have a cause other than the
  // damage.
  ASSERT_EQ(readerVerdict(good), "");

  testsupport::TemporaryDirectory dir;
  testsupport::TemporaryDirectory containers;
  Context ctx;
  auto created = Create(ctx, dir.path(), logging::Logger(), {}, io::DefaultFileSystem());
  ASSERT_TRUE(created) << created.error().Message();
  LocalRepository& repository = **created;
  const std::string chunkRoot = dir.path() + "/chunks";

  // Runs one variant both ways; the chunks it left are compared and cleared.
  const auto attempt = [&](const std::string& bytes, const std::string& what) -> std::vector<std::string> {
    // Holds the message of the file run for comparison with the stream run. The lambda returns a
    // value, so the ASSERT macros, which return nothing, cannot be used in it; a wrongly accepted
    // variant is recorded and left early instead.
    std::optional<std::string> error;
    std::vector<std::string> left;
    for (const Input input : {Input::File, Input::Stream}) {
      SCOPED_TRACE(what + (input == Input::File ? " from a file" : " from a stream"));
      const Result<ImportResult> imported =
          importThrough(input, ctx, repository, bytes, io::DefaultFileSystem(), containers.path());
      EXPECT_FALSE(imported);
      if (imported) return {};
      if (error) {
        EXPECT_EQ(imported.error().Message(), *error);
      }
      error = imported.error().Message();
      std::vector<std::string> stored;
      for (const std::string& name : filesUnder(chunkRoot)) {
        const std::string file = stdfs::path(name).filename().string();
        // The dash replaces the content of a file that cannot be read. An empty text would not do,
        // as its hash is the name of a chunk used here and the check would pass.
        EXPECT_EQ(id(testsupport::readFile(chunkRoot + "/" + name).value_or("-")), file) << name;
        stored.push_back(file);
      }
      if (input == Input::Stream) {
        EXPECT_EQ(stored, left);
      }
      left = stored;
      EXPECT_EQ(filesUnder(dir.path() + "/staging"), std::vector<std::string>{});
      EXPECT_EQ(filesUnder(dir.path() + "/manifests"), std::vector<std::string>{});
      // Cleared after each run, so that the stream has to store its chunks anew and is not
      // credited with those of the file.
      stdfs::remove_all(chunkRoot);
    }
    EXPECT_TRUE(repository.Catalog(ctx)->Entries.empty()) << what;
    // Only cuts are compared with the reader's verdict; a changed byte is held just to the same
    // error from both inputs.
    if (error && what.starts_with("cut")) {
      EXPECT_EQ(*error, readerVerdict(bytes)) << what;
    }
    return left;
  };

  // Takes each proper prefix, from nothing at all up to one byte short of the whole. Chunks appear
  // only once the data is complete: at dataEnd - 1 none may be stored, from dataEnd on all four
  // are, though the footer is missing or cut.
  for (std::size_t length = 0; length < good.size(); ++length) {
    const std::vector<std::string> left = attempt(good.substr(0, length), "cut at " + std::to_string(length));
    EXPECT_EQ(left, length < dataEnd ? std::vector<std::string>{} : sortedIDs(chunks)) << length;
  }
  for (std::size_t at = 0; at < footer; ++at) {
    std::string changed = good;
    // Flipping the lowest bit always gives a different byte, so no variant is the undamaged
    // container by accident.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    const std::vector<std::string> left = attempt(changed, "byte " + std::to_string(at) + " changed");
    // A change inside a section the reader checks whole stores nothing; the
    // header, the section heads and a streamed section are vouched for only
    // at the footer, and chunks checked one by one may be stored before it.
    const bool checkedWhole = std::any_of(wholeContents.begin(), wholeContents.end(),
                                          [at](const auto& range) { return at >= range.first && at < range.second; });
    if (checkedWhole) {
      EXPECT_EQ(left, std::vector<std::string>{}) << at;
    }
  }
}

TEST_F(ImportTest, AStreamIsSpooledInStagingAndTheSpoolGoesAfterwards) {
  const std::string container = assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha", "beta"}));
  fs_.ClearCalls();
  const Result<ImportResult> imported = importBytes(container, Input::Stream);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->NewChunks, 2);
  EXPECT_EQ(storedChunks(), sortedIDs({"alpha", "beta"}));
  // The spool first, then one durable write per new chunk, the manifest and the catalog.
  const std::vector<std::string> temporaries = fs_.PathsOf(FsOp::kCreateTemporary);
  // One spool, two chunks, the manifest and the catalog. The seam records the folder of a
  // temporary file, so the first entry shows that the spool was made before any chunk.
  ASSERT_EQ(temporaries.size(), 5u);
  EXPECT_EQ(temporaries[0], root_ + "/staging");
  EXPECT_EQ(filesUnder(root_ + "/staging"), std::vector<std::string>{});
  // A file is read again instead.
  fs_.ClearCalls();
  // With a file the first temporary file already belongs to the chunk; it lies in a folder two
  // levels deep, named after the first four characters of the identifier.
  ASSERT_TRUE(importBytes(assemble("backup-2", exportShaped(sealedManifest("backup-2"), {"gamma!"}))));
  EXPECT_EQ(fs_.PathsOf(FsOp::kCreateTemporary).front(),
            root_ + "/chunks/" + id("gamma!").substr(0, 2) + "/" + id("gamma!").substr(2, 2));
}

TEST_F(ImportTest, ASpoolThatCannotBeWrittenEndsTheImportBeforeAnyChunk) {
  const std::string container = assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha", "beta"}));
  const std::string prefix = "der datenbereich des containers konnte nicht zwischengespeichert werden: ";
  // A failed write names the temporary file, whose last characters the test cannot know, so the
  // expected text stops at .tmp- and the comparison is by prefix. The error number has to survive
  // the wrapping.
  const struct {
    FsOp op;
    std::string message;
  } cases[] = {
      {FsOp::kCreateTemporary, prefix + "create " + root_ + "/staging/.tmp-*: no space left on device"},
      {FsOp::kWrite, prefix + "write " + root_ + "/staging/.tmp-"},
  };
  for (const auto& c : cases) {
    fs_.ClearFaults();
    fs_.ClearCalls();
    // In a stream import the first temporary file and the first write are the spool's, so failing
    // call 1 of either hits the spool.
    fs_.FailCall(c.op, 1, ENOSPC);
    const Result<ImportResult> imported = importBytes(container, Input::Stream);
    ASSERT_FALSE(imported) << c.message;
    EXPECT_TRUE(imported.error().Message().starts_with(c.message)) << imported.error().Message();
    EXPECT_EQ(imported.error().Errno(), ENOSPC);
    EXPECT_EQ(storedChunks(), std::vector<std::string>{});
    EXPECT_EQ(filesUnder(root_ + "/staging"), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(manifestFile("backup-1")));
  }
}

// The file is read a second time for the chunks; should that fail, or find
// the file shorter than a moment before, the import ends without the chunk.
TEST_F(ImportTest, AContainerFileThatFailsOrShrinksOnTheSecondReadingStoresNothing) {
  const std::string container = assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha", "beta"}));
  const std::string path = containers_.path() + "/container.brakmor";
  {
    // The second pass reads at given positions, so this fault leaves the first pass alone. The
    // container is opened through fs_ for this test; importBytes would open it outside the seam.
    fs_.FailPath(FsOp::kReadAt, path, EIO);
    const Result<ImportResult> imported = importThrough(Input::File, ctx_, *repo_, container, fs_, containers_.path());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Message(),
              "der container konnte nicht gelesen werden: read " + path + ": input/output error");
  }
  {
    fs_.ClearFaults();
    fs_.ObserveCalls([&](FsOp op) {
      // Cuts the file at the first chunk when a positional read is asked for. The sections before
      // the data have been read by then, but the chunk's bytes are gone.
      if (op == FsOp::kReadAt) stdfs::resize_file(path, container.find("alpha"));
    });
    const Result<ImportResult> imported = importThrough(Input::File, ctx_, *repo_, container, fs_, containers_.path());
    // The observer holds path and container by reference and must not outlive them.
    fs_.ObserveCalls(nullptr);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Message(), "die containerdatei wurde während des einlesens verkürzt");
  }
  EXPECT_EQ(filesUnder(root_ + "/chunks"), std::vector<std::string>{});
  EXPECT_FALSE(stdfs::exists(manifestFile("backup-1")));
}

// Neither way of reading holds the chunk data: 48 MiB of chunks, one of them
// 16 MiB, pass with a few MiB of heap.
TEST_F(ImportTest, HeapStaysFlatWhateverTheDataSectionsSize) {
#ifndef BRAKMOR_HEAP_PROBE
  GTEST_SKIP() << "heap use is measured under the address sanitizer only";
#else
  std::vector<std::string> contents;
  contents.emplace_back(std::size_t{16} << 20, 'g');
  // The characters run from '0' to 'O' and never meet 'g', so all 33 chunks are distinct: 16 MiB +
  // 32 x 1 MiB = 48 MiB.
  for (int i = 0; i < 32; ++i) contents.emplace_back(std::size_t{1} << 20, static_cast<char>('0' + i));
  std::vector<FixtureEntry> entries{{"/big", contents}};
  std::vector<std::string> carried = contents;
  int n = 0;
  for (const Input input : {Input::File, Input::Stream}) {
    SCOPED_TRACE(input == Input::File ? "from a file" : "from a stream");
    const std::string backupID = "backup-" + std::to_string(++n);
    Manifest manifest = testsupport::buildManifest(backupID, entries);
    testsupport::sealManifest(manifest);
    const std::string container = assemble(backupID, exportShaped(manifest, carried));
    stdfs::remove_all(root_ + "/chunks");
    std::optional<Result<ImportResult>> imported;
    const std::size_t peak = testsupport::HeapProbe::PeakOf([&] { imported.emplace(importBytes(container, input)); });
    ASSERT_TRUE(*imported) << imported->error().Message();
    EXPECT_EQ((*imported)->NewChunks, 33);
    // Less than the 16 MiB chunk alone, so not even that one may be held whole.
    EXPECT_LE(peak, std::size_t{4} << 20);
  }
#endif
}

// A manifest of many entries, far above the size from which its section is
// spooled and read back mapped rather than held.
Manifest manifestOfManyEntries(std::string_view backupID) {
  std::vector<FixtureEntry> entries;
  const std::string folder = "/" + std::string(300, 'd') + "/";
  // Each path is 302 characters and a number, so the paths alone come to more than 24000 x 302 =
  // 7.2 million bytes; with the JSON around them the text passes 8 MiB. One small chunk serves all
  // entries, which leaves the manifest as the only large part.
  for (int i = 0; i < 24000; ++i) entries.push_back({folder + std::to_string(i), {"alpha"}});
  Manifest manifest = testsupport::buildManifest(backupID, entries);
  testsupport::sealManifest(manifest);
  return manifest;
}

TEST_F(ImportTest, ALargeManifestIsSpooledInStagingAndArrivesByteForByte) {
  int n = 0;
  for (const Input input : {Input::File, Input::Stream}) {
    SCOPED_TRACE(input == Input::File ? "from a file" : "from a stream");
    const std::string backupID = "backup-" + std::to_string(++n);
    const Manifest manifest = manifestOfManyEntries(backupID);
    const RawSection section = manifestSection(manifest);
    ASSERT_GT(section.content.size(), std::size_t{8} << 20);
    std::vector<RawSection> sections = exportShaped(manifest, {"alpha"});
    fs_.ClearCalls();
    const Result<ImportResult> imported = importBytes(assemble(backupID, sections), input);
    ASSERT_TRUE(imported) << imported.error().Message();
    EXPECT_EQ(testsupport::readFile(manifestFile(backupID)), encodeManifest(manifest).value());
    // Even from a file the first temporary file is in staging: here the manifest is spooled, not
    // the chunk data.
    EXPECT_EQ(fs_.PathsOf(FsOp::kCreateTemporary).front(), root_ + "/staging");
    EXPECT_EQ(filesUnder(root_ + "/staging"), std::vector<std::string>{});
  }
  EXPECT_EQ(catalogIDs(), (std::vector<std::string>{"backup-1", "backup-2"}));

  // A spool that cannot be made ends the import before anything is stored.
  fs_.FailPath(FsOp::kCreateTemporary, root_ + "/staging", ENOSPC);
  // Alpha is still stored from the rounds above and has to go, or the last check could not tell
  // old chunks from new ones.
  stdfs::remove_all(root_ + "/chunks");
  const Result<ImportResult> refused =
      importBytes(assemble("backup-3", exportShaped(manifestOfManyEntries("backup-3"), {"alpha"})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "das manifest des containers konnte nicht zwischengespeichert werden: create " +
                                           root_ + "/staging/.tmp-*: no space left on device");
  EXPECT_FALSE(stdfs::exists(manifestFile("backup-3")));
  EXPECT_EQ(filesUnder(root_ + "/chunks"), std::vector<std::string>{});
}

// The manifest's text is never held beside the structure it becomes: the
// import takes no more heap than decoding the manifest from a mapped file
// does, where holding the section, or encoding the file as one text, would
// add the text's size.
TEST_F(ImportTest, ALargeManifestsTextIsNotHeldBesideItsStructure) {
#ifndef BRAKMOR_HEAP_PROBE
  GTEST_SKIP() << "heap use is measured under the address sanitizer only";
#else
  const Manifest manifest = manifestOfManyEntries("backup-1");
  const std::string container = assemble("backup-1", exportShaped(manifest, {"alpha"}));
  const std::string text = manifestSection(manifest).content;
  const auto peakOf = [](const std::function<void()>& run) { return testsupport::HeapProbe::PeakOf(run); };
  const std::string spilled = containers_.path() + "/manifest.json";
  testsupport::writeFile(spilled, text);
  // Sets the yardstick: what decoding alone takes from the same text in a file. The structure has
  // to be built in both cases, so a clear excess of the import points to text being held.
  const std::size_t decoding = peakOf([&] {
    Result<std::unique_ptr<io::FileBytes>> bytes = io::DefaultFileSystem().ReadFileBytes(spilled);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(decodeManifest(**bytes));
  });
  for (const Input input : {Input::File, Input::Stream}) {
    SCOPED_TRACE(input == Input::File ? "from a file" : "from a stream");
    // An existing manifest would have the second import refused. On the first round there is none,
    // and remove just returns false. The catalog still lists backup-1 on the second round, and the
    // import is expected to succeed regardless.
    stdfs::remove(manifestFile("backup-1"));
    const std::size_t importing = peakOf([&] {
      const Result<ImportResult> imported = importBytes(container, input);
      EXPECT_TRUE(imported) << imported.error().Message();
    });
    // Holding the text once would add all of its size, so a quarter of it leaves room for buffers
    // and still catches a copy.
    EXPECT_LE(importing, decoding + text.size() / 4) << "decoding alone: " << decoding;
  }
#endif
}

TEST_F(ImportTest, AnExactRepeatOfAnEntryCountsAsPresentAndWritesNothing) {
  const std::string alpha = id("alpha"), beta = id("beta");
  const Manifest m = sealedManifest("backup-1");
  std::vector<RawSection> sections = exportShaped(m, {"alpha", "beta"});
  // Alpha comes three times with the same range. Exact repeats are exempt from the overlap rule,
  // unlike claims of another identifier on the same bytes: 2 new, 2 repeats, 5 + 4 = 9 new bytes.
  sections[2] = indexSection({{alpha, 0, 5, 5}, {beta, 5, 4, 4}, {alpha, 0, 5, 5}, {alpha, 0, 5, 5}});
  fs_.ClearCalls();
  const Result<ImportResult> imported = importBytes(assemble("backup-1", sections));
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->NewChunks, 2);
  EXPECT_EQ(imported->ExistingChunks, 2);
  EXPECT_EQ(imported->NewBytes, 9);
  // One durable write per new chunk, then the manifest and the catalog; the
  // repeats write nothing.
  EXPECT_EQ(fs_.Count(FsOp::kCreateTemporary), 2 + 2);
}

TEST_F(ImportTest, ManyEntriesOverOneLargeSectionAreRefusedAtOnce) {
  // Each entry claims the whole 16 MiB section: stored one by one, that would
  // hash the section 1000 times.
  const std::string bytes(16 << 20, 'x');
  const std::string whole = id(bytes);
  std::vector<ChunkIndexEntry> claims;
  // Only the first claim carries the true hash. The second is the first to conflict, so the
  // message names claims[1], and although claims[0] is valid by itself, its chunk must not be
  // stored either.
  for (int i = 0; i < 1000; ++i) claims.push_back({i == 0 ? whole : id(std::to_string(i)), 0, 16 << 20, 16 << 20});
  const Manifest m = sealedManifest("backup-1");
  std::vector<RawSection> sections = exportShaped(m, {});
  sections[2] = indexSection(claims);
  sections[3] = dataSection(bytes);
  const auto start = std::chrono::steady_clock::now();
  const Result<ImportResult> imported = importBytes(assemble("backup-1", sections));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().Message(),
            "das chunk-verzeichnis passt nicht zum datenbereich (kennung " + claims[1].Identifier + ")");
  // The limit is coarse; hashing the section for each claim would mean 1000 x 16 MiB, about 15.6
  // GiB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(stdfs::exists(root_ + "/chunks/" + whole.substr(0, 2) + "/" + whole.substr(2, 2) + "/" + whole));
  EXPECT_FALSE(stdfs::exists(root_ + "/manifests/backup-1.manifest.json"));

  // The same claim repeated exactly is one chunk named 1000 times: its bytes
  // are hashed once, not 1000 times.
  std::vector<ChunkIndexEntry> repeats(1000, ChunkIndexEntry{whole, 0, 16 << 20, 16 << 20});
  sections[2] = indexSection(repeats);
  const auto again = std::chrono::steady_clock::now();
  const Result<ImportResult> repeated = importBytes(assemble("backup-1", sections));
  ASSERT_TRUE(repeated) << repeated.error().Message();
  EXPECT_EQ(repeated->NewChunks, 1);
  EXPECT_EQ(repeated->ExistingChunks, 999);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(10));
}

TEST_F(ImportTest, SectionsAnImportDoesNotNeedArePassedOverAndALaterIndexWins) {
  const Manifest m = sealedManifest("backup-1");
  std::vector<RawSection> sections = exportShaped(m, {"alpha", "beta"});
  // An index that would not fit the data, replaced before the data comes.
  sections.insert(sections.begin() + 1, indexSection({{id("x"), 0, 99, 99}}));
  sections.insert(sections.begin() + 2, {SectionType{9}, 0x00, "unbekannt"});
  sections.insert(sections.begin() + 3, {container::SectionIntegrity, 0x01, "{}"});
  // The empty chunk may sit at the very end of the data.
  sections.back() = dataSection("alphabeta");
  // The three insertions moved the good index from 2 to 5 and the data from 3 to 6, which the next
  // line confirms. The empty chunk at offset 9 has length 0 and touches the end of the 9 bytes
  // without passing it.
  sections[5] = indexSection({{id("alpha"), 0, 5, 5}, {id("beta"), 5, 4, 4}, {id(""), 9, 0, 0}});
  ASSERT_EQ(sections[6].type, container::SectionChunkData);

  const Result<ImportResult> imported = importBytes(assemble("backup-1", sections));
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->NewChunks, 3);
  EXPECT_EQ(storedChunks(), sortedIDs({"alpha", "beta", ""}));
  EXPECT_TRUE(stdfs::exists(manifestFile("backup-1")));
}

TEST_F(ImportTest, AHardenedRepositoryKeepsImportedManifestsReadOnly) {
  testsupport::TemporaryDirectory hardened;
  CreateOptions options;
  options.Kind = std::string(kRepositoryKindHardenedLinux);
  auto created = Create(ctx_, hardened.path(), logger_, options, fs_);
  ASSERT_TRUE(created) << created.error().Message();
  // The kind alone turns on Immutable in the descriptor; the test stops here if it does not, since
  // the manifest's mode below follows from it.
  ASSERT_TRUE((*created)->Descriptor().Immutable);

  const std::string bytes = assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha"}));
  container::StringSource source(bytes);
  ASSERT_TRUE(ImportBackup(ctx_, **created, source));
  EXPECT_EQ(testsupport::permissionBits(hardened.path() + "/manifests/backup-1.manifest.json"), 0400);
  EXPECT_EQ(testsupport::permissionBits(chunkFile(hardened.path(), id("alpha"))), 0600);
}

// The attribute is a change of the manifest's inode, durable only once
// flushed: the manifest is flushed again after it got it, and only then.
// The scratch folders lie on a file system that keeps the attribute, and
// the tests run with the privilege to set it (as root in CI).
TEST_F(ImportTest, AHardenedRepositoryFlushesTheManifestOnceItIsProtected) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the attribute is refused" : "the attribute is set");
    testsupport::TemporaryDirectory hardened;
    CreateOptions options;
    options.Kind = std::string(kRepositoryKindHardenedLinux);
    auto created = Create(ctx_, hardened.path(), logger_, options, fs_);
    ASSERT_TRUE(created) << created.error().Message();
    const std::string manifest = hardened.path() + "/manifests/backup-1.manifest.json";
    fs_.ClearFaults();
    if (refused) fs_.FailPath(FsOp::kSetFlags, manifest, EPERM);
    fs_.ClearCalls();
    const std::string bytes = assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha"}));
    container::StringSource source(bytes);
    ASSERT_TRUE(ImportBackup(ctx_, **created, source));

    const std::vector<io::FsCall> calls = fs_.Calls();
    const auto names = [&manifest](io::FsOp op) {
      return [&manifest, op](const io::FsCall& call) { return call.op == op && call.path == manifest; };
    };
    const auto protectedAt = std::find_if(calls.begin(), calls.end(), names(FsOp::kSetFlags));
    ASSERT_NE(protectedAt, calls.end());
    EXPECT_EQ(std::find_if(protectedAt, calls.end(), names(FsOp::kSyncFile)) != calls.end(), !refused);
    const Result<bool> manifestProtected = fs_.IsImmutable(manifest);
    ASSERT_TRUE(manifestProtected) << manifestProtected.error().Message();
    EXPECT_EQ(*manifestProtected, !refused);
    const Result<bool> chunkProtected = fs_.IsImmutable(chunkFile(hardened.path(), id("alpha")));
    ASSERT_TRUE(chunkProtected) << chunkProtected.error().Message();
    EXPECT_TRUE(*chunkProtected);
  }
}

TEST_F(ImportTest, AManifestThatCannotBeWrittenFailsTheImportAndLeavesOrphans) {
  // Fails the temporary file in manifests/ only, so the chunks before it are written normally.
  // Without a manifest no catalog entry may follow, or the catalog would list a backup that cannot
  // be read.
  fs_.FailPath(FsOp::kCreateTemporary, root_ + "/manifests", ENOSPC);
  const Result<ImportResult> imported =
      importBytes(assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha", "beta"})));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().Message(),
            "das manifest konnte nicht abgelegt werden: die temporäre datei konnte nicht angelegt werden: create " +
                root_ + "/manifests/.tmp-*: no space left on device");
  EXPECT_FALSE(stdfs::exists(manifestFile("backup-1")));
  EXPECT_EQ(storedChunks(), sortedIDs({"alpha", "beta"}));
  EXPECT_TRUE(catalogIDs().empty());
}

TEST_F(ImportTest, ACatalogThatCannotBeUpdatedIsLoggedAndTheImportStands) {
  const std::string catalog = root_ + "/indexes/catalog.json";
  // By the time the catalog is read, chunks and manifest are in place, so an unreadable catalog is
  // no reason to fail: the import logs an error, still reports success and writes its usual
  // closing record.
  fs_.FailPath(FsOp::kReadFile, catalog, EACCES);
  const Result<ImportResult> imported =
      importBytes(assemble("backup-1", exportShaped(sealedManifest("backup-1"), {"alpha"})));
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_TRUE(stdfs::exists(manifestFile("backup-1")));
  EXPECT_EQ(importLog(),
            "level=ERROR msg=\"der katalog konnte nach dem import nicht aktualisiert werden\" service=brakmor-repo "
            "component=repository backup_id=backup-1 error=\"der katalog konnte nicht gelesen werden: read " +
                catalog +
                ": permission denied\"\n"
                "level=INFO msg=\"container eingelesen\" service=brakmor-repo component=repository "
                "backup_id=backup-1 chunks_neu=1 chunks_vorhanden=0\n");
  fs_.ClearFaults();
  EXPECT_TRUE(catalogIDs().empty());  // until the catalog is rebuilt
}

TEST_F(ImportTest, FloodedSectionsAreRefusedBeforeAnythingIsStored) {
  // A few MiB of "{}" that would decode into millions of records.
  const auto flood = [](std::string head) {
    while (head.size() < (std::size_t{4} << 20)) head.append("{},");
    return head.append("{}]}");
  };
  // The helper adds empty objects of 3 bytes each up to 4 MiB, about 1.4 million of them, then
  // closes the array. The text is valid JSON, so what refuses it is the limit on decoded size and
  // not the syntax.
  const std::string indexFlood = flood(R"({"entries":[)");
  ChunkIndex scratch;
  // Position 11 is the opening bracket of the array, counted from 0. The limit itself is not
  // pinned, only the start of the message.
  const std::string refusal = json::jsonUnmarshal(indexFlood, scratch).error().Message();
  EXPECT_EQ(refusal.rfind("die json-daten brauchen an position 11 dekodiert mehr als", 0), 0U) << refusal;

  struct Case {
    const char* name;
    std::size_t section;
    RawSection flooded;
    std::string message;
  };
  const Case cases[] = {
      {"chunk index",
       2,
       {container::SectionChunkIndex, 0x01, indexFlood},
       "das chunk-verzeichnis des containers ist unlesbar: " + refusal},
      {"manifest",
       0,
       {container::SectionManifest, 0x01, flood(R"({"manifest_version":1,"entries":[)")},
       "das manifest ist beschädigt: das manifest ist unlesbar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawSection> sections = exportShaped(sealedManifest("backup-1"), {"alpha", "beta"});
    sections[c.section] = c.flooded;
    const Result<ImportResult> imported = importBytes(assemble("backup-1", sections));
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Message(), c.message);
    EXPECT_TRUE(storedChunks().empty());
    EXPECT_FALSE(stdfs::exists(manifestFile("backup-1")));
  }
}

}  // namespace
}  // namespace brakmor::ops

namespace brakmor::ops {
namespace {

// Imports whose chunks are hashed and written on several threads.
class ImportWorkers : public ImportTest {};

// n distinct chunks of varied sizes (some empty), enough for several batches
// when n passes the batch's chunk limit.
std::vector<std::string> distinctChunks(int n) {
  // Needs n of at least 1. Each i divisible by 97 gives an empty chunk, and all but the first of
  // these are erased, so the result can be shorter than n: 1200 gives 1188, 1100 gives 1089, 600
  // gives 594 and 100 gives 99, while 63 and 70 stay whole.
  std::vector<std::string> chunks;
  for (int i = 0; i < n; ++i)
    chunks.push_back(i % 97 == 0 ? std::string() : "chunk-" + std::string(i % 13, 'x') + std::to_string(i));
  // The empty chunk once only: repeats are what the cases below choose.
  chunks.erase(std::remove(chunks.begin() + 1, chunks.end(), std::string()), chunks.end());
  return chunks;
}

TEST_F(ImportWorkers, AnyNumberOfWorkersStoresTheSameChunksAndCounts) {
  const std::vector<std::string> distinct = distinctChunks(1200);
  // Named again after a batch bound (not an exact repeat: another range),
  // named twice within a batch, and held by the repository already.
  std::vector<std::string> carried = distinct;
  for (std::size_t i = 0; i < 150; ++i) carried.push_back(distinct[i * 3]);
  carried.insert(carried.begin() + 20, distinct[5]);
  std::vector<std::string> held;
  for (std::size_t i = 0; i < distinct.size(); i += 7) held.push_back(distinct[i]);
  const std::vector<std::string> expectedIDs = sortedIDs(distinct);

  const struct {
    unsigned workers;
    Input input;
  } runs[] = {{1, Input::File}, {4, Input::File}, {3, Input::Stream}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.workers);
    stdfs::remove_all(root_ + "/chunks");
    for (const std::string& chunk : held) testsupport::storeChunk(root_, chunk);
    workers_ = run.workers;
    // Batch bounds where creating a chunk's file runs out of descriptors.
    fs_.ClearFaults();
    fs_.ClearCalls();
    fs_.FailCall(FsOp::kCreateTemporary, 300, EMFILE);
    fs_.FailCall(FsOp::kCreateTemporary, 700, EMFILE);
    const std::string backupID = "backup-" + std::to_string(&run - runs);
    const Result<ImportResult> imported =
        importBytes(assemble(backupID, exportShaped(sealedManifest(backupID), carried)), run.input);
    ASSERT_TRUE(imported) << imported.error().Message();
    EXPECT_EQ(imported->NewChunks, static_cast<int64_t>(distinct.size() - held.size()));
    EXPECT_EQ(imported->ExistingChunks, static_cast<int64_t>(carried.size() - distinct.size() + held.size()));
    EXPECT_EQ(storedChunks(), expectedIDs);
    for (const std::string& name : filesUnder(root_ + "/chunks")) {
      EXPECT_EQ(id(testsupport::readFile(root_ + "/chunks/" + name).value_or("-")),
                stdfs::path(name).filename().string());
    }
  }
}

// The order a crash must find: a chunk's content is flushed before the chunk
// takes its name, and every name and new folder is flushed before the
// manifest takes its own. Flushes come per batch, not per chunk.
TEST_F(ImportWorkers, NoChunkTakesItsNameBeforeItIsFlushedAndTheManifestComesLast) {
  const std::vector<std::string> chunks = distinctChunks(1100);
  workers_ = 3;
  fs_.ClearCalls();
  // Three batches: each ends where creating a chunk's file runs out of
  // descriptors.
  fs_.FailCall(FsOp::kCreateTemporary, 400, EMFILE);
  fs_.FailCall(FsOp::kCreateTemporary, 800, EMFILE);
  const Result<ImportResult> imported =
      importThrough(Input::File, ctx_, *repo_, assemble("backup-1", exportShaped(sealedManifest("backup-1"), chunks)),
                    fs_, containers_.path(), workers_);
  ASSERT_TRUE(imported) << imported.error().Message();
  ASSERT_EQ(imported->NewChunks, static_cast<int64_t>(chunks.size()));

  const std::vector<io::FsCall> calls = fs_.Calls();
  std::map<std::string, std::size_t> closedAt;
  std::size_t lastVolumeFlush = 0;
  bool flushed = false;
  std::size_t unflushed = 0;  // names and folders made since the last volume flush
  std::size_t chunkRenames = 0;
  bool manifestPlaced = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const io::FsCall& call = calls[i];
    if (call.op == FsOp::kCloseFile) closedAt[call.path] = i;
    if (call.op == FsOp::kSyncVolume) {
      lastVolumeFlush = i;
      flushed = true;
      unflushed = 0;
    }
    if (call.op == FsOp::kMakeDirectory && call.path.starts_with(root_ + "/chunks")) ++unflushed;
    if (call.op != FsOp::kRename) continue;
    if (call.target.starts_with(root_ + "/chunks/")) {
      ++chunkRenames;
      ASSERT_TRUE(closedAt.contains(call.path)) << call.path;
      EXPECT_TRUE(flushed && closedAt[call.path] < lastVolumeFlush) << call.target;
      ++unflushed;
    } else if (call.target.find("/manifests/") != std::string::npos) {
      manifestPlaced = true;
      EXPECT_EQ(unflushed, 0u) << "names not yet durable when the manifest took its name";
    }
  }
  EXPECT_EQ(chunkRenames, chunks.size());
  EXPECT_TRUE(manifestPlaced);
  // One volume flush per batch before its names, which also makes the names
  // of the batch before durable, and one after the last; only the manifest
  // and the catalog are flushed one by one.
  EXPECT_EQ(fs_.Count(FsOp::kSyncVolume), 4);
  EXPECT_EQ(fs_.Count(FsOp::kSyncFile), 2);
}

// A source that fails once it has handed out limit bytes, as a disk that
// cannot read a sector further on.
class FailingAfter final : public container::ByteSource {
 public:
  FailingAfter(container::ByteSource& inner, std::size_t limit) : inner_(inner), limit_(limit) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (handed_ >= limit_) return Error::FromErrno(EIO).Prefixed("read container.brakmor");
    Result<std::size_t> got = inner_.Read(buffer, std::min(size, limit_ - handed_));
    if (got) handed_ += *got;
    return got;
  }
  std::optional<uint64_t> RemainingBytes() const override { return inner_.RemainingBytes(); }

 private:
  container::ByteSource& inner_;
  const std::size_t limit_;
  std::size_t handed_ = 0;
};

// The chunks of a container of many are stored while the reader still
// passes over their section. Should the reader fail there, its error is the
// import's, and what was stored meanwhile is right and whole: no temporary
// file, no manifest, and the same container imports afterwards.
TEST_F(ImportWorkers, AReaderThatFailsInsideTheChunkDataEndsTheImportWithItsErrorAndLeavesOnlyWholeChunks) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 100; ++i) chunks.push_back(std::to_string(i) + std::string(64 * 1024, 'a' + i % 26));
  const std::string bytes = assemble("backup-1", exportShaped(sealedManifest("backup-1"), chunks));
  const std::string path = containers_.path() + "/container.brakmor";
  testsupport::writeFile(path, bytes);
  for (const unsigned workers : {1U, 4U}) {
    SCOPED_TRACE(workers);
    stdfs::remove_all(root_ + "/chunks");
    Result<std::unique_ptr<io::File>> opened = io::DefaultFileSystem().OpenForReading(path);
    ASSERT_TRUE(opened) << opened.error().Message();
    container::ReadingSource<io::File> file(**opened, bytes.size());
    // Well inside the chunk data, which takes up all but the last part.
    FailingAfter source(file, bytes.size() - 2 * 1024 * 1024);
    const Result<ImportResult> failed = ImportBackup(ctx_, *repo_, source, opened->get(), workers, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "der container ist unvollständig: er endet vor dem abschlussvermerk");
    EXPECT_FALSE(stdfs::exists(manifestFile("backup-1")));
    for (const std::string& name : filesUnder(root_ + "/chunks")) {
      EXPECT_EQ(id(testsupport::readFile(root_ + "/chunks/" + name).value_or("-")),
                stdfs::path(name).filename().string());
    }
    EXPECT_TRUE(filesUnder(root_ + "/staging").empty());

    const Result<ImportResult> again = importBytes(bytes);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(storedChunks(), sortedIDs(chunks));
    stdfs::remove(manifestFile("backup-1"));
  }
}

TEST_F(ImportWorkers, AFewChunksAreFlushedOneByOneAndNeverTheWholeVolume) {
  // At 63 the import still flushes file by file; the 70 chunks of a later test already take volume
  // flushes.
  const std::vector<std::string> chunks = distinctChunks(63);
  fs_.ClearCalls();
  const Result<ImportResult> imported =
      importThrough(Input::File, ctx_, *repo_, assemble("backup-1", exportShaped(sealedManifest("backup-1"), chunks)),
                    fs_, containers_.path(), 3);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(storedChunks(), sortedIDs(chunks));
  EXPECT_EQ(fs_.Count(FsOp::kSyncVolume), 0);
  // Each chunk, then the manifest and the catalog.
  EXPECT_EQ(fs_.Count(FsOp::kSyncFile), 63 + 2);
}

// A FUSE file system (GlusterFS's, say) takes a volume flush without passing
// it to its storage: each chunk is flushed, named and its folder flushed
// before the next, and the manifest comes after all of them.
TEST_F(ImportWorkers, WhereAVolumeFlushDoesNotReachStorageEachChunkIsFlushedOnItsOwn) {
  const std::vector<std::string> chunks = distinctChunks(600);
  fs_.TreatVolumeFlushAs(false);
  fs_.ClearCalls();
  const Result<ImportResult> imported =
      importThrough(Input::File, ctx_, *repo_, assemble("backup-1", exportShaped(sealedManifest("backup-1"), chunks)),
                    fs_, containers_.path(), 3);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(storedChunks(), sortedIDs(chunks));
  EXPECT_EQ(fs_.Count(FsOp::kSyncVolume), 0);

  const std::vector<io::FsCall> calls = fs_.Calls();
  std::set<std::string> flushedFiles;
  std::optional<std::string> folderToFlush;  // of the chunk named last
  std::size_t chunkRenames = 0;
  bool manifestPlaced = false;
  for (const io::FsCall& call : calls) {
    if (call.op == FsOp::kSyncFile) flushedFiles.insert(call.path);
    // Cleared only by a flush of that very folder. With the checks at each rename this forces one
    // order: flush content, rename, flush folder, next chunk. The three workers must not let the
    // renames of two chunks run into each other.
    if (call.op == FsOp::kSyncDirectory && folderToFlush == call.path) folderToFlush.reset();
    if (call.op != FsOp::kRename) continue;
    if (call.target.starts_with(root_ + "/chunks/")) {
      ++chunkRenames;
      EXPECT_TRUE(flushedFiles.contains(call.path)) << "named before its content was flushed: " << call.target;
      EXPECT_FALSE(folderToFlush) << "named before the folder of the previous chunk was flushed: " << call.target;
      folderToFlush = stdfs::path(call.target).parent_path().string();
    } else if (call.target.find("/manifests/") != std::string::npos) {
      manifestPlaced = true;
      EXPECT_FALSE(folderToFlush) << "the manifest took its name before the last chunk's folder was flushed";
    }
  }
  EXPECT_EQ(chunkRenames, chunks.size());
  EXPECT_TRUE(manifestPlaced);
}

TEST_F(ImportWorkers, AFailedVolumeFlushEndsTheImportWithOnlyWholeChunksInPlace) {
  const std::vector<std::string> chunks = distinctChunks(70);
  const std::string container = assemble("backup-1", exportShaped(sealedManifest("backup-1"), chunks));
  const std::string message =
      "der chunk konnte nicht geschrieben werden: die daten konnten nicht dauerhaft gesichert werden: syncfs " + root_ +
      ": input/output error";
  // Call 1 is the flush of the contents, before any rename, and must leave nothing behind. Call 2
  // follows the renames, so all 70 chunks keep their names; they are whole, but the import still
  // fails and writes no manifest.
  const struct {
    int nth;
    std::vector<std::string> left;  // before the names: none; after them: all, whole
  } cases[] = {{1, {}}, {2, sortedIDs(chunks)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nth);
    fs_.ClearFaults();
    fs_.ClearCalls();
    fs_.FailCall(FsOp::kSyncVolume, c.nth, EIO);
    const Result<ImportResult> imported =
        importThrough(Input::File, ctx_, *repo_, container, fs_, containers_.path(), 2);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Message(), message);
    std::vector<std::string> left;
    for (const std::string& name : filesUnder(root_ + "/chunks")) left.push_back(stdfs::path(name).filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);  // no temporary file either
    EXPECT_FALSE(stdfs::exists(manifestFile("backup-1")));
    // No manifest was written, so the same container can be imported again once the chunks left by
    // this round are gone.
    stdfs::remove_all(root_ + "/chunks");
  }
}

// A chunk that fails in the middle of a batch ends the import as if the
// chunks were taken one by one: those before it stay, the rest are gone.
TEST_F(ImportWorkers, AChunkThatFailsInsideABatchKeepsOnlyTheChunksBeforeIt) {
  const std::vector<std::string> chunks = distinctChunks(100);
  std::vector<RawSection> sections = exportShaped(sealedManifest("backup-1"), chunks);
  std::vector<ChunkIndexEntry> entries;
  int64_t offset = 0;
  for (const std::string& chunk : chunks) {
    const auto size = static_cast<int64_t>(chunk.size());
    entries.push_back({id(chunk), offset, size, size});
    offset += size;
  }
  // The bytes stay right and the range fits; only the hash disagrees, so the mismatch shows when
  // the chunk is hashed, possibly with later chunks of the batch in work on other threads.
  entries[17].Identifier = id("something else");
  sections[2] = indexSection(entries);
  // Indexes 0 to 16, the 17 chunks ahead of the bad one. With four workers, chunks after it may be
  // finished first, and none of them may remain.
  const std::vector<std::string> before(chunks.begin(), chunks.begin() + 17);
  for (const unsigned workers : {1U, 4U}) {
    SCOPED_TRACE(workers);
    workers_ = workers;
    const Result<ImportResult> imported = importBytes(assemble("backup-1", sections));
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Message(),
              "der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme: ein chunk des containers passt "
              "nicht zu seiner kennung (" +
                  entries[17].Identifier + ")");
    std::vector<std::string> left;
    for (const std::string& name : filesUnder(root_ + "/chunks")) left.push_back(stdfs::path(name).filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, sortedIDs(before));
    stdfs::remove_all(root_ + "/chunks");
  }
}

TEST_F(ImportWorkers, RunningOutOfDescriptorsEndsABatchNotTheImport) {
  const std::vector<std::string> chunks = distinctChunks(100);
  fs_.ClearCalls();
  fs_.FailCall(FsOp::kCreateTemporary, 6, EMFILE);
  const Result<ImportResult> imported =
      importThrough(Input::File, ctx_, *repo_, assemble("backup-1", exportShaped(sealedManifest("backup-1"), chunks)),
                    fs_, containers_.path(), 3);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->NewChunks, static_cast<int64_t>(chunks.size()));
  EXPECT_EQ(storedChunks(), sortedIDs(chunks));
  // The first five in one batch, the rest in the next: a flush before each
  // batch's names and one after the last.
  EXPECT_EQ(fs_.Count(FsOp::kSyncVolume), 3);
}

}  // namespace
}  // namespace brakmor::ops
