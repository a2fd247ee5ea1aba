// Where import puts chunks, run on real directories: a repository whose
// chunks/, fan-out folder or manifests/ lies on another file system (an ext4
// image on a loop device, mounted with a five-minute commit interval so that
// only a flush brings anything to the image soon), what lies in a chunk's
// place, the folders a refused import leaves, and export's temporary name.
// The loop mounts need root; without it those tests fail and say so.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "e2e/system_tools.h"
#include "store/layout.h"
#include "support/backup_fixture.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::chunkFile;
using testsupport::exists;
using testsupport::writeBackup;

std::vector<std::string> distinctChunks(int count) {
  std::vector<std::string> chunks;
  for (int i = 0; i < count; ++i) chunks.push_back("Inhalt des Chunks Nummer " + std::to_string(i) + ".");
  return chunks;
}

// Every folder under root/chunks (links not followed), sorted.
std::vector<std::string> chunkFolders(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(root + "/chunks")) {
    if (entry.is_directory() && !entry.is_symlink()) found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Regular files under folder (links to folders followed) whose content
// hashes to their name.
int wholeChunksUnder(const std::string& folder) {
  int whole = 0;
  for (const auto& entry :
       stdfs::recursive_directory_iterator(folder, stdfs::directory_options::follow_directory_symlink)) {
    if (!entry.is_regular_file()) continue;
    if (sha256Hex(readFile(entry.path().string()).value_or("")) == entry.path().filename().string()) ++whole;
  }
  return whole;
}

// A bind mount of a folder of the volume at another place, undone at the end.
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& at) : at_(at) {
    const RunResult bound = shell("mount --bind " + shellWord(from) + " " + shellWord(at));
    EXPECT_EQ(bound.status, 0) << "cannot bind-mount (needs root): " << bound.err;
    bound_ = bound.status == 0;
  }
  ~BindMount() {
    if (bound_) {
      EXPECT_EQ(shell("umount " + shellWord(at_) + " || umount -l " + shellWord(at_)).status, 0);
    }
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::string at_;
  bool bound_ = false;
};

// A container of 200 chunks, exported from a repository of its own: enough
// for import to store them in a batch with volume flushes.
class SplitVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runTool({"create", "--path", dir_.file("quelle")}).status, 0);
    writeBackup(dir_.file("quelle"), "backup-1", {{"/daten", chunks_}});
    const RunResult exported =
        runTool({"export", "--path", dir_.file("quelle"), "--backup", "backup-1", "--out", container()});
    ASSERT_EQ(exported.status, 0) << exported.err;
  }
  std::string container() const { return dir_.file("backup-1.brk"); }
  std::string volume() const { return dir_.file("volume"); }

  const std::vector<std::string> chunks_ = distinctChunks(200);
  TemporaryDirectory dir_;
};

// What `check-durability --commit /manifests/` says of an import into a
// repository whose parts lie on two file systems: every chunk and folder must
// be durable on its own file system before the manifest takes its name.
TEST_F(SplitVolumes, AnImportMakesEveryChunkDurableBeforeTheManifestWhereverItsFoldersLie) {
  MountedVolume loop(MountedVolume::Kind::Ext4, dir_.file("volume.img"), volume(), {.mountOptions = "commit=300"});
  ASSERT_EQ(loop.failure(), "") << "this test mounts an ext4 image through a loop device";

  const std::string firstLevel = sha256Hex(chunks_[0]).substr(0, 2);
  enum class Layout { MountedChunks, LinkedChunks, LinkedFanOut, LinkedManifests };
  struct Case {
    std::string name;
    Layout layout;
  };
  const Case cases[] = {
      {"chunks/ is a mount point of another file system", Layout::MountedChunks},
      {"chunks/ is a link into another file system", Layout::LinkedChunks},
      {"a fan-out folder is a link into another file system", Layout::LinkedFanOut},
      {"manifests/ is a link into another file system", Layout::LinkedManifests},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = dir_.file("ziel-" + std::to_string(++round));
    ASSERT_EQ(runTool({"create", "--path", repo}).status, 0);
    const std::string away = volume() + "/teil-" + std::to_string(round);
    stdfs::create_directory(away);
    std::optional<BindMount> bound;
    switch (c.layout) {
      case Layout::MountedChunks:
        bound.emplace(away, repo + "/chunks");
        break;
      case Layout::LinkedChunks:
        stdfs::remove(repo + "/chunks");
        stdfs::create_directory_symlink(away, repo + "/chunks");
        break;
      case Layout::LinkedFanOut:
        stdfs::create_directory_symlink(away, repo + "/chunks/" + firstLevel);
        break;
      case Layout::LinkedManifests:
        stdfs::remove(repo + "/manifests");
        stdfs::create_directory_symlink(away, repo + "/manifests");
        break;
    }
    const RunResult checked = runUnderDurabilityCheck({"--commit", "/manifests/"},
                                                      {"import", "--path", repo, "--in", container()}, dir_.path());
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_TRUE(checked.out.starts_with("durability: ok")) << checked.out;
    EXPECT_TRUE(exists(repo + "/manifests/backup-1.manifest.json"));
    EXPECT_EQ(wholeChunksUnder(repo + "/chunks/"), 200);
    const RunResult scanned = runTool({"scan", "--path", repo, "--deep"});
    EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  }
}

