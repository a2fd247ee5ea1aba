/*
 * Tests for writing files so that a reader finds either the old content or the whole new one, and
 * for creating directories durably. Most tests hand a file system seam to the code, which logs its
 * calls and can be told to fail the nth call of one operation; the tests then compare status, disk
 * content and the logged order. The path checked is temporary file, write, mode, flush, close,
 * rename, and then a flush of the directory. A failure up to the rename must leave the target
 * untouched, while a failure after it is reported although the target is already new. Where a test
 * loops over cases with the shared seam, it clears the call log, and where faults are set the old
 * faults too, before the next round.
 */
#include "io/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/faulty_file_system.h"
#include "support/scratch.h"

namespace brakmor::io {
namespace {

namespace stdfs = std::filesystem;

using testsupport::UmaskGuard;

class AtomicFileTest : public ::testing::Test {
 protected:
  // The explicit std::string is needed because a string and a string_view cannot be joined with
  // plus.
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  static void put(const std::string& path, std::string_view content) { testsupport::writeFile(path, content); }
  // A read without a value becomes an empty string, so comparing with "" does not by itself prove
  // that the file exists.
  static std::string contentOf(const std::string& path) { return testsupport::readFile(path).value_or(""); }
  static uint32_t modeOf(const std::string& path) { return static_cast<uint32_t>(testsupport::permissionBits(path)); }
  std::vector<std::string> temporaryLeftovers() const { return testsupport::temporaryLeftovers(dir_); }
  // The file the write went through, as the seam recorded it.
  std::string temporaryName() const { return fs_.FirstTemporaryFile(); }
  // Drops the paths and keeps the call order, so one comparison checks both the sequence and that
  // no extra call slipped in.
  std::vector<FsOp> ops() const {
    std::vector<FsOp> result;
    for (const FsCall& call : fs_.Calls()) result.push_back(call.op);
    return result;
  }

  // Sees just the calls of functions it is passed to. Tests using the overloads without a file
  // system argument can check the disk but not the log.
  FaultyFileSystem fs_;
  testsupport::TemporaryDirectory scratch_;
  // Initialised from scratch_, and members are initialised in declaration order, so this must stay
  // below it.
  const std::string dir_ = scratch_.path();
};

TEST_F(AtomicFileTest, EachFailingStepLeavesTargetAndDirectoryAsTheyWere) {
  struct Case {
    FsOp op;
    int errnoValue;
    std::string prefix;  // the message up to the cause's "<op> <path>"
    std::string cause;   // after the path(s)
  };
  const std::string target = path("doc.json");
  // Listed in the order the writer performs the steps. The expected texts join a German
  // description of the step with the operation, its path and the system's reason; rename names two
  // paths, so its cause begins with the target.
  const Case cases[] = {
      {FsOp::kCreateTemporary, EACCES, "die temporäre datei konnte nicht angelegt werden: create ",
       ": permission denied"},
      {FsOp::kWrite, ENOSPC, "die daten konnten nicht geschrieben werden: write ", ": no space left on device"},
      {FsOp::kChmod, EPERM, "die dateirechte konnten nicht gesetzt werden: chmod ", ": operation not permitted"},
      {FsOp::kSyncFile, EIO, "die daten konnten nicht dauerhaft gesichert werden: sync ", ": input/output error"},
      {FsOp::kCloseFile, EIO, "die temporäre datei konnte nicht geschlossen werden: close ", ": input/output error"},
      {FsOp::kRename, EXDEV, "die datei konnte nicht an ihren platz gebracht werden: rename ",
       " " + target + ": invalid cross-device link"},
  };
  // Twelve runs: six failing steps, first without a target and then with an old one. The first
  // half proves that no file appears, the second that the old bytes survive.
  for (const bool existed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << (existed ? ", old target" : ", no target"));
      // Written again in each round of the second half, because the end of the loop body removes
      // the target.
      if (existed) put(target, "old");
      fs_.ClearFaults();
      fs_.ClearCalls();
      fs_.FailCall(c.op, 1, c.errnoValue);

      Status status = writeFileAtomically(fs_, target, "new content", 0600);

      ASSERT_FALSE(status);
      // When creation itself fails there is no real name yet, so the message shows the pattern
      // instead. In the other cases the name exists and is taken from the call log.
      const std::string temporary = c.op == FsOp::kCreateTemporary ? dir_ + "/.tmp-*" : temporaryName();
      EXPECT_EQ(status.error().Message(), c.prefix + temporary + c.cause);
      EXPECT_EQ(status.error().Errno(), c.errnoValue);
      if (existed) {
        EXPECT_EQ(contentOf(target), "old");
      } else {
        EXPECT_FALSE(stdfs::exists(target));
      }
      EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{});
      // A failed creation leaves nothing to take away. After any later failure the writer must
      // remove exactly its own temporary file, once.
      if (c.op != FsOp::kCreateTemporary) {
        EXPECT_EQ(fs_.PathsOf(FsOp::kRemove), std::vector<std::string>{temporary});
      }
      // The directory flush belongs after the rename. Since even a failed rename stops the write,
      // none of these cases may reach it.
      EXPECT_EQ(fs_.Count(FsOp::kSyncDirectory), 0);
      // The error_code overload does not throw, and a target that was not created is no error, so
      // one line resets both halves.
      std::error_code ignored;
      stdfs::remove(target, ignored);
    }
  }
}

