// The repository a command works on: its --path parsed, opened in the mode
// the command needs, and closed on every way out of the handler. The close's
// own failure is not reported, as a handler's result is about its command,
// not about releasing the lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "logging/logger.h"
#include "store/local_repository.h"

namespace brakmor::cli {

class OpenRepository {
 public:
  explicit OpenRepository(std::unique_ptr<store::LocalRepository> repository) : repository_(std::move(repository)) {}
  ~OpenRepository() {
    if (repository_ != nullptr) (void)repository_->Close();
  }
  OpenRepository(OpenRepository&& other) noexcept = default;
  OpenRepository& operator=(OpenRepository&&) = delete;
  OpenRepository(const OpenRepository&) = delete;
  OpenRepository& operator=(const OpenRepository&) = delete;

  store::LocalRepository& operator*() const { return *repository_; }
  store::LocalRepository* operator->() const { return repository_.get(); }

 private:
  std::unique_ptr<store::LocalRepository> repository_;
};

// Opens the repository at path (as the user gave it) for the running command.
Result<OpenRepository> openRepository(const std::string& path, store::OpenMode mode, const logging::Logger& logger);

// Parses the command's flags (--path and whatever registerFlags adds), then
// opens the repository --path names.
Result<OpenRepository> openRepositoryFromFlags(std::string_view commandWord, Arguments arguments,
                                               OutputWriter& errorOutput, store::OpenMode mode,
                                               const logging::Logger& logger,
                                               const std::function<void(FlagSet&)>& registerFlags = nullptr);

// The threads a command may hash and write on: BRAKMOR_REPO_WORKERS when set
// and not empty (a number from 1 to kMostWorkers; anything else is refused),
// otherwise the processors this process may run on.
inline constexpr unsigned kMostWorkers = 1024;
Result<unsigned> commandWorkers();

}  // namespace brakmor::cli
