// Makes synthetic repositories and containers for the benchmarks, with the
// program's own repository and container code, so the data is exactly what
// the commands expect.
//
//   bench-generate repository --path P [--backups N] [--chunks-per-backup C]
//                  [--chunk-size S] [--shared F] [--orphans O] [--seed X]
//                  [--entries E] [--first-backup B]
//   bench-generate orphans --path P --count N [--chunk-size S] [--seed X]
//   bench-generate container --path P --backup ID --out F
//
// A repository gets N backups of C chunks each; a share F of every backup's
// chunks is one pool common to all backups, the rest is its own. Chunk bytes
// are pseudo-random from the seed and the chunk number, so every chunk is
// distinct and a run is repeatable. With --entries, each backup lists E
// files instead of one, with the chunks dealt out in turn (a chunk named by
// several files when E exceeds C): a manifest as large as a file tree.
// Backups are numbered from B (0), so that repositories can hold distinct
// backups. Chunk and manifest files are written without the durable-write flushes: a benchmark fixture needs no crash
// safety, and flushing hundreds of thousands of files would dominate the set-up.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "container/byte_stream.h"
#include "io/file_system.h"
#include "logging/logger.h"
#include "ops/export.h"
#include "store/catalog.h"
#include "store/chunk_store.h"
#include "store/local_repository.h"
#include "store/manifest.h"

namespace brakmor::bench {
namespace {

using io::FileSystem;
using store::LocalRepository;

// Holds the command line as name and value text; conversion waits until a mode asks for a key.
// Each getter falls back to its default only when the key is absent, so a value that was given but
// does not parse is an error, not a silent default.
struct Options {
  std::map<std::string, std::string, std::less<>> values;

