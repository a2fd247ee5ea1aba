#include "store/chunk_listing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/worker_pool.h"
#include "store/chunk_store.h"
#include "store/local_repository.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FsListings;
using io::FsOp;
using testsupport::chunkFile;
using testsupport::storeChunk;
using testsupport::writeFile;

namespace stdfs = std::filesystem;

ChunkDigest digestOf(std::string_view bytes) { return *chunkDigestOf(computeChunkIdentifier(bytes)); }

class ChunkListingTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(createRepository());
    // In its place; and a copy of it astray.
    storeChunk(root_, "da");
    stdfs::create_directories(root_ + "/chunks/zz");
    writeFile(root_ + "/chunks/zz/" + computeChunkIdentifier("da"), "da");
    // Only astray.
    writeFile(root_ + "/chunks/zz/" + computeChunkIdentifier("fort"), "fort");
    // A link in a chunk's place.
    const std::string link = chunkFile(root_, computeChunkIdentifier("link"));
    stdfs::create_directories(stdfs::path(link).parent_path());
    stdfs::create_symlink(chunkFile(root_, computeChunkIdentifier("da")), link);
    // A regular file in the folder of another prefix.
    daFolder_ = stdfs::path(chunkFile(root_, computeChunkIdentifier("da"))).parent_path().string();
    writeFile(daFolder_ + "/" + computeChunkIdentifier("falsch"), "falsch");
  }

  ChunkListing take(FsListings listings) {
    fs_.ListWith(listings);
    repo_ = handle(descriptor_);
    return ChunkListing::take(ctx_, *repo_);
  }

  std::string daFolder_;
  std::unique_ptr<LocalRepository> repo_;
};

TEST_F(ChunkListingTest, VouchesOnlyForARegularFileInItsOwnFolderAndCountsEveryCopy) {
  ChunkListing listing = take(FsListings::kForwarded);
  EXPECT_FALSE(listing.failure());
  EXPECT_EQ(listing.unreferenced(), 5);

  const ChunkListing::Reference da = listing.reference(digestOf("da"));
  EXPECT_TRUE(da.vouched);
  EXPECT_TRUE(da.first);
  EXPECT_EQ(listing.unreferenced(), 3);  // both copies are used now
  EXPECT_FALSE(listing.reference(digestOf("da")).first);

  // Seen but not vouched for: the verdict byte is kept for the caller.
  for (const char* name : {"fort", "link", "falsch"}) {
    SCOPED_TRACE(name);
    const ChunkListing::Reference first = listing.reference(digestOf(name));
    EXPECT_FALSE(first.vouched);
    EXPECT_TRUE(first.first);
    ASSERT_NE(first.verdict, nullptr);
    EXPECT_EQ(*first.verdict, 0);
    *first.verdict = 1;
    const ChunkListing::Reference second = listing.reference(digestOf(name));
    EXPECT_FALSE(second.first);
    EXPECT_EQ(second.verdict, first.verdict);
    EXPECT_EQ(*second.verdict, 1);
  }
  EXPECT_EQ(listing.unreferenced(), 0);

  const ChunkListing::Reference nowhere = listing.reference(digestOf("nirgends"));
  EXPECT_FALSE(nowhere.vouched);
  EXPECT_EQ(nowhere.verdict, nullptr);
}

TEST_F(ChunkListingTest, WithoutAVouchingListingEveryFileIsTheCallersToAskAbout) {
  for (const FsListings listings : {FsListings::kComposed, FsListings::kUntyped}) {
    ChunkListing listing = take(listings);
    EXPECT_EQ(listing.unreferenced(), 5);
    const ChunkListing::Reference da = listing.reference(digestOf("da"));
    EXPECT_FALSE(da.vouched);
    EXPECT_TRUE(da.first);
    EXPECT_NE(da.verdict, nullptr);
  }
}