// Three faults meet in one write: the flush fails, and then closing and removing the temporary
// file during clean-up fail as well. The caller must still get the flush error, since that is the
// cause; a later error must not overwrite it.
TEST_F(AtomicFileTest, FailedCleanUpDoesNotHideTheFailure) {
  fs_.FailCall(FsOp::kSyncFile, 1, EIO);
  fs_.FailCall(FsOp::kCloseFile, 1, EBADF);
  fs_.FailCall(FsOp::kRemove, 1, EACCES);
  Status status = writeFileAtomically(fs_, path("doc"), "x", 0600);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "die daten konnten nicht dauerhaft gesichert werden: sync " + temporaryName() + ": input/output error");
}

TEST_F(AtomicFileTest, SuccessWritesExactBytesAndBitsUnderAnyUmask) {
  struct Case {
    mode_t umask;
    uint32_t mode;
    std::string data;
  };
  // Mask 0277 takes away the owner's write bit and everything for group and others, so a file
  // asked for as 0600 would end up 0400 if the mode were left to creation. Mask 0 tests the other
  // side: 0400 must not come out wider. The explicit length 8 keeps the bytes after the embedded
  // NUL, where a plain literal would stop at 4.
  const Case cases[] = {
      {0277, 0600, "{\n  \"a\": 1\n}\n"},
      {0, 0600, std::string("with\0nul", 8)},
      {0277, 0400, "read only"},
      {0, 0400, ""},
      {0277, 0600, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    // Declared inside the loop so that each case runs under its own mask. The mask belongs to the
    // whole process, not just to this test's objects.
    UmaskGuard guard(c.umask);
    // A fresh name per case, file0 to file4, so no case replaces the result of an earlier one.
    const std::string target = path("file" + std::to_string(n++));
    fs_.ClearCalls();

    Status status = writeFileAtomically(fs_, target, c.data, c.mode);

    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(contentOf(target), c.data);
    EXPECT_EQ(modeOf(target), c.mode);
    EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{});
    // Content is flushed before the rename publishes it, the directory after.
    const std::vector<FsOp> expected = {FsOp::kCreateTemporary, FsOp::kWrite,         FsOp::kChmod,
                                        FsOp::kSyncFile,        FsOp::kCloseFile,     FsOp::kRename,
                                        FsOp::kOpenDirectory,   FsOp::kSyncDirectory, FsOp::kCloseDirectory};
    EXPECT_EQ(ops(), expected);
    // The log holds the directory for this operation, not the new file's name. The temporary file
    // has to lie beside the target because a rename cannot cross file systems.
    EXPECT_EQ(fs_.PathsOf(FsOp::kCreateTemporary), std::vector<std::string>{dir_});
    EXPECT_EQ(fs_.PathsOf(FsOp::kOpenDirectory), std::vector<std::string>{dir_});
  }
}

