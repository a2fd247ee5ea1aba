#include "ops/export.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/writer.h"
#include "json/json.h"
#include "store/chunk_store.h"
#include "store/manifest.h"

namespace brakmor::ops {

using store::collectOrderedChunkIdentifiers;
using store::ErrChunkNotFound;
using store::Manifest;

namespace {

using container::ChunkIndex;
using container::ChunkIndexEntry;

// The whole sections, encoded before the container is started so that an
// encoding failure cannot leave a partial container on the sink. The wording
// is the writer's own for a section it cannot encode.
template <class R>
Result<std::string> encodeSection(container::SectionType type, const R& record) {
  Result<std::string> document = json::jsonMarshalCompact(record);
  if (!document) return document.error().Prefixed("der abschnitt " + type.String() + " konnte nicht erzeugt werden");
  return document;
}

// Reads and hashes the chunks of the index on a second thread, in index order,
// while the caller writes the previous ones: one core hashes the chunk files,
// the other writes and digests the container. Read-ahead is bounded in bytes:
// a chunk is read only while the chunks read but not yet done with (including
// the one the caller holds) stay within the budget, or when there are none,
// so memory stays at the budget or one chunk, whichever is larger.
class ChunkReadAhead {
 public:
  using Load = std::function<Result<store::LocalRepository::LoadedChunk>(const ChunkIndexEntry&)>;

  ChunkReadAhead(const std::vector<ChunkIndexEntry>& entries, Load load, std::size_t budget)
      : entries_(entries), load_(std::move(load)), budget_(budget), worker_([this] { run(); }) {}

  ChunkReadAhead(const ChunkReadAhead&) = delete;
  ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

  ~ChunkReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  // The next chunk in index order, waiting until it is read. The chunk the
  // previous call returned counts as done with.
  Result<store::LocalRepository::LoadedChunk> Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    inFlight_ -= handedOut_;
    handedOut_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !ready_.empty(); });
    Slot slot = std::move(ready_.front());
    ready_.pop_front();
    handedOut_ = slot.size;
    return std::move(slot.chunk);
  }

 private:
  struct Slot {
    Result<store::LocalRepository::LoadedChunk> chunk;
    std::size_t size = 0;
  };

  void run() {
    for (const ChunkIndexEntry& entry : entries_) {
      const auto wanted = static_cast<std::size_t>(entry.StoredLength);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || inFlight_ == 0 || inFlight_ + wanted <= budget_; });
        if (stopping_) return;
      }
      Slot slot{loadGuarded(entry), 0};
      if (slot.chunk && slot.chunk->bytes) slot.size = slot.chunk->bytes->size();
      const bool failed = !slot.chunk || !slot.chunk->bytes;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        inFlight_ += slot.size;
        ready_.push_back(std::move(slot));
      }
      changed_.notify_all();
      // The caller stops at the first failure; nothing after it is needed.
      if (failed) return;
    }
  }

  // No exception may leave the thread: a chunk too large to hold becomes the
  // read error it is.
  Result<store::LocalRepository::LoadedChunk> loadGuarded(const ChunkIndexEntry& entry) {
    try {
      return load_(entry);
    } catch (const std::exception& e) {
      return Error::Plain(std::string("der chunk ") + entry.Identifier + " konnte nicht gelesen werden: " + e.what());
    }
  }

  const std::vector<ChunkIndexEntry>& entries_;
  Load load_;
  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> ready_;
  std::size_t inFlight_ = 0;
  std::size_t handedOut_ = 0;
  bool stopping_ = false;
  // Last, so everything above exists before the thread starts.
  std::thread worker_;
};

// Chunk bytes read ahead of the writer at most.
constexpr std::size_t kReadAheadBytes = std::size_t{4} * 1024 * 1024;

Error sectionTooLarge(int64_t length) {
  return Error(container::ErrSectionTooLarge).Detail(": " + std::to_string(length) + " byte");
}

}  // namespace

