/*
 * Tests, with real child processes, whether a process number can still belong to a holder that has
 * been running since a given instant, and that the host name matches the system's.
 */
#include "store/local_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brakmor::store {
namespace {

TEST(LocalProcess, TellsARunningHolderFromAnEndedOrYoungerOne) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Reaped, so the process number is no longer in use.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  // A child that has ended but is not reaped yet is no holder either.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  // Gives the child time to exit; as nobody waits for it yet, it keeps its process number.
  usleep(100 * 1000);

  const Instant now = Instant::NowUtc();
  const struct {
    const char* name;
    int64_t pid;
    Instant since;
    bool running;
  } cases[] = {
      {"this process, since now", currentProcessID(), now, true},
      {"this process, before it started", currentProcessID(), Instant::FromUnix(981173106, 0), false},
      {"an ended process", ended, now, false},
      {"an unreaped child", zombie, now, false},
      {"no process number", 0, now, false},
      {"a process group", -1, now, false},
      {"beyond any process number", int64_t{1} << 40, now, false},
  };
  for (const auto& c : cases) EXPECT_EQ(processMayHaveRunSince(c.pid, c.since), c.running) << c.name;
  // Reaped only after the checks, which need it as a zombie.
  waitpid(zombie, nullptr, 0);
}

TEST(LocalProcess, NamesThisMachine) {
  // Zeroed and one byte larger than the size passed below, so the name is terminated.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(localHostName(), name);
}

}  // namespace
}  // namespace brakmor::store