TEST_F(AtomicFileTest, ReplacesAnExistingFileWhole) {
  const std::string target = path("catalog.json");
  // Longer than the new content on purpose: overwriting in place without truncating would leave
  // the tail of this text behind.
  put(target, "a much longer old content that must not survive in part");
  // Differs from the mode requested below, which shows that the new file gets the argument's bits
  // and does not inherit those of the file it replaces.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(writeFileAtomically(target, "short", 0600));
  EXPECT_EQ(contentOf(target), "short");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{});
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAtTheTemporaryFileAndCreatesNothing) {
  // The writer does not create parent directories; that is left to ensureDirectory. The failure
  // therefore surfaces at the first step, with the pattern in place of a file name.
  const std::string missing = path("missing");
  Status status = writeFileAtomically(missing + "/file", "x", 0600);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "die temporäre datei konnte nicht angelegt werden: create " + missing +
                                          "/.tmp-*: no such file or directory");
  EXPECT_EQ(status.error().Errno(), ENOENT);
  EXPECT_FALSE(stdfs::exists(missing));
}

TEST_F(AtomicFileTest, DirectoryFlushFailureIsReportedAfterTheTargetIsNew) {
  const std::string target = path("doc");
  put(target, "old");
  struct Case {
    FsOp op;
    std::string message;
  };
  const Case cases[] = {
      {FsOp::kOpenDirectory, "das verzeichnis konnte nicht geöffnet werden: open " + dir_ + ": too many open files"},
      {FsOp::kSyncDirectory,
       "das verzeichnis konnte nicht dauerhaft gesichert werden: sync " + dir_ + ": input/output error"},
  };
  // Both faults strike after the rename, so the status is a failure while the target already holds
  // the new content. Callers must not read an error here as "nothing changed"; what is in doubt is
  // whether the new name survives a crash.
  for (const Case& c : cases) {
    fs_.ClearFaults();
    fs_.ClearCalls();
    fs_.FailCall(c.op, 1, c.op == FsOp::kOpenDirectory ? EMFILE : EIO);
    Status status = writeFileAtomically(fs_, target, "new", 0600);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.message);  // not wrapped a second time
    EXPECT_EQ(contentOf(target), "new");
    EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{});
  }
}

TEST_F(AtomicFileTest, ANewFileNeverReplacesWhatHasItsName) {
  const std::string target = path("repository.json");
  struct Case {
    std::string name;
    std::function<void()> occupy;
  };
  // Three ways a name can be taken. Each must give the same EEXIST and leave the occupant as it
  // was.
  const Case cases[] = {
      {"file", [&] { put(target, "alt"); }},
      {"dangling link", [&] { stdfs::create_symlink(path("nirgends"), target); }},
      {"directory", [&] { stdfs::create_directory(target); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.occupy();
    // Where the link points is remembered as text, since following a dangling link leads to
    // nothing that could be compared.
    const std::string before = stdfs::is_symlink(target) ? stdfs::read_symlink(target).string() : "";
    fs_.ClearCalls();

    Status status = writeNewFileAtomically(fs_, target, "neu", 0600);

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Errno(), EEXIST);
    EXPECT_EQ(status.error().Message(), "die datei konnte nicht an ihren platz gebracht werden: rename " +
                                            temporaryName() + " " + target + ": file exists");
    if (c.name == "file") {
      EXPECT_EQ(contentOf(target), "alt");
    }
    // A check that follows links would call this name free, because nothing lies at the other end.
    // The link itself must count as the occupant: it is neither replaced nor written through.
    if (c.name == "dangling link") {
      EXPECT_EQ(stdfs::read_symlink(target).string(), before);
      EXPECT_FALSE(stdfs::exists(path("nirgends")));
    }
    if (c.name == "directory") {
      EXPECT_TRUE(stdfs::is_empty(target));
    }
    EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(fs_.PathsOf(FsOp::kRemove), std::vector<std::string>{temporaryName()});
    // A plain rename would silently replace an existing file. New files have to go through
    // kRenameNoReplace, which makes the check and the move one step.
    EXPECT_EQ(fs_.Count(FsOp::kRename), 0);
    EXPECT_EQ(fs_.Count(FsOp::kSyncDirectory), 0);
    // Frees the name for the next case, whose set-up would otherwise fail. For a link this removes
    // the link itself.
    stdfs::remove_all(target);
  }
}

TEST_F(AtomicFileTest, ANewFileIsFlushedBeforeItIsPlacedAndTheDirectoryAfter) {
  UmaskGuard guard(0277);
  const std::string target = path("neu.json");
  Status status = writeNewFileAtomically(fs_, target, "{}\n", 0600);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(contentOf(target), "{}\n");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{});
  // Same sequence as a replacing write, with kRenameNoReplace as the single difference.
  const std::vector<FsOp> expected = {FsOp::kCreateTemporary, FsOp::kWrite,         FsOp::kChmod,
                                      FsOp::kSyncFile,        FsOp::kCloseFile,     FsOp::kRenameNoReplace,
                                      FsOp::kOpenDirectory,   FsOp::kSyncDirectory, FsOp::kCloseDirectory};
  EXPECT_EQ(ops(), expected);
  EXPECT_EQ(fs_.PathsOf(FsOp::kOpenDirectory), std::vector<std::string>{dir_});
}

