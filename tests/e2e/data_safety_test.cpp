// What an unlucky administrator runs into: a manifest folder that vanished,
// a lock broken while its holder still works, a catalog written before a
// crash, a manifest under the wrong name, Ctrl-C, and writers killed hard.
// Each case runs the built program on real directories; faults come from
// real signals, other processes and strace's fault injection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/instant.h"
#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "store/catalog.h"
#include "store/layout.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::chunkFile;
using testsupport::contentNow;
using testsupport::exists;
using testsupport::temporaryFilesUnder;
using testsupport::withoutLogTimes;
using testsupport::writeBackup;

const std::string kCanceled = "brakmor-repo: der vorgang wurde abgebrochen\n";
const std::string kAborted = "brakmor-repo: die bereinigung wurde abgebrochen, es wurde nichts entfernt: ";
const std::string kLogFields = " service=brakmor-repo component=repository";
const RunOptions kConfirmed = {.environment = {{"BRAKMOR_REPO_CONFIRM_BREAK_LOCK", "ja"}}};

// Runs the program under strace with one fault injection, such as
// "inject=rename:signal=SIGKILL:when=3".
RunResult runInjected(const std::string& injection, const std::vector<std::string>& arguments) {
  return runToolUnderStrace({"-f", "-qq", "-o", "/dev/null", "-e", injection}, arguments);
}

// Byte counts as the program shows them, for the sizes met here.
std::string bytesText(int64_t count) {
  if (count < 1024) return std::to_string(count) + " B";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(count) / 1024);
  return text;
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

class DataSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", root()});
    ASSERT_EQ(created.status, 0) << created.err;
  }
  std::string root() const { return dir_.file("repo"); }
  RunResult run(const std::string& command, std::vector<std::string> extra = {}, const RunOptions& options = {}) {
    std::vector<std::string> arguments = {command, "--path", root()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(arguments, options);
  }
  // A container of one backup with the given chunks, exported from a
  // repository of its own.
  std::string container(const std::string& backupID, const std::vector<std::string>& chunks) {
    const std::string source = dir_.file("quelle-" + backupID);
    EXPECT_EQ(runTool({"create", "--path", source}).status, 0);
    writeBackup(source, backupID, {{"/daten", chunks}});
    const std::string file = dir_.file(backupID + ".brk");
    const RunResult exported = runTool({"export", "--path", source, "--backup", backupID, "--out", file});
    EXPECT_EQ(exported.status, 0) << exported.err;
    return file;
  }
  std::vector<std::string> catalogIDs() const {
    std::vector<std::string> ids;
    auto catalog = store::decodeCatalog(readFile(root() + "/indexes/catalog.json").value_or(""));
    EXPECT_TRUE(catalog);
    if (catalog) {
      for (const store::CatalogEntry& entry : catalog->Entries) ids.push_back(entry.BackupID);
    }
    return ids;
  }

  TemporaryDirectory dir_;
};

