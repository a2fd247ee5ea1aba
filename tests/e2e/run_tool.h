// Running the built program from end-to-end tests.
//
// runTool starts the program (BRAKMOR_BINARY) with arguments, an optional
// working directory and changes to the environment, and returns what it wrote
// to standard output and standard error and how it ended. Both pipes are read
// together, so a program that fills one of them cannot block; standard input
// is /dev/null; a program that runs past the timeout is killed. Sanitizer
// reports of the program end with their own exit statuses (86 for
// AddressSanitizer, 87 for UndefinedBehaviorSanitizer), so they are never
// mistaken for the program's ordinary failure status 1.
// Failures of the harness itself are reported as test failures.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scratch.h"

namespace brakmor::e2e {

struct RunOptions {
  // Where the program starts; empty: the test's own working directory.
  std::string workingDirectory{};
  // Applied to a copy of the test's environment in order: a value sets the
  // variable, std::nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
  std::chrono::milliseconds timeout{60000};
  // Asked every few milliseconds while the program runs; once it returns
  // true the program is killed with SIGKILL (to test what a crash leaves).
  std::function<bool()> killWhen{};
  // Called once with the program's process id as soon as it runs, on the
  // calling thread (so it must return at once): for tests that send it real
  // signals at moments of their choosing.
  std::function<void(int)> started{};
};

struct RunResult {
  std::string out;
  std::string err;
  // The exit status, or -1 when the program did not exit normally.
  int status = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  bool timedOut = false;
  // Killed because killWhen said so.
  bool killed = false;
};

// The program under test, as built.
std::string toolPath();

RunResult runTool(const std::vector<std::string>& arguments, const RunOptions& options = {});

// Runs any program (an absolute path) the same way; argv[0] is the path.
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options = {});

// The program under test run by strace, for faults no seam reaches (a kill in
// the middle of a system call, a delay, a refused call): straceArguments come
// before the program, for example {"-f", "-o", "/dev/null", "-e",
// "inject=write:signal=SIGKILL:when=3"}. strace ends as the program does, by
// the same status or signal. LeakSanitizer cannot work under a tracer, so leak
// checks are off for the run. strace is looked up on PATH; without it the
// test fails (status -1), it is never skipped.
RunResult runToolUnderStrace(const std::vector<std::string>& straceArguments, const std::vector<std::string>& arguments,
                             RunOptions options = {});

// Scratch directories and whole-file helpers live with the other test support.
using testsupport::readFile;
using testsupport::TemporaryDirectory;
using testsupport::writeFile;

}  // namespace brakmor::e2e