// Of writers racing for one name exactly one wins, and the file holds its
// content whole.
TEST_F(AtomicFileTest, OfManyRacingNewFilesExactlyOneIsPlaced) {
  const std::string target = path("streit");
  constexpr int kWriters = 8;
  // Holds 0 for a success or the errno of a failure; -1 marks a writer that has not reported. The
  // vector keeps its size while the threads run, and each writes just its own element, so no lock
  // is needed.
  std::vector<int> outcomes(kWriters, -1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes i while the threads are running.
    writers.emplace_back([&, i] {
      // Uses the default file system, so the threads do not share the fixture's call log.
      Status status = writeNewFileAtomically(DefaultFileSystem(), target, "schreiber " + std::to_string(i), 0600);
      outcomes[i] = status ? 0 : status.error().Errno();
    });
  }
  // Joining makes the outcomes visible to this thread; they may not be read earlier.
  for (std::thread& writer : writers) writer.join();
  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (outcomes[i] == 0) {
      EXPECT_EQ(winner, -1) << "second winner " << i;
      winner = i;
    } else {
      EXPECT_EQ(outcomes[i], EEXIST) << i;
    }
  }
  // Stops here if nobody won, since the expected content below is built from the winner's number.
  ASSERT_NE(winner, -1);
  EXPECT_EQ(contentOf(target), "schreiber " + std::to_string(winner));
  EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{});
}

