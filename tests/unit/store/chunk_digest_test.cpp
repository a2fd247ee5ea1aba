// The binary chunk digests and the two sets scan and prune keep of them,
// checked against the standard containers on random and adversarial input.
#include "store/chunk_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace brakmor::store {
namespace {

ChunkDigest randomDigest(std::mt19937_64& random) {
  ChunkDigest digest;
  for (unsigned char& b : digest) b = static_cast<unsigned char>(random());
  return digest;
}

TEST(ChunkDigestOf, EveryByteValueInEveryPlace) {
  const std::string base(64, '0');
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
    for (int b = 0; b < 256; ++b) {
      std::string identifier = base;
      identifier[at] = static_cast<char>(b);
      const bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
      const std::optional<ChunkDigest> digest = chunkDigestOf(identifier);
      ASSERT_EQ(digest.has_value(), hex) << "byte " << b << " at " << at;
      if (!hex) continue;
      const int value = b <= '9' ? b - '0' : b - 'a' + 10;
      EXPECT_EQ((*digest)[at / 2], at % 2 == 0 ? value << 4 : value) << "byte " << b << " at " << at;
    }
  }
}

// Queries in ascending order (the walk's), in descending and random order,
// repeated, before the first and after the last digest, and on an empty set.
TEST(SortedChunkDigests, AnswersLikeAnOrderedSetInAnyQueryOrder) {
  std::mt19937_64 random(7);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{20000}}) {
    SortedChunkDigests set;
    std::set<ChunkDigest> reference;
    std::vector<ChunkDigest> queries;
    for (std::size_t i = 0; i < count; ++i) {
      const ChunkDigest digest = randomDigest(random);
      // Every digest added three times, spread out: repeats are squeezed out.
      for (int repeat = 0; repeat < 3; ++repeat) set.add(digest);
      reference.insert(digest);
      queries.push_back(digest);
      if (i % 3 == 0) queries.push_back(randomDigest(random));  // not in the set
    }
    set.settle();
    ASSERT_EQ(set.size(), reference.size());
    ChunkDigest lowest{};
    ChunkDigest highest;
    highest.fill(0xff);
    queries.push_back(lowest);
    queries.push_back(highest);

    std::vector<ChunkDigest> ascending = queries;
    std::sort(ascending.begin(), ascending.end());
    std::vector<ChunkDigest> descending(ascending.rbegin(), ascending.rend());
    std::vector<ChunkDigest> shuffled = queries;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    std::vector<ChunkDigest> twice;
    for (const ChunkDigest& q : ascending) twice.insert(twice.end(), {q, q});
    for (const auto* order : {&ascending, &descending, &shuffled, &twice, &ascending}) {
      for (const ChunkDigest& q : *order) ASSERT_EQ(set.contains(q), reference.contains(q)) << "of " << count;
    }
  }
}

// Lookups in a table that grows from empty, also for digests that agree in
// every byte but one and for ones that agree in their first 24 bytes.
TEST(ChunkDigestTable, KeepsOneValuePerDigestAcrossGrowth) {
  std::mt19937_64 random(11);
  std::vector<ChunkDigest> digests;
  for (int i = 0; i < 30000; ++i) digests.push_back(randomDigest(random));
  for (int i = 0; i < 256; ++i) {
    ChunkDigest near{};
    near[31] = static_cast<unsigned char>(i);
    digests.push_back(near);
    ChunkDigest alike{};
    alike[0] = static_cast<unsigned char>(i);
    digests.push_back(alike);
  }
  ChunkDigestTable table;
  std::map<ChunkDigest, uint8_t> reference;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    const ChunkDigest& digest = digests[i];
    auto [value, fresh] = table.findOrInsert(digest);
    const auto [it, inserted] = reference.try_emplace(digest, 0);
    ASSERT_EQ(fresh, inserted) << i;
    ASSERT_EQ(*value, it->second) << i;
    *value = it->second = static_cast<uint8_t>(i % 2);
  }
  EXPECT_EQ(table.size(), reference.size());
  std::map<ChunkDigest, uint8_t> listed;
  table.forEach([&](const ChunkDigest& digest, uint8_t value) { listed.emplace(digest, value); });
  EXPECT_EQ(listed, reference);
  for (const ChunkDigest& digest : digests) {
    auto [value, fresh] = table.findOrInsert(digest);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(*value, reference[digest]);
  }
}

}  // namespace
}  // namespace brakmor::store
