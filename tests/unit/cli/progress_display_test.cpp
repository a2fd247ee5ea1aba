/*
 * Checks progress output in three layers: the wording of a line by formatProgressLine, the drawing
 * and erasing of that line by Console, and the timed redraws of a ProgressMeter by
 * ProgressDisplay. Console tests write to a pseudo-terminal and compare the exact bytes that reach
 * its other end, while EnvironmentGuard fixes the variable that can turn the line off. The display
 * tests sleep in real time, so their waits are chosen around the quiet first second.
 */
#include "cli/progress_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace brakmor::cli {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;
// A carriage return moves to the first column, then the escape sequence clears from there to the
// end of the line.
const std::string kErase = "\r\033[K";

// A null unit leaves the count out of the line, and a total of 0 means that none is known, so
// neither "50/200" nor "von" appears.
ProgressMeter::Reading reading(const char* stage, const char* unit, int64_t count, int64_t totalCount, int64_t bytes,
                               int64_t totalBytes) {
  ProgressMeter::Reading r;
  r.stage = stage;
  r.unit = unit;
  r.count = count;
  r.totalCount = totalCount;
  r.bytes = bytes;
  r.totalBytes = totalBytes;
  return r;
}

// The time left uses the unrounded rate. 50 of 200 in 4 seconds is 12.5 a second, shown as 12, and
// the remaining 150 take 12 seconds. 1 of 10000 in 2 seconds shows a rate of 0, yet 9999 / 0.5 =
// 19998 seconds gives 5:33:18. With nothing done there is no estimate, and a count beyond its
// total leaves 0:00.
TEST(FormatProgressLine, Table) {
  const struct {
    ProgressMeter::Reading reading;
    double seconds;
    std::string line;
  } cases[] = {
      {{}, 3, "scan"},
      {reading("Chunks auflisten", nullptr, 0, 0, 0, 0), 3, "scan: Chunks auflisten"},
      {reading("Backups prüfen", "Backups", 3, 0, 0, 0), 0, "scan: Backups prüfen 3 Backups"},
      // Counted with a total: the rate of the stage, the time left once it has run two seconds.
      {reading("Manifeste lesen", "Manifeste", 50, 200, 0, 0), 4,
       "scan: Manifeste lesen 50/200 Manifeste, 12 Manifeste/s, noch 0:12"},
      {reading("Manifeste lesen", "Manifeste", 50, 200, 0, 0), 1.9,
       "scan: Manifeste lesen 50/200 Manifeste, 26 Manifeste/s"},
      {reading("Manifeste lesen", "Manifeste", 0, 200, 0, 0), 5,
       "scan: Manifeste lesen 0/200 Manifeste, 0 Manifeste/s"},
      // Bytes, when counted, set the rate and the time left.
      {reading("Chunks prüfen", "Chunks", 1200, 16384, 75 * kMiB, kGiB), 0.5,
       "scan: Chunks prüfen 1200/16384 Chunks, 75.0 MiB von 1.0 GiB, 150.0 MiB/s"},
      {reading("Chunks prüfen", "Chunks", 1200, 16384, kGiB, 100 * kGiB), 10,
       "scan: Chunks prüfen 1200/16384 Chunks, 1.0 GiB von 100.0 GiB, 102.4 MiB/s, noch 16:30"},
      {reading("Container prüfen", nullptr, 0, 0, 5 * kMiB, 0), 2, "scan: Container prüfen 5.0 MiB, 2.5 MiB/s"},
      {reading("Container prüfen", nullptr, 0, 0, kMiB, 4 * kMiB), 2,
       "scan: Container prüfen 1.0 MiB von 4.0 MiB, 512.0 KiB/s, noch 0:06"},
      {reading("Chunks ablegen", "Chunks", 1, 10000, 0, 0), 2,
       "scan: Chunks ablegen 1/10000 Chunks, 0 Chunks/s, noch 5:33:18"},
      {reading("Chunks ablegen", "Chunks", 10, 5, 0, 0), 3, "scan: Chunks ablegen 10/5 Chunks, 3 Chunks/s, noch 0:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatProgressLine("scan", c.reading, c.seconds), c.line) << c.line;
  }
}

// A pseudo-terminal whose far end the test reads, as a user's screen would.
class Terminal {
 public:
  Terminal() {
    struct winsize size {};
    // Status lines are cut to one column less than this, hence the 59 characters expected below.
    size.ws_col = 60;
    size.ws_row = 24;
    // A fatal assertion cannot be used in a constructor, since it returns a value-less statement
    // with a message; this one records the failure and goes on.
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    // Raw bytes, no line feeds turned into carriage return and line feed.
    struct termios modes {};
    tcgetattr(slave_, &modes);
    cfmakeraw(&modes);
    tcsetattr(slave_, TCSANOW, &modes);
    // The slave end stays open, so a blocking read would wait forever once the output is drained.
    // Non-blocking, it returns -1 and ends the loop in screen().
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() {
    close(master_);
    close(slave_);
  }
  // The descriptor still belongs to this object. Tests declare the Terminal before the Console
  // that writes to it, so it is closed last.
  int slave() const { return slave_; }
  // Everything shown so far.
  std::string screen() {
    char buffer[4096];
    for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) shown_.append(buffer, static_cast<std::size_t>(n));
    return shown_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  // Reading the master end consumes the bytes, so they are gathered here and every call of
  // screen() returns the output from the very beginning.
  std::string shown_;
};

// Sets the variable for one scope, or removes it when given null, and restores the earlier state
// at the end. The environment belongs to the whole process, so a leftover value would reach later
// tests.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(const char* value) {
    // Copied before the change below, because setenv and unsetenv may invalidate the pointer from
    // getenv. An empty optional means the variable was not set, which differs from set but empty.
    if (const char* old = getenv("BRAKMOR_REPO_PROGRESS")) old_ = old;
    if (value != nullptr) setenv("BRAKMOR_REPO_PROGRESS", value, 1);
    if (value == nullptr) unsetenv("BRAKMOR_REPO_PROGRESS");
  }
  ~EnvironmentGuard() {
    if (old_) setenv("BRAKMOR_REPO_PROGRESS", old_->c_str(), 1);
    if (!old_) unsetenv("BRAKMOR_REPO_PROGRESS");
  }

 private:
  std::optional<std::string> old_;
};