TEST_F(AtomicFileTest, APendingFileLeavesNothingUnlessPlaced) {
  const std::string target = path("export.brk");
  struct Case {
    std::string name;
    std::function<void()> fault;  // none: the file is dropped unplaced
    std::string message;
  };
  // The first case has no fault and drops the file without calling Place. The others fail at one
  // step of Place each, and their messages carry "<tmp>" where the temporary name belongs, as that
  // is known only at run time.
  const Case cases[] = {
      {"dropped", nullptr, ""},
      {"flush", [&] { fs_.FailCall(FsOp::kSyncFile, 1, EIO); },
       "die daten konnten nicht dauerhaft gesichert werden: sync <tmp>: input/output error"},
      {"close", [&] { fs_.FailCall(FsOp::kCloseFile, 1, EIO); },
       "die temporäre datei konnte nicht geschlossen werden: close <tmp>: input/output error"},
      {"move", [&] { fs_.FailCall(FsOp::kRenameNoReplace, 1, EXDEV); },
       "die datei konnte nicht an ihren platz gebracht werden: rename <tmp> " + target + ": invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.ClearFaults();
    fs_.ClearCalls();
    if (c.fault) c.fault();
    {
      // Lives in an inner block so that its destructor has run before the checks that follow.
      // Removing an unplaced file may happen as late as that destruction.
      Result<std::unique_ptr<PendingFile>> pending = PendingFile::Create(fs_, target, ".export.brk.tmp-");
      ASSERT_TRUE(pending) << pending.error().Message();
      const std::string temporary = (*pending)->file().Path();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the file lies in the target's directory and carries the given prefix.
      EXPECT_EQ(temporary.rfind(dir_ + "/.export.brk.tmp-", 0), 0u) << temporary;
      ASSERT_TRUE((*pending)->file().Write("teil"));
      if (c.fault) {
        Status placed = (*pending)->Place(0600);
        ASSERT_FALSE(placed);
        std::string expected = c.message;
        // The 5 is the length of "<tmp>".
        expected.replace(expected.find("<tmp>"), 5, temporary);
        EXPECT_EQ(placed.error().Message(), expected);
        EXPECT_FALSE((*pending)->placed());
      }
    }
    EXPECT_FALSE(testsupport::exists(target));
    // Asks for an entirely empty directory, so a leftover is found whatever its name.
    EXPECT_TRUE(stdfs::is_empty(dir_));
  }

  fs_.ClearFaults();
  fs_.ClearCalls();
  Result<std::unique_ptr<PendingFile>> pending = PendingFile::Create(fs_, target, ".export.brk.tmp-");
  ASSERT_TRUE(pending);
  ASSERT_TRUE((*pending)->file().Write("ganz"));
  ASSERT_TRUE((*pending)->Place(0640));
  EXPECT_TRUE((*pending)->placed());
  // Destroys the object after a successful Place. The clean-up that removes an unplaced file must
  // not touch the placed one, which the content check below confirms.
  pending->reset();
  EXPECT_EQ(contentOf(target), "ganz");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(fs_.PathsOf(FsOp::kSyncDirectory), std::vector<std::string>{dir_});
  EXPECT_EQ(stdfs::directory_iterator(dir_)->path(), target);  // nothing beside it
}

// A long write hands its bytes to the disk step by step, not all at the final
// flush; the hints cover each byte once and change nothing in what is placed.
TEST_F(AtomicFileTest, APendingFileStartsWritingBackEveryStepAndTheRestWhenDone) {
  const std::string target = path("export.brk");
  Result<std::unique_ptr<PendingFile>> pending = PendingFile::Create(fs_, target, ".export.brk.tmp-");
  ASSERT_TRUE(pending);
  constexpr uint64_t step = PendingFile::kWriteBehindStep;
  std::string content;
  // Three eighths of a step, so write boundaries and step boundaries do not coincide. With a step
  // divisible by 8 the loop writes six pieces, 2.25 steps in total: the third piece passes the
  // first boundary at 1.125 steps and the sixth passes the second at 2.25.
  const std::string piece(step * 3 / 8, 'x');
  while (content.size() + piece.size() <= 2 * step + step / 2) {
    ASSERT_TRUE((*pending)->Write(piece));
    content += piece;
  }
  ASSERT_TRUE((*pending)->Write("tail"));
  content += "tail";
  (*pending)->StartWriteBack();
  (*pending)->StartWriteBack();  // nothing new: no second hint
  std::vector<std::string> ranges;
  for (const FsCall& call : fs_.Calls()) {
    // For this operation the log's target field holds the range as "offset+length".
    if (call.op == FsOp::kStartWriteBack) ranges.push_back(call.target);
  }
  // Two hints of exactly one step, although the writes that triggered them reached further, and
  // then the remainder: a quarter step plus the 4 bytes of "tail". The ranges join without gap or
  // overlap. They are collected before Place, so calls made there do not count.
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"0+" + std::to_string(step), std::to_string(step) + "+" + std::to_string(step),
                                      std::to_string(2 * step) + "+" + std::to_string(content.size() - 2 * step)}));
  ASSERT_TRUE((*pending)->Place(0600));
  EXPECT_EQ(contentOf(target), content);
}

