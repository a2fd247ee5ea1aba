// ChunkBatch: which file systems a batch flushes when the chunk tree spans
// several (chunks/ or a fan-out folder mounted from another device, a FUSE
// mount among them), what it does with a non-file in a chunk's place, and the
// folders it takes away again when their chunks are never stored.
//
// The devices come from a seam that answers Stat with a device of its own
// for every path under a chosen folder, as a mount point there would; the
// calls are recorded by the fault-injecting seam below it and checked for
// durability in the way an strace log would be.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "io/path.h"
#include "store/chunk_store.h"
#include "store/local_repository.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FsCall;
using io::FsOp;
using testsupport::chunkFile;
using testsupport::readFile;

namespace stdfs = std::filesystem;

// Answers Stat and StatNoFollow with the device of the deepest folder
// "mounted" above the path, and VolumeFlushIsDurable with that mount's
// setting; everything else goes to the recording seam unchanged.
class SplitVolumes final : public io::FileSystem {
 public:
  explicit SplitVolumes(io::FaultyFileSystem& inner) : inner_(inner) {}

  void Mount(const std::string& folder, uint64_t device, bool durable) { mounts_[folder] = {device, durable}; }
  void UnmountAll() { mounts_.clear(); }
  // The device a path lies on as the seam reports it; the real one outside
  // every mount.
  uint64_t DeviceOf(const std::string& path) const {
    if (const Mounted* mount = mountOf(path)) return mount->device;
    struct stat st {};
    std::string existing = path;
    while (::stat(existing.c_str(), &st) != 0 && existing != "/") existing = io::parentDirectory(existing);
    return static_cast<uint64_t>(st.st_dev);
  }

  Result<std::unique_ptr<io::File>> OpenForReading(const std::string& path) override {
    return inner_.OpenForReading(path);
  }
  Result<std::unique_ptr<io::File>> OpenRegularForReading(const std::string& path) override {
    return inner_.OpenRegularForReading(path);
  }
  Result<std::unique_ptr<io::File>> OpenDirectory(const std::string& path) override {
    return inner_.OpenDirectory(path);
  }
  Result<std::unique_ptr<io::File>> CreateExclusive(const std::string& path, uint32_t mode) override {
    return inner_.CreateExclusive(path, mode);
  }
  Result<std::unique_ptr<io::File>> CreateTemporary(const std::string& directory, std::string_view prefix) override {
    return inner_.CreateTemporary(directory, prefix);
  }
  Status Rename(const std::string& from, const std::string& to) override { return inner_.Rename(from, to); }
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    return inner_.RenameNoReplace(from, to);
  }
  Status Remove(const std::string& path) override { return inner_.Remove(path); }
  Status RemoveDirectory(const std::string& path) override { return inner_.RemoveDirectory(path); }
  Status MakeDirectory(const std::string& path, uint32_t mode) override { return inner_.MakeDirectory(path, mode); }
  Result<io::FileInfo> Stat(const std::string& path) override { return onDevice(path, inner_.Stat(path)); }
  Result<io::FileInfo> StatNoFollow(const std::string& path) override {
    return onDevice(path, inner_.StatNoFollow(path));
  }
  Result<std::vector<io::DirectoryEntry>> ListDirectory(const std::string& path) override {
    return inner_.ListDirectory(path);
  }
  Result<std::string> ReadFile(const std::string& path) override { return inner_.ReadFile(path); }
  Result<io::Capacity> CapacityOf(const std::string& path) override { return inner_.CapacityOf(path); }
  bool VolumeFlushIsDurable(const std::string& path) override {
    if (const Mounted* mount = mountOf(path)) return mount->durable;
    return inner_.VolumeFlushIsDurable(path);
  }
  Result<std::string> WorkingDirectory() override { return inner_.WorkingDirectory(); }

 private:
  struct Mounted {
    uint64_t device;
    bool durable;
  };
  const Mounted* mountOf(const std::string& path) const {
    const Mounted* found = nullptr;
    std::size_t longest = 0;
    for (const auto& [folder, mount] : mounts_) {
      if ((path == folder || path.starts_with(folder + "/")) && folder.size() >= longest) {
        found = &mount;
        longest = folder.size();
      }
    }
    return found;
  }
  Result<io::FileInfo> onDevice(const std::string& path, Result<io::FileInfo> info) const {
    if (info) {
      if (const Mounted* mount = mountOf(path)) info->device = mount->device;
    }
    return info;
  }

  io::FaultyFileSystem& inner_;
  std::map<std::string, Mounted> mounts_;
};