// Whatever goes to either stream first erases a shown line; the line is cut
// to the terminal's width less one column.
TEST(Console, WritesEraseTheStatusLineFirst) {
  EnvironmentGuard unset(nullptr);
  Terminal terminal;
  // Both streams share one terminal, so the captured bytes also prove the order between them.
  Console console(terminal.slave(), terminal.slave());
  ASSERT_TRUE(console.StatusAllowed());
  console.ShowStatus("läuft");
  console.ShowStatus("läuft");  // unchanged: not drawn again
  console.ShowStatus(std::string(100, 'x'));
  console.err().Write("level=WARN msg=x\n");
  console.ShowStatus("weiter");
  console.out().Write("Ergebnis\n");
  // No line is shown any more after the previous write, so this one is not preceded by an erase,
  // and ClearStatus has nothing left to remove.
  console.out().Write("zweite Zeile\n");
  console.ClearStatus();
  EXPECT_EQ(terminal.screen(), kErase + "läuft" + kErase + std::string(59, 'x') + kErase + "level=WARN msg=x\n" +
                                   kErase + "weiter" + kErase + "Ergebnis\nzweite Zeile\n");
}

TEST(Console, NoStatusLineOffATerminalOrWhenTurnedOff) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  {
    // With the variable unset, the pipe alone accounts for the missing status line.
    EnvironmentGuard unset(nullptr);
    Console console(pipeEnds[1], pipeEnds[1]);
    EXPECT_FALSE(console.StatusAllowed());
    console.ShowStatus("läuft");
    console.out().Write("Ergebnis\n");
  }
  // Closed before reading, so that a Console that wrote nothing leads to end of file instead of a
  // read that never returns.
  close(pipeEnds[1]);
  char buffer[64];
  const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
  close(pipeEnds[0]);
  // A failed read returns -1, which would turn into a huge length; clamped to 0 it compares as an
  // empty string.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "Ergebnis\n");

  for (const char* off : {"0"}) {
    EnvironmentGuard turnedOff(off);
    Terminal terminal;
    Console console(terminal.slave(), terminal.slave());
    EXPECT_FALSE(console.StatusAllowed());
    console.ShowStatus("läuft");
    console.out().Write("Ergebnis\n");
    EXPECT_EQ(terminal.screen(), "Ergebnis\n");
  }
  // Any other value leaves it on.
  EnvironmentGuard other("1");
  Terminal terminal;
  EXPECT_TRUE(Console(terminal.slave(), terminal.slave()).StatusAllowed());
}

