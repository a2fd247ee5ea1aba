// The README's demonstration: the committed container imports into a new
// repository, lists, scans deep without findings and reports a usable
// repository.
#include <gtest/gtest.h>

#include "e2e/run_tool.h"

namespace brakmor::e2e {
namespace {

// Runs four stages on one repository, each relying on the one before. Creation and import use
// ASSERT because listing and scanning mean nothing if either failed.
TEST(Demo, TheDemonstrationBackupTravelsIntoANewRepository) {
  TemporaryDirectory dir;
  const std::string repo = dir.file("repo");
  ASSERT_EQ(runTool({"create", "--path", repo, "--name", "Demo"}).status, 0);

  const RunResult imported =
      runTool({"import", "--path", repo, "--in", std::string(BRAKMOR_DEMO_DIR) + "/beispiel.brakmor"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Only the text before the "Ursprungs-Repo" line is compared. If that label were missing, find
  // would return npos, substr would keep the whole output and the comparison would fail.
  EXPECT_EQ(imported.out.substr(0, imported.out.find("  Ursprungs-Repo:")),
            "Container eingelesen.\n\n  Backup:              demo-2024-03-07\n  Neue Chunks:         3 (80 B)\n"
            "  Bereits vorhanden:   0\n");

  const RunResult listed = runTool({"list", "--path", repo});
  EXPECT_EQ(listed.status, 0);
  // The 80 B under ABGELEGT match the 80 B of new chunks that the import reported.
  EXPECT_EQ(listed.out,
            "BACKUP           QUELLE       ART   ABGESCHLOSSEN     DATEN  ABGELEGT  SCHUTZ\n"
            "demo-2024-03-07  Demo-Laptop  full  2024-03-07 15:45  100 B  80 B      -\n");

  const RunResult scanned = runTool({"scan", "--deep", "--path", repo});
  EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  EXPECT_NE(scanned.out.find("Alle 1 Backups sind vollständig; 3 Chunks geprüft.\n"), std::string::npos) << scanned.out;

  // Health must also leave standard error empty.
  const RunResult health = runTool({"health", "--path", repo});
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_EQ(health.err, "");
}

}  // namespace
}  // namespace brakmor::e2e
