// scan, prune and health as an administrator runs them on repositories filled
// by the fixture builder: exact output, error lines, exit statuses and the
// files left behind. Normalised: the time of log records, the instants in the
// scan report, and in the health output the capacity figures and the response
// time, which belong to this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "support/backup_fixture.h"
#include "support/json_member.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using store::Manifest;
using testsupport::chunkFile;
using testsupport::exists;
using testsupport::member;
using testsupport::storeChunk;
using testsupport::withMember;
using testsupport::writeBackup;

// The advice line below a chunk finding. Missing and corrupted chunks carry the same text, so a
// scan that reports both prints it twice. Its ten leading blanks and its final newline are part of
// the compared output.
const std::string kChunkAction =
    "          Empfehlung: Betroffenes Backup erneut erstellen; eine Wiederherstellung ist unvollständig.\n";
const std::string kManifestAction =
    "          Empfehlung: Backup als nicht wiederherstellbar behandeln und erneut sichern.\n";
const std::string kOrphanAction = "          Empfehlung: Bereinigung ausführen, sobald keine Sicherung läuft.\n";
// Takes the place of kOrphanAction once a manifest is missing or unusable: the apparent orphans
// may then belong to the very backup that cannot be read, and pruning would destroy them.
const std::string kOrphanWhileUnusableAction =
    "          Empfehlung: Keine Bereinigung ausführen, solange Manifeste fehlen oder nicht verwendbar sind; erst die "
    "Manifeste wiederherstellen.\n";
// Closes standard error when a scan ends with status 1. Orphans alone do not bring it about: they
// are a warning and leave the status at 0.
const std::string kNotRestorable = "brakmor-repo: das Repository ist nicht vollständig wiederherstellbar\n";
const std::string kSimulationHint = "Zum tatsächlichen Ausführen: --apply ergänzen.\n";

// A chunk file is named by the SHA-256 of its plain content in hexadecimal, so the tests derive
// file paths and the digests in finding lines from the short texts they store.
std::string id(std::string_view bytes) { return sha256Hex(bytes); }

// The seven count lines of scan; read is the "Gelesene Daten" value of a deep scan.
std::string counts(int backups, int intact, int chunks, const std::string& read, int missing, int corrupted,
                   int orphaned) {
  // An empty read leaves its line out altogether, as a quick scan prints none. The blanks after
  // each label are literal, so a change of alignment in the tool fails every test that compares
  // these lines.
  return "Geprüfte Backups:    " + std::to_string(backups) + "\nDavon einwandfrei:   " + std::to_string(intact) +
         "\nGeprüfte Chunks:     " + std::to_string(chunks) + "\n" +
         (read.empty() ? "" : "Gelesene Daten:      " + read + "\n") +
         "Fehlende Chunks:     " + std::to_string(missing) + "\nBeschädigte Chunks:  " + std::to_string(corrupted) +
         "\nVerwaiste Chunks:    " + std::to_string(orphaned) + "\n";
}

class IntegrityCommands : public ::testing::Test {
 protected:
  // The tool itself creates the repository, so each test starts from the layout that create really
  // produces. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", root()});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string descriptor = readFile(root() + "/format/repository.json").value_or("");
    // Skips the 18 characters of the key with its quotes, the colon, the blank and the opening
    // quote, then takes the 36 characters of the value. This relies on exactly one blank after the
    // colon.
    repositoryID_ = descriptor.substr(descriptor.find("\"repository_id\": \"") + 18, 36);
  }
  std::string root() const { return dir_.file("repo"); }
  // Flags follow --path and its value. Tests that need a timeout or a working directory call
  // runTool directly, since this helper passes no options.
  RunResult run(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {command, "--path", root()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(arguments);
  }
  // The order of a directory iteration is unspecified, so a caller must check the number of names
  // before relying on a particular one.
  std::vector<std::string> reportFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(root() + "/verification")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // A file under chunks that the fixture builder would not place there.
  void writeStray(const std::string& relative, std::string_view bytes) {
    // The parent may be several levels deep, as in "zz/tief/<name>". Directories that already
    // exist are no error, so several strays can share one.
    stdfs::create_directories(stdfs::path(root() + "/chunks/" + relative).parent_path());
    writeFile(root() + "/chunks/" + relative, bytes);
  }

  // The repository is the subdirectory "repo". Files a test needs outside it, such as link targets
  // or an empty directory, lie beside it and are not seen as repository content.
  TemporaryDirectory dir_;
  // Differs from run to run; kept so that the scan report can be compared as a whole text.
  std::string repositoryID_;
};

