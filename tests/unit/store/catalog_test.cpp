/*
 * Exercises the catalog from text to disk: encoding to exact bytes, decoding, reading the folder
 * state from the end of the bytes alone, sorting, and writing the file into a repository. The
 * codec and sorting tests work on in-memory values and need no directory. The writing tests share
 * a fixture that builds repositories over a temporary directory, one of them with a file system
 * told to fail. Error texts are compared by their beginning, so the detail that follows the prefix
 * may vary.
 */
#include "store/catalog.h"

#include <gtest/gtest.h>

#include "store/local_repository.h"
#include "support/faulty_file_system.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FaultyFileSystem;
using io::FsOp;

using testsupport::TemporaryDirectory;

// A time on one fixed day, so tests differ only in hour, minute and offset. The hour is local to
// the offset: at(13, 0, 3600) is the same instant as at(12, 0).
Instant at(int hour, int minute, int32_t offsetSeconds = 0) {
  return Instant::FromCivil(CivilTime{.year = 2024, .month = 3, .day = 7, .hour = hour, .minute = minute},
                            offsetSeconds);
}

CatalogEntry entry(std::string id, Instant completed, std::string chain = "c") {
  CatalogEntry e;
  e.BackupID = std::move(id);
  e.ChainID = std::move(chain);
  e.CompletedAt = completed;
  return e;
}

TEST(Catalog, EmptyCatalogHasAnEmptyListAndEndsWithOneLineFeed) {
  Catalog c;
  c.CatalogVersion = 1;
  c.RepositoryID = "r-1";
  // Utc() drops the offset of one hour, so the text ends in Z and reads 14:45:02; the local form
  // would be 15:45:02+01:00.
  c.GeneratedAt = Instant::FromUnix(1709822702, 0, 3600).Utc();
  auto bytes = encodeCatalog(c);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\n  \"catalog_version\": 1,\n  \"repository_id\": \"r-1\",\n  \"entries\": [],\n"
            "  \"generated_at\": \"2024-03-07T14:45:02Z\",\n  \"rebuilt_from_manifests\": false\n}\n");
}

TEST(Catalog, OptionalMembersAppearOnlyWhenSet) {
  Catalog c;
  // 10:00+01:00 is 09:00 UTC, earlier than the 10:00 UTC of the next entry. It is still found
  // first below, so encoding keeps the order it is given and leaves sorting to the caller.
  c.Entries.push_back(entry("plain", at(10, 0, 3600)));
  CatalogEntry full = entry("full", at(10, 0));
  full.ParentBackupID = "plain";
  full.ImmutableUntil = Instant::FromCivil(CivilTime{.year = 2025, .month = 1, .day = 31}, 0);
  full.SelfContainedRestore = true;
  full.ManifestHash = "ab";
  c.Entries.push_back(full);
  auto bytes = encodeCatalog(c);
  ASSERT_TRUE(bytes);
  // Cuts the text off at the second entry's identifier; otherwise the optional members of that
  // entry would be found in the searches for absent ones.
  const std::string plainEntry = bytes->substr(0, bytes->find("\"full\""));
  EXPECT_EQ(plainEntry.find("parent_backup_id"), std::string::npos);
  EXPECT_EQ(plainEntry.find("immutable_until"), std::string::npos);
  EXPECT_EQ(plainEntry.find("self_contained_restore"), std::string::npos);
  EXPECT_NE(plainEntry.find("\"completed_at\": \"2024-03-07T10:00:00+01:00\""), std::string::npos) << plainEntry;
  // The neighbouring members are part of the searched text, which pins the position of the
  // optional member and not just its presence.
  EXPECT_NE(bytes->find("\"chain_id\": \"c\",\n      \"parent_backup_id\": \"plain\",\n      \"backup_type\""),
            std::string::npos);
  EXPECT_NE(bytes->find("\"entry_count\": 0,\n      \"immutable_until\": \"2025-01-31T00:00:00Z\",\n"
                        "      \"self_contained_restore\": true,\n      \"manifest_hash\": \"ab\"\n"),
            std::string::npos)
      << *bytes;

  auto decoded = decodeCatalog(*bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->Entries.size(), 2u);
  EXPECT_EQ(decoded->Entries[0].CompletedAt.OffsetSeconds(), 3600);  // the recorded offset survives
  EXPECT_EQ(decoded->Entries[1].ImmutableUntil, full.ImmutableUntil);
}

