// forget on repositories laid out by the fixture builder: the whole output of
// a simulation and of a removal, the refusals, what prune frees afterwards,
// a crash between the catalog and the manifests, and the durability of the
// removal as the shared checker sees it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "e2e/system_tools.h"
#include "io/file_system.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using store::Manifest;
using testsupport::exists;

// Every entry under root: path, mode, inode, modification time and the
// bytes of files. A file written anew with the same bytes differs too.
std::string snapshot(const std::string& root) {
  // The iterator goes through folders in no fixed order, so the lines are collected here and
  // sorted before they are joined. Without that, two snapshots of an unchanged tree could differ.
  std::vector<std::string> entries;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    // lstat describes a symbolic link itself, not its target. The struct is zeroed first, so an
    // entry that cannot be read still yields a defined line.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    std::string line = path + " " + std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " " +
                       std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    // Folders have no bytes to add, but their modification time is in the line. A file created and
    // deleted again inside a subfolder therefore still changes the snapshot.
    if (entry.is_regular_file()) line += " " + readFile(path).value_or("?");
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& line : entries) text += line + "\n";
  return text;
}

// The chunk files under root, by name.
std::set<std::string> chunkNames(const std::string& root) {
  // Only the last path component is kept, so the folders between chunks/ and the file do not
  // matter. The names can be compared with sha256Hex of a chunk's content, which the prune test
  // relies on.
  std::set<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(root + "/chunks")) {
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  }
  return names;
}

// Pads text with spaces to width characters, not bytes. UTF-8 continuation bytes have the form
// 10xxxxxx and are not counted, so "ü" (two bytes) takes one column. The text must not be longer
// than width: a negative difference would turn into a huge length for the std::string constructor.
std::string cell(const std::string& text, int width) {
  int shown = 0;
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80 ? 1 : 0;
  return text + std::string(width - shown, ' ');
}

// One line of the decision table. The first three cells take 8 + 18 + 14 = 40 columns, so the
// reason starts at column 41. It comes last and is not padded, so no line ends in spaces.
std::string row(const std::string& id, const std::string& completed, const std::string& decision,
                const std::string& reason) {
  return cell(id, 8) + cell(completed, 18) + cell(decision, 14) + reason + "\n";
}

// This must stay above kTable: namespace-scope strings in one file are initialised from top to
// bottom, and kTable copies this one.
const std::string kHeader = cell("BACKUP", 8) + cell("ABGESCHLOSSEN", 18) + cell("ENTSCHEIDUNG", 14) + "GRUND\n";

// The decisions of --keep-last 2 over the fixture's nine backups.
const std::string kTable = kHeader +                                                    //
                           "Quelle: Server A (source-a)\n" +                            //
                           row("a5", "2024-03-10 02:00", "behalten", "letzte") +        //
                           row("a4", "2024-03-09 02:00", "behalten", "letzte") +        //
                           row("a3", "2024-03-08 02:00", "behalten", "Basis von a4") +  //
                           row("a2", "2024-03-07 02:00", "behalten", "geschützt bis 2099-01-31") +
                           row("a1", "2024-03-06 02:00", "entfernen", "keine regel") +  //
                           "Quelle: Büro-NAS (source-b)\n" +                            //
                           row("b3", "2024-03-09 23:30", "behalten", "letzte") +        //
                           row("b2", "2024-03-01 12:00", "behalten", "letzte") +        //
                           row("b1", "2000-01-01 00:00", "entfernen", "keine regel") +  //
                           row("b0", "1920-01-01 00:00", "entfernen", "keine regel");

