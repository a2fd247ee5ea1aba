// One contender in the lock race of the end-to-end tests: opens a repository
// for writing at a signal and, if it wins, holds the lock until told to let
// go. Usage: lock_contender <repository> <signal directory> <name>
//   writes <signal directory>/ready.<name>, waits for <signal directory>/go,
//   opens; on success prints "offen" and waits for <signal directory>/done,
//   then closes; on failure prints the error message on standard error and
//   ends with status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "logging/logger.h"
#include "store/local_repository.h"

namespace {

bool waitFor(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string repositoryPath = argv[1];
  const std::string signals = argv[2];
  std::ofstream(signals + "/ready." + argv[3]).put('\n');
  if (!waitFor(signals + "/go")) return 3;

  const brakmor::Context ctx;
  auto repo =
      brakmor::store::Open(ctx, repositoryPath, brakmor::store::OpenMode::Exclusive, brakmor::logging::Logger());
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().Message().c_str());
    return 1;
  }
  std::printf("offen\n");
  std::fflush(stdout);
  const bool told = waitFor(signals + "/done");
  if (!(*repo)->Close()) return 4;
  return told ? 0 : 5;
}
