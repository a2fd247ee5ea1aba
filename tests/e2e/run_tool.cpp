/*
 * Spawns a child process, gathers both of its output streams through pipes and reports how it
 * ended. The entry points for the tool and for strace only assemble a command line; runProgram
 * does the work for both. It prepares the pipes, the spawn actions and the environment, drains the
 * output in a poll loop and then reaps the child. Descriptors sit in small owning types, so each
 * early return closes them. The test's own environment is copied, not changed.
 */
#include "e2e/run_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#ifndef BRAKMOR_BINARY
#error "BRAKMOR_BINARY must name the program under test"
#endif

extern char** environ;

namespace brakmor::e2e {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
// cannot close the same descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // May be called repeatedly. The -1 it leaves is also how the read loop in runProgram recognises
  // a finished stream.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

bool makePipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec, so the child keeps only the ends dup2'ed onto 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = UniqueFd(fds[0]);
  pipe.write = UniqueFd(fds[1]);
  return true;
}

// Folds the results of the init call and of each added action into one flag. A failure sticks, so
// runProgram needs to ask only once, after the last action.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }
  void check(int rc) { ok_ = ok_ && rc == 0; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Erases old entries before appending, so the name occurs at most once afterwards; std::nullopt
// stops after erasing. The "=" in the prefix keeps PATH from also matching an entry such as
// PATHS=x.
void setVariable(std::vector<std::string>& environment, const std::string& name,
                 const std::optional<std::string>& value) {
  const std::string prefix = name + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  if (value) environment.push_back(prefix + *value);
}

// "NAME=" yields an empty string and an absent name std::nullopt; childEnvironment treats the two
// alike.
std::optional<std::string> currentValue(const std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& entry : environment) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  // Distinct statuses for sanitizer reports; options given by the caller come later and win.
  for (const auto& [name, code] : {std::pair<std::string, std::string>{"ASAN_OPTIONS", "86"},
                                   std::pair<std::string, std::string>{"UBSAN_OPTIONS", "87"}}) {
    // Existing options stay in front: "detect_leaks=0" becomes "detect_leaks=0:exitcode=86", while
    // an unset or empty variable becomes just "exitcode=86".
    const std::optional<std::string> old = currentValue(environment, name);
    setVariable(environment, name, (old && !old->empty() ? *old + ":" : std::string()) + "exitcode=" + code);
  }
  // This replaces the whole variable, so a caller that sets ASAN_OPTIONS loses the exit code added
  // above unless it repeats it, as runToolUnderStrace does.
  for (const auto& [name, value] : options.environment) setVariable(environment, name, value);
  return environment;
}

// The result points into texts, which must outlive it and stay unmodified. The closing null marks
// the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Gives directories back the owner's rights so everything below can be removed.

}  // namespace

std::string toolPath() { return BRAKMOR_BINARY; }

RunResult runTool(const std::vector<std::string>& arguments, const RunOptions& options) {
  return runProgram(toolPath(), arguments, options);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments, const RunOptions& options) {
  RunResult result;
  Pipe out;
  Pipe err;
  if (!makePipe(out) || !makePipe(err)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  SpawnActions actions;
  // The child performs these in the order they are added. The copies dup2 makes are not
  // close-on-exec, so they survive the exec while the pipe's original ends close.
  actions.check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  actions.check(posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO));
  actions.check(posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO));
  // The program is executed after this change of directory, so a relative program path would be
  // looked up from there.
  if (!options.workingDirectory.empty()) {
    actions.check(posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory.c_str()));
  }
  if (!actions.ok()) {
    ADD_FAILURE() << "posix_spawn_file_actions failed";
    return result;
  }

  std::vector<std::string> argumentTexts = {program};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentTexts = childEnvironment(options);
  std::vector<char*> argv = pointers(argumentTexts);
  std::vector<char*> envp = pointers(environmentTexts);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned) below.
  const int spawned = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << program << " (in " << options.workingDirectory
                  << "): " << std::strerror(spawned);
    return result;
  }
  // While the parent still holds a write end, read never reports end of file, and the loop below
  // would run into the timeout.
  out.write.reset();
  err.write.reset();
  if (options.started) options.started(static_cast<int>(pid));

  // Read both pipes until both are closed, so neither can fill up and stall the program.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Index 0 is standard output and 1 standard error, in both arrays.
  UniqueFd* sources[] = {&out.read, &err.read};
  std::string* sinks[] = {&result.out, &result.err};
  for (;;) {
    pollfd fds[2];
    int indexOf[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      // Finished streams are left out, so poll slots and stream indexes can differ: once standard
      // output is closed, slot 0 holds standard error and indexOf[0] is 1.
      if (sources[i]->get() < 0) continue;
      fds[count] = pollfd{sources[i]->get(), POLLIN, 0};
      indexOf[count++] = i;
    }
    if (count == 0) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The loop ends when the pipes close, not when the program exits, so a descendant that keeps a
    // pipe open can also lead here. Output read so far is kept.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    if (options.killWhen && !result.killed && options.killWhen()) {
      ::kill(pid, SIGKILL);
      result.killed = true;  // the pipes close as the program dies
    }
    // A pending killWhen is asked again after 2 ms at the latest, otherwise poll may sleep for a
    // second. The time left caps both: with 300 ms to go, it waits 300.
    const int64_t wait = options.killWhen && !result.killed ? 2 : 1000;
    const int ready = ::poll(fds, count, static_cast<int>(std::min<int64_t>(left.count(), wait)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      ::kill(pid, SIGKILL);
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read returning 0 is what ends the stream.
      if (fds[k].revents == 0) continue;
      const int i = indexOf[k];
      char buffer[65536];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file or a lasting error finishes the stream; after EINTR or EAGAIN it is polled
        // again.
        sources[i]->reset();
      }
    }
  }

  int status = 0;
  // Each way out of the loop passes here, so a killed program is reaped too and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return result;
    }
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

RunResult runToolUnderStrace(const std::vector<std::string>& straceArguments, const std::vector<std::string>& arguments,
                             RunOptions options) {
  std::string strace;
  const char* path = ::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  // Takes the first directory with an executable strace. For "/usr/bin:/bin" it tries
  // /usr/bin/strace, drops nine characters and tries /bin/strace; with no colon left, the
  // remainder is emptied and the loop ends.
  while (strace.empty() && !directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::string candidate = std::string(directories.substr(0, colon)) + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) strace = candidate;
    directories.remove_prefix(colon == std::string_view::npos ? directories.size() : colon + 1);
  }
  if (strace.empty()) {
    ADD_FAILURE() << "strace is needed for this test and is not on PATH (Debian package strace)";
    return RunResult{};
  }
  const char* asan = ::getenv("ASAN_OPTIONS");
  // Appended last, so it overrides an ASAN_OPTIONS entry already in options.environment. It starts
  // from the test's own value.
  options.environment.emplace_back(
      "ASAN_OPTIONS",
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "detect_leaks=0:exitcode=86");
  std::vector<std::string> all = straceArguments;
  all.push_back(toolPath());
  all.insert(all.end(), arguments.begin(), arguments.end());
  return runProgram(strace, all, options);
}

}  // namespace brakmor::e2e
