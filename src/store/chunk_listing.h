// What one walk over the chunk tree found, kept for lookups by digest: a
// quick scan answers "is this chunk there?" from it instead of a query per
// chunk, a deep scan opens the files it vouches for without asking their
// type first, and both count the files no manifest references from the
// same walk.
//
// The listing vouches for a chunk only where the file system's listing
// itself named its file a regular file in the chunk's own fan-out folder
// (io::DirectoryEntry::listedRegular). Everything else -- a link, a FIFO,
// a type the listing did not report, a folder it could not read, a chunk
// it did not see -- is the caller's to ask about with a query of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/worker_pool.h"
#include "store/chunk_digest.h"

namespace brakmor::store {

class LocalRepository;

class ChunkListing {
 public:
  // Lists chunks/ once. A folder that cannot be read is passed over (its
  // chunks are then the caller's to ask about) and failure() keeps the first
  // such error; a cancelled walk keeps what it found up to there.
  static ChunkListing take(const Context& ctx, const LocalRepository& repository);
  // The same listing, with the folders walked side by side on pool's
  // workers, sixteen folders right under chunks/ at a time: what they found
  // waits only until their round is done, a small share of the listing.
  static ChunkListing take(const Context& ctx, const LocalRepository& repository, WorkerPool& pool);

  // The walk's error, or none when it saw the whole tree.
  const std::optional<Error>& failure() const { return failure_; }

  struct Reference {
    // The listing vouches for the chunk's file.
    bool vouched = false;
    // The first reference of this digest.
    bool first = false;
    // A byte kept with the digest for the caller's verdict (starting at 0);
    // null when the walk saw no file of that name.
    uint8_t* verdict = nullptr;
  };
  // Marks the digest referenced, so that its files are no orphans.
  Reference reference(const ChunkDigest& digest);

  // Files the walk saw (and could describe) under a valid name that no
  // marked digest spells, wherever in the tree they lie.
  int64_t unreferenced() const;

 private:
  struct Entry {
    ChunkDigest digest{};
    uint8_t flags = 0;
    uint8_t verdict = 0;
  };
  static constexpr uint8_t kVouched = 1;
  static constexpr uint8_t kReferenced = 2;

  void add(const ChunkDigest& digest, bool ownFolder, bool vouched);
  void settle();
  Entry* findPlaced(const ChunkDigest& digest);

  // Files in their own fan-out folder, in ascending order as the walk meets
  // them; a deque, so that a million of them never need one block of twice
  // their size while growing.
  std::deque<Entry> placed_;
  // Where placed_ begins for each value of a digest's first two bytes, and
  // its end last.
  std::vector<uint32_t> firstOfPrefix_;
  // Files anywhere else (or out of order), sorted once the walk is done.
  std::vector<Entry> strays_;
  std::optional<Error> failure_;
};

}  // namespace brakmor::store
