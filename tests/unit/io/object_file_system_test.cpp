// ObjectFileSystem over an object store in memory: how the seam's calls map
// to whole-object puts, and what the repository's durable writes, folders,
// listings, lock and moves become there. The router in front of it and the
// naming of pools are tested here too.
#include "io/object_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/atomic_file.h"
#include "io/path.h"
#include "io/rados_store.h"
#include "support/faulty_file_system.h"
#include "support/memory_object_store.h"
#include "support/scratch.h"

namespace brakmor::io {
namespace {

namespace stdfs = std::filesystem;

using testsupport::MemoryObjectStore;

// Pool "pool" with namespace "ns". The store in memory is built with the same root, so a path
// under this prefix maps to the object named by the rest of it.
constexpr std::string_view kRoot = "rados:pool/ns";

// A chunk's name in the store: chunks/<id 1-2>/<id 3-4>/<id>.
std::string chunkName(char digit) {
  // The digit 'a' gives 64 times 'a' below chunks/aa/aa, so chunks of different digits lie in
  // different top and leaf folders.
  const std::string id(64, digit);
  return "chunks/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
}

// A listing as one line: "name/" a folder, "name*" a file the listing
// vouches for, "=size" where it gave one.
std::string shown(const Result<std::vector<DirectoryEntry>>& entries) {
  // The cause goes into the text, so a comparison with an expected listing shows why it failed; an
  // empty listing gives an empty line.
  if (!entries) return "error: " + entries.error().Message();
  std::string line;
  for (const DirectoryEntry& entry : *entries) {
    if (!line.empty()) line += " ";
    line += entry.name;
    if (entry.type == FileInfo::Type::Directory) line += "/";
    if (entry.listedRegular) line += "*";
    // Tests whether a size is present, not its value: a size of zero shows as "=0" and a missing
    // one as nothing.
    if (entry.size) line += "=" + std::to_string(*entry.size);
  }
  return line;
}

// Gives 0 for success, so one comparison covers both outcomes; the tests hand it a Status as well
// as results with a value.
template <class T>
int errnoOf(const Result<T>& result) {
  return result ? 0 : result.error().Errno();
}

// Drops the value and keeps the error, which lets calls with different result types stand in one
// table of functions returning Status.
template <class T>
Status statusOf(const Result<T>& result) {
  return result ? Ok() : Status(result.error());
}

template <class T>
std::string messageOf(const Result<T>& result) {
  return result ? "ok" : result.error().Message();
}

// Puts an ObjectFileSystem on a store in memory that the tests can also reach directly. Whatever
// goes through fs_ counts as this process's doing, whatever is done on store_ as another writer's,
// and the store's counters show which questions really reached it.
class ObjectFileSystemTest : public ::testing::Test {
 protected:
  // Turns an object's name into the path under which fs_ knows it: "a.lock" becomes
  // "rados:pool/ns/a.lock".
  static std::string at(std::string_view name) { return std::string(kRoot) + "/" + std::string(name); }

  // From now on every name a call brings to the store is kept in asked_.
  void recordNames() {
    // The hook sees each operation with its object name, and returning 0 lets the call go on.
    // There is one hook, so recordNames and failOn replace each other.
    store_.fail = [this](std::string_view, const std::string& name) {
      asked_.push_back(name);
      return 0;
    };
  }
  // The call op on name fails with errnoValue from now on.
  void failOn(std::string_view op, const std::string& name, int errnoValue) {
    // The hook outlives this call, so it holds copies of the operation and the name. It stays in
    // force until another hook is set.
    store_.fail = [op = std::string(op), name, errnoValue](std::string_view called, const std::string& of) {
      return called == op && of == name ? errnoValue : 0;
    };
  }
  // A temporary file in folder holding bytes, closed, as the durable writes
  // leave it before they rename it.
  std::string heldFile(std::string_view folder, std::string_view bytes) {
    // Checked with EXPECT because a function that returns a value cannot use ASSERT; on failure
    // the empty path makes the rename that follows fail too.
    Result<std::unique_ptr<File>> file = fs_.CreateTemporary(at(folder), kTemporaryFilePrefix);
    EXPECT_TRUE(file) << messageOf(file);
    if (!file) return "";
    EXPECT_TRUE((*file)->Write(bytes));
    EXPECT_TRUE((*file)->Close());
    // The path is all that is handed on: the handle ends here, and the file system has to keep the
    // bytes until the rename.
    return (*file)->Path();
  }
  Status flushFolder(std::string_view folder) { return syncDirectory(fs_, at(folder)); }

