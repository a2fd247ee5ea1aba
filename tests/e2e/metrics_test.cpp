// --metrics as the node exporter's textfile collector meets it: one file that
// every command writes into, byte for byte, accepted by promtool after each
// run, failures included; runs of several repositories at once that keep
// each other's series; files that are no metrics file left alone; and the
// file flushed before it replaces the old one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/instant.h"
#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "e2e/system_tools.h"
#include "support/backup_fixture.h"
#include "support/scratch.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::chunkFile;
using testsupport::readFile;
using testsupport::storeChunk;
using testsupport::writeBackup;
using testsupport::writeFile;

// BRAKMOR_DEMO_DIR comes from the build, so the macro is wrapped in std::string before a file name
// can be appended with +. The container's content is fixed input: the first test expects 3 new
// chunks of 80 bytes from importing it, and a different demo file would change those figures.
const std::string kDemoContainer = std::string(BRAKMOR_DEMO_DIR) + "/beispiel.brakmor";

// promtool's verdict on the file: empty when it accepts it. A machine
// without it cannot check the file, which fails the test.
std::string promtoolProblems(const std::string& file) {
  // Looked up first so that a machine without promtool reports that by name, instead of a shell
  // error that reads like a verdict on the metrics file.
  const RunResult found = shell("command -v promtool");
  if (found.status != 0) return "promtool is not installed (Debian package prometheus)";
  // The file goes in on standard input, and standard error is merged into the output, so a remark
  // on either stream ends up in checked.out.
  const RunResult checked = shell("promtool check metrics < " + shellWord(file) + " 2>&1");
  // Stricter than the exit status alone: a run that ends with 0 but prints something also counts
  // as a problem, so lint remarks fail the tests as well.
  if (checked.status != 0 || !checked.out.empty()) return "promtool: " + checked.out;
  return "";
}

// The metrics whose values change from run to run.
const std::set<std::string> kVarying = {"brakmor_repo_last_run_timestamp_seconds",
                                        "brakmor_repo_last_run_duration_seconds",
                                        "brakmor_repo_capacity_bytes",
                                        "brakmor_repo_used_bytes",
                                        "brakmor_repo_free_bytes",
                                        "brakmor_repo_health_response_seconds",
                                        "brakmor_repo_oldest_verification_timestamp_seconds"};

// The file with the varying values as <n> (after checking that each is a
// number, and that a time lies in [from, to]), the repository identifiers
// as <id-N> and the scratch folder as <dir>.
std::string normalised(const std::string& text, const std::vector<std::string>& ids, const std::string& dir,
                       int64_t from, int64_t to) {
  // Works line by line in a fixed order: first the identifiers, then the scratch folder, then the
  // varying value at the end of the line. Text outside these three stays as written, so the caller
  // can compare the result byte for byte.
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // Each identifier is replaced by its position counted from 1, so ids[0] becomes <id-1>. The
    // search starts over from the front of the line after each replacement; an identifier must
    // therefore not be empty, because an empty string is found at position 0 each time and the
    // loop would not end.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t at; (at = line.find(ids[i])) != std::string::npos;) {
        line.replace(at, ids[i].size(), "<id-" + std::to_string(i + 1) + ">");
      }
    }
    // The scratch folder differs from run to run and shows up in the path label, where <dir>/eins
    // is expected. As with the identifiers, dir must not be empty.
    for (std::size_t at; (at = line.find(dir)) != std::string::npos;) line.replace(at, dir.size(), "<dir>");
    // The metric name ends at the first brace or space, whichever comes first, which covers series
    // with and without labels. On HELP and TYPE lines this yields "#", and they are skipped below.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    if (!line.starts_with("#") && kVarying.contains(name)) {
      // The value is taken from behind the last space, not the first, because label values may
      // hold spaces themselves, as source_name="Quelle 1" does.
      const std::string value = line.substr(line.rfind(' ') + 1);
      std::size_t used = 0;
      // stod stops quietly at the first character that is not part of a number, so used is
      // compared with the full length: "12x" would give 2 against 3 and fail. Text with no number
      // at its start makes stod throw, which fails the test too.
      const double number = std::stod(value, &used);
      EXPECT_EQ(used, value.size()) << line;
      EXPECT_GE(number, 0) << line;
      // Durations and byte counts have no window to check. For the oldest deep verification the
      // lower bound does extra work: its value is 0 while a part was never verified, and 0 lies
      // before from, so passing shows that the deep scan covered the whole chunk space.
      if (name.ends_with("timestamp_seconds")) {
        EXPECT_GE(number, static_cast<double>(from)) << line;
        EXPECT_LE(number, static_cast<double>(to)) << line;
      }
      // Keeps the line up to and including the last space, so name and labels are still compared
      // exactly and just the number is masked.
      line = line.substr(0, line.rfind(' ') + 1) + "<n>";
    }
    out += line + "\n";
  }
  return out;
}

