#include "ops/import.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/sha256.h"
#include "base/worker_pool.h"
#include "container/reader.h"
#include "io/atomic_file.h"
#include "io/processors.h"
#include "json/json.h"
#include "ops/scan.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/manifest.h"

namespace brakmor::ops {

using store::decodeManifest;
using store::encodeManifest;
using store::ErrChunkCorrupted;
using store::LocalRepository;
using store::Manifest;
using store::validateBackupIdentifier;
using store::VerifyManifest;

namespace {

using container::ChunkIndexEntry;

constexpr uint32_t kManifestMode = 0600;
// Manifests of an immutable repository are read-only for their owner.
constexpr uint32_t kImmutableManifestMode = 0400;

Error backupExists(std::string_view backupID) {
  return Error::Plain("zu der kennung " + std::string(backupID) + " existiert bereits ein backup");
}

// A container with fewer chunks is stored one chunk at a time, each with a
// flush of its own (see store::ChunkBatch::Flush::OneByOne).
constexpr std::size_t kBatchFrom = 64;

// A manifest section from this length on is spooled to a file and read back
// mapped rather than held: the size from which files are mapped.
constexpr uint64_t kSpoolManifestFrom = uint64_t{4} << 20;

// Collects a section in a temporary file in the staging folder, created with
// the first piece; the file goes with the spool. what names the section in
// the error of a spool that fails. A cancellation stops it at the next piece
// (the reader hands on at most a quarter mebibyte at a time).
class Spool final : public container::ByteSink {
 public:
  Spool(const Context& ctx, io::FileSystem& fs, std::string directory,
        std::string what = "der datenbereich des containers")
      : ctx_(ctx), fs_(fs), directory_(std::move(directory)), what_(std::move(what)) {}

  container::WriteOutcome Write(std::string_view bytes) override {
    if (Status live = ctx_.Err(); !live) return {0, live};
    if (!file_) {
      if (Status made = io::ensureDirectory(fs_, directory_); !made) return {0, spoolFailed(made.error())};
      Result<std::unique_ptr<io::File>> created = fs_.CreateTemporary(directory_, io::kTemporaryFilePrefix);
      if (!created) return {0, spoolFailed(created.error())};
      file_ = std::make_unique<io::TemporaryFile>(fs_, std::move(*created));
    }
    if (Status written = file_->file().Write(bytes); !written) return {0, spoolFailed(written.error())};
    return {bytes.size(), Ok()};
  }

  // Null while no byte came.
  io::File* file() { return file_ ? &file_->file() : nullptr; }

 private:
  Error spoolFailed(const Error& cause) const {
    return cause.Prefixed(what_ + " konnte nicht zwischengespeichert werden");
  }

  const Context& ctx_;
  io::FileSystem& fs_;
  std::string directory_;
  std::string what_;
  std::unique_ptr<io::TemporaryFile> file_;
};

// The chunks of a data section stored on a thread of its own while the
// reader is still hashing the section for the container's own check. A chunk
// is stored only once its bytes match its identifier, so what this stores is
// right however the container turns out; a container refused later leaves
// those chunks behind as the orphans any failed import may leave. Dropped
// unfinished, it stops the storing and waits for it.
class EarlyStore {
 public:
  EarlyStore(const Context& ctx, LocalRepository& repository, const SectionBytes& section,
             const std::vector<ChunkIndexEntry>& entries, unsigned workers, ProgressMeter* meter)
      : ctx_(&ctx), section_(section), thread_([this, &repository, &entries, workers, meter] {
          try {
            status_ = storeChunksFromSection(ctx_, repository, section_, entries, counts_, workers, meter);
          } catch (...) {
            thrown_ = std::current_exception();
          }
        }) {}
  EarlyStore(const EarlyStore&) = delete;
  EarlyStore& operator=(const EarlyStore&) = delete;
  ~EarlyStore() {
    if (!thread_.joinable()) return;
    ctx_.Cancel();
    thread_.join();
  }

  // Waits for the storing; adds what it stored to result.
  Status Finish(ImportResult& result) {
    thread_.join();
    if (thrown_) std::rethrow_exception(thrown_);
    result.NewChunks += counts_.NewChunks;
    result.ExistingChunks += counts_.ExistingChunks;
    result.NewBytes += counts_.NewBytes;
    return status_;
  }

 private:
  Context ctx_;
  const SectionBytes section_;
  ImportResult counts_;
  Status status_;
  std::exception_ptr thrown_;
  // Last, so everything above exists before the thread starts.
  std::thread thread_;
};

// What an import takes from the sections of a container, one at a time.
struct SectionIntake {
  SectionIntake(const Context& ctx, LocalRepository& repository, const container::Reader& reader, io::File* rereadable,
                unsigned workers, ImportResult& result, ProgressMeter* meter)
      : ctx(ctx),
        repository(repository),
        reader(reader),
        rereadable(rereadable),
        workers(workers),
        result(result),
        meter(meter) {}

