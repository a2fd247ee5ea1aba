#include "ops/export.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "container/writer.h"
#include "json/json.h"
#include "store/chunk_digest.h"
#include "store/chunk_store.h"
#include "store/manifest.h"

namespace brakmor::ops {

using store::ErrChunkNotFound;
using store::Manifest;

namespace {

using container::ChunkIndexEntry;
using store::ChunkDigest;

// One chunk of the export: the identifier in binary form and the chunk file's
// size; its offset in the data section is the sum of the sizes before it.
// Export holds one per distinct chunk for the whole run, so it stays at 40
// bytes, no text.
struct ExportChunk {
  ChunkDigest digest{};
  int64_t size = 0;
};

// The distinct digests of a backup in the order first referenced. The lookup
// table holds positions, not digests: 4 bytes a slot, at most half of them
// used, on top of the chunks themselves.
class OrderedChunkSet {
 public:
  explicit OrderedChunkSet(std::size_t expected) { chunks_.reserve(expected); }

  void add(const ChunkDigest& digest) {
    if (2 * (chunks_.size() + 1) > slots_.size()) grow();
    std::size_t slot = find(digest);
    if (slots_[slot] != 0) return;
    if (chunks_.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("zu viele chunks");
    chunks_.push_back(ExportChunk{digest, 0});
    slots_[slot] = static_cast<uint32_t>(chunks_.size());
  }

  std::vector<ExportChunk> take() && {
    slots_ = {};
    return std::move(chunks_);
  }

 private:
  // The slot holding digest, or the empty one where it belongs.
  std::size_t find(const ChunkDigest& digest) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = store::ChunkDigestHash{}(digest)&mask;
    while (slots_[slot] != 0 && chunks_[slots_[slot] - 1].digest != digest) slot = (slot + 1) & mask;
    return slot;
  }

  void grow() {
    slots_.assign(std::max<std::size_t>(64, 2 * slots_.size()), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      std::size_t slot = store::ChunkDigestHash{}(chunks_[i].digest) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = static_cast<uint32_t>(i + 1);
    }
  }

  std::vector<ExportChunk> chunks_;
  std::vector<uint32_t> slots_;  // a power of two; 0 is empty, else position + 1
};

// The distinct chunks in the order first referenced, and the first reference
// whose identifier spells no digest: everything after it is never looked at,
// as the export stops there.
struct ReferencedChunks {
  std::vector<ExportChunk> chunks;
  std::optional<std::string> invalidIdentifier;
};

ReferencedChunks collectReferencedChunks(const Manifest& manifest) {
  OrderedChunkSet set(static_cast<std::size_t>(manifest.TotalChunkCount()));
  ReferencedChunks referenced;
  if (manifest.Entries) {
    for (const store::ManifestEntry& entry : *manifest.Entries) {
      for (const store::ChunkReference& reference : entry.Chunks) {
        const std::optional<ChunkDigest> digest = store::chunkDigestOf(reference.Identifier);
        if (!digest) {
          referenced.invalidIdentifier = reference.Identifier;
          referenced.chunks = std::move(set).take();
          return referenced;
        }
        set.add(*digest);
      }
    }
  }
  referenced.chunks = std::move(set).take();
  return referenced;
}

// Feeds a section's text to a consumer in pieces of about kPiece bytes, so
// that neither a hash nor the sink is called once per token.
class PieceBuffer {
 public:
  static constexpr std::size_t kPiece = std::size_t{64} * 1024;
  using Consume = std::function<void(std::string_view)>;

  explicit PieceBuffer(Consume consume) : consume_(std::move(consume)) {}

  void append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kPiece) flush();
  }
  void flush() {
    if (!buffer_.empty()) consume_(buffer_);
    buffer_.clear();
  }

 private:
  Consume consume_;
  std::string buffer_;
};