  // An empty value that was given comes back empty, not as the fallback, so the callers' empty()
  // checks catch both a missing --path and an empty one.
  std::string text(std::string_view key, std::string_view fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? std::string(fallback) : it->second;
  }
  Result<int64_t> integer(std::string_view key, int64_t fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so a value
    // left by an earlier call would reject a good number.
    errno = 0;
    const long long v = std::strtoll(it->second.c_str(), &end, 10);
    // The end pointer catches what strtoll lets pass: "abc" stops at its start and yields 0, "64k"
    // stops at the k and would otherwise count as 64.
    if (errno != 0 || end == it->second.c_str() || *end != '\0' || v < 0) {
      return Error::Plain("--" + std::string(key) + ": not a non-negative integer: " + it->second);
    }
    return static_cast<int64_t>(v);
  }
  Result<double> fraction(std::string_view key, double fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    // The range test is written as a negated conjunction because strtod also accepts "nan": every
    // comparison with NaN is false, so the negation rejects it, where v < 0 || v > 1 would let it
    // through.
    if (end == it->second.c_str() || *end != '\0' || !(v >= 0.0 && v <= 1.0)) {
      return Error::Plain("--" + std::string(key) + ": not a fraction between 0 and 1: " + it->second);
    }
    return v;
  }
};

// Reads strict pairs from index first on, so a flag at the very end without a value is an error.
// The value is taken as it stands, even if it begins with dashes. A repeated flag overwrites the
// earlier value. Names are stored without the dashes and are not checked here.
Result<Options> parseOptions(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (!flag.starts_with("--") || i + 1 >= argc) {
      return Error::Plain("expected --flag value, got " + std::string(flag));
    }
    options.values[std::string(flag.substr(2))] = argv[i + 1];
  }
  return options;
}

// splitmix64: cheap, well-mixed bytes; content only has to be distinct.
uint64_t mix(uint64_t& state) {
  // The state advances by a fixed odd step through the reference, so successive calls with one
  // variable give a sequence; the lines below only scramble a copy.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Fills the whole buffer from the seed and number alone, keeping its size. For one seed, different
// numbers give different starting states, since multiplication binds tighter than the XOR. No
// state is carried from chunk to chunk, so they can be written in any order and come out the same.
void fillChunk(std::string& buffer, uint64_t seed, uint64_t number) {
  uint64_t state = seed * 0x100000001b3ULL ^ number;
  for (std::size_t i = 0; i < buffer.size(); i += 8) {
    const uint64_t word = mix(state);
    // Shifting takes the lowest byte first whatever the machine's byte order. The second bound
    // cuts the last word short: a buffer of 10 bytes takes eight from the first word and two from
    // the second.
    for (std::size_t k = 0; k < 8 && i + k < buffer.size(); ++k) buffer[i + k] = static_cast<char>(word >> (8 * k));
  }
}

// Creates the missing directories between the chunk tree and the file,
// remembering the ones already made.
Status ensureParents(io::FileSystem& fs, const std::string& path, std::unordered_set<std::string>& made) {
  // Collected from the deepest directory upwards. For /r/a/b/f with only /r present, this becomes
  // /r/a/b, /r/a.
  std::vector<std::string> missing;
  std::string dir = path.substr(0, path.rfind('/'));
  // Climbs until a directory is remembered or found on disk, so the path needs such an ancestor.
  // Once a directory is in the set, later files in it cost no Stat call. Any failed Stat counts as
  // missing; the real cause then shows up when the directory is made.
  while (!made.contains(dir)) {
    Result<io::FileInfo> info = fs.Stat(dir);
    if (info) {
      made.insert(dir);
      break;
    }
    missing.push_back(dir);
    dir = dir.substr(0, dir.rfind('/'));
  }
  // Runs backwards because a parent has to exist before its child can be made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Status status = fs.MakeDirectory(*it, 0700);
    // A directory that exists by now is as good as one made here.
    if (!status && status.error().Errno() != EEXIST) return status;
    made.insert(*it);
  }
  return Ok();
}

// Refuses to replace an existing file and passes that error on: the chunk writer accepts EEXIST,
// the manifest writer does not. The status of Close is the result, so an error that surfaces only
// there is not lost.
Status writeNewFile(io::FileSystem& fs, const std::string& path, std::string_view bytes) {
  Result<std::unique_ptr<io::File>> file = fs.CreateExclusive(path, 0600);
  if (!file) return file.error();
  if (Status written = (*file)->Write(bytes); !written) return written;
  return (*file)->Close();
}

// Turns chunk numbers into chunk files. One buffer is refilled for every chunk, and the set of
// known directories lives as long as the writer, so one writer should serve a whole run. It keeps
// a reference to the repository, which must outlive it.
class ChunkWriter {
 public:
  ChunkWriter(const LocalRepository& repository, int64_t chunkSize, uint64_t seed)
      : repository_(repository), buffer_(static_cast<std::size_t>(chunkSize), '\0'), seed_(seed) {}

  // Writes chunk number `number` and returns its identifier.
  Result<std::string> write(uint64_t number) {
    fillChunk(buffer_, seed_, number);
    std::string identifier = store::computeChunkIdentifier(buffer_);
    Result<std::string> path = repository_.chunkPath(identifier);
    if (!path) return path.error();
    if (Status status = ensureParents(repository_.fileSystem(), *path, madeDirectories_); !status) {
      return status.error();
    }
    // The path comes from the identifier computed over the bytes, so a file already there stands
    // for the same chunk and counts as written. This happens when orphans are generated again with
    // the same seed and chunk size.
    if (Status status = writeNewFile(repository_.fileSystem(), *path, buffer_);
        !status && status.error().Errno() != EEXIST) {
      return status.error();
    }
    return identifier;
  }
  int64_t size() const { return static_cast<int64_t>(buffer_.size()); }

