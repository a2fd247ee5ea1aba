// repair as an administrator runs it: a repository with a missing chunk, a
// corrupted one, a folder in a chunk's place and a lost manifest, healed
// from a second repository or from exported containers. Quarantine names
// carry the time of the run: the seconds are normalised to <t>.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "e2e/system_tools.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::chunkFile;
using testsupport::writeBackup;

const std::string kNotRestorable = "brakmor-repo: das Repository ist nicht vollständig wiederherstellbar\n";
const std::string kSimulationHint = "Zum tatsächlichen Ausführen: --apply ergänzen.\n";

std::string id(std::string_view bytes) { return sha256Hex(bytes); }

// Every entry under root with what it is: a file's bytes, "<dir>" for a
// folder, "<link>" for anything else.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().string().substr(root.size());
    if (entry.is_symlink()) {
      entries[name] = "<link>";
    } else if (entry.is_directory()) {
      entries[name] = "<dir>";
    } else {
      entries[name] = readFile(entry.path().string()).value_or("<unreadable>");
    }
  }
  return entries;
}

// "quarantine/<name>.<seconds>" becomes "quarantine/<name>.<t>".
std::string normalised(std::string text) {
  const std::string folder = "quarantine/";
  for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 1)) {
    std::size_t end = at + folder.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.' ||
                                 text[end] == '-' || text[end] == '_')) {
      ++end;
    }
    const std::size_t dot = text.rfind('.', end);
    if (dot == std::string::npos || dot < at + folder.size()) continue;
    const std::string seconds = text.substr(dot + 1, end - dot - 1);
    if (seconds.empty() || seconds.find_first_not_of("0123456789") != std::string::npos) continue;
    text.replace(dot + 1, end - dot - 1, "<t>");
  }
  return text;
}

class Repair : public ::testing::Test {
 protected:
  // Three backups, rebuilt into the catalog, copied whole into a second
  // repository and exported one container each; then the first is damaged.
  void SetUp() override {
    ASSERT_EQ(runTool({"create", "--path", damaged()}).status, 0);
    writeBackup(damaged(), "b-1", {{"/a", {"eins", "geteilt"}}});
    writeBackup(damaged(), "b-2", {{"/b", {"geteilt", "zwei"}}});
    writeBackup(damaged(), "b-3", {{"/c", {"drei"}}});
    ASSERT_EQ(runTool({"rebuild", "--path", damaged()}).status, 0);
    stdfs::copy(damaged(), copy(), stdfs::copy_options::recursive);
    for (const char* backup : {"b-1", "b-2", "b-3"}) {
      const RunResult exported =
          runTool({"export", "--path", damaged(), "--backup", backup, "--out", container(backup)});
      ASSERT_EQ(exported.status, 0) << exported.err;
    }
    stdfs::remove(chunkFile(damaged(), id("eins")));
    std::string bytes = readFile(chunkFile(damaged(), id("geteilt"))).value_or("");
    ASSERT_FALSE(bytes.empty());
    bytes[0] ^= 0x01;
    stdfs::permissions(chunkFile(damaged(), id("geteilt")), stdfs::perms::owner_write, stdfs::perm_options::add);
    writeFile(chunkFile(damaged(), id("geteilt")), bytes);
    corrupted_ = bytes;
    stdfs::remove(chunkFile(damaged(), id("zwei")));
    stdfs::create_directories(chunkFile(damaged(), id("zwei")) + "/inhalt");
    stdfs::remove(damaged() + "/manifests/b-3.manifest.json");
  }
  std::string damaged() const { return dir_.file("repo"); }
  std::string copy() const { return dir_.file("kopie"); }
  std::string container(const std::string& backup) const { return dir_.file(backup + ".brk"); }

  RunResult repair(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"repair", "--path", damaged()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    RunResult result = runTool(arguments);
    result.out = normalised(result.out);
    return result;
  }

  // What the repaired repository holds afterwards, checked the same way
  // whatever the source.
  void expectWhole() {
    const RunResult scanned = runTool({"scan", "--path", damaged(), "--deep"});
    EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
    const std::string quarantine = damaged() + "/quarantine";
    std::map<std::string, std::string> kept;
    for (const auto& [name, what] : tree(quarantine)) kept[normalised("quarantine" + name)] = what;
    EXPECT_EQ(kept, (std::map<std::string, std::string>{
                        {"quarantine/" + id("geteilt") + ".<t>", corrupted_},
                        {"quarantine/" + id("zwei") + ".<t>", "<dir>"},
                        {"quarantine/" + id("zwei") + ".<t>/inhalt", "<dir>"},
                    }));
    EXPECT_EQ(readFile(chunkFile(damaged(), id("geteilt"))), "geteilt");
    EXPECT_EQ(readFile(chunkFile(damaged(), id("zwei"))), "zwei");
    EXPECT_EQ(readFile(damaged() + "/manifests/b-3.manifest.json"), readFile(copy() + "/manifests/b-3.manifest.json"));
    const RunResult listed = runTool({"list", "--path", damaged()});
    EXPECT_NE(listed.out.find("b-3"), std::string::npos) << listed.out;
  }