  // Where a section's content goes: the manifest and the index are held, a
  // chunk data section is read through (spooled when it cannot be read
  // again), and what an import does not need is only checked.
  container::Destination route(const container::SectionOutline& outline) {
    // Only the manifest can tell whether a present backup is this one.
    if (present && outline.Type != container::SectionManifest) return container::Destination::Skip();
    if (outline.Type == container::SectionManifest && outline.Length >= kSpoolManifestFrom) {
      manifestSpool = std::make_unique<Spool>(ctx, repository.spoolFileSystem(), repository.spoolPath(),
                                              "das manifest des containers");
      return container::Destination::Pass(*manifestSpool);
    }
    if (outline.Type == container::SectionManifest || outline.Type == container::SectionChunkIndex) {
      return container::Destination::Hold();
    }
    if (outline.Type != container::SectionChunkData) return container::Destination::Skip();
    data = DataPlace{static_cast<uint64_t>(reader.BytesRead()), outline.Length};
    if (rereadable != nullptr) {
      storeEarly();
      return container::Destination::Skip();
    }
    spool = std::make_unique<Spool>(ctx, repository.spoolFileSystem(), repository.spoolPath());
    return container::Destination::Pass(*spool);
  }

  Status take(const container::Section& section) {
    if (present && section.Type != container::SectionManifest) return Ok();
    if (section.Type == container::SectionManifest) {
      if (!manifestSpool) return takeManifest(decodeManifest(section.Content));
      return takeSpooledManifest();
    }
    if (section.Type == container::SectionChunkIndex) {
      if (Status read = json::jsonUnmarshal(section.Content, index); !read) {
        return read.error().Prefixed("das chunk-verzeichnis des containers ist unlesbar");
      }
      indexSeen = true;
      return Ok();
    }
    if (section.Type == container::SectionChunkData) return takeChunkData();
    // Source record, block map, integrity and unknown optional sections carry
    // nothing an import needs.
    return Ok();
  }

  // Many chunks in a file that holds the whole section are stored while the
  // reader passes over it. A file that ends inside the section stores
  // nothing: the reader refuses it first, as it would without this.
  void storeEarly() {
    if (!indexSeen || index.Entries.size() < kBatchFrom) return;
    Result<io::FileInfo> file = rereadable->Stat();
    if (!file || file->size < 0) return;
    const auto size = static_cast<uint64_t>(file->size);
    if (size < data.offset || size - data.offset < data.length) return;
    early = std::make_unique<EarlyStore>(ctx, repository, SectionBytes{rereadable, data.offset, data.length},
                                         index.Entries, workers, meter);
  }

  // The section has passed the reader's checks; its chunks are read again.
  Status takeChunkData() {
    if (early) {
      const std::unique_ptr<EarlyStore> stored = std::move(early);
      return stored->Finish(result);
    }
    std::unique_ptr<Spool> spooled = std::move(spool);  // removed on the way out
    if (!indexSeen) {
      return Error(container::ErrMissingRequiredSection).Detail(": das chunk-verzeichnis fehlt vor den datenblöcken");
    }
    // An empty section has no spool file, and needs none.
    const SectionBytes bytes = rereadable != nullptr ? SectionBytes{rereadable, data.offset, data.length}
                                                     : SectionBytes{spooled->file(), 0, data.length};
    return storeChunksFromSection(ctx, repository, bytes, index.Entries, result, workers, meter);
  }

  // Read back mapped, its pages given up as the decoding passes them, so the
  // text and the structure it becomes are not held together; the spool goes
  // once it is read.
  Status takeSpooledManifest() {
    const std::unique_ptr<Spool> spooled = std::move(manifestSpool);
    // Never null: the section is at least kSpoolManifestFrom long.
    Result<std::unique_ptr<io::FileBytes>> bytes = repository.spoolFileSystem().ReadFileBytes(spooled->file()->Path());
    if (!bytes) return bytes.error().Prefixed("das manifest des containers konnte nicht gelesen werden");
    Result<Manifest> decoded = decodeManifest(**bytes);
    if (Status intact = (*bytes)->intact(); !intact) {
      return intact.error().Prefixed("das manifest des containers konnte nicht gelesen werden");
    }
    return takeManifest(std::move(decoded));
  }