// The first folder that cannot be read is the failure; the walk goes on
// past it, so the rest of the tree still counts.
TEST_F(ChunkListingTest, AFolderThatCannotBeReadIsPassedOverAndNamed) {
  fs_.FailPath(FsOp::kListDirectory, daFolder_, EACCES);
  ChunkListing listing = take(FsListings::kForwarded);
  ASSERT_TRUE(listing.failure());
  EXPECT_EQ(listing.failure()->Message(),
            "das chunk-verzeichnis konnte nicht gelesen werden: readdir " + daFolder_ + ": permission denied");
  EXPECT_EQ(listing.unreferenced(), 3);  // the link, and both astray
  EXPECT_FALSE(listing.reference(digestOf("da")).vouched);
  EXPECT_NE(listing.reference(digestOf("fort")).verdict, nullptr);

  // Stopped, it keeps what it found up to there.
  ctx_.Cancel();
  ChunkListing stopped = take(FsListings::kForwarded);
  ASSERT_TRUE(stopped.failure());
  EXPECT_TRUE(stopped.failure()->Is(ErrCanceled));
}

// What a listing says of each of names, and of the whole tree.
std::vector<std::string> described(ChunkListing& listing, const std::vector<std::string>& names) {
  std::vector<std::string> said;
  said.push_back(listing.failure() ? listing.failure()->Message() : "no failure");
  said.push_back(std::to_string(listing.unreferenced()));
  for (const std::string& name : names) {
    const ChunkListing::Reference reference = listing.reference(digestOf(name));
    said.push_back(name + (reference.vouched ? " vouched" : "") + (reference.first ? " first" : "") +
                   (reference.verdict != nullptr ? " seen" : ""));
  }
  said.push_back(std::to_string(listing.unreferenced()));
  return said;
}

// Walked on workers, folder by folder, the listing is the one walk's: the
// same files vouched for, seen and counted, the same first failure.
TEST_F(ChunkListingTest, AListingOnWorkersIsTheOneWalksListing) {
  std::vector<std::string> names = {"da", "fort", "link", "falsch", "nirgends", "oben"};
  for (int i = 0; i < 60; ++i) {
    names.push_back("chunk " + std::to_string(i));
    storeChunk(root_, names.back());
  }
  // Right in chunks/, and a copy of a used chunk deep astray.
  writeFile(root_ + "/chunks/" + computeChunkIdentifier("oben"), "oben");
  stdfs::create_directories(root_ + "/chunks/zz/tief/er");
  writeFile(root_ + "/chunks/zz/tief/er/" + computeChunkIdentifier("chunk 7"), "chunk 7");
  // Only every other name is referenced: the rest stay orphans.
  std::vector<std::string> referenced;
  for (std::size_t i = 0; i < names.size(); i += 2) referenced.push_back(names[i]);
  const std::string later = stdfs::path(chunkFile(root_, computeChunkIdentifier("chunk 40"))).parent_path().string();

  struct Case {
    const char* name;
    std::vector<std::string> unreadable;
  };
  for (const Case& c : {Case{"whole tree", {}}, Case{"two folders unreadable", {later, daFolder_}}}) {
    SCOPED_TRACE(c.name);
    fs_.ClearFaults();
    for (const std::string& folder : c.unreadable) fs_.FailPath(FsOp::kListDirectory, folder, EACCES);
    for (const FsListings listings : {FsListings::kForwarded, FsListings::kComposed, FsListings::kUntyped}) {
      ChunkListing one = take(listings);
      const std::vector<std::string> expected = described(one, referenced);
      for (const unsigned workers : {1U, 2U, 5U}) {
        SCOPED_TRACE(workers);
        WorkerPool pool(workers);
        ChunkListing pooled = ChunkListing::take(ctx_, *repo_, pool);
        EXPECT_EQ(described(pooled, referenced), expected);
      }
    }
  }
  // The reference of a whole tree, vouched for where it is regular in place.
  fs_.ClearFaults();
  ChunkListing one = take(FsListings::kForwarded);
  const std::vector<std::string> said = described(one, {"da", "oben"});
  EXPECT_EQ(said, (std::vector<std::string>{"no failure", "67", "da vouched first seen", "oben first seen", "64"}));

  // Stopped, the listing on workers says so too.
  ctx_.Cancel();
  WorkerPool pool(3);
  ChunkListing stopped = ChunkListing::take(ctx_, *repo_, pool);
  ASSERT_TRUE(stopped.failure());
  EXPECT_TRUE(stopped.failure()->Is(ErrCanceled));
}

}  // namespace
}  // namespace brakmor::store