// "geteilt" belongs to both backups and "zwei" occurs twice in b-2, so five references come down
// to three chunks: eins, geteilt and zwei. A deep scan reads each once, 4 + 7 + 4 = 15 bytes.
TEST_F(IntegrityCommands, ScanOfAHealthyRepositoryCountsSharedChunksOnceAndFilesItsReport) {
  writeBackup(root(), "b-1", {{"/a", {"eins", "geteilt"}}});
  writeBackup(root(), "b-2", {{"/b", {"geteilt", "zwei", "zwei"}}});
  // Another writer at work does not stop a scan, which opens read-only.
  writeFile(root() + "/repository.lock", "{}");

  const RunResult quick = run("scan");
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(quick.out, counts(2, 2, 3, "", 0, 0, 0) + "\nAlle 2 Backups sind vollständig; 3 Chunks geprüft.\n");
  EXPECT_EQ(quick.err, "");

  // The size is asserted before files[0] is used, and this is done before the deep scan below
  // runs, so the one report must come from the quick scan.
  const std::vector<std::string> files = reportFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string report = readFile(root() + "/verification/" + files[0]).value_or("");
  EXPECT_EQ(testsupport::permissionBits(root() + "/verification/" + files[0]), 0600);
  // Named by the second the scan started, in UTC ("2024-03-07T15:45:02.5Z").
  const std::string started = member(report, "started_at");
  // "2024-03-07T15:45:02Z" without a fraction has 20 characters. The check must be fatal, because
  // substr throws when its start lies beyond the end of a shorter text.
  ASSERT_GE(started.size(), 20u);
  EXPECT_EQ(started.back(), 'Z');
  // The pieces skip the hyphens, the T, the colons and any fraction: "2024-03-07T15:45:02.5Z"
  // gives "scan-20240307-154502.json".
  EXPECT_EQ(files[0], "scan-" + started.substr(0, 4) + started.substr(5, 2) + started.substr(8, 2) + "-" +
                          started.substr(11, 2) + started.substr(14, 2) + started.substr(17, 2) + ".json");
  EXPECT_GE(member(report, "completed_at"), started);  // same form, so text order is time order
  // The two instants are replaced after they have been checked, so that all the rest, including
  // member order and indentation, can be compared exactly.
  report = withMember(withMember(report, "started_at", "<zeit>"), "completed_at", "<zeit>");
  // clang-format off
  EXPECT_EQ(report, "{\n"
                    "  \"repository_id\": \"" + repositoryID_ + "\",\n"
                    "  \"started_at\": \"<zeit>\",\n"
                    "  \"completed_at\": \"<zeit>\",\n"
                    "  \"verified_chunk_contents\": false,\n"
                    "  \"backups_checked\": 2,\n"
                    "  \"backups_healthy\": 2,\n"
                    "  \"chunks_checked\": 3,\n"
                    "  \"bytes_checked\": 0,\n"
                    "  \"missing_chunks\": 0,\n"
                    "  \"corrupted_chunks\": 0,\n"
                    "  \"orphaned_chunks\": 0,\n"
                    "  \"findings\": []\n"
                    "}\n");
  // clang-format on

  const RunResult deep = run("scan", {"--deep"});
  EXPECT_EQ(deep.status, 0);
  EXPECT_EQ(deep.out, counts(2, 2, 3, "15 B", 0, 0, 0) + "\nAlle 2 Backups sind vollständig; 3 Chunks geprüft.\n");
  EXPECT_EQ(deep.err, "");
  // The lock file planted above must survive both scans unchanged: a scan neither takes over nor
  // clears away a lock that belongs to someone else.
  EXPECT_EQ(readFile(root() + "/repository.lock"), "{}");
}