// Asks the tool itself through info --json and cuts the value out of the text. The offset 17 is
// the length of the searched key with its colon and opening quote, so the search depends on JSON
// written without a space after the colon. Without the key the result is an empty string.
std::string repositoryID(const std::string& root) {
  const RunResult info = runTool({"info", "--path", root, "--json"});
  EXPECT_EQ(info.status, 0) << info.err;
  const std::size_t at = info.out.find("\"repository_id\":\"");
  if (at == std::string::npos) return "";
  const std::size_t begin = at + 17;
  return info.out.substr(begin, info.out.find('"', begin) - begin);
}

// Gives each test two empty repositories and the path of one metrics file that does not exist yet,
// since create runs without --metrics. Tests pass commands through run() to have them recorded in
// that file and call runTool directly for preparation that must leave no series behind.
class Metrics : public ::testing::Test {
 protected:
  // The name holds quotes and an umlaut so that the info series has to escape the former and keep
  // the latter. A failed create ends the setup with a fatal failure, and GoogleTest then skips the
  // test body.
  void SetUp() override {
    for (const std::string& root : {first(), second()}) {
      const RunResult created = runTool({"create", "--path", root, "--name", "Büro \"A\""});
      ASSERT_EQ(created.status, 0) << created.err;
    }
  }
  std::string first() const { return dir_.file("eins"); }
  std::string second() const { return dir_.file("zwei"); }
  std::string file() const { return dir_.file("brakmor.prom"); }
  // The arguments are taken by value because the flag is appended to them. It lands at the end,
  // behind whatever the test passed, so the case with --bogus also shows that a --metrics standing
  // after an unknown flag is still honoured.
  RunResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--metrics", file()});
    return runTool(arguments);
  }
  int64_t now() const { return Instant::NowUtc().UnixSeconds(); }
  TemporaryDirectory dir_;
};

