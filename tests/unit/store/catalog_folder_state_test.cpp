// The manifest folder's stamp in the catalog: a load that can prove the
// folder unchanged does not list it, and every change of the folder, also one
// the stamp cannot show because it fell within the same tick, is found as a
// load without the record finds it. The stamps and the clock are the test's.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/catalog.h"
#include "store/layout.h"
#include "store/local_repository.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FsOp;
using std::chrono::milliseconds;

Instant at(int hour) { return Instant::FromCivil(CivilTime{.year = 2024, .month = 3, .day = 7, .hour = hour}, 0); }

// Nanoseconds since the Unix epoch of an instant of the test's clock.
int64_t nanos(const Instant& instant) { return instant.UnixSeconds() * 1'000'000'000 + instant.Nanosecond(); }

class CatalogFolderStateTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(createRepository());
    manifests_ = dir_.file(std::string(kManifestsDirectory));
    // The folder last changed a second before the clock's reading.
    stamp_.device = 2049;
    stamp_.inode = 77;
    stamp_.size = 4096;
    stamp_.modifiedNanoseconds = nanos(clock_) - 1'000'000'000;
    stamp_.changedNanoseconds = stamp_.modifiedNanoseconds;
    stamp_.granularity = milliseconds(10);
    trust(true);
  }

  // Whether the seam vouches for the manifest folder's times (with stamp_).
  void trust(bool trusted) {
    if (!trusted) {
      fs_.StampDirectoriesWith(nullptr);
      return;
    }
    fs_.StampDirectoriesWith([this](const std::string& path) -> std::optional<io::DirectoryStamp> {
      if (path != manifests_) return std::nullopt;
      return stamp_;
    });
  }

  std::unique_ptr<LocalRepository> open() {
    return handle(descriptor_, [this] { return clock_; });
  }

  Manifest backup(const std::string& id, int hour) {
    Manifest m = testsupport::buildManifest(id, {{"/daten/" + id, {"inhalt " + id}}});
    m.CompletedAt = at(hour);
    testsupport::sealManifest(m);
    testsupport::storeChunk(root_, "inhalt " + id);
    testsupport::writeManifestFile(root_, m);
    return m;
  }
  std::string manifestFile(const std::string& id) const { return manifests_ + "/" + id + kManifestSuffix.data(); }
  std::string catalogFile() const { return testsupport::readFile(dir_.file("indexes/catalog.json")).value_or(""); }
  void writeCatalogFile(const std::string& bytes) { testsupport::writeFile(dir_.file("indexes/catalog.json"), bytes); }
  int listingsOfManifests() const {
    int count = 0;
    for (const std::string& path : fs_.PathsOf(FsOp::kListDirectory)) count += path == manifests_ ? 1 : 0;
    return count;
  }

  // What a load gives and leaves: the catalog's names, the log and the file,
  // with the folder's record taken out (a load through a seam that vouches
  // for nothing records none).
  struct Outcome {
    std::vector<std::string> ids;
    std::vector<std::string> skipped;
    std::vector<std::string> missing;
    std::string log;
    std::string file;
    bool operator==(const Outcome&) const = default;
  };
  Outcome load() {
    restartLog({.level = "warn"});
    Result<Catalog> catalog = open()->Catalog(ctx_);
    EXPECT_TRUE(catalog) << catalog.error().Message();
    Outcome outcome;
    if (!catalog) return outcome;
    for (const CatalogEntry& e : catalog->Entries) outcome.ids.push_back(e.BackupID);
    outcome.skipped = catalog->SkippedManifests;
    outcome.missing = catalog->MissingManifests;
    outcome.log = log();
    Result<Catalog> written = decodeCatalog(catalogFile());
    EXPECT_TRUE(written);
    if (!written) return outcome;
    written->ManifestFolder.reset();
    Result<std::string> encoded = encodeCatalog(*written);
    EXPECT_TRUE(encoded);
    if (encoded) outcome.file = *encoded;
    return outcome;
  }

  std::string manifests_;
  Instant clock_ = Instant::FromUnix(1'800'000'000, 500'000'000);
  io::DirectoryStamp stamp_;
};