// Removing "geteilt" harms b-1 and b-2, and overwriting "zwei" harms b-2 once more, so two of
// three backups are affected in either mode. b-3 stays intact although its chunk file does not
// hash to its name.
TEST_F(IntegrityCommands, ScanFindsMissingChunksQuicklyAndCorruptedOnesOnlyInDepth) {
  writeBackup(root(), "b-1", {{"/a", {"eins", "geteilt"}}});
  writeBackup(root(), "b-2", {{"/b", {"geteilt", "zwei"}}});
  // Stored transformed: the reference's stored digest, not its name, must match.
  Manifest stored = testsupport::buildManifest("b-3", {{"/c", {"klar"}}});
  (*stored.Entries)[0].Chunks[0].StoredDigest = id("verpackt");
  // The stored digest has to be changed before sealing and writing, so that the sealed manifest on
  // disk is the one that carries it.
  testsupport::sealManifest(stored);
  testsupport::writeManifestFile(root(), stored);
  storeChunk(root(), "klar");
  // The file keeps the name derived from "klar" but holds "verpackt", whose digest the manifest
  // records as the stored one. A deep scan that compared the content with the file name would
  // wrongly report it.
  writeFile(chunkFile(root(), id("klar")), "verpackt");

  stdfs::remove(chunkFile(root(), id("geteilt")));
  // Three bytes instead of four. The finding below says "3 Byte", which is the size found on disk
  // and not the length of the original content.
  writeFile(chunkFile(root(), id("zwei")), "zwo");

  const std::string missing = "  [critical] Der benötigte Chunk fehlt im Repository (" + id("geteilt") + ").\n";
  const RunResult quick = run("scan");
  // The quick scan checks presence and does not read content, so the altered "zwei" still counts
  // among the three chunks checked. The missing chunk is left out of that number.
  EXPECT_EQ(quick.status, 1);
  EXPECT_EQ(quick.out, counts(3, 1, 3, "", 1, 0, 0) +
                           "\n2 von 3 Backups sind NICHT vollständig wiederherstellbar (1 Chunks fehlen, 0 sind "
                           "beschädigt).\n\nBefunde:\n" +
                           missing + kChunkAction);
  // The argument is the number of missing and corrupted chunks together: 1 here, and 2 after the
  // deep scan, which also finds "zwei" corrupted.
  EXPECT_EQ(testsupport::withoutLogTimes(quick.err), testsupport::repairHintRecord(1) + kNotRestorable);

  // One dash is accepted as well as two; the other deep scans in these tests use --deep.
  const RunResult deep = run("scan", {"-deep"});
  EXPECT_EQ(deep.status, 1);
  // The 15 B are the sizes as found: "eins" 4, "zwo" 3 and "verpackt" 8. A corrupted chunk is
  // still counted as checked and read, and missing chunks are listed before corrupted ones.
  EXPECT_EQ(deep.out, counts(3, 1, 3, "15 B", 1, 1, 0) +
                          "\n2 von 3 Backups sind NICHT vollständig wiederherstellbar (1 Chunks fehlen, 1 sind "
                          "beschädigt).\n\nBefunde:\n" +
                          missing + kChunkAction +
                          "  [critical] Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme (" +
                          id("zwei") + ", 3 Byte).\n" + kChunkAction);
  EXPECT_EQ(testsupport::withoutLogTimes(deep.err), testsupport::repairHintRecord(2) + kNotRestorable);
}

// Only a regular file, or a link to one, holds a chunk. Anything else in its
// place is a missing chunk to both modes and is never read: a FIFO without a
// writer or /dev/zero would keep a deep scan waiting or reading for ever, so a
// hang fails on the timeout.
TEST_F(IntegrityCommands, AnythingButARegularFileInAChunksPlaceIsAMissingChunk) {
  // "eins" stays healthy throughout, so each count shows that the scan went on past the odd object
  // in the place of "zwei".
  writeBackup(root(), "b-1", {{"/a", {"eins", "zwei"}}});
  const std::string place = chunkFile(root(), id("zwei"));
  // Lies outside the repository and serves as the link target in the second half of the test.
  writeFile(dir_.file("zwei"), "zwei");
  struct Case {
    std::string name;
    // Creates the object at place, which the loop has cleared beforehand. A failed ASSERT inside
    // it leaves the lambda, not the test.
    std::function<void()> put;
  };
  // The FIFO and /dev/zero would hang a reader. /dev/null would read as empty at once and look
  // like a corrupted chunk, so it shows that the kind of file decides and not its content.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { stdfs::create_symlink("/dev/zero", place); }},
      {"link to /dev/null", [&] { stdfs::create_symlink("/dev/null", place); }},
      {"directory", [&] { stdfs::create_directory(place); }},
      {"link to a directory", [&] { stdfs::create_symlink(dir_.path(), place); }},
  };
  const std::string missing = "  [critical] Der benötigte Chunk fehlt im Repository (" + id("zwei") + ").\n";
  const std::string verdict =
      "\n1 von 1 Backups sind NICHT vollständig wiederherstellbar (1 Chunks fehlen, 0 sind beschädigt).\n\nBefunde:\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and does not follow it. That matters for the last case,
    // whose link points to the directory that contains the whole repository.
    stdfs::remove_all(place);
    c.put();
    for (const bool deep : {false, true}) {
      SCOPED_TRACE(deep ? "deep" : "quick");
      // The arguments are put together here because run() cannot pass a timeout.
      std::vector<std::string> arguments = {"scan", "--path", root()};
      if (deep) arguments.push_back("--deep");
      const RunResult scanned = runTool(arguments, {.timeout = std::chrono::seconds(10)});
      EXPECT_FALSE(scanned.timedOut);
      EXPECT_EQ(scanned.status, 1);
      // Just "eins" is checked, and the deep scan reads its 4 bytes and nothing from the object in
      // the other chunk's place.
      EXPECT_EQ(scanned.out, counts(1, 0, 1, deep ? "4 B" : "", 1, 0, 0) + verdict + missing + kChunkAction);
      EXPECT_EQ(testsupport::withoutLogTimes(scanned.err), testsupport::repairHintRecord(1) + kNotRestorable);
    }
  }

  // A link to a regular file is a chunk like any other; the deep scan reads
  // the content it points to.
  stdfs::remove_all(place);
  // Now the target is a regular file with the right content, so both chunks count and the deep
  // scan reads 4 + 4 = 8 bytes.
  stdfs::create_symlink(dir_.file("zwei"), place);
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, std::vector<std::string>{"--deep"}}) {
    const RunResult scanned = run("scan", flags);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.out, counts(1, 1, 2, flags.empty() ? "" : "8 B", 0, 0, 0) +
                               "\nAlle 1 Backups sind vollständig; 2 Chunks geprüft.\n");
    EXPECT_EQ(scanned.err, "");
  }
  // Changes the target and leaves the link alone. The finding must then show the damage and the
  // size of 3 bytes from the file behind the link.
  writeFile(dir_.file("zwei"), "zwo");
  const RunResult damaged = run("scan", {"--deep"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme (" + id("zwei") +
                             ", 3 Byte).\n"),
            std::string::npos)
      << damaged.out;
}

