#include "store/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>

#include "json/json.h"
#include "store/catalog.h"
#include "store/local_repository.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FaultyFileSystem;
using io::FsOp;

using testsupport::TemporaryDirectory;

// The zeroed buffer has one byte more than gethostname may fill, so the name ends in a null byte
// even where a truncated name comes back without one.
std::string thisHost() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

class LockTest : public ::testing::Test {
 protected:
  // The handle works on the caller's fs by reference, so that object has to be declared before the
  // handle and outlive it; faults set or cleared later still reach the handle.
  std::unique_ptr<LocalRepository> handle(io::FileSystem& fs = io::DefaultFileSystem()) {
    return std::make_unique<LocalRepository>(dir_.path(), Descriptor::Defaults(), logging::Logger(), fs);
  }
  std::string lockFile() const { return dir_.file("repository.lock"); }
  const std::string locked_ = std::string(ErrRepositoryLocked.message);
  TemporaryDirectory dir_;
};

TEST_F(LockTest, HolderRecordIsWrittenAndTheSecondWriterIsTurnedAway) {
  // A file created with 0600 under a umask of 0277 would end as 0400, so the 0600 expected below
  // holds only if the mode does not depend on the umask.
  testsupport::UmaskGuard umask(0277);
  auto first = handle();
  ASSERT_TRUE(first->acquireLock());
  EXPECT_TRUE(first->HoldsLock());
  EXPECT_EQ(testsupport::permissionBits(lockFile()), 0600);

  const std::string record = testsupport::readFile(lockFile()).value_or("");
  lockInformation holder;
  ASSERT_TRUE(json::jsonUnmarshal(record, holder)) << record;
  EXPECT_EQ(holder.ProcessID, getpid());
  EXPECT_EQ(holder.Hostname, thisHost());
  EXPECT_EQ(holder.AcquiredAt.OffsetSeconds(), 0);
  EXPECT_LT(Instant::NowUtc().NanosecondsSince(holder.AcquiredAt), int64_t{60} * 1000000000);
  EXPECT_EQ(record, *json::jsonMarshalIndent(holder));  // indented, keys in order, one final line feed

  // Both handles live in one process, so the refusal has to come from the file and not from
  // comparing process numbers.
  auto second = handle();
  const Status refused = second->acquireLock();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRepositoryLocked));
  EXPECT_EQ(refused.error().Message(), locked_ + " (Prozess " + std::to_string(getpid()) + " auf " + thisHost() +
                                           ", seit " + formatRFC3339Seconds(holder.AcquiredAt) + ")");
  EXPECT_FALSE(second->HoldsLock());

  ASSERT_TRUE(first->releaseLock());
  EXPECT_FALSE(testsupport::exists(lockFile()));
  EXPECT_TRUE(first->releaseLock());   // twice is harmless
  EXPECT_TRUE(second->releaseLock());  // never held
}

TEST_F(LockTest, ExistingLockFilesAreDescribedAsFarAsTheyRead) {
  struct Case {
    std::string content;
    std::string holder;  // what ReadLockHolder says
  };
  // JSON null reads as an empty record and so gives process 0, no host and the zero instant, while
  // [] is valid JSON of the wrong kind and counts as unreadable. The last case keeps its offset
  // but drops the fraction: 15:45:02.5+01:00 becomes 15:45:02+01:00.
  const Case cases[] = {
      {"", "unlesbare Sperrdatei"},
      {"{\"process_id\": 12", "unlesbare Sperrdatei"},
      {"kein json", "unlesbare Sperrdatei"},
      {"[]", "unlesbare Sperrdatei"},
      {"null", "Prozess 0 auf , seit 0001-01-01T00:00:00Z"},
      {"{\"process_id\": 42, \"hostname\": \"nas\", \"acquired_at\": \"2024-03-07T15:45:02.5+01:00\"}",
       "Prozess 42 auf nas, seit 2024-03-07T15:45:02+01:00"},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(lockFile(), c.content);
    Result<std::string> holder = ReadLockHolder(dir_.path());
    ASSERT_TRUE(holder) << holder.error().Message();
    EXPECT_EQ(*holder, c.holder) << c.content;

    const Status refused = handle()->acquireLock();
    ASSERT_FALSE(refused);
    // A holder that cannot be read adds nothing to the refusal; otherwise its description follows
    // in parentheses.
    const std::string expected = c.holder == "unlesbare Sperrdatei" ? locked_ : locked_ + " (" + c.holder + ")";
    EXPECT_EQ(refused.error().Message(), expected) << c.content;
    EXPECT_EQ(testsupport::readFile(lockFile()).value_or(""), c.content);  // still the other holder's lock
  }
}

