// The manifest folder's stamp in the catalog, on the real file system: a list
// of an unchanged folder does not read it (where the file system keeps its
// directory times itself), and a folder changed in any way right after the
// catalog was written lists and heals exactly as a catalog without the
// stamp does.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_tool.h"
#include "store/catalog.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::withoutLogTimes;
using testsupport::writeBackup;

// Whether the file system of path is one whose directory times the program
// trusts.
bool trustedFileSystem(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

class CatalogFolderState : public ::testing::Test {
 protected:
  std::string repo(const std::string& name) const { return dir_.file(name); }
  // settle waits past any tick of the file system's clock (a whole second
  // where it keeps no fractions) between the last change of the folder and
  // the rebuild's stamp, so that the stamp can vouch for the folder.
  void makeRepository(const std::string& root, bool settle = false) {
    const RunResult created = runTool({"create", "--path", root});
    ASSERT_EQ(created.status, 0) << created.err;
    writeBackup(root, "b-1", {{"/a", {"eins"}}});
    writeBackup(root, "b-2", {{"/b", {"zwei"}}});
    writeBackup(root, "b-3", {{"/c", {"drei"}}});
    if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const RunResult rebuilt = runTool({"rebuild", "--path", root});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  }
  std::string manifest(const std::string& root, const std::string& id) const {
    return root + "/manifests/" + id + ".manifest.json";
  }
  // The catalog file without the folder's stamp: as an older release wrote it.
  void dropStamp(const std::string& root) {
    const std::string path = root + "/indexes/catalog.json";
    Result<store::Catalog> catalog = store::decodeCatalog(readFile(path).value_or(""));
    ASSERT_TRUE(catalog);
    ASSERT_TRUE(catalog->ManifestFolder.has_value() || !trustedFileSystem(root));
    catalog->ManifestFolder.reset();
    Result<std::string> bytes = store::encodeCatalog(*catalog);
    ASSERT_TRUE(bytes);
    writeFile(path, *bytes);
  }
  // How often a run read the manifest folder's entries.
  int folderReadings(const std::string& root, const std::vector<std::string>& arguments) {
    const std::string trace = dir_.file("trace");
    const RunResult run = runToolUnderStrace({"-f", "-qq", "-y", "-o", trace, "-e", "trace=getdents64"}, arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string text = readFile(trace).value_or("");
    int count = 0;
    for (std::size_t at = text.find(root + "/manifests>"); at != std::string::npos;
         at = text.find(root + "/manifests>", at + 1)) {
      ++count;
    }
    return count;
  }
  // The catalog file's rows and names, without its stamp and time.
  std::string catalogShape(const std::string& root) {
    Result<store::Catalog> catalog = store::decodeCatalog(readFile(root + "/indexes/catalog.json").value_or(""));
    EXPECT_TRUE(catalog);
    if (!catalog) return "";
    catalog->ManifestFolder.reset();
    catalog->GeneratedAt = Instant();
    Result<std::string> bytes = store::encodeCatalog(*catalog);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : "";
  }

  TemporaryDirectory dir_;
};

TEST_F(CatalogFolderState, AListOfAnUnchangedFolderDoesNotReadIt) {
  const std::string root = repo("repo");
  ASSERT_NO_FATAL_FAILURE(makeRepository(root, true));
  const RunResult before = runTool({"list", "--path", root});
  ASSERT_EQ(before.status, 0) << before.err;
  const int readings = folderReadings(root, {"list", "--path", root});
  if (trustedFileSystem(root + "/manifests")) {
    EXPECT_EQ(readings, 0);
  } else {
    EXPECT_GT(readings, 0);
  }
  // A catalog without the stamp lists the folder and shows the same.
  ASSERT_NO_FATAL_FAILURE(dropStamp(root));
  EXPECT_GT(folderReadings(root, {"list", "--path", root}), 0);
  const RunResult after = runTool({"list", "--path", root});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.err, before.err);
}

// Each change made at once after the rebuild wrote the catalog, so within
// the tick of its stamp or just after it: list heals as it does for a catalog
// without the stamp, in a copy of the same repository.
TEST_F(CatalogFolderState, EveryChangeRightAfterTheCatalogWasWrittenIsFound) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> changes = {
      {"add",
       [&](const std::string& root) {
         writeBackup(root, "b-4", {{"/d", {"vier"}}});
       }},
      {"remove", [&](const std::string& root) { stdfs::remove(manifest(root, "b-1")); }},
      {"rename", [&](const std::string& root) { stdfs::rename(manifest(root, "b-2"), manifest(root, "b-zwei")); }},
      {"replace", [&](const std::string& root) { stdfs::rename(manifest(root, "b-3"), manifest(root, "b-1")); }},
      {"touch with an old time",
       [&](const std::string& root) {
         writeFile(root + "/manifests/x.manifest.json", "{");
         stdfs::last_write_time(root + "/manifests", stdfs::file_time_type::clock::now() - std::chrono::hours(72));
       }},
  };
  int index = 0;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const std::string stamped = repo("stamped-" + std::to_string(index));
    const std::string plain = repo("plain-" + std::to_string(index));
    ++index;
    ASSERT_NO_FATAL_FAILURE(makeRepository(stamped));
    change(stamped);
    stdfs::copy(stamped, plain, stdfs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(dropStamp(plain));
    const RunResult healed = runTool({"list", "--path", stamped});
    const RunResult reference = runTool({"list", "--path", plain});
    EXPECT_EQ(healed.status, reference.status);
    EXPECT_EQ(healed.out, reference.out);
    EXPECT_EQ(withoutLogTimes(healed.err), withoutLogTimes(reference.err));
    EXPECT_NE(healed.err.find("der katalog stimmt nicht mit den manifesten überein"), std::string::npos) << healed.err;
    EXPECT_EQ(catalogShape(stamped), catalogShape(plain));
    // Healed for good, in both alike: the next list only warns of what it
    // cannot list.
    const RunResult again = runTool({"list", "--path", stamped});
    const RunResult againReference = runTool({"list", "--path", plain});
    EXPECT_EQ(again.out, healed.out);
    EXPECT_EQ(withoutLogTimes(again.err), withoutLogTimes(againReference.err));
    EXPECT_EQ(again.err.find("der katalog stimmt nicht"), std::string::npos) << again.err;
  }
}

}  // namespace
}  // namespace brakmor::e2e
