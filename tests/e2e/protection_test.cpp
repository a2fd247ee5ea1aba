// The protection of a hardened repository, run on real file systems: an
// ext4 image on a loop device and a tmpfs, which keep the immutable
// attribute, and a ramfs, which keeps none; by a process with
// CAP_LINUX_IMMUTABLE (root) and by one without it (setpriv). The attribute
// is read with lsattr, independently of the program. The mounts need root
// (CI runs as root); without them the tests fail and say so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/instant.h"
#include "base/sha256.h"
#include "cli/output.h"
#include "e2e/run_tool.h"
#include "e2e/system_tools.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::chunkFile;
using testsupport::exists;
using testsupport::withoutLogTimes;
using testsupport::writeBackup;

const std::string kLogFields = " service=brakmor-repo component=repository";
const std::string kSetpriv = "/usr/bin/setpriv";

// The program run by a process that lacks CAP_LINUX_IMMUTABLE, in its
// bounding set too, so not even root's execution gets it back.
RunResult runWithoutPrivilege(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"--inh-caps=-linux_immutable", "--bounding-set=-linux_immutable", toolPath()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return runProgram(kSetpriv, all);
}

std::vector<std::string> distinctChunks(int count) {
  std::vector<std::string> chunks;
  for (int i = 0; i < count; ++i) chunks.push_back("Geschützter Inhalt Nummer " + std::to_string(i) + ".");
  return chunks;
}

// Every regular file under the repository's chunks/ and manifests/, sorted.
std::vector<std::string> storedFiles(const std::string& root) {
  std::vector<std::string> files;
  for (const char* folder : {"/chunks", "/manifests"}) {
    for (const auto& entry : stdfs::recursive_directory_iterator(root + folder)) {
      if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The files among these that lsattr shows with the immutable attribute ("i";
// the upper-case "I" is another one), or a test failure.
std::vector<std::string> protectedFiles(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  std::string command = "lsattr";
  for (const std::string& file : files) command += " " + shellWord(file);
  const RunResult listed = shell(command);
  EXPECT_EQ(listed.status, 0) << "lsattr failed: " << listed.err;
  std::vector<std::string> found;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    if (line.substr(0, blank).find('i') != std::string::npos) found.push_back(line.substr(blank + 1));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Every file and folder under root with its content ("" for a folder or
// anything else), to show that nothing changed.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    tree[entry.path().string()] =
        entry.is_regular_file() && !entry.is_symlink() ? testsupport::readFile(entry.path().string()).value_or("") : "";
  }
  return tree;
}

// Two containers from a repository of their own: "klein" (3 chunks, stored
// one by one) and "gross" (100 chunks, the first three those of klein, the
// rest stored in a batch).
class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runTool({"create", "--path", dir_.file("quelle")}).status, 0);
    writeBackup(dir_.file("quelle"), "klein", {{"/daten", {chunks_[0], chunks_[1], chunks_[2]}}});
    writeBackup(dir_.file("quelle"), "gross", {{"/daten", chunks_}});
    for (const char* backup : {"klein", "gross"}) {
      const RunResult exported =
          runTool({"export", "--path", dir_.file("quelle"), "--backup", backup, "--out", container(backup)});
      ASSERT_EQ(exported.status, 0) << exported.err;
    }
  }
  std::string container(const std::string& backup) const { return dir_.file(backup + ".brk"); }
  std::string chunkOf(const std::string& repo, int index) const {
    return chunkFile(repo, sha256Hex(chunks_[static_cast<std::size_t>(index)]));
  }
  std::string manifestOf(const std::string& repo, const std::string& backup) const {
    return repo + "/manifests/" + backup + ".manifest.json";
  }
  // klein's chunks and manifest, sorted as storedFiles sorts.
  std::vector<std::string> kleinsFiles(const std::string& repo) const {
    std::vector<std::string> files = {chunkOf(repo, 0), chunkOf(repo, 1), chunkOf(repo, 2), manifestOf(repo, "klein")};
    std::sort(files.begin(), files.end());
    return files;
  }
  void create(const std::string& repo, bool hardened) const {
    std::vector<std::string> arguments = {"create", "--path", repo};
    if (hardened) arguments.push_back("--hardened");
    const RunResult created = runTool(arguments);
    ASSERT_EQ(created.status, 0) << created.err;
  }
  void import(const std::string& repo, const std::string& backup) const {
    const RunResult imported = runTool({"import", "--path", repo, "--in", container(backup)});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.err, "");
  }
  // Removes a backup by hand, as an administrator could before forget: the
  // manifest's attribute lifted, the file removed, the catalog rebuilt.
  void dropBackup(const std::string& repo, const std::string& backup) const {
    const RunResult dropped =
        shell("chattr -i " + shellWord(manifestOf(repo, backup)) + " && rm " + shellWord(manifestOf(repo, backup)));
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    ASSERT_EQ(runTool({"rebuild", "--path", repo}).status, 0);
  }
  void scansWhole(const std::string& repo) const {
    const RunResult scanned = runTool({"scan", "--path", repo, "--deep"});
    EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
    EXPECT_EQ(scanned.err, "");
  }

  const std::vector<std::string> chunks_ = distinctChunks(100);
  TemporaryDirectory dir_;
};

