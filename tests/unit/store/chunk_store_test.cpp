/*
 * Checks how a repository handle names, writes, reads and protects content-addressed chunks, on
 * real scratch directories. The handles reach the disk through the fixture's fs_, which records
 * calls and injects failures, while the tests prepare and inspect files mostly behind its back, so
 * that call counts show the handle's own work. A write hashes the bytes, asks whether the path is
 * taken and otherwise goes through a temporary file and a rename; a read hashes again and
 * compares. The later tests cover the immutable attribute: set after a write, lifted before a
 * removal, and tried out by a probe. Messages are compared word for word, so a changed text in the
 * store fails here.
 */
#include "store/chunk_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/local_repository.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FsCall;
using io::FsOp;

namespace stdfs = std::filesystem;

using testsupport::chunkFile;
using testsupport::permissionBits;
using testsupport::readFile;
using testsupport::temporaryLeftovers;

// SHA-256 of "" and of "abc" (FIPS 180-4 examples).
constexpr std::string_view kEmptyID = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcID = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Validation looks at the length first, so this text appears only for identifiers of exactly 64
// bytes.
const std::string kInvalidCharacter = "die chunk-kennung ist ungültig: die kennung enthält ein unzulässiges zeichen";

// The length is in bytes, not characters: 63 ASCII characters plus one two-byte "ä" give 65.
std::string lengthMessage(int length) {
  return "die chunk-kennung ist ungültig: die kennung hat " + std::to_string(length) + " zeichen, erwartet werden 64";
}

// The base class supplies root_, fs_, ctx_ and the log sink. Being a base, it is built before
// repo_, whose initializer uses those members.
class ChunkStoreTest : public testsupport::RepositoryFixture {
 protected:
  // Made with std::filesystem, so the call does not show up in fs_.Calls(). Tests that fail the
  // first mkdir rely on chunks/ being there: the first directory a write makes is then chunks/ba.
  ChunkStoreTest() { stdfs::create_directory(root_ + "/chunks"); }

  // A second handle on the same root_ and fs_ with the immutable flag chosen by the caller; the
  // probe tests use it in place of repo_.
  std::unique_ptr<LocalRepository> repository(bool immutable) {
    Descriptor descriptor = Descriptor::Defaults();
    descriptor.Immutable = immutable;
    return handle(descriptor);
  }

  LocalRepository repo_{root_, Descriptor::Defaults(), repositoryLogger(), fs_};
};

TEST(ChunkIdentifier, IsTheLowercaseSha256OfTheBytes) {
  EXPECT_EQ(computeChunkIdentifier(""), kEmptyID);
  EXPECT_EQ(computeChunkIdentifier("abc"), kAbcID);
  // The explicit length 2 keeps the NUL byte; built from the pointer alone, the string would end
  // before it and be empty.
  EXPECT_TRUE(validateChunkIdentifier(computeChunkIdentifier(std::string("\0\xff", 2))));
}

// Each case breaks the length rule, the character rule or none. The "ä" cases show the order: 62 +
// 2 bytes make 64, pass the length and fail on the character, while 63 + 2 make 65 and fail on the
// length already.
TEST(ChunkIdentifier, ValidationNamesTheFirstBrokenRule) {
  const std::string valid(kAbcID);
  struct Case {
    std::string identifier;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {valid, ""},
      {std::string(64, '0'), ""},
      {std::string(64, 'f'), ""},
      {valid.substr(0, 63), lengthMessage(63)},
      {valid + "0", lengthMessage(65)},
      {"", lengthMessage(0)},
      {"BA" + valid.substr(2), kInvalidCharacter},
      {valid.substr(0, 63) + "g", kInvalidCharacter},
      {valid.substr(0, 63) + " ", kInvalidCharacter},
      {valid.substr(0, 62) + "ä", kInvalidCharacter},  // 64 bytes, 63 characters
      {valid.substr(0, 63) + "ä", lengthMessage(65)},  // the length counts bytes
      {valid.substr(0, 63) + std::string(1, '\0'), kInvalidCharacter},
  };
  for (const Case& c : cases) {
    const Status status = validateChunkIdentifier(c.identifier);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid status.
      EXPECT_TRUE(status) << c.identifier << ": " << status.error().Message();
      continue;
    }
    ASSERT_FALSE(status) << c.identifier;
    EXPECT_EQ(status.error().Message(), c.message) << c.identifier;
    EXPECT_TRUE(status.error().Is(ErrInvalidChunkIdentifier)) << c.identifier;
  }
}

