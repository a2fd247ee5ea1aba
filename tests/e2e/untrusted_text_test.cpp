// Texts that come from files reach the terminal escaped: control characters,
// C1 controls and bidirectional overrides in containers, manifests, the
// catalog, the descriptor and the lock file are shown as \x.. and \u....,
// in results and in error lines alike, while ordinary text (umlauts,
// backslashes) prints as it is and the files keep every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/sha256.h"
#include "base/text.h"
#include "cli/output.h"
#include "e2e/run_tool.h"
#include "json/json.h"
#include "store/catalog.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/container_bytes.h"
#include "support/json_member.h"

namespace brakmor::e2e {
namespace {

using testsupport::assembleContainer;
using testsupport::ContainerParts;
using testsupport::member;
using testsupport::takeApart;
using testsupport::withMember;

// Builds a small repository per test, plants altered texts in it or in a container, runs the
// command-line program and compares its complete output with literal expectations. The fixture
// makes the repository through the program but writes backup-1 directly, so its texts and times
// are fixed. Containers go the long way round: exported, taken apart, edited, reassembled with
// matching digests and then handed to inspect or import. Each edited manifest is sealed again
// after the edit, so that only the planted text differs from a valid one. The expected strings
// depend on these entries, on the fixture's defaults and on the German wording of the commands.
const std::vector<testsupport::FixtureEntry> kEntries = {{"/etc/hosts", {"alpha", "beta"}},
                                                         {"/etc/passwd", {"beta", "alpha", "", "gamma!"}}};
const std::string kEsc = "\x1b";

// Filled with blanks to width characters.
std::string cell(const std::string& text, std::size_t width) {
  // The width must be at least the number of code points in text: the subtraction is unsigned, and
  // a longer text would ask for an enormous run of blanks. Counting code points rather than bytes
  // keeps umlauts aligned: "Büro" is five bytes in UTF-8 but takes four places.
  return text + std::string(width - countCodePoints(text), ' ');
}

// The texts a container brings along, as the header and the manifest carry
// them or as the commands show them.
struct ContainerTexts {
  // The order of these fields matters, because the test table fills both of its instances by
  // position.
  std::string chain;
  std::string parent;
  std::string sourceID;
  std::string sourceType;
  std::string version;
  std::string origin;      // the repository the container comes from
  std::string sourceName;  // in the manifest
  std::string backupType;  // in the manifest
};

class UntrustedText : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on a repository
  // holding one sealed backup. manifest_ keeps that sealed manifest as the template which the
  // tests copy, change and seal again.
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", quelle()});
    ASSERT_EQ(created.status, 0) << created.err;
    manifest_ = testsupport::writeBackup(quelle(), "backup-1", kEntries);
  }
  std::string quelle() const { return dir_.file("quelle"); }

  // backup-1 exported and taken apart.
  ContainerParts exported() {
    const std::string file = dir_.file("backup-1.brk");
    const RunResult result = runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", file});
    EXPECT_EQ(result.status, 0) << result.err;
    // An unreadable export becomes an empty string, which the reader then reports as a failure of
    // the test. Callers still check the number of sections before they index into them.
    return takeApart(readFile(file).value_or(""));
  }
  std::string containerFile(const std::string& name, const std::string& bytes) {
    writeFile(dir_.file(name), bytes);
    return dir_.file(name);
  }
  // The inspect lines from the format version to the encryption, as export
  // writes the header of backup-1.
  static std::string plainHeaderLines() {
    // There is no line for a parent backup here, because backup-1 has none; the test that sets a
    // parent expects "Elternbackup" between the chain and the source.
    return "  Formatversion:   1\n  Backup:          backup-1\n  Kette:           chain-1\n"
           "  Quelle:          source-1 (filesystem)\n  Erzeugt am:      2024-03-07T15:45:02Z\n"
           "  Erzeugt mit:     v1.0.0-rc9\n  Verschlüsselt:   nein\n";
  }
  static std::string sectionLines(const std::vector<container::Section>& sections) {
    std::string lines;
    for (const container::Section& section : sections) {
      // The type name is padded to 20 places and followed by one more blank, so the sizes line up.
      // The size is that of the content alone, without the section's header.
      lines += "  Abschnitt:       " + cell(section.Type.String(), 20) + " " +
               cli::formatBytes(static_cast<int64_t>(section.Content.size())) + "\n";
    }
    return lines;
  }

  TemporaryDirectory dir_;
  store::Manifest manifest_;
};

