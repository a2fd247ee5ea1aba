// What health and the deep scan tell of a hardened repository's protection,
// as an administrator sees it: a repository filled by import, files whose
// attribute was lifted by hand, and the program run without the privilege
// (setpriv takes CAP_LINUX_IMMUTABLE away from a root process). The test
// folders lie on ext4 under /tmp and the tests run as root; where the
// attribute cannot be set there the test fails and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_tool.h"
#include "io/file_system.h"
#include "support/backup_fixture.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::writeBackup;

constexpr std::string_view kSetpriv = "/usr/bin/setpriv";

// The capacity figures and the response time belong to this machine: their
// values are replaced; the used percentage is handed back for the states
// that depend on it.
std::string normalisedHealth(const std::string& out, double& percent) {
  std::istringstream lines(out);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    for (const std::string_view label : {"  Kapazität:    ", "  Frei:         ", "  Antwortzeit:  "}) {
      if (line.starts_with(label)) line = std::string(label) + "<wert>";
    }
    if (const std::string_view used = "  Belegt:       "; line.starts_with(used)) {
      const std::size_t open = line.find(" (");
      percent = open == std::string::npos ? -1 : std::stod(line.substr(open + 2));
      line = std::string(used) + "<wert>";
    }
    result += line + "\n";
  }
  return result;
}

// The state lines health prints on a volume this full when nothing else is
// wrong: protectionLost is the warning of a protection that does not hold.
std::string expectedState(double percent, const std::string& protectionLost) {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f", percent);
  if (percent >= 90.0) {
    return "  Zustand:      critical\n  Meldung:      Das Repository ist zu " + std::string(shown) +
           " % belegt. Bald sind keine Backups mehr möglich.\n  Empfehlung:   Aufbewahrungsdauer verkürzen, "
           "verwaiste Chunks bereinigen oder Speicher erweitern.\n";
  }
  if (!protectionLost.empty()) return protectionLost;
  if (percent >= 80.0) {
    return "  Zustand:      warning\n  Meldung:      Das Repository ist zu " + std::string(shown) +
           " % belegt.\n  Empfehlung:   Kapazitätsentwicklung beobachten und Speichererweiterung einplanen.\n";
  }
  return "  Zustand:      healthy\n  Meldung:      Das Repository ist einsatzbereit.\n";
}

const std::string kFigures =
    "  Backups:      1\n  Kapazität:    <wert>\n  Belegt:       <wert>\n  Frei:         <wert>\n"
    "  Antwortzeit:  <wert>\n";

class ProtectionReport : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string source = dir_.file("quelle");
    ASSERT_EQ(runTool({"create", "--path", source}).status, 0);
    writeBackup(source, "backup-1", {{"/daten", {"eins", "zwei", "drei"}}});
    const RunResult exported =
        runTool({"export", "--path", source, "--backup", "backup-1", "--out", dir_.file("backup-1.brk")});
    ASSERT_EQ(exported.status, 0) << exported.err;
    ASSERT_EQ(runTool({"create", "--path", root(), "--hardened"}).status, 0);
    const RunResult imported = runTool({"import", "--path", root(), "--in", dir_.file("backup-1.brk")});
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_EQ(imported.err, "") << "the import could not protect its files: this test needs a file system with the "
                                   "immutable attribute under /tmp and CAP_LINUX_IMMUTABLE (root)";
  }
  std::string root() const { return dir_.file("repo"); }
  std::string manifest() const { return root() + "/manifests/backup-1.manifest.json"; }
  // The chunk files, in the order of their paths.
  std::vector<std::string> chunkFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(root() + "/chunks")) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  RunResult health(bool privileged) {
    if (privileged) return runTool({"health", "--path", root()});
    return runProgram(std::string(kSetpriv), {"--inh-caps=-linux_immutable", "--bounding-set=-linux_immutable",
                                              toolPath(), "health", "--path", root()});
  }

  TemporaryDirectory dir_;
};