// Once the flush has succeeded the entries are on disk, so a failing close of the directory handle
// does not change the outcome.
TEST_F(AtomicFileTest, SyncDirectoryIgnoresOnlyTheCloseFailure) {
  fs_.FailCall(FsOp::kCloseDirectory, 1, EIO);
  EXPECT_TRUE(syncDirectory(fs_, dir_));
  EXPECT_EQ(fs_.Count(FsOp::kSyncDirectory), 1);
  EXPECT_EQ(fs_.Count(FsOp::kCloseDirectory), 1);

  // A failed flush still closes the directory.
  fs_.ClearCalls();
  // Call number 1 means the next flush from here, even though one has already run above.
  fs_.FailCall(FsOp::kSyncDirectory, 1, EIO);
  Status status = syncDirectory(fs_, dir_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "das verzeichnis konnte nicht dauerhaft gesichert werden: sync " + dir_ + ": input/output error");
  EXPECT_EQ(fs_.Count(FsOp::kCloseDirectory), 1);

  Status missing = syncDirectory(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "das verzeichnis konnte nicht geöffnet werden: open " + path("missing") + ": no such file or directory");
}

TEST_F(AtomicFileTest, EnsureDirectoryCreatesOwnerOnlyParentsAndFlushesEachParent) {
  // Under this mask a directory made with 0700 would come out as 0500, and an ordinary owner could
  // not create the next level inside it. The bits therefore have to be right before the descent
  // goes on.
  UmaskGuard guard(0277);
  const std::string a = path("a");
  const std::string b = a + "/b";
  const std::string c = b + "/c";

  // The trailing slash must not count as a further, empty level; the expected list below has
  // exactly three creations.
  ASSERT_TRUE(ensureDirectory(fs_, c + "/"));

  for (const std::string& created : {a, b, c}) {
    EXPECT_TRUE(stdfs::is_directory(created)) << created;
    EXPECT_EQ(modeOf(created), 0700u) << created;
  }
  // Top down; every new directory is followed by a flush of its parent.
  std::vector<std::pair<FsOp, std::string>> writes;
  // Keeps just creations and flushes, because their relative order is the rule under test; other
  // calls may lie between them.
  for (const FsCall& call : fs_.Calls()) {
    if (call.op == FsOp::kMakeDirectory || call.op == FsOp::kSyncDirectory) writes.emplace_back(call.op, call.path);
  }
  const std::vector<std::pair<FsOp, std::string>> expected = {
      {FsOp::kMakeDirectory, a}, {FsOp::kSyncDirectory, dir_}, {FsOp::kMakeDirectory, b},
      {FsOp::kSyncDirectory, a}, {FsOp::kMakeDirectory, c},    {FsOp::kSyncDirectory, b},
  };
  EXPECT_EQ(writes, expected);

  // The tree now exists: nothing is created or flushed again.
  fs_.ClearCalls();
  ASSERT_TRUE(ensureDirectory(fs_, c));
  ASSERT_TRUE(ensureDirectory(fs_, "/"));
  EXPECT_EQ(fs_.Count(FsOp::kMakeDirectory), 0);
  EXPECT_EQ(fs_.Count(FsOp::kOpenDirectory), 0);
  EXPECT_EQ(fs_.Count(FsOp::kSyncDirectory), 0);
  // One query for each of the two calls: a path that exists is settled by looking at it once,
  // without walking its parents. The root, which has no parent to go up to, is settled the same
  // way.
  EXPECT_EQ(fs_.Count(FsOp::kStat), 2);
}