TEST_F(LockTest, BreakingAndReadingWithoutALock) {
  Result<std::string> holder = ReadLockHolder(dir_.path());
  ASSERT_TRUE(holder);
  EXPECT_EQ(*holder, "");
  EXPECT_TRUE(BreakLock(dir_.path()));                 // no lock file
  EXPECT_TRUE(BreakLock(dir_.file("gibt-es-nicht")));  // no directory

  auto owner = handle();
  ASSERT_TRUE(owner->acquireLock());
  ASSERT_TRUE(BreakLock(dir_.path()));
  EXPECT_FALSE(testsupport::exists(lockFile()));
  EXPECT_TRUE(owner->releaseLock());  // someone else removed the file: no error
}

TEST_F(LockTest, FailuresKeepTheirCauseAndTheRightFilesBehind) {
  const std::string lock = lockFile();
  {
    FaultyFileSystem fs;
    fs.FailCall(FsOp::kCreateExclusive, 1, EACCES);
    const Status s = handle(fs)->acquireLock();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "die repository-sperre konnte nicht gesetzt werden: create " + lock + ": permission denied");
    EXPECT_FALSE(testsupport::exists(lock));
  }
  {
    FaultyFileSystem fs;
    fs.FailCall(FsOp::kSyncFile, 1, EIO);
    auto repo = handle(fs);
    const Status s = repo->acquireLock();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "die repository-sperre konnte nicht gesichert werden: sync " + lock + ": input/output error");
    EXPECT_TRUE(testsupport::exists(lock));  // the directory stays locked until broken
    EXPECT_FALSE(repo->HoldsLock());
    // Without this the next block could not acquire the lock.
    ASSERT_TRUE(BreakLock(dir_.path()));
  }
  {
    FaultyFileSystem fs;
    // Acquiring succeeds with this fault set, so the lock file stays open until release. The
    // failed close leaves the lock held, so that releaseLock can be tried again.
    fs.FailCall(FsOp::kCloseFile, 1, EIO);
    auto repo = handle(fs);
    ASSERT_TRUE(repo->acquireLock());
    const Status s = repo->releaseLock();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().rfind("die repository-sperre konnte nicht geschlossen werden: ", 0), 0u);
    EXPECT_TRUE(testsupport::exists(lock));
    EXPECT_TRUE(repo->HoldsLock());
    fs.ClearFaults();
    EXPECT_TRUE(repo->releaseLock());
    EXPECT_FALSE(testsupport::exists(lock));
  }
  {
    FaultyFileSystem fs;
    fs.FailCall(FsOp::kRemove, 1, EACCES);
    auto repo = handle(fs);
    ASSERT_TRUE(repo->acquireLock());
    const Status s = repo->releaseLock();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "die repository-sperre konnte nicht entfernt werden: remove " + lock + ": permission denied");
    // The release above used up the first remove, so the second is the one BreakLock makes.
    fs.FailCall(FsOp::kRemove, 2, EACCES);
    const Status broken = BreakLock(dir_.path(), fs);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().Message(), s.error().Message());
    fs.FailCall(FsOp::kReadFile, 1, EACCES);
    Result<std::string> holder = ReadLockHolder(dir_.path(), fs);
    ASSERT_FALSE(holder);
    EXPECT_EQ(holder.error().Message(),
              "die repository-sperre konnte nicht gelesen werden: read " + lock + ": permission denied");
  }
}

