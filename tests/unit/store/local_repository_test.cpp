/*
 * Takes repositories through creating, opening and closing in real directories: which tree and
 * rights Create leaves, which descriptors Open accepts, and who holds the lock. Create returns a
 * repository that already holds the lock, and Close gives it up, so a test must close the first
 * object before it can open the same path exclusively. Shared opening works beside a holder. Where
 * an operation must change nothing, two listings of the directory are compared.
 */
#include "store/local_repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "store/catalog.h"
#include "store/lock.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FaultyFileSystem;
using io::FsOp;

// The directories directly below the root that Create must make.
const char* const kSubdirectories[] = {"format",   "manifests",    "chunks",   "indexes",
                                       "journals", "verification", "metadata", "staging"};

TEST(LocalRepository, DerivesItsPathsFromTheRoot) {
  LocalRepository repo("/srv/repo", Descriptor::Defaults(), logging::Logger());
  EXPECT_EQ(repo.descriptorPath(), "/srv/repo/format/repository.json");
  EXPECT_EQ(repo.lockPath(), "/srv/repo/repository.lock");
  EXPECT_EQ(repo.catalogPath(), "/srv/repo/indexes/catalog.json");
  EXPECT_EQ(repo.manifestPath("b-1"), "/srv/repo/manifests/b-1.manifest.json");
  // Constructing the object takes no lock, unlike Create.
  EXPECT_FALSE(repo.HoldsLock());
}

// The 36-character lower-case text form of a random (version 4) UUID.
bool isVersion4UUID(const std::string& id) {
  // Index 14 holds the version digit. Index 19 holds the variant, whose two top bits are 10, which
  // leaves 8, 9, a and b. The size is tested first, so both accesses stay in range.
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (hyphen ? id[i] != '-' : !hex) return false;
  }
  return true;
}

// Every entry under a directory with its bits and content, to prove that an
// operation changed nothing.
std::string snapshot(const std::string& root) {
  std::string listing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    // The rights are part of the listing, so a mere chmod shows as a difference. The root itself
    // is not listed, only what lies below it.
    listing += path + " " + std::to_string(testsupport::permissionBits(path));
    if (entry.is_regular_file()) listing += " " + testsupport::readFile(path).value_or("");
    listing += "\n";
  }
  return listing;
}

// Repositories at paths of the test's choosing below dir_.
class RepositoryTest : public testsupport::RepositoryFixture {
 protected:
  // Uses the real file system unless a test passes one that fails.
  Result<std::unique_ptr<LocalRepository>> create(const std::string& path, CreateOptions options = {},
                                                  io::FileSystem& fs = io::DefaultFileSystem()) {
    return Create(ctx_, path, logger_, options, fs);
  }
  Result<std::unique_ptr<LocalRepository>> open(const std::string& path, OpenMode mode) {
    return Open(ctx_, path, mode, logger_);
  }
};

TEST_F(RepositoryTest, CreateBuildsTheWholeTreeWithOwnerOnlyRights) {
  // Would reduce 0700 to 0500 and 0600 to 0400, so the bits checked below prove that the rights
  // are set explicitly.
  testsupport::UmaskGuard umask(0277);
  // Neither a nor b exists yet; Create has to make the parents too.
  const std::string root = dir_.file("a/b/repo");
  // The path is cleaned before use: the dot and the doubled slash vanish, and x/.. cancels out
  // although x does not exist.
  auto repo = create(root + "/./x/..//", {.Name = "Büro", .CreatedByVersion = "v1.0.0-rc9"});
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ((*repo)->RootPath(), root);
  EXPECT_TRUE((*repo)->HoldsLock());

  EXPECT_EQ(testsupport::permissionBits(root), 0700);
  for (const char* sub : kSubdirectories) EXPECT_EQ(testsupport::permissionBits(root + "/" + sub), 0700) << sub;
  for (const char* file : {"format/repository.json", "indexes/catalog.json", "repository.lock"}) {
    EXPECT_EQ(testsupport::permissionBits(root + "/" + file), 0600) << file;
  }

  const Descriptor d = (*repo)->Descriptor();
  EXPECT_TRUE(isVersion4UUID(d.RepositoryID)) << d.RepositoryID;
  EXPECT_EQ(d.Name, "Büro");
  EXPECT_EQ(d.Kind, "local");
  EXPECT_FALSE(d.Immutable);
  EXPECT_EQ(d.CreatedByVersion, "v1.0.0-rc9");
  // An offset of 0 means that the creation time is recorded in UTC.
  EXPECT_EQ(d.CreatedAt.OffsetSeconds(), 0);
  // The file must be exactly the encoding of the descriptor the object holds in memory.
  EXPECT_EQ(testsupport::readFile(root + "/format/repository.json").value_or(""), *encodeDescriptor(d));

  auto catalog = decodeCatalog(testsupport::readFile(root + "/indexes/catalog.json").value_or(""));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->CatalogVersion, 1);
  EXPECT_EQ(catalog->RepositoryID, d.RepositoryID);
  EXPECT_NE(testsupport::readFile(root + "/indexes/catalog.json").value_or("").find("\"entries\": [],"),
            std::string::npos);
  EXPECT_FALSE(catalog->RebuiltFromManifests);

  // No retention was given, so the default of 30 days applies, logged as 720h0m0s.
  const std::string log = sink_->Contents();
  EXPECT_NE(log.find("level=INFO msg=\"repository angelegt\" service=brakmor-repo component=repository path=" + root +
                     " repository_id=" + d.RepositoryID +
                     " kind=local immutable=false aufbewahrungsfrist=720h0m0s mindestfrist=0s\n"),
            std::string::npos)
      << log;

  ASSERT_TRUE((*repo)->Close());
  EXPECT_FALSE(testsupport::exists(root + "/repository.lock"));
  // A second Close succeeds as well, although the lock is already gone.
  EXPECT_TRUE((*repo)->Close());
}

