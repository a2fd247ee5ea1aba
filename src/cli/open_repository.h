// Holds the repository a command handler opened and closes it on every way
// out of the handler; the close's own failure is not reported, as a handler's
// result is about its command, not about releasing the lock.
#pragma once

#include <memory>

#include "repository/local_repository.h"

namespace brakmor::cli {

class OpenRepository {
 public:
  explicit OpenRepository(std::unique_ptr<repository::LocalRepository> repository)
      : repository_(std::move(repository)) {}
  ~OpenRepository() {
    if (repository_ != nullptr) (void)repository_->Close();
  }
  OpenRepository(const OpenRepository&) = delete;
  OpenRepository& operator=(const OpenRepository&) = delete;

  repository::LocalRepository& operator*() const { return *repository_; }
  repository::LocalRepository* operator->() const { return repository_.get(); }

 private:
  std::unique_ptr<repository::LocalRepository> repository_;
};

}  // namespace brakmor::cli