TEST_F(CatalogFolderStateTest, ARebuildRecordsTheStampTakenBeforeItsListing) {
  backup("b-1", 10);
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  Result<Catalog> written = decodeCatalog(catalogFile());
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->ManifestFolder.has_value());
  const ManifestFolderState& state = *written->ManifestFolder;
  EXPECT_EQ(state.Device, 2049);
  EXPECT_EQ(state.Inode, 77);
  EXPECT_EQ(state.Size, 4096);
  EXPECT_EQ(state.ModifiedNanoseconds, stamp_.modifiedNanoseconds);
  EXPECT_EQ(state.ChangedNanoseconds, stamp_.changedNanoseconds);
  EXPECT_EQ(state.TakenAt, clock_);
  // The stamp comes first, then the listing it vouches for.
  const std::vector<io::FsCall> calls = fs_.Calls();
  const auto stamped =
      std::find_if(calls.begin(), calls.end(), [](const io::FsCall& c) { return c.op == FsOp::kDirectoryStamp; });
  const auto listed = std::find_if(calls.begin(), calls.end(), [&](const io::FsCall& c) {
    return c.op == FsOp::kListDirectory && c.path == manifests_;
  });
  ASSERT_NE(stamped, calls.end());
  ASSERT_NE(listed, calls.end());
  EXPECT_LT(stamped - calls.begin(), listed - calls.begin());
}

TEST_F(CatalogFolderStateTest, AnUnchangedFolderIsNotListedAgain) {
  backup("b-1", 10);
  backup("b-2", 11);
  testsupport::writeRawManifestFile(root_, "kaputt", "{");
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  const std::string rebuilt = catalogFile();
  clock_ = Instant::FromUnix(clock_.UnixSeconds() + 60, 0);
  fs_.ClearCalls();
  const Outcome outcome = load();
  EXPECT_EQ(listingsOfManifests(), 0);
  EXPECT_EQ(fs_.Count(FsOp::kDirectoryStamp), 1);
  EXPECT_EQ(outcome.ids, (std::vector<std::string>{"b-2", "b-1"}));
  EXPECT_EQ(outcome.skipped, std::vector<std::string>{"kaputt"});
  EXPECT_EQ(outcome.log, "");
  EXPECT_EQ(catalogFile(), rebuilt);

  // A skipped manifest that reads now is still taken in, without a listing.
  const Manifest fixed = backup("kaputt", 9);
  fs_.ClearCalls();
  const Outcome healed = load();
  EXPECT_EQ(healed.ids, (std::vector<std::string>{"b-2", "b-1", "kaputt"}));
  EXPECT_TRUE(healed.skipped.empty());
  EXPECT_NE(healed.log.find("ein übersprungenes manifest ist jetzt lesbar"), std::string::npos) << healed.log;
}

