/*
 * Checks hashing in one call and in pieces against known digests and each other, and that the hex
 * parser takes back what toHex writes but no variant of it.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brakmor {
namespace {

// Digests from FIPS 180-4 examples and sha256sum.
TEST(Sha256, OneShotAndIncrementalAgree) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Sha256 running;
  running.Update("a");
  // An empty piece must leave the running hash unchanged.
  running.Update("");
  running.Update("bc");
  EXPECT_EQ(toHex(running.Finish()), sha256Hex("abc"));
  running.Update("abc");  // starts afresh after Finish
  EXPECT_EQ(toHex(running.Finish()), sha256Hex("abc"));
}

TEST(Sha256, HexTextReadsBackOnlyInTheFormToHexWrites) {
  const std::string text = sha256Hex("abc");
  const std::optional<Sha256Digest> digest = digestFromHex(text);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256("abc"));
  EXPECT_EQ(toHex(*digest), text);

  std::string upper = text;
  upper[1] = 'A';  // 'a' in the text's second place
  // Guards the line above: only if an 'a' stood there do the texts differ in case alone.
  ASSERT_EQ(text[1], 'a');
  // Covers wrong case, 63 and 65 characters, a letter beyond f, a NUL byte in the last place and
  // no text at all.
  for (const std::string& invalid :
       {upper, text.substr(1), text + "0", std::string(63, '0') + "g", std::string(63, '0') + '\0', std::string()}) {
    EXPECT_FALSE(digestFromHex(invalid)) << invalid;
  }
}

}  // namespace
}  // namespace brakmor