 private:
  const LocalRepository& repository_;
  std::string buffer_;
  uint64_t seed_;
  std::unordered_set<std::string> madeDirectories_;
};

// One file of the backup, with the fields a file tree's manifest carries.
store::ManifestEntry fileEntry(int64_t number, const Instant& modified) {
  store::ManifestEntry entry;
  char path[64];
  // A thousand files share a folder: number 12345 becomes /daten/ordner-0012/datei-0012345.bin.
  std::snprintf(path, sizeof path, "/daten/ordner-%04lld/datei-%07lld.bin", static_cast<long long>(number / 1000),
                static_cast<long long>(number));
  entry.Path = path;
  entry.EntryType = "file";
  entry.ModifiedAt = modified;
  entry.Mode = "0644";
  // Computed from the path text, which gives each entry its own value without reading any chunk
  // data; it does not describe the file's content.
  entry.ContentHash = store::computeChunkIdentifier(entry.Path);
  return entry;
}

// Describes one backup over chunks that are already written, and stores the manifest as a new
// file. A backup number that the repository already holds therefore fails.
Status writeManifest(const LocalRepository& repository, int64_t backupNumber, const std::vector<std::string>& chunks,
                     int64_t chunkSize, int64_t entries) {
  store::Manifest manifest;
  manifest.ManifestVersion = store::kSupportedManifestVersion;
  char id[32];
  std::snprintf(id, sizeof id, "bench-%06lld", static_cast<long long>(backupNumber));
  manifest.BackupID = id;
  manifest.ChainID = "bench-chain";
  manifest.BackupType = "full";
  manifest.ConsistencyLevel = "crash";
  manifest.Source.SourceType = "filesystem";
  manifest.Source.SourceID = "bench-source";
  manifest.Source.SourceName = "bench";
  // Backups start an hour apart and last a minute: number 2 runs from 1700007200 to 1700007260.
  // The times depend on the number alone, which keeps runs repeatable.
  manifest.StartedAt = Instant::FromUnix(1700000000 + backupNumber * 3600, 0);
  manifest.CompletedAt = Instant::FromUnix(1700000000 + backupNumber * 3600 + 60, 0);
  manifest.Entries.emplace();
  // Without --entries a single file takes all the chunks. Either branch leaves at least one entry,
  // which the modulo by files.size() below relies on.
  if (entries == 0) {
    store::ManifestEntry entry;
    entry.Path = "/daten/archiv.bin";
    entry.EntryType = "file";
    entry.ModifiedAt = manifest.StartedAt;
    manifest.Entries->push_back(std::move(entry));
  } else {
    manifest.Entries->reserve(static_cast<std::size_t>(entries));
    for (int64_t i = 0; i < entries; ++i) manifest.Entries->push_back(fileEntry(i, manifest.StartedAt));
  }
  int64_t offset = 0;
  std::vector<store::ManifestEntry>& files = *manifest.Entries;
  // The larger count makes sure that each file gets a chunk and each chunk is named. With 3 files
  // and 5 chunks, file 0 gets chunks 0 and 3, file 1 gets 1 and 4, file 2 gets 2. With 5 files and
  // 2 chunks, the files get chunks 0, 1, 0, 1, 0.
  const std::size_t count = std::max(files.size(), chunks.size());
  // The test for empty chunks prevents a modulo by zero; the entries then stay without chunks and
  // with size zero.
  for (std::size_t i = 0; i < count && !chunks.empty(); ++i) {
    store::ManifestEntry& entry = files[i % files.size()];
    // The size so far is the position of the next chunk, so it must be read before it grows on the
    // next line. Chunks thus lie end to end within each file.
    entry.Chunks.push_back(store::ChunkReference{chunks[i % chunks.size()], entry.SizeBytes, chunkSize, chunkSize, ""});
    entry.SizeBytes += chunkSize;
    offset += chunkSize;
  }
  manifest.Statistics.ChunksWritten = static_cast<int64_t>(chunks.size());
  // Counts every reference, so a chunk named by several files is included once for each of them.
  manifest.Statistics.LogicalBytes = offset;
  manifest.Statistics.StoredBytes = offset;
  manifest.CreatedByVersion = "bench";
  // Comes after the fields above are filled in, and its result goes into the manifest before
  // encoding, so that the stored bytes carry the hash.
  Result<std::string> hash = store::computeManifestHash(manifest);
  if (!hash) return hash.error();
  manifest.ContentHash = *hash;
  manifest.Complete = true;
  Result<std::string> bytes = store::encodeManifest(manifest);
  if (!bytes) return bytes.error();
  return writeNewFile(repository.fileSystem(), repository.manifestPath(manifest.BackupID), *bytes);
}

// Adds chunks that no manifest names; the identifiers are dropped for that reason.
Status writeOrphans(const LocalRepository& repository, int64_t count, int64_t chunkSize, uint64_t seed) {
  // Numbers far above any backup chunk, so orphans never collide with them.
  ChunkWriter writer(repository, chunkSize, seed);
  for (int64_t i = 0; i < count; ++i) {
    Result<std::string> written = writer.write((uint64_t{1} << 62) + static_cast<uint64_t>(i));
    if (!written) return written.error();
  }
  return Ok();
}

Status generateRepository(const Options& options) {
  const std::string path = options.text("path");
  if (path.empty()) return Error::Plain("--path is required");
  Result<int64_t> backups = options.integer("backups", 4);
  Result<int64_t> perBackup = options.integer("chunks-per-backup", 1000);
  Result<int64_t> chunkSize = options.integer("chunk-size", 64 * 1024);
  Result<double> shared = options.fraction("shared", 0.5);
  Result<int64_t> orphans = options.integer("orphans", 0);
  Result<int64_t> seed = options.integer("seed", 1);
  Result<int64_t> entries = options.integer("entries", 0);
  Result<int64_t> first = options.integer("first-backup", 0);
  // All options are checked before the repository is created, so a bad value leaves nothing on
  // disk. The fraction has another type and is checked separately.
  for (const Result<int64_t>* r : {&backups, &perBackup, &chunkSize, &orphans, &seed, &entries, &first}) {
    if (!*r) return r->error();
  }
  if (!shared) return shared.error();
  if (*chunkSize == 0) return Error::Plain("--chunk-size must be positive");

  Context ctx;
  store::CreateOptions create;
  create.Name = "bench";
  create.CreatedByVersion = "bench";
  Result<std::unique_ptr<LocalRepository>> created = store::Create(ctx, path, logging::Logger(), create);
  if (!created) return created.error();
  LocalRepository& repo = **created;

  // Rounds to the nearest whole chunk, halves upwards: a share of 0.25 of 10 chunks gives 3 shared
  // and 7 own. As the share is at most 1, ownCount cannot become negative.
  const auto sharedCount = static_cast<int64_t>(std::llround(*shared * static_cast<double>(*perBackup)));
  const int64_t ownCount = *perBackup - sharedCount;
  ChunkWriter writer(repo, *chunkSize, static_cast<uint64_t>(*seed));
  std::vector<std::string> pool;
  pool.reserve(static_cast<std::size_t>(sharedCount));
  for (int64_t i = 0; i < sharedCount; ++i) {
    Result<std::string> id = writer.write(static_cast<uint64_t>(i));
    if (!id) return id.error();
    pool.push_back(std::move(*id));
  }
  std::vector<std::string> chunks;
  for (int64_t b = 0; b < *backups; ++b) {
    // Each backup starts again from the shared pool, dropping the previous backup's own chunks.
    chunks = pool;
    for (int64_t j = 0; j < ownCount; ++j) {
      // Own numbers follow the pool without gaps or overlap: with 500 shared and 500 own, backup 0
      // uses 500 to 999 and backup 1 uses 1000 to 1499. Here b counts from zero whatever
      // --first-backup says; that option changes the manifests' IDs and times, not the chunk
      // bytes.
      Result<std::string> id = writer.write(static_cast<uint64_t>(sharedCount + b * ownCount + j));
      if (!id) return id.error();
      chunks.push_back(std::move(*id));
    }
    if (Status status = writeManifest(repo, *first + b, chunks, *chunkSize, *entries); !status) return status;
  }
  if (Status status = writeOrphans(repo, *orphans, *chunkSize, static_cast<uint64_t>(*seed)); !status) return status;
  // The manifests were written straight to their paths, so the catalog is built from them once at
  // the end.
  if (Result<store::Catalog> catalog = repo.RebuildCatalog(ctx); !catalog) return catalog.error();
  // The pool counts once: the defaults give 500 + 4 * 500 = 2500 chunks. Orphans are reported
  // separately.
  const int64_t distinct = sharedCount + *backups * ownCount;
  std::cout << "repository " << repo.RootPath() << ": " << *backups << " backups, " << distinct << " chunks of "
            << *chunkSize << " bytes (" << distinct * *chunkSize << " bytes), " << *orphans << " orphans\n";
  return repo.Close();
}

Status generateOrphans(const Options& options) {
  const std::string path = options.text("path");
  if (path.empty()) return Error::Plain("--path is required");
  Result<int64_t> count = options.integer("count", 0);
  Result<int64_t> chunkSize = options.integer("chunk-size", 512);
  Result<int64_t> seed = options.integer("seed", 1);
  for (const Result<int64_t>* r : {&count, &chunkSize, &seed}) {
    if (!*r) return r->error();
  }
  if (*chunkSize == 0) return Error::Plain("--chunk-size must be positive");
  Context ctx;
  Result<std::unique_ptr<LocalRepository>> opened =
      store::Open(ctx, path, store::OpenMode::Exclusive, logging::Logger());
  if (!opened) return opened.error();
  // The status is kept instead of returned at once, so that the repository is closed after a
  // failure too; the write error then takes precedence over one from closing.
  Status written = writeOrphans(**opened, *count, *chunkSize, static_cast<uint64_t>(*seed));
  Status closed = (*opened)->Close();
  if (!written) return written;
  std::cout << "orphans: " << *count << " chunks of " << *chunkSize << " bytes added\n";
  return closed;
}

Status generateContainer(const Options& options) {
  const std::string path = options.text("path");
  const std::string backup = options.text("backup");
  const std::string out = options.text("out");
  if (path.empty() || backup.empty() || out.empty()) return Error::Plain("--path, --backup and --out are required");
  Context ctx;
  Result<std::unique_ptr<LocalRepository>> opened = store::Open(ctx, path, store::OpenMode::Shared, logging::Logger());
  if (!opened) return opened.error();
  io::FileSystem& fs = io::DefaultFileSystem();
  // Opened only after the repository, so a wrong --path creates no output file. An existing output
  // file is refused, which also means that the removal below can only hit a file made by this run.
  Result<std::unique_ptr<io::File>> file = fs.CreateExclusive(out, 0600);
  if (!file) return file.error();
  container::WholeWriteSink<io::File> sink(**file);
  Result<int64_t> written = ops::ExportBackup(ctx, **opened, backup, sink, "bench");
  // Closed before the export's result is looked at, so the file is no longer open when a failed
  // export removes it.
  Status closed = (*file)->Close();
  if (!written) {
    (void)fs.Remove(out);
    return written.error();
  }
  if (!closed) return closed;
  std::cout << "container " << out << ": " << *written << " bytes before the footer\n";
  return Ok();
}

}  // namespace
}  // namespace brakmor::bench

int main(int argc, char** argv) {
  using namespace brakmor;
  if (argc < 2) {
    std::cerr << "usage: bench-generate repository|orphans|container --flag value ...\n";
    return 2;
  }
  const std::string_view mode = argv[1];
  Result<bench::Options> options = bench::parseOptions(argc, argv, 2);
  // Flags are parsed before the mode is looked at, so a malformed flag is reported even when the
  // mode is unknown. A call without a mode exits with 2, any later failure with 1.
  Status status = Ok();
  if (!options) {
    status = options.error();
  } else if (mode == "repository") {
    status = bench::generateRepository(*options);
  } else if (mode == "orphans") {
    status = bench::generateOrphans(*options);
  } else if (mode == "container") {
    status = bench::generateContainer(*options);
  } else {
    status = Error::Plain("unknown mode " + std::string(mode));
  }
  if (!status) {
    std::cerr << "bench-generate: " << status.error().Message() << "\n";
    return 1;
  }
  return 0;
}
