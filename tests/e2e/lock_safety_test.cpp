// The repository lock against the faults of real machines: a break-lock run in
// another pid namespace, a writer whose lock was taken from it while it
// worked, a lock left by a holder that is provably gone, and things other
// than a file in the lock's place.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_tool.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::contentNow;
using testsupport::exists;
using testsupport::withoutLogTimes;

const RunOptions kConfirmed = {.environment = {{"BRAKMOR_REPO_CONFIRM_BREAK_LOCK", "ja"}}};
const std::string kLogFields = " service=brakmor-repo component=repository";
// Every rename waits this long (microseconds) before it happens, which holds
// an import at work with its lock taken for a few seconds.
const std::string kSlowRenames = "inject=rename,renameat,renameat2:delay_enter=600000";

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

std::string firstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every name in folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A repository "quelle" with one backup of five chunks, its container, and
// an empty repository "ziel" to import it into.
class LockSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runTool({"create", "--path", quelle()}).status, 0);
    ASSERT_EQ(runTool({"create", "--path", ziel()}).status, 0);
    store::Manifest manifest =
        testsupport::buildManifest("b1", {{"/daten", {"eins", "zwei", "drei"}}, {"/mehr", {"vier", "fünf"}}});
    for (const char* chunk : {"eins", "zwei", "drei", "vier", "fünf"}) testsupport::storeChunk(quelle(), chunk);
    testsupport::sealManifest(manifest);
    testsupport::writeManifestFile(quelle(), manifest);
    ASSERT_EQ(runTool({"rebuild", "--path", quelle()}).status, 0);
    const RunResult exported = runTool({"export", "--path", quelle(), "--backup", "b1", "--out", container()});
    ASSERT_EQ(exported.status, 0) << exported.err;
  }
  std::string quelle() const { return dir_.file("quelle"); }
  std::string ziel() const { return dir_.file("ziel"); }
  std::string container() const { return dir_.file("b1.brakmor"); }
  std::string lock() const { return ziel() + "/repository.lock"; }

  // Starts an import into ziel whose renames are slowed down; returns once
  // it holds the lock (its holder record is complete).
  std::thread startSlowImport(RunResult& result) {
    std::thread import([this, &result] {
      result = runToolUnderStrace({"-f", "-qq", "-o", "/dev/null", "-e", kSlowRenames},
                                  {"import", "--path", ziel(), "--in", container()});
    });
    EXPECT_TRUE(waitUntil([&] { return contentNow(lock()).ends_with("}\n"); })) << "the import never took the lock";
    return import;
  }

  TemporaryDirectory dir_;
};

// Seen from a new pid namespace, the import's process number names nobody:
// break-lock cannot tell whether the holder runs and must not take its lock,
// whatever the confirmation says. The import then ends well.
TEST_F(LockSafety, BreakLockInAnotherPidNamespaceRefusesALiveImportsLock) {
  const RunResult probe = runProgram("/usr/bin/unshare", {"-p", "-f", "--mount-proc", "/bin/true"});
  ASSERT_EQ(probe.status, 0) << "this test needs root to make a pid namespace (unshare -p -f --mount-proc): "
                             << probe.err;
  RunResult import;
  std::thread running = startSlowImport(import);
  const std::string record = contentNow(lock());

  RunOptions confirmed = kConfirmed;
  const RunResult broken = runProgram(
      "/usr/bin/unshare", {"-p", "-f", "--mount-proc", toolPath(), "break-lock", "--path", ziel()}, confirmed);
  const std::string afterBreak = contentNow(lock());
  running.join();

  EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
  EXPECT_EQ(broken.out.rfind("Die Sperre wurde gesetzt von: Prozess ", 0), 0u) << broken.out;
  EXPECT_EQ(broken.out.find("Die Sperre wurde entfernt."), std::string::npos) << broken.out;
  EXPECT_NE(broken.err.find(" auf diesem rechner, aber in einem anderen pid-namensraum (etwa einem container); ob er "
                            "noch läuft, lässt sich von hier aus nicht feststellen."),
            std::string::npos)
      << broken.err;
  EXPECT_EQ(afterBreak, record);  // the import's lock stayed where it was

  EXPECT_EQ(import.status, 0) << import.err;
  EXPECT_FALSE(exists(lock()));
  const RunResult scan = runTool({"scan", "--path", ziel()});
  EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
}