  Status takeManifest(Result<Manifest> decoded) {
    if (!decoded) return decoded.error();
    if (Status verified = VerifyManifest(*decoded); !verified) {
      return verified.error().Prefixed("der container enthält kein gültiges backup");
    }
    // The header named the backup that was checked for absence; a manifest
    // of another backup would slip past that check, so the two must agree
    // before any chunk of the container is stored.
    const std::string& headerBackupID = reader.Header().BackupID;
    if (decoded->BackupID != headerBackupID) {
      return Error::Plain("der container enthält kein gültiges backup: die kennung des manifests (" +
                          decoded->BackupID + ") passt nicht zur kennung im header (" + headerBackupID + ")");
    }
    manifest = std::move(*decoded);
    return Ok();
  }

  // Where the content of the chunk data section being read starts in the
  // container, and its length.
  struct DataPlace {
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  const Context& ctx;
  LocalRepository& repository;
  const container::Reader& reader;
  io::File* const rereadable;
  const unsigned workers;
  ImportResult& result;
  ProgressMeter* const meter;
  // The repository holds a backup of this identifier: nothing is stored,
  // only its manifest is read, to be compared.
  bool present = false;
  container::ChunkIndex index;
  bool indexSeen = false;
  std::optional<Manifest> manifest;
  DataPlace data;
  std::unique_ptr<Spool> spool;
  std::unique_ptr<Spool> manifestSpool;
  // Last: dropped first, so it stops before what it uses goes.
  std::unique_ptr<EarlyStore> early;
};

Error rangeMismatch(const ChunkIndexEntry& entry) {
  return Error::Plain("das chunk-verzeichnis passt nicht zum datenbereich (kennung " + entry.Identifier + ")");
}

// The index comes from the container: the range is compared as a remainder,
// so no hostile offset or length can overflow a sum.
bool insideSection(const ChunkIndexEntry& entry, int64_t available) {
  return entry.ContainerOffset >= 0 && entry.StoredLength >= 0 && entry.ContainerOffset <= available &&
         entry.StoredLength <= available - entry.ContainerOffset;
}

// The ranges inside the section must not overlap, or a small container could
// make the import hash and store its data section many times over. An entry
// that repeats another exactly names the same chunk again and is allowed.
// Ranges outside the section are left to the store loop, which refuses them.
// Marks each entry that repeats an earlier one, so its bytes are not hashed
// again.
Result<std::vector<bool>> checkDisjointRanges(const std::vector<ChunkIndexEntry>& entries, int64_t available) {
  std::vector<bool> repeats(entries.size(), false);
  std::vector<std::size_t> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (insideSection(entries[i], available)) order.push_back(i);
  }
  // By offset, then length, then index order: the later of two clashing
  // entries is the one named.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const ChunkIndexEntry& x = entries[a];
    const ChunkIndexEntry& y = entries[b];
    if (x.ContainerOffset != y.ContainerOffset) return x.ContainerOffset < y.ContainerOffset;
    if (x.StoredLength != y.StoredLength) return x.StoredLength < y.StoredLength;
    return a < b;
  });
  const ChunkIndexEntry* previous = nullptr;
  for (const std::size_t i : order) {
    const ChunkIndexEntry& entry = entries[i];
    if (previous != nullptr) {
      const bool repeat = entry.ContainerOffset == previous->ContainerOffset &&
                          entry.StoredLength == previous->StoredLength && entry.Identifier == previous->Identifier;
      const int64_t previousEnd = previous->ContainerOffset + previous->StoredLength;  // inside: no overflow
      // An empty range overlaps nothing.
      if (!repeat && entry.StoredLength > 0 && entry.ContainerOffset < previousEnd) return rangeMismatch(entry);
      repeats[i] = repeat;
    }
    if (previous == nullptr || entry.StoredLength > 0) previous = &entry;
  }
  return repeats;
}

// Marks each entry whose identifier an earlier entry names too (exact
// repeats aside, which are never stored again): only the first naming of an
// identifier can be sure the repository did not get it from this import.
std::vector<bool> namedEarlier(const std::vector<ChunkIndexEntry>& entries, const std::vector<bool>& repeats) {
  std::vector<std::size_t> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!repeats[i]) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].Identifier != entries[b].Identifier) return entries[a].Identifier < entries[b].Identifier;
    return a < b;
  });
  std::vector<bool> earlier(entries.size(), false);
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (entries[order[k]].Identifier == entries[order[k - 1]].Identifier) earlier[order[k]] = true;
  }
  return earlier;
}

}  // namespace