// Quiet for the first second, then redrawn from the meter, and erased when
// the display stops; a run that ends sooner shows nothing at all.
TEST(ProgressDisplay, ShowsTheMeterAfterASecondAndErasesItselfWhenStopped) {
  EnvironmentGuard unset(nullptr);
  Terminal terminal;
  Console console(terminal.slave(), terminal.slave());
  const Streams io{console.out(), console.err(), &console};
  ProgressMeter meter;
  {
    ProgressDisplay display(io, "scan", meter);
    meter.Begin("Backups prüfen", "Backups", 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Stopped after 300 milliseconds, well inside the quiet second, so not even an erase may reach
    // the terminal.
    display.Stop();
  }
  EXPECT_EQ(terminal.screen(), "");

  // Taken before the display exists and compared after it has stopped, so the measured time is
  // never shorter than the time it could draw, and the upper limit on redraws stays fair.
  const auto started = std::chrono::steady_clock::now();
  ProgressDisplay display(io, "scan", meter);
  meter.Begin("Backups prüfen", "Backups", 4);
  meter.Advance(1);
  // Passes the quiet second and leaves about half a second in which 1/4 is drawn. The next wait
  // gives the display time to pick up 1 + 2 = 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  meter.Advance(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  display.Stop();
  const double shownFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - 1;
  console.out().Write("Ergebnis\n");
  const std::string screen = terminal.screen();
  EXPECT_TRUE(screen.starts_with(kErase + "scan: Backups prüfen 1/4 Backups")) << screen;
  EXPECT_NE(screen.find(kErase + "scan: Backups prüfen 3/4 Backups"), std::string::npos) << screen;
  // About ten redraws a second, never more.
  std::size_t draws = 0;
  // Counts only erases followed by a progress line, not the final one. Stepping past each match
  // keeps it from being found again.
  for (std::size_t at = 0; (at = screen.find(kErase + "scan:", at)) != std::string::npos; at += kErase.size()) ++draws;
  EXPECT_GE(draws, 2u);
  // With about 0.8 seconds of drawing, the limit is 0.8 * 10 + 1, so at most 9 redraws; the extra
  // one is the draw at the start.
  EXPECT_LE(static_cast<double>(draws), shownFor * 10 + 1) << shownFor;
  EXPECT_TRUE(screen.ends_with(kErase + "Ergebnis\n")) << screen;
}

// Where no status line is allowed, the display starts no thread and writes nothing.
TEST(ProgressDisplay, WithoutAConsoleDoesNothing) {
  StringWriter out;
  StringWriter err;
  ProgressMeter meter;
  ProgressDisplay display(Streams{out, err}, "scan", meter);
  meter.Begin("Backups prüfen", "Backups", 4);
  // Longer than the quiet second, so the silence cannot be explained by the display not having
  // begun yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  display.Stop();
  EXPECT_EQ(out.Contents(), "");
  EXPECT_EQ(err.Contents(), "");
}

}  // namespace
}  // namespace brakmor::cli