// A writer in a pid namespace below (a container) records its number there.
// From the initial namespace, as root, break-lock sees every process and can
// judge it: refused while it runs, allowed once its namespace has died with
// it; writers are still refused then, with the hint, and health says so.
TEST_F(LockSafety, AHolderInAPidNamespaceBelowIsJudgedFromAbove) {
  const RunResult probe = runProgram("/usr/bin/unshare", {"-p", "-f", "--mount-proc", "/bin/true"});
  ASSERT_EQ(probe.status, 0) << "this test needs root to make a pid namespace (unshare -p -f --mount-proc): "
                             << probe.err;
  const std::string signals = dir_.file("signale");
  ASSERT_TRUE(stdfs::create_directory(signals));
  std::ofstream(signals + "/go") << "";
  std::atomic<bool> crash{false};
  RunResult contender;
  std::thread holder([&] {
    // --kill-child: the contender, the namespace's first process, dies with
    // unshare, and the namespace with it.
    contender = runProgram("/usr/bin/unshare",
                           {"-p", "-f", "--kill-child", "--mount-proc", BRAKMOR_LOCK_CONTENDER, ziel(), signals, "a"},
                           {.killWhen = [&] { return crash.load(); }});
  });
  ASSERT_TRUE(waitUntil([&] { return contentNow(lock()).ends_with("}\n"); })) << "the contender never took the lock";
  const std::string record = contentNow(lock());
  ASSERT_NE(record.find("\"process_id\": 1,"), std::string::npos) << record;  // its number in its namespace

  const RunResult running = runTool({"break-lock", "--path", ziel()}, kConfirmed);
  EXPECT_EQ(running.status, 1);
  EXPECT_EQ(running.err,
            "brakmor-repo: die sperre gehört dem prozess 1 auf diesem rechner, der noch läuft; beenden Sie diesen "
            "vorgang zuerst (er gibt die sperre dabei selbst frei)\n");
  EXPECT_EQ(contentNow(lock()), record);

  crash = true;
  holder.join();
  EXPECT_TRUE(contender.killed);
  EXPECT_EQ(contentNow(lock()), record);  // left behind
  // The namespace ends once its last process is reaped.
  RunResult unconfirmed;
  EXPECT_TRUE(waitUntil([&] {
    unconfirmed = runTool({"break-lock", "--path", ziel()});
    return unconfirmed.err.find("BRAKMOR_REPO_CONFIRM_BREAK_LOCK=ja") != std::string::npos;
  })) << unconfirmed.err;
  const RunResult refused = runTool({"import", "--path", ziel(), "--in", container()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("läuft nicht mehr; break-lock gibt die sperre frei"), std::string::npos) << refused.err;
  const RunResult health = runTool({"health", "--path", ziel()});
  EXPECT_NE(health.out.find("  Zustand:      degraded\n"), std::string::npos) << health.out;

  const RunResult broken = runTool({"break-lock", "--path", ziel()}, kConfirmed);
  EXPECT_EQ(broken.status, 0) << broken.err;
  EXPECT_FALSE(exists(lock()));
}

// The lock of a running import was removed and another writer's lock put in
// its place while the import stored its chunks: the import must not place
// its manifest, and the other writer's lock stays.
TEST_F(LockSafety, AnImportWhoseLockWasReplacedMeanwhileStoresNoManifest) {
  RunResult import;
  std::thread running = startSlowImport(import);
  const std::string foreign =
      "{\n  \"process_id\": 4242,\n  \"hostname\": \"anderswo\",\n  \"acquired_at\": \"2026-01-01T00:00:00Z\"\n}\n";
  ASSERT_TRUE(stdfs::remove(lock()));
  std::ofstream(lock()) << foreign;
  running.join();

  EXPECT_EQ(import.status, 1);
  EXPECT_EQ(import.out, "");
  EXPECT_EQ(withoutLogTimes(import.err),
            "level=WARN msg=\"die repository-sperre gehört nicht mehr diesem vorgang und bleibt liegen\"" + kLogFields +
                " path=" + lock() +
                "\nbrakmor-repo: die repository-sperre wurde diesem vorgang entzogen; er bricht ab, ohne etwas "
                "abzuschließen: " +
                lock() + "\n");
  EXPECT_TRUE(namesIn(ziel() + "/manifests").empty());
  EXPECT_EQ(contentNow(lock()), foreign);
  // What it stored is left for the next prune, once the lock is free again.
  ASSERT_TRUE(stdfs::remove(lock()));
  const RunResult scan = runTool({"scan", "--path", ziel()});
  EXPECT_NE(scan.out.find("5 Chunks werden von keinem Backup mehr benötigt"), std::string::npos) << scan.out;
}

// A lock whose holder is proven gone (this host, this boot, this pid
// namespace, no process of that number) no longer keeps writers out: the
// next one takes it over with a warning that names the dead holder. A lock
// left by an older version, or of another boot, still waits for break-lock,
// and health says so.
TEST_F(LockSafety, ALockOfAProvablyGoneHolderIsTakenOverAndOthersShowInHealth) {
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  const std::string boot = firstLine("/proc/sys/kernel/random/boot_id");
  ASSERT_FALSE(boot.empty());
  const auto record = [&](const std::string& bootID, bool identified) {
    std::string text = "{\n  \"process_id\": 999999999,\n  \"hostname\": \"" + hostName() +
                       "\",\n  \"acquired_at\": \"2026-01-01T00:00:00Z\"";
    if (identified) {
      text += ",\n  \"boot_id\": \"" + bootID + "\",\n  \"pid_namespace\": " + std::to_string(ns.st_ino) +
              ",\n  \"start_ticks\": 12345";
    }
    return text + "\n}\n";
  };
  const std::string holder = "Prozess 999999999 auf " + hostName() + ", seit 2026-01-01T00:00:00Z";

  std::ofstream(lock()) << record(boot, true);
  const RunResult health = runTool({"health", "--path", ziel()});
  EXPECT_EQ(health.status, 0);
  EXPECT_NE(health.out.find("  Zustand:      healthy\n"), std::string::npos) << health.out;  // the next writer frees it
  const RunResult rebuilt = runTool({"rebuild", "--path", ziel()});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  const std::string log = withoutLogTimes(rebuilt.err);
  EXPECT_EQ(log.substr(0, log.find('\n') + 1),
            "level=WARN msg=\"die sperre eines beendeten vorgangs wird übernommen\"" + kLogFields +
                " process_id=999999999 hostname=" + hostName() + " acquired_at=2026-01-01T00:00:00Z path=" + lock() +
                "\n");
  for (const std::string& name : namesIn(ziel())) EXPECT_FALSE(name.starts_with("repository.lock")) << name;

  for (const std::string& left : {record("00000000-0000-0000-0000-000000000000", true), record(boot, false)}) {
    std::ofstream(lock()) << left;
    const RunResult refused = runTool({"prune", "--path", ziel()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(withoutLogTimes(refused.err),
              "level=WARN msg=\"der prozess, der die sperre gesetzt hat, läuft nicht mehr; break-lock gibt die sperre "
              "frei\"" +
                  kLogFields + " process_id=999999999 path=" + lock() +
                  "\nbrakmor-repo: das repository wird bereits von einem anderen vorgang beschrieben (" + holder +
                  ")\n")
        << left;
    EXPECT_EQ(contentNow(lock()), left);
    const RunResult blocked = runTool({"health", "--path", ziel()});
    EXPECT_EQ(blocked.status, 0);
    EXPECT_NE(blocked.out.find("  Zustand:      degraded\n  Meldung:      Eine verwaiste Sperre hält alle "
                               "schreibenden Vorgänge ab (" +
                               holder + ").\n  Empfehlung:   Sperre mit \"brakmor-repo break-lock\" entfernen"),
              std::string::npos)
        << left << blocked.out;
  }
  // A holder that runs blocks nothing that health should report.
  std::ofstream(lock()) << "{\"process_id\": " + std::to_string(getpid()) + ", \"hostname\": \"" + hostName() +
                               "\", \"acquired_at\": \"2100-01-01T00:00:00Z\"}";
  const RunResult busy = runTool({"health", "--path", ziel()});
  EXPECT_NE(busy.out.find("  Zustand:      healthy\n"), std::string::npos) << busy.out;
}

// A FIFO or a directory in the lock's place keeps every writer out as a
// lock does; break-lock removes it after the confirmation, never opening it
// (a FIFO would block the read), and a directory only when empty.
TEST_F(LockSafety, BreakLockRemovesAFifoOrAnEmptyDirectoryInTheLocksPlace) {
  const std::string fifo =
      "Die Sperre wurde gesetzt von: unbekannt (eine FIFO oder Sonderdatei statt einer Sperrdatei)\n";
  const std::string folder = "Die Sperre wurde gesetzt von: unbekannt (ein Verzeichnis statt einer Sperrdatei)\n";
  const std::string confirmation =
      "brakmor-repo: das Entfernen einer Sperre kann ein Repository beschädigen, wenn der zugehörige Vorgang noch "
      "läuft.\nVergewissern Sie sich, dass kein Sicherungs- oder Wiederherstellungslauf aktiv ist, und wiederholen "
      "Sie den Aufruf mit BRAKMOR_REPO_CONFIRM_BREAK_LOCK=ja\n";

  ASSERT_EQ(::mkfifo(lock().c_str(), 0600), 0);
  const RunResult unconfirmed = runTool({"break-lock", "--path", ziel()}, {.timeout = std::chrono::seconds(20)});
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.out, fifo);
  EXPECT_EQ(unconfirmed.err, confirmation);
  EXPECT_TRUE(stdfs::is_fifo(lock()));
  RunOptions confirmed = kConfirmed;
  confirmed.timeout = std::chrono::seconds(20);
  RunResult removed = runTool({"break-lock", "--path", ziel()}, confirmed);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, fifo + "Die Sperre wurde entfernt.\n");
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(exists(lock()));

  ASSERT_TRUE(stdfs::create_directory(lock()));
  std::ofstream(lock() + "/notiz") << "bleibt";
  const RunResult full = runTool({"break-lock", "--path", ziel()}, kConfirmed);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, folder);
  EXPECT_EQ(full.err, "brakmor-repo: die repository-sperre konnte nicht entfernt werden: rmdir " + lock() +
                          ": directory not empty\n");
  EXPECT_EQ(contentNow(lock() + "/notiz"), "bleibt");
  ASSERT_TRUE(stdfs::remove(lock() + "/notiz"));
  removed = runTool({"break-lock", "--path", ziel()}, kConfirmed);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, folder + "Die Sperre wurde entfernt.\n");
  EXPECT_FALSE(exists(lock()));
  const RunResult imported = runTool({"import", "--path", ziel(), "--in", container()});
  EXPECT_EQ(imported.status, 0) << imported.err;
}

}  // namespace
}  // namespace brakmor::e2e