// Nine backups from two sources, each there for one decision: a1 is plain and old, a2 still
// protected, a3 the base of a4, a5 has a protection that ran out, b0 lies before 1970. Many
// expected tables, counts and byte totals below follow from this set, so a changed date or chunk
// here changes them too.
class Forget : public ::testing::Test {
 protected:
  // The manifests and chunks are written straight to disk, past the tool, so the rebuild at the
  // end is what brings them into the catalog. A failed ASSERT in SetUp makes gtest skip the test
  // body, so no test runs on a half-built repository.
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", root()});
    ASSERT_EQ(created.status, 0) << created.err;
    backup("a1", "2024-03-06T02:00:00Z", "source-a", {"geteilt", "nur alt"});
    // The offset matters: this instant is 2099-01-30 23:00 in UTC, yet the tables expect
    // "geschützt bis 2099-01-31", the date in the offset it was written with.
    backup("a2", "2024-03-07T02:00:00Z", "source-a", {"geteilt"},
           [](Manifest& m) { m.ImmutableUntil = *parseRFC3339("2099-01-31T00:00:00+01:00"); });
    backup("a3", "2024-03-08T02:00:00Z", "source-a", {"geteilt"});
    backup("a4", "2024-03-09T02:00:00Z", "source-a", {}, [](Manifest& m) { m.ParentBackupID = "a3"; });
    backup("a5", "2024-03-10T02:00:00Z", "source-a", {},
           [](Manifest& m) { m.ImmutableUntil = *parseRFC3339("2020-01-01T00:00:00Z"); });
    // "nur alt" is shared by a1 and b0 alone, so it becomes free only when both are gone.
    // "geteilt" is also used by a2, a3 and b2 and outlives them.
    backup("b0", "1920-01-01T00:00:00Z", "source-b", {"nur alt"});
    backup("b1", "2000-01-01T00:00:00Z", "source-b", {});
    backup("b2", "2024-03-01T12:00:00Z", "source-b", {"geteilt"});
    // This is 22:30 in UTC. The tables show the local 23:30, while the listing places b3 by
    // instant between a5 (03-10 02:00 UTC) and a4 (03-09 02:00 UTC).
    backup("b3", "2024-03-09T23:30:00+01:00", "source-b", {});
    const RunResult rebuilt = runTool({"rebuild", "--path", root()});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  }

  std::string root() const { return dir_.file("repo"); }
  std::string manifest(const std::string& id) const { return root() + "/manifests/" + id + ".manifest.json"; }

  // Writes one finished backup with a file of its own content plus the shared chunks. adjust runs
  // after the defaults, so it can override any of them, and before the sealing, so that the sealed
  // manifest already holds the change. completedAt must parse, as the result is dereferenced
  // unchecked.
  void backup(const std::string& id, const std::string& completedAt, const std::string& source,
              std::vector<std::string> shared, const std::function<void(Manifest&)>& adjust = {}) {
    // The id makes this chunk unique to the backup. With a two-letter id it is 9 bytes long, which
    // the freed-bytes figure of prune depends on.
    std::vector<std::string> chunks = {"inhalt " + id};
    chunks.insert(chunks.end(), shared.begin(), shared.end());
    Manifest m = testsupport::buildManifest(id, {{"/daten/" + id, chunks}});
    m.CompletedAt = *parseRFC3339(completedAt);
    m.StartedAt = m.CompletedAt;
    m.Source.SourceID = source;
    // Any other source, such as source-c, stays without a name; its heading is then expected to
    // show the bare identifier without parentheses.
    m.Source.SourceName = source == "source-a" ? "Server A" : source == "source-b" ? "Büro-NAS" : "";
    if (adjust) adjust(m);
    for (const std::string& chunk : chunks) testsupport::storeChunk(root(), chunk);
    testsupport::sealManifest(m);
    testsupport::writeManifestFile(root(), m);
  }

  // Every backup either listed by `list` with its manifest in place, or
  // gone entirely; the listed ones, in list order.
  std::vector<std::string> listedWhole() {
    // The checks here are EXPECT, not ASSERT, because gtest's fatal assertions need a function
    // that returns void. The helper runs list itself, so a test that wants to see what the first
    // list after a crash reports must run that one before calling it.
    const RunResult listed = runTool({"list", "--path", root()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::pair<std::size_t, std::string>> shown;
    for (const std::string id : {"a1", "a2", "a3", "a4", "a5", "b0", "b1", "b2", "b3"}) {
      // The newline in front ties the match to the start of a row, so an id elsewhere in a line
      // does not count. The next check demands that being listed and having a manifest are both
      // true or both false.
      const std::size_t at = listed.out.find("\n" + id + " ");
      EXPECT_EQ(at != std::string::npos, exists(manifest(id))) << id << "\n" << listed.out;
      if (at != std::string::npos) shown.emplace_back(at, id);
    }
    // The pairs sort by their offset in the output, which turns the fixed order of the loop into
    // the order list printed.
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> ids;
    for (const auto& [at, id] : shown) ids.push_back(id);
    return ids;
  }

  // The repository is a subfolder of this directory, so a test can put other things beside it,
  // such as the pristine copy, without their turning up in the repository or in its snapshot.
  TemporaryDirectory dir_;
};

// The table as a document: each decision with the rules and reasons behind
// it; and a refusal shown first, then failed with its own kind, removing nothing.
TEST_F(Forget, WithJsonThePlanIsADocumentAndARefusalHasItsKind) {
  // Without --apply the document reports a plan: to_remove is 3 while removed stays 0. For a5,
  // protected_until is expected to be null although its manifest carries a date, because that
  // date, in 2020, has passed.
  const RunResult planned = runTool({"forget", "--path", root(), "--keep-last", "2", "--json"});
  EXPECT_EQ(planned.status, 0) << planned.err;
  EXPECT_EQ(planned.err, "");
  const std::string& doc = planned.out;
  EXPECT_TRUE(
      doc.starts_with("{\"schema\":\"brakmor-repo/forget/1\",\"applied\":false,\"kept\":6,\"to_remove\":3,"
                      "\"removed\":0,\"named_but_kept\":[],\"sources\":[{\"source_id\":\"source-a\","
                      "\"source_name\":\"Server A\",\"backups\":[{\"backup_id\":\"a5\",\"source_id\":\"source-a\","
                      "\"completed_at\":\"2024-03-10T02:00:00Z\",\"decision\":\"keep\",\"named\":false,"
                      "\"rules\":[\"last\"],\"protected_until\":null,"))
      << doc;
  // a3 is kept with an empty rules list: no rule chose it, it stays because a4 builds on it, and
  // base_of names that dependant.
  EXPECT_NE(doc.find("{\"backup_id\":\"a3\",\"source_id\":\"source-a\",\"completed_at\":\"2024-03-08T02:00:00Z\","
                     "\"decision\":\"keep\",\"named\":false,\"rules\":[],\"protected_until\":null,"
                     "\"minimum_retention_until\":null,\"base_of\":[\"a4\"]}"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"backup_id\":\"a2\",\"source_id\":\"source-a\",\"completed_at\":\"2024-03-07T02:00:00Z\","
                     "\"decision\":\"keep\",\"named\":false,\"rules\":[],"
                     "\"protected_until\":\"2099-01-31T00:00:00+01:00\","),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"backup_id\":\"a1\",\"source_id\":\"source-a\",\"completed_at\":\"2024-03-06T02:00:00Z\","
                     "\"decision\":\"remove\","),
            std::string::npos)
      << doc;
  // The five closing marks end the last backup, its backups list, its source, the sources list and
  // the document, so nothing may follow the sources.
  EXPECT_TRUE(doc.ends_with("}]}]}\n")) << doc;

  // a1 alone could go, but a2 is protected, and one named backup that must stay stops the whole
  // request. That is why applied is false and both removal counts are 0 in spite of --apply.
  const RunResult refused =
      runTool({"forget", "--path", root(), "--backup", "a2", "--backup", "a1", "--apply", "--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("\"applied\":false,\"kept\":8,\"to_remove\":0,\"removed\":0,\"named_but_kept\":[\"a2\"],"),
            std::string::npos)
      << refused.out;
  const std::string message =
      "es wurde nichts entfernt: das genannte backup a2 muss bleiben (der grund steht in der tabelle)";
  // stderr carries the failure twice, first as a JSON object with its kind, then as the plain
  // line. The document with the plan stays on stdout, so a program can parse that stream by
  // itself.
  EXPECT_EQ(refused.err, "{\"schema\":\"brakmor-repo/error/1\",\"error\":\"" + message +
                             "\",\"kind\":\"backup_must_stay\"}\nbrakmor-repo: " + message + "\n");
  EXPECT_TRUE(exists(manifest("a1")));
  EXPECT_TRUE(exists(manifest("a2")));
}