// A hardened repository protects every chunk and manifest it stores, one
// by one or in a batch, on each file system that keeps the attribute (tmpfs
// keeps it from Linux 6.0 on); nobody, root included, removes or changes
// them without lifting it first. An ordinary repository protects nothing.
// The batch's import stays durable in the order the manifest needs.
TEST_F(Protection, AHardenedRepositoryProtectsEveryFileItStoresAndAnOrdinaryOneNone) {
  struct Case {
    std::string name;
    MountedVolume::Kind kind;
    bool hardened;
  };
  const Case cases[] = {
      {"hardened on ext4", MountedVolume::Kind::Ext4, true},
      {"ordinary on ext4", MountedVolume::Kind::Ext4, false},
      {"hardened on tmpfs", MountedVolume::Kind::Tmpfs, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mount = dir_.file("volume-" + std::to_string(++round));
    MountedVolume volume(c.kind, mount + ".img", mount);
    ASSERT_EQ(volume.failure(), "") << "this test mounts an ext4 image through a loop device and a tmpfs";
    const std::string repo = mount + "/repo";
    create(repo, c.hardened);
    import(repo, "klein");
    const RunResult checked = runUnderDurabilityCheck(
        {"--commit", "/manifests/"}, {"import", "--path", repo, "--in", container("gross")}, dir_.path());
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_TRUE(checked.out.starts_with("durability: ok")) << checked.out;

    const std::vector<std::string> stored = storedFiles(repo);
    ASSERT_EQ(stored.size(), 102u);  // 100 chunks, 2 manifests
    EXPECT_EQ(protectedFiles(stored), c.hardened ? stored : std::vector<std::string>());
    scansWhole(repo);
    if (!c.hardened) continue;

    const std::map<std::string, std::string> before = treeOf(repo);
    const std::string attempts[] = {
        "rm -f " + shellWord(chunkOf(repo, 0)),
        "rm -f " + shellWord(chunkOf(repo, 99)),
        "rm -f " + shellWord(manifestOf(repo, "klein")),
        "mv " + shellWord(manifestOf(repo, "gross")) + " " + shellWord(repo + "/weg.json"),
        "echo x >> " + shellWord(chunkOf(repo, 50)),
    };
    for (const std::string& attempt : attempts) {
      const RunResult refused = runProgram("/bin/sh", {"-c", attempt}, {.environment = {{"LC_ALL", "C"}}});
      EXPECT_NE(refused.status, 0) << attempt << " was allowed";
      EXPECT_NE(refused.err.find("Operation not permitted"), std::string::npos) << attempt << ": " << refused.err;
    }
    EXPECT_EQ(treeOf(repo), before);
  }
}

// Prune lifts the attribute only from the orphans it removes (protected
// chunks of a backup taken away, and a FIFO under an orphan's name, which
// carries no attribute); every chunk a backup still needs stays protected.
TEST_F(Protection, PruneReleasesOnlyTheOrphansItRemoves) {
  MountedVolume volume(MountedVolume::Kind::Ext4, dir_.file("volume.img"), dir_.file("volume"));
  ASSERT_EQ(volume.failure(), "") << "this test mounts an ext4 image through a loop device";
  const std::string repo = dir_.file("volume/repo");
  create(repo, true);
  import(repo, "klein");
  import(repo, "gross");
  dropBackup(repo, "gross");
  const std::string fifo = chunkFile(repo, sha256Hex("kein chunk"));
  stdfs::create_directories(stdfs::path(fifo).parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const RunResult pruned = runTool({"prune", "--path", repo, "--apply"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.err, "");
  int64_t freed = 0;
  for (std::size_t i = 3; i < chunks_.size(); ++i) freed += static_cast<int64_t>(chunks_[i].size());
  EXPECT_EQ(pruned.out, "Entfernte Chunks: 98 (" + cli::formatBytes(freed) + " freigegeben)\n");
  EXPECT_FALSE(exists(fifo));
  const std::vector<std::string> left = storedFiles(repo);
  EXPECT_EQ(left, kleinsFiles(repo));
  EXPECT_EQ(protectedFiles(left), left);
  scansWhole(repo);
}

// A process without CAP_LINUX_IMMUTABLE stores all the same, and says once
// per command that what it stored is not protected; it cannot lift a
// protection either, so its prune removes no protected orphan.
TEST_F(Protection, WithoutThePrivilegeAnImportWarnsOnceAndAPruneRemovesNothingProtected) {
  ASSERT_TRUE(exists(kSetpriv)) << "this test drops CAP_LINUX_IMMUTABLE with setpriv (util-linux)";
  MountedVolume volume(MountedVolume::Kind::Ext4, dir_.file("volume.img"), dir_.file("volume"));
  ASSERT_EQ(volume.failure(), "") << "this test mounts an ext4 image through a loop device";
  const std::string repo = dir_.file("volume/ohne-recht");
  create(repo, true);
  const auto warning = [](const std::string& path) {
    return "level=WARN msg=\"der schutz vor dem löschen konnte nicht gesetzt werden: dem prozess fehlt das recht "
           "CAP_LINUX_IMMUTABLE (operation not permitted)\"" +
           kLogFields + " path=" + path + "\n";
  };
  // Each command warns for its first file: klein's first chunk, then the
  // first chunk gross brings anew.
  const std::pair<std::string, std::string> imports[] = {{"klein", chunkOf(repo, 0)}, {"gross", chunkOf(repo, 3)}};
  for (const auto& [backup, first] : imports) {
    SCOPED_TRACE(backup);
    const RunResult imported = runWithoutPrivilege({"import", "--path", repo, "--in", container(backup)});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_TRUE(imported.out.starts_with("Container eingelesen.\n")) << imported.out;
    EXPECT_EQ(withoutLogTimes(imported.err), warning(first));
  }
  const std::vector<std::string> stored = storedFiles(repo);
  EXPECT_EQ(stored.size(), 102u);
  EXPECT_EQ(protectedFiles(stored), std::vector<std::string>());
  scansWhole(repo);

  // Protected orphans, then a prune that may not lift their protection.
  const std::string kept = dir_.file("volume/geschuetzt");
  create(kept, true);
  import(kept, "klein");
  import(kept, "gross");
  dropBackup(kept, "gross");
  const std::map<std::string, std::string> before = treeOf(kept);
  std::vector<std::string> orphans;
  for (std::size_t i = 3; i < chunks_.size(); ++i) orphans.push_back(chunkOf(kept, static_cast<int>(i)));
  std::sort(orphans.begin(), orphans.end());
  const RunResult refused = runWithoutPrivilege({"prune", "--path", kept, "--apply"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "brakmor-repo: ein verwaister chunk liess sich nicht zum entfernen freigeben: setflags " +
                             orphans.front() + ": operation not permitted\n");
  EXPECT_EQ(treeOf(kept), before);
  const std::vector<std::string> still = storedFiles(kept);
  EXPECT_EQ(protectedFiles(still), still);
}

// The set-up the README gives: the program installed with the capability
// (setcap), run by an unprivileged account (nobody), the repository's root
// and its folders root's. The account's imports are protected; it can
// neither remove a protected file nor move a folder aside to make the
// chunks look orphaned, so its prune removes nothing a backup needs; and
// what an administrator takes away, its prune then releases and removes.
TEST_F(Protection, AServiceAccountWithTheInstalledCapabilityRemovesNothingProtected) {
  ASSERT_TRUE(exists(kSetpriv)) << "this test changes to an unprivileged account with setpriv (util-linux)";
  MountedVolume volume(MountedVolume::Kind::Ext4, dir_.file("volume.img"), dir_.file("volume"));
  ASSERT_EQ(volume.failure(), "") << "this test mounts an ext4 image through a loop device";
  // The account must reach the program, the containers and the repository.
  stdfs::permissions(dir_.path(), stdfs::perms::owner_all | stdfs::perms::others_exec);
  for (const char* backup : {"klein", "gross"}) {
    stdfs::permissions(container(backup), stdfs::perms::owner_read | stdfs::perms::others_read);
  }
  const std::string program = dir_.file("brakmor-repo");
  stdfs::copy_file(toolPath(), program);
  const RunResult installed = shell("chmod 0755 " + shellWord(program) + " && setcap cap_linux_immutable+ep " +
                                    shellWord(program) + " && chown nobody:nogroup " + shellWord(dir_.file("volume")));
  ASSERT_EQ(installed.status, 0) << "cannot install the program with the capability (needs setcap): " << installed.err;
  const auto asAccount = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram(kSetpriv, all);
  };
  const std::string repo = dir_.file("volume/repo");
  const RunResult created = asAccount({"create", "--path", repo, "--hardened"});
  ASSERT_EQ(created.status, 0) << created.err;
  const RunResult laidOut =
      shell("cd " + shellWord(repo) +
            " && chown root:nogroup . manifests chunks && chmod 1770 . chunks && chmod 0770 manifests"
            " && chown -R root:nogroup format && chmod 0750 format && chmod 0640 format/repository.json");
  ASSERT_EQ(laidOut.status, 0) << laidOut.err;
  for (const char* backup : {"klein", "gross"}) {
    const RunResult imported = asAccount({"import", "--path", repo, "--in", container(backup)});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.err, "");
  }
  const std::vector<std::string> stored = storedFiles(repo);
  ASSERT_EQ(stored.size(), 102u);
  EXPECT_EQ(protectedFiles(stored), stored);

  const std::map<std::string, std::string> before = treeOf(repo);
  const std::string attempts[] = {
      "rm -f " + shellWord(chunkOf(repo, 7)),
      "rm -f " + shellWord(manifestOf(repo, "gross")),
      "chattr -i " + shellWord(manifestOf(repo, "gross")),
      "mv " + shellWord(repo + "/manifests") + " " + shellWord(repo + "/beiseite"),
      "mv " + shellWord(repo + "/chunks") + " " + shellWord(repo + "/beiseite"),
      "mv " + shellWord(repo + "/format") + " " + shellWord(repo + "/beiseite"),
  };
  for (const std::string& attempt : attempts) {
    const RunResult refused =
        runProgram(kSetpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", attempt});
    EXPECT_NE(refused.status, 0) << attempt << " was allowed";
  }
  for (const char* command : {"rebuild", "prune"}) {
    std::vector<std::string> arguments = {command, "--path", repo};
    if (std::string(command) == "prune") arguments.push_back("--apply");
    const RunResult ran = asAccount(arguments);
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
  std::map<std::string, std::string> after = treeOf(repo);
  after.erase(repo + "/indexes/catalog.json");  // rewritten by rebuild
  std::map<std::string, std::string> expected = before;
  expected.erase(repo + "/indexes/catalog.json");
  EXPECT_EQ(after, expected);

  // What root takes away, the account's prune releases.
  const RunResult dropped =
      shell("chattr -i " + shellWord(manifestOf(repo, "gross")) + " && rm " + shellWord(manifestOf(repo, "gross")));
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  ASSERT_EQ(asAccount({"rebuild", "--path", repo}).status, 0);
  const RunResult pruned = asAccount({"prune", "--path", repo, "--apply"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_TRUE(pruned.out.starts_with("Entfernte Chunks: 97 (")) << pruned.out;
  const std::vector<std::string> left = storedFiles(repo);
  EXPECT_EQ(left, kleinsFiles(repo));
  EXPECT_EQ(protectedFiles(left), left);
}

// The whole life of a hardened repository's backups on ext4: imported
// protected, a backup whose protection date lies ahead cannot be forgotten,
// one whose date has passed can, and prune then frees exactly the chunks
// only it used, lifting the attribute of nothing that stays.
TEST_F(Protection, ForgetRetiresOnlyWhatHasExpiredAndPruneThenFreesItsChunks) {
  const std::string source = dir_.file("datiert");
  ASSERT_EQ(runTool({"create", "--path", source}).status, 0);
  const std::pair<std::string, std::string> dated[] = {{"klein", "2099-01-31T00:00:00Z"},
                                                       {"gross", "2020-01-01T00:00:00Z"}};
  for (const auto& [backup, until] : dated) {
    store::Manifest m = testsupport::buildManifest(
        backup,
        {{"/daten", backup == "klein" ? std::vector<std::string>(chunks_.begin(), chunks_.begin() + 3) : chunks_}});
    for (const std::string& chunk : chunks_) testsupport::storeChunk(source, chunk);
    m.ImmutableUntil = *parseRFC3339(until);
    testsupport::sealManifest(m);
    testsupport::writeManifestFile(source, m);
  }
  ASSERT_EQ(runTool({"rebuild", "--path", source}).status, 0);
  MountedVolume volume(MountedVolume::Kind::Ext4, dir_.file("volume.img"), dir_.file("volume"));
  ASSERT_EQ(volume.failure(), "") << "this test mounts an ext4 image through a loop device";
  const std::string repo = dir_.file("volume/repo");
  create(repo, true);
  for (const auto& [backup, until] : dated) {
    const std::string file = dir_.file(backup + "-datiert.brk");
    ASSERT_EQ(runTool({"export", "--path", source, "--backup", backup, "--out", file}).status, 0);
    const RunResult imported = runTool({"import", "--path", repo, "--in", file});
    ASSERT_EQ(imported.status, 0) << imported.err;
  }
  ASSERT_EQ(protectedFiles(storedFiles(repo)), storedFiles(repo));

  const std::map<std::string, std::string> before = treeOf(repo);
  const RunResult refused = runTool({"forget", "--path", repo, "--backup", "klein", "--apply"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("geschützt bis 2099-01-31"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.err,
            "brakmor-repo: es wurde nichts entfernt: das genannte backup klein muss bleiben (der grund steht in der "
            "tabelle)\n");
  EXPECT_EQ(treeOf(repo), before);

  const RunResult forgotten = runTool({"forget", "--path", repo, "--backup", "gross", "--apply"});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  EXPECT_EQ(forgotten.err, "");
  EXPECT_NE(forgotten.out.find("Entfernte Backups: 1\n"), std::string::npos) << forgotten.out;
  EXPECT_FALSE(exists(manifestOf(repo, "gross")));

  const RunResult pruned = runTool({"prune", "--path", repo, "--apply"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.err, "");
  EXPECT_TRUE(pruned.out.starts_with("Entfernte Chunks: 97 (")) << pruned.out;
  const std::vector<std::string> left = storedFiles(repo);
  EXPECT_EQ(left, kleinsFiles(repo));
  EXPECT_EQ(protectedFiles(left), left);
  const RunResult listed = runTool({"list", "--path", repo});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, "");
  EXPECT_NE(listed.out.find("klein"), std::string::npos);
  EXPECT_EQ(listed.out.find("gross"), std::string::npos) << listed.out;
  scansWhole(repo);
  const RunResult removal = shell("rm -f " + shellWord(manifestOf(repo, "klein")));
  EXPECT_NE(removal.status, 0);
  EXPECT_TRUE(exists(manifestOf(repo, "klein")));
}

// A file system that keeps no attributes (ramfs; most FUSE and network file
// systems alike): a hardened repository there stores everything, each
// import warns once with the reason, and prune removes orphans as anywhere.
TEST_F(Protection, OnAFileSystemWithoutAttributesAnImportWarnsOnceAndStores) {
  MountedVolume volume(MountedVolume::Kind::Ramfs, "", dir_.file("volume"));
  ASSERT_EQ(volume.failure(), "") << "this test mounts a ramfs";
  const std::string repo = dir_.file("volume/repo");
  create(repo, true);
  const std::pair<std::string, std::string> imports[] = {{"klein", chunkOf(repo, 0)}, {"gross", chunkOf(repo, 3)}};
  for (const auto& [backup, first] : imports) {
    SCOPED_TRACE(backup);
    const RunResult imported = runTool({"import", "--path", repo, "--in", container(backup)});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(withoutLogTimes(imported.err),
              "level=WARN msg=\"der schutz vor dem löschen konnte nicht gesetzt werden: das dateisystem unterstützt "
              "das immutable-attribut nicht (inappropriate ioctl for device)\"" +
                  kLogFields + " path=" + first + "\n");
  }
  EXPECT_EQ(storedFiles(repo).size(), 102u);
  scansWhole(repo);

  ASSERT_EQ(shell("rm " + shellWord(manifestOf(repo, "gross"))).status, 0);
  ASSERT_EQ(runTool({"rebuild", "--path", repo}).status, 0);
  const RunResult pruned = runTool({"prune", "--path", repo, "--apply"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.err, "");
  EXPECT_TRUE(pruned.out.starts_with("Entfernte Chunks: 97 (")) << pruned.out;
  EXPECT_EQ(storedFiles(repo), kleinsFiles(repo));
}

}  // namespace
}  // namespace brakmor::e2e