  // Declared before fs_, which is built on it and has to be destroyed first.
  MemoryObjectStore store_{std::string(kRoot)};
  ObjectFileSystem fs_{store_};
  std::vector<std::string> asked_;
};

// The durable writes of the repository.

using Pieces = std::vector<std::string_view>;
using DurableWrite = std::function<Status(FileSystem&, const std::string&, const Pieces&)>;

// The content an object must have after the pieces were written one after the other.
std::string joined(const Pieces& pieces) {
  std::string all;
  for (std::string_view piece : pieces) all += piece;
  return all;
}

// The common way of the PendingFile writers: create the temporary file beside the target, write
// the pieces in order, then let finish bring it to its place. A failed step ends it early, and the
// pending file is destroyed on each way out, so an unplaced one has to clean up after itself.
Status throughPendingFile(FileSystem& fs, const std::string& target, const Pieces& pieces,
                          const std::function<Status(PendingFile&)>& finish) {
  Result<std::unique_ptr<PendingFile>> file = PendingFile::Create(fs, target, kTemporaryFilePrefix);
  if (!file) return file.error();
  for (std::string_view piece : pieces) {
    if (Status written = (*file)->Write(piece); !written) return written;
  }
  return finish(**file);
}

// One way of writing a file durably, so that the tests can demand the same of all of them.
struct Writer {
  const char* name;
  bool replaces;  // else it fails with EEXIST on a taken name
  DurableWrite write;
};

// Built once and kept for the whole run, so the references writerNamed hands out stay valid.
const std::vector<Writer>& durableWriters() {
  static const std::vector<Writer> writers = {
      {"writeFileAtomically", true,
       [](FileSystem& fs, const std::string& target, const Pieces& pieces) {
         return writeFileAtomically(fs, target, std::span(pieces), 0600);
       }},
      {"writeNewFileAtomically", false,
       [](FileSystem& fs, const std::string& target, const Pieces& pieces) {
         return writeNewFileAtomically(fs, target, joined(pieces), 0600);
       }},
      {"PendingFile::Place", false,
       [](FileSystem& fs, const std::string& target, const Pieces& pieces) {
         return throughPendingFile(fs, target, pieces, [](PendingFile& file) { return file.Place(0600); });
       }},
      {"PendingFile::PlaceReplacing", true,
       [](FileSystem& fs, const std::string& target, const Pieces& pieces) {
         return throughPendingFile(fs, target, pieces, [](PendingFile& file) { return file.PlaceReplacing(0600); });
       }},
      // As a writer of many files does it: the volume flushed before the
      // move and after.
      {"PendingFile::Seal, MoveReplacing", true,
       [](FileSystem& fs, const std::string& target, const Pieces& pieces) {
         return throughPendingFile(fs, target, pieces, [&fs](PendingFile& file) -> Status {
           // Sealing gives the file its final mode and ends the writing; the first flush then
           // covers the content before the name moves, and the second covers the move itself.
           // Reordered, a name could become durable before its bytes.
           if (Status sealed = file.Seal(0600); !sealed) return sealed;
           if (Status flushed = syncDirectory(fs, parentDirectory(file.target())); !flushed) return flushed;
           if (Status moved = file.MoveReplacing(); !moved) return moved;
           return syncDirectory(fs, parentDirectory(file.target()));
         });
       }},
  };
  return writers;
}

// An unknown name marks the test as failed but still returns the first writer, because the caller
// needs something to refer to.
const Writer& writerNamed(std::string_view name) {
  for (const Writer& writer : durableWriters()) {
    if (writer.name == name) return writer;
  }
  ADD_FAILURE() << "no writer " << name;
  return durableWriters().front();
}

TEST_F(ObjectFileSystemTest, ADurableWritePutsOnlyTheFinalNameWithAllOfItsContent) {
  // Set before the first write, so the names brought to the store by all the writers are collected
  // for the check at the end.
  recordNames();
  const std::string large(300000, 'x');
  // The pieces are views, so large has to live as long as they do. It is by far the largest of the
  // three, which shows that content arriving in parts still becomes one object.
  const Pieces pieces = {"{\"a\": \"", large, "\"}\n"};
  std::vector<std::string> written;
  int n = 0;
  for (const Writer& writer : durableWriters()) {
    SCOPED_TRACE(writer.name);
    // A new number for each writer, because those that do not replace would fail on a name already
    // written.
    const std::string name = "manifests/backup-" + std::to_string(n++) + ".manifest.json";
    Status status = writer.write(fs_, at(name), pieces);
    ASSERT_TRUE(status) << messageOf(status);
    written.push_back(name);
    EXPECT_EQ(store_.Content(name), joined(pieces));
    // Compares the names of the whole store, so a temporary object left behind by a writer would
    // show.
    EXPECT_EQ(store_.Names(), written);
    // A durable write may return only when its put is done; a put still running would count here.
    EXPECT_EQ(store_.PendingPuts(), 0U);
  }
  for (const std::string& name : asked_) EXPECT_EQ(name.find(kTemporaryFilePrefix), std::string::npos) << name;
  // Without a recorded name the loop above would pass without having checked anything.
  EXPECT_FALSE(asked_.empty());
}

TEST_F(ObjectFileSystemTest, ANewFileOnATakenNameFailsAndKeepsTheFirstAndNoTemporary) {
  const std::string name = "manifests/a.manifest.json";
  for (const Writer& writer : durableWriters()) {
    // A replacing writer would succeed on the taken name, so it has no place in this test.
    if (writer.replaces) continue;
    SCOPED_TRACE(writer.name);
    store_.Overwrite(name, "first");
    // The version also reveals a write of the same bytes, which comparing the content would miss.
    const uint64_t version = store_.VersionOf(name);
    // Wrapped around fs_ to learn the name of the temporary file, which the writer does not tell
    // its caller.
    FaultyFileSystem seen(fs_);

    Status status = writer.write(seen, at(name), {"second"});

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Errno(), EEXIST);
    // The text before "put" comes from the step of the durable write that failed, the rest from
    // the store's refusal with the full path of the target.
    EXPECT_EQ(status.error().Message(),
              "die datei konnte nicht an ihren platz gebracht werden: put " + at(name) + ": file exists");
    EXPECT_EQ(store_.Content(name), "first");
    EXPECT_EQ(store_.VersionOf(name), version);
    EXPECT_EQ(store_.Names(), std::vector<std::string>{name});
    ASSERT_TRUE(seen.FirstTemporaryFile().starts_with(at("manifests/.tmp-"))) << seen.FirstTemporaryFile();
    // The temporary file lives in fs_ and not in the store, so its removal has to be asked of fs_;
    // the store's names would not show it.
    EXPECT_EQ(errnoOf(fs_.Stat(seen.FirstTemporaryFile())), ENOENT);
  }
}

TEST_F(ObjectFileSystemTest, AFailedPutLeavesNothingAndNoTemporaryAndIsReportedOnce) {
  struct Case {
    const char* writer;
    const char* failingOp;
    std::string prefix;  // before "put <name>: input/output error"
  };
  // The replacing writers rename first, and a put begun by a rename reports its failure at the
  // flush, hence the message about the directory. The writers of new names wait for PutNew, so
  // their message is about moving the file to its place.
  const Case cases[] = {
      {"writeFileAtomically", "StartPutReplace", "das verzeichnis konnte nicht dauerhaft gesichert werden: "},
      {"PendingFile::PlaceReplacing", "StartPutReplace", "das verzeichnis konnte nicht dauerhaft gesichert werden: "},
      {"writeNewFileAtomically", "PutNew", "die datei konnte nicht an ihren platz gebracht werden: "},
      {"PendingFile::Place", "PutNew", "die datei konnte nicht an ihren platz gebracht werden: "},
  };
  const std::string name = "indexes/catalog.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    failOn(c.failingOp, name, EIO);
    FaultyFileSystem seen(fs_);

    Status status = writerNamed(c.writer).write(seen, at(name), {"content"});

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Errno(), EIO);
    EXPECT_EQ(status.error().Message(), c.prefix + "put " + at(name) + ": input/output error");
    // The failed put left no object, which also lets the next round use the same name again.
    EXPECT_EQ(store_.Names(), std::vector<std::string>{});
    ASSERT_TRUE(seen.FirstTemporaryFile().starts_with(at("indexes/.tmp-"))) << seen.FirstTemporaryFile();
    EXPECT_EQ(errnoOf(fs_.Stat(seen.FirstTemporaryFile())), ENOENT);
    EXPECT_EQ(errnoOf(fs_.Stat(at(name))), ENOENT);
    // The error has been delivered by the writer, so a later flush must not report it a second
    // time.
    EXPECT_TRUE(flushFolder("indexes"));
  }
}

// Rename of a temporary file: a put that may still run.