namespace {

// Chunks are read again in pieces of at most this size, whatever their length.
constexpr std::size_t kPieceSize = std::size_t{1024} * 1024;
// A batch ends after this many bytes or chunks, whichever comes first: a
// volume flush each, and a bound on the files open at once.
constexpr uint64_t kBatchBytes = uint64_t{256} * 1024 * 1024;
constexpr std::size_t kBatchChunks = 4096;
// Where the chunks of a batch are held in memory until they are placed (an
// object store), two batches hold no more than twice this.
constexpr uint64_t kHeldBatchBytes = uint64_t{16} * 1024 * 1024;
// Descriptors left for everything but the files of two batches: the
// container, the lock, folders opened for their flush, the log.
constexpr uint64_t kOtherDescriptors = 64;

// The chunks of one batch: two batches hold one file per chunk at once, and
// the process's limit on descriptors must leave room for the rest, so that
// running out (which also ends a batch early) is the exception.
struct BatchBound {
  std::size_t chunks = 0;
  uint64_t bytes = 0;
};
BatchBound batchBound(LocalRepository& repository) {
  const uint64_t limit = io::descriptorLimit();
  const uint64_t room = limit > 2 * kOtherDescriptors ? (limit - kOtherDescriptors) / 2 : kOtherDescriptors / 2;
  const bool held = repository.fileSystem().HoldsTemporaryFilesInMemory(repository.RootPath());
  return BatchBound{static_cast<std::size_t>(std::min<uint64_t>(kBatchChunks, room)),
                    held ? kHeldBatchBytes : kBatchBytes};
}

Error chunkMismatch(const ChunkIndexEntry& entry) {
  return Error(ErrChunkCorrupted)
      .Detail(": ein chunk des containers passt nicht zu seiner kennung (" + entry.Identifier + ")");
}

// One chunk of a batch. staged is the file that receives it when this is the
// batch's first naming of a chunk the repository lacks; a chunk found present,
// and any later naming in the batch, only has its bytes checked.
struct ChunkTask {
  std::size_t entry = 0;
  std::unique_ptr<store::PendingChunk> staged;
};

// Reads one chunk's bytes from the section and hashes them once, writing them
// on the way into staged when there is one. Runs on any worker: it touches
// only its own buffer and files already open, so every change to the
// repository's folders stays on the coordinating thread.
Status takeChunk(const Context& ctx, const SectionBytes& section, const ChunkIndexEntry& entry,
                 store::PendingChunk* staged, std::vector<char>& buffer) {
  // An identifier that is no chunk name matches no bytes.
  if (!store::validateChunkIdentifier(entry.Identifier)) return chunkMismatch(entry);
  Sha256 digest;
  auto remaining = static_cast<uint64_t>(entry.StoredLength);
  uint64_t position = section.offset + static_cast<uint64_t>(entry.ContainerOffset);
  while (remaining > 0) {
    if (Status live = ctx.Err(); !live) return live;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remaining, buffer.size()));
    Result<std::size_t> got = section.file->ReadAt(buffer.data(), want, position);
    if (!got) return got.error().Prefixed("der container konnte nicht gelesen werden");
    // The reader saw these bytes a moment ago.
    if (*got == 0) return Error::Plain("die containerdatei wurde während des einlesens verkürzt");
    const std::string_view piece(buffer.data(), *got);
    digest.Update(piece);
    if (staged != nullptr) {
      if (Status written = staged->Write(piece); !written) return written;
    }
    remaining -= *got;
    position += *got;
  }
  if (toHex(digest.Finish()) != entry.Identifier) return chunkMismatch(entry);
  // The disk can work on this chunk while the batch's others are hashed,
  // instead of all at once when the batch is flushed.
  if (staged != nullptr) staged->StartWriteBack();
  return Ok();
}

// The chunks of one batch in index order, and what stops the import after
// them when planning found a fault (a range outside the section, a folder or
// file that cannot be made, a cancellation).
struct BatchPlan {
  std::vector<ChunkTask> tasks;
  std::optional<Error> stop;
  // The identifiers it stages (or found stored): a batch planned while this
  // one is not yet committed only checks their bytes, as it would once they
  // had their names.
  std::unordered_set<std::string_view> naming;
};

// Running out of descriptors ends a batch early instead of the import: each
// chunk's file stays open from planning until its batch is sealed.
bool outOfDescriptors(const Error& error) { return error.Errno() == EMFILE || error.Errno() == ENFILE; }

