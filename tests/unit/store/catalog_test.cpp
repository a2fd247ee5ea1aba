/*
 * Checks the catalog on its own, without manifests: its JSON text, the order of its entries and
 * the way its file is written. The first tests encode, decode and sort in memory. The fixture then
 * writes through a handle on an empty temporary directory and looks at rights, at failures and at
 * what remains on disk. Texts are compared literally, so member order and indentation are part of
 * what is fixed here.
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

// The hour is local to the offset: at(13, 0, 3600) is the same moment as at(12, 0).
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
  // Taken in +01:00 and then moved to UTC, so the text must read 14:45:02Z and not 15:45:02+01:00.
  c.GeneratedAt = Instant::FromUnix(1709822702, 0, 3600).Utc();
  auto bytes = encodeCatalog(c);
  ASSERT_TRUE(bytes);
  // Comparing the whole text also shows that optional members that are not set leave no trace.
  EXPECT_EQ(*bytes,
            "{\n  \"catalog_version\": 1,\n  \"repository_id\": \"r-1\",\n  \"entries\": [],\n"
            "  \"generated_at\": \"2024-03-07T14:45:02Z\",\n  \"rebuilt_from_manifests\": false\n}\n");
}

TEST(Catalog, OptionalMembersAppearOnlyWhenSet) {
  Catalog c;
  c.Entries.push_back(entry("plain", at(10, 0, 3600)));
  CatalogEntry full = entry("full", at(10, 0));
  full.ParentBackupID = "plain";
  full.ImmutableUntil = Instant::FromCivil(CivilTime{.year = 2025, .month = 1, .day = 31}, 0);
  full.SelfContainedRestore = true;
  full.ManifestHash = "ab";
  c.Entries.push_back(full);
  auto bytes = encodeCatalog(c);
  ASSERT_TRUE(bytes);
  // Cuts just before the second entry's identifier. Its own optional members come after that point
  // and cannot disturb the searches for absent ones.
  const std::string plainEntry = bytes->substr(0, bytes->find("\"full\""));
  EXPECT_EQ(plainEntry.find("parent_backup_id"), std::string::npos);
  EXPECT_EQ(plainEntry.find("immutable_until"), std::string::npos);
  EXPECT_EQ(plainEntry.find("self_contained_restore"), std::string::npos);
  EXPECT_NE(plainEntry.find("\"completed_at\": \"2024-03-07T10:00:00+01:00\""), std::string::npos) << plainEntry;
  // The neighbouring members are part of the searched text, which fixes the place of the optional
  // one between them.
  EXPECT_NE(bytes->find("\"chain_id\": \"c\",\n      \"parent_backup_id\": \"plain\",\n      \"backup_type\""),
            std::string::npos);
  // A count of zero is written all the same; being left out is for optional members.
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

TEST(Catalog, DecodingIsLenientAboutContentButNotAboutSyntax) {
  // A different version and another repository's identifier both decode. Judging them is left to
  // the caller.
  auto seven = decodeCatalog(R"({"catalog_version": 7, "repository_id": "fremd"})");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->CatalogVersion, 7);
  auto broken = decodeCatalog("{\"entries\": [");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("der katalog ist unlesbar: ", 0), 0u) << broken.error().Message();
}

TEST(Catalog, OrderIsLatestFirstThenIdentifierAndStable) {
  // Three entries share 12:00 UTC and are ordered by identifier: a-same, b-same, twelve. The unset
  // time of zero sorts as the oldest. The two dup entries agree in time and identifier, so they
  // must keep their input order.
  std::vector<CatalogEntry> entries = {
      entry("zero", Instant()),         entry("ten", at(10, 0)),
      entry("b-same", at(13, 0, 3600)),  // 12:00 UTC written in +01:00
      entry("twelve", at(12, 0)),       entry("eleven", at(11, 0)),
      entry("a-same", at(12, 0)),       entry("dup", at(9, 0), "first"),
      entry("dup", at(9, 0), "second"),
  };
  sortCatalogEntries(entries);
  std::vector<std::string> order;
  // The chain is added to the label because the two dup entries could not be told apart by
  // identifier.
  for (const CatalogEntry& e : entries) order.push_back(e.BackupID + "/" + e.ChainID);
  EXPECT_EQ(order, (std::vector<std::string>{"a-same/c", "b-same/c", "twelve/c", "eleven/c", "ten/c", "dup/first",
                                             "dup/second", "zero/c"}));
}

class CatalogFileTest : public ::testing::Test {
 protected:
  // Built directly on the directory with a default descriptor, so no repository has to be created
  // and indexes does not exist before the first write.
  LocalRepository repo(io::FileSystem& fs = io::DefaultFileSystem()) {
    return LocalRepository(dir_.path(), Descriptor::Defaults(), logging::Logger(), fs);
  }
  Catalog sample() const {
    Catalog c;
    c.CatalogVersion = 1;
    c.RepositoryID = "r";
    return c;
  }
  TemporaryDirectory dir_;
};

TEST_F(CatalogFileTest, WritesTheFileAndItsDirectoryWithOwnerOnlyRights) {
  // With a mask of 077, a file requested with 0666 would end up as 0600 and pass. With mask 0 the
  // rights seen are the ones the code asked for.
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
  // A year of five digits does not fit the timestamp format, so encoding fails before the file is
  // touched.
  unwritable.GeneratedAt = Instant::FromCivil(CivilTime{.year = 10000}, 0);
  const Status encodeFailed = writeCatalog(repo(), unwritable);
  ASSERT_FALSE(encodeFailed);
  EXPECT_EQ(encodeFailed.error().Message().rfind("der katalog konnte nicht erzeugt werden: ", 0), 0u);

  FaultyFileSystem fs;
  // The new text is already in a temporary file when its rename fails, so the old catalog still
  // holds its name.
  fs.FailCall(FsOp::kRename, 1, EIO);
  Catalog changed = sample();
  // Makes the new content differ, or an overwritten file would look the same as a preserved one.
  changed.RepositoryID = "anders";
  const Status writeFailed = writeCatalog(repo(fs), changed);
  ASSERT_FALSE(writeFailed);
  EXPECT_EQ(
      writeFailed.error().Message().rfind(
          "der katalog konnte nicht geschrieben werden: die datei konnte nicht an ihren platz gebracht werden: ", 0),
      0u)
      << writeFailed.error().Message();
  // One comparison covers both failures, since neither may change the first file.
  EXPECT_EQ(testsupport::readFile(dir_.file("indexes/catalog.json")).value_or(""), before);
}

TEST_F(CatalogFileTest, AFileInPlaceOfTheDirectoryIsReported) {
  // A regular file takes the name the directory needs, so creating the directory fails before any
  // catalog is written.
  testsupport::writeFile(dir_.file("indexes"), "kein verzeichnis");
  const Status s = writeCatalog(repo(), sample());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("das katalogverzeichnis konnte nicht angelegt werden: ", 0), 0u)
      << s.error().Message();
}

}  // namespace
}  // namespace brakmor::store