// A manifest folder that is gone, moved or not mounted looks like "no
// backups"; prune must not take it for that, however the administrator got
// there, until a rebuild says the backups really were dropped.
TEST_F(DataSafety, PruneNeverTakesAVanishedManifestFolderForNoBackups) {
  for (int i = 1; i <= 7; ++i)
    writeBackup(root(), "b-" + std::to_string(i), {{"/a", {"geteilt", "nur " + std::to_string(i)}}});
  ASSERT_EQ(run("rebuild").status, 0);
  const std::string folder = root() + "/manifests";
  stdfs::rename(folder, root() + "/manifests.weg");

  const std::string catalogRefusal = kAborted + "der katalog nennt 7 backups, deren manifest in " + folder +
                                     " fehlt (b-1, b-2, b-3, b-4, b-5 und 2 weitere); wurden sie absichtlich "
                                     "entfernt, bringt \"rebuild\" den katalog auf den stand der manifeste\n";
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--apply"}, std::vector<std::string>{}}) {
    // The first run finds the folder missing and restores it empty, as any
    // writing open does; the next one finds it empty while the catalog knows
    // seven backups, as with a mount point whose volume is not mounted.
    const RunResult missing = run("prune", flags);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    if (flags.empty()) {
      EXPECT_EQ(missing.err, catalogRefusal);
      continue;
    }
    EXPECT_EQ(missing.err, kAborted + "das manifestverzeichnis " + folder +
                               " fehlte und wurde eben erst neu angelegt; ist es verschoben oder nicht eingehängt?\n");
    ASSERT_TRUE(stdfs::is_directory(folder));
    const RunResult empty = run("prune", flags);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, catalogRefusal);
  }

  // A listing meanwhile heals the catalog and shows no backups, but the
  // catalog keeps their names, so prune still refuses.
  const RunResult listed = run("list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "Das Repository enthält noch keine Backups.\n");
  EXPECT_EQ(withoutLogTimes(listed.err),
            "level=WARN msg=\"der katalog stimmt nicht mit den manifesten überein und wird neu aufgebaut\"" +
                kLogFields +
                " manifeste_ohne_eintrag=0 eintraege_ohne_manifest=7\n"
                "level=WARN msg=\"backups werden nicht aufgeführt, weil ihr manifest beschädigt ist oder fehlt\" "
                "service=brakmor-repo beschaedigte_manifeste=0 fehlende_manifeste=7 backup_ids=\"b-1, b-2, b-3, b-4, "
                "b-5 und 2 weitere\"\n");
  EXPECT_EQ(run("prune", {"--apply"}).err, catalogRefusal);
  for (int i = 1; i <= 7; ++i) EXPECT_TRUE(exists(chunkFile(root(), sha256Hex("nur " + std::to_string(i)))));

  // The volume is back: everything is listed again and nothing is an orphan.
  stdfs::remove(folder);
  stdfs::rename(root() + "/manifests.weg", folder);
  const RunResult back = run("list");
  EXPECT_EQ(back.status, 0);
  EXPECT_NE(back.out.find("b-7"), std::string::npos);
  const RunResult nothing = run("prune", {"--apply"});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "Entfernte Chunks: 0 (0 B freigegeben)\n");

  // Dropping a backup on purpose takes a rebuild before prune frees its chunks.
  stdfs::remove(folder + "/b-7.manifest.json");
  EXPECT_EQ(run("prune").err, kAborted + "der katalog nennt 1 backups, deren manifest in " + folder +
                                  " fehlt (b-7); wurden sie absichtlich entfernt, bringt \"rebuild\" den katalog auf "
                                  "den stand der manifeste\n");
  ASSERT_EQ(run("rebuild").status, 0);
  const RunResult freed = run("prune", {"--apply"});
  EXPECT_EQ(freed.status, 0) << freed.err;
  EXPECT_EQ(freed.out, "Entfernte Chunks: 1 (5 B freigegeben)\n");
  EXPECT_FALSE(exists(chunkFile(root(), sha256Hex("nur 7"))));
  EXPECT_TRUE(exists(chunkFile(root(), sha256Hex("geteilt"))));
}

