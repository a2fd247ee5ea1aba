// scan --deep in parts, as a nightly job runs it: seven slices that add up to
// every chunk, runs bounded by time that continue each other through the
// state file in indexes/, the read rate, and the flags' refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "base/instant.h"
#include "base/sha256.h"
#include "cli/output.h"
#include "e2e/run_tool.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::chunkFile;
using testsupport::writeBackup;

std::string id(std::string_view bytes) { return sha256Hex(bytes); }

// The slice of seven a chunk belongs to, from its identifier's leading
// twelve bits.
int sliceOfSeven(const std::string& identifier) {
  return std::stoi(identifier.substr(0, 3), nullptr, 16) * 7 / 4096 + 1;
}

class DeepScanSlices : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", root()});
    ASSERT_EQ(created.status, 0) << created.err;
  }
  std::string root() const { return dir_.file("repo"); }
  // Backups b-00 ... of three chunks each, neighbours sharing one; returns
  // the distinct contents.
  std::vector<std::string> writeBackups(int n, std::size_t size) {
    std::vector<std::string> contents;
    for (int i = 0; i <= 2 * n; ++i) {
      std::string content = "chunk-" + std::to_string(i) + "-";
      content.resize(size, static_cast<char>('a' + i % 26));
      contents.push_back(content);
    }
    for (int i = 0; i < n; ++i) {
      const std::size_t at = static_cast<std::size_t>(2 * i);
      writeBackup(root(), (i < 10 ? "b-0" : "b-") + std::to_string(i),
                  {{"/f", {contents[at], contents[at + 1], contents[at + 2]}}});
    }
    return contents;
  }
  RunResult scan(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"scan", "--path", root()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(arguments);
  }
  // The chunk files a traced run opened successfully, with how often.
  std::map<std::string, int> chunkOpens(const std::string& trace) const {
    std::map<std::string, int> opens;
    std::istringstream lines(readFile(trace).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      // pid  openat(AT_FDCWD, "<path>", <flags>) = <fd>
      const std::size_t call = line.find("openat(");
      const std::size_t quote = line.find('"', call);
      const std::size_t end = line.find('"', quote + 1);
      const std::size_t result = line.rfind(") = ");
      if (call == std::string::npos || quote == std::string::npos || end == std::string::npos ||
          result == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[result + 4]))) {
        continue;
      }
      const std::string path = line.substr(quote + 1, end - quote - 1);
      if (path.starts_with(root() + "/chunks/") && stdfs::path(path).filename().string().size() == 64) ++opens[path];
    }
    return opens;
  }
  // A line of the text, by its label; "" when there is none.
  static std::string line(const std::string& text, const std::string& label) {
    const std::size_t at = text.find("\n" + label);
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }

  TemporaryDirectory dir_;
};