TEST_F(Forget, ASimulationPrintsEveryDecisionAndChangesNoFile) {
  // The snapshot holds inodes and modification times as well as bytes, so even rewriting the
  // catalog with identical content would fail the comparison at the end.
  const std::string before = snapshot(root());
  const RunResult result = runTool({"forget", "--path", root(), "--keep-last", "2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kTable +
                            "\nBehaltene Backups: 6\nZu entfernende Backups: 3\n"
                            "Zum tatsächlichen Ausführen: --apply ergänzen.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(snapshot(root()), before);
}

TEST_F(Forget, ApplyThenPruneFreesExactlyTheChunksOnlyTheRemovedBackupsUsed) {
  // Taken before forget, so the comparison at the end covers both commands together: the
  // difference must be exactly the chunks that prune reports.
  const std::set<std::string> chunksBefore = chunkNames(root());
  const RunResult result = runTool({"forget", "--path", root(), "--keep-last", "2", "--apply"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kTable +
                            "\nBehaltene Backups: 6\nEntfernte Backups: 3\n"
                            "Den Platz ihrer Chunks gibt erst \"prune --apply\" frei.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(exists(manifest("a1")));
  EXPECT_FALSE(exists(manifest("b0")));
  // The lock file must be gone after a normal run, not merely free to be taken over.
  EXPECT_FALSE(exists(root() + "/repository.lock"));
  EXPECT_EQ(listedWhole(), (std::vector<std::string>{"a5", "b3", "a4", "a3", "a2", "b2"}));

  const RunResult pruned = runTool({"prune", "--path", root(), "--apply"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  // The four chunks are "inhalt a1", "inhalt b0" and "inhalt b1" with 9 bytes each and "nur alt"
  // with 7: 27 + 7 = 34. "geteilt" stays, since a2, a3 and b2 still use it.
  EXPECT_EQ(pruned.out, "Entfernte Chunks: 4 (34 B freigegeben)\n");
  EXPECT_EQ(pruned.err, "");
  // Each erase must return 1, which proves that the chunk existed beforehand. The set that remains
  // is then compared whole, so a chunk deleted too many and one left behind both fail.
  std::set<std::string> expected = chunksBefore;
  for (const std::string gone : {"inhalt a1", "inhalt b0", "inhalt b1", "nur alt"})
    EXPECT_EQ(expected.erase(sha256Hex(gone)), 1u);
  EXPECT_EQ(chunkNames(root()), expected);

  // The listing, the deep scan and the catalog agree: nothing to heal.
  const RunResult scanned = runTool({"scan", "--path", root(), "--deep"});
  EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  EXPECT_NE(scanned.out.find("Geprüfte Backups:    6\nDavon einwandfrei:   6\n"), std::string::npos) << scanned.out;
  EXPECT_NE(scanned.out.find("Verwaiste Chunks:    0\n"), std::string::npos) << scanned.out;
  EXPECT_EQ(scanned.err, "");
  const RunResult listed = runTool({"list", "--path", root()});
  EXPECT_EQ(listed.err, "");

  // Forgetting again finds nothing more to remove.
  const RunResult again = runTool({"forget", "--path", root(), "--keep-last", "2", "--apply"});
  // The second run decides the same way: a5, a4, b3 and b2 are the last two of their sources, a3
  // is still a base and a2 still protected. With nothing removed, the hint about prune is expected
  // to be missing, so the output ends with the count.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("\nBehaltene Backups: 6\nEntfernte Backups: 0\n")) << again.out;
}

TEST_F(Forget, NamedBackupsGoAllOrNothing) {
  const std::string before = snapshot(root());
  // a3 is the base of a4, which stays: nothing is removed, a1 neither.
  for (const bool apply : {false, true}) {
    // Both spellings of a flag value are used on purpose, "--backup a1" and "--backup=a3", and the
    // flag is repeated to name several backups.
    std::vector<std::string> arguments = {"forget", "--path", root(), "--backup", "a1", "--backup=a3"};
    if (apply) arguments.push_back("--apply");
    const RunResult refused = runTool(arguments);
    // The simulation fails with the same status, table and error as the real run, so a refusal is
    // known before --apply. The table still shows a1 as "entfernen": it gives the decision for
    // each backup, while the error line says that nothing was carried out.
    EXPECT_EQ(refused.status, 1) << apply;
    EXPECT_EQ(refused.out, kHeader + "Quelle: Server A (source-a)\n" +
                               row("a5", "2024-03-10 02:00", "behalten", "nicht genannt") +
                               row("a4", "2024-03-09 02:00", "behalten", "nicht genannt") +
                               row("a3", "2024-03-08 02:00", "behalten", "Basis von a4") +
                               row("a2", "2024-03-07 02:00", "behalten", "nicht genannt, geschützt bis 2099-01-31") +
                               row("a1", "2024-03-06 02:00", "entfernen", "genannt") + "Quelle: Büro-NAS (source-b)\n" +
                               row("b3", "2024-03-09 23:30", "behalten", "nicht genannt") +
                               row("b2", "2024-03-01 12:00", "behalten", "nicht genannt") +
                               row("b1", "2000-01-01 00:00", "behalten", "nicht genannt") +
                               row("b0", "1920-01-01 00:00", "behalten", "nicht genannt"))
        << apply;
    EXPECT_EQ(refused.err,
              "brakmor-repo: es wurde nichts entfernt: das genannte backup a3 muss bleiben (der grund steht in der "
              "tabelle)\n")
        << apply;
  }
  // An unknown id is refused before any table is printed, hence the empty stdout. a1 is valid and
  // must survive nevertheless; the snapshot below covers this run and the two before it.
  const RunResult unknown = runTool({"forget", "--path", root(), "--backup", "a1", "--backup", "zz", "--apply"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "brakmor-repo: es wurde nichts entfernt: das backup ist im repository nicht vorhanden (kennung zz)\n");
  EXPECT_EQ(snapshot(root()), before);

  // Neither a1 nor b0 is protected or a base, so the request goes through: 9 - 2 = 7 stay. b1
  // stays too, although --keep-last 2 would drop it, because named removal applies no rules.
  const RunResult removed = runTool({"forget", "--path", root(), "--backup", "a1", "--backup", "b0", "--apply"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(
      removed.out.ends_with("\nBehaltene Backups: 7\nEntfernte Backups: 2\n"
                            "Den Platz ihrer Chunks gibt erst \"prune --apply\" frei.\n"))
      << removed.out;
  EXPECT_EQ(listedWhole(), (std::vector<std::string>{"a5", "b3", "a4", "a3", "a2", "b2", "b1"}));
}

TEST_F(Forget, RefusesBadRequestsBeforeOpeningTheRepository) {
  const std::string before = snapshot(root());
  // Each case gives the flags after the path and the error expected for them. --apply alone counts
  // as no rule, so it must not be read as "keep nothing". "30" fails for lack of a unit, while
  // "0d" is well formed and fails for its length.
  const struct {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{},
       "keine regel angegeben: forget braucht --backup <id> oder mindestens eine --keep-regel; ohne regel wird nichts "
       "entfernt"},
      {{"--apply"},
       "keine regel angegeben: forget braucht --backup <id> oder mindestens eine --keep-regel; ohne regel wird nichts "
       "entfernt"},
      {{"--backup", "a1", "--keep-daily", "3"},
       "--backup und die --keep-regeln lassen sich nicht mischen: entweder genannte backups entfernen oder nach regeln "
       "behalten"},
      {{"--keep-last", "0"}, "invalid value \"0\" for flag -keep-last: erwartet wird eine ganze zahl ab 1"},
      {{"--keep-weekly=-2"}, "invalid value \"-2\" for flag -keep-weekly: erwartet wird eine ganze zahl ab 1"},
      {{"--keep-yearly", "3x"}, "invalid value \"3x\" for flag -keep-yearly: erwartet wird eine ganze zahl ab 1"},
      {{"--keep-within", "30"},
       "invalid value \"30\" for flag -keep-within: erwartet wird eine dauer aus zahlen mit den einheiten y (jahre), "
       "m (monate), d (tage), h (stunden) in dieser folge, etwa 30d, 36h, 90m oder 1y2m"},
      {{"--keep-within", "0d"}, "invalid value \"0d\" for flag -keep-within: die dauer muss länger als null sein"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"forget", "--path", root()};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    const RunResult result = runTool(arguments);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.out, "") << c.error;
    // Only the end of stderr is compared, so the tool may print other text ahead of the error
    // line.
    EXPECT_TRUE(result.err.ends_with("brakmor-repo: " + c.error + "\n")) << result.err;
  }
  EXPECT_EQ(snapshot(root()), before);
}

TEST_F(Forget, KeepWithinAndTheCalendarRulesShowTheirNames) {
  // a4 completed exactly 24 hours before a5 and still counts as "innerhalb 1d", so the limit is
  // inclusive; it cannot be counted from today, as these dates are from 2024. For --keep-yearly 2,
  // source-a has backups in one year only and yields a5, while source-b yields b3 for 2024 and b1
  // for 2000, leaving b0 out as the third year.
  const RunResult result =
      runTool({"forget", "--path", root(), "--keep-within", "1d", "--keep-monthly", "1", "--keep-yearly", "2"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kHeader + "Quelle: Server A (source-a)\n" +
                            row("a5", "2024-03-10 02:00", "behalten", "monatlich, jährlich, innerhalb 1d") +
                            row("a4", "2024-03-09 02:00", "behalten", "innerhalb 1d") +
                            row("a3", "2024-03-08 02:00", "behalten", "Basis von a4") +
                            row("a2", "2024-03-07 02:00", "behalten", "geschützt bis 2099-01-31") +
                            row("a1", "2024-03-06 02:00", "entfernen", "keine regel") +
                            "Quelle: Büro-NAS (source-b)\n" +
                            row("b3", "2024-03-09 23:30", "behalten", "monatlich, jährlich, innerhalb 1d") +
                            row("b2", "2024-03-01 12:00", "entfernen", "keine regel") +
                            row("b1", "2000-01-01 00:00", "behalten", "jährlich") +
                            row("b0", "1920-01-01 00:00", "entfernen", "keine regel") +
                            "\nBehaltene Backups: 6\nZu entfernende Backups: 3\n"
                            "Zum tatsächlichen Ausführen: --apply ergänzen.\n");
  EXPECT_EQ(result.err, "");
}

// A crash right after the catalog was written, at the removal of the first
// or the second manifest: each backup is listed with its manifest or gone,
// after the catalog heal, and forget can be run again.
TEST_F(Forget, ACrashBetweenTheCatalogAndTheManifestsLeavesEveryBackupWholeOrGone) {
  // killedAt names the manifest whose removal is interrupted, listed what must be left after the
  // heal. Killed at a1, nothing is gone yet and all nine return. Killed at b0, a1 and b1 have
  // already been removed, so seven remain.
  const struct {
    std::string killedAt;
    std::vector<std::string> listed;
  } cases[] = {
      {"a1", {"a5", "b3", "a4", "a3", "a2", "a1", "b2", "b1", "b0"}},
      {"b0", {"a5", "b3", "a4", "a3", "a2", "b2", "b0"}},
  };
  // The copy lets each case start from the same untouched repository, since a killed run leaves
  // both the catalog and the manifests changed.
  const std::string pristine = dir_.file("pristine");
  stdfs::copy(root(), pristine, stdfs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE("killed at the removal of " + c.killedAt);
    // The folder is emptied first because stdfs::copy without an overwrite option reports an error
    // for files that already exist.
    stdfs::remove_all(root());
    stdfs::copy(pristine, root(), stdfs::copy_options::recursive);
    // -P limits the injection to calls on this one manifest, so removals of other files go ahead,
    // and -f follows child processes. strace delivers the signal on entering the call, so the
    // manifest is still there when the process dies, as checked below.
    const RunResult killed =
        runToolUnderStrace({"-f", "-qq", "-o", "/dev/null", "-P", manifest(c.killedAt), "-e", "trace=unlink,unlinkat",
                            "-e", "inject=unlink,unlinkat:signal=SIGKILL"},
                           {"forget", "--path", root(), "--keep-last", "2", "--apply"});
    EXPECT_EQ(killed.signal, SIGKILL) << killed.status << killed.out << killed.err;
    // The catalog must be read before any further command: the next list rebuilds it from the
    // manifests and would put a1 back.
    const std::string catalog = readFile(root() + "/indexes/catalog.json").value_or("");
    EXPECT_EQ(catalog.find("\"a1\""), std::string::npos) << "the catalog was written first";
    EXPECT_TRUE(exists(manifest(c.killedAt)));

    // This run is the one that finds catalog and manifests at odds and says so on stderr. It comes
    // before listedWhole, whose own list would otherwise be the first to meet the mismatch.
    const RunResult healed = runTool({"list", "--path", root()});
    EXPECT_NE(healed.err.find("der katalog stimmt nicht mit den manifesten überein und wird neu aufgebaut"),
              std::string::npos)
        << healed.err;
    EXPECT_EQ(listedWhole(), c.listed);
    // Killed at b0, the repository already holds chunks that no manifest refers to, such as
    // "inhalt a1". They are expected not to make the scan fail.
    const RunResult scanned = runTool({"scan", "--path", root()});
    EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;

    // The killed writer's lock is taken over; the removal is finished.
    const RunResult again = runTool({"forget", "--path", root(), "--keep-last", "2", "--apply"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(listedWhole(), (std::vector<std::string>{"a5", "b3", "a4", "a3", "a2", "b2"}));
    // The total matches the run without a crash, wherever the kill struck, so no chunk was lost or
    // left behind on the way.
    EXPECT_EQ(runTool({"prune", "--path", root(), "--apply"}).out, "Entfernte Chunks: 4 (34 B freigegeben)\n");
  }
}

// What the shared checker says of a removal: every file put in place (the
// catalog) flushed before and its folder after.
TEST_F(Forget, TheRemovalIsDurable) {
  // The check runs a real removal and passes on its result, so the status and the manifests are
  // tested as well; a verdict on a run that removed nothing would prove little.
  const RunResult checked =
      runUnderDurabilityCheck({}, {"forget", "--path", root(), "--keep-last", "2", "--apply"}, dir_.path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_TRUE(checked.out.starts_with("durability: ok")) << checked.out;
  EXPECT_FALSE(exists(manifest("a1")));
  EXPECT_FALSE(exists(manifest("b0")));
  EXPECT_EQ(listedWhole(), (std::vector<std::string>{"a5", "b3", "a4", "a3", "a2", "b2"}));
}

// The repository's minimum retention, measured from each completion with
// the real clock: what completed an hour ago stays, what completed in 2024
// goes (the descriptor's period is set by hand: create sets none).
TEST_F(Forget, TheMinimumRetentionKeepsRecentBackupsWhateverTheRules) {
  // The descriptor is edited as text and written back before the new backups are added, so the
  // period holds for the forget run below.
  const std::string descriptorPath = root() + "/format/repository.json";
  std::string descriptor = readFile(descriptorPath).value_or("");
  const std::size_t immutable = descriptor.find("  \"immutable\": false,\n");
  ASSERT_NE(immutable, std::string::npos) << descriptor;
  descriptor.insert(immutable + 23, "  \"minimum_retention_seconds\": 2592000,\n");  // 30 days
  writeFile(descriptorPath, descriptor);
  const Instant now = Instant::NowUtc();
  // Whole seconds, because the time goes through formatRFC3339Seconds into the manifest, and the
  // expected rows are computed from the same instant.
  const Instant recent = Instant::FromUnix(now.UnixSeconds() - 3600, 0);
  const Instant newest = Instant::FromUnix(now.UnixSeconds() - 60, 0);
  backup("c1", formatRFC3339Seconds(recent), "source-c", {});
  backup("c2", formatRFC3339Seconds(newest), "source-c", {});
  ASSERT_EQ(runTool({"rebuild", "--path", root()}).status, 0);

  // Cuts an RFC 3339 text down to the table's form: ten characters of date, then five from
  // position 11, which skips the "T". "2024-03-09T23:30:00Z" becomes "2024-03-09 23:30".
  const auto minute = [](const Instant& instant) {
    const std::string text = formatRFC3339Seconds(instant);
    return text.substr(0, 10) + " " + text.substr(11, 5);
  };
  // The end of the retention is the completion plus 2592000 seconds (30 × 86400), shown as a date
  // only. The figure must match the one put into the descriptor.
  const auto until = [](const Instant& instant) {
    return formatRFC3339Seconds(Instant::FromUnix(instant.UnixSeconds() + 2592000, 0)).substr(0, 10);
  };
  const RunResult result = runTool({"forget", "--path", root(), "--keep-last", "1", "--apply"});
  EXPECT_EQ(result.status, 0) << result.err;
  // c2 is the last of its source and also inside the period, so both reasons appear; c1 stays for
  // the period alone. Of eleven backups a5, b3, a2, c1 and c2 remain. a3 goes this time, because
  // a4, which built on it, goes too.
  const std::string expected = "Quelle: source-c\n" +
                               row("c2", minute(newest), "behalten", "letzte, mindestfrist bis " + until(newest)) +
                               row("c1", minute(recent), "behalten", "mindestfrist bis " + until(recent)) +
                               "\nBehaltene Backups: 5\nEntfernte Backups: 6\n"
                               "Den Platz ihrer Chunks gibt erst \"prune --apply\" frei.\n";
  EXPECT_TRUE(result.out.ends_with(expected)) << result.out;
  EXPECT_NE(result.out.find(row("a4", "2024-03-09 02:00", "entfernen", "keine regel")), std::string::npos)
      << result.out;
  EXPECT_EQ(listedWhole(), (std::vector<std::string>{"a5", "b3", "a2"}));
  // listedWhole knows only the nine fixture ids, so the two new manifests are checked here.
  EXPECT_TRUE(exists(manifest("c1")));
  EXPECT_TRUE(exists(manifest("c2")));
}

// A hardened repository whose manifests carry the immutable attribute (set
// here as import sets it; the tests run as root on a file system that keeps
// attributes): an expired backup goes, the attribute lifted only from its
// manifest; a protected one is refused with its reason and stays protected.
TEST_F(Forget, OnAHardenedRepositoryOnlyTheManifestsThatGoLoseTheirProtection) {
  const std::string descriptorPath = root() + "/format/repository.json";
  std::string descriptor = readFile(descriptorPath).value_or("");
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"\"kind\": \"local\"", "\"kind\": \"hardened_linux\""},
        {"\"immutable\": false", "\"immutable\": true"}}) {
    // The result is asserted before it is used, so a change in how the descriptor is written stops
    // the test here instead of letting it run on a repository that is not hardened.
    const std::size_t at = descriptor.find(from);
    ASSERT_NE(at, std::string::npos) << descriptor;
    descriptor.replace(at, from.size(), to);
  }
  writeFile(descriptorPath, descriptor);
  io::FileSystem& fs = io::DefaultFileSystem();
  const std::vector<std::string> ids = {"a1", "a2", "a3", "a4", "a5", "b0", "b1", "b2", "b3"};
  // The attribute is set last, after the fixture has written the manifests: Linux refuses to
  // change, rename or delete a file that carries it until it is lifted, even for root.
  for (const std::string& id : ids) {
    const Status set = fs.SetImmutable(manifest(id), true);
    ASSERT_TRUE(set) << "this test needs a file system with the immutable attribute and CAP_LINUX_IMMUTABLE: "
                     << set.error().Message();
  }
  // True only if the query succeeds and reports the attribute, so a manifest that has vanished or
  // cannot be read counts as not protected and fails the loop below.
  const auto isProtected = [&](const std::string& id) {
    const Result<bool> set = fs.IsImmutable(manifest(id));
    return set && *set;
  };

  const RunResult refused = runTool({"forget", "--path", root(), "--backup", "a2", "--apply"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find(row("a2", "2024-03-07 02:00", "behalten", "geschützt bis 2099-01-31")), std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.err,
            "brakmor-repo: es wurde nichts entfernt: das genannte backup a2 muss bleiben (der grund steht in der "
            "tabelle)\n");

  const RunResult removed = runTool({"forget", "--path", root(), "--backup", "a1", "--backup", "b0", "--apply"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(exists(manifest("a1")));
  EXPECT_FALSE(exists(manifest("b0")));
  // The loop runs after both the refusal and the removal, so it also shows that the refused
  // attempt on a2 did not leave its attribute lifted.
  for (const std::string& id : ids) {
    if (id != "a1" && id != "b0") {
      EXPECT_TRUE(isProtected(id)) << id;
    }
  }
  EXPECT_EQ(listedWhole(), (std::vector<std::string>{"a5", "b3", "a4", "a3", "a2", "b2", "b1"}));
}

TEST(ForgetEmpty, AnEmptyRepositoryIsOneLine) {
  const TemporaryDirectory dir;
  const std::string root = dir.file("repo");
  ASSERT_EQ(runTool({"create", "--path", root}).status, 0);
  // --keep-daily 7 is always present, so both runs pass the check for a missing rule and reach the
  // empty repository. The answer is the same with and without --apply, and the status is 0.
  for (const std::string flag : {"--keep-last=1", "--apply"}) {
    const RunResult result = runTool({"forget", "--path", root, "--keep-daily", "7", flag});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Das Repository enthält noch keine Backups.\n");
    EXPECT_EQ(result.err, "");
  }
}

// Names and identifiers come from files: shown escaped, a tab no column.
TEST(ForgetText, ShowsWhatFilesHoldEscaped) {
  const TemporaryDirectory dir;
  const std::string root = dir.file("repo");
  ASSERT_EQ(runTool({"create", "--path", root}).status, 0);
  Manifest m = testsupport::buildManifest("x1", {{"/daten", {"inhalt"}}});
  // "\x1b[2J" is the terminal sequence that clears the screen; printed raw, it would act on the
  // user's terminal. Both fields are set before the sealing, so the manifest is valid and the text
  // reaches the output.
  m.Source.SourceID = "quelle\x1b[2J";
  m.Source.SourceName = "Name\tmit Tab";
  testsupport::storeChunk(root, "inhalt");
  testsupport::sealManifest(m);
  testsupport::writeManifestFile(root, m);
  ASSERT_EQ(runTool({"rebuild", "--path", root}).status, 0);
  const RunResult result = runTool({"forget", "--path", root, "--keep-last", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The heading is expected to hold the four characters \x09 in place of the tab, and \x1b
  // likewise, so neither can shift a column or start a sequence. The completion time in the row is
  // the one buildManifest sets, as this test does not change it.
  EXPECT_EQ(result.out, kHeader + "Quelle: Name\\x09mit Tab (quelle\\x1b[2J)\n" +
                            row("x1", "2024-03-07 15:45", "behalten", "letzte") +
                            "\nBehaltene Backups: 1\nZu entfernende Backups: 0\n"
                            "Zum tatsächlichen Ausführen: --apply ergänzen.\n");
}

}  // namespace
}  // namespace brakmor::e2e