// Reading the catalog by name refuses a FIFO in its place rather than waiting
// for a writer that never comes.
TEST_F(IntegrityCommands, AFifoInTheCatalogsPlaceDoesNotHangTheListing) {
  // Opening a FIFO for reading normally blocks until a writer opens it, so a listing that did not
  // refuse it would end on the timeout below.
  writeBackup(root(), "b-1", {{"/a", {"eins"}}});
  const std::string catalog = root() + "/indexes/catalog.json";
  stdfs::remove(catalog);
  ASSERT_EQ(::mkfifo(catalog.c_str(), 0600), 0);
  const RunResult listed = runTool({"list", "--path", root()}, {.timeout = std::chrono::seconds(10)});
  EXPECT_FALSE(listed.timedOut);
  // list has no other source for its answer and fails. scan and health below need the catalog just
  // for an additional check, so they log a warning and end with status 0.
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err,
            "brakmor-repo: der katalog konnte nicht gelesen werden: open " + catalog + ": keine reguläre datei\n");
  // scan and health ask the catalog for backups whose manifest is gone: they
  // say they could not, and go on.
  const std::string unknown =
      "level=WARN msg=\"fehlende manifeste konnten nicht ermittelt werden\" service=brakmor-repo "
      "component=repository error=\"der katalog konnte nicht gelesen werden: open " +
      catalog + ": keine reguläre datei\"\n";
  for (const std::string command : {"scan", "health"}) {
    const RunResult checked = runTool({command, "--path", root()}, {.timeout = std::chrono::seconds(10)});
    EXPECT_FALSE(checked.timedOut) << command;
    EXPECT_EQ(checked.status, 0) << command;
    // The whole of standard error is compared, so apart from this one warning neither command may
    // complain about anything.
    EXPECT_EQ(testsupport::withoutLogTimes(checked.err), unknown) << command;
  }
}

