// Ctrl-C and SIGTERM as an administrator sends them, with real signals at
// real moments: an input that never comes (a FIFO without a writer, a pipe
// that stalls), a long section of a file, and a second signal while the
// first is still being handled. Every cancellation must end with the one
// message and status 1 within a second, and no lock may stay behind; and a
// manifest cut short while it is mapped must be reported, not crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "container/format.h"
#include "e2e/run_tool.h"
#include "json/json.h"
#include "store/layout.h"
#include "store/lock.h"
#include "support/backup_fixture.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::contentNow;
using testsupport::temporaryFilesUnder;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::exists;

const std::string kCanceled = "brakmor-repo: der vorgang wurde abgebrochen\n";
// The most a cancellation may take, from the first signal to the end.
constexpr milliseconds kLatency{1000};

bool waitFor(const std::function<bool()>& condition, milliseconds limit = milliseconds(30000)) {
  const auto deadline = Clock::now() + limit;
  while (!condition() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  return condition();
}

uint64_t bigEndianAt(const std::string& bytes, std::size_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where the content of the first section of a type starts in a container,
// and its length.
struct Place {
  std::size_t at = 0;
  uint64_t length = 0;
};
constexpr std::size_t kSectionHeadLength = 42;  // type, flags, length, digest
Place sectionContent(const std::string& container, uint8_t type) {
  std::size_t at = 14 + bigEndianAt(container, 10, 4);  // behind the header block
  while (at + kSectionHeadLength <= container.size()) {
    const uint64_t length = bigEndianAt(container, at + 2, 8);
    if (static_cast<uint8_t>(container[at]) == type) return {at + kSectionHeadLength, length};
    at += kSectionHeadLength + length;
  }
  ADD_FAILURE() << "no section of type " << int{type};
  return {};
}

// The write end of a FIFO, opened once the program opens the read end, and
// bytes written into it; a program that never reads makes either fail after
// a while instead of hanging the test. The end stays open until destroyed.
class FifoWriter {
 public:
  explicit FifoWriter(const std::string& path) {
    waitFor(
        [&] {
          fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
          return fd_ >= 0;
        },
        milliseconds(20000));
  }
  ~FifoWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  bool opened() const { return fd_ >= 0; }
  bool write(std::string_view bytes) {
    const auto deadline = Clock::now() + milliseconds(20000);
    while (!bytes.empty() && Clock::now() < deadline) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      } else {
        std::this_thread::sleep_for(milliseconds(2));
      }
    }
    return bytes.empty();
  }

 private:
  int fd_ = -1;
};

// The program run on a thread of its own, so the test can signal it.
class Background {
 public:
  void start(std::function<RunResult(RunOptions)> run, RunOptions options = {}) {
    options.started = [this](int pid) { pid_ = pid; };
    thread_ = std::thread([this, run = std::move(run), options] {
      result_ = run(options);
      ended_ = Clock::now();
      done_ = true;
    });
    EXPECT_TRUE(waitFor([&] { return pid_.load() != 0; }));
  }
  int pid() const { return pid_; }
  bool done() const { return done_; }
  // Sends signal to pid (the program's own unless another is named) and
  // notes the moment of the first.
  void signal(int signal, int pid = 0) {
    if (!firstSignal_) firstSignal_ = Clock::now();
    ::kill(pid != 0 ? pid : pid_.load(), signal);
  }
  RunResult join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // From the first signal to the end of the program.
  milliseconds latency() const {
    return std::chrono::duration_cast<milliseconds>(ended_ - firstSignal_.value_or(ended_));
  }
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<int> pid_{0};
  std::atomic<bool> done_{false};
  std::optional<Clock::time_point> firstSignal_;
  Clock::time_point ended_;
  RunResult result_;
  std::thread thread_;
};

