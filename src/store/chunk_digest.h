// Chunk identifiers in binary form, and the two sets that scan and prune keep
// of them. A repository can hold millions of chunks: 32 bytes per digest in
// flat storage, no node per entry, no text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.h"

namespace brakmor::store {

// A chunk identifier is the SHA-256 of the chunk's bytes.
using ChunkDigest = Sha256Digest;

// The digest a valid identifier (64 characters of 0-9, a-f) spells; none for
// any other text.
inline std::optional<ChunkDigest> chunkDigestOf(std::string_view identifier) { return digestFromHex(identifier); }

// Mixes all 32 bytes: identifiers in a manifest are not trusted to be real
// digests, so a prefix alone could be made to collide.
struct ChunkDigestHash {
  std::size_t operator()(const ChunkDigest& digest) const noexcept;
};

// A set of digests kept sorted. Adding appends; repeats are squeezed out
// whenever the unsorted tail outgrows the settled part, so memory stays near
// twice the distinct digests. Queries in ascending order -- a walk over the
// fan-out directories asks in that order -- move a cursor forward at
// amortised constant cost; any other query is a binary search.
class SortedChunkDigests {
 public:
  void add(const ChunkDigest& digest);
  // Must be called after the last add and before contains.
  void settle();
  bool contains(const ChunkDigest& digest) const;
  std::size_t size() const { return digests_.size(); }

 private:
  static constexpr std::size_t kMinimumTail = 4096;
  std::vector<ChunkDigest> digests_;
  std::size_t settled_ = 0;
  mutable std::size_t cursor_ = 0;
};

// An open-addressing map from digest to a small value (a verdict), for lookups
// in no particular order. Values start at 0.
class ChunkDigestTable {
 public:
  struct Slot {
    ChunkDigest digest{};
    bool used = false;
    uint8_t value = 0;
  };

  // The value's slot, and true when the digest was not there before.
  std::pair<uint8_t*, bool> findOrInsert(const ChunkDigest& digest);
  std::size_t size() const { return used_; }
  // Calls f(digest, value) for every entry, in no defined order.
  template <class F>
  void forEach(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.used) f(slot.digest, slot.value);
    }
  }

 private:
  void grow();
  std::vector<Slot> slots_;  // a power of two, at most half of them used
  std::size_t used_ = 0;
};

}  // namespace brakmor::store
