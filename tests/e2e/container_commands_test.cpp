// export, import and inspect on real repositories and container files: exact
// output, error lines and files left behind; damaged, truncated and hostile
// containers; the round trip between two repositories; and imports killed
// part-way through.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "base/instant.h"
#include "base/sha256.h"
#include "container/reader.h"
#include "e2e/run_tool.h"
#include "json/json.h"
#include "store/catalog.h"
#include "store/layout.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/container_bytes.h"
#include "support/json_member.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::assembleContainer;
using testsupport::chunkFile;
using testsupport::ContainerParts;
using testsupport::exists;
using testsupport::FixtureEntry;
using testsupport::member;
using testsupport::takeApart;

// Four distinct chunks (15 bytes), one of them empty, two referenced twice.
const std::vector<FixtureEntry> kEntries = {{"/etc/hosts", {"alpha", "beta"}},
                                            {"/etc/passwd", {"beta", "alpha", "", "gamma!"}}};
// Listed in the order kEntries first refers to them, which is also the order of the bytes in an
// exported data section: "alpha", "beta", nothing for the empty chunk, then "gamma!". The order
// does not matter to identifiers(), which sorts.
const std::vector<std::string> kChunks = {"alpha", "beta", "", "gamma!"};

// The half second and the +01:00 offset are deliberate input: the refusal in kLocked must drop the
// fraction and keep the offset, so 15:45:02.5+01:00 is shown as 15:45:02+01:00.
const std::string kLockHolder =
    R"({"process_id": 42, "hostname": "nas", "acquired_at": "2024-03-07T15:45:02.5+01:00"})";
// Expected wording without the program name in front and the line feed behind; the test that uses
// it adds both.
const std::string kLocked =
    "das repository wird bereits von einem anderen vorgang beschrieben (Prozess 42 auf nas, seit "
    "2024-03-07T15:45:02+01:00)";

// Byte counts as the program shows them, for the sizes these tests meet.
std::string bytesText(int64_t count) {
  // Below 1024 the count is exact, so the 15 bytes of fixture chunks read "15 B"; from 1024 on one
  // decimal is kept, so 1536 reads "1.5 KiB".
  if (count < 1024) return std::to_string(count) + " B";
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns nothing. A
  // larger count is reported as a failure, but the text is still built in KiB.
  EXPECT_LT(count, 1024 * 1024) << "larger than the tests expect";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(count) / 1024);
  return text;
}

// Regular files under root whose names are chunk identifiers, and the
// leftovers beside them.
struct ChunkTree {
  std::vector<std::string> chunks;       // file names, sorted
  std::vector<std::string> mismatched;   // content does not hash to the name
  std::vector<std::string> temporaries;  // ".tmp-" files of writes that never finished
};

// Reads the files themselves instead of asking the tool, so a test can judge what a command left
// on disk without relying on scan or list.
ChunkTree chunkTree(const std::string& root) {
  ChunkTree tree;
  // Several tests delete the whole chunks directory to start from nothing; its absence counts as
  // an empty tree, where the iterator would throw.
  if (!stdfs::exists(root + "/chunks")) return tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(root + "/chunks")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // Temporary files have to be set aside before the hash check: their names are no identifiers,
    // so each would otherwise be reported as mismatched.
    if (name.starts_with(std::string(store::kTemporaryFilePrefix))) {
      tree.temporaries.push_back(entry.path().string());
      continue;
    }
    tree.chunks.push_back(name);
    // An unreadable file is hashed as empty content, so it shows up as mismatched unless it bears
    // the identifier of the empty chunk.
    if (sha256Hex(readFile(entry.path().string()).value_or("")) != name) tree.mismatched.push_back(name);
  }
  // Directory iteration has no fixed order. Sorting lets callers compare the names directly with
  // identifiers() or with another tree; the other two lists stay in the order they were found.
  std::sort(tree.chunks.begin(), tree.chunks.end());
  return tree;
}

// Turns chunk contents into the names their files must have, sorted the way chunkTree() sorts them
// so that the two lists can be compared with ==. Duplicates are kept, so callers pass distinct
// contents.
std::vector<std::string> identifiers(const std::vector<std::string>& contents) {
  std::vector<std::string> ids;
  for (const std::string& content : contents) ids.push_back(sha256Hex(content));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Gives each test two fresh repositories, quelle holding backup-1 and ziel holding nothing. The
// backup is put into quelle by the fixture code and not by the tool, so a test that wants to list
// it there must run rebuild first.
class ContainerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string name : {"quelle", "ziel"}) {
      const RunResult created = runTool({"create", "--path", dir_.file(name)});
      ASSERT_EQ(created.status, 0) << created.err;
    }
    sourceID_ = member(readFile(quelle() + "/format/repository.json").value_or(""), "repository_id");
    // Stops here if the identifier could not be read; otherwise later comparisons could match one
    // empty text against another and pass. A fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_EQ(sourceID_.size(), 36u);
    // The returned manifest is kept because the first section of an export must equal its compact
    // JSON form.
    manifest_ = testsupport::writeBackup(quelle(), "backup-1", kEntries);
  }
  std::string quelle() const { return dir_.file("quelle"); }
  std::string ziel() const { return dir_.file("ziel"); }

  // Exports backup-1 of quelle into the named file and returns its bytes.
  std::string exported(const std::string& name = "backup-1.brk") {
    // A failed export is reported here but does not end the calling test, since this helper
    // returns a value; the caller then goes on with whatever the file holds, or with an empty
    // string.
    const RunResult result = runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file(name)});
    EXPECT_EQ(result.status, 0) << result.err;
    return readFile(dir_.file(name)).value_or("");
  }
  // Writes bytes as a container file and returns its path.
  std::string containerFile(const std::string& name, const std::string& bytes) {
    // Callers may reuse a name: the test of damaged containers writes each of its cases to the
    // same file in turn.
    writeFile(dir_.file(name), bytes);
    return dir_.file(name);
  }
  // The inspect lines of the header block of backup-1 as export writes it.
  std::string inspectedHeader() const {
    // The values are those of the fixture backup. There is no line for a parent backup, because
    // that line appears only when the header names one, as a later test checks.
    return "  Formatversion:   1\n  Backup:          backup-1\n  Kette:           chain-1\n"
           "  Quelle:          source-1 (filesystem)\n  Erzeugt am:      2024-03-07T15:45:02Z\n"
           "  Erzeugt mit:     v1.0.0-rc9\n  Verschlüsselt:   nein\n";
  }
  // Builds the expected lines from the container that was taken apart, so sizes that depend on the
  // manifest's length need no fixed numbers here. A test can shorten parts.sections to describe an
  // inspection that stopped early.
  std::string sectionLines(const ContainerParts& parts) const {
    std::string lines;
    for (const container::Section& section : parts.sections) {
      std::string name = section.Type.String();
      // Pads to 20 characters; the names of export have at most one umlaut.
      const std::size_t characters = name.size() - (name.find("ö") != std::string::npos ? 1 : 0);
      // size() counts bytes, and "ö" takes two in UTF-8: "Datenblöcke" has 12 bytes but 11
      // characters, so 9 blanks are added. The subtraction is unsigned, so a name of more than 20
      // characters must not come this way.
      name += std::string(20 - characters, ' ');
      lines += "  Abschnitt:       " + name + " " + bytesText(static_cast<int64_t>(section.Content.size())) + "\n";
    }
    return lines;
  }

  TemporaryDirectory dir_;
  // The repository_id of quelle, which import is expected to name as the origin of the backup.
  std::string sourceID_;
  store::Manifest manifest_;
};