// A machine as the lock's judgement sees it, with a process table of the
// test's choosing.
class FakeView final : public ProcessView {
 public:
  std::string host = "nas";
  std::string boot = "7c1e0d5a-boot";
  int64_t pidNamespace_ = 4026531836;
  std::optional<int64_t> bootTime = 1700000000;
  std::map<int64_t, ProcessSighting> processes;
  // What a caller that sees every namespace finds in the holder's; none: it
  // cannot see them all.
  std::optional<ProcessSighting> below;

  std::string hostName() const override { return host; }
  std::string bootID() const override { return boot; }
  int64_t pidNamespace() const override { return pidNamespace_; }
  ProcessSighting sight(int64_t pid) const override {
    auto found = processes.find(pid);
    return found == processes.end() ? ProcessSighting{} : found->second;
  }
  std::optional<ProcessSighting> sightInNamespace(int64_t, int64_t) const override { return below; }
  std::optional<int64_t> bootTimeSeconds() const override { return bootTime; }
  long ticksPerSecond() const override { return 100; }
};

// The lock record as readers before the identifying members knew it.
struct OlderLockRecord {
  int64_t ProcessID = 0;
  std::string Hostname;
  Instant AcquiredAt;
  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("process_id", r.ProcessID);
    f.field("hostname", r.Hostname);
    f.field("acquired_at", r.AcquiredAt);
  }
};

// The holder record of process 4242, started 5000 ticks (50 s) after boot and
// taking the lock 60 s after boot, on the fake machine.
lockInformation fakeHolder(const FakeView& view) {
  lockInformation holder;
  holder.ProcessID = 4242;
  holder.Hostname = view.host;
  holder.AcquiredAt = Instant::FromUnix(*view.bootTime + 60, 0);
  holder.BootID = view.boot;
  holder.PidNamespace = view.pidNamespace_;
  holder.StartTicks = 5000;
  return holder;
}

ProcessSighting seen(char state, std::optional<int64_t> startTicks) {
  return ProcessSighting{true, startTicks ? std::optional<char>(state) : std::nullopt, startTicks};
}

TEST(LockJudgement, OnlyProofOfAnEndMakesAHolderGone) {
  using State = LockHolderState;
  const struct {
    const char* name;
    std::function<void(FakeView&, lockInformation&)> change;
    State state;
  } cases[] = {
      {"running with its start time", [](FakeView& v, lockInformation&) { v.processes[4242] = seen('S', 5000); },
       State::Running},
      {"no process of that number", [](FakeView&, lockInformation&) {}, State::Gone},
      {"number reused by a later process", [](FakeView& v, lockInformation&) { v.processes[4242] = seen('R', 9000); },
       State::Gone},
      {"ended, not yet reaped", [](FakeView& v, lockInformation&) { v.processes[4242] = seen('Z', 5000); },
       State::Gone},
      {"start time unreadable", [](FakeView& v, lockInformation&) { v.processes[4242] = seen('S', std::nullopt); },
       State::Running},
      {"machine booted since", [](FakeView& v, lockInformation&) { v.boot = "anderer-start"; }, State::Restarted},
      {"booted since, number taken again",
       [](FakeView& v, lockInformation&) {
         v.boot = "anderer-start";
         v.processes[4242] = seen('S', 5000);
       },
       State::Restarted},
      {"another pid namespace", [](FakeView& v, lockInformation&) { v.pidNamespace_ = 4026532000; },
       State::OtherNamespace},
      {"another pid namespace, number free here",
       [](FakeView& v, lockInformation& h) {
         v.pidNamespace_ = 4026532000;
         h.ProcessID = 1;
       },
       State::OtherNamespace},
      {"another pid namespace, seen from above running",
       [](FakeView& v, lockInformation&) {
         v.pidNamespace_ = 4026531836 - 1;
         v.below = seen('S', 5000);
       },
       State::Running},
      {"another pid namespace, seen from above gone",
       [](FakeView& v, lockInformation&) {
         v.pidNamespace_ = 4026531836 - 1;
         v.below = ProcessSighting{};
       },
       State::Ended},
      {"another pid namespace, seen from above with another start",
       [](FakeView& v, lockInformation&) {
         v.pidNamespace_ = 4026531836 - 1;
         v.below = seen('S', 7000);
       },
       State::Ended},
      {"another host", [](FakeView&, lockInformation& h) { h.Hostname = "anderswo"; }, State::OtherHost},
      {"no host name here", [](FakeView& v, lockInformation& h) { v.host = h.Hostname = ""; }, State::OtherHost},
      // Records without the identifying members are judged by number and time.
      {"older record, process gone", [](FakeView&, lockInformation& h) { h.BootID.clear(); }, State::Ended},
      {"older record, process runs since before",
       [](FakeView& v, lockInformation& h) {
         h.StartTicks = 0;
         v.processes[4242] = seen('S', 5000);
       },
       State::Running},
      {"machine without boot id, process gone", [](FakeView& v, lockInformation&) { v.boot.clear(); }, State::Ended},
      {"machine without namespace, process runs",
       [](FakeView& v, lockInformation&) {
         v.pidNamespace_ = 0;
         v.processes[4242] = seen('S', 5000);
       },
       State::Running},
  };
  for (const auto& c : cases) {
    FakeView view;
    lockInformation holder = fakeHolder(view);
    c.change(view, holder);
    EXPECT_EQ(static_cast<int>(judgeLockHolder(holder, view)), static_cast<int>(c.state)) << c.name;
  }
}