TEST_F(UntrustedText, ContainerTextsAreShownEscapedByInspectImportAndListAndKeptInTheFiles) {
  const ContainerParts parts = exported();
  ASSERT_EQ(parts.sections.size(), 4u);
  const struct {
    std::string name;
    ContainerTexts written;
    ContainerTexts shown;
  } cases[] = {
      {"hostile",
       {"kette" + kEsc + "]0;owned\a", "backup-0\u202e", kEsc + "[2J" + kEsc + "[Hquelle", "datei\u202emetsys",
        "v1\u009b31m", "herkunft" + kEsc + "[31m\u2066rot\u2069", "Büro\t" + kEsc + "[2J\u202eRechner", "voll\x7f\r"},
       {R"(kette\x1b]0;owned\x07)", R"(backup-0\u202e)", R"(\x1b[2J\x1b[Hquelle)", R"(datei\u202emetsys)",
        R"(v1\u009b31m)", R"(herkunft\x1b[31m\u2066rot\u2069)", R"(Büro\x09\x1b[2J\u202eRechner)", R"(voll\x7f\x0d)"}},
      {"ordinary German texts and a Windows path",
       {"kette-März", "backup-0", "Büro-Rechner Übersicht", "Dateisystem (NTFS)", "v1.0 für Jörg",
        R"(C:\Users\Jörg\Sicherungen)", "Büro-Rechner Übersicht", "vollständig"},
       {"kette-März", "backup-0", "Büro-Rechner Übersicht", "Dateisystem (NTFS)", "v1.0 für Jörg",
        R"(C:\Users\Jörg\Sicherungen)", "Büro-Rechner Übersicht", "vollständig"}},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ContainerTexts& written = c.written;
    const ContainerTexts& shown = c.shown;
    // Header and manifest are copied afresh in each round, so nothing from one case leaks into the
    // next.
    container::ContainerHeader header = parts.header;
    header.ChainID = written.chain;
    header.ParentBackupID = written.parent;
    header.SourceID = written.sourceID;
    header.SourceType = written.sourceType;
    header.CreatedByVersion = written.version;
    header.RepositoryID = written.origin;
    store::Manifest manifest = manifest_;
    manifest.Source.SourceName = written.sourceName;
    manifest.BackupType = written.backupType;
    // Sealing comes after the last change, because the content hash covers the manifest's texts;
    // with the old hash the container would be refused before its texts were displayed.
    testsupport::sealManifest(manifest);
    std::vector<container::Section> sections = parts.sections;
    // The manifest is the first section of an exported container. The section's old digest does
    // not matter, since assembleContainer computes digests and footer anew.
    sections[0].Content = json::jsonMarshalCompact(manifest).value();
    const std::string file = containerFile("texte.brk", assembleContainer(header, sections));

    int64_t content = 0;
    for (const container::Section& section : sections) content += static_cast<int64_t>(section.Content.size());
    const RunResult inspected = runTool({"inspect", "--in", file});
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(inspected.err, "");
    EXPECT_EQ(inspected.out, "  Formatversion:   1\n  Backup:          backup-1\n  Kette:           " + shown.chain +
                                 "\n  Elternbackup:    " + shown.parent + "\n  Quelle:          " + shown.sourceID +
                                 " (" + shown.sourceType +
                                 ")\n  Erzeugt am:      2024-03-07T15:45:02Z\n  Erzeugt mit:     " + shown.version +
                                 "\n  Verschlüsselt:   nein\n" + sectionLines(sections) +
                                 "\n  Abschnitte:      4\n  Inhalt:          " + cli::formatBytes(content) +
                                 "\n\nDer Container ist vollständig und unversehrt (abgeschlossen am "
                                 "2024-03-07T16:00:00Z).\n");

    // A new target repository for each case (ziel-1, ziel-2) keeps the chunk counts equal: in a
    // shared one, the second import would find all its chunks already present.
    const std::string ziel = dir_.file("ziel-" + std::to_string(++number));
    ASSERT_EQ(runTool({"create", "--path", ziel}).status, 0);
    const RunResult imported = runTool({"import", "--path", ziel, "--in", file});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.err, "");
    // The entries hold six chunk references but four distinct contents: "alpha", "beta", the empty
    // chunk and "gamma!", which is 5 + 4 + 0 + 6 = 15 bytes. The empty chunk counts as one of the
    // four.
    EXPECT_EQ(imported.out,
              "Container eingelesen.\n\n  Backup:              backup-1\n  Neue Chunks:         4 (15 B)\n"
              "  Bereits vorhanden:   0\n  Ursprungs-Repo:      " +
                  shown.origin + "\n");

    // Escaped before the cells are aligned: the tab in the hostile source
    // name is four characters of its cell, not a column of its own.
    const std::size_t nameWidth = std::max<std::size_t>(6, countCodePoints(shown.sourceName)) + 2;
    // A column is as wide as its longest cell, heading included, plus two blanks; 3 is the length
    // of "ART". For the hostile type, voll\x7f\x0d takes 4 + 4 + 4 = 12 places, so the column is
    // 14 wide.
    const std::size_t typeWidth = std::max<std::size_t>(3, countCodePoints(shown.backupType)) + 2;
    const RunResult listed = runTool({"list", "--path", ziel});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // DATEN counts repeated chunks and ABGELEGT does not: the files hold 9 + 15 = 24 bytes, of
    // which 15 are stored. The last column is not padded, so the lines end without trailing
    // blanks.
    EXPECT_EQ(listed.out, cell("BACKUP", 10) + cell("QUELLE", nameWidth) + cell("ART", typeWidth) +
                              cell("ABGESCHLOSSEN", 18) + cell("DATEN", 7) + cell("ABGELEGT", 10) + "SCHUTZ\n" +
                              cell("backup-1", 10) + cell(shown.sourceName, nameWidth) +
                              cell(shown.backupType, typeWidth) + cell("2024-03-07 15:45", 18) + cell("24 B", 7) +
                              cell("15 B", 10) + "-\n");

    // Only the display changes: the manifest and the catalog keep every byte.
    EXPECT_EQ(readFile(ziel + "/manifests/backup-1.manifest.json"), store::encodeManifest(manifest).value());
    Result<store::Catalog> catalog = store::decodeCatalog(readFile(ziel + "/indexes/catalog.json").value_or(""));
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->Entries.size(), 1u);
    // Compared with the written text, not the shown one: an escaped form stored in the catalog
    // would be escaped text for good.
    EXPECT_EQ(catalog->Entries[0].SourceName, written.sourceName);
    EXPECT_EQ(catalog->Entries[0].BackupType, written.backupType);
  }
}