TEST_F(IntegrityCommands, OrphansWarnWithoutFailingAndPruneRemovesThemOnlyWithApply) {
  writeBackup(root(), "b-1", {{"/a", {"eins"}}});
  // storeChunk returns the name under which it stored the bytes. No manifest refers to the two
  // chunks, which have 8 and 13 bytes and together make the 21 B in the outputs below.
  const std::string orphan = chunkFile(root(), storeChunk(root(), "verwaist"));
  const std::string another = chunkFile(root(), storeChunk(root(), "auch verwaist"));
  // Files that are no chunk files are never counted or touched.
  std::string upper = id("gross");
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses of a chunk name: a digest in capitals, a digest with a suffix, one with just 62 of
  // its 64 characters, and an ordinary text file directly under chunks.
  const std::vector<std::string> foreign = {"zz/" + upper, "zz/" + id("x") + ".tmp", "zz/" + id("x").substr(2),
                                            "liesmich.txt"};
  for (const std::string& name : foreign) writeStray(name, "fremd");

  // The orphans appear in their own count and not among the chunks checked, which stays at 1. A
  // warning leaves the status at 0 and standard error empty.
  const RunResult scanned = run("scan");
  EXPECT_EQ(scanned.status, 0);
  EXPECT_EQ(scanned.out, counts(1, 1, 1, "", 0, 0, 2) +
                             "\nAlle 1 Backups sind vollständig; 1 Chunks geprüft.\n\nBefunde:\n"
                             "  [warning] 2 Chunks werden von keinem Backup mehr benötigt und belegen unnötig "
                             "Speicherplatz.\n" +
                             kOrphanAction);
  EXPECT_EQ(scanned.err, "");

  // Without --apply the command only reckons: it reports what would go, and the two files must
  // still exist afterwards. The lock must be gone again in this mode too.
  const RunResult simulated = run("prune");
  EXPECT_EQ(simulated.status, 0) << simulated.err;
  EXPECT_EQ(simulated.out, "Simulation: 2 Chunks würden entfernt (21 B würden frei).\n" + kSimulationHint);
  EXPECT_EQ(simulated.err, "");
  EXPECT_TRUE(exists(orphan) && exists(another));
  EXPECT_FALSE(exists(root() + "/repository.lock"));

  // The second round proves that the first really removed the files, since nothing is left to
  // remove or to count as freed.
  for (const std::string expected :
       {"Entfernte Chunks: 2 (21 B freigegeben)\n", "Entfernte Chunks: 0 (0 B freigegeben)\n"}) {
    const RunResult applied = run("prune", {"--apply"});
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, expected);
    EXPECT_EQ(applied.err, "");
  }
  EXPECT_FALSE(exists(orphan) || exists(another));
  // Only the chunk file goes; the directory that held it is kept.
  EXPECT_TRUE(stdfs::is_directory(stdfs::path(orphan).parent_path()));
  EXPECT_TRUE(exists(chunkFile(root(), id("eins"))));
  // Checked after both applied runs, so a file whose name merely resembles a digest outlives
  // repeated pruning.
  for (const std::string& name : foreign) EXPECT_TRUE(exists(root() + "/chunks/" + name)) << name;
  EXPECT_FALSE(exists(root() + "/repository.lock"));

  // A chunk file astray is removed where it lies: a reported removal is a real one.
  writeStray("zz/tief/" + id("verlegt"), "verlegt");
  // The stray has a valid chunk name but lies one directory too deep. Prune must delete the file
  // it found; deriving the path from the name would miss it and still report 7 B as freed.
  const RunResult astray = run("prune", {"--apply"});
  EXPECT_EQ(astray.out, "Entfernte Chunks: 1 (7 B freigegeben)\n");
  EXPECT_FALSE(exists(root() + "/chunks/zz/tief/" + id("verlegt")));
  EXPECT_EQ(run("prune", {"--apply"}).out, "Entfernte Chunks: 0 (0 B freigegeben)\n");
  const RunResult rescanned = run("scan");
  EXPECT_EQ(rescanned.status, 0);
  EXPECT_NE(rescanned.out.find("Verwaiste Chunks:    0\n"), std::string::npos);
}

// Two kinds of damage: b-2 is valid JSON but no manifest, and b-3 lacks its completion mark. Each
// gets a critical finding with its own reason, and b-1 remains the one intact backup.
TEST_F(IntegrityCommands, UnusableManifestsAreFindingsForScanAndStopPrune) {
  writeBackup(root(), "b-1", {{"/a", {"eins"}}});
  testsupport::writeRawManifestFile(root(), "b-2", "[]");
  // "halb" belongs to the incomplete b-3. As that manifest cannot be used, its chunk looks like an
  // orphan and is counted with "verwaist", which makes two.
  storeChunk(root(), "halb");
  testsupport::writeDamagedManifestFile(root(), testsupport::buildManifest("b-3", {{"/c", {"halb"}}}),
                                        testsupport::ManifestDamage::kIncomplete);
  const std::string orphan = chunkFile(root(), storeChunk(root(), "verwaist"));

  const RunResult scanned = run("scan");
  EXPECT_EQ(scanned.status, 1);
  EXPECT_EQ(scanned.out,
            counts(3, 1, 1, "", 0, 0, 2) +
                "\n2 von 3 Backups sind NICHT vollständig wiederherstellbar (0 Chunks fehlen, 0 sind beschädigt).\n"
                "\nBefunde:\n"
                "  [critical] Das Manifest ist nicht verwendbar (Backup b-2, " +
                root() + "/manifests/b-2.manifest.json): das manifest ist beschädigt: das manifest ist unlesbar\n" +
                kManifestAction + "  [critical] Das Manifest ist nicht verwendbar (Backup b-3, " + root() +
                "/manifests/b-3.manifest.json): das backup besitzt keinen gültigen abschlussvermerk und ist "
                "unvollständig\n" +
                kManifestAction +
                "  [warning] 2 Chunks werden von keinem lesbaren Backup benötigt; sie können zu den Backups gehören, "
                "deren Manifest fehlt oder nicht verwendbar ist (b-2, b-3).\n" +
                kOrphanWhileUnusableAction);
  // No repair hint precedes the line here, because no chunk is missing or corrupted; the fault
  // lies in the manifests alone.
  EXPECT_EQ(scanned.err, kNotRestorable);

  // The simulation refuses just as --apply does, since its figures would rest on the same
  // incomplete knowledge. The message names b-2, the first unusable manifest, and not b-3.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, std::vector<std::string>{"--apply"}}) {
    const RunResult pruned = run("prune", flags);
    EXPECT_EQ(pruned.status, 1);
    EXPECT_EQ(pruned.out, "");
    EXPECT_EQ(pruned.err,
              "brakmor-repo: die bereinigung wurde abgebrochen: das manifest von b-2 ist nicht lesbar "
              "(das manifest ist beschädigt: das manifest ist unlesbar)\n");
  }
  EXPECT_TRUE(exists(orphan));
  // This is the chunk that a prune ignoring the damaged manifest would have destroyed.
  EXPECT_TRUE(exists(chunkFile(root(), id("halb"))));
  // Also after an aborted run the lock must have been released, or later writers would be shut
  // out.
  EXPECT_FALSE(exists(root() + "/repository.lock"));
}