TEST_F(ContainerCommands, ExportWritesANewContainerAndInspectFindsItSound) {
  // Flags are given in three spellings on purpose: one dash, two dashes, and a value after an
  // equals sign. The relative output name must be resolved against the working directory and shown
  // in the result exactly as it was typed.
  const RunResult result = runTool({"export", "-path", quelle(), "--backup=backup-1", "--out", "backup-1.brk"},
                                   {.workingDirectory = dir_.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string bytes = readFile(dir_.file("backup-1.brk")).value_or("");
  // The size export reports stops where the footer begins, so it is smaller than the file.
  // Searching from the end finds the footer's own marker even if the same bytes stood earlier in
  // the container.
  const int64_t beforeFooter = static_cast<int64_t>(bytes.rfind("BRKFOOT1"));
  EXPECT_EQ(result.out, "Backup backup-1 als Container geschrieben.\n\n  Datei:  backup-1.brk\n  Größe:  " +
                            bytesText(beforeFooter) + "\n");
  // Only the owner may read or write the finished container, however it was put in place; the test
  // of the linking path expects the same bits.
  EXPECT_EQ(testsupport::permissionBits(dir_.file("backup-1.brk")), 0600);

  const ContainerParts parts = takeApart(bytes);
  ASSERT_EQ(parts.sections.size(), 4u);
  // Fatal, because the completion time is read through parts.footer further down.
  ASSERT_TRUE(parts.footer);
  EXPECT_EQ(parts.header.RepositoryID, sourceID_);
  EXPECT_EQ(parts.sections[0].Content, json::jsonMarshalCompact(manifest_).value());
  // Each distinct chunk is written once, at its first reference. The second uses of "beta" and
  // "alpha" in /etc/passwd add nothing, and the empty chunk adds no bytes.
  EXPECT_EQ(parts.sections[3].Content, "alphabetagamma!");
  // The total on the "Inhalt" line counts section contents alone, without the header, the framing
  // of the sections or the footer, so it differs from the size export reported.
  int64_t content = 0;
  for (const container::Section& section : parts.sections) content += static_cast<int64_t>(section.Content.size());

  const RunResult inspected = runTool({"inspect", "--in", dir_.file("backup-1.brk")});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.err, "");
  // The whole output is compared, so a change to the wording, the spacing or the order of the
  // lines in inspect has to be made here and in the helpers as well.
  EXPECT_EQ(inspected.out, inspectedHeader() + sectionLines(parts) +
                               "\n  Abschnitte:      4\n  Inhalt:          " + bytesText(content) +
                               "\n\nDer Container ist vollständig und unversehrt (abgeschlossen am " +
                               formatRFC3339Seconds(parts.footer->CompletedAt) + ").\n");
  // "Datenblöcke" has 11 characters: nine blanks fill it to 20, one more
  // stands before the size.
  EXPECT_NE(inspected.out.find("  Abschnitt:       Datenblöcke          15 B\n"), std::string::npos);
}

TEST_F(ContainerCommands, AFailedExportLeavesNoFileAndNeverTouchesAnExistingOne) {
  // Written before any case runs and read back at the very end, so it also shows that none of the
  // failing exports in between touched it.
  writeFile(dir_.file("vorhanden.brk"), "alter inhalt");
  const std::string gamma = sha256Hex("gamma!");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string out;  // the file named by --out
    std::string err;
    // Runs just before the command; null leaves the repository as the previous case left it.
    std::function<void()> damage = nullptr;
  };
  // The order matters, because damage is not undone. The last two cases build on each other: one
  // moves the "gamma!" chunk away, the next puts a file with other bytes in its place. Cases that
  // need a sound repository must stand before them.
  const Case cases[] = {
      {"no --out",
       {"export", "--path", quelle(), "--backup", "backup-1"},
       "",
       "brakmor-repo: --backup und --out sind erforderlich\n"},
      {"no --backup",
       {"export", "--path", quelle(), "--out", dir_.file("a.brk")},
       dir_.file("a.brk"),
       "brakmor-repo: --backup und --out sind erforderlich\n"},
      {"no --path",
       {"export", "--backup", "backup-1", "--out", dir_.file("a.brk")},
       dir_.file("a.brk"),
       "brakmor-repo: --path ist erforderlich\n"},
      {"no repository",
       {"export", "--path", dir_.path(), "--backup", "backup-1", "--out", dir_.file("a.brk")},
       dir_.file("a.brk"),
       "brakmor-repo: das verzeichnis enthält kein brakmor-repository: " + dir_.path() + "\n"},
      {"unknown backup",
       {"export", "--path", quelle(), "--backup", "fehlt", "--out", dir_.file("a.brk")},
       dir_.file("a.brk"),
       "brakmor-repo: das backup ist im repository nicht vorhanden (kennung fehlt)\n"},
      {"output directory missing",
       {"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file("nirgends/a.brk")},
       dir_.file("nirgends/a.brk"),
       "brakmor-repo: die zieldatei konnte nicht angelegt werden: create " + dir_.file("nirgends/a.brk") +
           ": no such file or directory\n"},
      {"missing chunk",
       {"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file("a.brk")},
       dir_.file("a.brk"),
       "brakmor-repo: der export ist nicht möglich, das backup ist unvollständig: der chunk ist im repository nicht "
       "vorhanden (kennung " +
           gamma + ")\n",
       [&] { stdfs::rename(chunkFile(quelle(), gamma), dir_.file("gamma")); }},
      // Found only while streaming: the partial file is deleted again.
      {"damaged chunk",
       {"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file("a.brk")},
       dir_.file("a.brk"),
       "level=ERROR msg=\"beschädigter chunk erkannt\" service=brakmor-repo component=repository expected_id=" + gamma +
           " actual_id=" + sha256Hex("GAMMA!") + " path=" + chunkFile(quelle(), gamma) +
           "\nbrakmor-repo: der export wurde abgebrochen: der chunk ist beschädigt: sein inhalt passt nicht zu seiner "
           "prüfsumme (kennung " +
           gamma + ")\n",
       [&] { writeFile(chunkFile(quelle(), gamma), "GAMMA!"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damage) c.damage();
    const RunResult result = runTool(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Log records carry the time of the run, so it is taken out before the comparison; everything
    // else on the error output has to match exactly.
    EXPECT_EQ(testsupport::withoutLogTimes(result.err), c.err);
    // The case without --out names no file, so there is nothing to look for.
    if (!c.out.empty()) {
      EXPECT_FALSE(exists(c.out));
    }
  }

  // By now quelle holds a damaged chunk, yet the expected error speaks only of the existing file:
  // the name is checked before any chunk is read.
  const RunResult onto = runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", "vorhanden.brk"},
                                 {.workingDirectory = dir_.path()});
  EXPECT_EQ(onto.status, 1);
  EXPECT_EQ(onto.err, "brakmor-repo: die datei \"vorhanden.brk\" existiert bereits\n");
  EXPECT_EQ(readFile(dir_.file("vorhanden.brk")), "alter inhalt");
  // A link whose target does not exist still occupies the name. A plain existence check would
  // follow the link and see nothing, and writing through it would create the file it points to;
  // both expectations below rule that out.
  stdfs::create_symlink(dir_.file("ziel-einer-verwaisten-verknuepfung"), dir_.file("verknuepfung.brk"));
  const RunResult dangling =
      runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file("verknuepfung.brk")});
  EXPECT_EQ(dangling.err, "brakmor-repo: die datei \"" + dir_.file("verknuepfung.brk") + "\" existiert bereits\n");
  EXPECT_FALSE(exists(dir_.file("ziel-einer-verwaisten-verknuepfung")));
}

// Hidden temporary files an export left beside its target, by name.
std::vector<std::string> exportLeftovers(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // Must match the prefix export gives its temporary files. If that prefix changed, the checks
    // for an empty list would pass without looking at anything, while the tests that wait for such
    // a file would fail.
    if (name.starts_with(".brakmor-export.tmp-")) names.push_back(name);
  }
  return names;
}

// Where the file system cannot rename without replacing, the container is
// linked into place instead; the outcome is the same.
TEST_F(ContainerCommands, ExportPlacesTheContainerAlsoWhereRenamingCannotRefuseToReplace) {
  // Made by an ordinary export, so the comparison below shows that both ways of placing the file
  // deliver the same sections.
  const ContainerParts reference = takeApart(exported("referenz.brk"));
  // Three answers a system can give when renameat2 or its flag for not replacing is unsupported.
  // Each must lead to the linking path and not to a failed export.
  for (const std::string cause : {"EINVAL", "ENOSYS", "EOPNOTSUPP"}) {
    SCOPED_TRACE(cause);
    const std::string name = "ohne-" + cause + ".brk";
    // strace makes the call fail without running it, and -f extends that to child processes and
    // threads. Its trace goes to /dev/null, because the error output of the run is compared with
    // an empty string below.
    const RunResult result = runToolUnderStrace({"-f", "-o", "/dev/null", "-e", "inject=renameat2:error=" + cause},
                                                {"export", "--path", quelle(), "--backup", "backup-1", "--out", name},
                                                {.workingDirectory = dir_.path()});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string bytes = readFile(dir_.file(name)).value_or("");
    EXPECT_EQ(result.out, "Backup backup-1 als Container geschrieben.\n\n  Datei:  " + name +
                              "\n  Größe:  " + bytesText(static_cast<int64_t>(bytes.rfind("BRKFOOT1"))) + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(testsupport::permissionBits(dir_.file(name)), 0600);
    const ContainerParts parts = takeApart(bytes);
    ASSERT_EQ(parts.sections.size(), reference.sections.size());
    // Sections are compared one by one and not the files as a whole, since the footer records when
    // each export was completed and that differs between runs.
    for (std::size_t i = 0; i < parts.sections.size(); ++i) {
      EXPECT_EQ(parts.sections[i].Content, reference.sections[i].Content) << i;
    }
    // Linking leaves the data under two names for a moment, so the hidden one has to be removed
    // afterwards; a renamed file would have lost it by itself.
    EXPECT_EQ(exportLeftovers(dir_.path()), std::vector<std::string>{});
  }
}

// A file that takes the target's name while the export runs is never
// replaced: the export is refused as if the name had been taken before, and
// its temporary file is gone.
TEST_F(ContainerCommands, ExportOntoANameTakenMeanwhileIsRefusedAndLeavesIt) {
  struct Case {
    std::string name;
    // strace takes delay_enter in microseconds, so 1000000 holds the call back for one second,
    // long enough for the test to take the name. The second case first makes the rename fail and
    // then delays the link that replaces it.
    std::vector<std::string> faults;  // strace -e arguments that hold the export back at its placement
  };
  const Case cases[] = {
      {"rename", {"inject=renameat2:delay_enter=1000000"}},
      {"link", {"inject=renameat2:error=ENOSYS", "inject=link:delay_enter=1000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "spaeter-" + c.name + ".brk";
    const std::string target = dir_.file(name);
    std::vector<std::string> straceArguments = {"-f", "-o", "/dev/null"};
    for (const std::string& fault : c.faults) straceArguments.insert(straceArguments.end(), {"-e", fault});
    // Set from inside the hook, so that the competing file is written once and the test can tell
    // afterwards that it was written at all.
    bool taken = false;
    const RunResult result = runToolUnderStrace(
        straceArguments, {"export", "--path", quelle(), "--backup", "backup-1", "--out", target}, {.killWhen = [&] {
          // Once the temporary file exists, the check of the name is past.
          if (!taken && !exportLeftovers(dir_.path()).empty()) {
            writeFile(target, "dazwischen");
            taken = true;
          }
          // The hook serves only to act while the export is running; returning false each time
          // means the export is never killed and ends by itself.
          return false;
        }});
    // Without this check the test could pass although the name was never taken during the run.
    EXPECT_TRUE(taken);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "brakmor-repo: die datei \"" + target + "\" existiert bereits\n");
    // Both ways of placing the container have to leave the competitor's bytes alone, which is why
    // neither may use a call that replaces an existing file.
    EXPECT_EQ(readFile(target), "dazwischen");
    EXPECT_EQ(exportLeftovers(dir_.path()), std::vector<std::string>{});
  }
}

// Export does not write to the repository, so another writer's lock must neither stop it nor be
// altered or removed by it.
TEST_F(ContainerCommands, ExportRunsWhileAnotherProcessHoldsTheLock) {
  writeFile(quelle() + "/repository.lock", kLockHolder);
  const RunResult result = runTool({"export", "--path", quelle(), "--backup", "backup-1", "--out", dir_.file("x")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(quelle() + "/repository.lock"), kLockHolder);
}

TEST_F(ContainerCommands, ABackupTravelsBetweenRepositoriesAndArrivesWhole) {
  const std::string container = dir_.file("backup-1.brk");
  // Called for its effect: the default file name is the one in container above.
  exported();
  const RunResult imported = runTool({"import", "--path", ziel(), "--in", container});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  // Four chunks are new although only 15 bytes arrive, because the empty chunk counts as a chunk
  // of its own.
  EXPECT_EQ(imported.out,
            "Container eingelesen.\n\n  Backup:              backup-1\n  Neue Chunks:         4 (15 B)\n"
            "  Bereits vorhanden:   0\n  Ursprungs-Repo:      " +
                sourceID_ + "\n");
  EXPECT_FALSE(exists(ziel() + "/repository.lock"));

  // The files on disk agree: the manifest byte for byte, every chunk.
  const std::string manifestFile = "/manifests/backup-1.manifest.json";
  // Comparing bytes is stricter than comparing fields: import has to store the manifest as it came
  // and may not write it out in another form.
  EXPECT_EQ(readFile(ziel() + manifestFile), readFile(quelle() + manifestFile));
  EXPECT_EQ(testsupport::permissionBits(ziel() + manifestFile), 0600);
  const ChunkTree arrived = chunkTree(ziel());
  // Two comparisons, because the trees could agree with each other and still both lack a chunk;
  // the second ties them to the fixture's contents.
  EXPECT_EQ(arrived.chunks, chunkTree(quelle()).chunks);
  EXPECT_EQ(arrived.chunks, identifiers(kChunks));
  EXPECT_TRUE(arrived.mismatched.empty());

  // So do list and inspect; the origin's catalog first learns of the fixture backup.
  ASSERT_EQ(runTool({"rebuild", "--path", quelle()}).status, 0);
  const RunResult listedHere = runTool({"list", "--path", quelle()});
  const RunResult listedThere = runTool({"list", "--path", ziel()});
  EXPECT_EQ(listedThere.status, 0) << listedThere.err;
  EXPECT_NE(listedThere.out.find("backup-1  Quelle 1  full"), std::string::npos) << listedThere.out;
  // No rebuild was run on ziel, so equal listings also show that import entered the backup in the
  // catalog itself.
  EXPECT_EQ(listedThere.out, listedHere.out);

  // Exported again from the target, the container carries the same backup.
  const RunResult again = runTool({"export", "--path", ziel(), "--backup", "backup-1", "--out", dir_.file("zurueck")});
  ASSERT_EQ(again.status, 0) << again.err;
  const ContainerParts there = takeApart(readFile(dir_.file("zurueck")).value_or(""));
  const ContainerParts here = takeApart(readFile(container).value_or(""));
  ASSERT_EQ(there.sections.size(), here.sections.size());
  // Contents survive the detour unchanged, while the header does not: the next check expects the
  // identifier of the repository that made this export, not that of the first origin.
  for (std::size_t i = 0; i < here.sections.size(); ++i) EXPECT_EQ(there.sections[i].Content, here.sections[i].Content);
  EXPECT_EQ(there.header.RepositoryID,
            member(readFile(ziel() + "/format/repository.json").value_or(""), "repository_id"));
}

// A pipe cannot be read twice: its chunk data waits in staging/ and is gone
// afterwards, and a pipe that breaks off stores nothing.
TEST_F(ContainerCommands, ImportTakesAContainerFromAPipe) {
  const std::string container = exported();
  // The shell reports the status of the last command in a pipeline, which here is the import. File
  // names and the byte count are passed as arguments, so the shell does not interpret characters
  // in the paths.
  const std::string pipeInto = "head -c \"$1\" \"$2\" | \"$3\" import --path \"$4\" --in /dev/stdin";
  const auto throughPipe = [&](std::size_t bytes) {
    // The word "sh" after the script fills $0; the byte count therefore arrives as $1 and the
    // repository as $4.
    return runProgram("/bin/sh",
                      {"-c", pipeInto, "sh", std::to_string(bytes), dir_.file("backup-1.brk"), toolPath(), ziel()});
  };
  // Three bytes past the start of the data, so the stream ends after "alp", in the middle of the
  // first chunk.
  const RunResult cut = throughPipe(container.find("alphabeta") + 3);
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err, "brakmor-repo: der container ist unvollständig: er endet vor dem abschlussvermerk\n");
  EXPECT_TRUE(chunkTree(ziel()).chunks.empty());
  EXPECT_TRUE(std::filesystem::is_empty(ziel() + "/staging"));

  // Runs against the same repository as the broken attempt, so it also shows that the failure left
  // behind nothing that stands in the way of a complete import.
  const RunResult imported = throughPipe(container.size());
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "Container eingelesen.\n\n  Backup:              backup-1\n  Neue Chunks:         4 (15 B)\n"
            "  Bereits vorhanden:   0\n  Ursprungs-Repo:      " +
                sourceID_ + "\n");
  EXPECT_EQ(chunkTree(ziel()).chunks, identifiers(kChunks));
  EXPECT_TRUE(chunkTree(ziel()).mismatched.empty());
  EXPECT_EQ(readFile(ziel() + "/manifests/backup-1.manifest.json"),
            readFile(quelle() + "/manifests/backup-1.manifest.json"));
  EXPECT_TRUE(std::filesystem::is_empty(ziel() + "/staging"));
  EXPECT_FALSE(exists(ziel() + "/repository.lock"));
}

TEST_F(ContainerCommands, ImportDeduplicatesAgainstChunksAlreadyHeld) {
  exported();
  // With "alpha" and "gamma!" already stored, "beta" and the empty chunk remain: two new chunks
  // and 4 bytes, as the output below expects.
  testsupport::storeChunk(ziel(), "alpha");
  testsupport::storeChunk(ziel(), "gamma!");
  const RunResult imported = runTool({"import", "--path", ziel(), "--in", dir_.file("backup-1.brk")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "Container eingelesen.\n\n  Backup:              backup-1\n  Neue Chunks:         2 (4 B)\n"
            "  Bereits vorhanden:   2\n  Ursprungs-Repo:      " +
                sourceID_ + "\n");
  EXPECT_EQ(chunkTree(ziel()).chunks, identifiers(kChunks));
}

TEST_F(ContainerCommands, AContainerWithoutOriginNamesNone) {
  ContainerParts parts = takeApart(exported());
  // A header may leave its origin empty. Import still accepts the container and then omits the
  // line about the origin instead of printing it without a value.
  parts.header.RepositoryID.clear();
  const RunResult imported = runTool(
      {"import", "--path", ziel(), "--in", containerFile("ohne.brk", assembleContainer(parts.header, parts.sections))});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "Container eingelesen.\n\n  Backup:              backup-1\n  Neue Chunks:         4 (15 B)\n"
            "  Bereits vorhanden:   0\n");
}

TEST_F(ContainerCommands, AnAlreadyPresentBackupIsRefusedAndTheLockReleased) {
  exported();
  ASSERT_EQ(runTool({"import", "--path", ziel(), "--in", dir_.file("backup-1.brk")}).status, 0);
  const std::string manifest = readFile(ziel() + "/manifests/backup-1.manifest.json").value_or("");
  // With the chunk directory gone, any chunk the second import stored before its refusal would be
  // seen. It also makes the present backup incomplete, which is what brings the hint about repair
  // into the message.
  stdfs::remove_all(ziel() + "/chunks");

  const RunResult again = runTool({"import", "--path", ziel(), "--in", dir_.file("backup-1.brk")});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  // Its chunks being gone, the refusal points at the repair.
  EXPECT_EQ(again.err,
            "brakmor-repo: zu der kennung backup-1 existiert bereits ein backup; es ist nicht vollständig "
            "wiederherstellbar: \"repair --in\" mit diesem container stellt es wieder her\n");
  EXPECT_EQ(readFile(ziel() + "/manifests/backup-1.manifest.json"), manifest);
  EXPECT_TRUE(chunkTree(ziel()).chunks.empty());  // refused before any chunk
  EXPECT_FALSE(exists(ziel() + "/repository.lock"));
}

// The input is opened and its header read before the lock is taken (an
// input that never comes must not hold the repository locked), so a missing
// input is reported even where the lock is held; a readable one then meets
// the lock, which stays as it was.
TEST_F(ContainerCommands, ImportReadsItsInputBeforeItTakesTheLock) {
  writeFile(ziel() + "/repository.lock", kLockHolder);
  // Nothing is said about the lock here, which shows the order: the attempt to open the input
  // fails first.
  const RunResult absent = runTool({"import", "--path", ziel(), "--in", dir_.file("gibt-es-nicht")});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "brakmor-repo: die containerdatei konnte nicht geöffnet werden: open " +
                            dir_.file("gibt-es-nicht") + ": no such file or directory\n");
  exported();
  // The same command with a readable container gets as far as the lock and is refused there,
  // before a manifest is written.
  const RunResult locked = runTool({"import", "--path", ziel(), "--in", dir_.file("backup-1.brk")});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "brakmor-repo: " + kLocked + "\n");
  EXPECT_EQ(readFile(ziel() + "/repository.lock"), kLockHolder);
  EXPECT_FALSE(exists(ziel() + "/manifests/backup-1.manifest.json"));

  // Removed by hand, so that the following run starts unlocked. It must give the same message as
  // under the lock and leave no lock of its own behind.
  stdfs::remove(ziel() + "/repository.lock");
  const RunResult missing = runTool({"import", "--path", ziel(), "--in", dir_.file("gibt-es-nicht")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "brakmor-repo: die containerdatei konnte nicht geöffnet werden: open " +
                             dir_.file("gibt-es-nicht") + ": no such file or directory\n");
  EXPECT_FALSE(exists(ziel() + "/repository.lock"));

  const RunResult noInput = runTool({"import", "--path", ziel()});
  EXPECT_EQ(noInput.err, "brakmor-repo: --in ist erforderlich\n");
}

TEST_F(ContainerCommands, DamagedAndForeignContainersAreRefusedWithoutAManifest) {
  const std::string good = exported();
  const ContainerParts parts = takeApart(good);
  ASSERT_EQ(parts.sections.size(), 4u);
  // Gives the sections names in the order export writes them. The tuple holds references into
  // parts, so parts must outlive these names and must not be changed while they are in use.
  const auto& [manifest, source, index, data] =
      std::tie(parts.sections[0], parts.sections[1], parts.sections[2], parts.sections[3]);
  const std::string gamma = sha256Hex("gamma!");

  std::string truncated = good.substr(0, good.rfind("BRKFOOT1"));
  std::string altered = good;
  // One byte of the last chunk changes and the length stays the same, so the container can still
  // be read section by section and only the check of the chunk against its identifier can fail.
  altered[good.rfind("gamma!")] = 'G';
  // Only the header is altered here; the manifest section still says backup-1, so the two
  // contradict each other.
  container::ContainerHeader foreign = parts.header;
  foreign.BackupID = "anders";
  container::ContainerHeader hostile = parts.header;
  hostile.BackupID = "../../manifests/boese";

  struct Case {
    std::string name;
    std::string bytes;
    std::string err;
    // Import does not take back chunks it has stored when it fails later on. They stay as whole
    // files that no manifest refers to, and each case states which ones to expect.
    std::vector<std::string> orphans;  // chunks stored before the failure
  };
  // The orphans show how far each import got. Losing just the footer, or lacking the manifest, is
  // noticed after all four chunks are stored. With "gamma!" altered, the three chunks before it
  // stay. Cut at "beta", the data still holds all of "alpha", yet nothing is stored. A missing
  // index or an unusable identifier is noticed before any chunk.
  const Case cases[] = {
      {"not a container", "das ist kein container", "die daten sind kein brakmor backup container", {}},
      {"cut off before the footer", truncated, "der container ist unvollständig: er endet vor dem abschlussvermerk",
       kChunks},
      {"cut off inside the chunk data",
       good.substr(0, good.rfind("beta")),
       "der container ist unvollständig: er endet vor dem abschlussvermerk",
       {}},
      {"altered chunk data",
       altered,
       "der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme: ein chunk des containers passt nicht "
       "zu seiner kennung (" +
           gamma + ")",
       {"alpha", "beta", ""}},
      {"chunk data before the index",
       assembleContainer(parts.header, {manifest, source, data, index}),
       "dem container fehlt ein pflichtabschnitt: das chunk-verzeichnis fehlt vor den datenblöcken",
       {}},
      {"no manifest", assembleContainer(parts.header, {source, index, data}),
       "dem container fehlt ein pflichtabschnitt: Manifest", kChunks},
      {"manifest of another backup",
       assembleContainer(foreign, parts.sections),
       "der container enthält kein gültiges backup: die kennung des manifests (backup-1) passt nicht zur kennung im "
       "header (anders)",
       {}},
      {"header identifier that is a path",
       assembleContainer(hostile, parts.sections),
       store::validateBackupIdentifier(hostile.BackupID).error().Message(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the orphans of the previous case, so that the comparison below sees those of this
    // case alone.
    stdfs::remove_all(ziel() + "/chunks");
    const RunResult result = runTool({"import", "--path", ziel(), "--in", containerFile("kaputt.brk", c.bytes)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "brakmor-repo: " + c.err + "\n");
    // The rule common to all the cases: whatever chunks remain, a refused container never leaves a
    // manifest, so no backup appears that could not be restored.
    EXPECT_TRUE(stdfs::is_empty(ziel() + "/manifests"));
    EXPECT_FALSE(exists(ziel() + "/repository.lock"));
    const ChunkTree tree = chunkTree(ziel());
    EXPECT_EQ(tree.chunks, identifiers(c.orphans));
    EXPECT_TRUE(tree.mismatched.empty());
  }
  EXPECT_FALSE(exists(dir_.file("boese.manifest.json")));
  // The catalog agrees with the empty manifest directory: none of the refused imports entered a
  // backup in it.
  const RunResult listed = runTool({"list", "--path", ziel()});
  EXPECT_EQ(listed.out, "Das Repository enthält noch keine Backups.\n");
}

TEST_F(ContainerCommands, AHardenedRepositoryStoresImportedManifestsReadOnly) {
  exported();
  ASSERT_EQ(runTool({"create", "--path", dir_.file("hart"), "--hardened"}).status, 0);
  const RunResult imported = runTool({"import", "--path", dir_.file("hart"), "--in", dir_.file("backup-1.brk")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // 0400 instead of the 0600 an ordinary repository gives the same file: after the import not even
  // the owner has write permission on it.
  EXPECT_EQ(testsupport::permissionBits(dir_.file("hart/manifests/backup-1.manifest.json")), 0400);
}

TEST_F(ContainerCommands, InspectShowsWhatItReadBeforeAFailureAndThenItsVerdict) {
  const std::string good = exported();
  const ContainerParts parts = takeApart(good);
  std::string altered = good;
  altered[good.rfind("gamma!")] = 'G';
  // The footer's hash covers everything ahead of the footer, so hashing the altered bytes up to
  // its marker gives the actual value inspect must print beside the recorded one.
  const std::string before = altered.substr(0, altered.rfind("BRKFOOT1"));

  const RunResult damaged = runTool({"inspect", "--in", containerFile("veraendert.brk", altered)});
  EXPECT_EQ(damaged.status, 1);
  // All sections are listed before the verdict, because the altered byte shows only once the hash
  // over the whole container is complete. The details go to standard output; the error output has
  // just one general line.
  EXPECT_EQ(damaged.out, inspectedHeader() + sectionLines(parts) +
                             "\nDer Container ist NICHT verwendbar: die prüfsumme des containers stimmt nicht mit "
                             "seinem inhalt überein (erwartet " +
                             parts.footer->ContentHash + ", tatsächlich " + sha256Hex(before) + ")\n");
  EXPECT_EQ(damaged.err, "brakmor-repo: der container hat die prüfung nicht bestanden\n");

  ContainerParts twoSections = parts;
  // Expected are the two sections that can be read in full.
  twoSections.sections.resize(2);
  const RunResult truncated =
      runTool({"inspect", "--in", containerFile("kurz.brk", good.substr(0, good.find(parts.sections[2].Content)))});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_EQ(truncated.out, inspectedHeader() + sectionLines(twoSections) +
                               "\nDer Container ist NICHT verwendbar: der container ist unvollständig: er endet vor "
                               "dem abschlussvermerk\n");

  // Without a readable header there is nothing to show, so standard output stays empty and the
  // reason itself becomes the error line, unlike in the two runs above.
  const RunResult none = runTool({"inspect", "--in", containerFile("text.brk", "BRAKMOR")});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "brakmor-repo: die daten sind kein brakmor backup container\n");
}

TEST_F(ContainerCommands, InspectShowsParentEncryptionAndUnknownSections) {
  ContainerParts parts = takeApart(exported());
  parts.header.ParentBackupID = "backup-0";
  parts.header.Encryption.Algorithm = "aes-256-gcm";
  parts.header.Encryption.KeyVersion = "k7";
  // This moment is 14:45:02.9 UTC, which at five hours behind reads 09:45:02-05:00. The fraction
  // is cut off and not rounded up to 03, and the offset of the header is kept instead of being
  // converted.
  parts.header.CreatedAt = Instant::FromUnix(1709822702, 900000000, -5 * 3600);
  // A section type the program does not know. Inspect must show it with its number and size, count
  // it as the fifth section and still accept the container.
  parts.sections.push_back({container::SectionType{200}, container::SectionFlags{0}, "??", ""});
  const RunResult result =
      runTool({"inspect", "-in=" + containerFile("mehr.brk", assembleContainer(parts.header, parts.sections))});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string head =
      "  Formatversion:   1\n  Backup:          backup-1\n  Kette:           chain-1\n"
      "  Elternbackup:    backup-0\n  Quelle:          source-1 (filesystem)\n"
      "  Erzeugt am:      2024-03-07T09:45:02-05:00\n  Erzeugt mit:     v1.0.0-rc9\n"
      "  Verschlüsselt:   aes-256-gcm (Schlüssel k7)\n";
  // Only the start is compared; the section lines are checked separately below, since
  // sectionLines() cannot pad a name longer than 20 characters.
  EXPECT_EQ(result.out.substr(0, head.size()), head);
  // A name longer than the field stays whole.
  EXPECT_NE(result.out.find("  Abschnitt:       unbekannter Abschnitt (200) 2 B\n\n  Abschnitte:      5\n"),
            std::string::npos)
      << result.out;
}

TEST_F(ContainerCommands, InspectTakesOnlyItsOwnFlag) {
  const RunResult noInput = runTool({"inspect"});
  EXPECT_EQ(noInput.status, 1);
  EXPECT_EQ(noInput.err, "brakmor-repo: --in ist erforderlich\n");
  const RunResult path = runTool({"inspect", "--path", quelle()});
  EXPECT_EQ(path.status, 1);
  EXPECT_EQ(path.out, "");
  // The flag parser writes its message and the usage text first, then the program repeats the
  // message as its own error line. The parser shows one dash although two were typed.
  EXPECT_EQ(path.err,
            "flag provided but not defined: -path\nUsage of inspect:\n  -in string\n    \tZu prüfende Containerdatei\n"
            "  -json\n    \tErgebnis als ein JSON-Dokument ausgeben\n"
            "brakmor-repo: flag provided but not defined: -path\n");
  const RunResult missing = runTool({"inspect", "--in", dir_.file("fehlt.brk")});
  EXPECT_EQ(missing.err, "brakmor-repo: die containerdatei konnte nicht geöffnet werden: open " +
                             dir_.file("fehlt.brk") + ": no such file or directory\n");
}

// Imports killed at several moments of a large import: afterwards every file
// under its final name is whole, and once the stale lock is broken the same
// import succeeds.
class KilledImport : public ::testing::Test {
 protected:
  static constexpr int kChunkCount = 256;
  static constexpr std::size_t kChunkSize = 80 * 1024;  // 20 MiB in all

  void SetUp() override {
    ASSERT_EQ(runTool({"create", "--path", dir_.file("quelle")}).status, 0);
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < kChunkCount; ++i) {
      // Starts a new file for every sixteenth chunk, which makes 16 files of 16 chunks. As this
      // happens at i = 0 too, entries.back() below always has an element.
      if (i % 16 == 0) entries.push_back({"/daten/datei-" + std::to_string(i / 16), {}});
      // Seeding with the chunk's number gives the same contents on each run and different contents
      // for each chunk, so no two fall together under one identifier.
      std::mt19937_64 random(static_cast<uint64_t>(i) + 1);
      std::string chunk(kChunkSize, '\0');
      // 81920 bytes divide evenly into 10240 words of 8 bytes, so no bytes at the end stay zero.
      for (std::size_t k = 0; k + 8 <= chunk.size(); k += 8) {
        const uint64_t word = random();
        std::memcpy(chunk.data() + k, &word, 8);
      }
      // Has to come before the chunk is moved into the entry on the next line, as its contents are
      // no longer available here after that.
      ids_.push_back(sha256Hex(chunk));
      entries.back().chunks.push_back(std::move(chunk));
    }
    // expectConsistent() searches this list with binary_search, and the tests compare it with the
    // sorted names from chunkTree(); both need it in order.
    std::sort(ids_.begin(), ids_.end());
    testsupport::writeBackup(dir_.file("quelle"), "gross", entries);
    // The bytes as stored in the source repository, since an import must reproduce exactly these.
    manifest_ = readFile(dir_.file("quelle/manifests/gross.manifest.json")).value_or("");
    const RunResult exported =
        runTool({"export", "--path", dir_.file("quelle"), "--backup", "gross", "--out", container()});
    ASSERT_EQ(exported.status, 0) << exported.err;
  }
  std::string container() const { return dir_.file("gross.brk"); }
  // Without killWhen the import runs to its end. With it, the condition is checked while the
  // import is at work, and the process is killed once it returns true.
  RunResult import(const std::string& root, std::function<bool()> killWhen = {}) {
    return runTool({"import", "--path", root, "--in", container()}, {.killWhen = std::move(killWhen)});
  }
  // Chunk files stored so far, temporary ones included.
  static std::size_t filesBelow(const std::string& directory) {
    // Called while an import creates and renames files, so errors go into a code instead of an
    // exception. A missing directory counts as 0. If the iteration breaks off, the count is too
    // low, and the awaited moment is merely noticed at a later check.
    std::error_code error;
    std::size_t count = 0;
    for (stdfs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error)) ++count;
    }
    return count;
  }
  // What must hold at any moment: chunk files match their names, the manifest
  // is absent or whole, the catalog reads, and a deep scan finds no damage.
  void expectConsistent(const std::string& root) {
    // Leftover temporary files are allowed and not examined; the promise concerns only files that
    // carry a final name.
    const ChunkTree tree = chunkTree(root);
    EXPECT_TRUE(tree.mismatched.empty()) << tree.mismatched.size() << " chunk files do not match their names";
    for (const std::string& name : tree.chunks) {
      // A file that matches its own name could still hold something never sent, so the name must
      // also belong to one of the source's chunks.
      EXPECT_TRUE(std::binary_search(ids_.begin(), ids_.end(), name)) << name;
    }
    const std::string manifestFile = root + "/manifests/gross.manifest.json";
    // Absence is a valid outcome, as the import may have been killed before the manifest was
    // written. A manifest that is present has to be complete to the last byte.
    if (exists(manifestFile)) {
      EXPECT_EQ(readFile(manifestFile), manifest_);
    }
    EXPECT_TRUE(store::decodeCatalog(readFile(root + "/indexes/catalog.json").value_or("")));
    // The lock of the killed import may still be in place here, and scan is expected to work
    // despite it. Chunks without a manifest do not turn its status into a failure either.
    const RunResult scan = runTool({"scan", "--path", root, "--deep"});
    EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
    EXPECT_NE(scan.out.find("Beschädigte Chunks:  0\n"), std::string::npos) << scan.out;
  }

  TemporaryDirectory dir_;
  // Identifiers of all the chunks in the source, sorted at the end of SetUp.
  std::vector<std::string> ids_;
  std::string manifest_;
};

// An export killed while it writes leaves nothing under the target's name,
// so running it again simply works.
using KilledExport = KilledImport;

TEST_F(KilledExport, LeavesNothingUnderTheTargetsNameAndTheSameExportSucceeds) {
  const std::string name = "wieder.brk";
  const std::string target = dir_.file(name);
  // The container made in SetUp holds the same backup, so its size serves as the measure for how
  // far the new export has come.
  const auto fullSize = static_cast<std::uintmax_t>(stdfs::file_size(container()));
  const std::vector<std::string> arguments = {"export", "--path", dir_.file("quelle"), "--backup", "gross",
                                              "--out",  target};
  // Filled in by the hook below and needed after the kill, when the partial file is measured under
  // this name.
  std::string temporary;
  const RunResult interrupted = runTool(arguments, {.killWhen = [&] {
                                          // A quarter written: well inside the chunk data.
                                          const std::vector<std::string> names = exportLeftovers(dir_.path());
                                          std::error_code error;
                                          // Nothing to measure until the export has made its
                                          // temporary file. SetUp's own export finished and
                                          // removed its hidden name, so the first one found
                                          // belongs to this run.
                                          if (names.empty()) return false;
                                          temporary = dir_.file(names[0]);
                                          // On failure file_size returns the largest possible
                                          // number, which would pass the comparison; the test of
                                          // error keeps a file that has just vanished from
                                          // triggering the kill.
                                          return stdfs::file_size(temporary, error) >= fullSize / 4 && !error;
                                        }});
  // If the export finished before the kill, the checks below would say nothing about an
  // interruption, so the test stops with the status it saw.
  ASSERT_TRUE(interrupted.killed) << "the export ended first: " << interrupted.status << " " << interrupted.err;
  EXPECT_EQ(interrupted.signal, SIGKILL);
  EXPECT_FALSE(exists(target));
  // The partial container lies only under its hidden name.
  EXPECT_LT(stdfs::file_size(temporary), fullSize);

  // The partial file of the killed run is still there under its hidden name and must not hinder
  // the second export.
  const RunResult retried = runTool(arguments);
  ASSERT_EQ(retried.status, 0) << retried.err;
  EXPECT_EQ(retried.err, "");
  // rfind with position 0 can match only at the very start, so this tests that the output begins
  // with these lines. The size line after them is left open.
  EXPECT_EQ(retried.out.rfind("Backup gross als Container geschrieben.\n\n  Datei:  " + target + "\n", 0), 0u)
      << retried.out;
  const RunResult inspected = runTool({"inspect", "--in", target});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("\nDer Container ist vollständig und unversehrt"), std::string::npos) << inspected.out;
}

TEST_F(KilledImport, LeavesOnlyWholeFilesAndTheSameImportSucceedsAfterTheLockIsBroken) {
  const struct {
    std::string name;
    // Decides the moment from what the import has done so far in root.
    std::function<bool(const std::string& root)> reached;
  } moments[] = {
      {"lock taken, container being read", [](const std::string& root) { return exists(root + "/repository.lock"); }},
      {"a third of the chunks stored",
       [](const std::string& root) { return filesBelow(root + "/chunks") >= kChunkCount / 3; }},
      {"nine tenths of the chunks stored",
       [](const std::string& root) { return filesBelow(root + "/chunks") >= kChunkCount * 9 / 10; }},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    // On a busy machine the import can finish between the moment being seen
    // and the kill landing; such a run says nothing, so it is run again on a
    // fresh repository.
    std::string root;
    RunResult interrupted;
    // Ends as soon as an attempt was really killed, and after five at the latest; the assertion
    // after the loop then reports that the import was too quick each time.
    for (int attempt = 0; attempt < 5 && interrupted.signal != SIGKILL; ++attempt) {
      // The position in the table and the attempt keep the directories apart, for example ziel-1-0
      // for the first attempt at the second moment. The subtraction works because the loop refers
      // to the table's own elements and not to copies.
      root = dir_.file("ziel-" + std::to_string(&moment - moments) + "-" + std::to_string(attempt));
      ASSERT_EQ(runTool({"create", "--path", root}).status, 0);
      interrupted = import(root, [&] { return moment.reached(root); });
    }
    ASSERT_EQ(interrupted.signal, SIGKILL)
        << "the import ended first: " << interrupted.status << " " << interrupted.err;
    // Checked before the lock is broken or anything else is run, so it sees what the kill left and
    // not what a later command may have tidied up.
    expectConsistent(root);

    // Breaking a lock is confirmed here through the environment variable, since no one is there to
    // answer a question.
    const RunResult broken =
        runTool({"break-lock", "--path", root}, {.environment = {{"BRAKMOR_REPO_CONFIRM_BREAK_LOCK", "ja"}}});
    EXPECT_EQ(broken.status, 0) << broken.err;
    EXPECT_FALSE(exists(root + "/repository.lock"));
    // The backup would already exist in that case and a second import would be refused, as a test
    // above shows; the checks already made are enough.
    if (exists(root + "/manifests/gross.manifest.json")) continue;  // killed after the manifest was in place

    const RunResult resumed = import(root);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("  Backup:              gross\n"), std::string::npos);
    const ChunkTree tree = chunkTree(root);
    // Chunks stored before the kill and those added now must together give the complete set,
    // without any extra names.
    EXPECT_EQ(tree.chunks, ids_);
    EXPECT_TRUE(tree.mismatched.empty());
    EXPECT_EQ(readFile(root + "/manifests/gross.manifest.json"), manifest_);
    EXPECT_NE(runTool({"list", "--path", root}).out.find("gross"), std::string::npos);
  }
}

// SIGKILL at moments drawn at random over the length of a whole import: the
// batches of chunks, their flushes and the manifest can be caught anywhere.
TEST_F(KilledImport, AtRandomMomentsLeavesOnlyWholeFilesAndADeepScanFindsNoDamage) {
  const std::string measured = dir_.file("gemessen");
  ASSERT_EQ(runTool({"create", "--path", measured}).status, 0);
  const auto start = std::chrono::steady_clock::now();
  // An undisturbed import provides the time span from which the random moments are drawn. Creating
  // the repository happens before the clock starts, here and in the rounds below.
  ASSERT_EQ(import(measured).status, 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  // A new seed for each run lets repeated runs reach different moments. The trace shows it on
  // failure, so the same fractions can be drawn again, though the exact point of the kill still
  // depends on the machine.
  const auto seed = static_cast<uint64_t>(start.time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  int killed = 0;
  for (int round = 0; round < 6; ++round) {
    // A fraction from 0 up to 1 of the measured time: with 2 s measured and 0.25 drawn, the kill
    // comes after 0.5 s. The cast brings the product back to whole clock ticks for the comparison
    // in the hook.
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        whole * std::uniform_real_distribution<double>(0.0, 1.0)(random));
    SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration<double>(delay).count()) + " s");
    const std::string root = dir_.file("zufall-" + std::to_string(round));
    ASSERT_EQ(runTool({"create", "--path", root}).status, 0);
    const auto begun = std::chrono::steady_clock::now();
    const RunResult interrupted = import(root, [&] { return std::chrono::steady_clock::now() - begun >= delay; });
    // An import that ends before its moment is still checked below but not counted as interrupted.
    killed += interrupted.signal == SIGKILL ? 1 : 0;
    expectConsistent(root);
  }
  // Single rounds may finish early, but if all six did, the test would have shown nothing about
  // kills.
  EXPECT_GT(killed, 0) << "no run was interrupted";
}