// Plans the next batch from entry next on, counting exact repeats of earlier
// ranges as present, making missing folders and opening the file of each new
// chunk; advances next past what it planned.
BatchPlan planBatch(const Context& ctx, store::ChunkBatch& batch, const BatchBound& bound,
                    const std::vector<ChunkIndexEntry>& entries, const std::vector<bool>& repeats,
                    const std::vector<bool>& named, int64_t available, std::size_t& next, ImportResult& result,
                    const BatchPlan* inFlight) {
  BatchPlan plan;
  std::unordered_set<std::string_view>& naming = plan.naming;
  uint64_t bytes = 0;
  const std::size_t most = batch.oneByOne() ? 1 : bound.chunks;
  if (batch.wantsAnticipation()) {
    // Where each query of a chunk's place is a round trip, the batch's are
    // asked together first.
    std::vector<std::string_view> ahead;
    uint64_t aheadBytes = 0;
    for (std::size_t k = next; k < entries.size() && ahead.size() < most && aheadBytes < bound.bytes; ++k) {
      if (repeats[k]) continue;
      ahead.push_back(entries[k].Identifier);
      aheadBytes += static_cast<uint64_t>(entries[k].StoredLength);
    }
    batch.Anticipate(ahead);
  }
  for (; next < entries.size() && plan.tasks.size() < most && bytes < bound.bytes; ++next) {
    const ChunkIndexEntry& entry = entries[next];
    Status fit = ctx.Err();
    if (fit && !insideSection(entry, available)) fit = rangeMismatch(entry);
    if (!fit) {
      plan.stop = fit.error();
      break;
    }
    // Stored (or found present) when its first naming was handled.
    if (repeats[next]) {
      ++result.ExistingChunks;
      continue;
    }
    ChunkTask task{next, nullptr};
    // An invalid identifier is refused by the worker, in its turn.
    if (store::validateChunkIdentifier(entry.Identifier) &&
        (inFlight == nullptr || !inFlight->naming.contains(entry.Identifier)) &&
        naming.insert(entry.Identifier).second) {
      Result<std::unique_ptr<store::PendingChunk>> staged = batch.Stage(entry.Identifier, !named[next]);
      if (!staged) naming.erase(entry.Identifier);  // not staged after all
      if (!staged && outOfDescriptors(staged.error()) && !plan.tasks.empty()) break;
      if (!staged) {
        plan.stop = staged.error();
        break;
      }
      task.staged = std::move(*staged);
    }
    plan.tasks.push_back(std::move(task));
    bytes += static_cast<uint64_t>(entry.StoredLength);
  }
  return plan;
}

// The thread that drives the workers through one batch after another, so
// that the coordinating thread can seal and commit the batch before and
// stage the one after meanwhile. It starts once per import: starting a
// thread makes system calls of its own (the sanitizers' checks of the new
// thread, for one), which would otherwise fall among the coordinating
// thread's, batch after batch. It has started when the constructor returns.
class BatchDriver {
 public:
  explicit BatchDriver(WorkerPool& pool) : pool_(pool), thread_([this] { serve(); }) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return started_; });
  }
  BatchDriver(const BatchDriver&) = delete;
  BatchDriver& operator=(const BatchDriver&) = delete;
  ~BatchDriver() {
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return !task_; });
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Runs pool.Run(count, task) on the driver's thread; one batch at a time.
  void Start(std::size_t count, WorkerPool::Task task) {
    {
      const std::lock_guard lock(mutex_);
      count_ = count;
      task_ = std::move(task);
      thrown_ = nullptr;
    }
    wake_.notify_one();
  }
  // Until the batch started last has finished; what it threw comes back here.
  void Wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !task_; });
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    started_ = true;
    done_.notify_all();
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || task_; });
      if (!task_) return;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        pool_.Run(count_, task_);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      thrown_ = thrown;
      task_ = nullptr;
      done_.notify_all();
    }
  }

  WorkerPool& pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::size_t count_ = 0;
  WorkerPool::Task task_;
  std::exception_ptr thrown_;
  bool stopping_ = false;
  bool started_ = false;
  // Last, so everything above exists before the thread starts.
  std::thread thread_;
};

// A planned batch being hashed and written by the workers through the
// driver. The workers touch only their own buffers and the files staged for
// them: every change to the repository's folders and names stays on the
// coordinating thread, one after another.
class BatchRun {
 public:
  BatchRun(const Context& ctx, BatchDriver& driver, const SectionBytes& section,
           const std::vector<ChunkIndexEntry>& entries, BatchPlan& plan, std::vector<std::vector<char>>& buffers,
           ProgressMeter* meter)
      : driver_(driver), outcomes_(plan.tasks.size()) {
    driver_.Start(plan.tasks.size(),
                  [&ctx, &section, &entries, &plan, &buffers, meter, this](std::size_t i, unsigned worker) {
                    ChunkTask& task = plan.tasks[i];
                    outcomes_[i] = takeChunk(ctx, section, entries[task.entry], task.staged.get(), buffers[worker]);
                    if (meter != nullptr) meter->Advance(1, entries[task.entry].StoredLength);
                  });
  }
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;
  ~BatchRun() {
    if (waited_) return;
    try {
      driver_.Wait();
    } catch (...) {  // already on the way out
    }
  }