class Interruption : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult created = runTool({"create", "--path", root()});
    ASSERT_EQ(created.status, 0) << created.err;
  }
  std::string root() const { return dir_.file("repo"); }
  std::string lockPath() const { return root() + "/repository.lock"; }
  // A container of one backup, exported from a repository of its own.
  std::string exported(const std::string& backupID, const std::vector<std::string>& chunks) {
    const std::string source = dir_.file("quelle-" + backupID);
    EXPECT_EQ(runTool({"create", "--path", source}).status, 0);
    testsupport::writeBackup(source, backupID, {{"/daten", chunks}});
    const std::string file = dir_.file(backupID + ".brk");
    const RunResult exported = runTool({"export", "--path", source, "--backup", backupID, "--out", file});
    EXPECT_EQ(exported.status, 0) << exported.err;
    return readFile(file).value_or("");
  }
  std::string fifo(const std::string& name) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return path;
  }
  // What the end of every cancellation must look like.
  void expectCanceled(const RunResult& result, const Background& run) {
    EXPECT_EQ(result.status, 1) << "signal " << result.signal << ", err: " << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kCanceled);
    EXPECT_LT(run.latency().count(), kLatency.count());
    EXPECT_FALSE(exists(lockPath()));
    EXPECT_EQ(temporaryFilesUnder(root()), std::vector<std::string>{});
  }

  TemporaryDirectory dir_;
};

RunOptions within(milliseconds timeout) {
  RunOptions options;
  options.timeout = timeout;
  return options;
}

// A FIFO that no writer ever opens: the import waits for it without holding
// the lock, and the first Ctrl-C ends it (a second one 0.3 s later, if it
// is still there, would end it by the signal).
TEST_F(Interruption, AnInputThatNeverOpensHoldsNoLockAndYieldsToCtrlC) {
  const std::string in = fifo("leer.fifo");
  Background run;
  run.start(
      [&](RunOptions o) {
        return runTool({"import", "--path", root(), "--in", in}, o);
      },
      within(milliseconds(20000)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(exists(lockPath())) << "the lock is held while waiting for the input";
  run.signal(SIGINT);
  std::this_thread::sleep_for(milliseconds(300));
  if (!run.done()) run.signal(SIGINT);
  expectCanceled(run.join(), run);
}

// With --json the cancellation is named in the JSON line ahead of the usual
// one, and the command still yields at once.
TEST_F(Interruption, WithJsonACancellationIsNamedCancelled) {
  const std::string in = fifo("json.fifo");
  Background run;
  run.start(
      [&](RunOptions o) {
        return runTool({"import", "--path", root(), "--in", in, "--json"}, o);
      },
      within(milliseconds(20000)));
  std::this_thread::sleep_for(milliseconds(300));
  run.signal(SIGTERM);
  const RunResult result = run.join();
  const std::string message = kCanceled.substr(14, kCanceled.size() - 15);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "{\"schema\":\"brakmor-repo/error/1\",\"error\":\"" + message + "\",\"kind\":\"cancelled\"}\n" + kCanceled);
  EXPECT_LT(run.latency().count(), kLatency.count());
}

// A pipe that delivers the container's start and then stalls in the middle
// of the chunk data, which is being spooled: SIGINT or SIGTERM ends the import
// at once, and neither the spool nor the lock stays behind.
// A deep scan throttled far below the disk's rate spends its time asleep:
// Ctrl-C still ends it at once, and a time-limited one writes no state.
TEST_F(Interruption, AThrottledDeepScanYieldsToCtrlC) {
  testsupport::writeBackup(root(), "b-1", {{"/daten", {std::string(1 << 20, 'a'), std::string(1 << 20, 'b')}}});
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "--max-duration" : "full");
    std::vector<std::string> arguments = {"scan", "--path", root(), "--deep", "--max-read-rate", "64K"};
    if (limited) arguments.insert(arguments.end(), {"--max-duration", "1h"});
    Background run;
    run.start([&](RunOptions o) { return runTool(arguments, o); }, within(milliseconds(20000)));
    std::this_thread::sleep_for(milliseconds(500));
    run.signal(SIGINT);
    expectCanceled(run.join(), run);
    EXPECT_FALSE(exists(root() + "/indexes/deep-scan.json"));
  }
}

