// The commands' results as metrics for monitoring (--metrics): gauges in the
// text format that the Prometheus node exporter's textfile collector reads.
//
// Several commands, and several repositories, may share one file, so a run
// never rewrites what it did not measure: mergeMetrics keeps every series of
// the old file except those of the metrics the run writes anew for its own
// repository (and, for the per-command ones, its own command). The old file
// is parsed first; text that is no metrics file at all is refused, never
// replaced, so a mistyped --metrics cannot destroy an unrelated file.
//
// Only this file and cli/metrics_output.cpp turn results into metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ops/health.h"
#include "ops/import.h"
#include "ops/prune.h"
#include "ops/repair.h"
#include "ops/scan.h"
#include "store/catalog.h"

namespace brakmor::cli {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

struct MetricSeries {
  // In the order they are written; repository_id first.
  MetricLabels Labels;
  // A number as the text format writes it.
  std::string Value;
};

// One gauge with every series this run measured of it.
struct MetricFamily {
  std::string Name;
  std::string Help;
  // What makes a series of the old file this run's to replace: the same
  // name and these labels with these values (a label it lacks counts as
  // empty), whatever its other labels, so that a source no longer in the
  // catalog loses its series. Never empty; holds repository_id.
  MetricLabels Scope;
  // Further label sets whose series the run replaces as well.
  std::vector<MetricLabels> AlsoReplace;
  std::vector<MetricSeries> Series;
};

// The metrics of each result, every series labelled with the repository.
std::vector<MetricFamily> listMetrics(const store::Catalog& catalog, const std::string& repositoryID);
std::vector<MetricFamily> healthMetrics(const ops::HealthReport& report, const std::string& repositoryID);
std::vector<MetricFamily> scanMetrics(const ops::ScanReport& report);
std::vector<MetricFamily> pruneMetrics(const ops::PruneResult& result, bool applied, const std::string& repositoryID);
std::vector<MetricFamily> importMetrics(const ops::ImportResult& result, const std::string& repositoryID);
std::vector<MetricFamily> repairMetrics(const ops::RepairResult& result, const std::string& repositoryID);

// What every run writes, succeeded or not: whether it ended with status 0,
// when it ended and how long it took, per command; and, where the repository
// is known, one info series naming it and its path (which is how a later
// failure that cannot read the repository finds its identifier again).
struct RunMetrics {
  std::string Command;
  std::string RepositoryID;
  std::string RepositoryName;
  // Absolute.
  std::string RepositoryPath;
  // The identifier and name were read from the repository, not only
  // remembered from the file: its info series is written anew.
  bool RepositoryRead = false;
  bool Succeeded = false;
  int64_t EndedAtUnixSeconds = 0;
  double DurationSeconds = 0;
};
std::vector<MetricFamily> runMetrics(const RunMetrics& run);

// A metric's value as text: integers as they are, other numbers in the
// shortest form that reads back the same; not finite ones as NaN, +Inf, -Inf.
std::string metricValue(int64_t value);
std::string metricValue(double value);

// A metrics file as read: blocks of lines, one per metric.
struct MetricsText {
  struct Sample {
    MetricLabels Labels;
    // The line as it stood, without its line feed.
    std::string Line;
  };
  struct Block {
    std::string Name;
    // "# HELP" and "# TYPE" lines as they stood, and the samples.
    std::vector<std::string> Comments;
    std::vector<Sample> Samples;
  };
  std::vector<Block> Blocks;
};

// Reads the text format: blank lines, comments, and samples "name{labels}
// value [timestamp]". Fails with the number of the first line that is none
// of these. A sample belongs to the block of the "# TYPE"/"# HELP" before it
// when its name begins with that block's name (the _sum, _count and _bucket
// series of summaries and histograms), otherwise to a block of its own name.
Result<MetricsText> parseMetrics(std::string_view text);

// The old file's series with the run's families put in: a family already in
// the file keeps its place, its series out of the run's scope kept; a new one
// goes to the end. The result has one line feed at the end of each line.
std::string mergeMetrics(const MetricsText& old, const std::vector<MetricFamily>& families);

// The repository identifier that the old file's info series gives for path,
// if exactly one names it.
std::optional<std::string> repositoryOfPath(const MetricsText& old, std::string_view path);

}  // namespace brakmor::cli
