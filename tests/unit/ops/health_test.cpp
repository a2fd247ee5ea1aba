/*
 * Tests how a health check boils the state of a repository down to one status, one message and one
 * recommended action. The small helpers are tested on literal values, the check itself on a
 * repository on disk. There a LocalRepository calls through FixedCapacityFileSystem, which can fix
 * the volume's figures, into the fixture's faulty file system, which fails chosen calls and
 * records them. A test sets faults, figures and descriptor first and then calls check(). That call
 * clears the record, so counts read afterwards belong to the latest check alone.
 */
#include "ops/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "ops/capacity.h"
#include "store/catalog.h"
#include "store/local_repository.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::ops {
using namespace store;  // the operations are tested on real stores

namespace {

using io::FaultyFileSystem;
using io::FsOp;

namespace stdfs = std::filesystem;

// The expected texts are spelled out here instead of being taken from the code under test, so a
// changed wording fails a test. This one goes with a volume at 90 % or more, the next with one
// from 80 % up to that bound.
const std::string kFullAction = "Aufbewahrungsdauer verkürzen, verwaiste Chunks bereinigen oder Speicher erweitern.";
const std::string kFillingAction = "Kapazitätsentwicklung beobachten und Speichererweiterung einplanen.";
// Expected whichever step of the write probe fails: creating the file, flushing its directory,
// removing it, or finding no metadata directory at all.
const std::string kUnwritable = "Das Repository kann nicht beschrieben werden.";
const std::string kUnwritableAction = "Freien Speicherplatz, Zugriffsrechte und Zustand des Datenträgers prüfen.";

// Passes every call to the faulty seam, except that the capacity query
// answers with fixed figures when some are set: no volume here is 85 % full.
class FixedCapacityFileSystem final : public io::FileSystem {
 public:
  // Keeps a reference, so the inner file system must outlive this one.
  explicit FixedCapacityFileSystem(io::FileSystem& inner) : inner_(inner) {}
  // Total bytes first, available bytes second. While empty, the inner file system's own answer
  // passes through.
  std::optional<io::Capacity> figures;

  Result<std::unique_ptr<io::File>> OpenForReading(const std::string& p) override { return inner_.OpenForReading(p); }
  Result<std::unique_ptr<io::File>> OpenRegularForReading(const std::string& p) override {
    return inner_.OpenRegularForReading(p);
  }
  Result<std::unique_ptr<io::File>> OpenDirectory(const std::string& p) override { return inner_.OpenDirectory(p); }
  Result<std::unique_ptr<io::File>> CreateExclusive(const std::string& p, uint32_t m) override {
    return inner_.CreateExclusive(p, m);
  }
  Result<std::unique_ptr<io::File>> CreateTemporary(const std::string& d, std::string_view p) override {
    return inner_.CreateTemporary(d, p);
  }
  Status Rename(const std::string& from, const std::string& to) override { return inner_.Rename(from, to); }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return inner_.RenameNoReplace(from, to);
  }
  Status Remove(const std::string& p) override { return inner_.Remove(p); }
  Status RemoveDirectory(const std::string& p) override { return inner_.RemoveDirectory(p); }
  Status MakeDirectory(const std::string& p, uint32_t m) override { return inner_.MakeDirectory(p, m); }
  Result<io::FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  Result<io::FileInfo> StatNoFollow(const std::string& p) override { return inner_.StatNoFollow(p); }
  Result<std::vector<io::DirectoryEntry>> ListDirectory(const std::string& p) override {
    return inner_.ListDirectory(p);
  }
  Result<std::string> ReadFile(const std::string& p) override { return inner_.ReadFile(p); }
  Result<io::Capacity> CapacityOf(const std::string& p) override {
    Result<io::Capacity> real = inner_.CapacityOf(p);  // counted and faulted by the inner seam
    // An error of the inner query wins over the fixed figures, so a test can set both and still
    // see the failure.
    if (!real || !figures) return real;
    return *figures;
  }
  Result<std::string> WorkingDirectory() override { return inner_.WorkingDirectory(); }
  // As a file system that takes the request to set the attribute and keeps
  // nothing: the set succeeds, the attribute is never there.
  bool attributeIgnored = false;
  Result<bool> IsImmutable(const std::string& p) override { return inner_.IsImmutable(p); }
  Status SetImmutable(const std::string& p, bool immutable) override {
    // Returns before the inner seam, so this call is neither recorded nor failed there.
    // IsImmutable still asks the inner seam, which is how reading back shows that the attribute
    // was not kept.
    if (attributeIgnored) return Ok();
    return inner_.SetImmutable(p, immutable);
  }