TEST_F(ObjectFileSystemTest, ARenamedTemporaryIsInTheStoreAfterTheNextFlushAndSeenByStatAtOnce) {
  // The cases that flush through another object need one that exists and can be opened.
  store_.Overwrite("format/repository.json", "{}");
  struct Case {
    const char* flush;
    std::function<Status(ObjectFileSystem&)> run;
  };
  // Builds a flush through a folder's handle, opened when the case runs; volume chooses between
  // SyncVolume and Sync.
  const auto viaFolder = [](std::string path, bool volume) {
    return [path = std::move(path), volume](ObjectFileSystem& fs) -> Status {
      Result<std::unique_ptr<File>> folder = fs.OpenDirectory(path);
      if (!folder) return folder.error();
      return volume ? (*folder)->SyncVolume() : (*folder)->Sync();
    };
  };
  // The same through the handle of an object that has nothing to do with the renamed one.
  const auto viaObject = [](std::string path, bool volume) {
    return [path = std::move(path), volume](ObjectFileSystem& fs) -> Status {
      Result<std::unique_ptr<File>> file = fs.OpenRegularForReading(path);
      if (!file) return file.error();
      return volume ? (*file)->SyncVolume() : (*file)->Sync();
    };
  };
  // Neither the folder nor the kind of handle matters: a flush waits for all the puts begun so
  // far, so flushing chunks/ab also finishes a put in manifests.
  const Case cases[] = {
      {"Sync of the folder", viaFolder(at("manifests"), false)},
      {"SyncVolume of the folder", viaFolder(at("manifests"), true)},
      {"Sync of another folder", viaFolder(at("chunks/ab"), false)},
      {"Sync of the root", viaFolder(std::string(kRoot), false)},
      {"Sync of another object", viaObject(at("format/repository.json"), false)},
      {"SyncVolume of another object", viaObject(at("format/repository.json"), true)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flush);
    const std::string name = "manifests/b" + std::to_string(n++) + ".manifest.json";
    const std::string temporary = heldFile("manifests", "renamed " + name);
    ASSERT_TRUE(fs_.Rename(temporary, at(name)));
    // The rename has returned, but its put is still running and the store does not show the object
    // yet. Callers get durability from the flush, not from the rename.
    EXPECT_EQ(store_.Content(name), std::nullopt);
    EXPECT_EQ(store_.PendingPuts(), 1U);

    ASSERT_TRUE(c.run(fs_));

    EXPECT_EQ(store_.Content(name), "renamed " + name);
    EXPECT_EQ(store_.PendingPuts(), 0U);
  }

  // Stat of this file system does not wait for a flush: the store waits
  // for the put of the name asked about.
  const std::string temporary = heldFile("manifests", "seen at once");
  ASSERT_TRUE(fs_.Rename(temporary, at("manifests/c.manifest.json")));
  Result<FileInfo> info = fs_.Stat(at("manifests/c.manifest.json"));
  ASSERT_TRUE(info) << messageOf(info);
  EXPECT_EQ(info->type, FileInfo::Type::Regular);
  // "seen at once" is 12 bytes long, so the description is that of the new content.
  EXPECT_EQ(info->size, 12);
  // The inode number of an object is its version in the store, which is why a rewritten object
  // looks like another file.
  EXPECT_EQ(info->inode, store_.VersionOf("manifests/c.manifest.json"));
  EXPECT_EQ(errnoOf(fs_.Stat(temporary)), ENOENT);
  // Shows that the renames took the started put and none of them the waiting ones.
  EXPECT_EQ(store_.Count("PutNew") + store_.Count("PutReplace"), 0);
}

TEST_F(ObjectFileSystemTest, APutThatFailsIsReportedByTheNextFlushOnly) {
  const std::string name = "manifests/d.manifest.json";
  // Asking about the name first must not use up the error: in both rounds the next flush has to
  // report it.
  for (const bool statFirst : {false, true}) {
    SCOPED_TRACE(statFirst ? "asked about first" : "flushed at once");
    failOn("StartPutReplace", name, ENOSPC);
    // The rename succeeds although its put is going to fail, so a caller who leaves out the flush
    // does not learn of the loss.
    ASSERT_TRUE(fs_.Rename(heldFile("manifests", "lost"), at(name)));
    if (statFirst) {
      EXPECT_EQ(errnoOf(fs_.Stat(at(name))), ENOENT);
    }

    Status flushed = flushFolder("manifests");

    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().Errno(), ENOSPC);
    EXPECT_EQ(flushed.error().Message(),
              "das verzeichnis konnte nicht dauerhaft gesichert werden: put " + at(name) + ": no space left on device");
    // The failure was handed out once; the second flush has nothing left to report.
    EXPECT_TRUE(flushFolder("manifests"));
    EXPECT_EQ(store_.Names(), std::vector<std::string>{});
  }
}

// The flush of a file that is not yet in the store, or of the lock file,
// is a flush of a file all the same.
TEST_F(ObjectFileSystemTest, AFlushThroughAHeldOrAnExclusiveFileWaitsForThePutsToo) {
  // The exclusive flag chooses between a lock-like file and a temporary one, volume between the
  // two kinds of flush.
  struct Case {
    const char* flush;
    bool exclusive;
    bool volume;
  };
  const Case cases[] = {
      {"Sync of a temporary file", false, false},
      {"SyncVolume of a temporary file", false, true},
      {"Sync of an exclusive file", true, false},
      {"SyncVolume of an exclusive file", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flush);
    const std::string name = "manifests/e" + std::to_string(n++) + ".manifest.json";
    // n has already been raised for the object's name, so the exclusive files of the third and
    // fourth case are lock-3.lock and lock-4.lock and do not collide.
    Result<std::unique_ptr<File>> file = c.exclusive
                                             ? fs_.CreateExclusive(at("lock-" + std::to_string(n) + ".lock"), 0600)
                                             : fs_.CreateTemporary(at("staging"), kTemporaryFilePrefix);
    ASSERT_TRUE(file) << messageOf(file);
    // The renamed file is a different one from the file whose handle is flushed next.
    ASSERT_TRUE(fs_.Rename(heldFile("manifests", "x"), at(name)));

    ASSERT_TRUE(c.volume ? (*file)->SyncVolume() : (*file)->Sync());

    EXPECT_EQ(store_.Content(name), "x");
  }
}

// Folders: the beginnings of names, answered without the store.

