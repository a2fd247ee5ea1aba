#include "base/sha256.h"

#include <gtest/gtest.h>

namespace brakmor {
namespace {

// Digests from FIPS 180-4 examples and sha256sum.
TEST(Sha256, OneShotAndIncrementalAgree) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Sha256 running;
  running.Update("a");
  running.Update("");
  running.Update("bc");
  EXPECT_EQ(toHex(running.Finish()), sha256Hex("abc"));
  running.Update("abc");  // starts afresh after Finish
  EXPECT_EQ(toHex(running.Finish()), sha256Hex("abc"));
}

}  // namespace
}  // namespace brakmor