Result<std::vector<ChunkIndexEntry>> buildChunkIndex(const Context& ctx, const store::LocalRepository& repository,
                                                     const std::vector<std::string>& identifiers) {
  std::vector<ChunkIndexEntry> entries;
  entries.reserve(identifiers.size());
  int64_t offset = 0;
  for (const std::string& identifier : identifiers) {
    if (Status live = ctx.Err(); !live) return live.error();
    Result<std::string> path = repository.chunkPath(identifier);
    if (!path) return path.error();
    // Only a regular file can be streamed as a chunk; a directory or device in
    // its place would otherwise fail only after the sink holds a partial
    // container.
    Result<io::FileInfo> info = repository.fileSystem().Stat(*path);
    if (!info || info->type != io::FileInfo::Type::Regular) {
      return Error(ErrChunkNotFound)
          .Detail(" (kennung " + identifier + ")")
          .Prefixed("der export ist nicht möglich, das backup ist unvollständig");
    }
    entries.push_back(ChunkIndexEntry{identifier, offset, info->size, info->size});
    if (__builtin_add_overflow(offset, info->size, &offset)) {
      return sectionTooLarge(std::numeric_limits<int64_t>::max());
    }
  }
  return entries;
}

Result<int64_t> ExportBackup(const Context& ctx, const store::LocalRepository& repository, std::string_view backupID,
                             container::ByteSink& sink, std::string_view createdByVersion) {
  Result<Manifest> manifest = repository.ReadManifest(ctx, backupID);
  if (!manifest) return manifest.error();

  Result<std::vector<ChunkIndexEntry>> entries =
      buildChunkIndex(ctx, repository, collectOrderedChunkIdentifiers(*manifest));
  if (!entries) return entries.error();
  ChunkIndex index;
  index.Entries = std::move(*entries);
  const int64_t dataLength = index.TotalStoredBytes();
  // The stream would refuse this length too, but only after three sections.
  if (static_cast<uint64_t>(dataLength) > container::MaximumSectionLength) return sectionTooLarge(dataLength);

  container::ContainerHeader header;
  header.BackupID = manifest->BackupID;
  header.ChainID = manifest->ChainID;
  header.ParentBackupID = manifest->ParentBackupID;
  header.SourceID = manifest->Source.SourceID;
  header.SourceType = manifest->Source.SourceType;
  header.CreatedAt = manifest->CompletedAt;
  header.CreatedByVersion = std::string(createdByVersion);
  header.RepositoryID = repository.Descriptor().RepositoryID;

  Result<std::string> manifestSection = encodeSection(container::SectionManifest, *manifest);
  if (!manifestSection) return manifestSection.error();
  Result<std::string> sourceSection = encodeSection(container::SectionSourceInformation, manifest->Source);
  if (!sourceSection) return sourceSection.error();
  Result<std::string> indexSection = encodeSection(container::SectionChunkIndex, index);
  if (!indexSection) return indexSection.error();

  Result<std::unique_ptr<container::ContainerWriter>> opened = container::NewWriter(sink, header);
  if (!opened) return opened.error();
  container::ContainerWriter& writer = **opened;
  writer.SetTimeSource(repository.clock());

  for (const auto& [type, content] : {std::pair{container::SectionManifest, std::string_view(*manifestSection)},
                                      std::pair{container::SectionSourceInformation, std::string_view(*sourceSection)},
                                      std::pair{container::SectionChunkIndex, std::string_view(*indexSection)}}) {
    Status written = writer.WriteSection(type, container::SectionFlagRequired, content);
    if (!written) return written.error();
  }

  Result<container::SectionStreamWriter> stream =
      writer.BeginSectionStream(container::SectionChunkData, container::SectionFlagRequired, dataLength);
  if (!stream) return stream.error();
  {
    ChunkReadAhead chunks(
        index.Entries, [&repository](const ChunkIndexEntry& entry) { return repository.loadChunk(entry.Identifier); },
        kReadAheadBytes);
    for (const ChunkIndexEntry& entry : index.Entries) {
      if (Status live = ctx.Err(); !live) return live.error();
      // Each chunk is read whole, checked against its identifier (as
      // ReadChunk does), passed on and dropped.
      Result<store::LocalRepository::LoadedChunk> loaded = chunks.Next();
      Result<std::string> bytes =
          loaded ? repository.acceptChunk(entry.Identifier, std::move(*loaded)) : Result<std::string>(loaded.error());
      if (!bytes) return bytes.error().Prefixed("der export wurde abgebrochen");
      if (container::WriteOutcome written = stream->Write(*bytes); !written.status) return written.status.error();
    }
  }
  if (Status finished = stream->Finish(); !finished) return finished.error();
  if (Status closed = writer.Close(); !closed) return closed.error();

  repository.logger().Info("backup als container exportiert", {{"backup_id", backupID},
                                                               {"chunks", static_cast<int64_t>(index.Entries.size())},
                                                               {"bytes", writer.BytesWritten()}});
  return writer.BytesWritten();
}

}  // namespace brakmor::ops