TEST_F(ObjectFileSystemTest, FoldersExistWithoutTheStoreAndNamesOutsideItAreRefused) {
  // An object below the folders that are "removed" in the loop; it has to outlive that.
  store_.Overwrite(chunkName('a'), "chunk");
  // Some of these have objects below them and some have none, and "rados:pool" lies above the
  // namespace. All are answered alike, because a folder here is just the beginning of a name.
  const std::string folders[] = {
      std::string(kRoot), "rados:pool",          at("chunks"),    at("chunks/"), at("chunks/aa"),
      at("chunks/aa/aa"), at("chunks/ab/cd/ef"), at("manifests"), at("staging"), at("quarantine"),
  };
  for (const std::string& path : folders) {
    SCOPED_TRACE(path);
    store_.ClearCounts();
    for (const Result<FileInfo>& info : {fs_.Stat(path), fs_.StatNoFollow(path)}) {
      ASSERT_TRUE(info) << messageOf(info);
      EXPECT_EQ(info->type, FileInfo::Type::Directory);
    }
    Status made = fs_.MakeDirectory(path, 0700);
    EXPECT_EQ(errnoOf(made), EEXIST);
    // Removing a folder succeeds without doing anything, as there is nothing stored for it.
    EXPECT_TRUE(fs_.RemoveDirectory(path));
    EXPECT_TRUE(ensureDirectory(fs_, path));
    EXPECT_TRUE(fs_.OpenDirectory(path));
    EXPECT_EQ(errnoOf(fs_.OpenRegularForReading(path)), kErrNotRegularFile);
    // The counters were cleared for this path, so none of the calls above may have asked the
    // store.
    EXPECT_EQ(store_.TotalCalls(), 0);
  }
  EXPECT_EQ(store_.Content(chunkName('a')), "chunk");

  // Names of the kinds the repository uses for files. They must come back as missing rather than
  // as folders, or a caller would take an absent lock for a directory.
  const std::string missing[] = {
      chunkName('b'),     "manifests/backup-1.manifest.json", "repository.lock", "format/repository.json",
      "staging/.tmp-123",
  };
  for (const std::string& name : missing) {
    SCOPED_TRACE(name);
    for (const Result<FileInfo>& info : {fs_.Stat(at(name)), fs_.StatNoFollow(at(name))}) {
      EXPECT_EQ(errnoOf(info), ENOENT);
      EXPECT_EQ(messageOf(info), "stat " + at(name) + ": no such file or directory");
    }
    EXPECT_EQ(errnoOf(fs_.OpenRegularForReading(at(name))), ENOENT);
    EXPECT_EQ(errnoOf(fs_.ReadFile(at(name))), ENOENT);
    EXPECT_EQ(messageOf(fs_.Remove(at(name))), "unlink " + at(name) + ": no such file or directory");
  }

  // "rados:pool/nsx" and "rados:pool/ns2" begin with the same characters as the root but do not
  // lie below it, so the comparison has to respect the slash after the namespace.
  const std::string outside[] = {
      "rados:other/ns/chunks", "rados:pool/nsx/chunks", "rados:pool/ns2", "rados:other", "/tmp/chunks", "chunks",
  };
  store_.ClearCounts();
  for (const std::string& path : outside) {
    SCOPED_TRACE(path);
    EXPECT_EQ(messageOf(fs_.Stat(path)), "stat " + path + ": no such file or directory");
    EXPECT_EQ(errnoOf(fs_.StatNoFollow(path)), ENOENT);
    EXPECT_EQ(errnoOf(fs_.MakeDirectory(path, 0700)), ENOENT);
    EXPECT_EQ(errnoOf(fs_.OpenDirectory(path)), ENOENT);
    EXPECT_EQ(errnoOf(fs_.CreateTemporary(path, kTemporaryFilePrefix)), ENOENT);
    EXPECT_EQ(errnoOf(fs_.CreateExclusive(path + "/x.lock", 0600)), ENOENT);
    EXPECT_EQ(errnoOf(fs_.ListDirectory(path)), ENOENT);
    EXPECT_EQ(errnoOf(fs_.CapacityOf(path)), ENOENT);
    EXPECT_FALSE(ensureDirectory(fs_, path));
  }
  // A path outside the root is turned down by its text alone, without a question to the store.
  EXPECT_EQ(store_.TotalCalls(), 0);
}

// Listings.

TEST_F(ObjectFileSystemTest, AListingShowsTheNamesBelowAFolderSortedWithItsSubfolders) {
  const std::string a = chunkName('a'), b = chunkName('b');
  // Made of 62 times 'a' and "bb", 64 characters in all, so it shares the folder chunks/aa/aa with
  // the first chunk and sorts after it.
  const std::string ab = "chunks/aa/aa/" + std::string(62, 'a') + "bb";  // beside a
  // Stored out of order, so the order of the listing does not come from the order of writing. The
  // first ten characters of the name serve as content, hence the size 10 below.
  for (const std::string& name : {b, a, ab}) store_.Overwrite(name, name.substr(0, 10));
  store_.Overwrite("manifests/z.manifest.json", "zz");
  store_.Overwrite("manifests/a.manifest.json", "a");
  store_.Overwrite("manifests/.tmp-77", "partial");
  store_.Overwrite("repository.lock", "{}");
  // The prefix "chunks/aa/aa/" is 13 characters long, so what follows is the bare identifier.
  const std::string idA(64, 'a'), idAb = ab.substr(13), idB(64, 'b');

  struct Case {
    const char* folder;
    std::string plain;
    std::string forLookups;
  };
  // Subfolders carry no star, as the listing vouches for files alone. The folder chunks/cc has no
  // objects and lists as empty instead of failing.
  const Case cases[] = {
      {"chunks", "aa/ bb/", "aa/ bb/"},
      {"chunks/aa", "aa/", "aa/"},
      {"chunks/aa/aa", idA + " " + idAb, idA + "* " + idAb + "*"},
      {"chunks/bb/bb", idB, idB + "*"},
      {"chunks/cc", "", ""},
      {"manifests", ".tmp-77 a.manifest.json z.manifest.json", ".tmp-77* a.manifest.json* z.manifest.json*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(shown(fs_.ListDirectory(at(c.folder))), c.plain);
    EXPECT_EQ(shown(fs_.ListDirectoryForLookups(at(c.folder))), c.forLookups);
  }

  // Sizes only of the wanted files, asked of the store at once.
  store_.ClearCounts();
  const auto manifests = [](std::string_view name) { return name.ends_with(".manifest.json"); };
  EXPECT_EQ(shown(fs_.ListDirectoryWithSizes(at("manifests"), manifests)),
            ".tmp-77 a.manifest.json=1 z.manifest.json=2");
  EXPECT_EQ(shown(fs_.ListDirectoryWithSizes(at("chunks/aa/aa"), [](std::string_view) { return true; })),
            idA + "=10 " + idAb + "=10");
  // Two listings with sizes, one query for many names each; without that, each wanted file would
  // cost a call of its own.
  EXPECT_EQ(store_.Count("StatMany"), 2);
  EXPECT_EQ(store_.Count("Stat"), 0);

  // A file is no folder to list.
  EXPECT_EQ(errnoOf(fs_.ListDirectory(at(a))), ENOTDIR);
}

// A folder such as chunks is read from the store once, and listings below it are served from what
// was read. This process's own changes are worked into it, while other writers' changes stay
// unseen until the top folder is listed again.
TEST_F(ObjectFileSystemTest, ADeeperListingServesTheTopFoldersReadWithThisProcesssChangesSince) {
  const std::string a = chunkName('a'), b = chunkName('b');
  store_.Overwrite(a, "a");
  store_.Overwrite(b, "b");
  const std::string idA(64, 'a'), idB(64, 'b'), idC(64, 'c');
  const std::string other = "chunks/aa/aa/" + std::string(60, 'a') + "cccc";  // another process's
  const std::string mine = "chunks/aa/aa/" + std::string(60, 'a') + "dddd";
  const std::string idOther = other.substr(13), idMine = mine.substr(13);

  // The deeper folder of a top folder never read reads the top folder.
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/aa/aa"))), idA);
  EXPECT_EQ(store_.Count("List"), 1);

  // These two go through fs_ and have to show up in later listings; the two on store_ stand for
  // another process and must not show yet.
  ASSERT_TRUE(writeFileAtomically(fs_, at(mine), "mine", 0600));
  ASSERT_TRUE(fs_.Remove(at(a)));
  store_.Overwrite(other, "other");
  store_.Erase(b);
  // Without the other process's file and without the removed chunk: the first reading plus this
  // process's changes.
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/aa/aa"))), idMine);
  // Already erased in the store, but this listing still comes from the earlier reading. Callers
  // must be ready for a listed name that no longer exists.
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/bb/bb"))), idB);
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/cc"))), "");
  ASSERT_TRUE(writeFileAtomically(fs_, at(chunkName('c')), "c", 0600));
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/cc/cc"))), idC);
  // All the listings since the first one were answered without reading the store again.
  EXPECT_EQ(store_.Count("List"), 1);

  // Listing the top folder reads it afresh.
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks"))), "aa/ cc/");
  EXPECT_EQ(store_.Count("List"), 2);
  // The two identifiers differ only in their last four characters, "cccc" and "dddd", and the sort
  // gives the order in which the listing must show them.
  std::vector<std::string> both = {idOther, idMine};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/aa/aa"))), both[0] + " " + both[1]);
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/bb/bb"))), "");
  // The listing of chunks was the second reading, and it serves the two listings below it as well.
  EXPECT_EQ(store_.Count("List"), 2);
}

// A renamed file is there for Stat before the flush; a listing that reads
// its folder in that time finds it as well, as on a disk.
TEST_F(ObjectFileSystemTest, ARenamedFileIsListedBeforeItsPutIsFlushed) {
  store_.Overwrite("manifests/a.manifest.json", "a");
  // Reads the folder before the rename, so the new name must later be added to something already
  // known.
  EXPECT_EQ(shown(fs_.ListDirectory(at("manifests"))), "a.manifest.json");
  ASSERT_TRUE(fs_.Rename(heldFile("manifests", "b"), at("manifests/b.manifest.json")));
  // For chunks nothing has been read yet, so here the first reading itself has to find a put that
  // is still running.
  ASSERT_TRUE(fs_.Rename(heldFile("chunks/aa/aa", "a"), at(chunkName('a'))));

  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/aa/aa"))), std::string(64, 'a'));
  EXPECT_EQ(shown(fs_.ListDirectory(at("manifests"))), "a.manifest.json b.manifest.json");
  // No flush has happened in this test, so the names come from renames whose puts nobody has
  // waited for by a flush.
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks"))), "aa/");
}

// The lock file: exclusive creation and identity.

TEST_F(ObjectFileSystemTest, AnExclusiveFileIsMadeEmptyAtOnceAndFilledAtItsFlush) {
  const std::string lock = "repository.lock";
  Result<std::unique_ptr<File>> created = fs_.CreateExclusive(at(lock), 0600);
  ASSERT_TRUE(created) << messageOf(created);
  File& file = **created;
  // The empty object is in the store as soon as the call returns; this is what makes the name
  // taken for others before there is any content.
  EXPECT_EQ(store_.Content(lock), "");

  Result<std::unique_ptr<File>> second = fs_.CreateExclusive(at(lock), 0600);
  EXPECT_EQ(errnoOf(second), EEXIST);
  EXPECT_EQ(messageOf(second), "put " + at(lock) + ": file exists");

  ASSERT_TRUE(file.Write("{\"pid\": 1}"));
  // Written bytes stay with the handle until a flush or the close, so other readers see the file
  // empty until then.
  EXPECT_EQ(store_.Content(lock), "");
  ASSERT_TRUE(file.Sync());
  EXPECT_EQ(store_.Content(lock), "{\"pid\": 1}");

  // The handle and the name must describe the same file after the flush, although the flush has
  // put the object anew; comparing the two is how a holder can tell that the file is still its
  // own.
  Result<FileInfo> own = file.Stat();
  Result<FileInfo> named = fs_.StatNoFollow(at(lock));
  ASSERT_TRUE(own && named);
  EXPECT_EQ(own->type, FileInfo::Type::Regular);
  // The text {"pid": 1} is 10 bytes long.
  EXPECT_EQ(own->size, 10);
  EXPECT_EQ(own->device, named->device);
  EXPECT_EQ(own->inode, named->inode);
  EXPECT_NE(own->inode, 0U);

  // Another writer's lock in its place is another file.
  store_.Overwrite(lock, "{\"pid\": 1}");
  Result<FileInfo> replaced = fs_.StatNoFollow(at(lock));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->device, own->device);
  // The bytes are the same as before, but the object is a new version. Content alone could not
  // tell the two locks apart.
  EXPECT_NE(replaced->inode, own->inode);
  // Nothing written since the flush: the close puts nothing over it.
  const uint64_t theirs = store_.VersionOf(lock);
  // The flush has already delivered this handle's bytes. Putting them again at the close would
  // overwrite the lock another writer has placed since.
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(store_.VersionOf(lock), theirs);

  // Written and closed without a flush: the close puts it.
  Result<std::unique_ptr<File>> other = fs_.CreateExclusive(at("other.lock"), 0600);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Write("record"));
  ASSERT_TRUE((*other)->Close());
  EXPECT_EQ(store_.Content("other.lock"), "record");

  // Folders have no object in the store, yet their names still count as taken.
  EXPECT_EQ(errnoOf(fs_.CreateExclusive(at("chunks"), 0600)), EEXIST);
}

