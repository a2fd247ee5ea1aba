// The standard streams through the real seam: standard input and output put
// on a pipe or a pseudo-terminal for the length of each case, and put back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "io/file_system.h"

namespace brakmor::io {
namespace {

// Puts fd in place of stream until destroyed.
class Redirected {
 public:
  Redirected(int stream, int fd) : stream_(stream), saved_(::dup(stream)) {
    EXPECT_GE(saved_, 0) << std::strerror(errno);
    EXPECT_EQ(::dup2(fd, stream), stream) << std::strerror(errno);
  }
  ~Redirected() {
    ::dup2(saved_, stream_);
    ::close(saved_);
  }
  Redirected(const Redirected&) = delete;
  Redirected& operator=(const Redirected&) = delete;

 private:
  int stream_;
  int saved_;
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno); }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close(int end) {
    ::close(fds[end]);
    fds[end] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(StandardInput, IsReadAsAPipeIsAndClosingItLeavesTheStreamOpen) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.fds[1], "abc", 3), 3);
  pipe.close(1);
  Context ctx;
  std::string read;
  std::optional<Error> failure;
  bool terminal = true;
  std::string name;
  {
    const Redirected in(STDIN_FILENO, pipe.fds[0]);
    Result<std::unique_ptr<File>> input = DefaultFileSystem().OpenStandardInput(ctx);
    if (!input) {
      failure = input.error();
    } else {
      terminal = (*input)->IsTerminal();
      name = (*input)->Path();
      char buffer[8];
      for (;;) {
        Result<std::size_t> got = (*input)->Read(buffer, sizeof buffer);
        if (!got) {
          failure = got.error();
          break;
        }
        if (*got == 0) break;
        read.append(buffer, *got);
      }
      EXPECT_TRUE((*input)->Close());
    }
    // Still there after the seam's file is closed.
    EXPECT_GE(::fcntl(STDIN_FILENO, F_GETFD), 0);
  }
  ASSERT_FALSE(failure) << failure->Message();
  EXPECT_EQ(read, "abc");
  EXPECT_FALSE(terminal);
  EXPECT_EQ(name, kStandardInputName);
}

// A pipe whose writer stays silent: the read waits, and Ctrl-C (the context
// cancelled meanwhile) ends it, also when standard input was left
// non-blocking by whoever shares it.
TEST(StandardInput, AWaitingReadEndsWhenCancelled) {
  for (const bool nonBlocking : {false, true}) {
    Pipe pipe;
    if (nonBlocking) {
      ASSERT_EQ(::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
    }
    Context ctx;
    std::optional<Result<std::size_t>> first;
    std::optional<Result<std::size_t>> stopped;
    {
      const Redirected in(STDIN_FILENO, pipe.fds[0]);
      Result<std::unique_ptr<File>> input = DefaultFileSystem().OpenStandardInput(ctx);
      ASSERT_TRUE(input);
      char buffer[8];
      ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
      first = (*input)->Read(buffer, sizeof buffer);
      std::thread canceller([&ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ctx.Cancel();
      });
      stopped = (*input)->Read(buffer, sizeof buffer);
      canceller.join();
    }
    ASSERT_TRUE(*first) << nonBlocking;
    EXPECT_EQ(**first, 1U) << nonBlocking;
    ASSERT_FALSE(*stopped) << nonBlocking;
    EXPECT_TRUE(stopped->error().Is(ErrCanceled)) << nonBlocking;
  }
}

TEST(StandardStreams, ATerminalIsToldApart) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  bool inputTerminal = false;
  {
    const Redirected in(STDIN_FILENO, slave);
    Context ctx;
    Result<std::unique_ptr<File>> input = DefaultFileSystem().OpenStandardInput(ctx);
    ASSERT_TRUE(input);
    inputTerminal = (*input)->IsTerminal();
  }
  EXPECT_TRUE(inputTerminal);
  ::close(slave);
  ::close(master);
}

// The reader has gone: with SIGPIPE ignored, as the program does, the write
// fails with EPIPE and says which stream; while it reads, everything arrives.
TEST(StandardOutput, AWriteWithoutReaderFailsWithEpipe) {
  struct sigaction ignored {};
  struct sigaction previous {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &previous), 0);
  Pipe pipe;
  Status delivered = Ok();
  Status refused = Ok();
  std::string arrived;
  {
    const Redirected out(STDOUT_FILENO, pipe.fds[1]);
    Result<std::unique_ptr<File>> output = DefaultFileSystem().OpenStandardOutput();
    ASSERT_TRUE(output);
    delivered = (*output)->Write("container");
    char buffer[16];
    const ssize_t got = ::read(pipe.fds[0], buffer, sizeof buffer);
    arrived.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    pipe.close(0);
    refused = (*output)->Write("mehr");
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_TRUE(delivered) << delivered.error().Message();
  EXPECT_EQ(arrived, "container");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Errno(), EPIPE);
  EXPECT_EQ(refused.error().Message(), "write <standardausgabe>: broken pipe");
}

}  // namespace
}  // namespace brakmor::io