TEST_F(DeepScanSlices, SevenSubsetsVerifyEveryChunkOnceAndExactlyOneFindsTheDamage) {
  const std::vector<std::string> contents = writeBackups(15, 100);
  // b-03 and b-04 share the damaged chunk.
  const std::string damaged = id(contents[8]);
  writeFile(chunkFile(root(), damaged), "kaputt");
  std::map<int, int> perSlice;
  for (const std::string& content : contents) ++perSlice[sliceOfSeven(id(content))];

  std::map<std::string, int> opens;
  int finders = 0;
  for (int k = 1; k <= 7; ++k) {
    SCOPED_TRACE(k);
    const std::string trace = dir_.file("trace-" + std::to_string(k));
    // One worker, so that each open is one line of the trace.
    const RunResult run = runToolUnderStrace({"-f", "-o", trace, "-e", "trace=openat"},
                                             {"scan", "--path", root(), "--deep", "--subset", std::to_string(k) + "/7"},
                                             {.environment = {{"BRAKMOR_REPO_WORKERS", "1"}}});
    for (const auto& [path, count] : chunkOpens(trace)) opens[path] += count;
    const bool finds = sliceOfSeven(damaged) == k;
    finders += run.out.find("Beschädigte Chunks:  1\n") != std::string::npos ? 1 : 0;
    EXPECT_EQ(run.status, finds ? 1 : 0) << run.err;
    EXPECT_EQ(testsupport::withoutLogTimes(run.err),
              finds ? testsupport::repairHintRecord(1) +
                          "brakmor-repo: das Repository ist nicht vollständig wiederherstellbar\n"
                    : "");
    // The quick check of every backup runs in full each time.
    EXPECT_EQ(line(run.out, "Geprüfte Chunks:"), "Geprüfte Chunks:     31");
    const int chunks = perSlice[k];
    const int ranges = 4096 / 7 + (k <= 4096 % 7 ? 1 : 0);
    EXPECT_EQ(line(run.out, "Verifiziert (Lauf):"), "Verifiziert (Lauf):  " + std::to_string(chunks) + " Chunks, " +
                                                        std::to_string(chunks * 100 - (finds ? 94 : 0)) + " B, " +
                                                        std::to_string(ranges) + " von 4096 Bereichen (Teil " +
                                                        std::to_string(k) + "/7)");
    int inCycle = 0;
    for (int j = 1; j <= k; ++j) inCycle += perSlice[j];
    const int cycleRanges = k * 4096 / 7 + (k * 4096 % 7 != 0 ? 1 : 0);
    const int tenths = inCycle * 1000 / 31;
    EXPECT_EQ(line(run.out, "Durchgang:"), "Durchgang:           Nr. 1, " + std::to_string(tenths / 10) + "," +
                                               std::to_string(tenths % 10) + " % verifiziert (" +
                                               std::to_string(inCycle) + " von 31 Chunks, " +
                                               std::to_string(k == 7 ? 4096 : cycleRanges) + " von 4096 Bereichen)" +
                                               (k == 7 ? ", abgeschlossen" : ""));
    if (k < 7) {
      EXPECT_EQ(line(run.out, "Älteste Prüfung:"),
                "Älteste Prüfung:     nie (" + std::to_string(4096 - cycleRanges) + " Bereiche noch nie verifiziert)");
    } else {
      // The first night's ranges are the oldest.
      EXPECT_TRUE(line(run.out, "Älteste Prüfung:").starts_with("Älteste Prüfung:     20")) << run.out;
    }
  }
  EXPECT_EQ(finders, 1);
  std::map<std::string, int> expected;
  for (const std::string& content : contents) expected[chunkFile(root(), id(content))] = 1;
  expected[chunkFile(root(), damaged)] = 2;  // read a second time before it is called damaged
  EXPECT_EQ(opens, expected);
}

TEST_F(DeepScanSlices, TimeLimitedRunsContinueEachOtherAndCompleteACycle) {
  // Seventeen chunks of 64 KiB at 256 KiB a second, on two workers: about
  // five a run, the chunk each worker had begun when the time ran out
  // included.
  const std::vector<std::string> contents = writeBackups(8, 64 * 1024);
  ASSERT_EQ(contents.size(), 17U);
  const Instant first = Instant::NowUtc();
  Instant firstEnd;
  std::string oldest;
  int runs = 0;
  for (;;) {
    ASSERT_LT(runs, 8) << "the cycle never completed";
    ++runs;
    SCOPED_TRACE(runs);
    const auto start = std::chrono::steady_clock::now();
    const RunResult run =
        runTool({"scan", "--path", root(), "--deep", "--max-duration", "1s", "--max-read-rate", "256K"},
                {.environment = {{"BRAKMOR_REPO_WORKERS", "2"}}});
    if (runs == 1) firstEnd = Instant::NowUtc();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string verified = line(run.out, "Verifiziert (Lauf):");
    const std::string cycle = line(run.out, "Durchgang:");
    EXPECT_TRUE(cycle.starts_with("Durchgang:           Nr. 1, ")) << cycle;
    if (cycle.ends_with(", abgeschlossen")) {
      EXPECT_EQ(cycle,
                "Durchgang:           Nr. 1, 100,0 % verifiziert (17 von 17 Chunks, 4096 von 4096 Bereichen), "
                "abgeschlossen");
      oldest = line(run.out, "Älteste Prüfung:");
      break;
    }
    // The time ran out: the run stopped at a chunk past its second.
    EXPECT_TRUE(verified.ends_with(", Zeit abgelaufen")) << verified;
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.0);
    EXPECT_TRUE(line(run.out, "Älteste Prüfung:").starts_with("Älteste Prüfung:     nie (")) << run.out;
  }
  EXPECT_GE(runs, 3);
  // The oldest verification is the first run's.
  bool duringFirst = false;
  for (int64_t at = first.UnixSeconds(); at <= firstEnd.UnixSeconds(); ++at) {
    duringFirst = duringFirst || oldest == "Älteste Prüfung:     " + formatRFC3339Seconds(Instant::FromUnix(at, 0));
  }
  EXPECT_TRUE(duringFirst) << oldest << " not within " << formatRFC3339Seconds(first) << " ... "
                           << formatRFC3339Seconds(firstEnd);

  // The next run starts the second cycle.
  const RunResult next = scan({"--deep", "--max-duration", "1s", "--max-read-rate", "256K"});
  EXPECT_EQ(next.status, 0);
  EXPECT_TRUE(line(next.out, "Durchgang:").starts_with("Durchgang:           Nr. 2, ")) << next.out;
}