TEST_F(ObjectFileSystemTest, AFileMadeAgainUnderItsNameIsAnotherFile) {
  std::vector<uint64_t> seen;
  for (int round = 0; round < 3; ++round) {
    Result<std::unique_ptr<File>> created = fs_.CreateExclusive(at("repository.lock"), 0600);
    ASSERT_TRUE(created) << messageOf(created);
    ASSERT_TRUE((*created)->Close());
    Result<FileInfo> info = fs_.StatNoFollow(at("repository.lock"));
    ASSERT_TRUE(info);
    // An inode number must not come back after a removal, or a new lock would be mistaken for the
    // one that stood there before.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), info->inode), 0) << info->inode;
    seen.push_back(info->inode);
    ASSERT_TRUE(fs_.Remove(at("repository.lock")));
  }
}

// Moving a stored object: a copy and a removal of the unchanged original.

TEST_F(ObjectFileSystemTest, MovingAStoredObjectKeepsItsContentAndIdentity) {
  const std::string lock = "repository.lock", stale = "repository.lock.stale-7-1";
  store_.Overwrite(lock, "holder");
  Result<FileInfo> before = fs_.StatNoFollow(at(lock));
  ASSERT_TRUE(before);

  // The store has no rename, so the file system copies the object to the new name and then removes
  // the original, provided it is still unchanged.
  ASSERT_TRUE(fs_.RenameNoReplace(at(lock), at(stale)));

  EXPECT_EQ(store_.Content(stale), "holder");
  EXPECT_EQ(store_.Content(lock), std::nullopt);
  EXPECT_EQ(errnoOf(fs_.StatNoFollow(at(lock))), ENOENT);
  Result<FileInfo> after = fs_.StatNoFollow(at(stale));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->device, before->device);
  // The copy is a new object with a version of its own, yet it reports the inode of the original,
  // so the file can be recognised under its new name.
  EXPECT_EQ(after->inode, before->inode);
  Result<std::unique_ptr<File>> opened = fs_.OpenRegularForReading(at(stale));
  ASSERT_TRUE(opened);
  Result<FileInfo> ofOpened = (*opened)->Stat();
  ASSERT_TRUE(ofOpened);
  // The identity is the same through an opened handle as by name.
  EXPECT_EQ(ofOpened->inode, before->inode);
  EXPECT_EQ(fs_.ReadFile(at(stale)).value(), "holder");

  // A copy written over again is a file of its own.
  store_.Overwrite(stale, "changed");
  Result<FileInfo> rewritten = fs_.StatNoFollow(at(stale));
  ASSERT_TRUE(rewritten);
  // The carried identity belongs to the copy as it was made; once written over, the object counts
  // by its own version again.
  EXPECT_NE(rewritten->inode, before->inode);

  // The three refusals differ: the source is gone, the target is a folder, and the target lies
  // outside this store, which is reported as a move across devices.
  EXPECT_EQ(errnoOf(fs_.RenameNoReplace(at(lock), at(stale))), ENOENT);
  EXPECT_EQ(errnoOf(fs_.RenameNoReplace(at(stale), at("chunks"))), EISDIR);
  EXPECT_EQ(errnoOf(fs_.RenameNoReplace(at(stale), "rados:other/x.lock")), EXDEV);
}