TEST_F(RepositoryTest, CreateOptionsShapeTheDescriptor) {
  using std::chrono::milliseconds;
  struct Case {
    CreateOptions options;
    std::string kind;
    bool immutable;
    int64_t retention;
    int64_t minimum;
  };
  // The kind hardened_linux makes a repository immutable even if the option is not set. Periods
  // are cut to whole seconds, not rounded: 86400999 ms become 86400 s, and 1999 ms become 1 s.
  const Case cases[] = {
      {{.Kind = "hardened_linux"}, "hardened_linux", true, 0, 0},
      {{.Kind = "HARDENED_LINUX"}, "HARDENED_LINUX", false, 0, 0},  // the comparison is exact
      {{.Immutable = true}, "local", true, 0, 0},
      {{.Retention = milliseconds(86400999), .MinimumRetention = milliseconds(1999)}, "local", false, 86400, 1},
  };
  int n = 0;
  // A new directory per case, because Create refuses one that already holds a repository.
  for (const Case& c : cases) {
    auto repo = create(dir_.file("r" + std::to_string(n++)), c.options);
    ASSERT_TRUE(repo) << repo.error().Message();
    const Descriptor d = (*repo)->Descriptor();
    EXPECT_EQ(d.Kind, c.kind);
    EXPECT_EQ(d.Immutable, c.immutable) << c.kind;
    EXPECT_EQ(d.RetentionSeconds, c.retention);
    EXPECT_EQ(d.MinimumRetentionSeconds, c.minimum);
    EXPECT_TRUE((*repo)->Close());
  }
}

TEST_F(RepositoryTest, CreateRefusesAnExistingRepositoryAndChangesNothing) {
  auto first = create(dir_.path());
  ASSERT_TRUE(first);
  // Closed before the listing is taken, so the lock file is not part of it.
  ASSERT_TRUE((*first)->Close());
  const std::string before = snapshot(dir_.path());

  auto second = create(dir_.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrRepositoryExists));
  EXPECT_EQ(second.error().Message(), "das verzeichnis enthält bereits ein brakmor-repository: " + dir_.path());
  EXPECT_EQ(snapshot(dir_.path()), before);
}

// What counts is the descriptor: without one, a directory that is not empty is still accepted, and
// its files stay.
TEST_F(RepositoryTest, CreateUsesADirectoryWithOtherContentButNoDescriptor) {
  testsupport::writeFile(dir_.file("notiz.txt"), "bleibt");
  auto repo = create(dir_.path());
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(testsupport::readFile(dir_.file("notiz.txt")).value_or(""), "bleibt");
  EXPECT_TRUE((*repo)->Close());
}

TEST_F(RepositoryTest, ACatalogFailureLeavesDescriptorAndLockBehind) {
  FaultyFileSystem fs;
  const std::string root = dir_.file("repo");
  // Hits the temporary file for the catalog. By then Create has already written the lock and the
  // descriptor, and it does not take them back.
  fs.FailPath(FsOp::kCreateTemporary, root + "/indexes", ENOSPC);
  auto repo = create(root, {}, fs);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().Message(),
            "der katalog konnte nicht geschrieben werden: die temporäre datei konnte nicht angelegt werden: create " +
                root + "/indexes/.tmp-*: no space left on device");
  EXPECT_TRUE(testsupport::exists(root + "/format/repository.json"));
  EXPECT_TRUE(testsupport::exists(root + "/repository.lock"));
  // The descriptor left behind is enough for a second Create to be refused.
  auto again = create(root);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrRepositoryExists));
}