// A power cut right after the import, taken as a copy of the image: the
// copy (its journal replayed on mounting) holds every chunk.
TEST_F(SplitVolumes, ACopyOfTheChunksFileSystemTakenRightAfterTheImportHoldsEveryChunk) {
  MountedVolume loop(MountedVolume::Kind::Ext4, dir_.file("volume.img"), volume(), {.mountOptions = "commit=300"});
  ASSERT_EQ(loop.failure(), "") << "this test mounts an ext4 image through a loop device";
  const std::string repo = dir_.file("ziel");
  ASSERT_EQ(runTool({"create", "--path", repo}).status, 0);
  {
    BindMount bound(volume(), repo + "/chunks");
    const RunResult imported = runTool({"import", "--path", repo, "--in", container()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.out.find("  Neue Chunks:         200 "), std::string::npos) << imported.out;
    const RunResult copied =
        shell("cp --sparse=always " + shellWord(dir_.file("volume.img")) + " " + shellWord(dir_.file("kopie.img")));
    ASSERT_EQ(copied.status, 0) << copied.err;
  }
  MountedVolume copy(MountedVolume::Kind::Ext4, dir_.file("kopie.img"), dir_.file("kopie"),
                     {.mountOptions = "commit=300", .fresh = false});
  ASSERT_EQ(copy.failure(), "");
  EXPECT_EQ(wholeChunksUnder(dir_.file("kopie")), 200);
}

// What an accident left in a chunk's place: the scan counts anything but a
// regular file as a missing chunk, so import must store the chunk there,
// where nothing is lost by it, or refuse and name the place.
class ChunkPlaces : public ::testing::Test {
 protected:
  // Made once per count.
  std::string containerOf(int chunks) {
    const std::string file = dir_.file("backup-" + std::to_string(chunks) + ".brk");
    if (exists(file)) return file;
    const std::string source = dir_.file("quelle-" + std::to_string(chunks));
    EXPECT_EQ(runTool({"create", "--path", source}).status, 0);
    writeBackup(source, "backup-1", {{"/daten", distinctChunks(chunks)}});
    const RunResult exported = runTool({"export", "--path", source, "--backup", "backup-1", "--out", file});
    EXPECT_EQ(exported.status, 0) << exported.err;
    return file;
  }
  TemporaryDirectory dir_;
};

TEST_F(ChunkPlaces, ANonFileInAChunksPlaceIsNeverCountedAsPresent) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> lay;
    bool refused;
  };
  const Case cases[] = {
      {"an empty folder", [](const std::string& path) { stdfs::create_directory(path); }, false},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
      {"a folder with a file in it",
       [](const std::string& path) {
         stdfs::create_directory(path);
         writeFile(path + "/notiz", "behalten");
       },
       true},
  };
  // A few chunks are stored one by one, many in batches.
  for (const int count : {3, 70}) {
    const std::string container = containerOf(count);
    const std::string placed = distinctChunks(count)[count - 1];
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " among " + std::to_string(count) + " chunks");
      const std::string repo = dir_.file("ziel");
      stdfs::remove_all(repo);
      ASSERT_EQ(runTool({"create", "--path", repo}).status, 0);
      const std::string path = chunkFile(repo, sha256Hex(placed));
      stdfs::create_directories(stdfs::path(path).parent_path());
      c.lay(path);
      const RunResult imported = runTool({"import", "--path", repo, "--in", container});
      if (c.refused) {
        EXPECT_EQ(imported.status, 1);
        EXPECT_EQ(imported.out, "");
        EXPECT_EQ(imported.err, "brakmor-repo: der chunk konnte nicht geschrieben werden: \"" + path +
                                    "\" ist ein verzeichnis, das nicht leer ist, und wird nicht ersetzt\n");
        EXPECT_FALSE(exists(repo + "/manifests/backup-1.manifest.json"));
        EXPECT_EQ(readFile(path + "/notiz").value_or(""), "behalten");
      } else {
        EXPECT_EQ(imported.status, 0) << imported.err;
        EXPECT_NE(imported.out.find("  Neue Chunks:         " + std::to_string(count) + " "), std::string::npos)
            << imported.out;
        EXPECT_NE(imported.out.find("  Bereits vorhanden:   0\n"), std::string::npos) << imported.out;
        // Read only once it is a file: opening a FIFO would wait for a writer.
        ASSERT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(path)));
        EXPECT_EQ(readFile(path).value_or(""), placed);
        const RunResult scanned = runTool({"scan", "--path", repo, "--deep"});
        EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
      }
      EXPECT_FALSE(exists(repo + "/repository.lock"));
    }
  }
}