// The wall clock stepped forward an hour after the lock was taken: /proc/stat
// now puts the boot, and so the holder's start, an hour later, after the
// lock's time. Judged by time the live holder looks too young to be the one;
// judged by its start ticks it is still the holder, and break-lock refuses.
TEST(LockJudgement, AStepOfTheWallClockDoesNotMakeALiveHolderLookEnded) {
  TemporaryDirectory dir;
  FakeView view;
  lockInformation holder = fakeHolder(view);
  view.processes[4242] = seen('S', 5000);
  view.bootTime = *view.bootTime + 3600;
  EXPECT_FALSE(processMayHaveRunSince(view, holder.ProcessID, holder.AcquiredAt));  // what time alone says
  EXPECT_EQ(judgeLockHolder(holder, view), LockHolderState::Running);
  testsupport::writeFile(dir.file("repository.lock"), *json::jsonMarshalIndent(holder));
  const Status refused = checkLockHolderEnded(dir.path(), io::DefaultFileSystem(), view);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "die sperre gehört dem prozess 4242 auf diesem rechner, der noch läuft; beenden Sie diesen vorgang "
            "zuerst (er gibt die sperre dabei selbst frei)");

  // The same record written before these members existed: judged by time, as
  // always.
  holder.BootID.clear();
  EXPECT_EQ(judgeLockHolder(holder, view), LockHolderState::Ended);
}

TEST(LockJudgement, BreakLockRefusesAHolderInAnotherPidNamespaceUnlessTheMachineRestarted) {
  TemporaryDirectory dir;
  FakeView view;
  const lockInformation holder = fakeHolder(view);
  testsupport::writeFile(dir.file("repository.lock"), *json::jsonMarshalIndent(holder));
  view.pidNamespace_ = 4026532000;
  const Status refused = checkLockHolderEnded(dir.path(), io::DefaultFileSystem(), view);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "die sperre gehört dem prozess 4242 auf diesem rechner, aber in einem anderen pid-namensraum (etwa einem "
            "container); ob er noch läuft, lässt sich von hier aus nicht feststellen. Rufen Sie break-lock in diesem "
            "namensraum auf, oder entfernen Sie " +
                dir.file("repository.lock") + " von hand, wenn Sie sicher sind, dass der vorgang beendet ist");
  view.boot = "anderer-start";
  EXPECT_TRUE(checkLockHolderEnded(dir.path(), io::DefaultFileSystem(), view));
}

