// The hash taken on a thread of its own: whatever the sizes of the pieces
// and the budget, it is the hash of everything given in order, it goes on
// from a hash already begun, and it never waits for ever.
#include "base/sha256_behind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brakmor {
namespace {

std::string pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

TEST(Sha256Behind, HashesEveryPieceInOrderWhateverTheSizesAndTheBudget) {
  // Sizes around the gathering bound (16 KiB) and pieces larger than the
  // budget, which must still pass when nothing else waits.
  const std::vector<std::size_t> sizes = {1, 0, 3, 16383, 16384, 16385, 5, 200000, 1, 1, 70000, 2, 16383, 16383};
  for (const std::size_t budget : {std::size_t{1}, std::size_t{20000}, std::size_t{1} << 24}) {
    for (const bool owned : {false, true}) {
      SCOPED_TRACE(std::to_string(budget) + (owned ? " owned" : " viewed"));
      Sha256Behind behind(Sha256(), budget);
      std::string all;
      char seed = 'a';
      for (const std::size_t size : sizes) {
        std::string piece = pattern(size, seed++);
        all += piece;
        if (owned && size % 2 == 1) {
          behind.Add(std::move(piece));
        } else {
          behind.Add(std::string_view(piece));
        }
      }
      EXPECT_EQ(toHex(behind.Finish()), sha256Hex(all));
      // Afresh after Finish, as Sha256 is.
      EXPECT_EQ(toHex(behind.Finish()), sha256Hex(""));
      behind.Add(std::string_view("abc"));
      EXPECT_EQ(toHex(behind.Finish()), sha256Hex("abc"));
    }
  }
}

TEST(Sha256Behind, GoesOnFromAHashBegunAndStopsWithPiecesStillWaiting) {
  Sha256 started;
  started.Update("ab");
  Sha256Behind behind(std::move(started), 1024);
  behind.Add(std::string_view("c"));
  EXPECT_EQ(toHex(behind.Finish()), sha256Hex("abc"));
  {
    // Destroyed without Finish, many pieces given: no wait for ever.
    Sha256Behind dropped(Sha256(), 1 << 20);
    for (int i = 0; i < 64; ++i) dropped.Add(pattern(100000, static_cast<char>(i)));
  }
}

}  // namespace
}  // namespace brakmor