// A refused import stores no chunk it has not checked, and leaves no empty
// folders for them behind either: the chunk tree is as it was.
TEST_F(ChunkPlaces, ARefusedImportLeavesTheChunkFoldersAsItFoundThem) {
  struct Case {
    std::string name;
    int chunks;
    int altered;  // the chunk whose bytes no longer match its identifier
    bool pipe;
  };
  const Case cases[] = {
      {"the last of three chunks does not match", 3, 2, false},
      {"the first of 200 chunks does not match", 200, 0, false},
      {"the first of 200 chunks does not match, from a pipe", 200, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> chunks = distinctChunks(c.chunks);
    std::string bytes = readFile(containerOf(c.chunks)).value_or("");
    const std::size_t at = bytes.rfind(chunks[c.altered]);
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X';
    const std::string file = dir_.file("kaputt.brk");
    writeFile(file, bytes);

    const std::string repo = dir_.file("ziel");
    stdfs::remove_all(repo);
    ASSERT_EQ(runTool({"create", "--path", repo}).status, 0);
    // A folder that was there before stays, though empty.
    const std::string before = repo + "/chunks/" + sha256Hex(chunks.back()).substr(0, 2);
    stdfs::create_directory(before);
    const RunResult imported =
        c.pipe ? runProgram("/bin/sh", {"-c", "cat \"$1\" | \"$2\" import --path \"$3\" --in /dev/stdin", "sh", file,
                                        toolPath(), repo})
               : runTool({"import", "--path", repo, "--in", file});
    EXPECT_EQ(imported.status, 1);
    EXPECT_EQ(imported.err,
              "brakmor-repo: der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme: ein chunk des "
              "containers passt nicht zu seiner kennung (" +
                  sha256Hex(chunks[c.altered]) + ")\n");
    std::vector<std::string> expected = {before};
    // Chunks before the altered one are stored, each in its folders.
    for (int i = 0; i < c.altered; ++i) {
      const std::string id = sha256Hex(chunks[i]);
      EXPECT_TRUE(exists(chunkFile(repo, id)));
      expected.push_back(repo + "/chunks/" + id.substr(0, 2));
      expected.push_back(repo + "/chunks/" + id.substr(0, 2) + "/" + id.substr(2, 2));
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(chunkFolders(repo), expected);
    EXPECT_TRUE(stdfs::is_empty(repo + "/staging"));
  }
}

// The container is written under a short hidden name beside its target, so
// that any name the file system takes can be the target.
TEST(LongExportNames, ExportTakesEveryNameTheFileSystemTakes) {
  TemporaryDirectory dir;
  const std::string source = dir.file("quelle");
  ASSERT_EQ(runTool({"create", "--path", source}).status, 0);
  writeBackup(source, "backup-1", {{"/daten", {"alpha", "beta"}}});
  for (const std::size_t length : {240, 255}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'b') + ".brk";
    const std::string out = dir.file("ziel-" + std::to_string(length)) + "/" + name;
    stdfs::create_directory(stdfs::path(out).parent_path());
    const RunResult exported = runTool({"export", "--path", source, "--backup", "backup-1", "--out", out});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
    EXPECT_TRUE(exported.out.starts_with("Backup backup-1 als Container geschrieben.\n\n  Datei:  " + out + "\n"))
        << exported.out;
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(stdfs::path(out).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{name});
    const RunResult inspected = runTool({"inspect", "--in", out});
    EXPECT_EQ(inspected.status, 0) << inspected.err;
  }
}

}  // namespace
// An import of several batches, each staged while the one before it is
// hashed and committed, and named once the next one's contents are flushed:
// traced as it runs, every chunk is flushed before it takes its name and
// every name and folder before the manifest, on the repository's own disk
// and with chunks/ on a second file system. Few descriptors cut the import
// into many batches, as on a system with a low limit.
TEST(OverlappingBatches, EveryChunkAndFolderIsDurableBeforeTheManifest) {
  TemporaryDirectory dir;
  ASSERT_EQ(runTool({"create", "--path", dir.file("quelle")}).status, 0);
  const std::vector<std::string> chunks = distinctChunks(1300);
  writeBackup(dir.file("quelle"), "backup-1", {{"/daten", chunks}});
  const std::string container = dir.file("backup-1.brk");
  const RunResult exported =
      runTool({"export", "--path", dir.file("quelle"), "--backup", "backup-1", "--out", container});
  ASSERT_EQ(exported.status, 0) << exported.err;
  MountedVolume loop(MountedVolume::Kind::Ext4, dir.file("volume.img"), dir.file("volume"),
                     {.mountOptions = "commit=300"});
  ASSERT_EQ(loop.failure(), "") << "this test mounts an ext4 image through a loop device";
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "chunks/ on a second file system" : "one file system");
    const std::string repo = dir.file(split ? "geteilt" : "ziel");
    ASSERT_EQ(runTool({"create", "--path", repo}).status, 0);
    std::optional<BindMount> bound;
    if (split) bound.emplace(dir.file("volume"), repo + "/chunks");
    const RunResult checked = runUnderDurabilityCheck({"--commit", "/manifests/"},
                                                      {"import", "--path", repo, "--in", container}, dir.path(), 200);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_TRUE(checked.out.starts_with("durability: ok (")) << checked.out;
    EXPECT_EQ(wholeChunksUnder(repo + "/chunks/"), static_cast<int>(chunks.size()));
    const RunResult scanned = runTool({"scan", "--path", repo, "--deep"});
    EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;
  }
}