// Every command that takes --metrics, one after the other into one file: each
// run leaves a file promtool accepts, and together they leave exactly this.
TEST_F(Metrics, EveryCommandWritesIntoOneFileThatPromtoolAccepts) {
  // Taken before the first recorded run; together with now() after the last one it bounds the
  // timestamps that normalised() accepts.
  const int64_t from = now();
  // Two chunks of 4 bytes each. With the 80 bytes of the imported container they make up the 88
  // bytes that the deep scan is expected to report as verified.
  writeBackup(first(), "b-1", {{"/a", {"eins", "zwei"}}});
  // A chunk of 8 bytes that no backup refers to. It is the 1 orphan of 8 bytes in the scan and
  // prune gauges, it is not part of the 88 verified bytes, and the scan still ends with status 0
  // despite it.
  storeChunk(first(), "verwaist");
  // writeBackup puts the backup into the repository without updating the catalog. Rebuilding here
  // brings the catalog up to date, so that the commands below have nothing to heal and print no
  // warning; the loop demands an empty error output. Run without --metrics, it adds no series for
  // rebuild.
  ASSERT_EQ(runTool({"rebuild", "--path", first()}).status, 0);
  // The order shapes the expected text. The import comes first so that the later commands count 2
  // backups, the two scans are recorded separately as scan and scan-deep, and prune runs without
  // --apply, which leaves the orphan in place and prune_applied at 0.
  const std::vector<std::vector<std::string>> commands = {
      {"import", "--path", first(), "--in", kDemoContainer},
      {"list", "--path", first()},
      {"health", "--path", first()},
      {"scan", "--path", first()},
      {"scan", "--path", first(), "--deep"},
      {"prune", "--path", first()},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front());
    const RunResult result = run(command);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(promtoolProblems(file()), "");
  }
  // Read after the recorded runs through a call without --metrics, so that asking for the
  // identifier does not change the file about to be compared.
  const std::string id = repositoryID(first());
  EXPECT_EQ(normalised(readFile(file()).value_or(""), {id}, dir_.path(), from, now()),
            R"(# HELP brakmor_repo_import_new_chunks Chunks the last import stored.
# TYPE brakmor_repo_import_new_chunks gauge
brakmor_repo_import_new_chunks{repository_id="<id-1>"} 3
# HELP brakmor_repo_import_new_bytes Bytes of the chunks the last import stored.
# TYPE brakmor_repo_import_new_bytes gauge
brakmor_repo_import_new_bytes{repository_id="<id-1>"} 80
# HELP brakmor_repo_import_existing_chunks Chunks of the last import that the repository already held.
# TYPE brakmor_repo_import_existing_chunks gauge
brakmor_repo_import_existing_chunks{repository_id="<id-1>"} 0
# HELP brakmor_repo_import_already_present 1 when the last import found its backup already in the repository.
# TYPE brakmor_repo_import_already_present gauge
brakmor_repo_import_already_present{repository_id="<id-1>"} 0
# HELP brakmor_repo_last_run_success 1 when the command's last run ended with exit status 0, 0 when it failed.
# TYPE brakmor_repo_last_run_success gauge
brakmor_repo_last_run_success{repository_id="<id-1>",command="import"} 1
brakmor_repo_last_run_success{repository_id="<id-1>",command="list"} 1
brakmor_repo_last_run_success{repository_id="<id-1>",command="health"} 1
brakmor_repo_last_run_success{repository_id="<id-1>",command="scan"} 1
brakmor_repo_last_run_success{repository_id="<id-1>",command="scan-deep"} 1
brakmor_repo_last_run_success{repository_id="<id-1>",command="prune"} 1
# HELP brakmor_repo_last_run_timestamp_seconds When the command's last run ended, in Unix seconds.
# TYPE brakmor_repo_last_run_timestamp_seconds gauge
brakmor_repo_last_run_timestamp_seconds{repository_id="<id-1>",command="import"} <n>
brakmor_repo_last_run_timestamp_seconds{repository_id="<id-1>",command="list"} <n>
brakmor_repo_last_run_timestamp_seconds{repository_id="<id-1>",command="health"} <n>
brakmor_repo_last_run_timestamp_seconds{repository_id="<id-1>",command="scan"} <n>
brakmor_repo_last_run_timestamp_seconds{repository_id="<id-1>",command="scan-deep"} <n>
brakmor_repo_last_run_timestamp_seconds{repository_id="<id-1>",command="prune"} <n>
# HELP brakmor_repo_last_run_duration_seconds How long the command's last run took.
# TYPE brakmor_repo_last_run_duration_seconds gauge
brakmor_repo_last_run_duration_seconds{repository_id="<id-1>",command="import"} <n>
brakmor_repo_last_run_duration_seconds{repository_id="<id-1>",command="list"} <n>
brakmor_repo_last_run_duration_seconds{repository_id="<id-1>",command="health"} <n>
brakmor_repo_last_run_duration_seconds{repository_id="<id-1>",command="scan"} <n>
brakmor_repo_last_run_duration_seconds{repository_id="<id-1>",command="scan-deep"} <n>
brakmor_repo_last_run_duration_seconds{repository_id="<id-1>",command="prune"} <n>
# HELP brakmor_repo_repository_info The repository's name and path; always 1.
# TYPE brakmor_repo_repository_info gauge
brakmor_repo_repository_info{repository_id="<id-1>",name="Büro \"A\"",path="<dir>/eins"} 1
# HELP brakmor_repo_backups Backups in the repository's catalog.
# TYPE brakmor_repo_backups gauge
brakmor_repo_backups{repository_id="<id-1>"} 2
# HELP brakmor_repo_newest_backup_timestamp_seconds Completion time of the newest backup of each source, in Unix seconds.
# TYPE brakmor_repo_newest_backup_timestamp_seconds gauge
brakmor_repo_newest_backup_timestamp_seconds{repository_id="<id-1>",source="source-1",source_name="Quelle 1"} 1709826302
# HELP brakmor_repo_health_state 1 for the repository's health state at the last check, 0 for the others.
# TYPE brakmor_repo_health_state gauge
brakmor_repo_health_state{repository_id="<id-1>",state="healthy"} 1
brakmor_repo_health_state{repository_id="<id-1>",state="warning"} 0
brakmor_repo_health_state{repository_id="<id-1>",state="degraded"} 0
brakmor_repo_health_state{repository_id="<id-1>",state="critical"} 0
# HELP brakmor_repo_capacity_bytes Size of the volume that holds the repository.
# TYPE brakmor_repo_capacity_bytes gauge
brakmor_repo_capacity_bytes{repository_id="<id-1>"} <n>
# HELP brakmor_repo_used_bytes Bytes in use on the volume that holds the repository.
# TYPE brakmor_repo_used_bytes gauge
brakmor_repo_used_bytes{repository_id="<id-1>"} <n>
# HELP brakmor_repo_free_bytes Bytes the checking user may still write on the volume that holds the repository.
# TYPE brakmor_repo_free_bytes gauge
brakmor_repo_free_bytes{repository_id="<id-1>"} <n>
# HELP brakmor_repo_health_response_seconds Time the health check's write probe took.
# TYPE brakmor_repo_health_response_seconds gauge
brakmor_repo_health_response_seconds{repository_id="<id-1>"} <n>
# HELP brakmor_repo_scan_backups_checked Backups the last scan checked.
# TYPE brakmor_repo_scan_backups_checked gauge
brakmor_repo_scan_backups_checked{repository_id="<id-1>"} 2
# HELP brakmor_repo_scan_backups_unrestorable Backups the last scan found not completely restorable.
# TYPE brakmor_repo_scan_backups_unrestorable gauge
brakmor_repo_scan_backups_unrestorable{repository_id="<id-1>"} 0
# HELP brakmor_repo_scan_missing_chunks Referenced chunks the last scan found missing.
# TYPE brakmor_repo_scan_missing_chunks gauge
brakmor_repo_scan_missing_chunks{repository_id="<id-1>"} 0
# HELP brakmor_repo_scan_orphaned_chunks Chunk files no backup references, as the last scan counted them.
# TYPE brakmor_repo_scan_orphaned_chunks gauge
brakmor_repo_scan_orphaned_chunks{repository_id="<id-1>"} 1
# HELP brakmor_repo_scan_corrupted_chunks Chunks whose content failed its check (wrong digest or unreadable) at the latest deep verification of their part of the chunk space.
# TYPE brakmor_repo_scan_corrupted_chunks gauge
brakmor_repo_scan_corrupted_chunks{repository_id="<id-1>"} 0
# HELP brakmor_repo_deep_verified_ratio Share of the referenced chunks verified by deep scans in the current cycle.
# TYPE brakmor_repo_deep_verified_ratio gauge
brakmor_repo_deep_verified_ratio{repository_id="<id-1>"} 1
# HELP brakmor_repo_oldest_verification_timestamp_seconds Oldest last deep verification of any part of the chunk space, in Unix seconds; 0 while a part was never verified.
# TYPE brakmor_repo_oldest_verification_timestamp_seconds gauge
brakmor_repo_oldest_verification_timestamp_seconds{repository_id="<id-1>"} <n>
# HELP brakmor_repo_deep_verified_bytes Bytes the last deep scan read and verified.
# TYPE brakmor_repo_deep_verified_bytes gauge
brakmor_repo_deep_verified_bytes{repository_id="<id-1>"} 88
# HELP brakmor_repo_prune_orphaned_chunks Orphaned chunk files the last prune found (and removed when it was applied).
# TYPE brakmor_repo_prune_orphaned_chunks gauge
brakmor_repo_prune_orphaned_chunks{repository_id="<id-1>"} 1
# HELP brakmor_repo_prune_orphaned_bytes Size of the orphaned chunk files the last prune found.
# TYPE brakmor_repo_prune_orphaned_bytes gauge
brakmor_repo_prune_orphaned_bytes{repository_id="<id-1>"} 8
# HELP brakmor_repo_prune_temporary_files Temporary files of interrupted writes the last prune found.
# TYPE brakmor_repo_prune_temporary_files gauge
brakmor_repo_prune_temporary_files{repository_id="<id-1>"} 0
# HELP brakmor_repo_prune_applied 1 when the last prune removed what it found, 0 when it only counted.
# TYPE brakmor_repo_prune_applied gauge
brakmor_repo_prune_applied{repository_id="<id-1>"} 0
)");
}