TEST(LockJudgement, TheHolderRecordIdentifiesThisProcessAndOlderReadersStillReadIt) {
  const lockInformation holder = currentHolder();
  EXPECT_EQ(holder.ProcessID, getpid());
  EXPECT_EQ(holder.BootID, localProcessView().bootID());
  ASSERT_FALSE(holder.BootID.empty()) << "no /proc/sys/kernel/random/boot_id";
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  EXPECT_EQ(holder.PidNamespace, static_cast<int64_t>(ns.st_ino));
  EXPECT_GT(holder.StartTicks, 0);
  EXPECT_EQ(judgeLockHolder(holder), LockHolderState::Running);

  const std::string record = *json::jsonMarshalIndent(holder);
  // The members every reader knows come first, in their order.
  EXPECT_EQ(record.rfind("{\n  \"process_id\": " + std::to_string(getpid()) + ",\n  \"hostname\": \"", 0), 0u)
      << record;
  EXPECT_LT(record.find("\"acquired_at\""), record.find("\"boot_id\""));
  EXPECT_LT(record.find("\"boot_id\""), record.find("\"pid_namespace\""));
  EXPECT_LT(record.find("\"pid_namespace\""), record.find("\"start_ticks\""));
  // A reader that knows only the first three members takes the record.
  OlderLockRecord older;
  ASSERT_TRUE(json::jsonUnmarshal(record, older));
  EXPECT_EQ(older.ProcessID, getpid());
}

// Taking over, checking and breaking on a real directory with this
// machine's real process table.
class LockTakeover : public testsupport::RepositoryFixture {
 protected:
  std::string lockFile() const { return root_ + "/repository.lock"; }
  // A holder record of this machine, boot and namespace whose process is gone.
  static lockInformation goneHolder() {
    lockInformation holder = currentHolder();
    holder.ProcessID = 999999999;  // above any number Linux hands out
    holder.AcquiredAt = Instant::FromUnix(1767225600, 0);
    return holder;
  }
  void writeLock(const lockInformation& holder) {
    testsupport::writeFile(lockFile(), *json::jsonMarshalIndent(holder));
  }
  // Every name in the root that begins with the lock's name.
  std::vector<std::string> lockNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("repository.lock")) names.push_back(name);
    }
    return names;
  }
  static const std::string& takeoverRecord() {
    static const std::string record =
        "level=WARN msg=\"die sperre eines beendeten vorgangs wird übernommen\" service=brakmor-repo "
        "component=repository process_id=999999999 hostname=" +
        localHostName() + " acquired_at=2026-01-01T00:00:00Z path=";
    return record;
  }
  static Result<io::FileInfo> statLock(const std::string& path) { return io::DefaultFileSystem().StatNoFollow(path); }
};

TEST_F(LockTakeover, ALockOfAProvablyGoneHolderIsTakenOverWithAWarning) {
  for (const bool reused : {false, true}) {
    lockInformation dead = goneHolder();
    if (reused) {
      // This very process now has the number, but started at another tick.
      dead.ProcessID = getpid();
      dead.StartTicks = currentHolder().StartTicks - 1;
    }
    writeLock(dead);
    restartLog();
    auto repo = handle(descriptor_);
    ASSERT_TRUE(repo->acquireLock()) << reused;
    EXPECT_TRUE(repo->HoldsLock());
    EXPECT_TRUE(repo->checkLockHeld());
    lockInformation now;
    ASSERT_TRUE(json::jsonUnmarshal(testsupport::readFile(lockFile()).value_or(""), now));
    EXPECT_EQ(now.StartTicks, currentHolder().StartTicks);
    EXPECT_EQ(lockNames(), std::vector<std::string>{"repository.lock"});  // nothing of the old lock left
    std::string expected = takeoverRecord() + lockFile() + "\n";
    if (reused) {
      expected.replace(expected.find("999999999"), 9, std::to_string(getpid()));
    }
    EXPECT_EQ(log().substr(0, expected.size()), expected) << reused;
    ASSERT_TRUE(repo->releaseLock());
  }
}