// What a crash right after the calls could lose, found from the calls alone:
// a file named before its content was flushed (by itself, or by a volume
// flush of its file system after it was closed), a name or a new folder
// whose folder was not flushed afterwards (by itself or its file system).
std::vector<std::string> undurable(const std::vector<FsCall>& calls, const SplitVolumes& volumes) {
  std::vector<std::string> problems;
  const auto flushedLater = [&](std::size_t from, const std::string& folder) {
    for (std::size_t j = from + 1; j < calls.size(); ++j) {
      if (calls[j].op == FsOp::kSyncDirectory && calls[j].path == folder) return true;
      if (calls[j].op == FsOp::kSyncVolume && volumes.DeviceOf(calls[j].path) == volumes.DeviceOf(folder)) return true;
    }
    return false;
  };
  std::set<std::string> synced;
  std::map<std::string, std::size_t> closedAt;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const FsCall& call = calls[i];
    if (call.op == FsOp::kSyncFile) synced.insert(call.path);
    if (call.op == FsOp::kCloseFile) closedAt[call.path] = i;
    if (call.op == FsOp::kMakeDirectory && !flushedLater(i, io::parentDirectory(call.path))) {
      problems.push_back("new folder not durable: " + call.path);
    }
    if (call.op != FsOp::kRename) continue;
    bool contentDurable = synced.contains(call.path);
    if (!contentDurable && closedAt.contains(call.path)) {
      for (std::size_t j = closedAt[call.path] + 1; j < i && !contentDurable; ++j) {
        contentDurable = calls[j].op == FsOp::kSyncVolume &&
                         volumes.DeviceOf(calls[j].path) == volumes.DeviceOf(io::parentDirectory(call.path));
      }
    }
    if (!contentDurable) problems.push_back("named before its content was durable: " + call.target);
    if (!flushedLater(i, io::parentDirectory(call.target))) problems.push_back("name not durable: " + call.target);
  }
  return problems;
}

std::vector<std::string> contents(int count) {
  std::vector<std::string> all;
  for (int i = 0; i < count; ++i) all.push_back("chunk number " + std::to_string(i));
  return all;
}

class ChunkBatchTest : public testsupport::RepositoryFixture {
 protected:
  ChunkBatchTest() { stdfs::create_directory(root_ + "/chunks"); }