// The path is pure computation: "00ff" followed by 60 times "a" lands in chunks/00/ff/ under its
// full 64-character name. An invalid identifier yields an error instead of a path, and neither
// outcome touches the file system.
TEST_F(ChunkStoreTest, ChunkPathFansOutByTheFirstTwoPairsOfCharacters) {
  const std::string id = "00ff" + std::string(60, 'a');
  EXPECT_EQ(repo_.chunkPath(id).value(), root_ + "/chunks/00/ff/" + id);
  EXPECT_EQ(repo_.chunkPath(kAbcID).value(), root_ + "/chunks/ba/78/" + std::string(kAbcID));
  EXPECT_EQ(repo_.chunkPath(kAbcID).value(), chunkFile(root_, kAbcID));

  // Joined without a check, this would climb out of chunks/. It has 7 bytes, so the length rule
  // turns it down before its characters are looked at.
  const Result<std::string> invalid = repo_.chunkPath("../../x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), lengthMessage(7));
  EXPECT_TRUE(fs_.Calls().empty());
}

TEST_F(ChunkStoreTest, StoringTheSameBytesTwiceWritesOnceAndThenOnlyLooks) {
  auto first = repo_.writeChunk(ctx_, "abc");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->identifier, kAbcID);
  EXPECT_TRUE(first->stored);
  const std::string path = chunkFile(root_, kAbcID);
  EXPECT_EQ(readFile(path).value_or(""), "abc");
  EXPECT_EQ(fs_.Count(FsOp::kRename), 1);

  // Forgets the first write's calls, so that the list below holds the second write alone.
  fs_.ClearCalls();
  auto second = repo_.writeChunk(ctx_, "abc");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->identifier, kAbcID);
  EXPECT_FALSE(second->stored);
  const std::vector<FsCall> calls = fs_.Calls();
  // A single stat decides that the chunk is there. The file is not opened, and no directory or
  // temporary file is made.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, FsOp::kStat);
  EXPECT_EQ(calls[0].path, path);
  EXPECT_EQ(readFile(path).value_or(""), "abc");
}

// The stat fails with EACCES although the file exists. Taking that as absent costs one more write
// of the same bytes to the same path, where the rename replaces the file; stored is therefore true
// a second time.
TEST_F(ChunkStoreTest, AFailedPresenceQueryCountsAsAbsentAndStoresAgain) {
  ASSERT_TRUE(repo_.writeChunk(ctx_, "abc"));
  fs_.ClearCalls();
  fs_.FailCall(FsOp::kStat, 1, EACCES);
  auto again = repo_.writeChunk(ctx_, "abc");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->stored);
  EXPECT_EQ(fs_.Count(FsOp::kRename), 1);
  EXPECT_EQ(readFile(chunkFile(root_, kAbcID)).value_or(""), "abc");
}

// An empty chunk needs a real file, because a missing one is reported as not found. Reading it
// succeeds with an empty string, which callers must not take for a failure.
TEST_F(ChunkStoreTest, ZeroBytesAreAChunkStoredAsAnEmptyFile) {
  auto stored = repo_.writeChunk(ctx_, "");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->identifier, kEmptyID);
  EXPECT_TRUE(stored->stored);
  const std::string path = root_ + "/chunks/e3/b0/" + std::string(kEmptyID);
  ASSERT_TRUE(testsupport::exists(path));
  EXPECT_EQ(stdfs::file_size(path), 0u);

  auto read = repo_.ReadChunk(ctx_, kEmptyID);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "");
}

TEST_F(ChunkStoreTest, ReadReturnsTheVerifiedBytes) {
  // Six bytes with a NUL in the middle and 0xff, which is not valid UTF-8: content must pass
  // through as counted bytes, not as text.
  const std::string bytes("bin\0\xff\n", 6);
  auto stored = repo_.writeChunk(ctx_, bytes);
  ASSERT_TRUE(stored);
  auto read = repo_.ReadChunk(ctx_, stored->identifier);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, bytes);
  EXPECT_EQ(sink_->Writes(), 0u);
}