TEST_F(DeepScanSlices, ADamagedStateFileIsAWarningAndStartsANewCycle) {
  writeBackups(2, 10);
  const std::string state = root() + "/indexes/deep-scan.json";
  // A quick scan writes no state; a full deep one records every range.
  ASSERT_EQ(scan({}).status, 0);
  EXPECT_FALSE(stdfs::exists(state));
  ASSERT_EQ(scan({"--deep"}).status, 0);
  ASSERT_TRUE(stdfs::exists(state));
  const RunResult after = scan({"--deep", "--subset", "1/2"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(line(after.out, "Durchgang:").starts_with("Durchgang:           Nr. 2, ")) << after.out;

  writeFile(state, "{\"format\":1,\"cycle\":");
  const RunResult damaged = scan({"--deep", "--subset", "2/2"});
  EXPECT_EQ(damaged.status, 0);
  EXPECT_NE(damaged.err.find("der stand der tiefenprüfung ist beschädigt; ein neuer durchgang beginnt"),
            std::string::npos)
      << damaged.err;
  EXPECT_TRUE(line(damaged.out, "Durchgang:").starts_with("Durchgang:           Nr. 1, ")) << damaged.out;
  EXPECT_TRUE(line(damaged.out, "Älteste Prüfung:").starts_with("Älteste Prüfung:     nie (2048 Bereiche"))
      << damaged.out;
  // Written anew, and sound again.
  const RunResult healed = scan({"--deep", "--subset", "1/2"});
  EXPECT_EQ(healed.err, "");
  EXPECT_TRUE(line(healed.out, "Durchgang:").ends_with(", abgeschlossen")) << healed.out;
}

TEST_F(DeepScanSlices, TheReadRateHoldsForTheWholeDeepScan) {
  // Nine chunks of 256 KiB at 1 MiB a second: 2.25 seconds, no credit at the
  // start.
  writeBackups(4, 256 * 1024);
  const auto start = std::chrono::steady_clock::now();
  const RunResult run = scan({"--deep", "--max-read-rate", "1M"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(seconds, 2.1);
  EXPECT_LT(seconds, 4.5);
  // The plain report: no coverage lines without a slice or a time limit.
  EXPECT_EQ(line(run.out, "Verifiziert (Lauf):"), "");
  EXPECT_EQ(line(run.out, "Gelesene Daten:"), "Gelesene Daten:      " + cli::formatBytes(9 * 256 * 1024));
}

// Monitoring reads the damage after every night's slice: the slice that
// found a corrupted chunk reports it, the next night's other slice still
// counts it as known, and only its own slice, run again after the repair,
// clears it.
TEST_F(DeepScanSlices, DamageASliceFoundStaysKnownWhileTheOtherSlicesRun) {
  const std::vector<std::string> contents = writeBackups(15, 100);
  const std::string damaged = id(contents[8]);
  writeFile(chunkFile(root(), damaged), "kaputt");
  const int holding = sliceOfSeven(damaged);
  const int other = holding % 7 + 1;
  struct Night {
    int slice;
    bool repairedBefore;
    int status;
    std::string corrupted;
    std::string known;
  };
  const Night nights[] = {
      {holding, false, 1, "1", "1"},
      {other, false, 0, "0", "1"},
      {other, true, 0, "0", "1"},  // repaired, but not verified yet
      {holding, false, 0, "0", "0"},
  };
  for (const Night& night : nights) {
    SCOPED_TRACE(std::to_string(night.slice) + (night.repairedBefore ? " after the repair" : ""));
    if (night.repairedBefore) writeFile(chunkFile(root(), damaged), contents[8]);
    const RunResult run = scan({"--deep", "--subset", std::to_string(night.slice) + "/7", "--json"});
    EXPECT_EQ(run.status, night.status) << run.err;
    EXPECT_NE(run.out.find("\"corrupted_chunks\":" + night.corrupted + ","), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"subset\":\"" + std::to_string(night.slice) + "/7\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(",\"known_damaged_chunks\":" + night.known + "},"), std::string::npos) << run.out;
    // The text says so too, where there is damage to know of; running the
    // slice once more changes nothing.
    const RunResult text = scan({"--deep", "--subset", std::to_string(night.slice) + "/7"});
    EXPECT_EQ(text.status, night.status) << text.err;
    EXPECT_EQ(line(text.out, "Bekannte Schäden:"),
              night.known == "0" ? ""
                                 : "Bekannte Schäden:    " + night.known +
                                       " Chunks beschädigt oder unlesbar, bis ihr Bereich erneut geprüft ist");
  }
}

// A time limit shorter than one range takes: each run stops inside the same
// range and says that the cycle does not advance so.
TEST_F(DeepScanSlices, ATimeLimitTooShortForOneRangeIsAWarning) {
  // Two chunks of one range, 320 KiB each at 256 KiB a second on one
  // worker: the first uses up the second, the next is not begun.
  std::map<int, std::string> byRange;
  std::vector<std::string> pair;
  for (int i = 0; pair.empty(); ++i) {
    std::string content = "gleicher-bereich-" + std::to_string(i) + "-";
    content.resize(320 * 1024, static_cast<char>('a' + i % 26));
    const int range = std::stoi(id(content).substr(0, 3), nullptr, 16);
    auto [at, fresh] = byRange.emplace(range, content);
    if (!fresh) pair = {at->second, content};
  }
  writeBackup(root(), "b-1", {{"/f", pair}});
  const std::string warning = "msg=\"die zeit reichte für keinen ganzen bereich; der zyklus kommt so nicht voran\"";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult result =
        runTool({"scan", "--path", root(), "--deep", "--max-duration", "1s", "--max-read-rate", "256K", "--json"},
                {.environment = {{"BRAKMOR_REPO_WORKERS", "1"}}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\"stopped\":true,\"chunks_verified\":1,"), std::string::npos) << result.out;
    // The first run got past the empty ranges below, the second verified
    // nothing whole.
    const bool none = result.out.find("\"ranges_verified\":0,") != std::string::npos;
    EXPECT_TRUE(none || run == 1) << result.out;
    EXPECT_EQ(result.err.find(warning) != std::string::npos, none) << result.err;
    if (none) {
      EXPECT_NE(result.err.find(" max_duration=1s hint=\"ein längeres --max-duration wählen"), std::string::npos)
          << result.err;
    }
  }
}

TEST_F(DeepScanSlices, MalformedLimitsAndLimitsWithoutDeepAreRefused) {
  struct Case {
    std::vector<std::string> flags;
    std::string last;
  };
  const std::string subset = "erwartet wird <n>/<m> mit 1 <= n <= m <= 4096";
  const Case cases[] = {
      {{"--deep", "--subset", "0/7"}, "invalid value \"0/7\" for flag -subset: " + subset},
      {{"--deep", "--subset", "8/7"}, "invalid value \"8/7\" for flag -subset: " + subset},
      {{"--deep", "--subset", "1/4097"}, "invalid value \"1/4097\" for flag -subset: " + subset},
      {{"--deep", "--subset", "drei"}, "invalid value \"drei\" for flag -subset: " + subset},
      {{"--deep", "--max-duration", "30"},
       "invalid value \"30\" for flag -max-duration: erwartet wird eine Dauer wie 30s, 90m, 2h oder 1h30m "
       "(höchstens ein Jahr)"},
      {{"--deep", "--max-read-rate", "0"},
       "invalid value \"0\" for flag -max-read-rate: erwartet wird eine Rate in Byte je Sekunde wie 200M (K, M, G: "
       "KiB, MiB, GiB)"},
      {{"--subset", "1/7"}, "--subset, --max-duration und --max-read-rate gelten nur mit --deep"},
      {{"--max-read-rate", "1M"}, "--subset, --max-duration und --max-read-rate gelten nur mit --deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[1]);
    const RunResult run = scan(c.flags);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with("brakmor-repo: " + c.last + "\n")) << run.err;
  }
  // Nothing was scanned, nothing recorded.
  EXPECT_FALSE(stdfs::exists(root() + "/indexes/deep-scan.json"));
  EXPECT_TRUE(stdfs::is_empty(root() + "/verification"));
}

}  // namespace
}  // namespace brakmor::e2e
