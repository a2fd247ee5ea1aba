// What scripts build on: export --out - and import/inspect --in - in a real
// shell pipeline, a reader that goes away early, a terminal in place of the
// stream, and import --skip-existing run again and again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "support/backup_fixture.h"
#include "support/container_bytes.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FixtureEntry;
using testsupport::takeApart;

// Three chunks of 300 000 bytes each: the container is many times a pipe's
// buffer, so writer and reader really take turns.
std::string bulk(char seed) {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + (i * 7919 % 251));
  return bytes;
}

// Every file under root with its bytes, and every folder.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string name = stdfs::relative(entry.path(), root).string();
    files[name] = entry.is_directory() ? "<ordner>" : readFile(entry.path().string()).value_or("<unlesbar>");
  }
  return files;
}

class ContainerPipes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string name : {"quelle", "ziel"}) {
      const RunResult created = runTool({"create", "--path", dir_.file(name)});
      ASSERT_EQ(created.status, 0) << created.err;
    }
    const std::vector<FixtureEntry> entries = {{"/daten/a", {bulk('a'), "klein"}},
                                               {"/daten/b", {bulk('b'), bulk('c')}}};
    testsupport::writeBackup(quelle(), "backup-1", entries);
  }
  std::string quelle() const { return dir_.file("quelle"); }
  std::string ziel() const { return dir_.file("ziel"); }

  // A shell line with the program as "$P", the repositories as "$Q" and
  // "$Z" and the scratch folder as "$D".
  RunResult shell(const std::string& line) {
    return runProgram("/bin/sh", {"-c", "P=\"$1\" Q=\"$2\" Z=\"$3\" D=\"$4\"; " + line, "sh", toolPath(), quelle(),
                                  ziel(), dir_.path()});
  }
  // The exit status a pipeline stage wrote into the named file.
  int statusIn(const std::string& name) { return std::stoi(readFile(dir_.file(name)).value_or("-1")); }

  std::string exportLines(const std::string& size) const {
    return "Backup backup-1 als Container geschrieben.\n\n  Datei:  Standardausgabe\n  Größe:  " + size + "\n";
  }

  TemporaryDirectory dir_;
};

TEST_F(ContainerPipes, ExportIntoImportThroughAPipeCarriesTheBackupWhole) {
  const RunResult piped = shell(
      "{ \"$P\" export --path \"$Q\" --backup backup-1 --out - 2>\"$D/export.err\"; echo $? >\"$D/export.status\"; } "
      "| \"$P\" import --path \"$Z\" --in -");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(statusIn("export.status"), 0) << readFile(dir_.file("export.err")).value_or("");
  EXPECT_EQ(readFile(dir_.file("export.err")), exportLines("881.2 KiB"));
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.substr(0, piped.out.find("  Ursprungs-Repo:")),
            "Container eingelesen.\n\n  Backup:              backup-1\n  Neue Chunks:         4 (878.9 KiB)\n"
            "  Bereits vorhanden:   0\n");

  // Byte for byte the source's manifest and chunks; a deep scan is clean and
  // list shows the same row.
  EXPECT_EQ(readFile(ziel() + "/manifests/backup-1.manifest.json"),
            readFile(quelle() + "/manifests/backup-1.manifest.json"));
  std::map<std::string, std::string> here;
  std::map<std::string, std::string> there;
  for (const auto& [name, bytes] : snapshot(quelle() + "/chunks")) here[name] = bytes;
  for (const auto& [name, bytes] : snapshot(ziel() + "/chunks")) there[name] = bytes;
  EXPECT_EQ(there, here);
  const RunResult scanned = runTool({"scan", "--deep", "--path", ziel()});
  EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  ASSERT_EQ(runTool({"rebuild", "--path", quelle()}).status, 0);
  const RunResult listedThere = runTool({"list", "--path", ziel()});
  EXPECT_NE(listedThere.out.find("backup-1"), std::string::npos) << listedThere.out;
  EXPECT_EQ(listedThere.out, runTool({"list", "--path", quelle()}).out);
  EXPECT_TRUE(stdfs::is_empty(ziel() + "/staging"));
  EXPECT_FALSE(stdfs::exists(ziel() + "/repository.lock"));
  EXPECT_FALSE(stdfs::exists(dir_.file("-")));
}