// A write goes by presence only: it reports the identifier of the bytes it was given and stored ==
// false, without comparing them to the file's content. The mismatch comes to light on the read,
// which hashes what it finds.
TEST_F(ChunkStoreTest, AForeignFileAtTheChunkPathIsNeitherRepairedNorTrusted) {
  const std::string path = chunkFile(root_, kAbcID);
  stdfs::create_directories(stdfs::path(path).parent_path());
  testsupport::writeFile(path, "xyz");

  auto stored = repo_.writeChunk(ctx_, "abc");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->identifier, kAbcID);
  EXPECT_FALSE(stored->stored);
  EXPECT_EQ(readFile(path).value_or(""), "xyz");

  auto read = repo_.ReadChunk(ctx_, kAbcID);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrChunkCorrupted));
  EXPECT_EQ(read.error().Message(), "der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme (kennung " +
                                        std::string(kAbcID) + ")");
  EXPECT_EQ(readFile(path).value_or(""), "xyz");  // the evidence stays
}

// The damage shows by hash, not by size: the last case keeps all ten bytes in length and changes
// only the final one. Each case overwrites the whole file, so none builds on the damage before it.
TEST_F(ChunkStoreTest, DamagedChunkFilesAreReportedAndLogged) {
  struct Case {
    std::string name;
    std::string damaged;  // the file's content after the damage
  };
  const std::string original = "0123456789";
  const Case cases[] = {
      {"truncated", "01234"},
      {"emptied", ""},
      {"extended", original + "\n"},
      {"one byte changed", "0123456788"},
  };
  auto stored = repo_.writeChunk(ctx_, original);
  ASSERT_TRUE(stored);
  const std::string id = stored->identifier;
  const std::string path = chunkFile(root_, id);
  for (const Case& c : cases) {
    testsupport::writeFile(path, c.damaged);
    // The sink keeps the records of earlier cases, so the count is compared with its value just
    // before this read: one damaged read, one record.
    const std::size_t writesBefore = sink_->Writes();
    auto read = repo_.ReadChunk(ctx_, id);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().Is(ErrChunkCorrupted)) << c.name;
    EXPECT_EQ(read.error().Message(),
              "der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme (kennung " + id + ")");
    EXPECT_EQ(sink_->Writes(), writesBefore + 1) << c.name;
    // actual_id is the digest of what lies on disk now; for the emptied file that is kEmptyID.
    const std::string expectedRecord =
        "level=ERROR msg=\"beschädigter chunk erkannt\" service=brakmor-repo "
        "component=repository expected_id=" +
        id + " actual_id=" + computeChunkIdentifier(c.damaged) + " path=" + path + "\n";
    EXPECT_NE(sink_->Contents().find(expectedRecord), std::string::npos) << c.name << "\n" << sink_->Contents();
  }
}

// A missing file, or a missing directory above it, becomes ErrChunkNotFound with the identifier.
// Other failures keep their errno, path and cause, so a caller can tell a lost chunk from one it
// may not read. Neither is logged, unlike damage.
TEST_F(ChunkStoreTest, ReadFailuresNameTheChunkOrTheCause) {
  const std::string id(kAbcID);
  const std::string path = chunkFile(root_, id);

  auto missing = repo_.ReadChunk(ctx_, id);  // not even its fan-out directories exist
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrChunkNotFound));
  EXPECT_EQ(missing.error().Message(), "der chunk ist im repository nicht vorhanden (kennung " + id + ")");

  ASSERT_TRUE(repo_.writeChunk(ctx_, "abc"));
  fs_.FailPath(FsOp::kReadFile, path, EACCES);
  auto unreadable = repo_.ReadChunk(ctx_, id);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Is(ErrChunkNotFound));
  EXPECT_EQ(unreadable.error().Errno(), EACCES);
  EXPECT_EQ(unreadable.error().Message(),
            "der chunk konnte nicht gelesen werden: read " + path + ": permission denied");
  EXPECT_EQ(sink_->Writes(), 0u);
}

// The identifier is checked before a path is built from it, so uppercase hex, a short identifier
// and a relative path all end without one file system call.
TEST_F(ChunkStoreTest, AnInvalidIdentifierReadsNothing) {
  const std::string upper = "BA" + std::string(kAbcID.substr(2));
  for (const std::string& id :
       {upper, std::string(kAbcID.substr(0, 63)), std::string("../../format/repository.json")}) {
    auto read = repo_.ReadChunk(ctx_, id);
    ASSERT_FALSE(read) << id;
    EXPECT_TRUE(read.error().Is(ErrInvalidChunkIdentifier)) << id;
  }
  EXPECT_EQ(repo_.ReadChunk(ctx_, upper).error().Message(), kInvalidCharacter);
  EXPECT_EQ(repo_.ReadChunk(ctx_, kAbcID.substr(0, 63)).error().Message(), lengthMessage(63));
  EXPECT_TRUE(fs_.Calls().empty());
}