// The series of one metric, as "labels value" lines.
std::vector<std::string> seriesOf(const std::string& text, const std::string& name) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The brace belongs to the search text: it keeps out HELP and TYPE lines and metrics whose
    // names merely begin with this one. The name is cut off, so
    // brakmor_repo_backups{repository_id="x"} 2 is returned as {repository_id="x"} 2. Series
    // without labels are not found.
    if (line.starts_with(name + "{")) found.push_back(line.substr(name.size()));
  }
  return found;
}

// Each failure a cron job meets records success 0 for its command only, and
// leaves the gauges measured before as they were; a run that could not read
// its repository is told by its path, until a run there reads it.
TEST_F(Metrics, AFailedRunRecordsItsFailureAndKeepsWhatWasMeasured) {
  // These two good runs put the scan and prune gauges into the file, so the failures below have
  // earlier measurements they could spoil. The simulated prune leaves prune_applied at 0.
  ASSERT_EQ(run({"scan", "--path", first()}).status, 0);
  ASSERT_EQ(run({"prune", "--path", first()}).status, 0);
  const std::string id = repositoryID(first());
  const std::string missing = dir_.file("fehlt");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::function<void()> before;
    std::string success;
  };
  // The cases run in this order against the same repository and the same metrics file, and each
  // builds on what the one before left: the lock written by the first stays until the last removes
  // it.
  const std::vector<Case> cases = {
      {"another writer holds the lock",
       {"prune", "--path", first(), "--apply"},
       [&] { writeFile(first() + "/repository.lock", "{}"); },
       "{repository_id=\"" + id + "\",command=\"prune\"} 0"},
      {"a flag that does not exist",
       {"list", "--path", first(), "--bogus"},
       [] {},
       "{repository_id=\"" + id + "\",command=\"list\"} 0"},
      {"no repository at the path",
       {"health", "--path", missing},
       [] {},
       "{repository_id=\"\",path=\"" + missing + "\",command=\"health\"} 0"},
      {"a backup that lost a chunk",
       {"scan", "--path", first()},
       [&] {
         // The first case's lock goes away, so that the damage prepared here is what the scan
         // meets.
         std::filesystem::remove(first() + "/repository.lock");
         // One backup with a single chunk, whose file is then deleted: exactly one missing chunk
         // and one unrestorable backup, the two figures checked after the loop.
         writeBackup(first(), "b-1", {{"/a", {"eins"}}});
         std::filesystem::remove(chunkFile(first(), sha256Hex("eins")));
       },
       "{repository_id=\"" + id + "\",command=\"scan\"} 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const RunResult result = run(c.arguments);
    EXPECT_EQ(result.status, 1);
    // The warning about a metrics file that could not be written contains this word. Its absence
    // shows that the command failed for its own reason and the recording went through.
    EXPECT_EQ(result.err.find("kennzahlen"), std::string::npos) << result.err;
    const std::string text = readFile(file()).value_or("");
    EXPECT_EQ(promtoolProblems(file()), "");
    const std::vector<std::string> success = seriesOf(text, "brakmor_repo_last_run_success");
    // Looks for the one line this case must produce and tolerates others, because the series of
    // earlier commands remain in the file.
    EXPECT_NE(std::find(success.begin(), success.end(), c.success), success.end()) << text;
  }
  const std::string text = readFile(file()).value_or("");
  // The prune that failed left what the last prune found; the scan that
  // found damage measured it.
  EXPECT_EQ(seriesOf(text, "brakmor_repo_prune_applied"), std::vector<std::string>{"{repository_id=\"" + id + "\"} 0"});
  // The first scan ran on an empty repository and the failed one found the chunk gone, so the 1
  // shows that a scan ending with status 1 still replaces the gauges it was able to measure.
  EXPECT_EQ(seriesOf(text, "brakmor_repo_scan_missing_chunks"),
            std::vector<std::string>{"{repository_id=\"" + id + "\"} 1"});
  EXPECT_EQ(seriesOf(text, "brakmor_repo_scan_backups_unrestorable"),
            std::vector<std::string>{"{repository_id=\"" + id + "\"} 1"});

  // The repository appears where none was: its first run replaces the
  // series told by the path.
  ASSERT_EQ(runTool({"create", "--path", missing}).status, 0);
  // Apart from replacing the series told by the path, this run writes the info series that links
  // the new identifier to this path. The step with the moved repository below depends on that
  // link.
  ASSERT_EQ(run({"health", "--path", missing}).status, 0);
  const std::string after = readFile(file()).value_or("");
  EXPECT_EQ(after.find("repository_id=\"\""), std::string::npos) << after;
  // Still four: prune, list and scan of the first repository, and health of the new one. The
  // health series under the empty identifier was exchanged for one with the real identifier, not
  // kept beside it.
  EXPECT_EQ(seriesOf(after, "brakmor_repo_last_run_success").size(), 4u) << after;

  // A repository gone from its path later is found again by the info series.
  const std::string moved = dir_.file("verschoben");
  std::filesystem::rename(missing, moved);
  // The identifier has to be read at the new place, because nothing is left at the old path to
  // ask. The failing health run then goes to the old path and must be recorded under this
  // identifier.
  const std::string missingID = repositoryID(moved);
  ASSERT_EQ(run({"health", "--path", missing}).status, 1);
  EXPECT_NE(readFile(file()).value_or("").find("{repository_id=\"" + missingID + "\",command=\"health\"} 0"),
            std::string::npos);
}