TEST_F(IntegrityCommands, PruneWaitsForNoOneWhileAnotherProcessHoldsTheLock) {
  const std::string orphan = chunkFile(root(), storeChunk(root(), "verwaist"));
  // The message below repeats process, host and time from this text. The time loses its fraction
  // and keeps its offset: 15:45:02.5+01:00 is shown as 15:45:02+01:00.
  const std::string lock = R"({"process_id": 42, "hostname": "nas", "acquired_at": "2024-03-07T15:45:02.5+01:00"})";
  writeFile(root() + "/repository.lock", lock);
  // Even the simulation is refused, so prune needs the lock in both modes.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, std::vector<std::string>{"--apply"}}) {
    const RunResult pruned = run("prune", flags);
    EXPECT_EQ(pruned.status, 1);
    EXPECT_EQ(pruned.out, "");
    EXPECT_EQ(pruned.err,
              "brakmor-repo: das repository wird bereits von einem anderen vorgang beschrieben "
              "(Prozess 42 auf nas, seit 2024-03-07T15:45:02+01:00)\n");
  }
  EXPECT_TRUE(exists(orphan));
  // A refused prune must leave the holder's lock exactly as it was. health and scan below run
  // regardless of it, because they open the repository read-only.
  EXPECT_EQ(readFile(root() + "/repository.lock"), lock);
  EXPECT_EQ(run("health").status, 0);
  EXPECT_EQ(run("scan").status, 0);
}

TEST_F(IntegrityCommands, ScanLogsAReportItCannotFileAndStillSucceeds) {
  writeBackup(root(), "b-1", {{"/a", {"eins"}}});
  stdfs::remove_all(root() + "/verification");
  // With a regular file in place of the directory, creating anything below it fails with "not a
  // directory". Unlike withdrawn permissions, this holds for root as well.
  writeFile(root() + "/verification", "kein verzeichnis");
  const RunResult scanned = run("scan");
  // The result of the scan does not depend on its report being filed: the output is complete, and
  // the failure shows as a warning in the log alone.
  EXPECT_EQ(scanned.status, 0);
  EXPECT_EQ(scanned.out, counts(1, 1, 1, "", 0, 0, 0) + "\nAlle 1 Backups sind vollständig; 1 Chunks geprüft.\n");
  EXPECT_EQ(testsupport::withoutLogTimes(scanned.err),
            "level=WARN msg=\"der prüfbericht konnte nicht abgelegt werden\" service=brakmor-repo "
            "component=repository error=\"die temporäre datei konnte nicht angelegt werden: create " +
                root() + "/verification/.tmp-*: not a directory\"\n");
}

