#include "store/chunk_listing.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/local_repository.h"

namespace brakmor::store {
namespace {

constexpr std::size_t kPrefixes = 65536;

// Bytes 0x01 and 0x02 give 258; the value grows with the digest order, so equal prefixes lie side
// by side in placed_.
std::size_t prefixOf(const ChunkDigest& digest) { return std::size_t{digest[0]} << 8 | digest[1]; }

// The first four characters of the names that belong into directory when it
// is a fan-out folder (chunks/xx/yy), empty otherwise.
std::string fanoutPrefix(std::string_view chunksRoot, std::string_view directory) {
  constexpr std::size_t kTail = 6;  // "/xx/yy" after the root
  if (directory.size() != chunksRoot.size() + kTail || !directory.starts_with(chunksRoot)) return {};
  const std::string_view tail = directory.substr(chunksRoot.size());
  if (tail[0] != '/' || tail[3] != '/') return {};
  // A directory ending in /ab/cd yields abcd.
  return std::string{tail[1], tail[2], tail[4], tail[5]};
}

// One file the walk found, as the listing keeps it.
struct Found {
  ChunkDigest digest;
  bool own;
  bool vouched;
};

// Makes what the listing keeps of the walk's entries, one walk (or part of
// one) at a time.
class EntryReader {
 public:
  EntryReader(io::FileSystem& fs, const std::string& chunksRoot) : fs_(fs), chunksRoot_(chunksRoot) {}

  // None when the entry could not be described.
  std::optional<Found> read(const std::string& directory, const io::DirectoryEntry& entry) {
    // Only what the walk over the chunk tree could describe counts, as when
    // it asks each file's size: a file the listing vouches for could be, one
    // with a size was; anything else is asked.
    if (!entry.listedRegular && !entry.size && !fs_.StatNoFollow(joinPath(directory, entry.name))) return std::nullopt;
    if (directory != lastDirectory_) {
      lastDirectory_ = directory;
      ownPrefix_ = fanoutPrefix(chunksRoot_, directory);
    }
    const bool own = !ownPrefix_.empty() && std::string_view(entry.name).substr(0, 4) == ownPrefix_;
    return Found{*chunkDigestOf(entry.name), own, own && entry.listedRegular};
  }