  // Each task's outcome, once every one of them has finished.
  std::vector<Status>& Wait() {
    waited_ = true;
    driver_.Wait();
    return outcomes_;
  }

 private:
  BatchDriver& driver_;
  std::vector<Status> outcomes_;
  bool waited_ = false;
};

// Seals and commits every chunk of a hashed batch before the first failure in
// index order, so a failing import leaves what the chunks before it stored,
// as one chunk after another would. Returns that failure.
Status commitBatch(store::ChunkBatch& batch, const std::vector<ChunkIndexEntry>& entries, BatchPlan& plan,
                   const std::vector<Status>& outcomes, ImportResult& result) {
  std::vector<std::unique_ptr<store::PendingChunk>> sealed;
  std::optional<Error> failure = plan.stop;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ChunkTask& task = plan.tasks[i];
    Status done = outcomes[i];
    if (done && task.staged && !batch.oneByOne()) done = task.staged->Seal();
    if (!done) {
      failure = done.error();
      break;
    }
    if (task.staged) {
      sealed.push_back(std::move(task.staged));
      ++result.NewChunks;
      result.NewBytes += entries[task.entry].StoredLength;
    } else {
      ++result.ExistingChunks;
    }
  }
  plan.tasks.clear();  // the files after a failure are removed now, not committed
  // The names are flushed with the next batch's contents, or at the end.
  if (Status committed = batch.Commit(sealed, store::ChunkBatch::Names::Later); !committed) return committed;
  if (failure) return *failure;
  return Ok();
}

// A plan that could not stage its first chunk for want of descriptors while
// the batch before it still holds its files: it is made again once that
// batch is committed.
bool waitsForDescriptors(const BatchPlan& plan) {
  return plan.tasks.empty() && plan.stop && outOfDescriptors(*plan.stop);
}

}  // namespace

Status storeChunksFromSection(const Context& ctx, store::LocalRepository& repository, const SectionBytes& section,
                              const std::vector<ChunkIndexEntry>& entries, ImportResult& result, unsigned workers,
                              ProgressMeter* meter) {
  if (section.length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error(container::ErrSectionTooLarge).Detail(": " + std::to_string(section.length) + " byte");
  }
  const auto available = static_cast<int64_t>(section.length);
  Result<std::vector<bool>> repeats = checkDisjointRanges(entries, available);
  if (!repeats) return repeats.error();
  // No more workers than chunks: a small container starts no thread.
  WorkerPool pool(static_cast<unsigned>(std::clamp<std::size_t>(entries.size(), 1, std::max(workers, 1U))));
  BatchDriver driver(pool);
  std::vector<std::vector<char>> buffers(
      pool.size(), std::vector<char>(static_cast<std::size_t>(std::min<uint64_t>(section.length, kPieceSize))));
  store::ChunkBatch batch(
      repository, entries.size() < kBatchFrom ? store::ChunkBatch::Flush::OneByOne : store::ChunkBatch::Flush::Volume);
  if (meter != nullptr) {
    meter->Begin("Chunks ablegen", "Chunks", static_cast<int64_t>(entries.size()), available, false);
  }
  // The chunk data section is streamed and so vouched for only at the
  // footer; each chunk is checked here, before it is stored. A matching
  // identifier is also one that is safe to use as a file name.
  //
  // Batches overlap: while the workers hash and write batch k, this thread
  // stages batch k+1 and then, once the workers have moved on to it, seals
  // and commits batch k. Each commit still flushes its chunks' contents
  // before they take their names and the names after, and the manifest
  // follows only the last commit.
  std::size_t next = 0;
  const auto failed = [&batch](Status status) {
    // What was stored before the failure stays as durable as it would have
    // been stored alone. Folders are made when a chunk is staged, before its
    // bytes are checked: those whose chunks never got stored go again.
    (void)batch.FlushNames();
    batch.RemoveUnusedFolders();
    return status;
  };
  const BatchBound bound = batchBound(repository);
  const std::vector<bool> named = namedEarlier(entries, *repeats);
  const auto plan = [&](const BatchPlan* inFlight) {
    return std::make_unique<BatchPlan>(
        planBatch(ctx, batch, bound, entries, *repeats, named, available, next, result, inFlight));
  };
  // A small container's chunks are stored strictly one after another.
  const bool overlap = !batch.oneByOne();
  // A running batch holds its plan: the plans stay where they are, and go
  // only after the run that uses them.
  std::unique_ptr<BatchPlan> current = plan(nullptr);
  std::unique_ptr<BatchPlan> following;
  auto running = std::make_unique<BatchRun>(ctx, driver, section, entries, *current, buffers, meter);
  for (;;) {
    const bool more = !current->stop && next < entries.size();
    if (more && overlap) following = plan(current.get());
    std::vector<Status> outcomes = std::move(running->Wait());
    running.reset();
    const bool whole = std::all_of(outcomes.begin(), outcomes.end(), [](const Status& s) { return s.has_value(); });
    if (!whole || !following || waitsForDescriptors(*following)) {
      // Nothing runs beside this commit: the following plan, if any, is
      // dropped on a failure or made again after it.
      following.reset();
      if (Status committed = commitBatch(batch, entries, *current, outcomes, result); !committed) {
        return failed(committed);
      }
      if (!more) {
        if (Status flushed = batch.FlushNames(); !flushed) return failed(flushed);
        return Ok();
      }
      following = plan(nullptr);
    } else {
      running = std::make_unique<BatchRun>(ctx, driver, section, entries, *following, buffers, meter);
      if (Status committed = commitBatch(batch, entries, *current, outcomes, result); !committed) {
        // The batch running already goes nowhere: its files are dropped once
        // its workers are done with them.
        (void)running->Wait();
        running.reset();
        following.reset();
        return failed(committed);
      }
    }
    current = std::exchange(following, nullptr);
    if (!running) running = std::make_unique<BatchRun>(ctx, driver, section, entries, *current, buffers, meter);
  }
}

