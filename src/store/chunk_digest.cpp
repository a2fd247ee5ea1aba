/*
 * Holds chunk digests in memory in two flat structures. The sorted set collects additions in any
 * order, sorts and deduplicates them in batches, and answers queries after a final settle. The
 * table hashes a digest to a starting slot and probes onward from it.
 */
#include "store/chunk_digest.h"

#include <algorithm>
#include <cstring>

namespace brakmor::store {
namespace {

uint64_t word(const ChunkDigest& digest, std::size_t index) {
  uint64_t w;
  std::memcpy(&w, digest.data() + 8 * index, sizeof w);
  return w;
}

}  // namespace

std::size_t ChunkDigestHash::operator()(const ChunkDigest& digest) const noexcept {
  // Multiply-xorshift over the four words: every byte moves the result.
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < 4; ++i) {
    h ^= word(digest, i);
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h);
}

void SortedChunkDigests::add(const ChunkDigest& digest) {
  digests_.push_back(digest);
  // With nothing settled, the 4097th digest triggers the first pass; if all of them are distinct,
  // the next pass comes at 12291.
  if (digests_.size() > 2 * settled_ + kMinimumTail) settle();
}

void SortedChunkDigests::settle() {
  std::sort(digests_.begin(), digests_.end());
  digests_.erase(std::unique(digests_.begin(), digests_.end()), digests_.end());
  settled_ = digests_.size();
  cursor_ = 0;
}

bool SortedChunkDigests::contains(const ChunkDigest& digest) const {
  const auto begin = digests_.begin();
  // All digests before the cursor are smaller than this one, so a match can only lie at the cursor
  // or after it. Even this const method moves the cursor, so concurrent queries need a lock.
  if (cursor_ == 0 || digests_[cursor_ - 1] < digest) {
    // Not behind the cursor: a few steps forward, then a binary search over
    // what is left in case the query jumped far.
    for (int step = 0; step < 8 && cursor_ < digests_.size() && digests_[cursor_] < digest; ++step) ++cursor_;
    if (cursor_ < digests_.size() && digests_[cursor_] < digest) {
      cursor_ = static_cast<std::size_t>(
          std::lower_bound(begin + static_cast<std::ptrdiff_t>(cursor_), digests_.end(), digest) - begin);
    }
  } else {
    cursor_ = static_cast<std::size_t>(std::lower_bound(begin, digests_.end(), digest) - begin);
  }
  return cursor_ < digests_.size() && digests_[cursor_] == digest;
}

std::pair<uint8_t*, bool> ChunkDigestTable::findOrInsert(const ChunkDigest& digest) {
  // Runs before the lookup, so an empty table has slots before the mask is taken. Growing
  // invalidates value pointers returned earlier, even when the digest is already present.
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = ChunkDigestHash{}(digest)&mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (!slot.used) {
      slot.digest = digest;
      slot.used = true;
      ++used_;
      return {&slot.value, true};
    }
    if (slot.digest == digest) return {&slot.value, false};
  }
}

void ChunkDigestTable::grow() {
  std::vector<Slot> old(std::max<std::size_t>(1024, 2 * slots_.size()));
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  // The old digests are distinct, so a free slot is all each one needs.
  for (const Slot& slot : old) {
    if (!slot.used) continue;
    std::size_t at = ChunkDigestHash{}(slot.digest) & mask;
    while (slots_[at].used) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace brakmor::store
