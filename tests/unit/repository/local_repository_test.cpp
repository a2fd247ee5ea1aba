/*
 * Pins down where a repository keeps its files below its root, and that a handle reads the time
 * from the clock it was given.
 */
#include "repository/local_repository.h"

#include <gtest/gtest.h>

namespace brakmor::repository {
namespace {

TEST(LocalRepository, DerivesItsPathsFromTheRoot) {
  Descriptor d = Descriptor::Defaults();
  d.RepositoryID = "id";
  LocalRepository repo("/srv/repo", d, logging::Logger());
  EXPECT_EQ(repo.RootPath(), "/srv/repo");
  EXPECT_EQ(repo.descriptorPath(), "/srv/repo/format/repository.json");
  EXPECT_EQ(repo.lockPath(), "/srv/repo/repository.lock");
  EXPECT_EQ(repo.catalogPath(), "/srv/repo/indexes/catalog.json");
  EXPECT_EQ(repo.manifestPath("b-1"), "/srv/repo/manifests/b-1.manifest.json");
  EXPECT_EQ(repo.Descriptor().RepositoryID, "id");
  EXPECT_TRUE(repo.ReadOnly());  // no lock taken
}

TEST(LocalRepository, TakesItsTimeFromItsClock) {
  const Instant fixed = Instant::FromUnix(1700000000, 0);
  // The clock is passed as a function, and the lambda holds its own copy of the instant, so now()
  // gives the same value at each call.
  LocalRepository repo("/r", Descriptor::Defaults(), logging::Logger(), DefaultFileSystem(), [fixed] { return fixed; });
  EXPECT_EQ(repo.now(), fixed);
}

}  // namespace
}  // namespace brakmor::repository