TEST_F(Interruption, AStalledPipeYieldsWithinASecond) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i)
    chunks.push_back(std::string(16 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i));
  const std::string bytes = exported("gestockt", chunks);
  const Place data = sectionContent(bytes, container::SectionChunkData.code);
  ASSERT_GT(data.length, uint64_t{512} * 1024);

  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string in = fifo("gestockt-" + std::to_string(signal) + ".fifo");
    Background run;
    run.start(
        [&](RunOptions o) {
          return runTool({"import", "--path", root(), "--in", in}, o);
        },
        within(milliseconds(20000)));
    // Opened for writing once the program reads; kept open, never finished.
    FifoWriter writer(in);
    ASSERT_TRUE(writer.opened()) << "the program never opened its input";
    ASSERT_TRUE(writer.write(bytes.substr(0, data.at + 400 * 1024)));
    // The spool has its first pieces: the import is in the middle of the section.
    ASSERT_TRUE(waitFor([&] { return !temporaryFilesUnder(root() + "/staging").empty(); }));
    std::this_thread::sleep_for(milliseconds(200));
    run.signal(signal);
    const RunResult result = run.join();
    expectCanceled(result, run);
    EXPECT_FALSE(exists(root() + "/manifests/gestockt.manifest.json"));
  }
}

// A section of 4 GiB read from a file (sparse, so it costs no disk): a
// cancellation does not wait for its end.
TEST_F(Interruption, ALongSectionOfAFileYieldsWithinASecond) {
  const std::string small = exported("lang", {"eins", "zwei"});
  const std::size_t headerEnd = 14 + bigEndianAt(small, 10, 4);
  constexpr uint64_t kLength = uint64_t{4} << 30;
  std::string head = small.substr(0, headerEnd);
  head += static_cast<char>(container::SectionChunkData.code);
  head += static_cast<char>(container::SectionFlagStreamed.bits);
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((kLength >> shift) & 0xff);
  head += std::string(32, '\0');
  const std::string in = dir_.file("lang.brk");
  writeFile(in, head);
  ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(head.size() + kLength)), 0) << std::strerror(errno);

  Background run;
  run.start(
      [&](RunOptions o) {
        return runTool({"import", "--path", root(), "--in", in}, o);
      },
      within(milliseconds(120000)));
  ASSERT_TRUE(waitFor([&] { return exists(lockPath()); }));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_FALSE(run.done()) << "the section was read through before the signal";
  run.signal(SIGINT);
  expectCanceled(run.join(), run);
}

// A second signal while the first is still being handled ends the process
// at once, by that signal, and takes the lock this process created along.
// strace holds the program for 1.5 s before the release closes the lock
// file (the only close of that file), so the second signal arrives while
// the lock still stands.
TEST_F(Interruption, ASecondSignalEndsTheProcessAndRemovesItsLock) {
  const std::string bytes = exported("doppelt", {"eins", "zwei", "drei"});
  const std::string in = fifo("doppelt.fifo");
  Background run;
  run.start(
      [&](RunOptions o) {
        return runToolUnderStrace({"-f", "-qq", "-o", "/dev/null", "-P", lockPath(), "-e", "trace=close", "-e",
                                   "inject=close:delay_enter=1500000"},
                                  {"import", "--path", root(), "--in", in}, o);
      },
      within(milliseconds(20000)));
  FifoWriter writer(in);
  ASSERT_TRUE(writer.opened()) << "the program never opened its input";
  // The header and part of the first section; then the pipe stalls.
  ASSERT_TRUE(writer.write(bytes.substr(0, 14 + bigEndianAt(bytes, 10, 4) + 20)));
  ASSERT_TRUE(waitFor([&] { return contentNow(lockPath()).find('}') != std::string::npos; }));
  store::lockInformation holder;
  ASSERT_TRUE(json::jsonUnmarshal(contentNow(lockPath()), holder));
  const int program = static_cast<int>(holder.ProcessID);

  run.signal(SIGINT, program);
  std::this_thread::sleep_for(milliseconds(300));
  run.signal(SIGINT, program);
  const RunResult result = run.join();
  EXPECT_EQ(result.signal, SIGINT) << "status " << result.status << ", err: " << result.err;
  EXPECT_FALSE(exists(lockPath()));
}