 private:
  io::FileSystem& inner_;
};

TEST(HealthCapacity, ThresholdsAreInclusiveAndNotANumberIsHealthy) {
  struct Case {
    double percentage;
    std::string status, message, action;
  };
  // The bounds are compared before rounding: 89.99 is still a warning although its message already
  // prints 90.0, and 79.99 is still healthy although it would print as 80.0.
  const Case cases[] = {
      {79.99, "healthy", "Das Repository ist einsatzbereit.", ""},
      {80.0, "warning", "Das Repository ist zu 80.0 % belegt.", kFillingAction},
      {89.99, "warning", "Das Repository ist zu 90.0 % belegt.", kFillingAction},
      {90.0, "critical", "Das Repository ist zu 90.0 % belegt. Bald sind keine Backups mehr möglich.", kFullAction},
      {100.0, "critical", "Das Repository ist zu 100.0 % belegt. Bald sind keine Backups mehr möglich.", kFullAction},
      {std::nan(""), "healthy", "Das Repository ist einsatzbereit.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percentage);
    const HealthOutcome outcome = evaluateCapacity(c.percentage);
    EXPECT_EQ(healthStatusText(outcome.Status), c.status);
    EXPECT_EQ(outcome.Message, c.message);
    EXPECT_EQ(outcome.RecommendedAction, c.action);
  }
}

TEST(HealthCapacity, PercentageAndResponseTimeArithmetic) {
  HealthReport report;
  EXPECT_EQ(report.UsedPercentage(), 0);  // no capacity: no division
  report.CapacityBytes = 10000;
  report.UsedBytes = 7999;
  // 7999 of 10000 bytes is 79.99 %. The comparison tolerates the last bits, because 79.99 has no
  // exact binary form.
  EXPECT_DOUBLE_EQ(report.UsedPercentage(), 79.99);
  // Durations are cut down to whole microseconds, not rounded: 1999 ns is 1 µs, hence 0.001 ms.
  // Likewise 2345678 ns gives 2345 µs or 2.345 ms, and 999 ns gives 0.
  EXPECT_EQ(elapsedMilliseconds(std::chrono::nanoseconds(1999)), 0.001);
  EXPECT_EQ(elapsedMilliseconds(std::chrono::nanoseconds(2345678)), 2.345);
  EXPECT_EQ(elapsedMilliseconds(std::chrono::nanoseconds(999)), 0);
}

TEST(HealthCapacity, DiskCapacityMeasuresTheVolumeAndNamesItsFailures) {
  testsupport::TemporaryDirectory dir;
  auto real = diskCapacity(io::DefaultFileSystem(), dir.path());
  ASSERT_TRUE(real) << real.error().Message();
  // The size of the real volume is unknown here, so just the relations between the figures are
  // checked. A completely full volume with 0 bytes available is valid.
  EXPECT_GT(real->TotalBytes, 0);
  EXPECT_GE(real->AvailableBytes, 0);
  EXPECT_LE(real->AvailableBytes, real->TotalBytes);

  // The explicit length of 8 keeps the NUL byte and the letter after it in the string; without it
  // the path would end at /tmp/a. The message must show the byte in escaped form.
  auto cut = diskCapacity(io::DefaultFileSystem(), std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "der pfad \"/tmp/a\\x00b\" ist unlesbar: invalid argument");

  FaultyFileSystem faulty;
  // Fails the first capacity query on this seam. The error has to carry the system call, the path
  // and the reason.
  faulty.FailCall(FsOp::kCapacityOf, 1, EACCES);
  auto failed = diskCapacity(faulty, dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "die kapazität konnte nicht ermittelt werden: statvfs " + dir.path() + ": permission denied");

  // Wraps the same faulty seam, whose single fault was used up by the query above, so this second
  // query gets through to the fixed figures.
  FixedCapacityFileSystem huge(faulty);
  // Both figures exceed the signed 64-bit maximum of 2^63 - 1, the second by exactly one. They
  // must be held at that maximum; a plain conversion would turn them negative.
  huge.figures = io::Capacity{UINT64_MAX, uint64_t{1} << 63};
  auto clamped = diskCapacity(huge, dir.path());
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->TotalBytes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(clamped->AvailableBytes, std::numeric_limits<int64_t>::max());
}

// Records from warnings up, and a volume whose figures a test can fix.
class HealthTest : public testsupport::RepositoryFixture {
 protected:
  HealthTest() : RepositoryFixture({.level = "warn"}) {}
  void SetUp() override { createRepository(); }
  HealthReport check() {
    // Built anew for each check, so a descriptor_ changed by the test takes effect at the next
    // call. The clock stands still and runs one hour ahead of UTC, which lets a test see whether
    // the report converts the time.
    LocalRepository repo(root_, descriptor_, repositoryLogger(), capacity_,
                         [] { return Instant::FromUnix(1709826302, 0, 3600); });
    // Drops the calls recorded so far, among them those of setting up the repository. Faults set
    // before the check stay in force.
    fs_.ClearCalls();
    return Health(ctx_, repo);
  }
  // Whatever lies in metadata/ after a check.
  std::vector<std::string> metadataEntries() const {
    std::vector<std::string> names;
    // Iterating a missing directory would throw; here it counts as empty. The names come in no
    // particular order, which is enough for callers that compare with an empty list.
    if (!stdfs::is_directory(root_ + "/metadata")) return names;
    for (const auto& entry : stdfs::directory_iterator(root_ + "/metadata")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Wraps the fixture's fs_, which as a base class member is constructed before this one.
  FixedCapacityFileSystem capacity_{fs_};
};

TEST_F(HealthTest, TheFirstFailingStepDecidesTheOutcome) {
  testsupport::writeBackup(root_, "b-1", {{"/a", {"eins"}}});
  testsupport::writeBackup(root_, "b-2", {{"/b", {"zwei"}}});
  struct Numbers {
    int64_t backups, capacity, used, free;
  };
  struct Case {
    std::string name;
    io::Capacity figures;
    std::function<void()> fault;
    HealthOutcome outcome;
    Numbers numbers;
  };
  // The faults are wrapped in functions so that each is set inside the loop, after those of the
  // previous case were cleared.
  const auto none = [] {};
  const auto descriptorGone = [&] { fs_.FailPath(FsOp::kStat, root_ + "/format/repository.json", ENOENT); };
  // This fault and the next hit the same call, and the error code makes the difference: a folder
  // that may not be read degrades the repository, while a missing one means no backups yet and
  // stays healthy.
  const auto manifestsUnreadable = [&] { fs_.FailPath(FsOp::kListDirectory, root_ + "/manifests", EACCES); };
  const auto manifestsMissing = [&] { fs_.FailPath(FsOp::kListDirectory, root_ + "/manifests", ENOENT); };
  const auto readOnlyVolume = [&] { fs_.FailPath(FsOp::kCreateTemporary, root_ + "/metadata", EROFS); };
  const HealthOutcome ready{HealthStatus::Healthy, "Das Repository ist einsatzbereit.", ""};
  const HealthOutcome unwritable{HealthStatus::Critical, kUnwritable, kUnwritableAction};
  const HealthOutcome full{HealthStatus::Critical,
                           "Das Repository ist zu 95.0 % belegt. Bald sind keine Backups mehr möglich.", kFullAction};
  // Used bytes are total minus available: {1000, 200} gives 800 used, 80.0 % and a warning, {1000,
  // 50} gives 95.0 % and a critical state. Three of the four fault cases use the 95 % volume, so
  // their messages show that the failed step outranks the full volume. Size 0 counts as 0 % used.
  // Without the descriptor the figures stay 0, but with unreadable manifests the volume is still
  // measured.
  const Case cases[] = {
      {"ready", {1000, 500}, none, ready, {2, 1000, 500, 500}},
      {"filling",
       {1000, 200},
       none,
       {HealthStatus::Warning, "Das Repository ist zu 80.0 % belegt.", kFillingAction},
       {2, 1000, 800, 200}},
      {"full", {1000, 50}, none, full, {2, 1000, 950, 50}},
      {"volume of size 0", {0, 0}, none, ready, {2, 0, 0, 0}},
      {"descriptor gone",
       {1000, 50},
       descriptorGone,
       {HealthStatus::Critical, "Das Repository ist nicht erreichbar.",
        "Einbindung des Datenträgers und Zugriffsrechte prüfen."},
       {0, 0, 0, 0}},
      {"manifests unreadable",
       {1000, 50},
       manifestsUnreadable,
       {HealthStatus::Degraded, "Die Backups des Repositorys konnten nicht gelesen werden.",
        "Zugriffsrechte des Manifestverzeichnisses prüfen."},
       {0, 1000, 950, 50}},
      {"manifests missing", {1000, 500}, manifestsMissing, ready, {0, 1000, 500, 500}},
      {"read-only volume", {1000, 50}, readOnlyVolume, unwritable, {2, 1000, 950, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults last until cleared, so without this a case would also run into those of the cases
    // before it.
    fs_.ClearFaults();
    c.fault();
    capacity_.figures = c.figures;
    const HealthReport report = check();
    EXPECT_EQ(report.Status, c.outcome.Status);
    EXPECT_EQ(report.Message, c.outcome.Message);
    EXPECT_EQ(report.RecommendedAction, c.outcome.RecommendedAction);
    EXPECT_EQ(report.BackupCount, c.numbers.backups);
    EXPECT_EQ(report.CapacityBytes, c.numbers.capacity);
    EXPECT_EQ(report.UsedBytes, c.numbers.used);
    EXPECT_EQ(report.FreeBytes, c.numbers.free);
    // The same instant as the clock's, but with offset 0: the report carries UTC although the
    // clock is an hour ahead.
    EXPECT_EQ(report.CheckedAt, Instant::FromUnix(1709826302, 0));
    EXPECT_EQ(report.CheckedAt.OffsetSeconds(), 0);
    EXPECT_GE(report.ResponseTimeMilliseconds, 0);
    // The probe must be gone, or never have been made, in every case, including those that fail.
    EXPECT_EQ(metadataEntries(), std::vector<std::string>{});
  }
  // Checked once for all cases: these findings belong in the report and leave no warning or error
  // in the log.
  EXPECT_EQ(sink_->Contents(), "");
}

// The catalog remembers what the manifest folder no longer shows: a backup
// whose manifest is gone, or was skipped as damaged and is still there, is
// at risk, which weighs more than a full volume. No manifest is read.
TEST_F(HealthTest, ABackupWhoseManifestIsMissingOrDamagedIsCritical) {
  testsupport::writeBackup(root_, "b-1", {{"/a", {"eins"}}});
  testsupport::writeBackup(root_, "b-2", {{"/b", {"zwei"}}});
  // A lone brace is not valid JSON, so the rebuild below skips this file as damaged but remembers
  // its name.
  testsupport::writeRawManifestFile(root_, "c-kaputt", "{");
  // Has to run before the manifest of b-2 is removed; a rebuild afterwards would no longer know
  // that backup, and nothing would be missing.
  ASSERT_TRUE(openRepository(store::OpenMode::Shared)->RebuildCatalog(ctx_));
  stdfs::remove(root_ + "/manifests/b-2.manifest.json");
  // 95 % used, critical in itself. The message about the backups shows which of the two critical
  // findings wins.
  capacity_.figures = {1000, 50};
  restartLog({.level = "warn"});
  const HealthReport report = check();
  EXPECT_EQ(report.Status, HealthStatus::Critical);
  EXPECT_EQ(report.Message, "2 Backups sind gefährdet: ihr Manifest fehlt (1) oder ist beschädigt (1): b-2, c-kaputt.");
  EXPECT_EQ(report.RecommendedAction,
            "Integritätsprüfung (scan) ausführen und die Manifeste wiederherstellen; bis dahin keine Bereinigung "
            "ausführen.");
  // Counts the manifest files present: b-1 and the damaged c-kaputt. The removed b-2 is not among
  // them, though the message names it.
  EXPECT_EQ(report.BackupCount, 2);
  EXPECT_EQ(fs_.Count(FsOp::kReadFile), 1);  // the catalog alone

  // The damaged file removed as well: both are missing now.
  stdfs::remove(root_ + "/manifests/c-kaputt.manifest.json");
  // c-kaputt moves from damaged to missing, so the counts change from 1 and 1 to 2 and 0, while
  // both names stay.
  EXPECT_EQ(check().Message,
            "2 Backups sind gefährdet: ihr Manifest fehlt (2) oder ist beschädigt (0): b-2, c-kaputt.");
  // A catalog that cannot be read says nothing either way: logged, not judged.
  fs_.FailPath(FsOp::kReadFile, root_ + "/indexes/catalog.json", EACCES);
  EXPECT_EQ(check().Status, HealthStatus::Critical);  // the full volume
  // The status is critical because of the volume either way, so the log is what shows that the
  // catalog could not be consulted.
  EXPECT_NE(log().find("msg=\"fehlende manifeste konnten nicht ermittelt werden\""), std::string::npos) << log();
  fs_.ClearFaults();
  // Once a rebuild says the backups were dropped on purpose, all is well.
  ASSERT_TRUE(openRepository(store::OpenMode::Shared)->RebuildCatalog(ctx_));
  // Half full, because at 95 % the volume alone would keep the state critical and hide the effect
  // of the rebuild.
  capacity_.figures = {1000, 500};
  EXPECT_EQ(check().Status, HealthStatus::Healthy);
}

TEST_F(HealthTest, LaterStepsAreSkippedOnceOneFailed) {
  fs_.FailPath(FsOp::kStat, root_ + "/format/repository.json", EACCES);
  (void)check();
  // Counts cannot be negative, so a sum of 0 means that none of the three steps ran.
  EXPECT_EQ(fs_.Count(FsOp::kCapacityOf) + fs_.Count(FsOp::kListDirectory) + fs_.Count(FsOp::kCreateTemporary), 0);

  fs_.ClearFaults();
  fs_.FailPath(FsOp::kListDirectory, root_ + "/manifests", EACCES);
  (void)check();
  // The volume is measured even though the manifests cannot be listed, so a degraded report still
  // carries its figures.
  EXPECT_EQ(fs_.Count(FsOp::kCapacityOf), 1);
  EXPECT_EQ(fs_.Count(FsOp::kCreateTemporary), 0);  // no probe
}

TEST_F(HealthTest, AFailedCapacityQueryIsLoggedAndChangesNothingElse) {
  fs_.FailCall(FsOp::kCapacityOf, 1, EIO);
  const HealthReport report = check();
  EXPECT_EQ(report.Status, HealthStatus::Healthy);
  // Unknown figures stay 0, which reads as 0 % used and therefore as healthy instead of raising a
  // false alarm about space.
  EXPECT_EQ(report.CapacityBytes + report.UsedBytes + report.FreeBytes, 0);
  EXPECT_EQ(report.UsedPercentage(), 0);
  std::string log = sink_->Contents();
  // Cuts everything up to and including the first space, since the time differs with every run;
  // the rest is compared exactly.
  log.erase(0, log.find(' ') + 1);  // the time
  EXPECT_EQ(log,
            "level=WARN msg=\"die kapazität konnte nicht ermittelt werden\" service=brakmor-repo "
            "component=repository error=\"die kapazität konnte nicht ermittelt werden: statvfs " +
                root_ + ": input/output error\"\n");
}

TEST_F(HealthTest, TheProbeNeverStaysBehind) {
  // The probe has a fixed name, so a leftover is replaced by the next check and leftovers cannot
  // pile up.
  const std::string probe = root_ + "/metadata/.health-probe";
  // Left by an interrupted earlier check: overwritten and removed.
  testsupport::writeFile(probe, "alt");
  EXPECT_EQ(check().Status, HealthStatus::Healthy);
  EXPECT_FALSE(testsupport::exists(probe));

  // The write fails only at its last step, with the probe already in place.
  fs_.FailPath(FsOp::kSyncDirectory, root_ + "/metadata", EIO);
  HealthReport report = check();
  EXPECT_EQ(report.Status, HealthStatus::Critical);
  EXPECT_EQ(report.Message, kUnwritable);
  // A failed write must still clean up the probe that had already taken its place.
  EXPECT_EQ(metadataEntries(), std::vector<std::string>{});
  fs_.ClearFaults();

  // A metadata directory that a read-only open never restored.
  stdfs::remove_all(root_ + "/metadata");
  report = check();
  EXPECT_EQ(report.Status, HealthStatus::Critical);
  EXPECT_EQ(report.Message, kUnwritable);
  // The probe reports the missing directory but must not create it: a check does not repair the
  // repository.
  EXPECT_FALSE(stdfs::exists(root_ + "/metadata"));
}

TEST_F(HealthTest, AProbeThatCannotBeRemovedIsAWriteFailure) {
  const std::string probe = root_ + "/metadata/.health-probe";
  fs_.FailPath(FsOp::kRemove, probe, EACCES);
  LocalRepository repo(root_, descriptor_, repositoryLogger(), capacity_);
  // Called directly because the health report replaces the reason with its general text, and the
  // error message itself is checked here.
  Status probed = performWriteProbe(repo);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(),
            "die probedatei konnte nicht entfernt werden: remove " + probe + ": permission denied");
  // The failed removal leaves the probe on disk, which gives the test a chance to look at its
  // content and its owner-only mode.
  EXPECT_EQ(testsupport::readFile(probe), "ok\n");
  EXPECT_EQ(testsupport::permissionBits(probe), 0600);
  // The fault is still set: this check writes over the leftover probe, fails to remove it again
  // and reports the repository as not writable.
  EXPECT_EQ(check().Message, kUnwritable);
}

// A hardened repository promises protection: where the attribute does not
// hold, health warns with the reason; a warning of the volume weighs less,
// a critical state more. Only a hardened repository is probed.
TEST_F(HealthTest, AHardenedRepositoryWhoseProtectionDoesNotHoldIsAWarning) {
  testsupport::writeBackup(root_, "b-1", {{"/a", {"eins"}}});
  // The protection probe is made in this folder, unlike the write probe in metadata/.
  const std::string staging = root_ + "/staging";
  const std::string notInEffect =
      "Der Schutz vor dem Löschen ist nicht wirksam: dateien lassen sich hier nicht "
      "unveränderlich machen: ";
  const std::string setUpAction =
      "Dem Programm das Recht CAP_LINUX_IMMUTABLE geben (setcap cap_linux_immutable+ep) und das Repository auf einem "
      "Dateisystem ablegen, das das Attribut kennt (etwa ext4, XFS oder Btrfs).";
  const HealthOutcome ready{HealthStatus::Healthy, "Das Repository ist einsatzbereit.", ""};
  const HealthOutcome noPrivilege{
      HealthStatus::Warning, notInEffect + "dem prozess fehlt das recht CAP_LINUX_IMMUTABLE (operation not permitted).",
      setUpAction};
  const HealthOutcome full{HealthStatus::Critical,
                           "Das Repository ist zu 95.0 % belegt. Bald sind keine Backups mehr möglich.", kFullAction};
  struct Case {
    std::string name;
    bool immutable;
    io::Capacity figures;
    FsOp op;
    int error;  // 0: no fault
    HealthOutcome outcome;
    // A protected probe file takes two calls, one to set the attribute and one to clear it, since
    // Linux does not let an immutable file be removed. If setting it fails, there is nothing to
    // clear and it stays at one.
    int probes;  // SetImmutable calls
  };
  // When reading back fails, the attribute has already been set and must be cleared, hence 2
  // calls. The full volume and the repository that is not hardened expect 0, so their EPERM fault
  // is never reached. The first case sets the attribute for real and needs a file system and a
  // privilege that allow it.
  const Case cases[] = {
      {"protected", true, {1000, 500}, FsOp::kSetFlags, 0, ready, 2},
      {"no privilege", true, {1000, 500}, FsOp::kSetFlags, EPERM, noPrivilege, 1},
      {"no attributes",
       true,
       {1000, 500},
       FsOp::kSetFlags,
       ENOTTY,
       {HealthStatus::Warning,
        notInEffect + "das dateisystem unterstützt das immutable-attribut nicht (inappropriate ioctl for device).",
        setUpAction},
       1},
      {"attribute cannot be read back",
       true,
       {1000, 500},
       FsOp::kGetFlags,
       EIO,
       {HealthStatus::Warning,
        "Der Schutz vor dem Löschen ließ sich nicht prüfen: der schutz der probedatei konnte nicht gelesen werden: "
        "getflags <probe>: input/output error.",
        "Zugriffsrechte und Zustand des Ordners staging prüfen."},
       2},
      {"no privilege, volume filling", true, {1000, 200}, FsOp::kSetFlags, EPERM, noPrivilege, 1},
      {"no privilege, volume full", true, {1000, 50}, FsOp::kSetFlags, EPERM, full, 0},
      {"not hardened", false, {1000, 500}, FsOp::kSetFlags, EPERM, ready, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    descriptor_.Immutable = c.immutable;
    capacity_.figures = c.figures;
    fs_.ClearFaults();
    // Fails the first such call alone, so in the case that cannot read the attribute back,
    // clearing it and removing the probe still work.
    if (c.error != 0) fs_.FailCall(c.op, 1, c.error);
    const HealthReport report = check();
    // The probe's file name differs from run to run. The recorded creation in staging/ supplies
    // the actual path, which then replaces the 7 characters of the placeholder in the expected
    // message.
    std::string probe;
    for (const io::FsCall& call : fs_.Calls()) {
      if (call.op == FsOp::kCreateTemporary && call.path == staging) probe = call.target;
    }
    std::string message = c.outcome.Message;
    if (const std::size_t at = message.find("<probe>"); at != std::string::npos) message.replace(at, 7, probe);
    EXPECT_EQ(report.Status, c.outcome.Status);
    EXPECT_EQ(report.Message, message);
    EXPECT_EQ(report.RecommendedAction, c.outcome.RecommendedAction);
    EXPECT_EQ(report.BackupCount, 1);
    EXPECT_EQ(fs_.Count(FsOp::kSetFlags), c.probes);
    if (c.probes == 0) {
      // Nothing is asked of staging/ at all.
      const std::vector<io::FsCall> calls = fs_.Calls();
      EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                              [&](const io::FsCall& call) { return call.path.starts_with(staging); }),
                0);
      EXPECT_EQ(fs_.Count(FsOp::kGetFlags), 0);
    }
    // A case without a probe may leave no staging folder at all. The existence test comes first
    // because is_empty throws on a missing path.
    EXPECT_TRUE(!stdfs::exists(staging) || stdfs::is_empty(staging));
    EXPECT_EQ(metadataEntries(), std::vector<std::string>{});
  }
  // Missing protection is reported as a health warning, not logged as one.
  EXPECT_EQ(sink_->Contents(), "");
}

TEST_F(HealthTest, AnAttributeTheFileSystemDoesNotKeepIsNoProtection) {
  descriptor_.Immutable = true;
  capacity_.figures = {1000, 500};
  capacity_.attributeIgnored = true;
  // Setting the attribute reports success here, so reading it back is the one way to notice that
  // it did not hold.
  const HealthReport report = check();
  EXPECT_EQ(report.Status, HealthStatus::Warning);
  EXPECT_EQ(report.Message,
            "Der Schutz vor dem Löschen ist nicht wirksam: dateien lassen sich hier nicht unveränderlich machen: das "
            "dateisystem nimmt das attribut an, hält es aber nicht.");
  // One read goes through to the inner seam. The set calls end in the wrapper and would not show
  // up in its counts.
  EXPECT_EQ(fs_.Count(FsOp::kGetFlags), 1);
  // Throws if the folder is missing, so this also shows that staging/ exists and that the probe in
  // it was removed.
  EXPECT_TRUE(stdfs::is_empty(root_ + "/staging"));
}

// The lost backup outweighs the missing protection, as a full volume does.
TEST_F(HealthTest, ALostBackupOutweighsMissingProtection) {
  testsupport::writeBackup(root_, "b-1", {{"/a", {"eins"}}});
  // As above, the catalog must learn of the backup before its manifest disappears.
  ASSERT_TRUE(openRepository(store::OpenMode::Shared)->RebuildCatalog(ctx_));
  stdfs::remove(root_ + "/manifests/b-1.manifest.json");
  descriptor_.Immutable = true;
  // Half full, so the critical state below can come from the lost backup alone.
  capacity_.figures = {1000, 500};
  fs_.FailFrom(FsOp::kSetFlags, 1, EPERM);
  const HealthReport report = check();
  EXPECT_EQ(report.Status, HealthStatus::Critical);
  // Nothing about the protection appears: the report carries the one finding that weighs most, not
  // a list.
  EXPECT_EQ(report.Message, "1 Backups sind gefährdet: ihr Manifest fehlt (1) oder ist beschädigt (0): b-1.");
}

}  // namespace
}  // namespace brakmor::ops