// Standard output carries the container and nothing else: the same sections
// and header as the file export writes (only the footer's time differs), and
// inspect --in - finds it whole. The result lines are on standard error.
TEST_F(ContainerPipes, StandardOutputCarriesExactlyTheContainer) {
  const RunResult streamed = runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", "-"});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_EQ(streamed.err, exportLines("881.2 KiB"));
  const RunResult written =
      runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file("backup-1.brk")});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string file = readFile(dir_.file("backup-1.brk")).value_or("");
  const testsupport::ContainerParts fromPipe = takeApart(streamed.out);
  const testsupport::ContainerParts fromFile = takeApart(file);
  ASSERT_TRUE(fromPipe.footer.has_value());
  ASSERT_EQ(fromPipe.sections.size(), fromFile.sections.size());
  for (std::size_t i = 0; i < fromFile.sections.size(); ++i) {
    EXPECT_EQ(fromPipe.sections[i].Type.String(), fromFile.sections[i].Type.String());
    EXPECT_EQ(fromPipe.sections[i].Content, fromFile.sections[i].Content);
  }
  EXPECT_EQ(fromPipe.header.BackupID, fromFile.header.BackupID);
  EXPECT_EQ(fromPipe.header.RepositoryID, fromFile.header.RepositoryID);
  // Everything before the footer is the same byte for byte; the footer's
  // time of completion may differ even in its length.
  const std::size_t footer = file.rfind("BRKFOOT1");
  ASSERT_NE(footer, std::string::npos);
  EXPECT_EQ(streamed.out.rfind("BRKFOOT1"), footer);
  EXPECT_EQ(streamed.out.substr(0, footer), file.substr(0, footer));

  const RunResult inspected = shell("\"$P\" inspect --in - <\"$D/backup-1.brk\"");
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("Der Container ist vollständig und unversehrt"), std::string::npos) << inspected.out;
  // A shell redirection into a file is a file like any other.
  const RunResult redirected = shell("\"$P\" export --path \"$Q\" --backup backup-1 --out - >\"$D/umgeleitet.brk\"");
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_EQ(redirected.out, "");
  const RunResult imported = shell("\"$P\" import --path \"$Z\" --in - <\"$D/umgeleitet.brk\"");
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_TRUE(stdfs::exists(ziel() + "/manifests/backup-1.manifest.json"));
  EXPECT_TRUE(stdfs::is_empty(ziel() + "/staging"));
}

// head takes 100 bytes and goes: the export fails by the broken pipe, with
// status 1 and one clear line, not by SIGPIPE, and leaves no file behind.
// Whether the pipe breaks in the sections before the chunk data or in the
// chunk data is a race with head's exit: the line names either.
TEST_F(ContainerPipes, AReaderThatGoesAwayEndsTheExportWithAClearError) {
  const auto before = snapshot(quelle());
  const RunResult piped = shell(
      "{ \"$P\" export --path \"$Q\" --backup backup-1 --out - 2>\"$D/export.err\"; echo $? >\"$D/export.status\"; "
      "} | head -c 100 >/dev/null");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(statusIn("export.status"), 1);
  const std::string err = readFile(dir_.file("export.err")).value_or("");
  EXPECT_TRUE(
      err == "brakmor-repo: der container konnte nicht geschrieben werden: write <standardausgabe>: broken pipe\n" ||
      err ==
          "brakmor-repo: der abschnitt Datenblöcke konnte nicht geschrieben werden: write <standardausgabe>: "
          "broken pipe\n")
      << err;
  EXPECT_EQ(snapshot(quelle()), before);
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"export.err", "export.status", "quelle", "ziel"}));
}

// A terminal can give no container and should be shown none: refused before
// a byte is read or written, and before the lock is taken.
TEST_F(ContainerPipes, ATerminalInPlaceOfTheStreamIsRefused) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"import", "--path", ziel(), "--in", "-"},
       "brakmor-repo: die standardeingabe ist ein terminal: --in - liest den container aus einer pipe oder umleitung"},
      {{"inspect", "--in", "-"},
       "brakmor-repo: die standardeingabe ist ein terminal: --in - liest den container aus einer pipe oder umleitung"},
      {{"export", "--path", quelle(), "--backup", "backup-1", "--out", "-"},
       "brakmor-repo: die standardausgabe ist ein terminal: --out - schreibt den container in eine pipe oder "
       "umleitung"},
  };
  const auto before = snapshot(dir_.path());
  for (const auto& c : cases) {
    std::string line = "\"" + toolPath() + "\"";
    for (const std::string& argument : c.arguments) line += " '" + argument + "'";
    // script gives the program a pseudo-terminal on all three streams.
    const RunResult ran = runProgram("/usr/bin/script", {"-qec", line, "/dev/null"});
    EXPECT_EQ(ran.status, 1) << c.arguments[0] << ": " << ran.out << ran.err;
    EXPECT_EQ(ran.out, c.message + "\r\n") << c.arguments[0];
  }
  EXPECT_EQ(snapshot(dir_.path()), before);
}

