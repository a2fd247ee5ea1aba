// The common ground of tests that work on a repository directory: a fresh
// directory, the fault-injecting seam over the real file system, a context,
// and a logger whose records the test reads back.
//
// The directory starts empty. createRepository() makes a repository there as
// the program does; handle() gives a handle on whatever lies there without
// Create or Open, which is enough for tests that lay out the files
// themselves. Derived fixtures add what their subsystem needs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/instant.h"
#include "io/file_system.h"
#include "logging/logger.h"
#include "store/descriptor.h"
#include "store/local_repository.h"
#include "support/faulty_file_system.h"
#include "support/scratch.h"

namespace brakmor::testsupport {

// How the fixture's logger writes. Everything, as text, unless a test only
// wants to see warnings or records of another form.
struct LogSettings {
  std::string level = "debug";
  std::string format = "text";
};

class RepositoryFixture : public ::testing::Test {
 protected:
  explicit RepositoryFixture(const LogSettings& settings = {});

  // A new sink and a logger writing to it, for tests that look at the
  // records of one step only.
  void restartLog(const LogSettings& settings = {});
  // The records since the log was (re)started, without their times.
  std::string log() const;
  // The logger as Create and Open hand it to the handle they make.
  logging::Logger repositoryLogger() const;

  // Makes a repository at root_ through the real file system, without
  // logging, releases its lock and keeps its descriptor in descriptor_.
  void createRepository(const store::CreateOptions& options = {});
  // Open on root_ with the fixture's logger; a test failure and nullptr when
  // it fails.
  std::unique_ptr<store::LocalRepository> openRepository(store::OpenMode mode,
                                                         io::FileSystem& fs = io::DefaultFileSystem());
  // A handle on root_ over fs_, made as Open makes it but without reading the
  // descriptor or taking the lock.
  std::unique_ptr<store::LocalRepository> handle(const store::Descriptor& descriptor,
                                                 store::LocalRepository::TimeSource clock = &Instant::NowUtc);

  Context ctx_;
  TemporaryDirectory dir_;
  const std::string root_ = dir_.path();
  io::FaultyFileSystem fs_;
  store::Descriptor descriptor_;
  std::shared_ptr<logging::MemorySink> sink_;
  logging::Logger logger_;
};

}  // namespace brakmor::testsupport