  // Stages, writes and seals every content, then commits them as one batch.
  Status storeAll(ChunkBatch& batch, const std::vector<std::string>& all,
                  ChunkBatch::Names names = ChunkBatch::Names::Durable, bool firstNaming = false) {
    std::vector<std::unique_ptr<PendingChunk>> sealed;
    for (const std::string& content : all) {
      Result<std::unique_ptr<PendingChunk>> staged = batch.Stage(computeChunkIdentifier(content), firstNaming);
      if (!staged) return staged.error();
      if (!*staged) continue;
      if (Status written = (*staged)->Write(content); !written) return written;
      if (Status ready = (*staged)->Seal(); !ready) return ready;
      sealed.push_back(std::move(*staged));
    }
    return batch.Commit(sealed, names);
  }
  void expectStored(const std::vector<std::string>& all) {
    for (const std::string& content : all) {
      EXPECT_EQ(readFile(chunkFile(root_, computeChunkIdentifier(content))).value_or("<none>"), content);
    }
  }
  // The first- and second-level folder of a content's chunk.
  std::string firstLevel(const std::string& content) const {
    return root_ + "/chunks/" + computeChunkIdentifier(content).substr(0, 2);
  }
  std::string secondLevel(const std::string& content) const {
    return firstLevel(content) + "/" + computeChunkIdentifier(content).substr(2, 2);
  }
  // Every folder under chunks/, sorted.
  std::vector<std::string> folders() const {
    std::vector<std::string> found;
    for (const auto& entry : stdfs::recursive_directory_iterator(root_ + "/chunks")) {
      if (entry.is_directory() && !entry.is_symlink()) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  SplitVolumes volumes_{fs_};
  LocalRepository repo_{root_, Descriptor::Defaults(), repositoryLogger(), volumes_};
};

TEST_F(ChunkBatchTest, FlushesEveryFileSystemItsChunksLieOnOrEachChunkWhereThatFlushWouldNotReachStorage) {
  const std::vector<std::string> all = contents(40);
  struct Mount {
    std::string folder;  // a path under the root; made before the batch when it is not chunks
    uint64_t device;
    bool durable;
  };
  struct Case {
    std::string name;
    std::vector<Mount> mounts;
    bool rootDurable;
    int volumeFlushes;      // both flushes of each file system the chunks lie on
    int filesFlushedAlone;  // chunks whose own flush makes them durable
  };
  const std::string first = firstLevel(all[0]).substr(root_.size());
  const std::string second = secondLevel(all[1]).substr(root_.size());
  const Case cases[] = {
      {"one file system", {}, true, 2, 0},
      {"chunks/ on another", {{"/chunks", 9001, true}}, true, 2, 0},
      {"chunks/ and a fan-out folder in it on two others", {{"/chunks", 9001, true}, {first, 9002, true}}, true, 4, 0},
      {"a second-level folder on FUSE", {{second, 9003, false}}, true, 2, 1},
      {"chunks/ on FUSE", {{"/chunks", 9004, false}}, true, 0, 40},
      {"the root on FUSE, chunks/ on a disk", {{"/chunks", 9005, true}}, false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_ + "/chunks");
    stdfs::create_directory(root_ + "/chunks");
    volumes_.UnmountAll();
    fs_.TreatVolumeFlushAs(c.rootDurable);
    for (const Mount& mount : c.mounts) {
      stdfs::create_directories(root_ + mount.folder);
      volumes_.Mount(root_ + mount.folder, mount.device, mount.durable);
    }
    fs_.ClearCalls();
    ChunkBatch batch(repo_, ChunkBatch::Flush::Volume);
    const Status stored = storeAll(batch, all);
    ASSERT_TRUE(stored) << stored.error().Message();
    expectStored(all);
    const std::vector<FsCall> calls = fs_.Calls();
    EXPECT_EQ(undurable(calls, volumes_), std::vector<std::string>{});
    EXPECT_EQ(fs_.Count(FsOp::kSyncVolume), c.volumeFlushes);
    EXPECT_EQ(fs_.Count(FsOp::kSyncFile), c.filesFlushedAlone);
    // Each file system is flushed where it lies: the root's through the root.
    for (const std::string& path : fs_.PathsOf(FsOp::kSyncVolume)) {
      const bool throughRoot = path == root_;
      EXPECT_EQ(throughRoot, volumes_.DeviceOf(path) == volumes_.DeviceOf(root_)) << path;
    }
  }
}

TEST_F(ChunkBatchTest, AFailedFlushOfASecondFileSystemNamesItAndNamesNoChunk) {
  const std::vector<std::string> all = contents(8);
  volumes_.Mount(firstLevel(all[0]), 9001, true);
  stdfs::create_directories(firstLevel(all[0]));
  // The batch's second file system, whichever is flushed second.
  fs_.FailCall(FsOp::kSyncVolume, 2, EIO);
  ChunkBatch batch(repo_, ChunkBatch::Flush::Volume);
  const Status stored = storeAll(batch, all);
  ASSERT_FALSE(stored);
  const std::vector<std::string> flushed = fs_.PathsOf(FsOp::kSyncVolume);
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(stored.error().Message(),
            "der chunk konnte nicht geschrieben werden: die daten konnten nicht dauerhaft gesichert werden: syncfs " +
                flushed[1] + ": input/output error");
  EXPECT_EQ(fs_.Count(FsOp::kRename), 0);
  for (const std::string& content : all)
    EXPECT_FALSE(testsupport::exists(chunkFile(root_, computeChunkIdentifier(content))));
}

// Names left to be flushed later are made durable by the next batch's first
// flush, on whichever file system they lie, even where that batch has no
// chunk of its own, or by FlushNames after the last batch.
TEST_F(ChunkBatchTest, NamesLeftForLaterAreFlushedBeforeTheNextBatchIsNamedAndByFlushNames) {
  const std::vector<std::string> all = contents(12);
  volumes_.Mount(firstLevel(all[0]), 9001, true);
  stdfs::create_directories(firstLevel(all[0]));
  std::vector<std::string> elsewhere;
  for (const std::string& content : all) {
    if (firstLevel(content) != firstLevel(all[0])) elsewhere.push_back(content);
  }
  ASSERT_FALSE(elsewhere.empty());
  const auto namesOf = [&](const std::vector<std::string>& contents) {
    std::vector<std::string> problems;
    for (const std::string& content : contents) {
      problems.push_back("name not durable: " + chunkFile(root_, computeChunkIdentifier(content)));
    }
    std::sort(problems.begin(), problems.end());
    return problems;
  };
  const auto sorted = [](std::vector<std::string> problems) {
    std::sort(problems.begin(), problems.end());
    return problems;
  };

  fs_.ClearCalls();
  ChunkBatch batch(repo_, ChunkBatch::Flush::Volume);
  // The first batch lies on the mounted file system alone, the second on
  // the root's alone.
  ASSERT_TRUE(storeAll(batch, {all[0]}, ChunkBatch::Names::Later));
  EXPECT_EQ(sorted(undurable(fs_.Calls(), volumes_)), namesOf({all[0]}));
  ASSERT_TRUE(storeAll(batch, elsewhere, ChunkBatch::Names::Later));
  EXPECT_EQ(sorted(undurable(fs_.Calls(), volumes_)), namesOf(elsewhere));
  ASSERT_TRUE(batch.FlushNames());
  EXPECT_EQ(undurable(fs_.Calls(), volumes_), std::vector<std::string>{});
  // Once per batch before its names, with what was left, and once at the end.
  EXPECT_EQ(fs_.Count(FsOp::kSyncVolume), 4);
  expectStored(elsewhere);
  expectStored({all[0]});
  // Nothing left: a second call flushes nothing.
  ASSERT_TRUE(batch.FlushNames());
  EXPECT_EQ(fs_.Count(FsOp::kSyncVolume), 4);
}

// What an earlier run or an accident left in a chunk's place: only a regular
// file (or a link to one) is a stored chunk, as the scan counts it.
TEST_F(ChunkBatchTest, ANonFileInAChunksPlaceIsReplacedWhereNothingIsLostAndRefusedOtherwise) {
  const std::string content = "the chunk";
  const std::string id = computeChunkIdentifier(content);
  const std::string path = chunkFile(root_, id);
  const std::string elsewhere = root_ + "/elsewhere";
  const auto socketAt = [](const std::string& where) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, where.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
  };
  struct Case {
    std::string name;
    std::function<void()> lay;
    std::string refusal;  // empty: the chunk is stored there
  };
  const Case cases[] = {
      {"an empty folder", [&] { stdfs::create_directory(path); }, ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ""},
      {"a link to a folder", [&] { stdfs::create_directory_symlink(elsewhere, path); }, ""},
      {"a folder with content",
       [&] {
         stdfs::create_directory(path);
         testsupport::writeFile(path + "/keep", "x");
       },
       "der chunk konnte nicht geschrieben werden: \"" + path +
           "\" ist ein verzeichnis, das nicht leer ist, und wird nicht ersetzt"},
      {"a socket", [&] { socketAt(path); },
       "der chunk konnte nicht geschrieben werden: \"" + path +
           "\" ist keine reguläre datei (ein gerät oder ein socket) und wird nicht ersetzt"},
  };
  enum class Way { Batch, OneByOne, Alone };
  for (const Way way : {Way::Batch, Way::OneByOne, Way::Alone}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (way == Way::Batch      ? " (batch)"
                             : way == Way::OneByOne ? " (one by one)"
                                                    : " (writeChunk)"));
      stdfs::remove_all(root_ + "/chunks");
      stdfs::remove_all(elsewhere);
      stdfs::create_directories(io::parentDirectory(path));
      stdfs::create_directory(elsewhere);
      c.lay();
      bool stored = false;
      std::string failure;
      if (way == Way::Alone) {
        Result<LocalRepository::StoredChunk> written = repo_.writeChunk(ctx_, content);
        if (written) stored = written->stored;
        if (!written) failure = written.error().Message();
      } else {
        ChunkBatch batch(repo_, way == Way::Batch ? ChunkBatch::Flush::Volume : ChunkBatch::Flush::OneByOne);
        Result<std::unique_ptr<PendingChunk>> staged = batch.Stage(id);
        if (!staged) {
          failure = staged.error().Message();
        } else {
          // Never taken for a stored chunk.
          ASSERT_TRUE(*staged);
          ASSERT_TRUE((*staged)->Write(content));
          ASSERT_TRUE((*staged)->Seal());
          std::vector<std::unique_ptr<PendingChunk>> sealed;
          sealed.push_back(std::move(*staged));
          const Status committed = batch.Commit(sealed);
          stored = static_cast<bool>(committed);
          if (!committed) failure = committed.error().Message();
        }
      }
      EXPECT_EQ(failure, c.refusal);
      if (c.refusal.empty()) {
        EXPECT_TRUE(stored);
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(path)));
        EXPECT_EQ(readFile(path).value_or(""), content);
        EXPECT_TRUE(stdfs::is_directory(elsewhere)) << "a link's target is never touched";
      } else {
        EXPECT_FALSE(stdfs::is_regular_file(stdfs::symlink_status(path)));
        if (stdfs::is_directory(stdfs::symlink_status(path))) {
          EXPECT_EQ(readFile(path + "/keep").value_or(""), "x");
        }
      }
      EXPECT_EQ(testsupport::temporaryLeftovers(io::parentDirectory(path)), std::vector<std::string>{});
    }
  }
}