TEST_F(UntrustedText, ErrorLinesAndVerdictsEscapeWhatTheContainerSaid) {
  const ContainerParts parts = exported();
  ASSERT_EQ(parts.sections.size(), 4u);
  // The footer is optional and is dereferenced further down, so the test must stop here if the
  // reader gave none.
  ASSERT_TRUE(parts.footer);

  // A manifest of another backup: the refusal quotes both identifiers.
  store::Manifest other = manifest_;
  other.BackupID = "backup-1" + kEsc + "[2J\u202e";
  testsupport::sealManifest(other);
  std::vector<container::Section> sections = parts.sections;
  sections[0].Content = json::jsonMarshalCompact(other).value();
  const std::string ziel = dir_.file("ziel");
  ASSERT_EQ(runTool({"create", "--path", ziel}).status, 0);
  const RunResult refused = runTool(
      {"import", "--path", ziel, "--in", containerFile("fremd.brk", assembleContainer(parts.header, sections))});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "brakmor-repo: der container enthält kein gültiges backup: die kennung des manifests "
            R"((backup-1\x1b[2J\u202e) passt nicht zur kennung im header (backup-1))"
            "\n");

  // A footer whose content hash is a terminal command: inspect's verdict
  // quotes it.
  const std::string good = assembleContainer(parts.header, parts.sections);
  // The search runs from the end, so the same eight letters inside a section's content would not
  // be mistaken for the footer. What lies before it is exactly the range the content hash covers,
  // which is why its SHA-256 is the actual value in the expected verdict.
  const std::string beforeFooter = good.substr(0, good.rfind("BRKFOOT1"));
  container::ContainerFooter footer = *parts.footer;
  footer.ContentHash = kEsc + "]0;owned\a";
  const std::string hostileFooter = beforeFooter + testsupport::footerBlock(json::jsonMarshalCompact(footer).value());
  const RunResult inspected = runTool({"inspect", "--in", containerFile("fuss.brk", hostileFooter)});
  EXPECT_EQ(inspected.status, 1);
  // Header and section lines are printed before the footer can be judged, so they precede the
  // verdict on standard output. The totals of a successful inspection are absent.
  EXPECT_EQ(inspected.out, plainHeaderLines() + sectionLines(parts.sections) +
                               "\nDer Container ist NICHT verwendbar: die prüfsumme des containers stimmt nicht mit "
                               R"(seinem inhalt überein (erwartet \x1b]0;owned\x07, tatsächlich )" +
                               sha256Hex(beforeFooter) + ")\n");
  EXPECT_EQ(inspected.err, "brakmor-repo: der container hat die prüfung nicht bestanden\n");
}

