/*
 * Runs one table of paths through parentDirectory, baseName and withoutTrailingSeparators. A
 * trailing separator leaves an empty base, so "/a/b//" gives "/a/b", "" and "/a/b", while an empty
 * path has "." as parent and trimmed form.
 */
#include "io/path.h"

#include <gtest/gtest.h>

namespace brakmor::io {
namespace {

TEST(Path, TakesAPathApart) {
  const struct {
    std::string path, parent, base, trimmed;
  } cases[] = {
      {"/a/b", "/a", "b", "/a/b"},   {"/a", "/", "a", "/a"},
      {"a", ".", "a", "a"},          {"a/b.brk", "a", "b.brk", "a/b.brk"},
      {"/a//b", "/a", "b", "/a//b"}, {"/a/b//", "/a/b", "", "/a/b"},
      {"/", "/", "", "/"},           {"", ".", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentDirectory(c.path), c.parent) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(withoutTrailingSeparators(c.path), c.trimmed) << c.path;
  }
}

}  // namespace
}  // namespace brakmor::io