// A folder made in a first-level folder the batch has seen takes one call,
// and a chunk named there for the first time needs no query of its place.
// Should that parent have gone meanwhile, or the new folder be there
// already, the careful way finds out, and the chunk is stored durably all
// the same.
TEST_F(ChunkBatchTest, AFolderBesideOneTheBatchMadeIsMadeWhateverHappenedToItsParentMeanwhile) {
  const std::vector<std::string> all = contents(3000);
  const std::string& first = all[0];
  std::string second;
  for (const std::string& content : all) {
    if (firstLevel(content) == firstLevel(first) && secondLevel(content) != secondLevel(first)) second = content;
  }
  ASSERT_FALSE(second.empty());
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    bool oneCall;  // the folder is made with a single call and nothing is asked but the chunk's place
  };
  const Case cases[] = {
      {"the parent is still there", [] {}, true},
      {"the parent went", [&] { stdfs::remove_all(firstLevel(first)); }, false},
      {"another made the folder", [&] { stdfs::create_directories(secondLevel(second)); }, false},
  };
  for (const Case& c : cases) {
    for (const bool firstNaming : {false, true}) {
      SCOPED_TRACE(c.name + (firstNaming ? ", named for the first time" : ""));
      stdfs::remove_all(root_ + "/chunks");
      stdfs::create_directory(root_ + "/chunks");
      ChunkBatch batch(repo_, ChunkBatch::Flush::Volume);
      ASSERT_TRUE(storeAll(batch, {first}));
      c.meanwhile();
      fs_.ClearCalls();
      const Status stored = storeAll(batch, {second}, ChunkBatch::Names::Durable, firstNaming);
      ASSERT_TRUE(stored) << stored.error().Message();
      expectStored({second});
      EXPECT_EQ(undurable(fs_.Calls(), volumes_), std::vector<std::string>{});
      if (c.oneCall) {
        EXPECT_EQ(fs_.PathsOf(FsOp::kMakeDirectory), std::vector<std::string>{secondLevel(second)});
        EXPECT_EQ(fs_.Count(FsOp::kStat) + fs_.Count(FsOp::kStatNoFollow), firstNaming ? 0 : 1);
      }
    }
  }
  // Named again, a chunk of a folder the batch made is looked for: it may be
  // there from this very batch.
  ChunkBatch batch(repo_, ChunkBatch::Flush::Volume);
  stdfs::remove_all(root_ + "/chunks");
  stdfs::create_directory(root_ + "/chunks");
  ASSERT_TRUE(storeAll(batch, {first}, ChunkBatch::Names::Durable, true));
  Result<std::unique_ptr<PendingChunk>> again = batch.Stage(computeChunkIdentifier(first));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again) << "a stored chunk is staged again";
}