bool allDigits(std::string_view text) {
  // Empty text is refused explicitly, since all_of is true for an empty range; otherwise ".5" and
  // "5." would pass as decimals.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "<digits>.<decimals digits>" followed by suffix.
bool isDecimal(std::string_view text, std::size_t decimals, std::string_view suffix) {
  // For "12.5 %" with one decimal and the suffix " %", "12.5" remains and the point is at 2, so 4
  // - 2 - 1 = 1 digit follows it. A second point or a sign fails the digit checks.
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  const std::size_t point = text.find('.');
  return point != std::string_view::npos && allDigits(text.substr(0, point)) && text.size() - point - 1 == decimals &&
         allDigits(text.substr(point + 1));
}

// A formatBytes text: "123 B" or "1.5 GiB".
bool isByteCount(std::string_view text) {
  // Plain bytes have no decimals, so "1.5 B" is refused. "1.5 KiB" does not end in a blank and B
  // and goes on to the units below, which require exactly one decimal.
  if (text.ends_with(" B")) return allDigits(text.substr(0, text.size() - 2));
  for (const std::string_view unit : {" KiB", " MiB", " GiB", " TiB", " PiB", " EiB"}) {
    if (isDecimal(text, 1, unit)) return true;
  }
  return false;
}

// The capacity figures and the response time belong to this machine and
// this moment: their form is checked and they are replaced.
std::string normalisedHealth(const std::string& out) {
  std::istringstream lines(out);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    // Labels are padded by characters, not bytes: the value follows the blanks.
    const std::size_t start = line.find_first_not_of(' ', line.find(':') + 1);
    // The label keeps its padding, so the comparisons below check the alignment too. For a line
    // with nothing after the colon, start is npos: the label is the whole line and the value is
    // empty.
    const std::string label = line.substr(0, start);
    const std::string value = start == std::string::npos ? "" : line.substr(start);
    if (label == "  Kapazität:    " || label == "  Frei:         ") {
      EXPECT_TRUE(isByteCount(value)) << line;
      line = label + "<größe>";
    } else if (label == "  Belegt:       ") {
      const std::size_t open = value.find(" (");
      // For "1.5 GiB (42.0 %)" open is 7 and the size 16, so the inner part starts at 9 and has 16
      // - 7 - 3 = 6 characters: "42.0 %". The 3 stands for the blank and the two brackets.
      EXPECT_TRUE(open != std::string::npos && isByteCount(value.substr(0, open)) && value.ends_with(")") &&
                  isDecimal(value.substr(open + 2, value.size() - open - 3), 1, " %"))
          << line;
      line = label + "<größe> (<anteil>)";
    } else if (label == "  Antwortzeit:  ") {
      EXPECT_TRUE(isDecimal(value, 2, " ms")) << line;
      line = label + "<dauer>";
    }
    // Lines with any other label pass through unchanged, so state, message, advice and backup
    // count are still compared word for word.
    result += line + "\n";
  }
  return result;
}

TEST_F(IntegrityCommands, HealthReportsTheOutcomesThisMachineCanProduce) {
  writeBackup(root(), "b-1", {{"/a", {"eins"}}});
  writeBackup(root(), "b-2", {{"/b", {"zwei"}}});

  const RunResult ready = run("health");
  EXPECT_EQ(ready.status, 0);
  EXPECT_EQ(ready.err, "");
  const std::size_t open = ready.out.find(" (");
  ASSERT_NE(open, std::string::npos);
  // The share between " (" and " %)" is taken from the tool's own output, because the state it
  // must report depends on how full the volume under the test is.
  const std::string percent = ready.out.substr(open + 2, ready.out.find(" %)") - open - 2);
  std::string state = "  Zustand:      healthy\n  Meldung:      Das Repository ist einsatzbereit.\n";
  // The higher limit is tested first. A share of 85.3 fails it, meets the second and must give a
  // warning whose message repeats "85.3"; below 80.0 the state stays healthy.
  if (std::stod(percent) >= 90.0) {
    state = "  Zustand:      critical\n  Meldung:      Das Repository ist zu " + percent +
            " % belegt. Bald sind keine Backups mehr möglich.\n  Empfehlung:   Aufbewahrungsdauer verkürzen, "
            "verwaiste Chunks bereinigen oder Speicher erweitern.\n";
  } else if (std::stod(percent) >= 80.0) {
    state = "  Zustand:      warning\n  Meldung:      Das Repository ist zu " + percent +
            " % belegt.\n  Empfehlung:   Kapazitätsentwicklung beobachten und Speichererweiterung einplanen.\n";
  }
  // Shared by the first and the last run, which both see two backups. The degraded run in between
  // reports 0 and spells its figures out.
  const std::string figures =
      "  Backups:      2\n  Kapazität:    <größe>\n  Belegt:       <größe> (<anteil>)\n  Frei:         <größe>\n"
      "  Antwortzeit:  <dauer>\n";
  EXPECT_EQ(normalisedHealth(ready.out), state + figures);
  EXPECT_TRUE(stdfs::is_empty(root() + "/metadata"));  // neither probe nor temporary file

  // Manifests that cannot be listed: degraded, whatever the volume.
  stdfs::rename(root() + "/manifests", root() + "/manifeste");
  // A regular file in the directory's place makes listing the manifests fail. health still ends
  // with status 0: the state is its result, not an error of the command.
  writeFile(root() + "/manifests", "kein verzeichnis");
  const RunResult degraded = run("health");
  EXPECT_EQ(degraded.status, 0);
  EXPECT_EQ(normalisedHealth(degraded.out),
            "  Zustand:      degraded\n  Meldung:      Die Backups des Repositorys konnten nicht gelesen werden.\n"
            "  Empfehlung:   Zugriffsrechte des Manifestverzeichnisses prüfen.\n  Backups:      0\n"
            "  Kapazität:    <größe>\n  Belegt:       <größe> (<anteil>)\n  Frei:         <größe>\n"
            "  Antwortzeit:  <dauer>\n");
  // The file must go before the rename, as a directory cannot replace a regular file. Afterwards
  // both backups are visible again, which the last run relies on.
  stdfs::remove(root() + "/manifests");
  stdfs::rename(root() + "/manifeste", root() + "/manifests");

  // No metadata directory, and a read-only open creates none.
  stdfs::remove_all(root() + "/metadata");
  const RunResult unwritable = run("health");
  EXPECT_EQ(unwritable.status, 0);
  // A repository that cannot be written to is critical however full the volume is, so the expected
  // state here is fixed and does not use percent.
  EXPECT_EQ(normalisedHealth(unwritable.out),
            "  Zustand:      critical\n  Meldung:      Das Repository kann nicht beschrieben werden.\n"
            "  Empfehlung:   Freien Speicherplatz, Zugriffsrechte und Zustand des Datenträgers prüfen.\n" +
                figures);
  EXPECT_EQ(unwritable.err, "");
  // The check itself must not create the directory whose absence it reports.
  EXPECT_FALSE(exists(root() + "/metadata"));
}

