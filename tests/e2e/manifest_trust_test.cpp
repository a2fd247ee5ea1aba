// What must never hide a backup or call a repository fine that lost one: a
// manifest that could not be read this once, a read-only repository whose
// catalog is behind, a manifest file removed by mistake or damaged, scans of
// the same second, a chunk whose status cannot be had.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "store/catalog.h"
#include "store/layout.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::chunkFile;
using testsupport::exists;
using testsupport::temporaryLeftovers;
using testsupport::withoutLogTimes;
using testsupport::writeBackup;

const std::string kLogFields = " service=brakmor-repo component=repository";
const std::string kNotRestorable = "brakmor-repo: das Repository ist nicht vollständig wiederherstellbar\n";
const std::string kDisagrees =
    "level=WARN msg=\"der katalog stimmt nicht mit den manifesten überein und wird neu aufgebaut\"" + kLogFields;

// Backup identifiers of the catalog file as it lies, and those it skipped.
struct CatalogNames {
  std::vector<std::string> entries;
  std::vector<std::string> skipped;
};
CatalogNames catalogNames(const std::string& root) {
  CatalogNames names;
  auto catalog = store::decodeCatalog(readFile(root + "/indexes/catalog.json").value_or(""));
  EXPECT_TRUE(catalog);
  if (!catalog) return names;
  for (const store::CatalogEntry& entry : catalog->Entries) names.entries.push_back(entry.BackupID);
  names.skipped = catalog->SkippedManifests;
  return names;
}

class ManifestTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", root()});
    ASSERT_EQ(created.status, 0) << created.err;
  }
  std::string root() const { return dir_.file("repo"); }
  std::string manifest(const std::string& backupID) const {
    return root() + "/manifests/" + backupID + ".manifest.json";
  }
  RunResult run(const std::string& command, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {command, "--path", path};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(arguments);
  }
  // b-1 in the catalog, b-2 stored after it was written: a stale catalog, as
  // an import killed before its catalog update leaves it.
  void staleCatalog() {
    writeBackup(root(), "b-1", {{"/a", {"eins"}}});
    ASSERT_EQ(run("list", root()).status, 0);
    writeBackup(root(), "b-2", {{"/b", {"zwei"}}});
    ASSERT_EQ(catalogNames(root()).entries, std::vector<std::string>{"b-1"});
  }
  // The program run by strace with a fault injected into the calls that
  // touch path (any path when it is empty).
  RunResult injected(const std::string& injection, const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> strace = {"-f", "-qq", "-o", "/dev/null"};
    if (!path.empty()) strace.insert(strace.end(), {"-P", path});
    strace.insert(strace.end(), {"-e", injection});
    return runToolUnderStrace(strace, arguments);
  }
  bool lists(const RunResult& listed, const std::string& backupID) const {
    return listed.out.find("\n" + backupID + " ") != std::string::npos;
  }

  TemporaryDirectory dir_;
};