TEST_F(ChunkStoreTest, NewDirectoriesAndFilesGetOwnerOnlyRightsWhateverTheUmask) {
  // This umask would turn 0700 into 0500 and 0600 into 0400. The expected rights come out only if
  // they are set explicitly after creation or the umask is kept out of it.
  testsupport::UmaskGuard umask(0277);
  // Takes away the chunks/ made by the fixture, so the write has to create all three levels
  // itself.
  stdfs::remove(root_ + "/chunks");
  auto stored = repo_.writeChunk(ctx_, "abc");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(permissionBits(root_ + "/chunks"), 0700);
  EXPECT_EQ(permissionBits(root_ + "/chunks/ba"), 0700);
  EXPECT_EQ(permissionBits(root_ + "/chunks/ba/78"), 0700);
  EXPECT_EQ(permissionBits(chunkFile(root_, kAbcID)), 0600);
  EXPECT_TRUE(temporaryLeftovers(root_ + "/chunks/ba/78").empty());
}

// The temporary folders of the tests lie on a file system that keeps the
// attribute, and the tests run with the privilege to set it (as root in CI).
TEST_F(ChunkStoreTest, AnImmutableRepositoryProtectsWhatItStoresAndReleasesItForRemoval) {
  EXPECT_TRUE(releaseManifestFile(fs_, "/nirgends/datei"));  // nothing there, nothing to lift
  for (const bool immutable : {false, true}) {
    SCOPED_TRACE(immutable ? "immutable" : "mutable");
    // A fresh root for each round: the second must store "abc" anew to protect it, not find the
    // first round's file.
    testsupport::TemporaryDirectory scratch;
    LocalRepository repo(
        scratch.path(),
        [&] {
          Descriptor d = Descriptor::Defaults();
          d.Immutable = immutable;
          return d;
        }(),
        logger_, fs_);
    auto first = repo.writeChunk(ctx_, "abc");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(first->stored);
    const std::string path = chunkFile(scratch.path(), kAbcID);
    Result<bool> protectedNow = fs_.IsImmutable(path);
    ASSERT_TRUE(protectedNow) << protectedNow.error().Message() << " (needs ext4 or tmpfs and CAP_LINUX_IMMUTABLE)";
    EXPECT_EQ(*protectedNow, immutable);
    // The file may be immutable by now. Storing the same bytes still works, because the presence
    // check ends the write before anything is changed.
    auto second = repo.writeChunk(ctx_, "abc");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->stored);
    EXPECT_EQ(permissionBits(path), 0600);
    EXPECT_EQ(repo.ReadChunk(ctx_, kAbcID).value(), "abc");

    fs_.ClearCalls();
    EXPECT_TRUE(repo.releaseStoredChunk(path));
    EXPECT_EQ(fs_.Calls().empty(), !immutable);  // a mutable repository has nothing to lift
    Result<bool> afterRelease = fs_.IsImmutable(path);
    ASSERT_TRUE(afterRelease);
    EXPECT_FALSE(*afterRelease);
    EXPECT_EQ(readFile(path).value_or(""), "abc");
    // The kernel refuses to unlink an immutable file even for root, so this succeeds in the
    // immutable round only because the release came first.
    EXPECT_TRUE(fs_.Remove(path));
  }
}