// An import killed after its manifest is in place but before the catalog
// knows it: the next listing shows the backup, and a damaged manifest does
// not make every listing rebuild.
TEST_F(DataSafety, TheCatalogNeverHidesABackupThatHasAManifest) {
  const std::string file = container("spaet", {"eins", "zwei"});
  // Renames of this import: two chunks, the manifest, then the catalog.
  const RunResult killed =
      runInjected("inject=rename:signal=SIGKILL:when=4", {"import", "--path", root(), "--in", file});
  ASSERT_EQ(killed.signal, SIGKILL) << killed.status << " " << killed.err;
  ASSERT_TRUE(exists(root() + "/manifests/spaet.manifest.json"));
  EXPECT_TRUE(catalogIDs().empty());
  ASSERT_EQ(run("break-lock", {}, kConfirmed).status, 0);  // its holder is dead

  const RunResult listed = run("list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nspaet "), std::string::npos) << listed.out;
  EXPECT_EQ(withoutLogTimes(listed.err),
            "level=WARN msg=\"der katalog stimmt nicht mit den manifesten überein und wird neu aufgebaut\"" +
                kLogFields + " manifeste_ohne_eintrag=1 eintraege_ohne_manifest=0\n");
  EXPECT_EQ(catalogIDs(), std::vector<std::string>{"spaet"});

  // One damaged manifest: logged once by the healing rebuild, then remembered.
  testsupport::writeRawManifestFile(root(), "kaputt", "{nicht json");
  const std::string kLeftOut =
      "level=WARN msg=\"backups werden nicht aufgeführt, weil ihr manifest beschädigt ist oder fehlt\" "
      "service=brakmor-repo beschaedigte_manifeste=1 fehlende_manifeste=0 backup_ids=kaputt\n";
  const RunResult healed = run("list");
  EXPECT_EQ(healed.status, 0);
  EXPECT_EQ(withoutLogTimes(healed.err),
            "level=WARN msg=\"der katalog stimmt nicht mit den manifesten überein und wird neu aufgebaut\"" +
                kLogFields +
                " manifeste_ohne_eintrag=1 eintraege_ohne_manifest=0\n"
                "level=ERROR msg=\"ein manifest ist beschädigt und wird nicht in den katalog aufgenommen\"" +
                kLogFields + " backup_id=kaputt error=\"das manifest ist beschädigt: das manifest ist unlesbar\"\n" +
                kLeftOut);
  const std::string catalog = readFile(root() + "/indexes/catalog.json").value_or("");
  const RunResult again = run("list");
  EXPECT_EQ(again.out, healed.out);
  EXPECT_EQ(withoutLogTimes(again.err), kLeftOut);  // no rebuild, but the backup left out is named each time
  EXPECT_EQ(readFile(root() + "/indexes/catalog.json"), catalog);

  // An import whose catalog write fails still succeeds, as its manifest is
  // the truth; the next listing shows the backup all the same.
  const std::string other = container("ohne-katalog", {"drei"});
  const RunResult unlisted =
      runInjected("inject=rename:error=EROFS:when=3", {"import", "--path", root(), "--in", other});
  EXPECT_EQ(unlisted.status, 0) << unlisted.err;
  EXPECT_NE(withoutLogTimes(unlisted.err)
                .find("level=ERROR msg=\"der katalog konnte nach dem import nicht "
                      "aktualisiert werden\""),
            std::string::npos)
      << unlisted.err;
  EXPECT_EQ(catalogIDs(), std::vector<std::string>{"spaet"});
  EXPECT_NE(run("list").out.find("\nohne-katalog "), std::string::npos);
  EXPECT_EQ(catalogIDs(), (std::vector<std::string>{"ohne-katalog", "spaet"}));
  stdfs::remove(root() + "/manifests/ohne-katalog.manifest.json");

  // An entry whose manifest is gone leaves the listing too.
  stdfs::remove(root() + "/manifests/spaet.manifest.json");
  const RunResult dropped = run("list");
  EXPECT_EQ(dropped.out, "Das Repository enthält noch keine Backups.\n");
  EXPECT_TRUE(catalogIDs().empty());
}

// A manifest is the backup its file name says; one under another name is
// damaged for every command, never listed as the backup inside it.
TEST_F(DataSafety, AManifestUnderAnotherNameIsDamaged) {
  writeBackup(root(), "realid", {{"/a", {"eins"}}});
  stdfs::rename(root() + "/manifests/realid.manifest.json", root() + "/manifests/other.manifest.json");
  const std::string damage =
      "das manifest ist beschädigt: die kennung im manifest (realid) passt nicht zum dateinamen "
      "(other)";

  const RunResult rebuilt = run("rebuild");
  EXPECT_EQ(rebuilt.status, 0);
  EXPECT_NE(rebuilt.out.find("  Gefundene Backups: 0\n"), std::string::npos) << rebuilt.out;
  EXPECT_EQ(withoutLogTimes(rebuilt.err),
            "level=ERROR msg=\"ein manifest ist beschädigt und wird nicht in den katalog aufgenommen\"" + kLogFields +
                " backup_id=other error=\"" + damage + "\"\n");

  const RunResult scanned = run("scan");
  EXPECT_EQ(scanned.status, 1);
  EXPECT_NE(scanned.out.find("  [critical] Das Manifest ist nicht verwendbar (Backup other, " + root() +
                             "/manifests/other.manifest.json): " + damage + "\n"),
            std::string::npos)
      << scanned.out;

  const RunResult pruned = run("prune", {"--apply"});
  EXPECT_EQ(pruned.status, 1);
  EXPECT_EQ(pruned.err, "brakmor-repo: die bereinigung wurde abgebrochen: das manifest von other ist nicht lesbar (" +
                            damage + ")\n");
  EXPECT_TRUE(exists(chunkFile(root(), sha256Hex("eins"))));

  for (const std::string id : {"realid", "other"}) {
    const RunResult exported = run("export", {"--backup", id, "--out", dir_.file(id + ".brk")});
    EXPECT_EQ(exported.status, 1) << id;
    EXPECT_FALSE(exists(dir_.file(id + ".brk"))) << id;
  }
}

