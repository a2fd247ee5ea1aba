/*
 * Checks how a repository keeps its catalog, the JSON list of backups in indexes/catalog.json, in
 * step with the manifest files. The tests put manifests and catalog files straight onto the disk,
 * then open a handle and load, rebuild, append to or remove from the catalog. They compare the
 * returned catalog, the file left behind and often the exact log lines. The state on disk has to
 * be prepared before the call under test, and where the log must be free of earlier lines it is
 * restarted just before. A FaultyFileSystem handed to the handle makes single operations on chosen
 * paths fail or counts them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/catalog.h"
#include "store/local_repository.h"
#include "store/lock.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FaultyFileSystem;
using io::FsOp;

using testsupport::buildManifest;
using testsupport::writeBackup;

// The offset is 0, so a higher hour is a later completion, and rows are expected by descending
// hour.
Instant at(int hour) { return Instant::FromCivil(CivilTime{.year = 2024, .month = 3, .day = 7, .hour = hour}, 0); }

class CatalogStoreTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside createRepository leaves just that function; the macro stops SetUp
    // as well, before the descriptor is read.
    ASSERT_NO_FATAL_FAILURE(createRepository());
    id_ = descriptor_.RepositoryID;
  }
  // Each call gives a new handle, so a load through it starts from what is on disk. The file
  // system is taken by reference and still used by later calls on the handle, which is why tests
  // declare it before the handle.
  std::unique_ptr<LocalRepository> open(io::FileSystem& fs = io::DefaultFileSystem()) {
    return openRepository(OpenMode::Shared, fs);
  }
  // A sealed backup completed at the given hour, with one file of two chunks.
  Manifest backup(const std::string& id, int hour) {
    // The chunk "gemeinsam" is the same in every backup made here. The catalog is not updated, and
    // tests rely on that to get a manifest without a row.
    Manifest m = buildManifest(id, {{"/daten/" + id, {"inhalt " + id, "gemeinsam"}}});
    m.CompletedAt = at(hour);
    testsupport::sealManifest(m);
    // Both elements of the braced list need the same type for the loop to compile, hence the
    // explicit std::string.
    for (const std::string& chunk : {"inhalt " + id, std::string("gemeinsam")}) testsupport::storeChunk(root_, chunk);
    testsupport::writeManifestFile(root_, m);
    return m;
  }
  // A missing file and an empty one both give an empty string; tests that care about absence ask
  // exists instead.
  std::string catalogFile() const { return testsupport::readFile(dir_.file("indexes/catalog.json")).value_or(""); }
  std::vector<std::string> ids(const Catalog& c) const {
    std::vector<std::string> result;
    for (const CatalogEntry& e : c.Entries) result.push_back(e.BackupID);
    return result;
  }

  std::string id_;
};

// The file /a refers to x twice, and both references count: x, y, x make 3 chunks. The empty file
// /leer has no chunks but still counts as an entry, which makes 2.
TEST_F(CatalogStoreTest, EntryFromManifestCountsReferencesAndEntries) {
  Manifest m = buildManifest("b", {{"/a", {"x", "y", "x"}}, {"/leer", {}}});
  m.ImmutableUntil = at(9);
  // An arbitrary text shows that the entry takes over the stored hash and does not compute one.
  m.ContentHash = "wie gespeichert";
  const CatalogEntry e = catalogEntryFromManifest(m);
  EXPECT_EQ(e.ChunkCount, 3);
  EXPECT_EQ(e.EntryCount, 2);
  EXPECT_EQ(e.ManifestHash, "wie gespeichert");
  EXPECT_EQ(e.ImmutableUntil, at(9));
  EXPECT_EQ(e.SourceName, m.Source.SourceName);
  EXPECT_EQ(e.LogicalBytes, m.Statistics.LogicalBytes);
}

TEST_F(CatalogStoreTest, AValidCatalogThatAgreesWithTheManifestsIsUsedAsItIs) {
  backup("im-katalog", 10);
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  restartLog({.level = "warn"});
  std::string stored = catalogFile();
  // The searched text is 20 characters long. A rebuild writes version 1, as this search relies on,
  // so a 2 that is still there after the load proves that the file was used and not rebuilt.
  stored.replace(stored.find("\"catalog_version\": 1"), 20, "\"catalog_version\": 2");
  testsupport::writeFile(dir_.file("indexes/catalog.json"), stored);
  auto repo = open();
  auto catalog = repo->Catalog(ctx_);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ(catalog->CatalogVersion, 2);
  EXPECT_EQ(ids(*catalog), std::vector<std::string>{"im-katalog"});
  EXPECT_EQ(catalogFile(), stored);
  EXPECT_EQ(log(), "");
}

// Whatever the state of the file, listing has to succeed with both backups, write a healed catalog
// and log exactly one warning that names the cause.
TEST_F(CatalogStoreTest, MissingUnreadableOrForeignCatalogsHealFromTheManifests) {
  const std::string prefix = "level=WARN msg=";
  const std::string fixed = " service=brakmor-repo component=repository";
  struct Case {
    std::string name;
    std::optional<std::string> catalog;  // nullopt: no file
    std::string warning;
  };
  // An empty object and null decode without an error but carry no repository identifier, so they
  // count as foreign and not as unreadable.
  const Case cases[] = {
      {"missing", std::nullopt,
       prefix + "\"der katalog fehlt und wird aus den manifesten neu aufgebaut\"" + fixed + "\n"},
      {"not json", "kein json",
       prefix + "\"der katalog ist unlesbar und wird aus den manifesten neu aufgebaut\"" + fixed +
           " error=\"der katalog ist unlesbar: ungültiges zeichen 'k' an position 0\"\n"},
      {"foreign", R"({"repository_id": "fremd", "entries": [{"backup_id": "alt"}]})",
       prefix + "\"der katalog gehört zu einem anderen repository und wird neu aufgebaut\"" + fixed +
           " catalog_repository_id=fremd repository_id=" + id_ + "\n"},
      {"empty object", "{}",
       prefix + "\"der katalog gehört zu einem anderen repository und wird neu aufgebaut\"" + fixed +
           " catalog_repository_id=\"\" repository_id=" + id_ + "\n"},
      {"null", "null",
       prefix + "\"der katalog gehört zu einem anderen repository und wird neu aufgebaut\"" + fixed +
           " catalog_repository_id=\"\" repository_id=" + id_ + "\n"},
  };
  backup("b-10", 10);
  backup("b-12", 12);
  for (const Case& c : cases) {
    // Each round leaves a healed catalog behind, so the next one has to overwrite or remove it
    // first.
    if (c.catalog) {
      testsupport::writeFile(dir_.file("indexes/catalog.json"), *c.catalog);
    } else {
      std::filesystem::remove(dir_.file("indexes/catalog.json"));
    }
    restartLog({.level = "warn"});
    auto repo = open();
    auto entries = repo->ListBackups(ctx_);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().Message();
    ASSERT_EQ(entries->size(), 2u) << c.name;
    EXPECT_EQ((*entries)[0].BackupID, "b-12");
    EXPECT_EQ(log(), c.warning) << c.name;
    auto written = decodeCatalog(catalogFile());
    ASSERT_TRUE(written) << c.name;
    EXPECT_TRUE(written->RebuiltFromManifests);
    EXPECT_EQ(written->RepositoryID, id_);
    EXPECT_EQ(ids(*written), (std::vector<std::string>{"b-12", "b-10"}));
    // The time of generation is written in UTC.
    EXPECT_EQ(written->GeneratedAt.OffsetSeconds(), 0);
  }
}

// A manifest that fails verification costs just its own row: the rebuild still succeeds, lists the
// identifier as skipped and logs one error for each.
TEST_F(CatalogStoreTest, RebuildSkipsWhatDoesNotVerifyAndSaysSo) {
  backup("gut-1", 10);
  backup("gut-2", 11);
  Manifest incomplete = buildManifest("halb", {{"/x", {"y"}}});
  testsupport::writeDamagedManifestFile(dir_.path(), incomplete, testsupport::ManifestDamage::kIncomplete);
  testsupport::writeRawManifestFile(dir_.path(), "kaputt", "{nicht json");
  // This call also writes the manifest of gut-1 anew, now completed at 9, so gut-1 still comes
  // after gut-2 at 11. The same content then goes under the name zwilling.
  Manifest twin = backup("gut-1", 9);  // same backup_id again, under another file name
  testsupport::writeRawManifestFile(dir_.path(), "zwilling", *encodeManifest(twin));

  auto repo = open();
  auto catalog = repo->RebuildCatalog(ctx_);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  // The twin is damaged: its file name says another backup than its content.
  EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"gut-2", "gut-1"}));
  // Skipped manifests are listed by the name of their file: kaputt has no readable content, and
  // the content of zwilling would say gut-1.
  EXPECT_EQ(catalog->SkippedManifests, (std::vector<std::string>{"halb", "kaputt", "zwilling"}));
  const std::string fixed = " service=brakmor-repo component=repository ";
  const std::string all = log();
  // The line about opening the repository is checked by its beginning and then cut off; everything
  // after it has to match exactly, so an additional line would fail the test.
  ASSERT_EQ(all.rfind("level=INFO msg=\"repository geöffnet\"", 0), 0u);
  EXPECT_EQ(all.substr(all.find('\n') + 1),
            "level=ERROR msg=\"ein backup ist unvollständig und wird nicht in den katalog aufgenommen\"" + fixed +
                "backup_id=halb error=\"" + std::string(ErrBackupIncomplete.message) +
                "\"\n"
                "level=ERROR msg=\"ein manifest ist beschädigt und wird nicht in den katalog aufgenommen\"" +
                fixed +
                "backup_id=kaputt error=\"das manifest ist beschädigt: das manifest ist unlesbar\"\n"
                "level=ERROR msg=\"ein manifest ist beschädigt und wird nicht in den katalog aufgenommen\"" +
                fixed +
                "backup_id=zwilling error=\"das manifest ist beschädigt: die kennung im manifest (gut-1) passt nicht "
                "zum dateinamen (zwilling)\"\n"
                "level=INFO msg=\"katalog aus den manifesten neu aufgebaut\"" +
                fixed + "backups=2 uebersprungene_manifeste=3\n");
  EXPECT_TRUE(testsupport::exists(dir_.file("manifests/halb.manifest.json")));  // skipped, never removed
}

// A missing manifests directory counts as one without backups and not as an error.
TEST_F(CatalogStoreTest, RebuildWithoutManifestsDirectoryWritesAnEmptyList) {
  std::filesystem::remove_all(dir_.file("manifests"));
  auto repo = open();
  auto catalog = repo->RebuildCatalog(ctx_);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_TRUE(catalog->Entries.empty());
  // The list is written as an empty array, neither left out nor null.
  EXPECT_NE(catalogFile().find("\"entries\": [],"), std::string::npos);
}

// Starts with b-2 at 12 and b-1 at 10. Adding b-3 at 11 puts it between them; replacing b-1 with a
// version at 13 moves that row from the end to the front, which gives b-1, b-2, b-3.
TEST_F(CatalogStoreTest, AppendReplacesOrAddsAndKeepsOrder) {
  const Manifest first = backup("b-1", 10);
  backup("b-2", 12);
  auto repo = open();
  ASSERT_TRUE(repo->RebuildCatalog(ctx_));

  Manifest newer = buildManifest("b-3", {{"/n", {"neu"}}});
  newer.CompletedAt = at(11);
  testsupport::sealManifest(newer);
  // As an import does: the manifest file first, then the catalog.
  testsupport::writeManifestFile(dir_.path(), newer);
  ASSERT_TRUE(repo->appendToCatalog(newer));
  Manifest changed = first;
  changed.CompletedAt = at(13);
  testsupport::sealManifest(changed);
  // The changed manifest is not written to disk, so the new row can come only from the manifest
  // passed in; the hash compared below shows that it does.
  ASSERT_TRUE(repo->appendToCatalog(changed));

  auto written = decodeCatalog(catalogFile());
  ASSERT_TRUE(written);
  EXPECT_EQ(ids(*written), (std::vector<std::string>{"b-1", "b-2", "b-3"}));
  EXPECT_EQ(written->Entries[0].ManifestHash, changed.ContentHash);
  EXPECT_FALSE(written->RebuiltFromManifests);
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();  // no rebuild for the backup being appended
}

// Rows go only all together, only those named, and only while the handle's
// own lock is still in place; the manifests are not touched.
TEST_F(CatalogStoreTest, RemoveDropsTheNamedRowsOnlyUnderTheHandlesOwnLock) {
  backup("b-1", 10);
  backup("b-2", 12);
  backup("b-3", 14);
  // Removing rows needs the exclusive mode; the shared handle further down is refused.
  auto repo = openRepository(OpenMode::Exclusive);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->RebuildCatalog(ctx_));
  const std::string before = catalogFile();

  // One name without a row makes the whole call fail, so b-2 stays although it is listed.
  Status unknown = repo->removeFromCatalog(ctx_, {"b-2", "nirgends"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "der katalog wurde nicht geändert: er nennt nicht mehr jedes der zu entfernenden backups");
  EXPECT_EQ(catalogFile(), before);

  // The lock file at the path is another one now.
  const std::string lock = repo->lockPath();
  // The original lock file is moved aside and a different file takes its path. The handle has to
  // notice that the file there is no longer its own, not merely that some file exists.
  std::filesystem::rename(lock, lock + ".weg");
  testsupport::writeFile(lock, "{}");
  Status lost = repo->removeFromCatalog(ctx_, {"b-2"});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrLockLost)) << lost.error().Message();
  EXPECT_EQ(catalogFile(), before);
  // Puts the original lock file back over the substitute, so that the removal below runs under the
  // handle's own lock again.
  std::filesystem::rename(lock + ".weg", lock);

  // A shared handle is refused even while the exclusive one is open beside it.
  auto reader = open();
  EXPECT_FALSE(reader->removeFromCatalog(ctx_, {"b-2"}));
  EXPECT_EQ(catalogFile(), before);

  // A name given twice counts once and is no error.
  ASSERT_TRUE(repo->removeFromCatalog(ctx_, {"b-2", "b-2"}));
  auto written = decodeCatalog(catalogFile());
  ASSERT_TRUE(written);
  EXPECT_EQ(ids(*written), (std::vector<std::string>{"b-3", "b-1"}));
  EXPECT_FALSE(written->RebuiltFromManifests);
  EXPECT_TRUE(testsupport::exists(repo->manifestPath("b-2")));
  EXPECT_TRUE(repo->Close());
}

// A load compares the catalog's backups with the manifest names and heals it
// only when a rebuild would change it; what it remembers survives the healing.
TEST_F(CatalogStoreTest, ALoadHealsACatalogThatDisagreesWithTheManifests) {
  backup("b-1", 10);
  backup("b-2", 11);
  testsupport::writeRawManifestFile(dir_.path(), "kaputt", "{");
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  const std::string rebuilt = catalogFile();
  {
    FaultyFileSystem fs;
    // Counting starts with the opening of the handle, which is why the descriptor is among the
    // three reads. b-1 and b-2 are compared by name without opening their manifests.
    auto counted = open(fs);
    ASSERT_TRUE(counted->Catalog(ctx_));
    // The descriptor, the catalog and the manifest it skipped, to see whether
    // it reads now: no other manifest is read.
    EXPECT_EQ(fs.Count(FsOp::kReadFile), 3);
    EXPECT_EQ(catalogFile(), rebuilt);
  }

  // Makes the catalog wrong in both directions at once: b-1 has a row but no manifest, b-3 a
  // manifest but no row. The warning below therefore counts one of each.
  std::filesystem::remove(dir_.file("manifests/b-1.manifest.json"));
  backup("b-3", 12);
  auto catalog = open()->Catalog(ctx_);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"b-3", "b-2"}));
  EXPECT_EQ(catalog->SkippedManifests, std::vector<std::string>{"kaputt"});
  // A load that heals remembers the vanished backup by name, in the result and in the file.
  EXPECT_EQ(catalog->MissingManifests, std::vector<std::string>{"b-1"});
  EXPECT_NE(log().find("level=WARN msg=\"der katalog stimmt nicht mit den manifesten überein und wird neu "
                       "aufgebaut\" service=brakmor-repo component=repository manifeste_ohne_eintrag=1 "
                       "eintraege_ohne_manifest=1\n"),
            std::string::npos)
      << log();
  auto written = decodeCatalog(catalogFile());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->MissingManifests, std::vector<std::string>{"b-1"});

  // An explicit rebuild forgets the missing; a backup that comes back is
  // missing no more.
  backup("b-1", 10);
  catalog = open()->Catalog(ctx_);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"b-3", "b-2", "b-1"}));
  EXPECT_TRUE(catalog->MissingManifests.empty());
  // With b-3 gone, a load would list it as missing. The explicit rebuild goes by the manifests
  // alone, and the empty list is then left out of the file altogether.
  std::filesystem::remove(dir_.file("manifests/b-3.manifest.json"));
  catalog = open()->RebuildCatalog(ctx_);
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->MissingManifests.empty());
  EXPECT_EQ(catalogFile().find("missing_manifests"), std::string::npos);
}

// A row the catalog holds twice makes the load heal, whatever the order of
// the names: descending (latest first), ascending or neither. Names in
// either order without a repeat agree with the folder as they are.
TEST_F(CatalogStoreTest, ARowHeldTwiceIsFoundInAnyOrderOfTheNames) {
  backup("b-1", 10);
  backup("b-2", 11);
  backup("b-3", 12);
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  Result<Catalog> rebuilt = decodeCatalog(catalogFile());
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(ids(*rebuilt), (std::vector<std::string>{"b-3", "b-2", "b-1"}));
  for (const bool latestFirst : {true, false}) {
    Catalog plain = *rebuilt;
    // Drops the recorded state of the manifests folder, so that the load has the names themselves
    // to go by.
    plain.ManifestFolder.reset();
    if (!latestFirst) std::reverse(plain.Entries.begin(), plain.Entries.end());
    Result<std::string> bytes = encodeCatalog(plain);
    ASSERT_TRUE(bytes);
    testsupport::writeFile(dir_.file("indexes/catalog.json"), *bytes);
    // The log runs on over all rounds, so just the part added by this load is searched.
    const std::size_t logged = log().size();
    ASSERT_TRUE(open()->Catalog(ctx_));
    EXPECT_EQ(log().substr(logged).find("neu aufgebaut"), std::string::npos) << log().substr(logged);
    // For the ascending order the test asks only that no rebuild is logged; it leaves open whether
    // the file changes.
    if (latestFirst) {
      EXPECT_EQ(catalogFile(), *bytes);
    }
  }
  // Indices into the rebuilt rows, where 0 is b-3, 1 is b-2 and 2 is b-1. The first order descends
  // and the second ascends, each with the repeat side by side; the third gives b-2, b-3, b-2, b-1,
  // where comparing neighbours would not find it.
  const std::vector<std::vector<int>> orders = {{0, 1, 1, 2}, {2, 2, 1, 0}, {1, 0, 1, 2}};
  for (const std::vector<int>& order : orders) {
    Catalog doubled = *rebuilt;
    doubled.ManifestFolder.reset();
    doubled.Entries.clear();
    std::string named;
    for (const int i : order) {
      doubled.Entries.push_back(rebuilt->Entries[static_cast<std::size_t>(i)]);
      named += rebuilt->Entries[static_cast<std::size_t>(i)].BackupID + " ";
    }
    SCOPED_TRACE(named);
    Result<std::string> bytes = encodeCatalog(doubled);
    ASSERT_TRUE(bytes);
    testsupport::writeFile(dir_.file("indexes/catalog.json"), *bytes);
    Result<Catalog> loaded = open()->Catalog(ctx_);
    ASSERT_TRUE(loaded);
    // Healing leaves each backup once, in the usual order, whichever row was doubled.
    EXPECT_EQ(ids(*loaded), (std::vector<std::string>{"b-3", "b-2", "b-1"}));
  }
}

// A manifest that cannot be read this time (no descriptor left, access
// denied, an I/O error) is neither taken in nor recorded as damaged: the
// healing load keeps what the catalog knew of it, writes nothing, and the
// next load that can read it heals for good.
TEST_F(CatalogStoreTest, AHealingLoadNeverRecordsAnUnreadableManifestAsDamaged) {
  for (const int cause : {EMFILE, EACCES, EIO}) {
    SCOPED_TRACE(cause);
    // Each cause starts with an empty folder. The rebuild below then also drops the b-3 that the
    // previous round had healed into the catalog.
    std::filesystem::remove_all(dir_.file("manifests"));
    backup("b-1", 10);
    backup("b-2", 11);
    ASSERT_TRUE(open()->RebuildCatalog(ctx_));
    backup("b-3", 12);  // not yet in the catalog
    const std::string stale = catalogFile();
    {
      FaultyFileSystem fs;
      // The two unreadable manifests differ in what the catalog knows: b-1 has a row that can be
      // kept, b-3 has none and so has to be absent from the result.
      fs.FailPath(FsOp::kReadFile, dir_.file("manifests/b-1.manifest.json"), cause);
      fs.FailPath(FsOp::kReadFile, dir_.file("manifests/b-3.manifest.json"), cause);
      restartLog({.level = "warn"});
      auto catalog = open(fs)->Catalog(ctx_);
      ASSERT_TRUE(catalog) << catalog.error().Message();
      EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"b-2", "b-1"}));  // b-1 as the catalog knew it
      EXPECT_TRUE(catalog->SkippedManifests.empty());
      // The returned list is partly old knowledge, so it must not replace the file; the unchanged
      // file still lacks b-3, which is what makes the next load heal.
      EXPECT_EQ(catalogFile(), stale);
      const std::string text = log();
      EXPECT_NE(text.find("msg=\"ein manifest konnte beim wiederaufbau nicht gelesen werden und wird beim nächsten "
                          "lesen erneut versucht\" service=brakmor-repo component=repository backup_id=b-3 error="),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("msg=\"der katalog bleibt unverändert, bis jedes manifest gelesen werden kann\" "
                          "service=brakmor-repo component=repository nicht_gelesene_manifeste=2\n"),
                std::string::npos)
          << text;
    }
    // This handle uses the ordinary file system, where all three manifests can be read again.
    auto healed = open()->Catalog(ctx_);
    ASSERT_TRUE(healed);
    EXPECT_EQ(ids(*healed), (std::vector<std::string>{"b-3", "b-2", "b-1"}));
    auto written = decodeCatalog(catalogFile());
    ASSERT_TRUE(written);
    EXPECT_EQ(ids(*written), (std::vector<std::string>{"b-3", "b-2", "b-1"}));
    EXPECT_TRUE(written->SkippedManifests.empty());
  }
  // Without a catalog file there is nothing to keep: the readable backups are
  // listed and no file is written until every manifest can be read.
  std::filesystem::remove(dir_.file("indexes/catalog.json"));
  // The manifests b-1 to b-3 of the last round are still on disk. With no catalog to fall back on,
  // the unreadable b-2 is simply absent from the list.
  FaultyFileSystem fs;
  fs.FailPath(FsOp::kReadFile, dir_.file("manifests/b-2.manifest.json"), EMFILE);
  auto catalog = open(fs)->Catalog(ctx_);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"b-3", "b-1"}));
  EXPECT_FALSE(testsupport::exists(dir_.file("indexes/catalog.json")));
}

// A catalog from a release that recorded an unreadable manifest as skipped:
// once the manifest reads and verifies, the next load takes it in; one that
// is still damaged changes nothing.
TEST_F(CatalogStoreTest, AManifestSkippedThoughItVerifiesIsTakenInByTheNextLoad) {
  backup("b-1", 10);
  testsupport::writeRawManifestFile(dir_.path(), "kaputt", "{");
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  const std::string damagedOnly = catalogFile();
  restartLog({.level = "warn"});
  // The load tries the damaged manifest again, finds it still damaged and therefore neither
  // rewrites the catalog nor warns.
  ASSERT_TRUE(open()->Catalog(ctx_));
  EXPECT_EQ(catalogFile(), damagedOnly);
  EXPECT_EQ(log(), "");

  backup("b-2", 11);
  auto stale = decodeCatalog(catalogFile());
  ASSERT_TRUE(stale);
  // The decoded catalog has a row for b-1 alone. Naming b-2 as skipped accounts for its manifest,
  // so the load can discover it only by trying the skipped manifests again.
  stale->SkippedManifests = {"b-2", "kaputt"};
  ASSERT_TRUE(writeCatalog(*open(), *stale));
  auto catalog = open()->Catalog(ctx_);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"b-2", "b-1"}));
  EXPECT_EQ(catalog->SkippedManifests, std::vector<std::string>{"kaputt"});
  EXPECT_EQ(ids(*decodeCatalog(catalogFile())), (std::vector<std::string>{"b-2", "b-1"}));
  EXPECT_NE(log().find("level=WARN msg=\"ein übersprungenes manifest ist jetzt lesbar; der katalog wird neu "
                       "aufgebaut\" service=brakmor-repo component=repository backup_id=b-2\n"),
            std::string::npos)
      << log();
}

// The blocks share one repository, and each sets the catalog file up for itself where it depends
// on it.
TEST_F(CatalogStoreTest, FailuresOfReadingAndWritingAreReported) {
  backup("b-1", 10);
  const std::string catalogPath = dir_.file("indexes/catalog.json");
  {
    FaultyFileSystem fs;
    // A catalog that exists but cannot be read is no missing one: the load reports the error and
    // does not heal.
    fs.FailPath(FsOp::kReadFile, catalogPath, EACCES);
    auto repo = open(fs);
    auto catalog = repo->Catalog(ctx_);
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().Message(),
              "der katalog konnte nicht gelesen werden: read " + catalogPath + ": permission denied");
    EXPECT_EQ(fs.Count(FsOp::kListDirectory), 0);  // no rebuild
  }
  {
    // A reader that heals but cannot write back still gets the healed catalog.
    std::filesystem::remove(catalogPath);
    FaultyFileSystem fs;
    // The catalog is written through a temporary file in its own directory, so failing that step
    // stops the write while reading still works.
    fs.FailPath(FsOp::kCreateTemporary, dir_.file("indexes"), EROFS);
    auto repo = open(fs);
    auto catalog = repo->Catalog(ctx_);
    ASSERT_TRUE(catalog) << catalog.error().Message();
    EXPECT_EQ(ids(*catalog), std::vector<std::string>{"b-1"});
    EXPECT_FALSE(testsupport::exists(catalogPath));
    EXPECT_NE(log().find("level=WARN msg=\"der geheilte katalog konnte nicht abgelegt werden und wird beim nächsten "
                         "lesen erneut geschrieben\" service=brakmor-repo component=repository error=\"der katalog "
                         "konnte nicht geschrieben werden: die temporäre datei konnte nicht angelegt werden: "),
              std::string::npos)
        << log();
    // A rebuild on request reports it.
    auto rebuilt = repo->RebuildCatalog(ctx_);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().Message().rfind("der katalog konnte nicht geschrieben werden: ", 0), 0u)
        << rebuilt.error().Message();
  }
  {
    // A manifest that cannot be read is not damaged: a rebuild on request
    // fails and leaves the file as it was.
    ASSERT_TRUE(open()->RebuildCatalog(ctx_));
    const std::string before = catalogFile();
    FaultyFileSystem fs;
    fs.FailPath(FsOp::kReadFile, dir_.file("manifests/b-1.manifest.json"), EACCES);
    auto repo = open(fs);
    // Unlike a load that heals, which returns what it can, the explicit rebuild gives up at the
    // manifest it cannot read and names the backup and the cause.
    auto catalog = repo->RebuildCatalog(ctx_);
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().Message(),
              "der katalog wurde nicht neu aufgebaut: das manifest von b-1 konnte nicht "
              "gelesen werden: read " +
                  dir_.file("manifests/b-1.manifest.json") + ": permission denied");
    EXPECT_EQ(catalogFile(), before);
  }
  {
    Context cancelled;
    cancelled.Cancel();
    // With the file removed beforehand, a write by the cancelled rebuild would show as a file that
    // exists.
    std::filesystem::remove(catalogPath);
    auto repo = open();
    auto catalog = repo->RebuildCatalog(cancelled);
    ASSERT_FALSE(catalog);
    EXPECT_TRUE(catalog.error().Is(ErrCanceled));
    EXPECT_FALSE(testsupport::exists(catalogPath));
  }
}

}  // namespace
}  // namespace brakmor::store