// The repair's gauges as a run left them: the lines of the file that name
// them, in order, with the repository as <id-1>.
std::string repairBlocks(const std::string& text, const std::string& id) {
  // Matches the name anywhere in the line, so HELP and TYPE lines are kept along with the series.
  // The run gauges with command="repair" do not contain this prefix and stay out. The identifier
  // must not be empty, for the same reason as in normalised().
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("brakmor_repo_repair_") == std::string::npos) continue;
    for (std::size_t at; (at = line.find(id)) != std::string::npos;) line.replace(at, id.size(), "<id-1>");
    out += line + "\n";
  }
  return out;
}

// A repair that leaves a backup broken (its one source is missing) and then
// one that makes it whole: each writes its gauges and its run's success, and
// promtool accepts the file after both.
TEST_F(Metrics, ARepairRecordsWhatItMendedAndWhatStaysBroken) {
  writeBackup(first(), "b-1", {{"/a", {"eins", "zwei"}}});
  ASSERT_EQ(runTool({"rebuild", "--path", first()}).status, 0);
  const std::string copy = dir_.file("kopie");
  // Copied while the repository is still whole, before the next line deletes a chunk from the
  // original. The other order would copy the damage, and the second repair would have no intact
  // source.
  stdfs::copy(first(), copy, stdfs::copy_options::recursive);
  stdfs::remove(chunkFile(first(), sha256Hex("eins")));
  const std::string id = repositoryID(first());
  // Builds the text for one run from the five gauges that differ between the two;
  // manifests_repaired and rejected_copies are 0 in both. The blocks are joined in the order the
  // file holds them, and the comparison is on the whole text.
  const auto expected = [](int chunks, int unrepaired, int unusable, int incomplete, int applied) {
    const auto gauge = [](const std::string& name, const std::string& help, int value) {
      return "# HELP brakmor_repo_repair_" + name + " " + help + "\n# TYPE brakmor_repo_repair_" + name +
             " gauge\nbrakmor_repo_repair_" + name + "{repository_id=\"<id-1>\"} " + std::to_string(value) + "\n";
    };
    return gauge("chunks_repaired",
                 "Damaged chunks the last repair restored from a source (or, simulating, would restore).", chunks) +
           gauge("manifests_repaired",
                 "Missing or unusable manifests the last repair restored from a source (or, simulating, would "
                 "restore).",
                 0) +
           gauge("items_unrepaired",
                 "Damaged chunks and manifests of which the last repair found no intact copy in any source.",
                 unrepaired) +
           gauge("rejected_copies", "Copies in the sources that the last repair found damaged and did not use.", 0) +
           gauge("unusable_sources", "Sources the last repair could not open or read completely.", unusable) +
           gauge("incomplete_backups",
                 "Backups still not completely restorable after the last repair (or, simulating, after it would "
                 "have run).",
                 incomplete) +
           gauge("applied", "1 when the last repair stored what it found, 0 when it only simulated.", applied);
  };
  // The first run gets a source that does not exist: 1 chunk unrepaired, 1 source unusable, 1
  // backup incomplete. It lacks --apply and changes nothing, so the second run starts from the
  // same damage and mends it from the copy.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string blocks;
  } runs[] = {
      {{"repair", "--path", first(), "--from", dir_.file("fehlt")}, 1, expected(0, 1, 1, 1, 0)},
      {{"repair", "--path", first(), "--from", copy, "--apply"}, 0, expected(1, 0, 0, 0, 1)},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.arguments.back());
    const RunResult result = run(r.arguments);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_EQ(promtoolProblems(file()), "");
    const std::string text = readFile(file()).value_or("");
    // The second round also checks that a repair replaces the gauges of the one before: a leftover
    // block or a second series would show as additional text.
    EXPECT_EQ(repairBlocks(text, id), r.blocks);
    // One series is expected after each run, first 0 and then 1, because the result of a command's
    // newer run takes the place of the older one.
    EXPECT_EQ(seriesOf(text, "brakmor_repo_last_run_success"),
              std::vector<std::string>{"{repository_id=\"" + id + "\",command=\"repair\"} " +
                                       std::to_string(r.status == 0 ? 1 : 0)});
  }
  // The gauges alone could claim a repair. This reads the chunk back from the repository; a file
  // still missing does not compare equal either.
  EXPECT_EQ(readFile(chunkFile(first(), sha256Hex("eins"))), "eins");
}