// Every way to change the folder behind the catalog's back, made while the
// stamp stays as recorded: a change in the tick of the recorded times, which
// the stamp cannot show, and one the stamp does show. Either load heals
// exactly as a load without the record does.
TEST_F(CatalogFolderStateTest, EveryChangeOfTheFolderIsFoundAsWithoutTheRecord) {
  struct Change {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"add", [&] { backup("b-neu", 12); }},
      {"remove", [&] { std::filesystem::remove(manifestFile("b-1")); }},
      {"rename", [&] { std::filesystem::rename(manifestFile("b-1"), manifestFile("b-umbenannt")); }},
      {"replace", [&] { std::filesystem::rename(manifestFile("kaputt"), manifestFile("b-2")); }},
      {"damaged one added", [&] { testsupport::writeRawManifestFile(root_, "b-kaputt", "{"); }},
      {"touch with an old time",
       [&] {
         std::filesystem::last_write_time(manifests_,
                                          std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
       }},
  };
  // How the stamp looks at the next load: as recorded (with the recorded
  // times within one tick of the stat) or moved by the change.
  struct Sighting {
    std::string name;
    bool racy;
    std::function<void(io::DirectoryStamp&)> move;
  };
  const std::vector<Sighting> sightings = {
      {"same tick", true, [](io::DirectoryStamp&) {}},
      {"modified", false, [](io::DirectoryStamp& s) { s.modifiedNanoseconds -= 1; }},
      {"changed", false, [](io::DirectoryStamp& s) { s.changedNanoseconds += 1; }},
      {"inode", false, [](io::DirectoryStamp& s) { s.inode += 1; }},
      {"device", false, [](io::DirectoryStamp& s) { s.device += 1; }},
      {"size", false, [](io::DirectoryStamp& s) { s.size += 4096; }},
  };
  for (const Change& change : changes) {
    for (const Sighting& sighting : sightings) {
      SCOPED_TRACE(change.name + ", " + sighting.name);
      std::filesystem::remove_all(manifests_);
      std::filesystem::create_directory(manifests_);
      backup("b-1", 10);
      backup("b-2", 11);
      testsupport::writeRawManifestFile(root_, "kaputt", "{");
      const io::DirectoryStamp recorded = stamp_;
      if (sighting.racy) {
        // The folder's last change 5 ms before the stat: within the tick.
        stamp_.changedNanoseconds = nanos(clock_) - 5'000'000;
        stamp_.modifiedNanoseconds = stamp_.changedNanoseconds;
      }
      trust(true);
      ASSERT_TRUE(open()->RebuildCatalog(ctx_));
      const std::string before = catalogFile();
      change.make();
      sighting.move(stamp_);
      clock_ = Instant::FromUnix(clock_.UnixSeconds() + 60, 0);
      fs_.ClearCalls();
      const Outcome stamped = load();
      const int stampedListings = listingsOfManifests();

      writeCatalogFile(before);
      trust(false);
      fs_.ClearCalls();
      const Outcome unstamped = load();
      EXPECT_EQ(stamped, unstamped);
      // Listed as often: to compare, and again to rebuild where it heals.
      EXPECT_GE(stampedListings, 1);
      EXPECT_EQ(stampedListings, listingsOfManifests());
      stamp_ = recorded;
    }
  }
}