// Writes the manifest file durably at path as it is encoded: a manifest of
// many entries is never held as text next to its structure.
Status storeManifestFile(LocalRepository& repository, const std::string& path, const Manifest& manifest) {
  const uint32_t mode = repository.Descriptor().Immutable ? kImmutableManifestMode : kManifestMode;
  bool unencodable = false;
  const Status written =
      io::writeFileAtomicallyFrom(repository.fileSystem(), path, mode, [&](const io::ContentWriter& write) {
        bool writeFailed = false;
        Status streamed = store::streamManifest(manifest, [&](std::string_view piece) {
          Status put = write(piece);
          writeFailed = !put;
          return put;
        });
        unencodable = !streamed && !writeFailed;
        return streamed;
      });
  if (!written) {
    // A manifest that cannot be encoded is no failure to store it.
    if (unencodable) return written.error();
    return written.error().Prefixed("das manifest konnte nicht abgelegt werden");
  }
  // The same protection as its chunks': while the attribute holds, the
  // backup cannot be taken away. The attribute is a change of the file like
  // any other, lost in a crash until flushed; the manifest is durable
  // already, so a failing flush only costs the protection's durability.
  if (repository.protectStoredChunk(path)) {
    if (Result<std::unique_ptr<io::File>> file = repository.fileSystem().OpenRegularForReading(path)) {
      (void)(*file)->Sync();
      (void)(*file)->Close();
    }
  }
  return Ok();
}

namespace {

// The refusal of a backup the repository holds already. Where the one held
// lacks chunks, the refusal names the way to heal it from this very
// container. Only presence is asked, under the lock: reading a backup of
// terabytes to word a refusal would hold every writer out for hours. Damaged
// content is what scan --deep finds, and it points at repair itself.
Error refuseExisting(const Context& ctx, const LocalRepository& repository, const std::string& backupID) {
  Error refused = backupExists(backupID);
  DeepScanOptions options;
  options.Record = false;
  options.OnlyBackup = backupID;
  Result<ScanReport> scanned = Scan(ctx, repository, ScanDepth::Quick, options);
  if (!scanned || scanned->IsHealthy()) return refused;
  return Error::Plain(refused.Message() +
                      "; es ist nicht vollständig wiederherstellbar: \"repair --in\" mit diesem container stellt es "
                      "wieder her");
}

Error readOnlyHandle() { return Error::Plain("das repository wurde nur lesend geöffnet und kann nichts aufnehmen"); }

}  // namespace

namespace {

// Puts the manifest in place, then its catalog row.
Status storeManifestAndRow(store::LocalRepository& repository, const std::string& path, const Manifest& manifest) {
  // The folder as the catalog may have recorded it, before this manifest
  // changes it: the catalog update need not list it then.
  const std::optional<io::DirectoryStamp> folderBefore = repository.manifestFolderStamp();
  if (Status stored = storeManifestFile(repository, path, manifest); !stored) return stored;
  // The manifest is the truth and is in place; a catalog that missed it is
  // rebuilt from the manifests later, so this failure does not undo the import.
  if (Status appended = repository.appendToCatalog(manifest, folderBefore); !appended) {
    repository.logger().Error("der katalog konnte nach dem import nicht aktualisiert werden",
                              {{"backup_id", manifest.BackupID}, {"error", appended.error()}});
  }
  return Ok();
}

}  // namespace