// Two repositories watched through one file by runs that overlap: under the
// file's lock no run loses another's series.
TEST_F(Metrics, OverlappingRunsOfTwoRepositoriesKeepEachOthersSeries) {
  // Puts together 4 x 2 x 3 = 24 commands, each ending in an ampersand, so the shell starts them
  // without waiting in between. Standard output is thrown away, while standard error is kept for
  // the check below.
  std::string commands;
  for (int round = 0; round < 4; ++round) {
    for (const std::string& root : {first(), second()}) {
      for (const std::string command : {"health", "list", "scan"}) {
        commands += shellWord(toolPath()) + " " + command + " --path " + shellWord(root) + " --metrics " +
                    shellWord(file()) + " >/dev/null & ";
      }
    }
  }
  // A wait without arguments ends with 0 whatever the background jobs returned, so this status
  // says little about the commands. Whether they succeeded is read from their series.
  const RunResult ran = shell(commands + "wait");
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Catches a run that did its work but warned, for instance because it could not write the
  // metrics file.
  EXPECT_EQ(ran.err, "");
  const std::string text = readFile(file()).value_or("");
  EXPECT_EQ(promtoolProblems(file()), "");
  // Two repositories with three commands each make 6 series, not 24: the four rounds write the
  // same series again, and the value is 1 for each.
  std::vector<std::string> expected;
  for (const std::string& root : {first(), second()}) {
    for (const std::string command : {"health", "list", "scan"}) {
      expected.push_back("{repository_id=\"" + repositoryID(root) + "\",command=\"" + command + "\"} 1");
    }
  }
  std::vector<std::string> success = seriesOf(text, "brakmor_repo_last_run_success");
  // Both sides are sorted because the order of the series in the file depends on which run got to
  // write first.
  std::sort(success.begin(), success.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(success, expected) << text;
  EXPECT_EQ(seriesOf(text, "brakmor_repo_backups").size(), 2u) << text;
  // Four health states for each of the two repositories.
  EXPECT_EQ(seriesOf(text, "brakmor_repo_health_state").size(), 8u) << text;
}

// A --metrics that names something else is never replaced: the command does
// its work, warns, and ends as it would have.
TEST_F(Metrics, AFileThatIsNoMetricsFileIsLeftAsItIs) {
  // 4 x 1024 x 1024 characters and a newline are 4194305 bytes, the number in the expected
  // message. The content is one long comment line, so it is the size that gets the file refused
  // and not its syntax.
  const std::string large = std::string(4 * 1024 * 1024, '#') + "\n";
  struct Case {
    std::string name;
    std::string content;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a password file", "root:x:0:0:root:/root:/bin/bash\n",
       "die datei ist keine kennzahlen-datei und bleibt unverändert: zeile 1 ist weder kommentar noch messwert"},
      {"a label left open", "# HELP x y\nx{a=\"b} 1\n",
       "die datei ist keine kennzahlen-datei und bleibt unverändert: zeile 2 ist weder kommentar noch messwert"},
      {"a file too large", large,
       "die datei ist mit 4194305 bytes zu groß für eine kennzahlen-datei; sie bleibt unverändert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.file("fremd.prom");
    writeFile(target, c.content);
    // Calls runTool directly because run() would add the fixture's own metrics file as a second
    // --metrics.
    const RunResult result = runTool({"list", "--path", first(), "--metrics", target});
    EXPECT_EQ(result.status, 0);
    // The listing of an empty repository must come out complete and unchanged; the trouble with
    // the metrics file appears on standard error alone.
    EXPECT_EQ(result.out, "Das Repository enthält noch keine Backups.\n");
    EXPECT_NE(result.err.find("msg=\"die kennzahlen konnten nicht geschrieben werden\" service=brakmor-repo datei=" +
                              target + " error=\"" + c.problem + "\""),
              std::string::npos)
        << result.err;
    EXPECT_EQ(readFile(target), c.content);
  }
  // Nor a folder, whatever its name.
  const std::string folder = dir_.file("ordner.prom");
  std::filesystem::create_directory(folder);
  const RunResult result = runTool({"health", "--path", first(), "--metrics", folder});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("die datei ist keine reguläre datei"), std::string::npos) << result.err;
  // An empty folder shows that no temporary file was left in it either.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Other programs' metrics in the file stay, block for block.
TEST_F(Metrics, OtherMetricsInTheFileStay) {
  // The histogram is the harder part: its samples are named req_seconds_bucket, req_seconds_sum
  // and req_seconds_count but belong to the one TYPE line of req_seconds, and two of them carry no
  // labels. Splitting or reordering the block would change the text.
  const std::string foreign =
      "# HELP node_backup_jobs Jobs.\n# TYPE node_backup_jobs gauge\nnode_backup_jobs{job=\"a\"} 3\n"
      "# HELP req_seconds Requests.\n# TYPE req_seconds histogram\nreq_seconds_bucket{le=\"+Inf\"} 2\nreq_seconds_sum "
      "1.5\nreq_seconds_count 2\n";
  writeFile(file(), foreign);
  ASSERT_EQ(run({"list", "--path", first()}).status, 0);
  const std::string text = readFile(file()).value_or("");
  // The foreign blocks must come first and byte for byte, with the tool's own blocks after them.
  EXPECT_TRUE(text.starts_with(foreign)) << text;
  EXPECT_EQ(promtoolProblems(file()), "");
}

// The new file is whole on disk before its name points at it, and it never
// has a name the collector reads before that.
TEST_F(Metrics, TheFileIsFlushedBeforeItReplacesTheOldOne) {
  // An empty file stands at the target beforehand, so that the run really has an old file to
  // replace.
  writeFile(file(), "");
  const RunResult checked =
      runUnderDurabilityCheck({}, {"health", "--path", first(), "--metrics", file()}, dir_.path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_TRUE(checked.out.starts_with("durability: ok")) << checked.out;
  // Traces the rename calls and counts two things: lines with the target's name, and lines where a
  // name ending in .prom is followed by a comma, which makes it the name renamed from. The exit
  // status is not checked, because grep ends with 1 when it counts 0, the wanted result of the
  // second count.
  const RunResult traced =
      shell("strace -f -qq -e trace=rename,renameat,renameat2 -o " + shellWord(dir_.file("trace")) + " " +
            shellWord(toolPath()) + " health --path " + shellWord(first()) + " --metrics " + shellWord(file()) +
            " >/dev/null 2>&1; grep -c 'brakmor.prom\"' " + shellWord(dir_.file("trace")) + "; grep -c '\\.prom\", ' " +
            shellWord(dir_.file("trace")));
  // One rename onto the file, none from a name ending in .prom.
  EXPECT_EQ(traced.out, "1\n0\n") << readFile(dir_.file("trace")).value_or("");
  EXPECT_EQ(promtoolProblems(file()), "");
}

// Nightly slices of a deep scan: the damage one slice found stays in the
// gauge while the other slices run, the share grows slice by slice, and the
// oldest verification is 0 until every range was verified once.
TEST_F(Metrics, DeepScanSlicesKeepTheDamageTheyFoundAndCountTheirCoverage) {
  std::vector<std::string> contents;
  // Forty different contents, so that each of the seven slices holds some referenced chunks; the
  // loop requires the share to grow every night. The digests depend on the contents alone, so the
  // distribution is the same on each run.
  for (int i = 0; i < 40; ++i) contents.push_back("inhalt-" + std::to_string(i));
  writeBackup(first(), "b-1", {{"/a", contents}});
  const std::string damaged = sha256Hex(contents[0]);
  // The file stays in its place under the old digest with other content, which a scan can notice
  // by reading it; deleting it would count as missing instead.
  writeFile(chunkFile(first(), damaged), "verdorben");
  // Works out which slice holds the damaged chunk. The first three hex digits are a number from 0
  // to 4095, scaled to 0 to 6 and counted from 1. A digest beginning with 800 gives 2048 * 7 /
  // 4096 = 3, so slice 4; fff gives 28665 / 4096 = 6, so slice 7. Multiplying before the integer
  // division matters, since the other order would always give 0.
  const int holding = std::stoi(damaged.substr(0, 3), nullptr, 16) * 7 / 4096 + 1;
  const std::string id = repositoryID(first());
  // Returns the value as the text in the file, so "0" and "1" are compared exactly. A missing or
  // additional series, or one of another repository, is turned into "?", which matches no expected
  // value.
  const auto gauge = [&](const std::string& name) {
    const std::vector<std::string> series = seriesOf(readFile(file()).value_or(""), name);
    EXPECT_EQ(series.size(), 1u) << name;
    const std::string prefix = "{repository_id=\"" + id + "\"} ";
    if (series.size() != 1 || !series[0].starts_with(prefix)) return std::string("?");
    return series[0].substr(prefix.size());
  };
  double share = 0;
  for (int night = 0; night < 7; ++night) {
    // Starts with the damaged slice and wraps around after 7, so each slice runs once: with
    // holding 4 the order is 4, 5, 6, 7, 1, 2, 3. Finding the damage on the first night leaves six
    // nights on which its gauge has to survive.
    const int k = (holding - 1 + night) % 7 + 1;
    SCOPED_TRACE("slice " + std::to_string(k));
    const RunResult result = run({"scan", "--path", first(), "--deep", "--subset", std::to_string(k) + "/7"});
    // The exit status speaks for the slice just read, so it is 1 on the first night alone, while
    // the gauge below keeps reporting the damage on the nights that end with 0.
    EXPECT_EQ(result.status, k == holding ? 1 : 0) << result.err;
    EXPECT_EQ(promtoolProblems(file()), "");
    EXPECT_EQ(gauge("brakmor_repo_scan_corrupted_chunks"), "1");
    const double now = std::stod(gauge("brakmor_repo_deep_verified_ratio"));
    EXPECT_GT(now, share);
    share = now;
    // Nights 0 to 5 leave at least one range unverified and must give 0; the seventh closes the
    // cycle, and a real time must appear.
    EXPECT_EQ(gauge("brakmor_repo_oldest_verification_timestamp_seconds") == "0", night < 6);
  }
  // The share reaches 1 although the damaged chunk is still broken: it measures what was read and
  // checked, not what was found intact.
  EXPECT_EQ(share, 1);
  // The chunk put right and its slice verified again: the damage is gone.
  writeFile(chunkFile(first(), damaged), contents[0]);
  // Verifying the one slice again is enough, because the other six found no damage of their own.
  ASSERT_EQ(run({"scan", "--path", first(), "--deep", "--subset", std::to_string(holding) + "/7"}).status, 0);
  EXPECT_EQ(gauge("brakmor_repo_scan_corrupted_chunks"), "0");
}

}  // namespace
}  // namespace brakmor::e2e