// The chunk index document, the text jsonMarshalCompact gives for a
// container::ChunkIndex of these chunks, without the index or its text ever
// being held: each entry is encoded as the record it is, the list around
// them is written here.
Status streamChunkIndex(const std::vector<ExportChunk>& chunks, PieceBuffer& out) {
  out.append(R"({"entries":[)");
  int64_t offset = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i != 0) out.append(",");
    const ChunkIndexEntry entry{toHex(chunks[i].digest), offset, chunks[i].size, chunks[i].size};
    Result<std::string> text = json::jsonMarshalCompact(entry);
    if (!text) return text.error();
    out.append(*text);
    offset += chunks[i].size;
  }
  out.append("]}");
  out.flush();
  return Ok();
}

// A JSON section produced twice, to measure and digest it before the
// container starts (so that an encoding failure cannot leave a partial
// container on the sink) and to write it, instead of holding its text. The
// wording is the writer's own for a section it cannot encode.
class TwicePassedSection {
 public:
  using Produce = std::function<Status(PieceBuffer&)>;

  TwicePassedSection(container::SectionType type, Produce produce) : type_(type), produce_(std::move(produce)) {}

  Status measure() {
    Sha256 digest;
    int64_t length = 0;
    PieceBuffer out([&](std::string_view piece) {
      digest.Update(piece);
      length += static_cast<int64_t>(piece.size());
    });
    if (Status produced = produce_(out); !produced) return failed(produced.error());
    digest_ = digest.Finish();
    length_ = length;
    return Ok();
  }

  Status write(container::ContainerWriter& writer) const {
    Result<container::SectionStreamWriter> section =
        writer.BeginMeasuredSection(type_, container::SectionFlagRequired, length_, digest_);
    if (!section) return section.error();
    // The sink's first refusal ends the section; later pieces are dropped.
    Status written = Ok();
    PieceBuffer out([&](std::string_view piece) {
      if (written) written = section->Write(piece).status;
    });
    if (Status produced = produce_(out); !produced) return failed(produced.error());
    if (!written) return written;
    return section->Finish();
  }

 private:
  Error failed(const Error& error) const {
    return error.Prefixed("der abschnitt " + type_.String() + " konnte nicht erzeugt werden");
  }

  container::SectionType type_;
  Produce produce_;
  Sha256Digest digest_{};
  int64_t length_ = 0;
};

template <class R>
TwicePassedSection recordSection(container::SectionType type, const R& record) {
  return TwicePassedSection(type, [&record](PieceBuffer& out) {
    Status streamed = json::jsonStreamCompact(record, [&out](std::string_view piece) { out.append(piece); });
    out.flush();
    return streamed;
  });
}

// Reads and hashes the chunks of the index on a second thread, in index order,
// while the caller writes the previous ones: one core hashes the chunk files,
// the other writes and digests the container. Read-ahead is bounded in bytes:
// a chunk is read only while the chunks read but not yet done with (including
// the one the caller holds) stay within the budget, or when there are none,
// so memory stays at the budget or one chunk, whichever is larger. Where each
// read is a round trip (an object store), several threads read side by side,
// within the same budget, and the caller still gets the chunks in order.
class ChunkReadAhead {
 public:
  using Load = std::function<Result<store::LocalRepository::LoadedChunk>(const ExportChunk&)>;

  ChunkReadAhead(const std::vector<ExportChunk>& entries, Load load, std::size_t budget, std::size_t readers)
      : entries_(entries), load_(std::move(load)), budget_(budget) {
    for (std::size_t i = 0; i < readers; ++i) readers_.emplace_back([this] { run(); });
  }

  ChunkReadAhead(const ChunkReadAhead&) = delete;
  ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