// Protection is handled differently on the two sides. A write that cannot protect its chunk still
// succeeds and warns, once per handle even for two chunks; a release that cannot lift the
// attribute returns the error, so the caller knows not to go on to the removal.
TEST_F(ChunkStoreTest, AProtectionThatCannotBeSetWarnsOnceAndAReleaseThatFailsStopsTheRemoval) {
  testsupport::TemporaryDirectory scratch;
  Descriptor d = Descriptor::Defaults();
  d.Immutable = true;
  LocalRepository repo(scratch.path(), d, logger_, fs_);
  fs_.FailFrom(FsOp::kSetFlags, 1, EPERM);
  ASSERT_TRUE(repo.writeChunk(ctx_, "abc"));
  // Different bytes, so this is a real second write that tries to protect its file again; a
  // repeated "abc" would stop at the presence check.
  ASSERT_TRUE(repo.writeChunk(ctx_, "abcd"));
  EXPECT_EQ(sink_->Writes(), 1u);
  EXPECT_NE(sink_->Contents().find("der schutz vor dem löschen konnte nicht gesetzt werden: dem prozess fehlt das "
                                   "recht CAP_LINUX_IMMUTABLE (operation not permitted)"),
            std::string::npos)
      << sink_->Contents();
  EXPECT_EQ(readFile(chunkFile(scratch.path(), kAbcID)).value_or(""), "abc");

  Status released = repo.releaseStoredChunk(chunkFile(scratch.path(), kAbcID));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().Errno(), EPERM);
}

// The warning says why in words an administrator can act on; any other
// failure is shown as it came, path included.
TEST(ProtectionFailureReason, NamesTheMissingPrivilegeOrTheFileSystem) {
  struct Case {
    int error;
    std::string reason;
  };
  const Case cases[] = {
      {EPERM, "dem prozess fehlt das recht CAP_LINUX_IMMUTABLE (operation not permitted)"},
      {ENOTTY, "das dateisystem unterstützt das immutable-attribut nicht (inappropriate ioctl for device)"},
      {EOPNOTSUPP, "das dateisystem unterstützt das immutable-attribut nicht (operation not supported)"},
      {EIO, "setflags /r/chunks/x: input/output error"},
  };
  for (const Case& c : cases) {
    // The errors arrive with the call and path in front. The first three reasons drop that prefix
    // and add the system's text in brackets; EIO keeps it.
    EXPECT_EQ(protectionFailureReason(Error::FromErrno(c.error).Prefixed("setflags /r/chunks/x")), c.reason);
  }
}

// Only regular files carry a protection of this tool's: a link or a FIFO
// under a chunk's name has nothing to lift and may be removed as before,
// while a refused lift of a regular file stops its removal.
TEST_F(ChunkStoreTest, AReleaseLiftsNothingFromWhatIsNoRegularFile) {
  // The release has to go by the file type first: opening a FIFO for reading without a writer
  // would normally block.
  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_symlink(fifo, root_ + "/link");
  EXPECT_TRUE(releaseManifestFile(fs_, fifo));
  EXPECT_TRUE(releaseManifestFile(fs_, root_ + "/link"));
  EXPECT_TRUE(releaseManifestFile(fs_, root_ + "/nirgends"));
  testsupport::writeFile(root_ + "/datei", "x");
  // With this fault, success would mean that setting the flag was not even tried. The error proves
  // that the regular file, unlike the three paths above, gets that far.
  fs_.FailPath(FsOp::kSetFlags, root_ + "/datei", EIO);
  Status released = releaseManifestFile(fs_, root_ + "/datei");
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().Errno(), EIO);
}

// The probe of a hardened repository: the whole round on a file in
// staging/, which is made when missing and holds nothing afterwards.
TEST_F(ChunkStoreTest, TheProtectionProbeSetsReadsBackAndLiftsTheAttributeOfAFileItRemoves) {
  const std::unique_ptr<LocalRepository> repo = repository(true);
  const std::string staging = root_ + "/staging";
  ASSERT_FALSE(stdfs::exists(staging));
  Status probed = repo->probeProtection();
  ASSERT_TRUE(probed) << probed.error().Message() << " (needs ext4 or tmpfs and CAP_LINUX_IMMUTABLE)";
  EXPECT_EQ(permissionBits(staging), 0700);
  EXPECT_TRUE(stdfs::is_empty(staging));
  const std::string probe = fs_.FirstTemporaryFile();
  EXPECT_TRUE(probe.starts_with(staging + "/.protection-probe-")) << probe;
  std::vector<std::string> steps;
  // Keeps only the calls on the probe file itself, in order; a call of another kind on it would
  // show up as "other" and fail the comparison.
  for (const FsCall& call : fs_.Calls()) {
    if (call.path != probe) continue;
    steps.push_back(call.op == FsOp::kSetFlags    ? "set"
                    : call.op == FsOp::kGetFlags  ? "get"
                    : call.op == FsOp::kRemove    ? "remove"
                    : call.op == FsOp::kCloseFile ? "close"
                                                  : "other");
  }
  // Closed before the attribute is set, read back while it holds, and lifted before the removal,
  // which would fail otherwise. The two "set" steps are switching on and switching off.
  EXPECT_EQ(steps, (std::vector<std::string>{"close", "set", "get", "set", "remove"}));
}