TEST_F(ObjectFileSystemTest, AMovedObjectKeepsItsIdentityWhenMovedAgain) {
  store_.Overwrite("repository.lock", "holder");
  Result<FileInfo> before = fs_.StatNoFollow(at("repository.lock"));
  ASSERT_TRUE(before);
  ASSERT_TRUE(fs_.RenameNoReplace(at("repository.lock"), at("repository.lock.stale-7-1")));
  // Moved back to the first name, so the identity has to survive a copy of a copy and must not
  // fall back to the version of the object in between.
  ASSERT_TRUE(fs_.RenameNoReplace(at("repository.lock.stale-7-1"), at("repository.lock")));
  Result<FileInfo> after = fs_.StatNoFollow(at("repository.lock"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->inode, before->inode);
}

TEST_F(ObjectFileSystemTest, AMoveOntoATakenNameChangesNothing) {
  store_.Overwrite("a.lock", "a");
  store_.Overwrite("b.lock", "b");
  // The versions show that neither object was rewritten, not even with the same bytes.
  const uint64_t a = store_.VersionOf("a.lock"), b = store_.VersionOf("b.lock");

  Status moved = fs_.RenameNoReplace(at("a.lock"), at("b.lock"));

  EXPECT_EQ(errnoOf(moved), EEXIST);
  // The refusal comes from putting the copy under the new name, so the message names the target
  // and the source has not been touched.
  EXPECT_EQ(messageOf(moved), "put " + at("b.lock") + ": file exists");
  EXPECT_EQ(store_.Content("a.lock"), "a");
  EXPECT_EQ(store_.Content("b.lock"), "b");
  EXPECT_EQ(store_.VersionOf("a.lock"), a);
  EXPECT_EQ(store_.VersionOf("b.lock"), b);
  EXPECT_EQ(store_.Names(), (std::vector<std::string>{"a.lock", "b.lock"}));
}

TEST_F(ObjectFileSystemTest, AnObjectChangedDuringItsMoveStaysAndTheCopyGoes) {
  store_.Overwrite("repository.lock", "judged");
  // Another writer replaces the object between the copy and the removal.
  store_.fail = [this](std::string_view op, const std::string& name) {
    // The hook runs before the store carries out the call, so the removal finds a version other
    // than the one that was copied. Returning 0 leaves the refusal to the store's own check.
    if (op == "RemoveIfUnchanged" && name == "repository.lock") store_.Overwrite(name, "fresh");
    return 0;
  };

  Status moved = fs_.RenameNoReplace(at("repository.lock"), at("repository.lock.stale-1-2"));

  // The object that was judged is no longer there, so the move fails as stale; removing the fresh
  // one would destroy another writer's lock.
  EXPECT_EQ(errnoOf(moved), ESTALE);
  EXPECT_EQ(messageOf(moved), "unlink " + at("repository.lock") + ": stale file handle");
  EXPECT_EQ(store_.Content("repository.lock"), "fresh");
  // The copy already made has to go again, both from the store and from what this process lists.
  EXPECT_EQ(store_.Names(), std::vector<std::string>{"repository.lock"});
  EXPECT_EQ(errnoOf(fs_.Stat(at("repository.lock.stale-1-2"))), ENOENT);
  EXPECT_EQ(shown(fs_.ListDirectory(std::string(kRoot))), "repository.lock");
}

// A failed move leaves both names as they were, the target's old content
// included.
TEST_F(ObjectFileSystemTest, AFailedMoveOverAnExistingFileLeavesThatFile) {
  store_.Overwrite("a.json", "source");
  store_.Overwrite("b.json", "target");
  // The same interference as in the test before, but with a plain Rename onto a name that already
  // has content, where just dropping the copy would lose the target.
  store_.fail = [this](std::string_view op, const std::string& name) {
    if (op == "RemoveIfUnchanged" && name == "a.json") store_.Overwrite(name, "source, changed");
    return 0;
  };

  EXPECT_EQ(errnoOf(fs_.Rename(at("a.json"), at("b.json"))), ESTALE);

  EXPECT_EQ(store_.Content("a.json"), "source, changed");
  EXPECT_EQ(store_.Content("b.json"), "target");
}

TEST_F(ObjectFileSystemTest, ChunkNamesAndOtherNamesOfAFolderListInOneOrderWithThisProcesssChanges) {
  // Chunk names are kept by their identifiers, other names as text: one
  // listing must still give them in the order of the names.
  const std::string low = "abcd" + std::string(60, '0');
  // Four digests that share "abcd" and so belong to the folder chunks/ab/cd; they differ in the
  // repeated digit that follows.
  const std::string high = "abcd" + std::string(60, 'f');
  const std::string middle = "abcd" + std::string(60, '7');
  const std::string dropped = "abcd" + std::string(60, '3');
  for (const std::string& name : {"chunks/ab/cd/" + low, "chunks/ab/cd/" + high, "chunks/ab/cd/" + dropped,
                                  std::string("chunks/ab/cd/abcd-not-a-chunk.c"), std::string("chunks/ab/cd/zz.c"),
                                  // A digest in another chunk's folder is a name like any other.
                                  "chunks/ab/ce/" + low}) {
    store_.Overwrite(name, "x");
  }
  // Reads the whole top folder first, so the removal and the rename below have to be worked into a
  // listing already held.
  ASSERT_TRUE(fs_.ListDirectory(at("chunks")));
  ASSERT_TRUE(fs_.Remove(at("chunks/ab/cd/" + dropped)));
  const std::string placed = heldFile("chunks/ab/cd", "y");
  ASSERT_TRUE(fs_.Rename(placed, at("chunks/ab/cd/" + middle)));
  ASSERT_TRUE(flushFolder("chunks/ab/cd"));

  // The '-' (0x2D) sorts before '0' (0x30), so the name that is no digest comes first; then the
  // digests with 0, 7 and f, and "zz.c" last. The removed one with 3 is missing.
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/ab/cd"))),
            "abcd-not-a-chunk.c " + low + " " + middle + " " + high + " zz.c");
  // A digest beginning with "abcd" belongs in ab/cd. Here it lies in ab/ce, and must be listed
  // there without turning up in the other folder twice.
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/ab/ce"))), low);
  EXPECT_EQ(shown(fs_.ListDirectory(at("chunks/ab"))), "cd/ ce/");
}

// Queries asked together.

