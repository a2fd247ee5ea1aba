/*
 * Turns the results of list, health, scan, prune, import, repair and every run into gauges in the
 * Prometheus text format, and merges them into metrics text that already exists. The builders give
 * families whose Scope names the series they replace. parseMetrics splits the old text into
 * blocks, one per metric, and mergeMetrics writes those blocks back with the replaced series taken
 * out and the new ones put in. Metrics of other repositories and other programs stay in place
 * because their labels or names do not match. The functions work on values and strings only:
 * reading and storing the text is the caller's part.
 */
#include "cli/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/text.h"

namespace brakmor::cli {
namespace {

constexpr std::string_view kRepositoryLabel = "repository_id";
// metricValue writes this as "NaN".
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

// Label values are read by programs that expect UTF-8; texts from files may
// hold anything, so they go in as the program shows them.
std::string labelText(std::string_view text) { return displaySafe(text); }

// The Scope set here holds only the repository's label, so merging such a family drops all earlier
// series of this repository in it, whatever further labels they carry. A source that has left the
// catalog thus leaves the metrics too. The identifier goes through labelText here as well, since
// it is later compared with labels read back from the text.
MetricFamily gauge(std::string name, std::string help, const std::string& repositoryID) {
  MetricFamily family;
  family.Name = std::move(name);
  family.Help = std::move(help);
  family.Scope = {{std::string(kRepositoryLabel), labelText(repositoryID)}};
  return family;
}

// A family with its one series, labelled with the repository only.
MetricFamily single(std::string name, std::string help, const std::string& repositoryID, std::string value) {
  MetricFamily family = gauge(std::move(name), std::move(help), repositoryID);
  family.Series.push_back(MetricSeries{family.Scope, std::move(value)});
  return family;
}

MetricFamily single(std::string name, std::string help, const std::string& repositoryID, int64_t value) {
  return single(std::move(name), std::move(help), repositoryID, metricValue(value));
}

// The inverse of LineReader::quoted: the three characters escaped here are exactly the three
// escapes read there. A bare quote would end the value early and a bare line feed would split the
// sample in two. The value a"b becomes a\"b.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives for example brakmor_repo_backups{repository_id="r1"} 3, without the closing line feed,
// which mergeMetrics adds. Without labels the braces are left out. Label names are written as they
// are, so they must already be valid names.
std::string seriesLine(std::string_view name, const MetricSeries& series) {
  std::string line(name);
  if (!series.Labels.empty()) {
    line += '{';
    for (std::size_t i = 0; i < series.Labels.size(); ++i) {
      if (i > 0) line += ',';
      line += series.Labels[i].first + "=\"" + escapeLabelValue(series.Labels[i].second) + "\"";
    }
    line += '}';
  }
  line += ' ';
  line += series.Value;
  return line;
}

// An absent label and an empty one give the same result, which is also how the text format treats
// them. The view points into labels and must not outlive them.
std::string_view labelOf(const MetricLabels& labels, std::string_view name) {
  for (const auto& [key, value] : labels) {
    if (key == name) return value;
  }
  return {};
}

// A subset test: labels may hold more than wanted asks for. With wanted {repository_id="r1"}, the
// sample {repository_id="r1",source="a"} matches and {repository_id="r2"} does not. A wanted empty
// value also matches a sample that lacks the label, and an empty wanted list matches every sample.
bool matches(const MetricLabels& labels, const MetricLabels& wanted) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const auto& pair) { return labelOf(labels, pair.first) == pair.second; });
}

// A sample is dropped when it matches Scope or any one entry of AlsoReplace; within one entry all
// pairs must match.
bool replacedBy(const MetricFamily& family, const MetricLabels& labels) {
  if (matches(labels, family.Scope)) return true;
  return std::any_of(family.AlsoReplace.begin(), family.AlsoReplace.end(),
                     [&](const MetricLabels& also) { return matches(labels, also); });
}

