/*
 * Checks with tables of inputs and expected results which backup identifiers are allowed and how
 * paths are joined and cleaned. The cases are plain strings, so no files have to be set up for
 * them.
 */
#include "store/layout.h"

#include <gtest/gtest.h>

namespace brakmor::store {
namespace {

// The order is empty, path syntax, length, other characters. 68 letters plus ".." count as
// forbidden although they are too long, while 65 letters plus a blank count as too long although a
// blank is forbidden. The limit is 64 characters: 64 pass, 65 do not.
TEST(BackupIdentifier, RulesApplyInTheirOrder) {
  const std::string empty = std::string(ErrInvalidBackupIdentifier.message) + ": die kennung ist leer";
  const std::string forbidden =
      std::string(ErrInvalidBackupIdentifier.message) + ": die kennung enthält unzulässige zeichen";
  const std::string tooLong = std::string(ErrInvalidBackupIdentifier.message) + ": die kennung ist zu lang";
  struct Case {
    std::string id;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"b-2024_03-07", ""},
      {std::string(64, 'a'), ""},
      {"Z9", ""},
      {"", empty},
      {std::string(65, 'a'), tooLong},
      {"a/b", forbidden},
      {"a\\b", forbidden},
      {"..", forbidden},
      {"a..b", forbidden},
      {"a.b", forbidden},
      {"b\xc3\xbcro", forbidden},
      {"mit blank", forbidden},
      {"a\xff", forbidden},
      {std::string(68, 'a') + "..", forbidden},  // path syntax is reported before the length
      {std::string(65, 'a') + " ", tooLong},
  };
  for (const Case& c : cases) {
    const Status status = validateBackupIdentifier(c.id);
    if (c.message.empty()) {
      EXPECT_TRUE(status) << c.id;
      continue;
    }
    ASSERT_FALSE(status) << c.id;
    EXPECT_EQ(status.error().Message(), c.message) << c.id;
    EXPECT_TRUE(status.error().Is(ErrInvalidBackupIdentifier));
  }
}

TEST(Layout, JoinsWithOneSeparator) {
  // Accepts more than two parts. A separator is added only where the left side is not empty and
  // does not already end in one.
  EXPECT_EQ(joinPath("/r", "format", "repository.json"), "/r/format/repository.json");
  EXPECT_EQ(joinPath("/", "repository.lock"), "/repository.lock");
  EXPECT_EQ(joinPath("", "repository.lock"), "repository.lock");  // not the file system root
  EXPECT_EQ(joinPath("rel/", "a"), "rel/a");
}

// Works on the text alone, so the paths need not exist. A ".." removes the name before it, is
// dropped at the root, and stays at the front of a relative path: in a/../.. the first cancels a
// and the second remains.
TEST(Layout, CleansPathsLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"../a/./b", "../a/b"},
      {"a/b/..", "a"},
      {"/srv/repo", "/srv/repo"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace brakmor::store
