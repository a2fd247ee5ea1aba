/*
 * Checks that an error keeps its sentinel or errno code while text is put around it, and that
 * Result and Status hold either success or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brakmor {
namespace {

constexpr Sentinel ErrFirst{"erster fehler"};
constexpr Sentinel ErrSecond{"erster fehler"};  // same text, other identity

TEST(Error, SentinelIdentitySurvivesEveryWrappingAndIsByAddress) {
  // Detail appends, while each Prefixed puts its text and a colon in front, so the last prefix
  // ends up outermost.
  const Error wrapped = Error(ErrFirst).Detail(": mit einzelheiten").Prefixed("aussen").Prefixed("ganz aussen");
  EXPECT_EQ(wrapped.Message(), "ganz aussen: aussen: erster fehler: mit einzelheiten");
  EXPECT_TRUE(wrapped.Is(ErrFirst));
  EXPECT_FALSE(wrapped.Is(ErrSecond));
  // Plain carries text only, so equal wording matches no sentinel.
  EXPECT_FALSE(Error::Plain("erster fehler").Is(ErrFirst));

  const Error middle = Error::FromErrno(EACCES).Wrap("vorne (", ") hinten");
  EXPECT_EQ(middle.Message(), "vorne (permission denied) hinten");
  EXPECT_EQ(middle.Errno(), EACCES);
  EXPECT_TRUE(Error(ErrFirst).Wrap("a ", "").Is(ErrFirst));
}

TEST(Error, FromErrnoKeepsTheCodeAndStartsInLowerCase) {
  const Error e = Error::FromErrno(ENOENT).Prefixed("open /x");
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  // An error that did not come from errno reports 0.
  EXPECT_EQ(Error::Plain("x").Errno(), 0);
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> good = std::string("wert");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, "wert");
  EXPECT_EQ(good->size(), 4u);

  Result<std::string> bad = ErrFirst;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrFirst));

  Status ok = Ok();
  EXPECT_TRUE(ok);
  Status failed = Error::Plain("nein");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "nein");
}

}  // namespace
}  // namespace brakmor