// Whatever step fails, the file goes, lifted first where the attribute was
// set; it stays only where lifting or removing it is what failed, and the
// error names it then. The attribute not holding is ErrProtectionUnavailable
// with its reason; a failure of the probe itself is not.
TEST_F(ChunkStoreTest, AFailingProtectionProbeSaysWhyAndLeavesNoFileItCouldRemove) {
  const std::unique_ptr<LocalRepository> repo = repository(true);
  const std::string staging = root_ + "/staging";
  const std::string unavailable = "dateien lassen sich hier nicht unveränderlich machen: ";
  struct Case {
    std::string name;
    FsOp op;
    // Which call of op fails, counted from 1. For kSetFlags, 1 is the setting and 2 is the
    // lifting.
    int nth;
    int error;
    // "<probe>" stands for the probe file's path.
    std::string message;
    bool protectionUnavailable;
    // Tells whether a lift was tried: 1 when the setting itself failed, 2 when the probe had to
    // undo it, 0 when it ended before the attribute. A failed read back counts 2, since the file
    // is protected by then and must be released before it can go.
    int sets;  // calls of SetImmutable
    bool stays, staysProtected;
  };
  const Case cases[] = {
      {"no privilege", FsOp::kSetFlags, 1, EPERM,
       unavailable + "dem prozess fehlt das recht CAP_LINUX_IMMUTABLE (operation not permitted)", true, 1, false,
       false},
      {"no attributes", FsOp::kSetFlags, 1, ENOTTY,
       unavailable + "das dateisystem unterstützt das immutable-attribut nicht (inappropriate ioctl for device)", true,
       1, false, false},
      {"no attributes either", FsOp::kSetFlags, 1, EOPNOTSUPP,
       unavailable + "das dateisystem unterstützt das immutable-attribut nicht (operation not supported)", true, 1,
       false, false},
      {"set fails otherwise", FsOp::kSetFlags, 1, EIO, unavailable + "setflags <probe>: input/output error", true, 1,
       false, false},
      {"read back fails", FsOp::kGetFlags, 1, EIO,
       "der schutz der probedatei konnte nicht gelesen werden: getflags <probe>: input/output error", false, 2, false,
       false},
      {"lift fails", FsOp::kSetFlags, 2, EIO,
       "der schutz der probedatei <probe> konnte nicht aufgehoben werden: setflags <probe>: input/output error", false,
       2, true, true},
      {"removal fails", FsOp::kRemove, 1, EACCES,
       "die probedatei des schutzes konnte nicht entfernt werden: remove <probe>: permission denied", false, 2, true,
       false},
      {"close fails", FsOp::kCloseFile, 1, EIO,
       "die probedatei des schutzes konnte nicht angelegt werden: close <probe>: input/output error", false, 0, false,
       false},
      {"creation fails", FsOp::kCreateTemporary, 1, EROFS,
       "die probedatei des schutzes konnte nicht angelegt werden: create " + staging +
           "/.protection-probe-*: read-only file system",
       false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.ClearFaults();
    fs_.ClearCalls();
    fs_.FailCall(c.op, c.nth, c.error);
    Status probed = repo->probeProtection();
    ASSERT_FALSE(probed);
    std::string expected = c.message;
    const std::string probe = fs_.FirstTemporaryFile();
    // Seven is the length of "<probe>". The loop runs until no placeholder is left, as the message
    // for a failed lift names the file twice.
    for (std::size_t at; (at = expected.find("<probe>")) != std::string::npos;) expected.replace(at, 7, probe);
    EXPECT_EQ(probed.error().Message(), expected);
    EXPECT_EQ(probed.error().Is(ErrProtectionUnavailable), c.protectionUnavailable);
    // Must come before the cleanup below, whose own SetImmutable goes through fs_ as well.
    EXPECT_EQ(fs_.Count(FsOp::kSetFlags), c.sets);  // lifted only where it was set
    if (!c.stays) {
      EXPECT_TRUE(stdfs::is_empty(staging));
      continue;
    }
    ASSERT_TRUE(stdfs::exists(probe));
    Result<bool> held = fs_.IsImmutable(probe);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, c.staysProtected);
    // Only one call was set to fail, so this one goes through. Without it a file left protected
    // could not be removed, and the next case would not find staging/ empty.
    ASSERT_TRUE(fs_.SetImmutable(probe, false));
    stdfs::remove(probe);
  }
}