TEST_F(CatalogFolderStateTest, WhereTheFolderCannotVouchEveryLoadLists) {
  backup("b-1", 10);
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  const std::string recorded = catalogFile();
  ASSERT_NE(recorded.find("\"manifest_folder\""), std::string::npos);
  clock_ = Instant::FromUnix(clock_.UnixSeconds() + 60, 0);
  const struct {
    std::string name;
    std::function<void()> set;
  } cases[] = {
      {"an untrusted file system", [&] { trust(false); }},
      {"a stamp that fails", [&] { fs_.FailPath(FsOp::kDirectoryStamp, manifests_, EIO); }},
      {"a clock before the recorded reading", [&] { clock_ = Instant::FromUnix(clock_.UnixSeconds() - 3600, 0); }},
      {"a granularity as coarse as the distance", [&] { stamp_.granularity = std::chrono::seconds(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeCatalogFile(recorded);
    c.set();
    fs_.ClearCalls();
    const Outcome outcome = load();
    EXPECT_EQ(listingsOfManifests(), 1);
    EXPECT_EQ(outcome.ids, std::vector<std::string>{"b-1"});
    EXPECT_EQ(catalogFile(), recorded);
    fs_.ClearFaults();
    trust(true);
    stamp_.granularity = milliseconds(10);
    clock_ = Instant::FromUnix(1'800'000'060, 0);
  }

  // Untrusted, a rebuild records nothing, and the catalog's bytes are those
  // of a catalog without the member.
  trust(false);
  Result<Catalog> rebuilt = open()->RebuildCatalog(ctx_);
  ASSERT_TRUE(rebuilt);
  EXPECT_FALSE(rebuilt->ManifestFolder.has_value());
  EXPECT_EQ(catalogFile().find("manifest_folder"), std::string::npos);
  Result<std::string> encoded = encodeCatalog(*rebuilt);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(catalogFile(), *encoded);
}

TEST_F(CatalogFolderStateTest, AnImportIntoAnUnchangedFolderSkipsItsListingAndRecordsNothing) {
  backup("b-1", 10);
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  const std::string recorded = catalogFile();
  clock_ = Instant::FromUnix(clock_.UnixSeconds() + 60, 0);
  for (const bool unchanged : {true, false}) {
    SCOPED_TRACE(unchanged ? "unchanged" : "changed before the import");
    writeCatalogFile(recorded);
    std::filesystem::remove(manifestFile("b-2"));
    io::DirectoryStamp before = stamp_;
    if (!unchanged) before.changedNanoseconds += 1'000'000;
    const Manifest arriving = backup("b-2", 11);
    fs_.ClearCalls();
    auto repo = open();
    ASSERT_TRUE(repo->appendToCatalog(arriving, before));
    EXPECT_EQ(listingsOfManifests(), unchanged ? 0 : 1);
    Result<Catalog> written = decodeCatalog(catalogFile());
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->ManifestFolder.has_value());
    std::vector<std::string> ids;
    for (const CatalogEntry& e : written->Entries) ids.push_back(e.BackupID);
    EXPECT_EQ(ids, (std::vector<std::string>{"b-2", "b-1"}));
    // The next load lists, whatever the folder's stamp says.
    fs_.ClearCalls();
    load();
    EXPECT_EQ(listingsOfManifests(), 1);
  }
}

TEST_F(CatalogFolderStateTest, RemovingRowsDropsTheRecord) {
  backup("b-1", 10);
  backup("b-2", 11);
  ASSERT_TRUE(open()->RebuildCatalog(ctx_));
  auto repo = openRepository(OpenMode::Exclusive, fs_);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->removeFromCatalog(ctx_, {"b-1"}));
  ASSERT_TRUE(repo->Close());
  Result<Catalog> written = decodeCatalog(catalogFile());
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->ManifestFolder.has_value());
  // The manifest is still there: the next load finds it (a listing to
  // compare, one to rebuild), the stamp unchanged.
  fs_.ClearCalls();
  const Outcome outcome = load();
  EXPECT_EQ(listingsOfManifests(), 2);
  EXPECT_EQ(outcome.ids, (std::vector<std::string>{"b-2", "b-1"}));
}

TEST(ManifestFolderState, TheRuleOfTheTick) {
  ManifestFolderState recorded;
  recorded.Device = 1;
  recorded.Inode = 2;
  recorded.Size = 3;
  recorded.TakenAt = Instant::FromUnix(1'800'000'000, 0);
  const int64_t taken = 1'800'000'000LL * 1'000'000'000;
  io::DirectoryStamp stamp;
  stamp.device = 1;
  stamp.inode = 2;
  stamp.size = 3;
  stamp.granularity = milliseconds(100);
  const Instant later = Instant::FromUnix(1'800'000'100, 0);
  const struct {
    int64_t modified;
    int64_t changed;
    bool unchanged;
  } cases[] = {
      {taken - 100'000'001, taken - 100'000'001, true},
      {taken - 100'000'000, taken - 100'000'001, false},  // exactly one tick: doubt
      {taken - 100'000'001, taken - 100'000'000, false},
      {taken - 1, taken - 1, false},
      {taken + 5'000'000'000, taken - 200'000'000, false},  // a modification time ahead
      {INT64_MAX, INT64_MAX, false},                        // no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.modified - taken) + " " + std::to_string(c.changed - taken));
    recorded.ModifiedNanoseconds = c.modified;
    recorded.ChangedNanoseconds = c.changed;
    stamp.modifiedNanoseconds = c.modified;
    stamp.changedNanoseconds = c.changed;
    EXPECT_EQ(manifestFolderUnchanged(recorded, stamp, later), c.unchanged);
  }
  EXPECT_FALSE(manifestFolderUnchanged(recorded, std::nullopt, later));
  stamp.device = static_cast<uint64_t>(INT64_MAX) + 1;
  EXPECT_FALSE(manifestFolderState(stamp, later).has_value());
}

}  // namespace
}  // namespace brakmor::store