// The folder state read from the end of the bytes alone is the one the
// whole decoding finds; a catalog without it, or whose end is damaged, has
// none.
TEST(Catalog, TheFolderStateIsReadFromTheEndAsTheWholeDecodingReadsIt) {
  Catalog c;
  c.CatalogVersion = 1;
  c.RepositoryID = "r-1";
  for (int i = 0; i < 50; ++i) c.Entries.push_back(entry("b-" + std::to_string(i), at(10, i)));
  Result<std::string> without = encodeCatalog(c);
  ASSERT_TRUE(without);
  EXPECT_FALSE(trailingManifestFolder(*without));
  // The two nanosecond values differ by one, so swapped members would show. They also lie far
  // above 2^53, where a detour through a double would round both to the same number.
  c.ManifestFolder = ManifestFolderState{.Device = 65024,
                                         .Inode = 12468805,
                                         .Size = 2125824,
                                         .ModifiedNanoseconds = 1799093641282450084,
                                         .ChangedNanoseconds = 1799093641282450085,
                                         .TakenAt = Instant::FromUnix(1799093641, 289070009, 0)};
  Result<std::string> with = encodeCatalog(c);
  ASSERT_TRUE(with);
  const std::optional<ManifestFolderState> trailing = trailingManifestFolder(*with);
  Result<Catalog> whole = decodeCatalog(*with);
  ASSERT_TRUE(whole && whole->ManifestFolder && trailing);
  EXPECT_EQ(trailing->Device, whole->ManifestFolder->Device);
  EXPECT_EQ(trailing->Inode, whole->ManifestFolder->Inode);
  EXPECT_EQ(trailing->Size, whole->ManifestFolder->Size);
  EXPECT_EQ(trailing->ModifiedNanoseconds, whole->ManifestFolder->ModifiedNanoseconds);
  EXPECT_EQ(trailing->ChangedNanoseconds, whole->ManifestFolder->ChangedNanoseconds);
  EXPECT_EQ(trailing->TakenAt, whole->ManifestFolder->TakenAt);
  std::string damaged = *with;
  // Searching from the back hits the device number in the folder state; it becomes x5024, which is
  // no longer a JSON number, while the entries before it stay intact.
  damaged.replace(damaged.rfind("65024"), 1, "x");
  EXPECT_FALSE(trailingManifestFolder(damaged));
  // Without its last 20 bytes the text lacks the closing brace, as after an incomplete write.
  EXPECT_FALSE(trailingManifestFolder(with->substr(0, with->size() - 20)));
}

// An unknown version and missing members still decode, so judging the version is left to the
// caller; only text that is not complete JSON is an error.
TEST(Catalog, DecodingIsLenientAboutContentButNotAboutSyntax) {
  auto seven = decodeCatalog(R"({"catalog_version": 7, "repository_id": "fremd"})");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->CatalogVersion, 7);
  auto broken = decodeCatalog("{\"entries\": [");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("der katalog ist unlesbar: ", 0), 0u) << broken.error().Message();
}

// Three entries share the instant 12:00 UTC, one of them written as 13:00+01:00, and fall back to
// identifier order: a-same, b-same, twelve. The two "dup" entries tie on both keys and must keep
// their input order. An unset time sorts last.
TEST(Catalog, OrderIsLatestFirstThenIdentifierAndStable) {
  std::vector<CatalogEntry> entries = {
      entry("zero", Instant()),         entry("ten", at(10, 0)),
      entry("b-same", at(13, 0, 3600)),  // 12:00 UTC written in +01:00
      entry("twelve", at(12, 0)),       entry("eleven", at(11, 0)),
      entry("a-same", at(12, 0)),       entry("dup", at(9, 0), "first"),
      entry("dup", at(9, 0), "second"),
  };
  sortCatalogEntries(entries);
  std::vector<std::string> order;
  // The chain is appended because the identifier alone could not tell the two "dup" entries apart.
  for (const CatalogEntry& e : entries) order.push_back(e.BackupID + "/" + e.ChainID);
  EXPECT_EQ(order, (std::vector<std::string>{"a-same/c", "b-same/c", "twelve/c", "eleven/c", "ten/c", "dup/first",
                                             "dup/second", "zero/c"}));
}

