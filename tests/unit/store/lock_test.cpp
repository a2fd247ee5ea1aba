/*
 * Checks how a repository directory is locked through one file: taken by one handle, refused to
 * the next, released, broken by force, and left in a known state when a file system call fails.
 * The fixture hands out repository handles on one scratch directory, so two handles of a test
 * compete for the same lock file. Expected messages are compared word for word, and the refusal of
 * acquireLock repeats the description that ReadLockHolder gives. The failure test runs as separate
 * blocks on one directory, so the state a block leaves behind matters to the next.
 */
#include "store/lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "json/json.h"
#include "store/local_repository.h"
#include "support/faulty_file_system.h"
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

}  // namespace
}  // namespace brakmor::store
