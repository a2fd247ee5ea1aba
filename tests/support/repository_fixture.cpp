/*
 * Gives tests a repository under root_ together with an in-memory log they can compare. The
 * constructor sets up the log, createRepository makes the repository and keeps its descriptor, and
 * openRepository or handle then yields objects that log to the current sink.
 */
#include "support/repository_fixture.h"

#include <utility>

#include "support/log_text.h"

namespace brakmor::testsupport {

RepositoryFixture::RepositoryFixture(const LogSettings& settings) { restartLog(settings); }

void RepositoryFixture::restartLog(const LogSettings& settings) {
  sink_ = std::make_shared<logging::MemorySink>();
  logger_ = logging::New(sink_, "brakmor-repo", settings.level, settings.format);
}

std::string RepositoryFixture::log() const { return withoutLogTimes(sink_->Contents()); }

logging::Logger RepositoryFixture::repositoryLogger() const { return logging::WithComponent(logger_, "repository"); }

void RepositoryFixture::createRepository(const store::CreateOptions& options) {
  auto created = store::Create(ctx_, root_, logging::Logger(), options);
  // ASSERT_TRUE leaves only this function, so the calling test runs on with descriptor_ unchanged.
  ASSERT_TRUE(created) << created.error().Message();
  descriptor_ = (*created)->Descriptor();
  ASSERT_TRUE((*created)->Close());
}

std::unique_ptr<store::LocalRepository> RepositoryFixture::openRepository(store::OpenMode mode, io::FileSystem& fs) {
  auto opened = store::Open(ctx_, root_, mode, logger_, fs);
  // EXPECT_TRUE, because ASSERT_TRUE cannot return from a function with a result; the caller gets
  // null on failure.
  EXPECT_TRUE(opened) << opened.error().Message();
  return opened ? std::move(*opened) : nullptr;
}

std::unique_ptr<store::LocalRepository> RepositoryFixture::handle(const store::Descriptor& descriptor,
                                                                  store::LocalRepository::TimeSource clock) {
  // Constructs directly instead of through store::Open, so the caller chooses descriptor and
  // clock.
  return std::make_unique<store::LocalRepository>(root_, descriptor, repositoryLogger(), fs_, std::move(clock));
}

}  // namespace brakmor::testsupport