TEST_F(IntegrityCommands, FlagsAndOpeningFailBeforeAnythingIsPrinted) {
  struct Case {
    std::vector<std::string> arguments;
    // The complete standard error, compared exactly. Standard output must be empty and the status
    // 1 in all cases.
    std::string err;
  };
  // Appears ahead of the usage text and once more at its end behind the program name. The flag is
  // shown with one dash even where it was given as --x.
  const std::string undefined = "flag provided but not defined: -x\n";
  const Case cases[] = {
      {{"scan", "-x"},
       undefined + "Usage of scan:\n  -deep\n    \tInhalt jedes Chunks neu berechnen (langsam, aber vollständig)\n"
                   "  -json\n    \tErgebnis als ein JSON-Dokument ausgeben\n"
                   "  -max-duration value\n    \tmit --deep höchstens so lange verifizieren und beim nächsten Lauf "
                   "fortsetzen (30s, 90m, 2h)\n  -max-read-rate value\n    \tmit --deep höchstens so viele Byte je "
                   "Sekunde lesen (K, M, G: 200M)\n"
                   "  -metrics value\n    \tKennzahlen nach dem Lauf in diese Datei schreiben (Prometheus-Textformat)\n"
                   "  -path string\n    \tPfad des Repositorys\n  -subset value\n    "
                   "\tmit --deep nur Teil n von m der Chunks verifizieren (n/m, etwa 3/7)\nbrakmor-repo: flag provided "
                   "but not defined: -x\n"},
      {{"prune", "--x"},
       undefined + "Usage of prune:\n  -apply\n    \tÄnderungen tatsächlich ausführen\n  -json\n    \tErgebnis als ein "
                   "JSON-Dokument ausgeben\n"
                   "  -metrics value\n    \tKennzahlen nach dem Lauf in diese Datei schreiben (Prometheus-Textformat)\n"
                   "  -path string\n"
                   "    \tPfad des Repositorys\nbrakmor-repo: flag provided but not defined: -x\n"},
      {{"health"}, "brakmor-repo: --path ist erforderlich\n"},
      {{"prune", "--apply=vielleicht", "--path", "x"},
       "invalid boolean value \"vielleicht\" for -apply: parse error\nUsage of prune:\n  -apply\n    \tÄnderungen "
       "tatsächlich ausführen\n  -json\n    \tErgebnis als ein JSON-Dokument ausgeben\n"
       "  -metrics value\n    \tKennzahlen nach dem Lauf in diese Datei schreiben (Prometheus-Textformat)\n"
       "  -path string\n    \tPfad des Repositorys\nbrakmor-repo: invalid boolean value "
       "\"vielleicht\" for -apply: parse error\n"},
      {{"scan", "--path", "leer"},
       "brakmor-repo: das verzeichnis enthält kein brakmor-repository: " + dir_.file("leer") + "\n"},
  };
  // The directory exists but holds no repository, so the failure is about its content and not
  // about a missing path.
  stdfs::create_directory(dir_.file("leer"));
  for (const Case& c : cases) {
    // The modulo keeps the index valid for a command without arguments: with one element, 1 % 1 is
    // 0 and the trace names the command twice.
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1 % c.arguments.size()]);
    // The working directory lets the last case pass the relative path "leer", while the message
    // must show it in full.
    const RunResult result = runTool(c.arguments, {.workingDirectory = dir_.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // An opening that fails must leave the directory as it found it, without a lock or any part of a
  // repository layout.
  EXPECT_TRUE(stdfs::is_empty(dir_.file("leer")));
}

}  // namespace
}  // namespace brakmor::e2e