// A repair from the exported container, killed at moments drawn at random
// over a whole run: every chunk file is whole or still the damaged one not
// reached yet, and a second run completes the repair.
using KilledRepair = KilledImport;

TEST_F(KilledRepair, AtRandomMomentsLeavesNoWrongChunkAndASecondRunCompletes) {
  const std::string damaged = dir_.file("beschädigt");
  stdfs::copy(dir_.file("quelle"), damaged, stdfs::copy_options::recursive);
  std::map<std::string, std::string> stillDamaged;  // chunk file name -> its damaged bytes
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    const std::string file = testsupport::chunkFile(damaged, ids_[i]);
    // Damages the copy in a fixed pattern: of 256 chunks, 64 are removed, 64 are altered and 128
    // stay as they are, so a repair meets missing, wrong and sound files side by side.
    if (i % 4 == 0) {
      stdfs::remove(file);
    } else if (i % 4 == 1) {
      std::string bytes = readFile(file).value_or("");
      ASSERT_FALSE(bytes.empty());
      // Flipping one bit in the middle always changes the content and keeps the length, so the
      // damage shows only when the bytes are hashed.
      bytes[bytes.size() / 2] ^= 0x20;
      // The file has to be writable by its owner before the altered bytes can replace the old
      // ones.
      stdfs::permissions(file, stdfs::perms::owner_write, stdfs::perm_options::add);
      writeFile(file, bytes);
      // Kept so that a mismatched file found after a kill can be told apart: the old damage, not
      // reached yet, or something the repair itself wrote wrongly.
      stillDamaged[ids_[i]] = bytes;
    }
  }
  const auto repair = [&](const std::string& root, std::function<bool()> killWhen = {}) {
    return runTool({"repair", "--path", root, "--in", container(), "--apply"}, {.killWhen = std::move(killWhen)});
  };
  const std::string measured = dir_.file("gemessen");
  // The measuring run repairs a copy, because each round needs the damaged repository in its
  // original state. The copying is done before the clock starts.
  stdfs::copy(damaged, measured, stdfs::copy_options::recursive);
  const auto start = std::chrono::steady_clock::now();
  const RunResult whole = repair(measured);
  // Shows at the same time that an undisturbed repair succeeds; if it did not, the measured time
  // and the rounds would mean nothing.
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const auto duration = std::chrono::steady_clock::now() - start;
  const auto seed = static_cast<uint64_t>(start.time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  int killed = 0;
  for (int round = 0; round < 6; ++round) {
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        duration * std::uniform_real_distribution<double>(0.0, 1.0)(random));
    SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration<double>(delay).count()) + " s");
    const std::string root = dir_.file("zufall-" + std::to_string(round));
    stdfs::copy(damaged, root, stdfs::copy_options::recursive);
    const auto begun = std::chrono::steady_clock::now();
    const RunResult interrupted = repair(root, [&] { return std::chrono::steady_clock::now() - begun >= delay; });
    killed += interrupted.signal == SIGKILL ? 1 : 0;
    // Killed between making the lock file and writing its record, the lock
    // cannot be judged stale: it is broken as an administrator would.
    if (exists(root + "/repository.lock")) {
      const RunResult broken =
          runTool({"break-lock", "--path", root}, {.environment = {{"BRAKMOR_REPO_CONFIRM_BREAK_LOCK", "ja"}}});
      EXPECT_EQ(broken.status, 0) << broken.err;
    }
    // A removed chunk that is only partly back under its final name would also be listed here, and
    // as it has no entry in stillDamaged it fails the next check.
    for (const std::string& name : chunkTree(root).mismatched) {
      const auto before = stillDamaged.find(name);
      // Fatal, because the line after it reads through the iterator, which must not be done at the
      // end of the map.
      ASSERT_NE(before, stillDamaged.end()) << name << " holds bytes of another chunk";
      EXPECT_EQ(readFile(testsupport::chunkFile(root, name)), before->second) << name;
    }
    // Must succeed whatever the first run achieved: nothing yet, a part, or the whole repair when
    // that round was not killed.
    const RunResult again = repair(root);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    // The deep scan confirms the result independently of what the repair reports about itself.
    const RunResult scanned = runTool({"scan", "--path", root, "--deep"});
    EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
    EXPECT_NE(scanned.out.find("Beschädigte Chunks:  0\n"), std::string::npos) << scanned.out;
  }
  EXPECT_GT(killed, 0) << "no run was interrupted";
}

}  // namespace
}  // namespace brakmor::e2e