// A sync script imports the same containers again and again: the second and
// third run report the backup present, with status 0, and change no file;
// from a pipe the rest of the container is read, so the export ends well.
TEST_F(ContainerPipes, SkippingExistingReportsAPresentBackupAndChangesNothing) {
  ASSERT_EQ(runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file("b1.brk")}).status, 0);
  const RunResult first = runTool({"import", "--path", ziel(), "--in", dir_.file("b1.brk"), "--skip-existing"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.substr(0, first.out.find('\n')), "Container eingelesen.");
  const auto imported = snapshot(ziel());

  const std::string present = "Backup backup-1 ist bereits vorhanden; nichts importiert.\n";
  for (int run = 0; run < 2; ++run) {
    const RunResult again = runTool({"import", "--path", ziel(), "--skip-existing", "--in", dir_.file("b1.brk")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, present);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(snapshot(ziel()), imported);
  }
  const RunResult piped = shell(
      "{ \"$P\" export --path \"$Q\" --backup backup-1 --out - 2>/dev/null; echo $? >\"$D/export.status\"; } "
      "| \"$P\" import --path \"$Z\" --in - --skip-existing");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, present);
  EXPECT_EQ(statusIn("export.status"), 0);
  EXPECT_EQ(snapshot(ziel()), imported);

  // Without the flag, refused as ever.
  const RunResult refused = runTool({"import", "--path", ziel(), "--in", dir_.file("b1.brk")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "brakmor-repo: zu der kennung backup-1 existiert bereits ein backup\n");
}

// The same identifier with another manifest is still refused, flag or not,
// and nothing of the container is stored.
TEST_F(ContainerPipes, SkippingExistingStillRefusesAnotherBackupOfTheSameName) {
  ASSERT_EQ(runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file("b1.brk")}).status, 0);
  testsupport::writeBackup(ziel(), "backup-1", {{"/anders", {"etwas anderes"}}});
  const auto before = snapshot(ziel());
  const RunResult refused = runTool({"import", "--path", ziel(), "--skip-existing", "--in", dir_.file("b1.brk")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "brakmor-repo: zu der kennung backup-1 existiert bereits ein backup\n");
  EXPECT_EQ(snapshot(ziel()), before);
}

// Ctrl-C while import waits on a pipe that brings nothing: it stops within
// moments, with the cancellation, and leaves no lock.
TEST_F(ContainerPipes, CtrlCStopsAnImportWaitingOnStandardInput) {
  const std::string pidFile = dir_.file("import.pid");
  int writer = 0;
  std::thread interrupt([&] {
    for (int i = 0; i < 500 && !stdfs::exists(pidFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string pids = readFile(pidFile).value_or("0 0");
    writer = std::stoi(pids.substr(pids.find(' ') + 1));
    ::kill(std::stoi(pids), SIGINT);
  });
  // A writer that holds the pipe open and silent; the program takes the
  // shell's place, so the shell's process id is the program's.
  const RunResult ran = shell(
      "mkfifo \"$D/halt\"; sleep 30 >\"$D/halt\" 2>/dev/null & echo \"$$ $!\" >\"$D/import.pid.tmp\"; "
      "mv \"$D/import.pid.tmp\" \"$D/import.pid\"; exec \"$P\" import --path \"$Z\" --in - <\"$D/halt\"");
  interrupt.join();
  if (writer > 0) ::kill(writer, SIGKILL);
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.err, "brakmor-repo: der vorgang wurde abgebrochen\n");
  EXPECT_FALSE(ran.timedOut);
  EXPECT_FALSE(stdfs::exists(ziel() + "/repository.lock"));
}

}  // namespace
}  // namespace brakmor::e2e