// break-lock takes no lock from a writer on this machine that still runs;
// one whose process ended, or whose number now belongs to a younger process,
// is broken as before.
TEST_F(DataSafety, BreakLockSparesALiveHolderOnThisMachine) {
  const std::string signals = dir_.file("signale");
  stdfs::create_directory(signals);
  RunResult holder;
  std::thread holding([&] { holder = runProgram(BRAKMOR_LOCK_CONTENDER, {root(), signals, "a"}); });
  writeFile(signals + "/go", "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (contentNow(root() + "/repository.lock").find('}') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string lock = readFile(root() + "/repository.lock").value_or("");
  const auto pidAt = lock.find("\"process_id\": ") + 14;
  const std::string pid = lock.substr(pidAt, lock.find(',', pidAt) - pidAt);

  const RunResult refused = run("break-lock", {}, kConfirmed);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.out.starts_with("Die Sperre wurde gesetzt von: Prozess " + pid + " auf " + hostName() + ", seit "))
      << refused.out;
  EXPECT_EQ(refused.err, "brakmor-repo: die sperre gehört dem prozess " + pid +
                             " auf diesem rechner, der noch läuft; beenden Sie diesen vorgang zuerst (er gibt die "
                             "sperre dabei selbst frei)\n");
  EXPECT_EQ(readFile(root() + "/repository.lock"), lock);
  writeFile(signals + "/done", "");
  holding.join();
  EXPECT_EQ(holder.status, 0) << holder.err;
  EXPECT_FALSE(exists(root() + "/repository.lock"));

  // A process number that no process has any more.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string now = formatRFC3339(Instant::NowUtc()).value();
  const struct {
    std::string name;
    int64_t pid;
    std::string acquiredAt;
  } stale[] = {
      {"ended process", child, now},
      // This test's own process runs, but started long after the lock was taken.
      {"number reused", getpid(), "2001-02-03T04:05:06Z"},
  };
  for (const auto& lockOf : stale) {
    writeFile(root() + "/repository.lock", "{\"process_id\": " + std::to_string(lockOf.pid) + ", \"hostname\": \"" +
                                               hostName() + "\", \"acquired_at\": \"" + lockOf.acquiredAt + "\"}");
    const RunResult broken = run("break-lock", {}, kConfirmed);
    EXPECT_EQ(broken.status, 0) << lockOf.name << ": " << broken.err;
    EXPECT_TRUE(broken.out.ends_with("Die Sperre wurde entfernt.\n")) << lockOf.name;
    EXPECT_FALSE(exists(root() + "/repository.lock")) << lockOf.name;
  }
}

// A holder whose lock was broken (say from another host) and taken by a
// second writer must not remove the second writer's lock when it ends.
TEST_F(DataSafety, ReleasingRemovesOnlyTheLockThisProcessCreated) {
  const auto waitFor = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  };
  const std::string lockPath = root() + "/repository.lock";
  std::vector<RunResult> results(2);
  std::vector<std::thread> writers;
  const std::vector<std::string> signals = {dir_.file("signale-0"), dir_.file("signale-1")};
  for (int i = 0; i < 2; ++i) {
    stdfs::create_directory(signals[i]);
    writers.emplace_back([&, i] { results[i] = runProgram(BRAKMOR_LOCK_CONTENDER, {root(), signals[i], "x"}); });
  }
  writeFile(signals[0] + "/go", "");
  ASSERT_TRUE(waitFor([&] { return contentNow(lockPath).find('}') != std::string::npos; }));
  const std::string first = readFile(lockPath).value_or("");
  stdfs::remove(lockPath);  // broken behind the first writer's back
  writeFile(signals[1] + "/go", "");
  ASSERT_TRUE(waitFor([&] {
    const std::string now = contentNow(lockPath);
    return now.find('}') != std::string::npos && now != first;
  }));
  const std::string second = readFile(lockPath).value_or("");

  writeFile(signals[0] + "/done", "");
  writers[0].join();
  EXPECT_EQ(results[0].status, 0) << results[0].err;
  EXPECT_EQ(readFile(lockPath), second);  // still the second writer's

  writeFile(signals[1] + "/done", "");
  writers[1].join();
  EXPECT_EQ(results[1].status, 0) << results[1].err;
  EXPECT_FALSE(exists(lockPath));
}