TEST_F(UntrustedText, LockHolderDescriptorAndManifestTextsAreShownEscaped) {
  const std::string lock = quelle() + "/repository.lock";
  writeFile(lock, R"({"process_id": 42, "hostname": "nas\u001b]0;owned\u0007", )"
                  R"("acquired_at": "2024-03-07T15:45:02.5+01:00"})");
  const std::string holder = R"(Prozess 42 auf nas\x1b]0;owned\x07, seit 2024-03-07T15:45:02+01:00)";

  // The warning before a lock is broken keeps its own line feed.
  const RunResult unconfirmed =
      runTool({"break-lock", "--path", quelle()}, {.environment = {{"BRAKMOR_REPO_CONFIRM_BREAK_LOCK", std::nullopt}}});
  // Without the confirmation the lock stays where it is, and the rebuild that follows depends on
  // it to be turned away with the same holder text.
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.out, "Die Sperre wurde gesetzt von: " + holder + "\n");
  EXPECT_EQ(unconfirmed.err,
            "brakmor-repo: das Entfernen einer Sperre kann ein Repository beschädigen, wenn der zugehörige Vorgang "
            "noch läuft.\nVergewissern Sie sich, dass kein Sicherungs- oder Wiederherstellungslauf aktiv ist, und "
            "wiederholen Sie den Aufruf mit BRAKMOR_REPO_CONFIRM_BREAK_LOCK=ja\n");
  const RunResult locked = runTool({"rebuild", "--path", quelle()});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err,
            "brakmor-repo: das repository wird bereits von einem anderen vorgang beschrieben (" + holder + ")\n");
  // The lock has to go before the later rebuild, which must succeed.
  std::filesystem::remove(lock);

  const std::string descriptorFile = quelle() + "/format/repository.json";
  std::string descriptor = readFile(descriptorFile).value_or("");
  const std::string id = member(descriptor, "repository_id");
  const std::string createdAt = member(descriptor, "created_at");
  descriptor = withMember(descriptor, "name", R"(Büro-Rechner Übersicht\u001b]0;owned\u0007)");
  descriptor = withMember(descriptor, "repository_id", id + R"(\u001b[2J)");
  descriptor = withMember(descriptor, "kind", R"(local\u202e)");
  descriptor = withMember(descriptor, "created_by_version", R"(v1.0.0-rc9\u0085)");
  writeFile(descriptorFile, descriptor);
  const RunResult info = runTool({"info", "--path", quelle()});
  EXPECT_EQ(info.status, 0) << info.err;
  // The first 19 characters of the creation time reach to the seconds, as in 2024-03-07T15:45:02,
  // so a fraction is cut off before the Z is added.
  EXPECT_EQ(info.out,
            "  Pfad:            " + quelle() + "\n  Name:            " + R"(Büro-Rechner Übersicht\x1b]0;owned\x07)" +
                "\n  Kennung:         " + id + R"(\x1b[2J)" +
                "\n  Formatversion:   1\n  Art:             " + R"(local\u202e)" +
                "\n  Hashverfahren:   sha256\n  Immutable:       nein\n  Angelegt am:     " + createdAt.substr(0, 19) +
                "Z\n  Angelegt mit:    " + R"(v1.0.0-rc9\u0085)" + "\n");
  // Displaying the descriptor must not rewrite it in escaped or normalised form.
  EXPECT_EQ(readFile(descriptorFile), descriptor);

  const RunResult rebuilt = runTool({"rebuild", "--path", quelle()});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out,
            "Der Katalog wurde allein aus den Manifesten neu aufgebaut.\n\n  Gefundene Backups: 1\n"
            "  Repository:        " +
                id + R"(\x1b[2J)" + "\n\nEs wurde keine Datenbank benötigt.\n");

  // A manifest filed under another name: scan's finding quotes its identifier.
  store::Manifest misfiled = manifest_;
  misfiled.BackupID = "backup-2" + kEsc + "[2J";
  testsupport::sealManifest(misfiled);
  // The file is named after backup-2 while the sealed manifest inside has the longer identifier,
  // so the name check is what fails and not the hash.
  testsupport::writeRawManifestFile(quelle(), "backup-2", store::encodeManifest(misfiled).value());
  const RunResult scanned = runTool({"scan", "--path", quelle()});
  EXPECT_EQ(scanned.status, 1);
  // Both manifests count as examined but one is sound. The misfiled one refers to the same four
  // chunks as backup-1, so no chunk is missing or orphaned, and the finding names the backup by
  // its file name.
  EXPECT_EQ(scanned.out,
            "Geprüfte Backups:    2\nDavon einwandfrei:   1\nGeprüfte Chunks:     4\nFehlende Chunks:     0\n"
            "Beschädigte Chunks:  0\nVerwaiste Chunks:    0\n\n1 von 2 Backups sind NICHT vollständig "
            "wiederherstellbar (0 Chunks fehlen, 0 sind beschädigt).\n\nBefunde:\n"
            "  [critical] Das Manifest ist nicht verwendbar (Backup backup-2, " +
                quelle() +
                "/manifests/backup-2.manifest.json): das manifest ist beschädigt: die kennung im manifest "
                R"((backup-2\x1b[2J) passt nicht zum dateinamen (backup-2))"
                "\n          Empfehlung: Backup als nicht wiederherstellbar behandeln und erneut sichern.\n");
}

}  // namespace
}  // namespace brakmor::e2e