// A manifest of several MiB is mapped; another process cuts it short while
// scan or rebuild reads it (strace holds the program for a second right
// after the mapping, and the file is cut then). The command reports the
// manifest as unreadable, as it reports any read error, and never dies of
// SIGBUS; rebuild releases its lock.
TEST_F(Interruption, AManifestCutShortWhileMappedIsAReadError) {
  std::vector<testsupport::FixtureEntry> entries;
  // Long names make it large with few entries, which keeps building it quick.
  const std::string folder = "/daten/" + std::string(500, 'v');
  for (int i = 0; i < 8000; ++i) entries.push_back({folder + "/datei-" + std::to_string(i), {"gemeinsam"}});
  testsupport::writeBackup(root(), "gross", entries);
  const std::string manifest = root() + "/manifests/gross.manifest.json";
  const std::string whole = readFile(manifest).value_or("");
  ASSERT_GE(whole.size(), std::size_t{9} << 19);  // mapped from 4 MiB on

  for (const std::string command : {"scan", "rebuild"}) {
    SCOPED_TRACE(command);
    writeFile(manifest, whole);
    const std::string catalog = root() + "/indexes/catalog.json";
    const std::optional<std::string> catalogBefore = readFile(catalog);
    Background run;
    run.start([&](RunOptions o) {
      return runToolUnderStrace(
          {"-f", "-qq", "-o", "/dev/null", "-P", manifest, "-e", "trace=mmap", "-e", "inject=mmap:delay_exit=1000000"},
          {command, "--path", root()}, o);
    });
    // The mapping shows in the maps of strace's child, the program.
    int program = 0;
    const auto childFound = [&] {
      for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = contentNow(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        int parent = 0;
        char state = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 ||
            parent != run.pid()) {
          continue;
        }
        program = std::stoi(name);
        return true;
      }
      return false;
    };
    ASSERT_TRUE(waitFor(childFound)) << "strace started no program";
    const std::string maps = "/proc/" + std::to_string(program) + "/maps";
    ASSERT_TRUE(waitFor([&] { return contentNow(maps).find(manifest) != std::string::npos; }))
        << "the manifest was never mapped";
    ASSERT_EQ(::truncate(manifest.c_str(), 4096), 0);
    const RunResult result = run.join();
    EXPECT_EQ(result.signal, 0);
    const std::string readError = "read " + manifest + ": input/output error";
    EXPECT_EQ(result.status, 1) << result.err;
    if (command == "scan") {
      EXPECT_NE(result.out.find("Das Manifest ist nicht verwendbar (Backup gross, " + manifest +
                                "): das manifest konnte nicht gelesen werden: " + readError),
                std::string::npos)
          << result.out;
    } else {
      // A manifest that could not be read is never recorded as damaged: the
      // rebuild fails and leaves the catalog as it was.
      EXPECT_EQ(result.err,
                "brakmor-repo: der katalog wurde nicht neu aufgebaut: das manifest von gross konnte nicht "
                "gelesen werden: " +
                    readError + "\n");
      EXPECT_EQ(readFile(catalog), catalogBefore);
    }
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_FALSE(exists(lockPath()));
  }
}

}  // namespace
}  // namespace brakmor::e2e
