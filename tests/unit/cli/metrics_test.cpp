/*
 * Follows metrics from text to file. parseMetrics turns the text format into blocks of samples,
 * functions such as scanMetrics and repairMetrics turn a report into families, and mergeMetrics
 * writes both out as one new text. A family's scope decides which old series give way, so runs on
 * other repositories keep theirs. The MetricsFile tests then write real files in a temporary
 * directory and check what remains after a fault, and while another holder has the lock.
 */
#include "cli/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/metrics_output.h"
#include "support/faulty_file_system.h"
#include "support/scratch.h"

namespace brakmor::cli {
namespace {

using io::FaultyFileSystem;
using io::FsOp;
using testsupport::readFile;
using testsupport::TemporaryDirectory;
using testsupport::writeFile;

TEST(MetricsText, ReadsTheTextFormatAndNamesTheFirstLineThatIsNone) {
  struct Case {
    std::string text;
    int badLine;  // 0: read
  };
  const Case cases[] = {
      {"", 0},
      {"\n  \n# any comment\n", 0},
      {"a 1\n", 0},
      {"a{} 1\n", 0},
      {"a:b_c{x=\"1\",y=\"q\\\"uo\\\\te\\n\",} -1.5e3 1700000000000\n", 0},
      {"a{ x = \"1\" } +Inf\na NaN\na -Inf\n", 0},
      {"a 1", 0},  // no line feed at the end
      {"1a 1\n", 1},
      {"a\n", 1},
      {"a one\n", 1},
      {"a 1 2 3\n", 1},
      {"a 1 12x\n", 1},
      {"a{x=\"1\" 1\n", 1},
      {"a{x=1} 1\n", 1},
      {"a{x=\"\\t\"} 1\n", 1},
      {"a{1x=\"1\"} 1\n", 1},
      {"a{x=\"1\"y=\"2\"} 1\n", 1},
      {"a 1\n\nroot:x:0:0:root:/root:/bin/bash\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<MetricsText> parsed = parseMetrics(c.text);
    if (c.badLine == 0) {
      EXPECT_TRUE(parsed) << parsed.error().Message();
      // Nothing is left to check for a text that parses, since a success has no error to compare.
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), "zeile " + std::to_string(c.badLine) + " ist weder kommentar noch messwert");
  }
}

// The suffixes _bucket, _sum and _count fall under the declared histogram h, so three sample names
// make one block. Two samples of hx without any declaration also form one block, named after
// themselves.
TEST(MetricsText, GroupsSamplesByTheMetricTheyBelongTo) {
  Result<MetricsText> parsed = parseMetrics(
      "# HELP h Requests.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 2\nh_count 1\n"
      "hx 5\nhx 6\n# TYPE g gauge\ng{q=\"\\\"\"} 1\n");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->Blocks.size(), 3u);
  EXPECT_EQ(parsed->Blocks[0].Name, "h");
  EXPECT_EQ(parsed->Blocks[0].Samples.size(), 3u);
  EXPECT_EQ(parsed->Blocks[1].Name, "hx");  // not h's: no "_" after the name
  EXPECT_EQ(parsed->Blocks[1].Samples.size(), 2u);
  // The label value is stored without its escape: the text has a backslash and a quote, the parsed
  // value only the quote.
  EXPECT_EQ(parsed->Blocks[2].Samples.at(0).Labels, (MetricLabels{{"q", "\""}}));
}

// Sets no type, and the merged text below still declares brakmor_repo_z, which is new there, as a
// gauge.
MetricFamily family(std::string name, MetricLabels scope, std::vector<MetricSeries> series) {
  MetricFamily f;
  f.Name = std::move(name);
  f.Help = "Help.";
  f.Scope = std::move(scope);
  f.Series = std::move(series);
  return f;
}

// An old series is replaced when it carries the labels of the family's scope. For brakmor_repo_x
// with scope r1, the series "gone" disappears although the run brings no series with that source,
// while r2 stays. A metric without a family, such as "other", is kept as it is.
TEST(MetricsMerge, ReplacesOnlyTheSeriesInTheRunsScope) {
  const std::string old =
      "# HELP brakmor_repo_x Old help.\n# TYPE brakmor_repo_x gauge\n"
      "brakmor_repo_x{repository_id=\"r1\",source=\"gone\"} 1\n"
      "brakmor_repo_x{repository_id=\"r2\",source=\"s\"} 2\n"
      "other 7\n"
      "brakmor_repo_y{repository_id=\"r1\"} 3\n";
  Result<MetricsText> parsed = parseMetrics(old);
  ASSERT_TRUE(parsed);
  const std::vector<MetricFamily> families = {
      family("brakmor_repo_x", {{"repository_id", "r1"}},
             {MetricSeries{{{"repository_id", "r1"}, {"source", "neu \"n\"\n"}}, "5"}}),
      family("brakmor_repo_z", {{"repository_id", "r1"}}, {MetricSeries{{{"repository_id", "r1"}}, "0.25"}}),
      // Measured, with nothing to show: its old series go, and so does the
      // block once empty.
      family("brakmor_repo_y", {{"repository_id", "r1"}}, {}),
  };
  // Existing blocks keep their place and a new one goes to the end. Within a block the kept series
  // come first and the new ones after them, and the help text is the run's, not the old one.
  EXPECT_EQ(mergeMetrics(*parsed, families),
            "# HELP brakmor_repo_x Help.\n# TYPE brakmor_repo_x gauge\n"
            "brakmor_repo_x{repository_id=\"r2\",source=\"s\"} 2\n"
            "brakmor_repo_x{repository_id=\"r1\",source=\"neu \\\"n\\\"\\n\"} 5\n"
            "other 7\n"
            "# HELP brakmor_repo_z Help.\n# TYPE brakmor_repo_z gauge\n"
            "brakmor_repo_z{repository_id=\"r1\"} 0.25\n");
  // What it wrote reads back.
  EXPECT_TRUE(parseMetrics(mergeMetrics(*parsed, families)));
}

// A run that fails before reading its repository has no ID, so its series are labelled with an
// empty ID and the path. Once a later run knows the ID, those series must go, or the failure would
// stay in the file next to the success.
TEST(MetricsMerge, ARunThatReadsItsRepositoryReplacesWhatAFailureToldByPath) {
  RunMetrics failed;
  failed.Command = "scan";
  failed.RepositoryPath = "/srv/repo";
  failed.EndedAtUnixSeconds = 100;
  const std::string before = mergeMetrics(MetricsText{}, runMetrics(failed));
  EXPECT_NE(before.find("brakmor_repo_last_run_success{repository_id=\"\",path=\"/srv/repo\",command=\"scan\"} 0\n"),
            std::string::npos)
      << before;
  // RepositoryRead is not set yet, so there is no info series that ties an ID to the path.
  EXPECT_EQ(before.find("repository_info"), std::string::npos);

  // Copies the failed run, so that command and path agree and only the outcome and the ID differ.
  RunMetrics succeeded = failed;
  succeeded.RepositoryID = "r1";
  succeeded.RepositoryRead = true;
  succeeded.Succeeded = true;
  Result<MetricsText> parsed = parseMetrics(before);
  ASSERT_TRUE(parsed);
  const std::string after = mergeMetrics(*parsed, runMetrics(succeeded));
  EXPECT_EQ(after.find("repository_id=\"\""), std::string::npos) << after;
  EXPECT_NE(after.find("brakmor_repo_last_run_success{repository_id=\"r1\",command=\"scan\"} 1\n"), std::string::npos);
  Result<MetricsText> again = parseMetrics(after);
  ASSERT_TRUE(again);
  // The ID is recovered from the written text by the path alone. A path the file does not mention
  // gives no value, not an empty ID.
  EXPECT_EQ(repositoryOfPath(*again, "/srv/repo"), "r1");
  EXPECT_EQ(repositoryOfPath(*again, "/srv/other"), std::nullopt);
}

// Whole doubles lose their fraction, so 1.0 is written as "1". Not-a-number and infinity use the
// spellings that the text format reads.
TEST(MetricsValues, NumbersAreWrittenSoThatTheyReadBackTheSame) {
  EXPECT_EQ(metricValue(int64_t{-42}), "-42");
  EXPECT_EQ(metricValue(0.25), "0.25");
  EXPECT_EQ(metricValue(1.0), "1");
  EXPECT_EQ(metricValue(1e21), "1e+21");
  EXPECT_EQ(metricValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(metricValue(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(MetricsValues, AQuickScanLeavesTheDeepScansGaugesAlone) {
  ops::ScanReport report;
  report.RepositoryID = "r1";
  for (const MetricFamily& f : scanMetrics(report)) {
    EXPECT_EQ(f.Name.find("corrupted"), std::string::npos) << f.Name;
    EXPECT_EQ(f.Name.find("deep"), std::string::npos) << f.Name;
  }
  // Setting the coverage, even an empty one, is what marks the report as one of a deep scan and
  // makes the gauges appear.
  report.Coverage = ops::ScanCoverage{};
  report.Coverage->KnownDamagedChunks = 2;
  // Starts as false, so the test also fails if the family is missing altogether.
  bool corrupted = false;
  for (const MetricFamily& f : scanMetrics(report)) {
    if (f.Name == "brakmor_repo_scan_corrupted_chunks") corrupted = f.Series.at(0).Value == "2";
  }
  EXPECT_TRUE(corrupted);
}

// What a failed health check could not learn is unknown, not 0.
TEST(MetricsValues, AHealthCheckThatCouldNotMeasureSaysUnknown) {
  // Flattens the families into one string per series. substr(13) drops "brakmor_repo_", which has
  // 13 characters, and a second label, if there is one, is added after a colon, as in
  // "health_state:critical=1".
  const auto values = [](const ops::HealthReport& report) {
    std::vector<std::string> found;
    for (const MetricFamily& f : healthMetrics(report, "r1")) {
      for (const MetricSeries& series : f.Series) {
        found.push_back(f.Name.substr(13) + (series.Labels.size() > 1 ? ":" + series.Labels[1].second : "") + "=" +
                        series.Value);
      }
    }
    return found;
  };
  // Neither the backup listing nor the sizes are filled in, so those four values come out as NaN.
  // The response time was measured even so: 1.5 ms give 0.0015 seconds.
  ops::HealthReport unreachable;
  unreachable.Status = ops::HealthStatus::Critical;
  unreachable.ResponseTimeMilliseconds = 1.5;
  EXPECT_EQ(values(unreachable),
            (std::vector<std::string>{"health_state:healthy=0", "health_state:warning=0", "health_state:degraded=0",
                                      "health_state:critical=1", "backups=NaN", "capacity_bytes=NaN", "used_bytes=NaN",
                                      "free_bytes=NaN", "health_response_seconds=0.0015"}));
  ops::HealthReport measured;
  // Separates "listed and none found" from "could not list": with this set the count is a real 0
  // and not NaN.
  measured.BackupsListed = true;
  measured.CapacityBytes = 100;
  measured.UsedBytes = 60;
  measured.FreeBytes = 40;
  EXPECT_EQ(values(measured),
            (std::vector<std::string>{"health_state:healthy=1", "health_state:warning=0", "health_state:degraded=0",
                                      "health_state:critical=0", "backups=0", "capacity_bytes=100", "used_bytes=60",
                                      "free_bytes=40", "health_response_seconds=0"}));
}

// What a repair leaves, applied or simulated: restored chunks and manifests
// apart, both without a copy in one, every series labelled with the
// repository alone.
TEST(MetricsValues, ARepairCountsWhatItRestoredAndWhatStaysBroken) {
  // An empty source means that no copy was found for the item. The manifest items below leave the
  // chunk empty.
  const auto item = [](std::string chunk, std::string source) {
    ops::RepairItem repaired;
    repaired.ChunkIdentifier = std::move(chunk);
    repaired.Source = std::move(source);
    return repaired;
  };
  ops::RepairResult result;
  // c1, c3 and c4 have a source, which makes three repaired chunks. c2 and the second manifest
  // have none, which makes two unrepaired items, and the first manifest is the one that was
  // repaired.
  result.Chunks = {item("c1", "/q"), item("c2", ""), item("c3", "/q"), item("c4", "/r")};
  result.Manifests = {item("", "/q"), item("", "")};
  result.RejectedCopies = 2;
  result.SourceProblems = {{"/weg", "fehlt"}};
  result.IncompleteBackups = {"b-1", "b-2", "b-3"};
  // The counts must be the same for a simulated and an applied repair; only repair_applied tells
  // the two apart.
  for (const bool applied : {false, true}) {
    SCOPED_TRACE(applied ? "applied" : "simulated");
    result.Applied = applied;
    std::vector<std::string> found;
    for (const MetricFamily& f : repairMetrics(result, "r1")) {
      EXPECT_EQ(f.Scope, (MetricLabels{{"repository_id", "r1"}})) << f.Name;
      ASSERT_EQ(f.Series.size(), 1u) << f.Name;
      // With labels equal to the scope, the series of one repair is replaced by that of the next
      // when they are merged.
      EXPECT_EQ(f.Series[0].Labels, f.Scope) << f.Name;
      EXPECT_FALSE(f.Help.empty()) << f.Name;
      found.push_back(f.Name.substr(13) + "=" + f.Series[0].Value);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"repair_chunks_repaired=3", "repair_manifests_repaired=1",
                                               "repair_items_unrepaired=2", "repair_rejected_copies=2",
                                               "repair_unusable_sources=1", "repair_incomplete_backups=3",
                                               std::string("repair_applied=") + (applied ? "1" : "0")}));
  }
  // Nothing to mend: every count 0, and the file it makes reads back.
  const std::vector<MetricFamily> nothing = repairMetrics(ops::RepairResult{}, "r1");
  for (const MetricFamily& f : nothing) EXPECT_EQ(f.Series.at(0).Value, "0") << f.Name;
  EXPECT_TRUE(parseMetrics(mergeMetrics(MetricsText{}, nothing)));
}

// googletest builds a new fixture object for each test, so every test starts with its own
// directory and an uncancelled context.
class MetricsFile : public ::testing::Test {
 protected:
  std::string file() const { return dir_.file("m.prom"); }
  // Describes a successful health run. RepositoryRead stays at its default.
  RunMetrics run() const {
    RunMetrics r;
    r.Command = "health";
    r.RepositoryID = "r1";
    r.RepositoryPath = "/srv/repo";
    r.Succeeded = true;
    return r;
  }
  TemporaryDirectory dir_;
  Context ctx_;
};

// A write that fails on its way leaves the old file as it was.
TEST_F(MetricsFile, AFailedWriteLeavesTheOldFile) {
  const std::string old = "brakmor_repo_x{repository_id=\"r1\"} 1\n";
  writeFile(file(), old);
  const struct {
    FsOp op;
    int err;
  } faults[] = {{FsOp::kWrite, ENOSPC}, {FsOp::kSyncFile, EIO}, {FsOp::kRename, EACCES}, {FsOp::kOpenLockFile, EACCES}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.op));
    FaultyFileSystem fs;
    // The first call of the given operation fails with the given errno. Together the cases cover
    // opening the lock file, writing, syncing and the final rename.
    fs.FailCall(fault.op, 1, fault.err);
    Status written = writeMetricsFile(fs, ctx_, file(), run(), {});
    ASSERT_FALSE(written);
    // The errno has to survive whatever wrapping the layers above the file system add.
    EXPECT_EQ(written.error().Errno(), fault.err);
    EXPECT_EQ(readFile(file()), old);
  }
  // A new file system without faults writes to the same path, which shows that the four failures
  // left nothing behind that blocks a later write.
  FaultyFileSystem fs;
  ASSERT_TRUE(writeMetricsFile(fs, ctx_, file(), run(), {}));
  EXPECT_NE(readFile(file()).value_or("").find("command=\"health\"} 1"), std::string::npos);
}

// A lock another run holds is waited for, then given up on; a cancelled
// command does not wait at all.
TEST_F(MetricsFile, WaitsForAnotherRunsLockAndGivesUpInTime) {
  const std::string lockPath = file() + ".lock";
  // An flock belongs to the open file description and not to the process. Holding it through this
  // descriptor therefore blocks the writer even though both are in the same process.
  const int held = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The steady clock is not affected by changes to the system time, so the measured wait cannot
  // come out too short because of them.
  const auto started = std::chrono::steady_clock::now();
  Status written = writeMetricsFile(io::DefaultFileSystem(), ctx_, file(), run(), {}, std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "eine andere ausführung hält die sperre \"" + lockPath + "\" noch immer");
  // Only the lower bound is checked: the call must use up its whole time limit before it gives up.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // Giving up on the lock must not leave a metrics file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(file()));

  Context cancelled;
  // The lock is still held at this point, so the error shows which comes first: the cancellation
  // is reported, not the lock.
  cancelled.Cancel();
  Status stopped = writeMetricsFile(io::DefaultFileSystem(), cancelled, file(), run(), {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrCanceled));

  ::close(held);
  // Closing the descriptor has released the lock, so the call that timed out before now succeeds.
  EXPECT_TRUE(writeMetricsFile(io::DefaultFileSystem(), ctx_, file(), run(), {}, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace brakmor::cli