// Each step of the atomic write fails once. The error carries the store's message, the step's
// message and the system cause, and the target path stays free, with the temporary file cleaned
// up.
TEST_F(ChunkStoreTest, AFailingDurableWriteLeavesNoChunkFile) {
  struct Case {
    FsOp op;
    std::string step;  // writeFileAtomically's message for the step
    bool namesTarget;  // the cause names "<tmp> <target>" (rename)
  };
  const Case cases[] = {
      {FsOp::kWrite, "die daten konnten nicht geschrieben werden: write ", false},
      {FsOp::kChmod, "die dateirechte konnten nicht gesetzt werden: chmod ", false},
      {FsOp::kSyncFile, "die daten konnten nicht dauerhaft gesichert werden: sync ", false},
      {FsOp::kCloseFile, "die temporäre datei konnte nicht geschlossen werden: close ", false},
      {FsOp::kRename, "die datei konnte nicht an ihren platz gebracht werden: rename ", true},
  };
  const std::string path = chunkFile(root_, kAbcID);
  const std::string directory = root_ + "/chunks/ba/78";
  for (const Case& c : cases) {
    fs_.ClearFaults();
    fs_.ClearCalls();
    fs_.FailCall(c.op, 1, EIO);
    auto stored = repo_.writeChunk(ctx_, "abc");
    ASSERT_FALSE(stored) << c.step;
    // For a failed write the cause reads "<tmp>: input/output error"; for the rename it is "<tmp>
    // <target>: input/output error".
    const std::string cause = fs_.FirstTemporaryFile() + (c.namesTarget ? " " + path : "") + ": input/output error";
    EXPECT_EQ(stored.error().Message(), "der chunk konnte nicht geschrieben werden: " + c.step + cause);
    EXPECT_EQ(stored.error().Errno(), EIO);
    EXPECT_FALSE(testsupport::exists(path)) << c.step;
    EXPECT_TRUE(temporaryLeftovers(directory).empty()) << c.step;
  }

  // The failed attempts leave nothing that a later write would take for the chunk, so it stores
  // normally.
  fs_.ClearFaults();
  auto stored = repo_.writeChunk(ctx_, "abc");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(stored->stored);
}

// The directory is flushed after the rename, so a failure there comes when the file already has
// its final name. The write reports an error all the same, and the file is not taken back; the
// retry finds it present and returns stored == false.
TEST_F(ChunkStoreTest, AFailedFinalFlushReportsFailureThoughTheChunkIsInPlace) {
  stdfs::create_directories(root_ + "/chunks/ba/78");  // so the only directory flush is the write's own
  fs_.FailCall(FsOp::kSyncDirectory, 1, EIO);
  auto stored = repo_.writeChunk(ctx_, "abc");
  ASSERT_FALSE(stored);
  const std::string flush = "das verzeichnis konnte nicht dauerhaft gesichert werden: sync " + root_ + "/chunks/ba/78";
  EXPECT_EQ(stored.error().Message(), "der chunk konnte nicht geschrieben werden: " + flush + ": input/output error");
  EXPECT_EQ(readFile(chunkFile(root_, kAbcID)).value_or(""), "abc");

  auto retried = repo_.writeChunk(ctx_, "abc");
  ASSERT_TRUE(retried);
  EXPECT_FALSE(retried->stored);
}

// The outer message names the directory that was wanted, chunks/ba/78, and the cause names the
// level that failed, chunks/ba. The write stops there, before a temporary file is created.
TEST_F(ChunkStoreTest, AFanOutDirectoryThatCannotBeMadeStopsTheStore) {
  fs_.FailCall(FsOp::kMakeDirectory, 1, EACCES);
  auto stored = repo_.writeChunk(ctx_, "abc");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Message(), "das verzeichnis \"" + root_ +
                                          "/chunks/ba/78\" konnte nicht angelegt werden: mkdir " + root_ +
                                          "/chunks/ba: permission denied");
  EXPECT_EQ(fs_.Count(FsOp::kCreateTemporary), 0);
  EXPECT_FALSE(testsupport::exists(root_ + "/chunks/ba"));
}

}  // namespace
}  // namespace brakmor::store