// A manifest whose open or read failed was never read, so it is not damaged:
// the healing load leaves the catalog as it was, says so, and the next load
// takes the backup in. Before, it was recorded as skipped and never listed
// again, while scan called it complete.
TEST_F(ManifestTrust, AManifestThatCouldNotBeReadThisOnceIsListedNextTime) {
  struct Case {
    std::string injection;
    std::string cause;
  };
  const Case cases[] = {
      {"inject=openat:error=EMFILE", "too many open files"},
      {"inject=openat:error=EACCES", "permission denied"},
      {"inject=read:error=EIO", "input/output error"},
  };
  ASSERT_NO_FATAL_FAILURE(staleCatalog());
  const std::string stale = readFile(root() + "/indexes/catalog.json").value_or("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injection);
    const RunResult listed = injected(c.injection, manifest("b-2"), {"list", "--path", root()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(lists(listed, "b-1")) << listed.out;
    const std::string err = withoutLogTimes(listed.err);
    EXPECT_EQ(err.rfind(kDisagrees + " manifeste_ohne_eintrag=1 eintraege_ohne_manifest=0\n", 0), 0u) << err;
    EXPECT_NE(err.find("level=WARN msg=\"ein manifest konnte beim wiederaufbau nicht gelesen werden und wird beim "
                       "nächsten lesen erneut versucht\"" +
                       kLogFields + " backup_id=b-2 error=\""),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(c.cause + "\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("level=WARN msg=\"der katalog bleibt unverändert, bis jedes manifest gelesen werden kann\"" +
                       kLogFields + " nicht_gelesene_manifeste=1\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(readFile(root() + "/indexes/catalog.json"), stale);
  }

  // A rebuild on request that cannot read a manifest fails and writes nothing.
  const RunResult rebuilt = injected("inject=openat:error=EMFILE", manifest("b-2"), {"rebuild", "--path", root()});
  EXPECT_EQ(rebuilt.status, 1);
  EXPECT_EQ(rebuilt.out, "");
  EXPECT_EQ(rebuilt.err.rfind("brakmor-repo: der katalog wurde nicht neu aufgebaut: das manifest von b-2 konnte nicht "
                              "gelesen werden: ",
                              0),
            0u)
      << rebuilt.err;
  EXPECT_EQ(readFile(root() + "/indexes/catalog.json"), stale);
  EXPECT_FALSE(exists(root() + "/repository.lock"));

  // What earlier releases left: the backup recorded as skipped. Read again
  // and taken in.
  auto recorded = store::decodeCatalog(stale);
  ASSERT_TRUE(recorded);
  recorded->SkippedManifests = {"b-2"};
  writeFile(root() + "/indexes/catalog.json", store::encodeCatalog(*recorded).value());

  // The cause is gone: listed, in the catalog, and what scan calls complete.
  const RunResult listed = run("list", root());
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(lists(listed, "b-1") && lists(listed, "b-2")) << listed.out;
  EXPECT_EQ(withoutLogTimes(listed.err),
            "level=WARN msg=\"ein übersprungenes manifest ist jetzt lesbar; der katalog wird neu aufgebaut\"" +
                kLogFields + " backup_id=b-2\n");
  const CatalogNames names = catalogNames(root());
  EXPECT_EQ(names.entries, (std::vector<std::string>{"b-1", "b-2"}));
  EXPECT_TRUE(names.skipped.empty());
  const RunResult scanned = run("scan", root());
  EXPECT_EQ(scanned.status, 0);
  EXPECT_NE(scanned.out.find("Alle 2 Backups sind vollständig"), std::string::npos) << scanned.out;
  EXPECT_EQ(run("list", root()).err, "");
}

// A failed write of the healed catalog does not fail the listing: it shows
// what the manifests hold and leaves the old file for the next load to heal.
TEST_F(ManifestTrust, AListingThatCannotWriteTheHealedCatalogStillListsIt) {
  ASSERT_NO_FATAL_FAILURE(staleCatalog());
  const std::string stale = readFile(root() + "/indexes/catalog.json").value_or("");
  for (const std::string cause : {"EROFS", "ENOSPC", "EACCES", "EDQUOT"}) {
    SCOPED_TRACE(cause);
    const RunResult listed = injected("inject=rename:error=" + cause, "", {"list", "--path", root()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(lists(listed, "b-1") && lists(listed, "b-2")) << listed.out;
    const std::string err = withoutLogTimes(listed.err);
    EXPECT_EQ(err.rfind(kDisagrees +
                            " manifeste_ohne_eintrag=1 eintraege_ohne_manifest=0\n"
                            "level=WARN msg=\"der geheilte katalog konnte nicht abgelegt werden und wird beim "
                            "nächsten lesen erneut geschrieben\"" +
                            kLogFields + " error=\"der katalog konnte nicht geschrieben werden: ",
                        0),
              0u)
        << err;
    EXPECT_EQ(readFile(root() + "/indexes/catalog.json"), stale);
    EXPECT_EQ(temporaryLeftovers(root() + "/indexes"), std::vector<std::string>{});
  }
  const RunResult healed = run("list", root());
  EXPECT_EQ(healed.status, 0);
  EXPECT_EQ(catalogNames(root()).entries, (std::vector<std::string>{"b-1", "b-2"}));
}

// Runs a program of the system (mount, umount) and says what it wrote.
RunResult system(const std::string& program, const std::vector<std::string>& arguments) {
  for (const std::string folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    if (exists(folder + program)) return runProgram(folder + program, arguments);
  }
  RunResult none;
  none.err = program + " is not installed";
  return none;
}

// A read-only view of a folder: a bind mount made read-only, taken away again
// however the test ends.
class ReadOnlyView {
 public:
  ReadOnlyView(const std::string& source, const std::string& view) : view_(view) {
    stdfs::create_directory(view);
    const RunResult bound = system("mount", {"--bind", source, view});
    if (bound.status != 0) {
      failure_ = "mount --bind needs root (CI runs as root): " + bound.err;
      return;
    }
    mounted_ = true;
    const RunResult frozen = system("mount", {"-o", "remount,ro,bind", view});
    if (frozen.status != 0) failure_ = "mount -o remount,ro,bind failed: " + frozen.err;
  }
  ~ReadOnlyView() {
    if (mounted_) (void)system("umount", {view_});
  }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;
  const std::string& failure() const { return failure_; }

 private:
  std::string view_;
  bool mounted_ = false;
  std::string failure_;
};

TEST_F(ManifestTrust, AReadOnlyRepositoryWhoseCatalogIsBehindListsEveryBackup) {
  ASSERT_NO_FATAL_FAILURE(staleCatalog());
  const std::string stale = readFile(root() + "/indexes/catalog.json").value_or("");
  const std::string view = dir_.file("nur-lesen");
  {
    ReadOnlyView readOnly(root(), view);
    ASSERT_EQ(readOnly.failure(), "");
    for (int time = 0; time < 2; ++time) {  // retried on every listing
      const RunResult listed = run("list", view);
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_TRUE(lists(listed, "b-1") && lists(listed, "b-2")) << listed.out;
      EXPECT_EQ(withoutLogTimes(listed.err),
                kDisagrees +
                    " manifeste_ohne_eintrag=1 eintraege_ohne_manifest=0\n"
                    "level=WARN msg=\"der geheilte katalog konnte nicht abgelegt werden und wird beim nächsten lesen "
                    "erneut geschrieben\"" +
                    kLogFields +
                    " error=\"der katalog konnte nicht geschrieben werden: die temporäre datei konnte nicht angelegt "
                    "werden: create " +
                    view + "/indexes/.tmp-*: read-only file system\"\n");
    }
    // The other readers work as before.
    EXPECT_EQ(run("scan", view).status, 0);
  }
  EXPECT_EQ(readFile(root() + "/indexes/catalog.json"), stale);
  EXPECT_EQ(run("list", root()).status, 0);
  EXPECT_EQ(catalogNames(root()).entries, (std::vector<std::string>{"b-1", "b-2"}));
}

// A manifest removed by mistake and one damaged: scan names both backups with
// their manifest files, calls the repository not restorable and advises no
// cleanup of the chunks they may need; health is critical; list names the
// backups it leaves out.
TEST_F(ManifestTrust, ALostOrDamagedManifestIsNeverCalledFine) {
  writeBackup(root(), "b-1", {{"/a", {"eins"}}});
  writeBackup(root(), "b-2", {{"/b", {"zwei", "drei"}}});
  ASSERT_EQ(run("list", root()).status, 0);
  stdfs::remove(manifest("b-2"));
  testsupport::writeRawManifestFile(root(), "c-3", "{kaputt");

  const std::string scanText =
      "Geprüfte Backups:    3\nDavon einwandfrei:   1\nGeprüfte Chunks:     1\nFehlende Chunks:     0\n"
      "Beschädigte Chunks:  0\nVerwaiste Chunks:    2\n\n"
      "2 von 3 Backups sind NICHT vollständig wiederherstellbar (0 Chunks fehlen, 0 sind beschädigt).\n\n"
      "Befunde:\n"
      "  [critical] Das Manifest des Backups b-2 fehlt (" +
      manifest("b-2") +
      "); der Katalog kennt das Backup, es ist ohne sein Manifest nicht wiederherstellbar.\n"
      "          Empfehlung: Manifestdatei zurückholen (Einbindung des Manifestverzeichnisses und Sicherungen "
      "prüfen); bis dahin keine Bereinigung ausführen.\n"
      "  [critical] Das Manifest ist nicht verwendbar (Backup c-3, " +
      manifest("c-3") +
      "): das manifest ist beschädigt: das manifest ist unlesbar\n"
      "          Empfehlung: Backup als nicht wiederherstellbar behandeln und erneut sichern.\n"
      "  [warning] 2 Chunks werden von keinem lesbaren Backup benötigt; sie können zu den Backups gehören, deren "
      "Manifest fehlt oder nicht verwendbar ist (b-2, c-3).\n"
      "          Empfehlung: Keine Bereinigung ausführen, solange Manifeste fehlen oder nicht verwendbar sind; erst "
      "die "
      "Manifeste wiederherstellen.\n";
  const RunResult scanned = run("scan", root());
  EXPECT_EQ(scanned.status, 1);
  EXPECT_EQ(scanned.out, scanText);
  EXPECT_EQ(scanned.err, kNotRestorable);

  const std::string atRisk = "  Zustand:      critical\n  Meldung:      ";
  const std::string advice =
      "\n  Empfehlung:   Integritätsprüfung (scan) ausführen und die Manifeste wiederherstellen; bis dahin keine "
      "Bereinigung ausführen.\n";
  RunResult health = run("health", root());
  EXPECT_EQ(health.status, 0);
  // The catalog has not yet met the damaged file.
  EXPECT_EQ(health.out.rfind(
                atRisk + "1 Backups sind gefährdet: ihr Manifest fehlt (1) oder ist beschädigt (0): b-2." + advice, 0),
            0u)
      << health.out;

  const RunResult listed = run("list", root());
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(lists(listed, "b-1")) << listed.out;
  EXPECT_EQ(withoutLogTimes(listed.err),
            kDisagrees +
                " manifeste_ohne_eintrag=1 eintraege_ohne_manifest=1\n"
                "level=ERROR msg=\"ein manifest ist beschädigt und wird nicht in den katalog aufgenommen\"" +
                kLogFields +
                " backup_id=c-3 error=\"das manifest ist beschädigt: das manifest ist unlesbar\"\n"
                "level=WARN msg=\"backups werden nicht aufgeführt, weil ihr manifest beschädigt ist oder fehlt\" "
                "service=brakmor-repo beschaedigte_manifeste=1 fehlende_manifeste=1 backup_ids=\"b-2, c-3\"\n");

  health = run("health", root());
  EXPECT_EQ(health.out.rfind(atRisk +
                                 "2 Backups sind gefährdet: ihr Manifest fehlt (1) oder ist beschädigt (1): b-2, "
                                 "c-3." +
                                 advice,
                             0),
            0u)
      << health.out;
  // The healed catalog still remembers the lost backup.
  const RunResult again = run("scan", root());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, scanText);
}

std::string reportName(std::time_t second, const std::string& suffix) {
  std::tm utc{};
  gmtime_r(&second, &utc);
  char name[64];
  std::strftime(name, sizeof name, "scan-%Y%m%d-%H%M%S", &utc);
  return name + suffix;
}

// An earlier scan of the same second filed its report already: the later one
// files its own under a counter and leaves the earlier one as it was.
TEST_F(ManifestTrust, ScansOfOneSecondNeverReplaceEachOthersReport) {
  writeBackup(root(), "b-1", {{"/a", {"eins"}}});
  const std::string folder = root() + "/verification/";
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> earlier;
  for (std::time_t second = now - 1; second <= now + 30; ++second) {
    earlier.push_back(reportName(second, ".json"));
    writeFile(folder + earlier.back(), "frueher");
  }
  const RunResult scanned = run("scan", root());
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_EQ(scanned.err, "");
  std::vector<std::string> added;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(earlier.begin(), earlier.end(), name) == earlier.end()) added.push_back(name);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].ends_with("-2.json")) << added[0];
  EXPECT_NE(readFile(folder + added[0]).value_or("").find("\"backups_checked\": 1"), std::string::npos);
  for (const std::string& name : earlier) EXPECT_EQ(readFile(folder + name), "frueher") << name;
}

// A chunk whose status cannot be had (a file in a fan-out folder's place, a
// link loop) was not checked; the deep scan now says so as the quick one
// does, instead of claiming a failed read.
TEST_F(ManifestTrust, BothScansSayAChunkWhoseStatusIsUnknownWasNotChecked) {
  writeBackup(root(), "b-1", {{"/a", {"eins"}}});
  const std::string path = chunkFile(root(), sha256Hex("eins"));
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string cause;
  };
  const std::string folder = stdfs::path(path).parent_path().string();
  const Case cases[] = {
      {"file in the folder's place",
       [&] {
         stdfs::remove_all(folder);
         writeFile(folder, "keine mappe");
       },
       "not a directory"},
      {"link loop",
       [&] {
         stdfs::remove_all(folder);
         stdfs::create_directories(folder);
         stdfs::create_symlink(path, path);
       },
       "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const std::string finding =
        "  [critical] Der Chunk konnte nicht geprüft werden: stat " + path + ": " + c.cause + "\n";
    for (const std::vector<std::string>& flags : {std::vector<std::string>{}, std::vector<std::string>{"--deep"}}) {
      const RunResult scanned = run("scan", root(), flags);
      EXPECT_EQ(scanned.status, 1) << flags.size();
      EXPECT_NE(scanned.out.find(finding), std::string::npos) << scanned.out;
      EXPECT_EQ(scanned.out.find("gelesen werden"), std::string::npos) << scanned.out;
    }
  }
}

}  // namespace
}  // namespace brakmor::e2e