Result<ImportResult> ImportBackup(const Context& ctx, store::LocalRepository& repository, container::ByteSource& source,
                                  io::File* rereadable, unsigned workers, ProgressMeter* meter,
                                  ImportExisting existing) {
  if (!repository.HoldsLock()) return readOnlyHandle();

  if (meter != nullptr) {
    const std::optional<uint64_t> size = source.RemainingBytes();
    meter->Begin("Container prüfen", nullptr, 0, size ? static_cast<int64_t>(*size) : 0);
  }
  Result<std::unique_ptr<container::Reader>> opened = container::NewReader(source, ctx);
  if (!opened) return opened.error();
  return ImportBackup(ctx, repository, **opened, rereadable, workers, meter, existing);
}

namespace {

// Whether the stored manifest of a backup the repository holds is the one
// the container carries (already verified against its own hash). A stored
// manifest that cannot be read is no proof of sameness.
bool sameAsStored(const Context& ctx, const LocalRepository& repository, const Manifest& carried) {
  Result<Manifest> stored = repository.ReadManifest(ctx, carried.BackupID);
  return stored && stored->ContentHash == carried.ContentHash;
}

}  // namespace

Result<ImportResult> ImportBackup(const Context& ctx, store::LocalRepository& repository, container::Reader& reader,
                                  io::File* rereadable, unsigned workers, ProgressMeter* meter,
                                  ImportExisting existing) {
  if (!repository.HoldsLock()) return readOnlyHandle();
  const container::ContainerHeader& header = reader.Header();
  if (Status valid = validateBackupIdentifier(header.BackupID); !valid) return valid.error();
  // A failing status query counts as absence; the durable write at the end
  // then reports whatever is really wrong there.
  const bool present = static_cast<bool>(repository.fileSystem().Stat(repository.manifestPath(header.BackupID)));
  if (present && existing == ImportExisting::Refuse) return refuseExisting(ctx, repository, header.BackupID);

  ImportResult result;
  result.BackupID = header.BackupID;
  result.SourceRepositoryID = header.RepositoryID;
  SectionIntake intake(ctx, repository, reader, rereadable, workers, result, meter);
  intake.present = present;
  const container::Router route = [&intake](const container::SectionOutline& outline) { return intake.route(outline); };
  for (;;) {
    if (Status live = ctx.Err(); !live) return live.error();
    Result<std::optional<container::Section>> next = reader.NextSection(route);
    if (!next) return next.error();
    if (!next->has_value()) break;  // the footer passed every check
    if (Status taken = intake.take(**next); !taken) return taken.error();
    // Decided as soon as the manifest is known (it has passed its section's
    // checks and its own hash): the rest of the container is not needed.
    if (present && intake.manifest) {
      if (Status live = ctx.Err(); !live) return live.error();
      if (!sameAsStored(ctx, repository, *intake.manifest)) return backupExists(header.BackupID);
      result.AlreadyPresent = true;
      repository.logger().Info("backup bereits vorhanden, nichts eingelesen", {{"backup_id", result.BackupID}});
      return result;
    }
  }
  std::optional<Manifest>& manifest = intake.manifest;

  if (!reader.IsComplete()) return container::ErrNoValidFooter;
  if (!manifest) {
    return Error(container::ErrMissingRequiredSection).Detail(": " + container::SectionManifest.String());
  }
  if (Status valid = validateBackupIdentifier(manifest->BackupID); !valid) return valid.error();
  const std::string path = repository.manifestPath(manifest->BackupID);
  if (repository.fileSystem().Stat(path)) return backupExists(manifest->BackupID);
  // The last point at which stopping leaves no backup behind, only chunks
  // that the next prune removes.
  if (Status live = ctx.Err(); !live) return live.error();
  // A lock broken meanwhile may have let a prune remove chunks of this
  // backup as orphans: its manifest must not appear.
  if (Status held = repository.checkLockHeld(); !held) return held.error();

  if (Status stored = storeManifestAndRow(repository, path, *manifest); !stored) return stored.error();
  repository.logger().Info(
      "container eingelesen",
      {{"backup_id", result.BackupID}, {"chunks_neu", result.NewChunks}, {"chunks_vorhanden", result.ExistingChunks}});
  return result;
}

}  // namespace brakmor::ops