TEST_F(ObjectFileSystemTest, AnticipatedStatsAnswerOneStatEachAndGiveWayToThisProcesssChanges) {
  const std::string kept = chunkName('a');
  const std::string removed = chunkName('b');
  const std::string absent = chunkName('c');
  store_.Overwrite(kept, "kept");
  store_.Overwrite(removed, "removed");
  // Asks about three names in one query and keeps the answers, the absence of the third included.
  fs_.AnticipateStats({at(kept), at(removed), at(absent)});
  EXPECT_EQ(store_.Count("StatMany"), 1);
  // Done after the answers were fetched, so the kept answer for this name is out of date and has
  // to be dropped.
  ASSERT_TRUE(fs_.Remove(at(removed)));
  store_.ClearCounts();

  // Each answered from the query asked ahead, without the store: but the
  // one this process removed since, which the store is asked about again.
  Result<FileInfo> first = fs_.Stat(at(kept));
  ASSERT_TRUE(first) << messageOf(first);
  EXPECT_EQ(first->size, 4);
  EXPECT_EQ(errnoOf(fs_.Stat(at(absent))), ENOENT);
  // Both answers, the size and the absence, came from the query made ahead.
  EXPECT_EQ(store_.TotalCalls(), 0);
  EXPECT_EQ(errnoOf(fs_.Stat(at(removed))), ENOENT);
  EXPECT_EQ(store_.Count("Stat"), 1);
  // An answer serves once: the next Stat asks the store.
  store_.Overwrite(kept, "changed");
  Result<FileInfo> again = fs_.Stat(at(kept));
  ASSERT_TRUE(again);
  // "changed" has 7 bytes; a kept answer used twice would still say 4.
  EXPECT_EQ(again->size, 7);
  // One for the removed name and one for this repeated question, counted since the counters were
  // cleared.
  EXPECT_EQ(store_.Count("Stat"), 2);
}

TEST_F(ObjectFileSystemTest, AFanOutFolderListingAsksTheSizesOfItsWholeSubtreeAtOnce) {
  // Three leaf folders under chunks/aa, and one file the caller does not want.
  const std::vector<std::pair<std::string, std::string>> leaves = {{"chunks/aa/01/x.c", "1"},
                                                                   {"chunks/aa/02/y.c", "22"},
                                                                   {"chunks/aa/03/z.c", "333"},
                                                                   {"chunks/aa/03/skip.c", "4444"}};
  for (const auto& [name, content] : leaves) store_.Overwrite(name, content);
  const auto wanted = [](std::string_view name) { return name != "skip.c"; };
  // Lists the top folder first, so the reading of names is over before the counters are cleared
  // and the counts below concern sizes.
  ASSERT_TRUE(fs_.ListDirectoryWithSizes(at("chunks"), wanted));
  store_.ClearCounts();
  EXPECT_EQ(shown(fs_.ListDirectoryWithSizes(at("chunks/aa"), wanted)), "01/ 02/ 03/");
  // One query covers the wanted files in all three leaf folders, although the listing itself shows
  // only subfolders and no sizes.
  EXPECT_EQ(store_.Count("StatMany"), 1);
  store_.ClearCounts();
  EXPECT_EQ(shown(fs_.ListDirectoryWithSizes(at("chunks/aa/01"), wanted)), "x.c=1");
  EXPECT_EQ(shown(fs_.ListDirectoryWithSizes(at("chunks/aa/03"), wanted)), "skip.c z.c=3");
  // The leaves were answered from the sizes asked ahead. The unwanted file is listed without a
  // size, as it was not part of that query.
  EXPECT_EQ(store_.TotalCalls(), 0);
  // What this process changed since is asked again or gone.
  ASSERT_TRUE(fs_.Remove(at("chunks/aa/02/y.c")));
  EXPECT_EQ(shown(fs_.ListDirectoryWithSizes(at("chunks/aa/02"), wanted)), "");
  const std::string replaced = heldFile("chunks/aa/01", "longer");
  ASSERT_TRUE(fs_.Rename(replaced, at("chunks/aa/01/x.c")));
  ASSERT_TRUE(flushFolder("chunks/aa/01"));
  // "longer" has 6 bytes; the size kept from the query ahead would have been 1, so the rename must
  // have made it invalid.
  EXPECT_EQ(shown(fs_.ListDirectoryWithSizes(at("chunks/aa/01"), wanted)), "x.c=6");
}

TEST_F(ObjectFileSystemTest, RemovalsBegunAreDoneByTheirFinishWhichReportsTheFirstFailureOnce) {
  const std::vector<std::string> names = {chunkName('1'), chunkName('2'), chunkName('3')};
  for (const std::string& name : names) store_.Overwrite(name, "x");
  // Gives this process a listing of chunks, from which the removals then have to take their names.
  ASSERT_TRUE(fs_.ListDirectory(at("chunks")));
  for (const std::string& name : names) ASSERT_TRUE(fs_.RemoveSoon(at(name)));
  // Begun, not done; this process no longer lists them.
  EXPECT_EQ(store_.Names().size(), 3u);
  // The first 12 characters are the leaf folder, chunks/11/11. It lists as empty while the object
  // is still in the store.
  EXPECT_EQ(shown(fs_.ListDirectory(at(names[0].substr(0, 12)))), "");
  // One removed meanwhile by another is no failure; one refused is.
  store_.Erase(names[0]);
  // Set after RemoveSoon has returned and still met, so the store's removal starts during
  // FinishRemovals and its failure can be reported there.
  failOn("StartRemove", names[1], EIO);
  const Status finished = fs_.FinishRemovals(at("chunks"));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Errno(), EIO);
  EXPECT_NE(finished.error().Message().find(names[1]), std::string::npos) << finished.error().Message();
  // The refusal of the second removal does not stop the third; only the refused object remains.
  EXPECT_EQ(store_.Names(), std::vector<std::string>{names[1]});
  // Nothing is left to finish, and the failure already reported is not repeated.
  EXPECT_TRUE(fs_.FinishRemovals(at("chunks")));
}

// Reading an object that another writer replaces.

TEST_F(ObjectFileSystemTest, AReaderFailsOnceItsObjectIsReplacedAndNeverMixesTwoContents) {
  const std::string name = "manifests/a.manifest.json";
  // Larger than what a reader may take along with its open.
  const std::size_t size = (std::size_t{2} << 20) + 100;
  store_.Overwrite(name, std::string(size, 'o'));
  // The handle belongs to the content as it was at the open; the rest of the test checks that
  // later reads keep to it or fail.
  Result<std::unique_ptr<File>> opened = fs_.OpenRegularForReading(at(name));
  ASSERT_TRUE(opened);
  File& reader = **opened;
  std::string buffer(64 * 1024, '\0');
  Result<std::size_t> first = reader.Read(buffer.data(), 40);
  ASSERT_TRUE(first);
  EXPECT_EQ(buffer.substr(0, *first), std::string(40, 'o'));

  store_.Overwrite(name, std::string(size, 'n'));
  // The last ten bytes of an object of 2 MiB and 100 bytes lie beyond what the reader may already
  // hold, so this has to go to the store and meet the new content there.
  Result<std::size_t> last = reader.ReadAt(buffer.data(), 10, size - 10);
  EXPECT_EQ(errnoOf(last), ESTALE);
  EXPECT_EQ(messageOf(last), "read " + at(name) + ": stale file handle");
  // Read on: whatever comes is the old content, until the error.
  std::size_t read = *first;
  // Bytes the reader already holds may still be delivered, so the error may come a few reads
  // later; until then each byte has to be the old 'o'.
  for (;;) {
    Result<std::size_t> got = reader.Read(buffer.data(), buffer.size());
    if (!got) {
      EXPECT_EQ(got.error().Errno(), ESTALE);
      break;
    }
    // Zero bytes would mean the regular end, and a caller would take the old content for complete.
    ASSERT_NE(*got, 0U) << "read the whole old content after its replacement";
    EXPECT_EQ(buffer.substr(0, *got), std::string(*got, 'o'));
    read += *got;
  }
  EXPECT_LT(read, size);
  EXPECT_EQ(fs_.ReadFile(at(name)).value(), std::string(size, 'n'));

  // Taken away: gone, not stale.
  Result<std::unique_ptr<File>> again = fs_.OpenRegularForReading(at(name));
  ASSERT_TRUE(again);
  store_.Erase(name);
  // With the object gone there is no other content to confuse it with, so the error is ENOENT and
  // not ESTALE.
  EXPECT_EQ(errnoOf((*again)->ReadAt(buffer.data(), 10, size - 10)), ENOENT);
}

