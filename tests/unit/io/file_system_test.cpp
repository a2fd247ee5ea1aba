/*
 * Runs the platform's file system, reached through the FileSystem interface, against real files in
 * a scratch directory and checks results, permission bits, errno values and message texts. Tests
 * prepare their files with std::filesystem, raw system calls or the support helpers and then act
 * through fs_, so the preparation does not lean on the calls under test. FaultyFileSystem is
 * wrapped around the same fs_ where the interface's default implementations are compared with the
 * real ones or a call has to fail. The umask is changed through a guard object and the user id in
 * a forked child, since both belong to the whole process.
 */
#include "io/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/faulty_file_system.h"
#include "support/scratch.h"

namespace brakmor::io {
namespace {

namespace stdfs = std::filesystem;

using testsupport::UmaskGuard;

// Googletest builds a new fixture object for each test, so each one starts with its own scratch
// directory, while fs_ is a reference to an object the fixture does not own.
class RealFileSystemTest : public ::testing::Test {
 protected:
  // The name may hold slashes, so "closed/file" gives a path two levels down; nothing is created
  // here. The view is copied into a string because a string_view cannot be appended with + here.
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  static void put(const std::string& path, std::string_view content) { testsupport::writeFile(path, content); }
  // A file that cannot be read looks the same as an empty one, so a comparison with "" does not
  // prove that the file exists.
  static std::string contentOf(const std::string& path) { return testsupport::readFile(path).value_or(""); }
  static uint32_t modeOf(const std::string& path) { return static_cast<uint32_t>(testsupport::permissionBits(path)); }