  // The lines of a whole repair from one source, by backup.
  std::string report(const std::string& source, bool applied) {
    const std::string taken = applied ? "wiederhergestellt aus " : "würde wiederhergestellt aus ";
    const auto quarantined = [&](const std::string& chunk) {
      return applied ? "; das Beschädigte liegt in " + damaged() + "/quarantine/" + id(chunk) + ".<t>" : "";
    };
    const std::string eins = "    Chunk " + id("eins") + " (missing_chunk): " + taken + source + "\n";
    const std::string geteilt =
        "    Chunk " + id("geteilt") + " (corrupted_chunk): " + taken + source + quarantined("geteilt") + "\n";
    const std::string zwei =
        "    Chunk " + id("zwei") + " (missing_chunk): " + taken + source + quarantined("zwei") + "\n";
    return std::string(applied ? "Reparatur:\n" : "Simulation der Reparatur:\n") + "  Geprüfte Backups:      3\n" +
           (applied ? "  Wiederhergestellt:     4\n" : "  Wiederherstellbar:     4\n") +
           "  Ohne intakte Kopie:    0\n"
           "\n  Backup b-1:\n" +
           eins + geteilt + "\n  Backup b-2:\n" + geteilt + zwei +
           "\n  Backup b-3:\n    Manifest (missing_manifest): " + taken + source + "\n\n" +
           (applied ? "Alle Backups sind vollständig.\n"
                    : "Die Chunks der Backups, deren Manifest wiederhergestellt würde, prüft erst --apply.\n"
                      "Alle Backups wären danach vollständig.\n");
  }

  TemporaryDirectory dir_;
  std::string corrupted_;
};