const std::string kDeepScanOut =
    "Geprüfte Backups:    1\nDavon einwandfrei:   1\nGeprüfte Chunks:     3\nGelesene Daten:      12 B\n"
    "Fehlende Chunks:     0\nBeschädigte Chunks:  0\nVerwaiste Chunks:    0\n\n"
    "Alle 1 Backups sind vollständig; 3 Chunks geprüft.\n";

TEST_F(ProtectionReport, TheDeepScanCountsExactlyTheFilesWhoseAttributeWasLifted) {
  const std::vector<std::string> chunks = chunkFiles();
  ASSERT_EQ(chunks.size(), 3u);
  for (const std::string& path : {chunks[0], chunks[1], chunks[2], manifest()}) {
    Result<bool> held = io::DefaultFileSystem().IsImmutable(path);
    ASSERT_TRUE(held && *held) << path << " is not protected after the import";
  }
  RunResult scanned = runTool({"scan", "--path", root(), "--deep"});
  EXPECT_EQ(scanned.status, 0);
  EXPECT_EQ(scanned.out, kDeepScanOut);
  EXPECT_EQ(scanned.err, "");

  // By hand, as an administrator (or an attacker with the privilege) would.
  for (const std::string& path : {chunks[1], manifest()}) {
    const RunResult lifted = runProgram("/usr/bin/chattr", {"-i", path});
    ASSERT_EQ(lifted.status, 0) << lifted.err;
  }
  scanned = runTool({"scan", "--path", root(), "--deep"});
  EXPECT_EQ(scanned.status, 0);
  EXPECT_EQ(scanned.out, kDeepScanOut +
                             "\nBefunde:\n  [warning] 2 Dateien sind nicht vor dem Löschen geschützt (1 Chunks, 1 "
                             "Manifeste): manifests/backup-1.manifest.json, " +
                             chunks[1].substr(root().size() + 1) +
                             ".\n          Empfehlung: Ursache mit \"brakmor-repo health\" klären; das Attribut "
                             "lässt sich als root mit \"chattr +i <datei>\" nachholen.\n");
  EXPECT_EQ(scanned.err, "");
  // The quick scan asks no file for its attribute.
  const RunResult quick = runTool({"scan", "--path", root()});
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.out.find("Befunde"), std::string::npos) << quick.out;
}

TEST_F(ProtectionReport, HealthWarnsWhereTheProgramLacksThePrivilegeToProtect) {
  double percent = -1;
  const RunResult privileged = health(true);
  EXPECT_EQ(privileged.status, 0);
  EXPECT_EQ(privileged.err, "");
  EXPECT_EQ(normalisedHealth(privileged.out, percent), expectedState(percent, "") + kFigures);

  const RunResult unprivileged = health(false);
  EXPECT_EQ(unprivileged.status, 0);
  EXPECT_EQ(unprivileged.err, "");
  EXPECT_EQ(normalisedHealth(unprivileged.out, percent),
            expectedState(percent,
                          "  Zustand:      warning\n  Meldung:      Der Schutz vor dem Löschen ist nicht wirksam: "
                          "dateien lassen sich hier nicht unveränderlich machen: dem prozess fehlt das recht "
                          "CAP_LINUX_IMMUTABLE (operation not permitted).\n  Empfehlung:   Dem Programm das Recht "
                          "CAP_LINUX_IMMUTABLE geben "
                          "(setcap cap_linux_immutable+ep) und das Repository auf einem Dateisystem ablegen, das das "
                          "Attribut kennt (etwa ext4, XFS oder Btrfs).\n") +
                kFigures);
  // The probe leaves nothing behind, with the privilege or without.
  EXPECT_TRUE(stdfs::is_empty(root() + "/staging"));
  EXPECT_TRUE(stdfs::is_empty(root() + "/metadata"));
}

}  // namespace
}  // namespace brakmor::e2e