TEST_F(ChunkBatchTest, AFailedStoreTakesAwayOnlyTheFoldersItMadeForChunksNeverStored) {
  const std::vector<std::string> all = contents(6);
  // A folder that was there before stays, empty or not.
  const std::string before = firstLevel(all[5]);
  stdfs::create_directories(before);
  const std::vector<std::string> found = folders();
  for (const ChunkBatch::Flush flush : {ChunkBatch::Flush::Volume, ChunkBatch::Flush::OneByOne}) {
    SCOPED_TRACE(flush == ChunkBatch::Flush::Volume ? "batch" : "one by one");
    ChunkBatch batch(repo_, flush);
    // The first two are stored; the others are staged and then dropped, as
    // when a later chunk of the container does not match.
    ASSERT_TRUE(storeAll(batch, {all[0], all[1]}));
    std::vector<std::unique_ptr<PendingChunk>> dropped;
    for (std::size_t i = 2; i < all.size(); ++i) {
      Result<std::unique_ptr<PendingChunk>> staged = batch.Stage(computeChunkIdentifier(all[i]));
      ASSERT_TRUE(staged && *staged);
      dropped.push_back(std::move(*staged));
    }
    dropped.clear();
    batch.RemoveUnusedFolders();
    std::vector<std::string> expected = found;
    for (const std::string& content : {all[0], all[1]}) {
      expected.push_back(firstLevel(content));
      expected.push_back(secondLevel(content));
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(folders(), expected);
    expectStored({all[0], all[1]});
    stdfs::remove_all(root_ + "/chunks");
    stdfs::create_directories(before);
  }
}

}  // namespace
}  // namespace brakmor::store