// Must come ahead of the family's samples, once per family. Help is written unescaped, so it has
// to stay free of line feeds and backslashes.
void writeHeader(std::string& out, const MetricFamily& family) {
  out += "# HELP " + family.Name + " " + family.Help + "\n";
  out += "# TYPE " + family.Name + " gauge\n";
}

// The text format's reader, one line at a time.
class LineReader {
 public:
  // Keeps only a view, so the line must outlive the reader and the views that name and word
  // return. Each reading method starts at at_ and moves it forward; there is no way back, so after
  // a failed quoted the caller has to give up the line.
  explicit LineReader(std::string_view line) : line_(line) {}

  void skipBlanks() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
  }
  bool done() const { return at_ >= line_.size(); }
  // Moves on only when the character is there, so callers can use it to try one alternative after
  // another.
  bool take(char c) {
    if (at_ < line_.size() && line_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // [a-zA-Z_:][a-zA-Z0-9_:]*, or without colons for a label name.
  std::string_view name(bool colons) {
    const std::size_t begin = at_;
    while (at_ < line_.size()) {
      const char c = line_[at_];
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':');
      const bool digit = c >= '0' && c <= '9';
      // A digit ends the name only in first place, so "9a" gives an empty name, and the reader has
      // not moved.
      if (!letter && !(digit && at_ > begin)) break;
      ++at_;
    }
    return line_.substr(begin, at_ - begin);
  }
  // Returns the value with its escapes resolved, so that it can be compared with label texts that
  // were never escaped. There is no value when the opening or closing quote is missing, or when a
  // backslash is followed by anything but n, a backslash or a quote.
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string value;
    while (at_ < line_.size()) {
      const char c = line_[at_++];
      if (c == '"') return value;
      if (c != '\\') {
        value += c;
        continue;
      }
      // The line ends right after a backslash: there is no character left to escape.
      if (at_ >= line_.size()) return std::nullopt;
      const char escaped = line_[at_++];
      if (escaped == 'n') {
        value += '\n';
      } else if (escaped == '\\' || escaped == '"') {
        value += escaped;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::string_view word() {
    const std::size_t begin = at_;
    while (at_ < line_.size() && line_[at_] != ' ' && line_[at_] != '\t') ++at_;
    return line_.substr(begin, at_ - begin);
  }

 private:
  std::string_view line_;
  std::size_t at_ = 0;
};

// from_chars also reads spellings such as "nan" and "infinity"; the isfinite test turns them away,
// so that only the four words listed first stand for values that are not finite. The whole text
// must be used up: "12x" is no number.
bool isNumber(std::string_view text) {
  if (text == "NaN" || text == "+Inf" || text == "-Inf" || text == "Inf") return true;
  // from_chars accepts a leading minus but no plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  double value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failed == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

bool isTimestamp(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// name{labels} value [timestamp]
std::optional<std::pair<std::string, MetricLabels>> parseSample(std::string_view line) {
  // The reader walks the line strictly from left to right, and any part that does not fit gives up
  // the whole sample. Blanks are allowed between all parts, including inside the braces.
  LineReader reader(line);
  reader.skipBlanks();
  const std::string_view name = reader.name(true);
  if (name.empty()) return std::nullopt;
  MetricLabels labels;
  reader.skipBlanks();
  if (reader.take('{')) {
    for (;;) {
      reader.skipBlanks();
      // Tested before each label, which admits both an empty list, {}, and a comma after the last
      // label, as in {a="b",}.
      if (reader.take('}')) break;
      const std::string_view label = reader.name(false);
      reader.skipBlanks();
      if (label.empty() || !reader.take('=')) return std::nullopt;
      reader.skipBlanks();
      std::optional<std::string> value = reader.quoted();
      if (!value) return std::nullopt;
      labels.emplace_back(std::string(label), std::move(*value));
      reader.skipBlanks();
      if (reader.take('}')) break;
      if (!reader.take(',')) return std::nullopt;
    }
  }
  reader.skipBlanks();
  // At the end of the line word is empty, which isNumber refuses, so a name without a value is no
  // sample.
  if (!isNumber(reader.word())) return std::nullopt;
  reader.skipBlanks();
  // The timestamp may be missing, but whatever follows the value must be one, and nothing may come
  // after it.
  if (!reader.done() && !isTimestamp(reader.word())) return std::nullopt;
  reader.skipBlanks();
  if (!reader.done()) return std::nullopt;
  return std::make_pair(std::string(name), std::move(labels));
}

// The metric a "# HELP name ..." or "# TYPE name ..." line is about; none
// for any other comment.
std::optional<std::string> describedMetric(std::string_view line) {
  LineReader reader(line);
  reader.skipBlanks();
  // The result can be ignored: parseMetrics calls this only for lines whose first character after
  // the blanks is '#'.
  reader.take('#');
  reader.skipBlanks();
  const std::string_view keyword = reader.word();
  if (keyword != "HELP" && keyword != "TYPE") return std::nullopt;
  reader.skipBlanks();
  const std::string_view name = reader.name(true);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Lets the parts of a histogram or summary stay with their description: "x_bucket" and "x_sum"
// belong to "x". The underscore is required, so "xy" does not.
bool belongsTo(std::string_view sample, std::string_view block) {
  return sample == block || (sample.starts_with(block) && sample.size() > block.size() && sample[block.size()] == '_');
}

}  // namespace

std::string metricValue(int64_t value) { return std::to_string(value); }

std::string metricValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  const auto [end, failed] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return failed == std::errc() ? std::string(buffer, end) : "NaN";
}

std::vector<MetricFamily> listMetrics(const store::Catalog& catalog, const std::string& repositoryID) {
  std::vector<MetricFamily> families;
  families.push_back(single("brakmor_repo_backups", "Backups in the repository's catalog.", repositoryID,
                            static_cast<int64_t>(catalog.Entries.size())));
  MetricFamily newest = gauge("brakmor_repo_newest_backup_timestamp_seconds",
                              "Completion time of the newest backup of each source, in Unix seconds.", repositoryID);
  // By identifier; the name is the one of the newest backup.
  std::map<std::string, const store::CatalogEntry*> bySource;
  // Keeps one entry per source, as a pointer into the catalog, which therefore must not change
  // before the series are built. Completions at 100 and 200 for source a and 150 for source b
  // leave a with 200 and b with 150. With equal times the entry listed first stays.
  for (const store::CatalogEntry& entry : catalog.Entries) {
    const store::CatalogEntry*& kept = bySource[entry.SourceID];
    if (kept == nullptr || kept->CompletedAt < entry.CompletedAt) kept = &entry;
  }
  // The map goes through the sources in the order of their identifiers, so the output does not
  // depend on the order of the catalog.
  for (const auto& [source, entry] : bySource) {
    MetricLabels labels = newest.Scope;
    labels.emplace_back("source", labelText(source));
    labels.emplace_back("source_name", labelText(entry->SourceName));
    newest.Series.push_back(MetricSeries{std::move(labels), metricValue(entry->CompletedAt.UnixSeconds())});
  }
  // Added even when the catalog is empty: a family without series still makes mergeMetrics remove
  // the repository's old ones, while a missing family would leave them standing.
  families.push_back(std::move(newest));
  return families;
}

std::vector<MetricFamily> healthMetrics(const ops::HealthReport& report, const std::string& repositoryID) {
  std::vector<MetricFamily> families;
  MetricFamily state = gauge("brakmor_repo_health_state",
                             "1 for the repository's health state at the last check, 0 for the others.", repositoryID);
  // Every state gets a series in each check, so a change from Healthy to Warning sets the old
  // state back to 0 in the same step that sets the new one to 1.
  for (ops::HealthStatus status : {ops::HealthStatus::Healthy, ops::HealthStatus::Warning, ops::HealthStatus::Degraded,
                                   ops::HealthStatus::Critical}) {
    MetricLabels labels = state.Scope;
    labels.emplace_back("state", std::string(ops::healthStatusText(status)));
    state.Series.push_back(MetricSeries{std::move(labels), status == report.Status ? "1" : "0"});
  }
  families.push_back(std::move(state));
  // A figure the check could not learn is NaN, the text format's unknown:
  // neither a stale value nor a 0 that an alert would take at its word.
  const auto known = [](bool learnt, int64_t value) { return learnt ? metricValue(value) : metricValue(kUnknown); };
  // The same family that listMetrics writes, with the same name and scope: whichever of the two
  // ran last sets the value. Changes to its name or help belong in both places.
  families.push_back(single("brakmor_repo_backups", "Backups in the repository's catalog.", repositoryID,
                            known(report.BackupsListed, report.BackupCount)));
  // No volume has no bytes at all: 0 means the query failed.
  const bool measured = report.CapacityBytes > 0;
  families.push_back(single("brakmor_repo_capacity_bytes", "Size of the volume that holds the repository.",
                            repositoryID, known(measured, report.CapacityBytes)));
  families.push_back(single("brakmor_repo_used_bytes", "Bytes in use on the volume that holds the repository.",
                            repositoryID, known(measured, report.UsedBytes)));
  families.push_back(single("brakmor_repo_free_bytes",
                            "Bytes the checking user may still write on the volume that holds the repository.",
                            repositoryID, known(measured, report.FreeBytes)));
  families.push_back(single("brakmor_repo_health_response_seconds", "Time the health check's write probe took.",
                            repositoryID, metricValue(report.ResponseTimeMilliseconds / 1000)));
  return families;
}

// Which families are returned decides what survives: mergeMetrics copies a block unchanged when no
// family bears its name. The early return for a scan without Coverage relies on this.
std::vector<MetricFamily> scanMetrics(const ops::ScanReport& report) {
  const std::string& id = report.RepositoryID;
  std::vector<MetricFamily> families;
  families.push_back(
      single("brakmor_repo_scan_backups_checked", "Backups the last scan checked.", id, report.BackupsChecked));
  families.push_back(single("brakmor_repo_scan_backups_unrestorable",
                            "Backups the last scan found not completely restorable.", id,
                            static_cast<int64_t>(report.AffectedBackupIDs.size())));
  families.push_back(single("brakmor_repo_scan_missing_chunks", "Referenced chunks the last scan found missing.", id,
                            report.MissingChunks));
  families.push_back(single("brakmor_repo_scan_orphaned_chunks",
                            "Chunk files no backup references, as the last scan counted them.", id,
                            report.OrphanedChunks));
  // A quick scan reads no content: it leaves what deep scans found alone.
  if (!report.Coverage) return families;
  const ops::ScanCoverage& coverage = *report.Coverage;
  families.push_back(single("brakmor_repo_scan_corrupted_chunks",
                            "Chunks whose content failed its check (wrong digest or unreadable) at the latest deep "
                            "verification of their part of the chunk space.",
                            id, coverage.KnownDamagedChunks));
  families.push_back(single("brakmor_repo_deep_verified_ratio",
                            "Share of the referenced chunks verified by deep scans in the current cycle.", id,
                            metricValue(coverage.CycleShare)));
  // A part never verified makes the oldest verification the epoch: as old as
  // anything can be, which is what an alert on its age should see.
  families.push_back(single("brakmor_repo_oldest_verification_timestamp_seconds",
                            "Oldest last deep verification of any part of the chunk space, in Unix seconds; 0 "
                            "while a part was never verified.",
                            id, coverage.OldestVerification ? coverage.OldestVerification->UnixSeconds() : 0));
  families.push_back(single("brakmor_repo_deep_verified_bytes", "Bytes the last deep scan read and verified.", id,
                            coverage.BytesVerified));
  return families;
}

// The scope does not tell a simulation from an applied prune, so each overwrites the figures of
// the other. They have to be read together with brakmor_repo_prune_applied: 5 orphaned chunks with
// 0 there are still in the repository.
std::vector<MetricFamily> pruneMetrics(const ops::PruneResult& result, bool applied, const std::string& repositoryID) {
  std::vector<MetricFamily> families;
  families.push_back(single("brakmor_repo_prune_orphaned_chunks",
                            "Orphaned chunk files the last prune found (and removed when it was applied).",
                            repositoryID, result.Chunks));
  families.push_back(single("brakmor_repo_prune_orphaned_bytes",
                            "Size of the orphaned chunk files the last prune found.", repositoryID, result.Bytes));
  families.push_back(single("brakmor_repo_prune_temporary_files",
                            "Temporary files of interrupted writes the last prune found.", repositoryID,
                            result.TemporaryFiles));
  families.push_back(single("brakmor_repo_prune_applied",
                            "1 when the last prune removed what it found, 0 when it only counted.", repositoryID,
                            applied ? 1 : 0));
  return families;
}

// No label names the backup, so every import replaces the figures of the one before it.
std::vector<MetricFamily> importMetrics(const ops::ImportResult& result, const std::string& repositoryID) {
  std::vector<MetricFamily> families;
  families.push_back(
      single("brakmor_repo_import_new_chunks", "Chunks the last import stored.", repositoryID, result.NewChunks));
  families.push_back(single("brakmor_repo_import_new_bytes", "Bytes of the chunks the last import stored.",
                            repositoryID, result.NewBytes));
  families.push_back(single("brakmor_repo_import_existing_chunks",
                            "Chunks of the last import that the repository already held.", repositoryID,
                            result.ExistingChunks));
  families.push_back(single("brakmor_repo_import_already_present",
                            "1 when the last import found its backup already in the repository.", repositoryID,
                            result.AlreadyPresent ? 1 : 0));
  return families;
}

std::vector<MetricFamily> repairMetrics(const ops::RepairResult& result, const std::string& repositoryID) {
  const auto repaired = [](const std::vector<ops::RepairItem>& items) {
    return static_cast<int64_t>(
        std::count_if(items.begin(), items.end(), [](const ops::RepairItem& item) { return item.Repaired(); }));
  };
  const int64_t chunks = repaired(result.Chunks);
  const int64_t manifests = repaired(result.Manifests);
  // Everything listed minus what was repaired, over both kinds. With 3 of 5 chunks and 1 of 2
  // manifests repaired, this is 7 - 3 - 1 = 3. The sum is made signed before the subtraction, and
  // it cannot fall below zero since each count is at most the size of its list.
  const auto unrepaired = static_cast<int64_t>(result.Chunks.size() + result.Manifests.size()) - chunks - manifests;
  std::vector<MetricFamily> families;
  families.push_back(single("brakmor_repo_repair_chunks_repaired",
                            "Damaged chunks the last repair restored from a source (or, simulating, would restore).",
                            repositoryID, chunks));
  families.push_back(
      single("brakmor_repo_repair_manifests_repaired",
             "Missing or unusable manifests the last repair restored from a source (or, simulating, would restore).",
             repositoryID, manifests));
  families.push_back(single("brakmor_repo_repair_items_unrepaired",
                            "Damaged chunks and manifests of which the last repair found no intact copy in any source.",
                            repositoryID, unrepaired));
  families.push_back(single("brakmor_repo_repair_rejected_copies",
                            "Copies in the sources that the last repair found damaged and did not use.", repositoryID,
                            result.RejectedCopies));
  families.push_back(single("brakmor_repo_repair_unusable_sources",
                            "Sources the last repair could not open or read completely.", repositoryID,
                            static_cast<int64_t>(result.SourceProblems.size())));
  families.push_back(
      single("brakmor_repo_repair_incomplete_backups",
             "Backups still not completely restorable after the last repair (or, simulating, after it would have run).",
             repositoryID, static_cast<int64_t>(result.IncompleteBackups.size())));
  families.push_back(single("brakmor_repo_repair_applied",
                            "1 when the last repair stored what it found, 0 when it only simulated.", repositoryID,
                            result.Applied ? 1 : 0));
  return families;
}

std::vector<MetricFamily> runMetrics(const RunMetrics& run) {
  const bool known = !run.RepositoryID.empty();
  // A repository whose identifier could not be learnt is told by its path.
  MetricLabels scope = {{std::string(kRepositoryLabel), labelText(run.RepositoryID)}};
  // Without this label, all repositories with an unknown identifier would share one series per
  // command and overwrite each other.
  if (!known) scope.emplace_back("path", labelText(run.RepositoryPath));
  scope.emplace_back("command", run.Command);
  // scope serves both as the labels of the series and as the rule for what it replaces, so a run
  // of one command leaves the series of the other commands alone.
  const auto perCommand = [&](std::string name, std::string help, std::string value) {
    MetricFamily family;
    family.Name = std::move(name);
    family.Help = std::move(help);
    family.Scope = scope;
    // What an earlier run recorded before the repository could be read.
    if (known) {
      // A run that could not learn the identifier leaves
      // {repository_id="",path="/b",command="scan"}. The next scan of /b that knows it as r1
      // writes {repository_id="r1",command="scan"}, whose scope alone would not match the older
      // series; its failure would then remain next to the new result for good.
      family.AlsoReplace.push_back(
          {{std::string(kRepositoryLabel), ""}, {"path", labelText(run.RepositoryPath)}, {"command", run.Command}});
    }
    family.Series.push_back(MetricSeries{scope, std::move(value)});
    return family;
  };
  std::vector<MetricFamily> families;
  families.push_back(perCommand("brakmor_repo_last_run_success",
                                "1 when the command's last run ended with exit status 0, 0 when it failed.",
                                run.Succeeded ? "1" : "0"));
  families.push_back(perCommand("brakmor_repo_last_run_timestamp_seconds",
                                "When the command's last run ended, in Unix seconds.",
                                metricValue(run.EndedAtUnixSeconds)));
  families.push_back(perCommand("brakmor_repo_last_run_duration_seconds", "How long the command's last run took.",
                                metricValue(run.DurationSeconds)));
  // Otherwise the family is missing altogether, so the name and path recorded by an earlier run
  // stay as they are.
  if (known && run.RepositoryRead) {
    MetricFamily info =
        gauge("brakmor_repo_repository_info", "The repository's name and path; always 1.", run.RepositoryID);
    // Name and path are labels but not part of the scope, so a renamed or moved repository
    // replaces its old series instead of gaining a second one. repositoryOfPath reads the path
    // label back.
    MetricLabels labels = info.Scope;
    labels.emplace_back("name", labelText(run.RepositoryName));
    labels.emplace_back("path", labelText(run.RepositoryPath));
    info.Series.push_back(MetricSeries{std::move(labels), "1"});
    families.push_back(std::move(info));
  }
  return families;
}

Result<MetricsText> parseMetrics(std::string_view text) {
  MetricsText parsed;
  int64_t number = 0;
  // The last block was opened by "# HELP"/"# TYPE": samples of its family
  // join it.
  bool described = false;
  while (!text.empty()) {
    // Counts blank lines and comments too, so that the number in the error is the line's place in
    // the text.
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack its line feed; the rest is then empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    if (line[first] == '#') {
      const std::optional<std::string> name = describedMetric(line);
      if (!name) continue;
      // The HELP and TYPE lines of one metric share a block, as does a description that directly
      // follows samples of the same name.
      if (parsed.Blocks.empty() || parsed.Blocks.back().Name != *name) {
        parsed.Blocks.push_back(MetricsText::Block{*name, {}, {}});
      }
      parsed.Blocks.back().Comments.emplace_back(line);
      described = true;
      continue;
    }
    std::optional<std::pair<std::string, MetricLabels>> sample = parseSample(line);
    if (!sample) {
      // One unreadable line fails the whole text, so a caller never gets a partial result whose
      // merge would silently lose samples.
      return Error::Plain("zeile " + std::to_string(number) + " ist weder kommentar noch messwert");
    }
    // described is set only after a block exists, so back() is valid here. After "# TYPE x
    // histogram", the samples x_bucket and x_sum join block x; a following y opens its own block
    // and clears described, and then y_total gets a block of its own instead of joining y.
    const bool joinsDescribed = described && belongsTo(sample->first, parsed.Blocks.back().Name);
    if (!joinsDescribed && (parsed.Blocks.empty() || parsed.Blocks.back().Name != sample->first)) {
      parsed.Blocks.push_back(MetricsText::Block{sample->first, {}, {}});
      described = false;
    }
    // The line is kept as it was written, so samples that are not replaced come out with their own
    // spacing, number format and timestamp. The decoded labels serve only for matching.
    parsed.Blocks.back().Samples.push_back(MetricsText::Sample{std::move(sample->second), std::string(line)});
  }
  return parsed;
}

// Old blocks keep their order, and new families follow at the end. If the old text holds 3 backups
// for r1 and 7 for r2, merging 4 for r1 gives r2 with 7 and then r1 with 4. Each name should occur
// once in families, since only the first family of a name is used.
std::string mergeMetrics(const MetricsText& old, const std::vector<MetricFamily>& families) {
  std::string out;
  std::set<std::string> placed;
  const auto familyNamed = [&](const std::string& name) -> const MetricFamily* {
    for (const MetricFamily& family : families) {
      if (family.Name == name) return &family;
    }
    return nullptr;
  };
  for (const MetricsText::Block& block : old.Blocks) {
    const MetricFamily* family = familyNamed(block.Name);
    if (family == nullptr || placed.contains(family->Name)) {
      for (const std::string& comment : block.Comments) out += comment + "\n";
      for (const MetricsText::Sample& sample : block.Samples) out += sample.Line + "\n";
      continue;
    }
    placed.insert(family->Name);
    // Collected before the header is written, so that a family left without any series vanishes
    // together with its HELP and TYPE lines.
    std::string lines;
    for (const MetricsText::Sample& sample : block.Samples) {
      if (!replacedBy(*family, sample.Labels)) lines += sample.Line + "\n";
    }
    for (const MetricSeries& series : family->Series) lines += seriesLine(family->Name, series) + "\n";
    if (lines.empty()) continue;
    // Takes the place of the block's old comments, so a changed help text reaches existing metrics
    // as well.
    writeHeader(out, *family);
    out += lines;
  }
  for (const MetricFamily& family : families) {
    // A family without series has nothing to remove here, since the old text had no block of its
    // name.
    if (placed.contains(family.Name) || family.Series.empty()) continue;
    placed.insert(family.Name);
    writeHeader(out, family);
    for (const MetricSeries& series : family.Series) out += seriesLine(family.Name, series) + "\n";
  }
  return out;
}

// Looks a path up in the info series that runMetrics recorded. There is no result when the path is
// unknown or when two different identifiers claim it, because choosing one could credit a run to
// the wrong repository. Several series with the same identifier are no conflict.
std::optional<std::string> repositoryOfPath(const MetricsText& old, std::string_view path) {
  std::optional<std::string> found;
  for (const MetricsText::Block& block : old.Blocks) {
    if (block.Name != "brakmor_repo_repository_info") continue;
    for (const MetricsText::Sample& sample : block.Samples) {
      const std::string_view id = labelOf(sample.Labels, kRepositoryLabel);
      // The recorded path went through labelText, so the given one must do so too before they are
      // compared.
      if (id.empty() || labelOf(sample.Labels, "path") != labelText(path)) continue;
      if (found && *found != id) return std::nullopt;
      found = std::string(id);
    }
  }
  return found;
}

}  // namespace brakmor::cli