TEST_F(LockTakeover, AnythingLessThanProofKeepsTheRefusal) {
  const struct {
    const char* name;
    std::function<void(lockInformation&)> change;
    // The warning that points to break-lock; none where it depends on what
    // this process can see (a namespace below is judged only by root).
    std::optional<bool> hint;
  } cases[] = {
      {"holder runs", [](lockInformation& h) { h = currentHolder(); }, false},
      {"another pid namespace", [](lockInformation& h) { h.PidNamespace += 1; }, std::nullopt},
      {"another boot", [](lockInformation& h) { h.BootID = "00000000-0000-0000-0000-000000000000"; }, true},
      {"another host", [](lockInformation& h) { h.Hostname += "-anderswo"; }, false},
      {"older record", [](lockInformation& h) { h.StartTicks = 0; }, true},
  };
  for (const auto& c : cases) {
    lockInformation holder = goneHolder();
    c.change(holder);
    writeLock(holder);
    const std::string before = testsupport::readFile(lockFile()).value_or("");
    restartLog();
    const Status refused = handle(descriptor_)->acquireLock();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().Is(ErrRepositoryLocked)) << c.name;
    EXPECT_EQ(testsupport::readFile(lockFile()), before) << c.name;
    EXPECT_EQ(lockNames(), std::vector<std::string>{"repository.lock"}) << c.name;
    if (c.hint) {
      EXPECT_EQ(log().find("läuft nicht mehr; break-lock gibt die sperre frei") != std::string::npos, *c.hint)
          << c.name << ": " << log();
    }
  }
}

// Two writers take over the same stale lock at once: the one that moves it
// second finds a fresh lock instead, puts it back untouched and is refused.
TEST_F(LockTakeover, OfTwoTakersOnlyOneHoldsTheLock) {
  writeLock(goneHolder());
  auto faster = std::make_unique<LocalRepository>(root_, descriptor_, logging::Logger());
  bool raced = false;
  fs_.ObserveCalls([&](FsOp op) {
    if (op != FsOp::kRenameNoReplace || raced) return;
    raced = true;
    // Between this writer's judgement and its move, the other takes over.
    EXPECT_TRUE(faster->acquireLock());
  });
  auto slower = handle(descriptor_);
  const Status refused = slower->acquireLock();
  fs_.ObserveCalls({});
  ASSERT_TRUE(raced);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRepositoryLocked));
  EXPECT_FALSE(slower->HoldsLock());
  EXPECT_TRUE(faster->HoldsLock());
  EXPECT_TRUE(faster->checkLockHeld());  // its lock is back at its place, the same file
  EXPECT_EQ(lockNames(), std::vector<std::string>{"repository.lock"});
  ASSERT_TRUE(faster->releaseLock());
  EXPECT_TRUE(lockNames().empty());
}

// Should a third writer create a lock in the instant the fresh one was away,
// the fresh lock cannot go back: its holder learns at its next check.
TEST_F(LockTakeover, ALockThatCouldNotGoBackIsNoticedByItsHolder) {
  writeLock(goneHolder());
  auto faster = std::make_unique<LocalRepository>(root_, descriptor_, logging::Logger());
  auto third = std::make_unique<LocalRepository>(root_, descriptor_, logging::Logger());
  int renames = 0;
  fs_.ObserveCalls([&](FsOp op) {
    if (op != FsOp::kRenameNoReplace) return;
    ++renames;
    if (renames == 1) {
      EXPECT_TRUE(faster->acquireLock());
    }
    if (renames == 2) {
      EXPECT_TRUE(third->acquireLock());  // the path is free just now
    }
  });
  const Status refused = handle(descriptor_)->acquireLock();
  fs_.ObserveCalls({});
  ASSERT_EQ(renames, 2);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(third->checkLockHeld());
  const Status lost = faster->checkLockHeld();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrLockLost));
  EXPECT_EQ(lost.error().Message(), std::string(ErrLockLost.message) + ": " + lockFile());
  EXPECT_NE(log().find("eine fremde sperre liess sich nicht an ihren platz zurücklegen"), std::string::npos) << log();
  ASSERT_TRUE(third->releaseLock());
  ASSERT_TRUE(faster->releaseLock());
}