  ~ChunkReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& reader : readers_) reader.join();
  }

  // The next chunk in index order, waiting until it is read. The chunk the
  // previous call returned counts as done with.
  Result<store::LocalRepository::LoadedChunk> Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    reserved_ -= handedOut_;
    handedOut_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [this] { return ready_.contains(nextOut_); });
    const auto found = ready_.find(nextOut_);
    Slot slot = std::move(found->second);
    ready_.erase(found);
    ++nextOut_;
    handedOut_ = slot.reserved;
    return std::move(slot.chunk);
  }

 private:
  struct Slot {
    Result<store::LocalRepository::LoadedChunk> chunk;
    std::size_t reserved = 0;
  };

  void run() {
    for (;;) {
      std::size_t index = 0;
      std::size_t wanted = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return stopping_ || failed_ || nextIn_ == entries_.size() || reserved_ == 0 ||
                 reserved_ + static_cast<std::size_t>(entries_[nextIn_].size) <= budget_;
        });
        if (stopping_ || failed_ || nextIn_ == entries_.size()) return;
        index = nextIn_++;
        wanted = static_cast<std::size_t>(entries_[index].size);
        reserved_ += wanted;
      }
      Slot slot{loadGuarded(entries_[index]), wanted};
      // The caller stops at the first failure; nothing after it is needed.
      const bool failed = !slot.chunk || !slot.chunk->bytes;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.emplace(index, std::move(slot));
        failed_ = failed_ || failed;
      }
      changed_.notify_all();
    }
  }

  // No exception may leave the thread: a chunk too large to hold becomes the
  // read error it is.
  Result<store::LocalRepository::LoadedChunk> loadGuarded(const ExportChunk& entry) {
    try {
      return load_(entry);
    } catch (const std::exception& e) {
      return Error::Plain("der chunk " + toHex(entry.digest) + " konnte nicht gelesen werden: " + e.what());
    }
  }

  const std::vector<ExportChunk>& entries_;
  Load load_;
  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Read chunks by their place in the index, until the caller takes them.
  std::map<std::size_t, Slot> ready_;
  std::size_t nextIn_ = 0;   // the next chunk a reader takes on
  std::size_t nextOut_ = 0;  // the next chunk the caller gets
  // The sizes of the chunks taken on and not yet done with.
  std::size_t reserved_ = 0;
  std::size_t handedOut_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  // Last, so everything above exists before the threads start.
  std::vector<std::thread> readers_;
};

// Readers side by side where each read is a round trip.
constexpr std::size_t kRoundTripReaders = 8;
// Chunk bytes read ahead of the writer at most.
constexpr std::size_t kReadAheadBytes = std::size_t{4} * 1024 * 1024;
// Container bytes written but not yet hashed at most.
constexpr std::size_t kHashBehindBytes = std::size_t{4} * 1024 * 1024;

Error sectionTooLarge(int64_t length) {
  return Error(container::ErrSectionTooLarge).Detail(": " + std::to_string(length) + " byte");
}

}  // namespace

namespace {

// The distinct chunks placed end to end by the chunk files' sizes, with the
// data section's length. Everything here is checked before the first byte
// goes out, in the order of the references.
Result<std::pair<std::vector<ExportChunk>, int64_t>> buildChunkIndex(const Context& ctx,
                                                                     const store::LocalRepository& repository,
                                                                     const Manifest& manifest, ProgressMeter* meter) {
  ReferencedChunks referenced = collectReferencedChunks(manifest);
  int64_t offset = 0;
  if (meter != nullptr) meter->Begin("Chunks prüfen", "Chunks", static_cast<int64_t>(referenced.chunks.size()));
  for (ExportChunk& chunk : referenced.chunks) {
    if (Status live = ctx.Err(); !live) return live.error();
    if (meter != nullptr) meter->Advance(1);
    const std::string identifier = toHex(chunk.digest);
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
    chunk.size = info->size;
    if (__builtin_add_overflow(offset, info->size, &offset)) {
      return sectionTooLarge(std::numeric_limits<int64_t>::max());
    }
  }
  if (referenced.invalidIdentifier) {
    if (Status live = ctx.Err(); !live) return live.error();
    Result<std::string> path = repository.chunkPath(*referenced.invalidIdentifier);
    if (!path) return path.error();
  }
  return std::pair{std::move(referenced.chunks), offset};
}

container::ContainerHeader headerOf(const store::LocalRepository& repository, const Manifest& manifest,
                                    std::string_view createdByVersion) {
  container::ContainerHeader header;
  header.BackupID = manifest.BackupID;
  header.ChainID = manifest.ChainID;
  header.ParentBackupID = manifest.ParentBackupID;
  header.SourceID = manifest.Source.SourceID;
  header.SourceType = manifest.Source.SourceType;
  header.CreatedAt = manifest.CompletedAt;
  header.CreatedByVersion = std::string(createdByVersion);
  header.RepositoryID = repository.Descriptor().RepositoryID;
  return header;
}

// Streams the chunk bytes in index order, each read whole, checked against its
// identifier (as ReadChunk does), passed on and dropped.
Status streamChunks(const Context& ctx, const store::LocalRepository& repository,
                    const std::vector<ExportChunk>& chunks, container::SectionStreamWriter& stream,
                    ProgressMeter* meter) {
  ChunkReadAhead ahead(
      chunks, [&repository](const ExportChunk& chunk) { return repository.loadChunk(toHex(chunk.digest)); },
      kReadAheadBytes, repository.fileSystem().StatsAreRoundTrips(repository.RootPath()) ? kRoundTripReaders : 1);
  for (const ExportChunk& chunk : chunks) {
    if (Status live = ctx.Err(); !live) return live.error();
    Result<store::LocalRepository::LoadedChunk> loaded = ahead.Next();
    Result<std::string> bytes =
        loaded ? repository.acceptChunk(toHex(chunk.digest), std::move(*loaded)) : Result<std::string>(loaded.error());
    if (!bytes) return bytes.error().Prefixed("der export wurde abgebrochen");
    if (container::WriteOutcome written = stream.WriteOwned(std::move(*bytes)); !written.status) {
      return written.status.error();
    }
    if (meter != nullptr) meter->Advance(1, chunk.size);
  }
  return Ok();
}

}  // namespace