TEST_F(AtomicFileTest, EnsureDirectoryFailuresQuoteThePath) {
  put(path("file"), "x");
  stdfs::create_symlink(path("nowhere"), path("dangling"));
  put(path("we\"ird"), "x");
  struct Case {
    std::string requested;
    std::string message;
  };
  // The outer message quotes the directory asked for, while the part after mkdir names the
  // component that blocked it: for "file/sub/deeper" that is "file". The dangling link gives "file
  // exists" rather than "not a directory", since nothing is found behind it yet its name is taken.
  // A quotation mark is escaped inside the quoted path but stays raw in the mkdir part.
  const Case cases[] = {
      {path("file/sub/deeper"), "das verzeichnis \"" + path("file/sub/deeper") +
                                    "\" konnte nicht angelegt werden: mkdir " + path("file") + ": not a directory"},
      {path("file"), "das verzeichnis \"" + path("file") + "\" konnte nicht angelegt werden: mkdir " + path("file") +
                         ": not a directory"},
      {path("dangling"), "das verzeichnis \"" + path("dangling") + "\" konnte nicht angelegt werden: mkdir " +
                             path("dangling") + ": file exists"},
      {path("we\"ird"), "das verzeichnis \"" + dir_ + "/we\\\"ird\" konnte nicht angelegt werden: mkdir " +
                            path("we\"ird") + ": not a directory"},
  };
  for (const Case& c : cases) {
    fs_.ClearCalls();
    Status status = ensureDirectory(fs_, c.requested);
    ASSERT_FALSE(status) << c.requested;
    EXPECT_EQ(status.error().Message(), c.message);
    // No directory was made, so no parent has a new entry to flush.
    EXPECT_EQ(fs_.Count(FsOp::kSyncDirectory), 0) << c.requested;
  }
  EXPECT_FALSE(stdfs::exists(path("nowhere")));
}

TEST_F(AtomicFileTest, EnsureDirectoryReportsMkdirAndParentFlushFailures) {
  const std::string requested = path("a/b");
  // The second creation is the one for "a/b"; "a" has been made by then.
  fs_.FailCall(FsOp::kMakeDirectory, 2, EACCES);
  Status denied = ensureDirectory(fs_, requested);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "das verzeichnis \"" + requested + "\" konnte nicht angelegt werden: mkdir " +
                                          requested + ": permission denied");
  EXPECT_EQ(denied.error().Errno(), EACCES);
  EXPECT_TRUE(stdfs::is_directory(path("a")));  // what was made before stays

  fs_.ClearFaults();
  fs_.ClearCalls();
  // "a" already exists from the first attempt, so this call makes just "b", and the first flush is
  // that of its parent "a". The expected text nests the complete message of syncDirectory inside
  // the outer one.
  fs_.FailCall(FsOp::kSyncDirectory, 1, EIO);
  Status unflushed = ensureDirectory(fs_, requested);
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().Message(),
            "das verzeichnis \"" + requested +
                "\" konnte nicht angelegt werden: das verzeichnis konnte nicht dauerhaft gesichert werden: sync " +
                path("a") + ": input/output error");
}

// A caller that takes unused folders away again learns which ones were made,
// also when a later one failed, and which file system holds them without a
// query of its own.
TEST_F(AtomicFileTest, EnsureDirectoryTellsWhatItMadeAndWhereItLies) {
  const std::string a = path("a");
  const std::string b = a + "/b";
  const std::string c = b + "/c";
  struct stat root {};
  // The device of the scratch directory serves as the reference, as the new directories lie on the
  // same file system.
  ASSERT_EQ(::stat(dir_.c_str(), &root), 0);

  MadeDirectories made;
  // The third creation is that of "c", so "a" and "b" are made and must be reported despite the
  // failure.
  fs_.FailCall(FsOp::kMakeDirectory, 3, EACCES);
  ASSERT_FALSE(ensureDirectoryUnflushed(fs_, c, &made));
  EXPECT_EQ(made.created, (std::vector<std::string>{a, b}));
  EXPECT_EQ(made.device, static_cast<uint64_t>(root.st_dev));
  // This variant leaves flushing the parents to its caller, even for the directories it did make.
  EXPECT_EQ(fs_.Count(FsOp::kSyncDirectory), 0);

  fs_.ClearFaults();
  fs_.ClearCalls();
  MadeDirectories again;
  ASSERT_TRUE(ensureDirectory(fs_, c, &again));
  // "a" and "b" remained from the failed attempt, so just "c" is new. A caller cleaning up by this
  // list would not remove directories it had not made in that call.
  EXPECT_EQ(again.created, std::vector<std::string>{c});
  MadeDirectories existing;
  ASSERT_TRUE(ensureDirectory(fs_, c, &existing));
  EXPECT_EQ(existing.created, std::vector<std::string>{});
  // The device is filled in even when nothing had to be created.
  EXPECT_EQ(existing.device, static_cast<uint64_t>(root.st_dev));
}

}  // namespace
}  // namespace brakmor::io