TEST_F(Repair, ASecondRepositoryMakesTheDamagedOneWholeAndTheSimulationChangesNothing) {
  const std::map<std::string, std::string> before = tree(damaged());
  const std::map<std::string, std::string> source = tree(copy());
  const RunResult simulated = repair({"--from", copy()});
  EXPECT_EQ(simulated.status, 0) << simulated.err;
  EXPECT_EQ(simulated.out, report(copy(), false) + kSimulationHint);
  EXPECT_EQ(tree(damaged()), before);

  const RunResult applied = repair({"--from", copy(), "--apply"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, report(copy(), true));
  expectWhole();
  EXPECT_EQ(tree(copy()), source);
  // What the repair kept is no orphan: prune leaves quarantine/ alone.
  const std::map<std::string, std::string> kept = tree(damaged() + "/quarantine");
  const RunResult pruned = runTool({"prune", "--path", damaged(), "--apply"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(tree(damaged() + "/quarantine"), kept);
  // health says what quarantine/ holds, once it holds anything.
  const RunResult health = runTool({"health", "--path", damaged()});
  EXPECT_NE(
      health.out.find("\n  Quarantäne:   7 B in 2 Einträgen (quarantine/; leeren, sobald nicht mehr gebraucht)\n"),
      std::string::npos)
      << health.out;
  EXPECT_EQ(runTool({"health", "--path", copy()}).out.find("Quarantäne"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(copy() + "/format/repository.lock"));
}

TEST_F(Repair, TheExportedContainersMakeTheDamagedRepositoryWhole) {
  const RunResult simulated = repair({"--in", container("b-1"), "--in", container("b-2"), "--in", container("b-3")});
  EXPECT_EQ(simulated.status, 0) << simulated.err;
  const RunResult applied =
      repair({"--in", container("b-1"), "--in", container("b-2"), "--in", container("b-3"), "--apply"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  // b-1's container holds the chunk b-2 shares; b-3's the manifest.
  const std::string text = applied.out;
  EXPECT_NE(text.find(id("geteilt") + " (corrupted_chunk): wiederhergestellt aus " + container("b-1")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(id("zwei") + " (missing_chunk): wiederhergestellt aus " + container("b-2")), std::string::npos)
      << text;
  EXPECT_NE(text.find("Manifest (missing_manifest): wiederhergestellt aus " + container("b-3")), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("Alle Backups sind vollständig.\n")) << text;
  expectWhole();
}

// A source that lacks one chunk and holds another corrupted: what it holds
// intact is taken, its corrupted copy never, the next source fills in, and
// what none holds is reported with the backups it leaves incomplete.
TEST_F(Repair, APartialSourceRepairsWhatItHoldsAndTheRestIsReported) {
  stdfs::remove(chunkFile(copy(), id("eins")));
  const std::string zwei = chunkFile(copy(), id("zwei"));
  stdfs::permissions(zwei, stdfs::perms::owner_write, stdfs::perm_options::add);
  writeFile(zwei, "zwie");
  const RunResult applied = repair({"--from", copy(), "--in", container("b-2"), "--apply"});
  EXPECT_EQ(applied.status, 1);
  EXPECT_EQ(testsupport::withoutLogTimes(applied.err),
            "level=WARN msg=\"eine kopie in der quelle ist beschädigt und wird nicht verwendet\" "
            "service=brakmor-repo component=repository chunk_id=" +
                id("zwei") + " source=" + zwei + "\n" + kNotRestorable);
  const std::string& text = applied.out;
  EXPECT_NE(
      text.find("  Wiederhergestellt:     3\n  Ohne intakte Kopie:    1\n  Verworfene Kopien:     1 (beschädigt)\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("    Chunk " + id("eins") + " (missing_chunk): in keiner Quelle eine intakte Kopie\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(id("zwei") + " (missing_chunk): wiederhergestellt aus " + container("b-2")), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\nWeiterhin unvollständig: b-1\n")) << text;
  EXPECT_EQ(readFile(chunkFile(damaged(), id("zwei"))), "zwei");
  EXPECT_EQ(readFile(zwei), "zwie");

  const RunResult scanned = runTool({"scan", "--path", damaged(), "--deep"});
  EXPECT_EQ(scanned.status, 1);
  EXPECT_NE(scanned.out.find("1 von 3 Backups sind NICHT vollständig wiederherstellbar (1 Chunks fehlen, 0 sind "
                             "beschädigt)."),
            std::string::npos)
      << scanned.out;
}

// The way an administrator meets the damage: an import of the good copy is
// refused, as the backup exists, but the refusal names repair, which heals it.
TEST_F(Repair, AnImportOfTheGoodCopyIsRefusedWithTheHintAndRepairHealsFromIt) {
  const RunResult refused = runTool({"import", "--path", damaged(), "--in", container("b-2")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "brakmor-repo: zu der kennung b-2 existiert bereits ein backup; es ist nicht vollständig "
            "wiederherstellbar: \"repair --in\" mit diesem container stellt es wieder her\n");
  // A whole backup is refused as it always was.
  const RunResult whole = runTool({"import", "--path", copy(), "--in", container("b-2")});
  EXPECT_EQ(whole.err, "brakmor-repo: zu der kennung b-2 existiert bereits ein backup\n");

  const RunResult repaired = repair({"--in", container("b-2"), "--backup", "b-2", "--apply"});
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  const RunResult scanned = runTool({"scan", "--path", damaged(), "--deep"});
  EXPECT_NE(scanned.out.find("Davon einwandfrei:   1\n"), std::string::npos) << scanned.out;
  EXPECT_EQ(readFile(chunkFile(damaged(), id("geteilt"))), "geteilt");
}

// With --backup only that backup is looked at: the damage of the others stays.
TEST_F(Repair, OneBackupAloneIsRepairedWithItsChunks) {
  const RunResult applied = repair({"--from", copy(), "--backup", "b-2", "--apply"});
  EXPECT_EQ(applied.status, 0) << applied.err << applied.out;
  EXPECT_NE(applied.out.find("  Geprüfte Backups:      1\n  Wiederhergestellt:     2\n"), std::string::npos)
      << applied.out;
  EXPECT_FALSE(stdfs::exists(chunkFile(damaged(), id("eins"))));
  EXPECT_FALSE(stdfs::exists(damaged() + "/manifests/b-3.manifest.json"));
  const RunResult scanned = runTool({"scan", "--path", damaged(), "--deep"});
  EXPECT_EQ(scanned.status, 1);
}

TEST_F(Repair, WithoutASourceItIsAUsageError) {
  const RunResult refused = runTool({"repair", "--path", damaged()});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("--in oder --from ist erforderlich"), std::string::npos) << refused.err;
  // A source read twice (once more for a restored manifest's chunks) cannot
  // be a stream; "./-" still names a file.
  for (const char* flag : {"--in", "--from"}) {
    const RunResult stream = runTool({"repair", "--path", damaged(), flag, "-", "--apply"});
    EXPECT_EQ(stream.status, 1) << stream.err;
    EXPECT_TRUE(stream.err.ends_with("brakmor-repo: invalid value \"-\" for flag -" + std::string(flag + 2) +
                                     ": repair liest keine quelle von der standardeingabe; den pfad angeben\n"))
        << stream.err;
  }
  EXPECT_EQ(tree(damaged()).count("/quarantine"), 0u);
}

// Every file the repair puts in place, and every rename into quarantine,
// is flushed with its folder.
TEST_F(Repair, TheRepairIsDurable) {
  const RunResult checked =
      runUnderDurabilityCheck({}, {"repair", "--path", damaged(), "--from", copy(), "--apply"}, dir_.path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_TRUE(checked.out.starts_with("durability: ok")) << checked.out;
  expectWhole();
}

// Killed at each rename (a chunk or manifest put in place) and at each move
// into quarantine: no chunk file is left whose bytes differ from its name,
// but for the damaged one that was not reached yet, and a second run
// completes the repair.
TEST_F(Repair, KilledAtAnyRenameLeavesNoWrongChunkAndASecondRunCompletes) {
  const std::map<std::string, std::string> damagedTree = tree(damaged());
  int killed = 0;
  for (const std::string call : {"rename", "renameat2"}) {
    for (int when = 1; when <= (call == "rename" ? 5 : 2); ++when) {
      SCOPED_TRACE(call + " " + std::to_string(when));
      const std::string root = dir_.file("getötet-" + call + "-" + std::to_string(when));
      stdfs::copy(damaged(), root, stdfs::copy_options::recursive);
      const RunResult interrupted = runToolUnderStrace(
          {"-f", "-qq", "-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(when)},
          {"repair", "--path", root, "--from", copy(), "--apply"});
      killed += interrupted.signal == SIGKILL ? 1 : 0;
      for (const auto& [name, bytes] : tree(root + "/chunks")) {
        const std::string file = stdfs::path(name).filename().string();
        if (file.size() != 64 || bytes == "<dir>") continue;
        const auto before = damagedTree.find("/chunks" + name);
        if (before != damagedTree.end() && before->second == bytes) continue;  // not reached
        EXPECT_EQ(id(bytes), file) << name;
      }
      const RunResult again = runTool({"repair", "--path", root, "--from", copy(), "--apply"});
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      const RunResult scanned = runTool({"scan", "--path", root, "--deep"});
      EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
    }
  }
  EXPECT_GT(killed, 4);
}

// In a hardened repository the damaged chunk is protected like every stored
// file: the repair lifts the attribute to move it into quarantine, where it
// stays unprotected for the administrator to remove, and protects the good
// copy it stores.
TEST(HardenedRepair, TheProtectedDamagedChunkIsMovedAndTheNewOneProtected) {
  TemporaryDirectory dir;
  MountedVolume volume(MountedVolume::Kind::Ext4, dir.file("volume.img"), dir.file("volume"));
  ASSERT_EQ(volume.failure(), "") << "this test mounts an ext4 image through a loop device";
  ASSERT_EQ(runTool({"create", "--path", dir.file("quelle")}).status, 0);
  writeBackup(dir.file("quelle"), "b-1", {{"/a", {"eins", "zwei"}}});
  const std::string container = dir.file("b-1.brk");
  ASSERT_EQ(runTool({"export", "--path", dir.file("quelle"), "--backup", "b-1", "--out", container}).status, 0);
  const std::string repo = dir.file("volume/repo");
  ASSERT_EQ(runTool({"create", "--path", repo, "--hardened"}).status, 0);
  ASSERT_EQ(runTool({"import", "--path", repo, "--in", container}).status, 0);
  const std::string eins = chunkFile(repo, id("eins"));
  const RunResult damaged = shell("chattr -i " + shellWord(eins) + " && chmod u+w " + shellWord(eins) +
                                  " && printf x >> " + shellWord(eins) + " && chattr +i " + shellWord(eins));
  ASSERT_EQ(damaged.status, 0) << damaged.err;

  const RunResult repaired = runTool({"repair", "--path", repo, "--in", container, "--apply"});
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_EQ(repaired.err, "");
  EXPECT_EQ(readFile(eins), "eins");
  const RunResult attributes = shell("lsattr -d " + shellWord(eins) + " " + shellWord(repo + "/quarantine") + "/*");
  ASSERT_EQ(attributes.status, 0) << attributes.err;
  const std::vector<std::string> lines = {attributes.out.substr(0, attributes.out.find('\n')),
                                          attributes.out.substr(attributes.out.find('\n') + 1)};
  EXPECT_NE(lines[0].substr(0, lines[0].find(' ')).find('i'), std::string::npos) << attributes.out;
  EXPECT_EQ(lines[1].substr(0, lines[1].find(' ')).find('i'), std::string::npos) << attributes.out;
  EXPECT_NE(lines[1].find("/quarantine/" + id("eins") + "."), std::string::npos) << attributes.out;
  const RunResult scanned = runTool({"scan", "--path", repo, "--deep"});
  EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  EXPECT_EQ(scanned.err, "");
}

}  // namespace
}  // namespace brakmor::e2e