TEST_F(RepositoryTest, OpenReadOnlyTakesNoLockAndCreatesNothing) {
  auto created = create(dir_.path());
  ASSERT_TRUE(created);  // still holding the lock
  // Taken away to tell the modes apart: a shared open must leave the gap, an exclusive one must
  // fill it.
  std::filesystem::remove(dir_.file("staging"));

  auto reader = open(dir_.path(), OpenMode::Shared);
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_FALSE((*reader)->HoldsLock());
  EXPECT_EQ((*reader)->Descriptor().RepositoryID, (*created)->Descriptor().RepositoryID);
  EXPECT_FALSE(testsupport::exists(dir_.file("staging")));
  EXPECT_NE(sink_->Contents().find(
                "msg=\"repository geöffnet\" service=brakmor-repo component=repository path=" + dir_.path() +
                " repository_id=" + (*reader)->Descriptor().RepositoryID + " read_only=true\n"),
            std::string::npos);

  // Fails because the creating object still holds the lock, even though both live in this process.
  auto writer = open(dir_.path(), OpenMode::Exclusive);
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().Is(ErrRepositoryLocked));

  ASSERT_TRUE((*created)->Close());
  writer = open(dir_.path(), OpenMode::Exclusive);
  ASSERT_TRUE(writer) << writer.error().Message();
  EXPECT_EQ(testsupport::permissionBits(dir_.file("staging")), 0700);  // restored
  EXPECT_TRUE(testsupport::exists(dir_.file("repository.lock")));
  ASSERT_TRUE((*writer)->Close());
  EXPECT_FALSE(testsupport::exists(dir_.file("repository.lock")));
}

TEST_F(RepositoryTest, OpenRefusesBadDescriptorsWithoutTouchingTheDirectory) {
  const std::string notRepo(ErrNotARepository.message);
  const std::string version(ErrUnsupportedRepositoryVersion.message);
  // The smallest descriptor that opens: the four values Validate looks at. Name, kind, times and
  // fan-out depth may be missing.
  const std::string valid = R"({"identifier":"brakmor-repository","format_version":1,"repository_id":"x",)"
                            R"("hash_algorithm":"sha256"})";
  struct Case {
    std::string descriptor;
    std::string message;
  };
  // The first two cannot be decoded. null and the foreign identifier decode but fail validation,
  // so their message has no addition about the descriptor being unreadable.
  const Case cases[] = {
      {"", notRepo + ": der descriptor ist unlesbar"},
      {"[1]", notRepo + ": der descriptor ist unlesbar"},
      {"null", notRepo},
      {R"({"identifier":"anderes"})", notRepo},
      {R"({"identifier":"brakmor-repository","format_version":2})",
       version + ": gefunden wurde Version 2, unterstützt wird bis Version 1"},
      {R"({"identifier":"brakmor-repository","format_version":1,"hash_algorithm":"blake3","repository_id":"x"})",
       version + ": das Hashverfahren \"blake3\" ist unbekannt"},
      {R"({"identifier":"brakmor-repository","format_version":1,"hash_algorithm":"sha256"})",
       notRepo + ": dem Repository fehlt seine Kennung"},
  };
  std::filesystem::create_directory(dir_.file("format"));
  for (const Case& c : cases) {
    testsupport::writeFile(dir_.file("format/repository.json"), c.descriptor);
    const std::string before = snapshot(dir_.path());
    // The exclusive mode matters most here: the descriptor must be judged before a lock file or
    // missing directories are created, or the listing would differ.
    for (OpenMode mode : {OpenMode::Shared, OpenMode::Exclusive}) {
      auto repo = open(dir_.path(), mode);
      ASSERT_FALSE(repo) << c.descriptor;
      EXPECT_EQ(repo.error().Message(), c.message) << c.descriptor;
      EXPECT_EQ(snapshot(dir_.path()), before) << c.descriptor;
    }
  }
  // The same directory opens once the descriptor is valid, so the refusals above came from its
  // content and not from the missing tree.
  testsupport::writeFile(dir_.file("format/repository.json"), valid);
  auto repo = open(dir_.path(), OpenMode::Shared);
  EXPECT_TRUE(repo) << repo.error().Message();
}

TEST_F(RepositoryTest, OpenResolvesPathsAgainstTheWorkingDirectory) {
  const std::string missing = dir_.file("leer");
  std::filesystem::create_directory(missing);
  // The directory exists but has no descriptor. The message must name the cleaned path, not the
  // detour through "..".
  auto none = open(missing + "/../leer/.", OpenMode::Shared);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotARepository));
  EXPECT_EQ(none.error().Message(), std::string(ErrNotARepository.message) + ": " + missing);

  auto created = create(dir_.path());
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->Close());
  // The working directory belongs to the whole process, so it is put back after the loop for the
  // tests that follow.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // An empty path means the working directory, just like a dot, and leer/.. cancels to the same.
  // RootPath still returns the absolute path.
  for (const std::string path : {"", ".", "leer/.."}) {
    auto repo = open(path, OpenMode::Shared);
    ASSERT_TRUE(repo) << path << ": " << repo.error().Message();
    EXPECT_EQ((*repo)->RootPath(), dir_.path()) << path;
  }
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace brakmor::store