// The router in front of the stores, and the names of pools.

// Runs in a working directory of its own, so that a local file a rados:
// path fell through to would show.
class RoutingFileSystemTest : public ::testing::Test {
 protected:
  // The old directory is remembered in the initialiser list, before the body changes it; the
  // change applies to the whole process.
  RoutingFileSystemTest() : previous_(stdfs::current_path()) { stdfs::current_path(scratch_.path()); }
  // Goes back before the members are destroyed, so the scratch directory is no longer the working
  // directory when it is taken away.
  ~RoutingFileSystemTest() override { stdfs::current_path(previous_); }
  // Paths relative to the working directory, such as "./plain/file", from all levels. Sorted,
  // because the iterator promises no order.
  static std::vector<std::string> localNames() {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(".")) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TemporaryDirectory scratch_;
  stdfs::path previous_;
  FileSystem& fs_ = DefaultFileSystem();
};

TEST_F(RoutingFileSystemTest, ARadosPathOfNoOpenedStoreIsRefusedAndNeverALocalFile) {
  // No store has been opened for this pool. The text is also a valid relative path on disk, which
  // is what makes a fall-through to local files possible.
  const std::string repo = "rados:nopool/ns";
  const std::string lock = repo + "/repository.lock";
  const std::string refusal = " (kein geöffneter rados-speicher): no such file or directory";
  struct Case {
    const char* call;
    std::function<Status()> run;
    std::string named;  // the path the refusal names
  };
  // Both directions of Rename are here, and in each the refusal names the rados path, whether it
  // is the source or the target.
  const Case cases[] = {
      {"Stat", [&] { return statusOf(fs_.Stat(lock)); }, lock},
      {"MakeDirectory", [&] { return fs_.MakeDirectory(repo, 0700); }, repo},
      {"CreateExclusive", [&] { return statusOf(fs_.CreateExclusive(lock, 0600)); }, lock},
      {"CreateTemporary", [&] { return statusOf(fs_.CreateTemporary(repo, ".tmp-")); }, repo},
      {"ReadFile", [&] { return statusOf(fs_.ReadFile(lock)); }, lock},
      {"ListDirectory", [&] { return statusOf(fs_.ListDirectory(repo)); }, repo},
      {"Remove", [&] { return fs_.Remove(lock); }, lock},
      {"Rename to a local file", [&] { return fs_.Rename(lock, "local.lock"); }, lock},
      {"Rename from a local file", [&] { return fs_.Rename("local.lock", lock); }, lock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Status status = c.run();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Errno(), ENOENT);
    // The same text for all calls, beginning with "open" whatever was asked, since what is lacking
    // is an opened store.
    EXPECT_EQ(status.error().Message(), "open " + c.named + refusal);
  }
  Status ensured = ensureDirectory(fs_, repo + "/chunks/ab");
  EXPECT_EQ(errnoOf(ensured), ENOENT);
  EXPECT_FALSE(writeFileAtomically(fs_, lock, "x", 0600));
  EXPECT_FALSE(fs_.VolumeFlushIsDurable(repo));
  // A call that had reached the local file system would have left a directory such as
  // "./rados:nopool" here.
  EXPECT_EQ(localNames(), std::vector<std::string>{});

  // A plain path is the platform's.
  ASSERT_TRUE(fs_.MakeDirectory("plain", 0700));
  ASSERT_TRUE(writeFileAtomically(fs_, "plain/file", "local", 0600));
  // The durable write also leaves no temporary file beside its target.
  EXPECT_EQ(localNames(), (std::vector<std::string>{"./plain", "./plain/file"}));
  EXPECT_EQ(testsupport::readFile("plain/file"), "local");
}

TEST(RadosLocator, IsCanonicalOrRefusedWithTheReason) {
  struct Case {
    std::string text;
    std::string expected;  // the canonical locator, or the error message
  };
  const std::string invalid = "der rados-pfad ";
  // Slashes at the end are dropped, but "rados:p//ns" keeps one in front of the namespace and is
  // refused for it. The text with the NUL is built with its length of 11, as a plain literal would
  // stop at "rados:p/n" and be accepted.
  const Case cases[] = {
      {"rados:pool", "rados:pool"},
      {"rados:pool/ns", "rados:pool/ns"},
      {"rados:pool/", "rados:pool"},
      {"rados:pool/ns//", "rados:pool/ns"},
      {"rados:pool.with-dots_1/n.s", "rados:pool.with-dots_1/n.s"},
      {"rados:", invalid + "rados: ist ungültig: es fehlt der pool (rados:<pool>[/<namensraum>])"},
      {"rados:/", invalid + "rados:/ ist ungültig: es fehlt der pool (rados:<pool>[/<namensraum>])"},
      {"rados:/ns", invalid + "rados:/ns ist ungültig: es fehlt der pool (rados:<pool>[/<namensraum>])"},
      {"rados:p/a/b", invalid + "rados:p/a/b ist ungültig: der namensraum darf keinen schrägstrich enthalten"},
      {"rados:p//ns", invalid + "rados:p//ns ist ungültig: der namensraum darf keinen schrägstrich enthalten"},
      {"rados:p\n/ns", invalid + "rados:p\n/ns ist ungültig: er enthält ein steuerzeichen"},
      {"rados:p/n\ts", invalid + "rados:p/n\ts ist ungültig: er enthält ein steuerzeichen"},
      {"rados:p/ns\x7f", invalid + "rados:p/ns\x7f ist ungültig: er enthält ein steuerzeichen"},
      {std::string("rados:p/n\0s", 11),
       invalid + std::string("rados:p/n\0s", 11) + " ist ungültig: er enthält ein steuerzeichen"},
      {"/srv/repo", "kein rados-pfad: /srv/repo"},
      {"Rados:pool", "kein rados-pfad: Rados:pool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> canonical = canonicalRadosLocator(c.text);
    // Success and failure are compared through one string, so a locator wrongly accepted shows up
    // against the expected message, and the other way round.
    EXPECT_EQ(canonical ? *canonical : canonical.error().Message(), c.expected);
  }
}

}  // namespace
}  // namespace brakmor::io