class CatalogFileTest : public ::testing::Test {
 protected:
  // Each call builds a new repository over the same directory, so what one write leaves behind is
  // seen by the next, even through another file system.
  LocalRepository repo(io::FileSystem& fs = io::DefaultFileSystem()) {
    return LocalRepository(dir_.path(), Descriptor::Defaults(), logging::Logger(), fs);
  }
  // Yields equal content on each call, which lets a test encode it again and compare the result
  // with the file.
  Catalog sample() const {
    Catalog c;
    c.CatalogVersion = 1;
    c.RepositoryID = "r";
    return c;
  }
  TemporaryDirectory dir_;
};

TEST_F(CatalogFileTest, WritesTheFileAndItsDirectoryWithOwnerOnlyRights) {
  // With no bits masked, the rights found are the ones the code set. Under a mask of 077, a
  // directory requested with 0777 would also show 0700 and the check would prove nothing.
  testsupport::UmaskGuard umask(0);
  ASSERT_TRUE(writeCatalog(repo(), sample()));
  EXPECT_EQ(testsupport::permissionBits(dir_.file("indexes")), 0700);
  EXPECT_EQ(testsupport::permissionBits(dir_.file("indexes/catalog.json")), 0600);
  EXPECT_EQ(testsupport::readFile(dir_.file("indexes/catalog.json")).value_or(""), *encodeCatalog(sample()));
}

TEST_F(CatalogFileTest, FailuresLeaveThePreviousFile) {
  ASSERT_TRUE(writeCatalog(repo(), sample()));
  const std::string before = testsupport::readFile(dir_.file("indexes/catalog.json")).value_or("");

  Catalog unwritable = sample();
  // A year of five digits cannot be encoded, so this write fails before there are any bytes to
  // store.
  unwritable.GeneratedAt = Instant::FromCivil(CivilTime{.year = 10000}, 0);
  const Status encodeFailed = writeCatalog(repo(), unwritable);
  ASSERT_FALSE(encodeFailed);
  EXPECT_EQ(encodeFailed.error().Message().rfind("der katalog konnte nicht erzeugt werden: ", 0), 0u);

  FaultyFileSystem fs;
  // The first rename fails with EIO: the new content has been written by then but has not taken
  // the catalog's name.
  fs.FailCall(FsOp::kRename, 1, EIO);
  Catalog changed = sample();
  // A different identifier makes the new bytes differ from the old, so a replaced file could not
  // pass for the previous one.
  changed.RepositoryID = "anders";
  const Status writeFailed = writeCatalog(repo(fs), changed);
  ASSERT_FALSE(writeFailed);
  EXPECT_EQ(
      writeFailed.error().Message().rfind(
          "der katalog konnte nicht geschrieben werden: die datei konnte nicht an ihren platz gebracht werden: ", 0),
      0u)
      << writeFailed.error().Message();
  // Checked once after both failures, since neither may have changed the file.
  EXPECT_EQ(testsupport::readFile(dir_.file("indexes/catalog.json")).value_or(""), before);
}

TEST_F(CatalogFileTest, AFileInPlaceOfTheDirectoryIsReported) {
  // A regular file occupies the directory's name, so the write has to stop at creating the
  // directory; the expected prefix is that step's own and not the one for writing the catalog.
  testsupport::writeFile(dir_.file("indexes"), "kein verzeichnis");
  const Status s = writeCatalog(repo(), sample());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("das katalogverzeichnis konnte nicht angelegt werden: ", 0), 0u)
      << s.error().Message();
}

}  // namespace
}  // namespace brakmor::store