TEST_F(LockTakeover, AWriterTellsItsOwnLockFromABrokenOrReplacedOne) {
  auto repo = handle(descriptor_);
  const Status unlocked = repo->checkLockHeld();
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(unlocked.error().Is(ErrLockLost));

  ASSERT_TRUE(repo->acquireLock());
  EXPECT_TRUE(repo->checkLockHeld());
  ASSERT_TRUE(BreakLock(root_));
  Status lost = repo->checkLockHeld();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrLockLost));

  auto other = std::make_unique<LocalRepository>(root_, descriptor_, logging::Logger());
  ASSERT_TRUE(other->acquireLock());
  lost = repo->checkLockHeld();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrLockLost));
  EXPECT_TRUE(other->checkLockHeld());

  // A lock that cannot be looked at is no proof either way: the writer stops.
  fs_.FailPath(FsOp::kStatNoFollow, lockFile(), EIO);
  const Status unknown = repo->checkLockHeld();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "die repository-sperre konnte nicht geprüft werden: stat " + lockFile() + ": input/output error");
  fs_.ClearFaults();
  ASSERT_TRUE(repo->releaseLock());
  EXPECT_TRUE(other->checkLockHeld());  // the other writer's lock stays
  ASSERT_TRUE(other->releaseLock());
}

// A rebuild that lost its lock while it read the manifests leaves the
// catalog as it was: another writer may have changed them since.
TEST_F(LockTakeover, ARebuildWhoseLockWasTakenPlacesNoCatalog) {
  ASSERT_NO_FATAL_FAILURE(createRepository());
  const std::string catalog = testsupport::readFile(root_ + "/indexes/catalog.json").value_or("");
  ASSERT_FALSE(catalog.empty());
  auto repo = handle(descriptor_);
  ASSERT_TRUE(repo->acquireLock());
  auto other = std::make_unique<LocalRepository>(root_, descriptor_, logging::Logger());
  fs_.ObserveCalls([&](FsOp op) {
    // The manifest folder is listed: the rebuild is under way.
    if (op == FsOp::kListDirectory && !other->HoldsLock()) {
      EXPECT_TRUE(BreakLock(root_));
      EXPECT_TRUE(other->acquireLock());
    }
  });
  Result<Catalog> rebuilt = repo->RebuildCatalog(ctx_);
  fs_.ObserveCalls({});
  ASSERT_TRUE(other->HoldsLock());
  ASSERT_FALSE(rebuilt);
  EXPECT_TRUE(rebuilt.error().Is(ErrLockLost));
  EXPECT_EQ(testsupport::readFile(root_ + "/indexes/catalog.json"), catalog);
  ASSERT_TRUE(repo->releaseLock());
  EXPECT_TRUE(other->checkLockHeld());
  ASSERT_TRUE(other->releaseLock());
}

TEST_F(LockTakeover, BreakLockRemovesAFifoOrAnEmptyDirectoryWithoutReadingIt) {
  ASSERT_EQ(::mkfifo(lockFile().c_str(), 0600), 0);
  Result<std::string> holder = ReadLockHolder(root_);  // a read would block
  ASSERT_TRUE(holder) << holder.error().Message();
  EXPECT_EQ(*holder, "unbekannt (eine FIFO oder Sonderdatei statt einer Sperrdatei)");
  EXPECT_TRUE(checkLockHolderEnded(root_));
  ASSERT_TRUE(BreakLock(root_));
  EXPECT_TRUE(lockNames().empty());

  ASSERT_TRUE(std::filesystem::create_directory(lockFile()));
  holder = ReadLockHolder(root_);
  ASSERT_TRUE(holder);
  EXPECT_EQ(*holder, "unbekannt (ein Verzeichnis statt einer Sperrdatei)");
  testsupport::writeFile(lockFile() + "/inhalt", "bleibt");
  const Status full = BreakLock(root_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(),
            "die repository-sperre konnte nicht entfernt werden: rmdir " + lockFile() + ": directory not empty");
  EXPECT_EQ(testsupport::readFile(lockFile() + "/inhalt"), "bleibt");
  std::filesystem::remove(lockFile() + "/inhalt");
  ASSERT_TRUE(BreakLock(root_));
  EXPECT_TRUE(lockNames().empty());

  // A link that leads nowhere locks as well, and goes itself, not its target.
  std::filesystem::create_symlink(root_ + "/nirgends", lockFile());
  holder = ReadLockHolder(root_);
  ASSERT_TRUE(holder);
  EXPECT_EQ(*holder, "unbekannt (ein Verweis statt einer Sperrdatei)");
  ASSERT_TRUE(BreakLock(root_));
  EXPECT_TRUE(lockNames().empty());
}

}  // namespace
}  // namespace brakmor::store