  FileSystem& fs_ = DefaultFileSystem();
  testsupport::TemporaryDirectory scratch_;
  // Initialised from scratch_, so it has to stay declared after it: members are built in the order
  // of their declaration, not in the order of use.
  const std::string dir_ = scratch_.path();
};

// Covers order and type together, with one entry of each kind: regular files, a directory, links
// and a FIFO. The types are those of the entries themselves, so a link to a directory stays a
// link.
TEST_F(RealFileSystemTest, ListDirectorySortsByBytesWithOwnTypes) {
  put(path("b"), "");
  put(path("a"), "");
  put(path("C"), "");
  put(path(".hidden"), "");
  put(path("\xc3\xa4"), "");  // sorts after every ASCII name: bytes compare unsigned
  stdfs::create_directory(path("d"));
  stdfs::create_symlink(path("d"), path("link-to-dir"));
  // Its target does not exist, so a listing that followed links to find the type would fail on
  // this entry or drop it.
  stdfs::create_symlink(path("nowhere"), path("dangling"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

  Result<std::vector<DirectoryEntry>> listed = fs_.ListDirectory(dir_);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::pair<std::string, FileInfo::Type>> got;
  for (const DirectoryEntry& entry : *listed) got.emplace_back(entry.name, entry.type);
  using T = FileInfo::Type;
  // The order follows the byte values: '.' is 0x2E, 'C' 0x43, 'a' 0x61, and the two-byte name
  // begins with 0xC3. "d" comes before "dangling" because a prefix sorts before the longer name.
  // The entries "." and ".." are not part of a listing.
  const std::vector<std::pair<std::string, FileInfo::Type>> want = {
      {".hidden", T::Regular},     {"C", T::Regular},   {"a", T::Regular},
      {"b", T::Regular},           {"d", T::Directory}, {"dangling", T::Symlink},
      {"link-to-dir", T::Symlink}, {"pipe", T::Fifo},   {"\xc3\xa4", T::Regular},
  };
  EXPECT_EQ(got, want);

  // An empty directory is a success with no entries, which callers can tell from a failed listing.
  Result<std::vector<DirectoryEntry>> empty = fs_.ListDirectory(path("d"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Sizes come for the wanted names that are not directories, links described
// themselves; the default way (list, then describe each by path) gives the
// same answer as the real file system's own, and an entry it cannot describe
// has no size.
TEST_F(RealFileSystemTest, ListingWithSizesDescribesWantedEntriesOnly) {
  put(path("a"), "12345");
  put(path("b"), "123");
  put(path("empty"), "");
  stdfs::create_directory(path("a-dir"));
  // The target is given as the relative text "a", one byte long, and the size of a link is the
  // length of its target. A size of 1 therefore shows the link was described itself; following it
  // would give 5.
  stdfs::create_symlink("a", path("a-link"));
  // Accepts "a", "a-dir", "a-link" and "empty" and turns down "b", so the five entries cover
  // wanted, unwanted and wanted but a directory.
  const auto wanted = [](std::string_view name) { return name.starts_with("a") || name == "empty"; };
  using T = FileInfo::Type;
  struct Row {
    std::string name;
    T type;
    std::optional<int64_t> size;
    bool operator==(const Row&) const = default;
  };
  // The size 0 of "empty" has to differ from no size at all: "b" has none because it was not
  // wanted, "a-dir" because it is a directory.
  const std::vector<Row> want = {
      {"a", T::Regular, 5},      {"a-dir", T::Directory, std::nullopt},
      {"a-link", T::Symlink, 1}, {"b", T::Regular, std::nullopt},
      {"empty", T::Regular, 0},
  };
  // A failed listing becomes an empty vector, which cannot equal the five expected rows, so the
  // comparisons below need no separate check for success.
  auto rows = [](const Result<std::vector<DirectoryEntry>>& listed) {
    std::vector<Row> got;
    if (listed) {
      for (const DirectoryEntry& e : *listed) got.push_back({e.name, e.type, e.size});
    }
    return got;
  };

  // The test seam leaves the listing with sizes to the default.
  FaultyFileSystem byDefault(fs_);

  EXPECT_EQ(rows(fs_.ListDirectoryWithSizes(dir_, wanted)), want);
  EXPECT_EQ(rows(byDefault.ListDirectoryWithSizes(dir_, wanted)), want);
  // Describing one entry now fails with EACCES. The listing as a whole must still succeed and keep
  // the entry with its name and type; just its size is lost.
  byDefault.FailPath(FsOp::kStatNoFollow, path("a"), EACCES);
  std::vector<Row> withoutA = want;
  // Row 0 is "a", the first name in sorted order; the other four rows stay as they were.
  withoutA[0].size = std::nullopt;
  EXPECT_EQ(rows(byDefault.ListDirectoryWithSizes(dir_, wanted)), withoutA);

  // Failing to open the folder itself is an error of the whole call, unlike the failure to
  // describe a single entry above.
  const Result<std::vector<DirectoryEntry>> missing = fs_.ListDirectoryWithSizes(path("missing"), wanted);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

// A listing vouches for a regular file only when it named the type itself
// and a lookup in the folder would find the file; the composed default never
// does, nor the plain ListDirectory.
TEST_F(RealFileSystemTest, ListingVouchesOnlyForRegularFilesALookupWouldFind) {
  put(path("file"), "x");
  stdfs::create_directory(path("d"));
  stdfs::create_symlink(path("file"), path("link"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // Collects the names whose listedRegular flag is set. A failed listing also gives an empty
  // result, which is why the composed listing below is asserted to have succeeded before its
  // emptiness means something.
  const auto vouched = [](const Result<std::vector<DirectoryEntry>>& listed) {
    std::vector<std::string> names;
    if (listed) {
      for (const DirectoryEntry& e : *listed) {
        if (e.listedRegular) names.push_back(e.name);
      }
    }
    return names;
  };
  // The link leads to a regular file and a lookup would find it, yet it is not vouched for: its
  // own type in the folder is a link.
  EXPECT_EQ(vouched(fs_.ListDirectoryForLookups(dir_)), std::vector<std::string>{"file"});
  FaultyFileSystem composed(fs_);
  const Result<std::vector<DirectoryEntry>> byDefault = composed.ListDirectoryForLookups(dir_);
  ASSERT_TRUE(byDefault);
  // All four entries are listed, namely "file", "d", "link" and "pipe"; what the default withholds
  // is the flag, not the names.
  EXPECT_EQ(byDefault->size(), 4U);
  EXPECT_TRUE(vouched(byDefault).empty());
  EXPECT_TRUE(vouched(fs_.ListDirectory(dir_)).empty());
  EXPECT_TRUE(vouched(fs_.ListDirectoryWithSizes(dir_, [](std::string_view) { return true; })).empty());

  // A folder that may be read but not searched lists its names and types,
  // yet every lookup in it fails. Only a user other than root meets one.
  stdfs::create_directory(path("closed"));
  put(path("closed/file"), "x");
  // The child below runs as another user and has to pass through the scratch directory to reach
  // "closed", so others need the search bit here.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Mode 0744 gives others read without search: they can list names but not look one up. The file
  // was put in beforehand.
  ASSERT_EQ(::chmod(path("closed").c_str(), 0744), 0);
  // The same folder seen by its owner, whose bits are 7, so lookups work and the file is vouched
  // for. This shows the difference in the child comes from the user and not from the folder's
  // contents.
  EXPECT_EQ(vouched(fs_.ListDirectoryForLookups(path("closed"))), std::vector<std::string>{"file"});
  // Giving up the user id cannot be taken back, so it happens in a child. The child leaves through
  // _exit, which skips the exit handlers and buffered output copied from the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Each way out has its own code, so the status tells which step failed: 10 for the ids,
    // 11 for the listing, 12 for its contents, 13 for a file wrongly vouched for.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    const Result<std::vector<DirectoryEntry>> listed = fs_.ListDirectoryForLookups(path("closed"));
    if (!listed) ::_exit(11);
    if (listed->size() != 1 || listed->front().type != FileInfo::Type::Regular) ::_exit(12);
    if (listed->front().listedRegular) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only for a child that ended by itself; one killed by a signal
  // fails here instead of passing on a meaningless number.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Callers branch on the errno (ENOENT, EEXIST) and show the text, so both are
// part of the contract.
TEST_F(RealFileSystemTest, FailuresNameOperationPathAndCause) {
  put(path("file"), "x");
  stdfs::create_directory(path("dir"));
  const std::string missing = path("missing");
  // Cut at the NUL this would name the existing file.
  const std::string withNul = path("file") + std::string(1, '\0') + "x";
  // One failing call with the error it gave; what labels the row when an expectation fails.
  struct Case {
    const char* what;
    Error error;
    int errnoValue;
    std::string message;
  };
  // Turns a call that wrongly succeeded into an error with the text "no error", which matches none
  // of the expected messages, so the row fails instead of reading an error that is not there. The
  // parameter is taken by value and generic, since the calls return results of different types.
  auto errorOf = [](auto result) { return result ? Error::Plain("no error") : result.error(); };
  // All calls run while this array is built, and since each must fail, none disturbs the next. The
  // operation in the text is the step that failed: listing or reading a missing name reports
  // "open", and StatNoFollow reports "stat" just as Stat does. The path is given in full, an
  // embedded NUL included.
  const Case cases[] = {
      {"open missing", errorOf(fs_.OpenForReading(missing)), ENOENT, "open " + missing + ": no such file or directory"},
      {"open directory of a file", errorOf(fs_.OpenDirectory(path("file"))), ENOTDIR,
       "open " + path("file") + ": not a directory"},
      {"stat missing", errorOf(fs_.Stat(missing)), ENOENT, "stat " + missing + ": no such file or directory"},
      {"lstat missing", errorOf(fs_.StatNoFollow(missing)), ENOENT, "stat " + missing + ": no such file or directory"},
      {"remove missing", errorOf(fs_.Remove(missing)), ENOENT, "remove " + missing + ": no such file or directory"},
      {"remove directory", errorOf(fs_.Remove(path("dir"))), EISDIR, "remove " + path("dir") + ": is a directory"},
      {"rename missing", errorOf(fs_.Rename(missing, path("to"))), ENOENT,
       "rename " + missing + " " + path("to") + ": no such file or directory"},
      {"mkdir existing", errorOf(fs_.MakeDirectory(path("file"), 0700)), EEXIST,
       "mkdir " + path("file") + ": file exists"},
      {"mkdir without parent", errorOf(fs_.MakeDirectory(missing + "/sub", 0700)), ENOENT,
       "mkdir " + missing + "/sub: no such file or directory"},
      {"list missing", errorOf(fs_.ListDirectory(missing)), ENOENT, "open " + missing + ": no such file or directory"},
      {"list a file", errorOf(fs_.ListDirectory(path("file"))), ENOTDIR, "open " + path("file") + ": not a directory"},
      {"read missing", errorOf(fs_.ReadFile(missing)), ENOENT, "open " + missing + ": no such file or directory"},
      {"read directory", errorOf(fs_.ReadFile(path("dir"))), kErrNotRegularFile,
       "open " + path("dir") + ": keine reguläre datei"},
      {"rename onto a name in use", errorOf(fs_.RenameNoReplace(path("file"), path("dir"))), EEXIST,
       "rename " + path("file") + " " + path("dir") + ": file exists"},
      {"rename missing without replacing", errorOf(fs_.RenameNoReplace(missing, path("to"))), ENOENT,
       "rename " + missing + " " + path("to") + ": no such file or directory"},
      {"capacity missing", errorOf(fs_.CapacityOf(missing)), ENOENT,
       "statvfs " + missing + ": no such file or directory"},
      {"stat with NUL", errorOf(fs_.Stat(withNul)), EINVAL, "stat " + withNul + ": invalid argument"},
      {"remove with NUL", errorOf(fs_.Remove(withNul)), EINVAL, "remove " + withNul + ": invalid argument"},
      {"read with NUL", errorOf(fs_.ReadFile(withNul)), EINVAL, "open " + withNul + ": invalid argument"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.Errno(), c.errnoValue) << c.what;
    EXPECT_EQ(c.error.Message(), c.message) << c.what;
  }
  // Removing the name with the NUL would have deleted this file had the path been cut at the NUL.
  EXPECT_TRUE(stdfs::exists(path("file")));
}

TEST_F(RealFileSystemTest, CreateExclusiveRefusesAnyExistingName) {
  put(path("taken"), "old");
  stdfs::create_symlink(path("nowhere"), path("dangling"));
  // A dangling link takes up its name although nothing exists behind it, so exclusive creation has
  // to refuse it just as it refuses a file.
  for (const char* name : {"taken", "dangling"}) {
    Result<std::unique_ptr<File>> created = fs_.CreateExclusive(path(name), 0600);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().Errno(), EEXIST) << name;
    EXPECT_EQ(created.error().Message(), "create " + path(name) + ": file exists");
  }
  EXPECT_EQ(contentOf(path("taken")), "old");
  EXPECT_FALSE(stdfs::exists(path("nowhere")));  // the link was not followed
}

TEST_F(RealFileSystemTest, CreatedFilesAndDirectoriesGetExactlyTheRequestedBits) {
  struct Case {
    mode_t umask;
    uint32_t mode;
  };
  // The kernel takes the umask's bits away at creation: 0600 under 0277 would leave 0400, and 0755
  // under 0077 would leave 0700, so those rows show whether the lost bits are restored. The rows
  // with umask 0 show that none are added.
  const Case cases[] = {{0277, 0600}, {0277, 0640}, {0, 0600}, {0, 0400}, {0077, 0755}};
  int n = 0;
  for (const Case& c : cases) {
    // Built inside the loop, so each round runs under its own umask and the guard ends with the
    // round.
    UmaskGuard guard(c.umask);
    const std::string file = path("file" + std::to_string(n));
    const std::string directory = path("dir" + std::to_string(n));
    // Numbered names keep the rounds apart, as both creating calls refuse a name that is taken.
    ++n;
    Result<std::unique_ptr<File>> created = fs_.CreateExclusive(file, c.mode);
    ASSERT_TRUE(created) << created.error().Message();
    // With mode 0400 the file grants no write permission, yet this write must work: access is
    // checked when a file is opened, not at each write.
    EXPECT_TRUE((*created)->Write("lock"));
    EXPECT_TRUE((*created)->Close());
    EXPECT_EQ(modeOf(file), c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;
    EXPECT_EQ(contentOf(file), "lock");

    ASSERT_TRUE(fs_.MakeDirectory(directory, c.mode));
    EXPECT_EQ(modeOf(directory), c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;

    // The same through the calls that are told the umask, which must be the
    // one in force; a fix-up left out where the umask took bits shows here.
    const std::optional<uint32_t> umask = fs_.CurrentUmask();
    ASSERT_EQ(umask, std::optional<uint32_t>(c.umask));
    const std::string told = directory + "-told";
    ASSERT_TRUE(fs_.MakeDirectoryUnderUmask(told, c.mode, *umask));
    EXPECT_EQ(modeOf(told), c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;
    // This call takes no mode: the temporary file has one fixed mode, and the umask is passed
    // along so that it comes out the same under each row's umask.
    Result<std::unique_ptr<File>> temporary = fs_.CreateTemporaryUnderUmask(dir_, ".tmp-", *umask);
    ASSERT_TRUE(temporary) << temporary.error().Message();
    EXPECT_EQ(modeOf((*temporary)->Path()), io::kTemporaryFileMode) << std::oct << "umask " << c.umask;
  }
}

TEST_F(RealFileSystemTest, TemporaryFilesAreOwnerOnlyAndNeverShared) {
  // With no umask in force, the 0600 expected below has to come from the call itself; a usual
  // umask could hide a wider mode.
  UmaskGuard guard(0);
  Result<std::unique_ptr<File>> first = fs_.CreateTemporary(dir_, ".tmp-");
  // The trailing slash must not end up doubled: the prefix checked below has a single slash, so a
  // name with "//" in it would fail.
  Result<std::unique_ptr<File>> second = fs_.CreateTemporary(dir_ + "/", ".tmp-");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE((*first)->Path(), (*second)->Path());
  for (const std::string& name : {(*first)->Path(), (*second)->Path()}) {
    const std::string prefix = dir_ + "/.tmp-";
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string number = name.substr(prefix.size());
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(modeOf(name), 0600u) << name;
  }
  // Readable and writable through the same handle.
  ASSERT_TRUE((*first)->Write("abc"));
  // Asked through the handle, so the size shows that the three bytes have reached the file without
  // a close.
  Result<FileInfo> info = (*first)->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 3);
  EXPECT_EQ(info->type, FileInfo::Type::Regular);

  Result<std::unique_ptr<File>> lost = fs_.CreateTemporary(path("missing"), ".tmp-");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Errno(), ENOENT);
  // The pattern with a star stands in the message instead of the name that was tried, which keeps
  // the text predictable.
  EXPECT_EQ(lost.error().Message(), "create " + path("missing") + "/.tmp-*: no such file or directory");
}

TEST_F(RealFileSystemTest, ReadFileReadsToTheEndWhateverTheSize) {
  put(path("empty"), "");
  Result<std::string> empty = fs_.ReadFile(path("empty"));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, "");

  // Several read steps, with a byte pattern that shows misplaced blocks.
  std::string large(300 * 1024 + 7, '\0');
  // The factor 131 is odd, so the pattern runs through all byte values in 256 steps, and i / 4096
  // shifts it by one per block: byte 0 is 0, byte 4096 is 1. Blocks swapped or read twice would
  // therefore differ.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  put(path("large"), large);
  Result<std::string> read = fs_.ReadFile(path("large"));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->size(), large.size());
  // Compared as a bool, so a mismatch does not print 300 KiB of bytes.
  EXPECT_TRUE(*read == large);

  // A source that reports size 0 and delivers its bytes only when read.
  if (stdfs::exists("/proc/self/status")) {
    Result<std::string> status = fs_.ReadFile("/proc/self/status");
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->rfind("Name:", 0), 0u);
  }
}

// Whatever is not a regular file is refused by name, before it is opened: a
// FIFO without a writer would block an open for reading for ever, and /dev/zero
// would be read without end. Links are followed, to either outcome. A name a
// listing called a regular file is opened without that check first, and the
// same things are refused all the same: so is a name swapped since.
TEST_F(RealFileSystemTest, OnlyRegularFilesAreReadByName) {
  put(path("file"), "inhalt");
  stdfs::create_directory(path("dir"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unixSocket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = path("sock");
  // Leaves room for the terminating NUL that the copy below includes; a longer scratch path would
  // overrun the fixed array in the address.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding creates the socket's entry in the file system, which is all the test needs; nobody
  // listens on it.
  ASSERT_EQ(::bind(unixSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const char* target : {"file", "dir", "fifo"}) {
    stdfs::create_symlink(path(target), path(std::string("link-to-") + target));
  }
  stdfs::create_symlink("/dev/zero", path("link-to-zero"));

  struct Case {
    std::string name;
    int errnoValue;  // 0: readable
    std::string message;
  };
  const std::string refused = ": keine reguläre datei";
  const Case cases[] = {
      {"file", 0, ""},
      {"link-to-file", 0, ""},
      {"dir", kErrNotRegularFile, "open " + path("dir") + refused},
      {"fifo", kErrNotRegularFile, "open " + path("fifo") + refused},
      {"sock", kErrNotRegularFile, "open " + path("sock") + refused},
      {"link-to-dir", kErrNotRegularFile, "open " + path("link-to-dir") + refused},
      {"link-to-fifo", kErrNotRegularFile, "open " + path("link-to-fifo") + refused},
      {"link-to-zero", kErrNotRegularFile, "open " + path("link-to-zero") + refused},
      {"missing", ENOENT, "open " + path("missing") + ": no such file or directory"},
  };
  // The three ways of reading by name have to agree in each row, on the errno as well as on the
  // text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> read = fs_.ReadFile(path(c.name));
    Result<std::unique_ptr<File>> opened = fs_.OpenRegularForReading(path(c.name));
    Result<std::unique_ptr<File>> listed = fs_.OpenListedRegular(path(c.name));
    if (c.errnoValue == 0) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(*read, "inhalt");
      // Taken by pointer because a result holding a unique_ptr cannot be copied into the list.
      for (Result<std::unique_ptr<File>>* file : {&opened, &listed}) {
        ASSERT_TRUE(*file) << file->error().Message();
        char buffer[16];
        Result<std::size_t> n = (**file)->Read(buffer, sizeof buffer);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buffer, *n), "inhalt");
        // The path is the one asked for: opened through "link-to-file", the handle names the link
        // and not its target.
        EXPECT_EQ((**file)->Path(), path(c.name));
      }
      continue;
    }
    // A call that wrongly succeeded is represented by a plain error whose text fails the message
    // check.
    for (const Error& error :
         {read ? Error::Plain("read") : read.error(), opened ? Error::Plain("opened") : opened.error(),
          listed ? Error::Plain("listed opened") : listed.error()}) {
      EXPECT_EQ(error.Errno(), c.errnoValue);
      EXPECT_EQ(error.Message(), c.message);
    }
  }
  ::close(unixSocket);
}

TEST_F(RealFileSystemTest, RenameNoReplaceMovesOnlyOntoAFreeName) {
  put(path("new"), "neu");
  put(path("taken"), "alt");
  stdfs::create_directory(path("dir"));
  stdfs::create_symlink(path("nowhere"), path("dangling"));
  // A file, an empty directory and a dangling link all count as taken, and all three give the same
  // EEXIST.
  for (const char* name : {"taken", "dir", "dangling"}) {
    SCOPED_TRACE(name);
    const Status moved = fs_.RenameNoReplace(path("new"), path(name));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Errno(), EEXIST);
    // The source has to survive each refusal, as the next round tries to move it again.
    EXPECT_EQ(contentOf(path("new")), "neu");
  }
  EXPECT_EQ(contentOf(path("taken")), "alt");
  EXPECT_TRUE(stdfs::is_empty(path("dir")));
  EXPECT_FALSE(stdfs::exists(path("nowhere")));  // the link was not followed

  ASSERT_TRUE(fs_.RenameNoReplace(path("new"), path("free")));
  EXPECT_EQ(contentOf(path("free")), "neu");
  EXPECT_FALSE(testsupport::exists(path("new")));
}

TEST_F(RealFileSystemTest, FileHandleReadsWritesAndClosesOnce) {
  put(path("data"), "hello");
  Result<std::unique_ptr<File>> opened = fs_.OpenForReading(path("data"));
  ASSERT_TRUE(opened);
  File& file = **opened;
  EXPECT_EQ(file.Path(), path("data"));
  char buffer[16];
  Result<std::size_t> n = file.Read(buffer, sizeof buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "hello");
  // A read at the end of the file is a success with 0 bytes, which is how callers recognise the
  // end.
  Result<std::size_t> end = file.Read(buffer, sizeof buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  // Writing through a read-only descriptor is the system's refusal, named.
  Status refused = file.Write("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "write " + path("data") + ": bad file descriptor");

  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(file.Close());  // idempotent
  // The handle keeps its path after the close and still names it in the error, while the errno is
  // the usual one for a closed descriptor.
  Result<std::size_t> afterClose = file.Read(buffer, sizeof buffer);
  ASSERT_FALSE(afterClose);
  EXPECT_EQ(afterClose.error().Errno(), EBADF);
  EXPECT_EQ(afterClose.error().Message(), "read " + path("data") + ": bad file descriptor");
  Status syncAfterClose = file.Sync();
  ASSERT_FALSE(syncAfterClose);
  EXPECT_EQ(syncAfterClose.error().Message(), "sync " + path("data") + ": bad file descriptor");
}

TEST_F(RealFileSystemTest, DirectoriesCanBeOpenedAndFlushed) {
  Result<std::unique_ptr<File>> directory = fs_.OpenDirectory(dir_);
  ASSERT_TRUE(directory) << directory.error().Message();
  // A directory handle can be flushed like a file, which is what makes entries created or renamed
  // in it durable.
  EXPECT_TRUE((*directory)->Sync());
  Result<FileInfo> info = (*directory)->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileInfo::Type::Directory);
  EXPECT_TRUE((*directory)->Close());
}

TEST_F(RealFileSystemTest, StatFollowsLinksAndStatNoFollowDoesNot) {
  put(path("target"), "12345");
  ASSERT_EQ(::chmod(path("target").c_str(), 0640), 0);
  stdfs::create_symlink(path("target"), path("link"));

  Result<FileInfo> followed = fs_.Stat(path("link"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, FileInfo::Type::Regular);
  EXPECT_EQ(followed->size, 5);
  // The mode holds the permission bits alone; with the file type left in, a regular file would
  // show 0100640.
  EXPECT_EQ(followed->mode, 0640u);

  Result<FileInfo> own = fs_.StatNoFollow(path("link"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->type, FileInfo::Type::Symlink);

  Result<FileInfo> directory = fs_.Stat(dir_);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->type, FileInfo::Type::Directory);
}

TEST_F(RealFileSystemTest, RenameReplacesAndRemoveDeletes) {
  put(path("new"), "new");
  // Longer than the new content, so a replacement that wrote over the old bytes instead of
  // swapping the file would leave a tail.
  put(path("old"), "old content");
  ASSERT_TRUE(fs_.Rename(path("new"), path("old")));
  EXPECT_EQ(contentOf(path("old")), "new");
  EXPECT_FALSE(stdfs::exists(path("new")));

  ASSERT_TRUE(fs_.Remove(path("old")));
  EXPECT_FALSE(stdfs::exists(path("old")));
}

TEST_F(RealFileSystemTest, CapacityOfTheTemporaryDirectory) {
  Result<Capacity> capacity = fs_.CapacityOf(dir_);
  ASSERT_TRUE(capacity) << capacity.error().Message();
  EXPECT_GT(capacity->availableBytes, 0u);
  // Available space is a part of the total; equal values are allowed.
  EXPECT_GE(capacity->totalBytes, capacity->availableBytes);
}

// Only a file system known to flush to its own storage takes a volume flush;
// one the seam cannot identify, or cannot ask, gets a flush per file.
TEST_F(RealFileSystemTest, AVolumeFlushCountsAsDurableOnlyWhereTheFileSystemIsKnown) {
  // The last path is built with an explicit length of 6, since a plain literal would end at its
  // NUL and name the existing "/tmp". It has to be refused for its NUL and not answered for the
  // shorter name.
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"procfs", "/proc/self"},
      {"missing", path("missing/deeper")},
      {"nul in the path", std::string("/tmp\0x", 6)},
  };
  for (const auto& c : cases) EXPECT_FALSE(fs_.VolumeFlushIsDurable(c.path)) << c.name;
}

TEST_F(RealFileSystemTest, WorkingDirectoryIsTheProcessOne) {
  Result<std::string> cwd = fs_.WorkingDirectory();
  ASSERT_TRUE(cwd) << cwd.error().Message();
  EXPECT_EQ(*cwd, stdfs::current_path().string());
}

}  // namespace
}  // namespace brakmor::io

namespace brakmor::io {
namespace {

// A mapped file cut short behind the mapping: reading the lost pages gives
// zeros instead of SIGBUS, and the bytes say so afterwards with the read
// error of that file. Another mapping read meanwhile stays intact, and a
// fresh mapping of the repaired file is intact again.
TEST_F(RealFileSystemTest, AMappedFileCutShortIsAReadErrorNotACrash) {
  constexpr std::size_t kSize = std::size_t{6} << 20;  // mapped, not copied
  const std::string cut = path("cut");
  const std::string kept = path("kept");
  put(cut, std::string(kSize, 'c'));
  put(kept, std::string(kSize, 'k'));
  Result<std::unique_ptr<FileBytes>> cutBytes = fs_.ReadFileBytes(cut);
  Result<std::unique_ptr<FileBytes>> keptBytes = fs_.ReadFileBytes(kept);
  ASSERT_TRUE(cutBytes && keptBytes);
  // The first 4096 bytes survive, so byte 0 can still be read, while the middle and the last byte
  // now lie behind the end of the file.
  ASSERT_EQ(::truncate(cut.c_str(), 4096), 0);

  // The view points into the mapping held by cutBytes and keeps its full length although the file
  // is shorter.
  const std::string_view bytes = (*cutBytes)->bytes();
  ASSERT_EQ(bytes.size(), kSize);
  EXPECT_EQ(bytes[0], 'c');
  EXPECT_EQ(bytes[kSize / 2], '\0');
  EXPECT_EQ(bytes[kSize - 1], '\0');
  // Asked after the reads, because the loss is noticed when a missing page is touched; an answer
  // taken before them would not cover them.
  const Status broken = (*cutBytes)->intact();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Errno(), EIO);
  EXPECT_EQ(broken.error().Message(), "read " + cut + ": input/output error");

  const std::string_view other = (*keptBytes)->bytes();
  // Walks through all 6 MiB, so each page of the other mapping is touched before it is declared
  // intact.
  EXPECT_EQ(other.find_first_not_of('k'), std::string_view::npos);
  EXPECT_TRUE((*keptBytes)->intact());

  // Resets the unique_ptr inside the result and so ends the old mapping before the file is written
  // again; the view taken from it must not be used from here on.
  cutBytes->reset();
  put(cut, std::string(kSize, 'n'));
  Result<std::unique_ptr<FileBytes>> again = fs_.ReadFileBytes(cut);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->bytes()[kSize - 1], 'n');
  EXPECT_TRUE((*again)->intact());
}

// An input FIFO opens at once without a writer, and what a writer then
// sends is read to its end; a cancelled context ends a read with
// ErrCanceled instead of waiting.
TEST_F(RealFileSystemTest, AnInputFifoOpensWithoutAWriterAndYieldsToCancellation) {
  const std::string fifo = path("eingang");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Context ctx;
  Result<std::unique_ptr<File>> input = fs_.OpenInput(fifo, ctx);
  ASSERT_TRUE(input) << input.error().Message();
  // Opening a FIFO for writing without blocking fails with ENXIO while nobody has it open for
  // reading, so success also shows that the input really holds it open.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  ::close(writer);
  char buffer[8];
  Result<std::size_t> got = (*input)->Read(buffer, sizeof buffer);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(buffer, *got), "abc");
  // The writer is gone and its three bytes are used up, so this read reports the end instead of
  // waiting for another writer.
  got = (*input)->Read(buffer, sizeof buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0U);

  const std::string quiet = path("still");
  ASSERT_EQ(::mkfifo(quiet.c_str(), 0600), 0);
  Result<std::unique_ptr<File>> waiting = fs_.OpenInput(quiet, ctx);
  ASSERT_TRUE(waiting);
  // Cancelled before the read begins, so one thread is enough: the FIFO has no writer, and the
  // read must return because of the context alone.
  ctx.Cancel();
  Result<std::size_t> stopped = (*waiting)->Read(buffer, sizeof buffer);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace brakmor::io