// Ctrl-C or SIGTERM in the middle of a command: it stops, leaves no lock and
// no temporary file, and says it was cancelled; the same command then works.
TEST_F(DataSafety, AnInterruptedCommandCleansUpAndSaysSo) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back("stueck " + std::to_string(i));
  const std::string file = container("gross", chunks);
  const auto catalog = readFile(root() + "/indexes/catalog.json");

  for (const std::string signal : {"SIGINT", "SIGTERM"}) {
    SCOPED_TRACE(signal);
    // The signal arrives while the tenth chunk file is flushed.
    const RunResult imported =
        runInjected("inject=fsync:signal=" + signal + ":when=10", {"import", "--path", root(), "--in", file});
    EXPECT_EQ(imported.status, 1) << imported.signal;
    EXPECT_EQ(imported.out, "");
    EXPECT_EQ(imported.err, kCanceled);
    EXPECT_FALSE(exists(root() + "/repository.lock"));
    EXPECT_FALSE(exists(root() + "/manifests/gross.manifest.json"));
    EXPECT_EQ(temporaryFilesUnder(root()), std::vector<std::string>{});
    EXPECT_EQ(readFile(root() + "/indexes/catalog.json"), catalog);
  }
  const RunResult imported = run("import", {"--in", file});
  ASSERT_EQ(imported.status, 0) << imported.err;

  const auto reports = [&] { return std::distance(stdfs::directory_iterator(root() + "/verification"), {}); };
  const RunResult scanned = runInjected("inject=openat:signal=SIGINT:when=20", {"scan", "--path", root(), "--deep"});
  EXPECT_EQ(scanned.status, 1) << scanned.signal;
  EXPECT_EQ(scanned.out, "");
  EXPECT_EQ(scanned.err, kCanceled);
  EXPECT_EQ(reports(), 0);
  EXPECT_EQ(temporaryFilesUnder(root()), std::vector<std::string>{});
  EXPECT_EQ(run("scan", {"--deep"}).status, 0);

  // An export stopped half-way leaves neither the container nor its
  // temporary file behind.
  const std::string out = dir_.file("ausgabe/gross.brk");
  stdfs::create_directory(dir_.file("ausgabe"));
  const RunResult exported =
      runInjected("inject=write:signal=SIGINT:when=5", {"export", "--path", root(), "--backup", "gross", "--out", out});
  EXPECT_EQ(exported.status, 1) << exported.signal;
  EXPECT_EQ(exported.err, kCanceled);
  EXPECT_TRUE(stdfs::is_empty(dir_.file("ausgabe")));
}

// Writers killed hard leave temporary files in chunks/ and manifests/; a
// prune under the lock counts them on a line of their own and removes them
// with --apply.
TEST_F(DataSafety, PruneClearsWhatKilledWritersLeftBehind) {
  const std::string file = container("abgebrochen", {"eins", "zwei", "drei"});
  const std::vector<std::string> import = {"import", "--path", root(), "--in", file};
  // Killed before the first chunk file gets its name, then, on a second try
  // that stores all three chunks, before the manifest gets its name.
  for (const std::string when : {"1", "4"}) {
    const RunResult killed = runInjected("inject=rename:signal=SIGKILL:when=" + when, import);
    ASSERT_EQ(killed.signal, SIGKILL) << when << ": " << killed.err;
    ASSERT_EQ(run("break-lock", {}, kConfirmed).status, 0);
  }
  const std::vector<std::string> left = temporaryFilesUnder(root());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [&](const std::string& p) { return p.starts_with(root() + "/manifests/"); }),
            1);
  int64_t leftBytes = 0;
  for (const std::string& path : left) leftBytes += static_cast<int64_t>(stdfs::file_size(path));
  const std::string bytes = bytesText(leftBytes);

  const RunResult simulated = run("prune");
  EXPECT_EQ(simulated.status, 0) << simulated.err;
  EXPECT_EQ(simulated.out,
            "Simulation: 3 Chunks würden entfernt (12 B würden frei).\n"
            "Reste abgebrochener Schreibvorgänge: 2 würden entfernt (" +
                bytes +
                " würden frei).\n"
                "Zum tatsächlichen Ausführen: --apply ergänzen.\n");
  EXPECT_EQ(temporaryFilesUnder(root()), left);

  const RunResult applied = run("prune", {"--apply"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out,
            "Entfernte Chunks: 3 (12 B freigegeben)\n"
            "Entfernte Reste abgebrochener Schreibvorgänge: 2 (" +
                bytes + " freigegeben)\n");
  EXPECT_EQ(temporaryFilesUnder(root()), std::vector<std::string>{});
  EXPECT_EQ(run("prune", {"--apply"}).out, "Entfernte Chunks: 0 (0 B freigegeben)\n");

  const RunResult imported = run("import", {"--in", file});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(run("scan", {"--deep"}).status, 0);
}

}  // namespace
}  // namespace brakmor::e2e