Result<int64_t> ExportBackup(const Context& ctx, const store::LocalRepository& repository, std::string_view backupID,
                             container::ByteSink& sink, std::string_view createdByVersion, ProgressMeter* meter) {
  Result<Manifest> manifest = repository.ReadManifest(ctx, backupID);
  if (!manifest) return manifest.error();

  auto index = buildChunkIndex(ctx, repository, *manifest, meter);
  if (!index) return index.error();
  const std::vector<ExportChunk>& chunks = index->first;
  const int64_t dataLength = index->second;
  // The stream would refuse this length too, but only after three sections.
  if (static_cast<uint64_t>(dataLength) > container::MaximumSectionLength) return sectionTooLarge(dataLength);

  // Each section is measured before the container starts and written after,
  // never held as text.
  TwicePassedSection sections[] = {
      recordSection(container::SectionManifest, *manifest),
      recordSection(container::SectionSourceInformation, manifest->Source),
      TwicePassedSection(container::SectionChunkIndex,
                         [&chunks](PieceBuffer& out) { return streamChunkIndex(chunks, out); }),
  };
  for (TwicePassedSection& section : sections) {
    if (Status measured = section.measure(); !measured) return measured.error();
  }

  Result<std::unique_ptr<container::ContainerWriter>> opened =
      container::NewWriter(sink, headerOf(repository, *manifest, createdByVersion));
  if (!opened) return opened.error();
  container::ContainerWriter& writer = **opened;
  writer.SetTimeSource(repository.clock());
  // One thread reads and checks the chunks, this one writes them, and one
  // more hashes the container: none of the three waits for the others' work.
  writer.HashContentBehind(kHashBehindBytes);

  for (const TwicePassedSection& section : sections) {
    if (Status written = section.write(writer); !written) return written.error();
  }

  Result<container::SectionStreamWriter> stream =
      writer.BeginSectionStream(container::SectionChunkData, container::SectionFlagRequired, dataLength);
  if (!stream) return stream.error();
  if (meter != nullptr) {
    meter->Begin("Container schreiben", "Chunks", static_cast<int64_t>(chunks.size()), dataLength);
  }
  if (Status streamed = streamChunks(ctx, repository, chunks, *stream, meter); !streamed) return streamed.error();
  if (Status finished = stream->Finish(); !finished) return finished.error();
  if (Status closed = writer.Close(); !closed) return closed.error();

  repository.logger().Info(
      "backup als container exportiert",
      {{"backup_id", backupID}, {"chunks", static_cast<int64_t>(chunks.size())}, {"bytes", writer.BytesWritten()}});
  return writer.BytesWritten();
}

}  // namespace brakmor::ops