// A low soft limit on open files is raised towards the hard one at start,
// so an import's batches stay large: 1300 chunks take one batch, flushed
// once before their names and once at the end, rather than one batch per
// hundred that the low limit would leave room for.
TEST(DescriptorLimit, ALowSoftLimitIsRaisedSoAnImportKeepsItsBatchesLarge) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GE(before.rlim_max, rlim_t{4096}) << "the hard limit leaves no room to raise the soft one";
  TemporaryDirectory dir;
  ASSERT_EQ(runTool({"create", "--path", dir.file("quelle")}).status, 0);
  writeBackup(dir.file("quelle"), "backup-1", {{"/daten", distinctChunks(1300)}});
  const std::string container = dir.file("backup-1.brk");
  ASSERT_EQ(runTool({"export", "--path", dir.file("quelle"), "--backup", "backup-1", "--out", container}).status, 0);
  ASSERT_EQ(runTool({"create", "--path", dir.file("ziel")}).status, 0);

  struct rlimit low = before;
  low.rlim_cur = 256;  // inherited by the program
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const RunResult imported = runToolUnderStrace({"-f", "-qq", "-e", "trace=syncfs", "-o", dir.file("trace")},
                                                {"import", "--path", dir.file("ziel"), "--in", container});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string trace = readFile(dir.file("trace")).value_or("");
  std::size_t flushes = 0;
  for (std::size_t at = trace.find("syncfs("); at != std::string::npos; at = trace.find("syncfs(", at + 1)) ++flushes;
  EXPECT_EQ(flushes, 2u) << trace;
  EXPECT_EQ(wholeChunksUnder(dir.file("ziel") + "/chunks/"), 1300);
}

}  // namespace brakmor::e2e