 private:
  io::FileSystem& fs_;
  const std::string& chunksRoot_;
  std::string lastDirectory_;
  std::string ownPrefix_;  // of lastDirectory_
};

// Folders right under chunks/ walked per round (more only where there are
// more workers): a sixteenth of a full tree's 256, so what a round found
// and waits with is a small share of the listing, whatever the workers.
constexpr std::size_t kFoldersPerRound = 16;

}  // namespace

ChunkListing ChunkListing::take(const Context& ctx, const LocalRepository& repository) {
  ChunkListing listing;
  const std::string chunksRoot = joinPath(repository.RootPath(), kChunksDirectory);
  EntryReader reader(repository.fileSystem(), chunksRoot);
  Status walked = listChunks(ctx, repository, [&](const std::string& directory, const io::DirectoryEntry& entry) {
    if (const std::optional<Found> found = reader.read(directory, entry)) {
      listing.add(found->digest, found->own, found->vouched);
    }
    return Ok();
  });
  if (!walked) listing.failure_ = walked.error();
  listing.settle();
  return listing;
}

ChunkListing ChunkListing::take(const Context& ctx, const LocalRepository& repository, WorkerPool& pool) {
  if (pool.size() <= 1) return take(ctx, repository);
  ChunkListing listing;
  const std::string chunksRoot = joinPath(repository.RootPath(), kChunksDirectory);
  io::FileSystem& fs = repository.fileSystem();
  EntryReader rootReader(fs, chunksRoot);
  // The parts of the current round, each filled by its own job.
  struct Part {
    EntryReader reader;
    std::vector<Found> found;
  };
  std::vector<Part> round;
  std::size_t roundBegin = 0;
  const ChunkPartVisitor visit = [&](std::size_t part, const std::string& directory, const io::DirectoryEntry& entry) {
    if (part == 0) {
      if (const std::optional<Found> found = rootReader.read(directory, entry)) {
        listing.add(found->digest, found->own, found->vouched);
      }
      return Ok();
    }
    Part& mine = round[part - roundBegin];
    if (const std::optional<Found> found = mine.reader.read(directory, entry)) mine.found.push_back(*found);
    return Ok();
  };
  const ChunkPartRunner run = [&](std::size_t begin, std::size_t end, const std::function<void(std::size_t)>& job) {
    const std::size_t perRound = std::max<std::size_t>(kFoldersPerRound, pool.size());
    for (std::size_t first = begin; first < end; first += perRound) {
      const std::size_t last = std::min(end, first + perRound);
      round.clear();
      for (std::size_t part = first; part < last; ++part) round.push_back(Part{EntryReader(fs, chunksRoot), {}});
      roundBegin = first;
      pool.Run(last - first, [&](std::size_t i, unsigned) { job(first + i); });
      // In walk order, as the one walk adds them.
      for (const Part& part : round) {
        for (const Found& found : part.found) listing.add(found.digest, found.own, found.vouched);
      }
      round.clear();
    }
  };
  Status walked = listChunks(ctx, repository, run, visit);
  if (!walked) listing.failure_ = walked.error();
  listing.settle();
  return listing;
}

void ChunkListing::add(const ChunkDigest& digest, bool ownFolder, bool vouched) {
  const Entry entry{digest, static_cast<uint8_t>(vouched ? kVouched : 0), 0};
  // Only a strictly greater digest is appended, which keeps placed_ sorted and free of repeats for
  // the binary search. An own-folder file met out of order becomes a stray and is then not
  // reported as vouched.
  if (ownFolder && (placed_.empty() || placed_.back().digest < digest)) {
    placed_.push_back(entry);
  } else {
    strays_.push_back(entry);
  }
}

void ChunkListing::settle() {
  strays_.shrink_to_fit();
  std::sort(strays_.begin(), strays_.end(), [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
  firstOfPrefix_.assign(kPrefixes + 1, 0);
  // Counts go one place up, so the running sum turns them into start offsets. Two files of prefix
  // 0 and one of prefix 2 give 0, 2, 2, 3: prefix 1 is empty and prefix 2 covers index 2 alone.
  for (const Entry& entry : placed_) ++firstOfPrefix_[prefixOf(entry.digest) + 1];
  for (std::size_t i = 1; i <= kPrefixes; ++i) firstOfPrefix_[i] += firstOfPrefix_[i - 1];
}

ChunkListing::Entry* ChunkListing::findPlaced(const ChunkDigest& digest) {
  if (placed_.empty()) return nullptr;
  const std::size_t prefix = prefixOf(digest);
  const auto begin = placed_.begin() + firstOfPrefix_[prefix];
  const auto end = placed_.begin() + firstOfPrefix_[prefix + 1];
  const auto at =
      std::lower_bound(begin, end, digest, [](const Entry& e, const ChunkDigest& d) { return e.digest < d; });
  return at != end && at->digest == digest ? &*at : nullptr;
}

// Marks every copy of the digest, while the verdict byte comes from the placed file or, without
// one, from the first stray. A digest the walk did not see gets the defaults on each call, so
// first stays false.
ChunkListing::Reference ChunkListing::reference(const ChunkDigest& digest) {
  Reference found;
  Entry* placed = findPlaced(digest);
  Entry* first = placed;
  if (placed != nullptr) {
    found.vouched = (placed->flags & kVouched) != 0;
    found.first = (placed->flags & kReferenced) == 0;
    placed->flags |= kReferenced;
  }
  const auto lessThan = [](const Entry& e, const ChunkDigest& d) { return e.digest < d; };
  for (auto at = std::lower_bound(strays_.begin(), strays_.end(), digest, lessThan);
       at != strays_.end() && at->digest == digest; ++at) {
    if (first == nullptr) {
      first = &*at;
      found.first = (at->flags & kReferenced) == 0;
    }
    at->flags |= kReferenced;
  }
  if (first != nullptr) found.verdict = &first->verdict;
  return found;
}

// Counts files, not digests: two unmarked copies add two.
int64_t ChunkListing::unreferenced() const {
  const auto orphan = [](const Entry& e) { return (e.flags & kReferenced) == 0; };
  return std::count_if(placed_.begin(), placed_.end(), orphan) + std::count_if(strays_.begin(), strays_.end(), orphan);
}

}  // namespace brakmor::store
