/*
 * Turns one stored backup into a container on a byte sink. The manifest supplies the ordered chunk
 * identifiers, buildChunkIndex gives each one a position from its file size, and ExportBackup
 * writes the metadata sections followed by the chunk bytes in that same order. Index and data
 * agree only because both walk the same list. Work that can fail without output comes first, so
 * the writer is created only after the index and the encoded sections exist.
 */
#include "repository/export.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "container/writer.h"
#include "json/json.h"
#include "repository/chunk_store.h"
#include "repository/manifest.h"

namespace brakmor::repository {
namespace {

using container::ChunkIndex;
using container::ChunkIndexEntry;

// The whole sections, encoded before the container is started so that an
// encoding failure cannot leave a partial container on the sink. The wording
// is the writer's own for a section it cannot encode.
template <class R>
Result<std::string> encodeSection(container::SectionType type, const R& record) {
  Result<std::string> document = json::jsonMarshalCompact(record);
  if (!document) return document.error().Context("der abschnitt " + type.String() + " konnte nicht erzeugt werden");
  return document;
}

// Used both for a total over the container's limit and for a sum that does not fit into int64_t.
Error sectionTooLarge(int64_t length) {
  return Error(container::ErrSectionTooLarge).Detail(": " + std::to_string(length) + " byte");
}

}  // namespace

// Places the chunks end to end: file sizes 100, 50 and 70 give offsets 0, 100 and 150. Only
// metadata is queried, no content is read. Identifiers are not deduplicated, so one that is listed
// twice gets two entries and its bytes are written twice.
Result<std::vector<ChunkIndexEntry>> LocalRepository::buildChunkIndex(
    const Context& ctx, const std::vector<std::string>& identifiers) const {
  std::vector<ChunkIndexEntry> entries;
  entries.reserve(identifiers.size());
  int64_t offset = 0;
  for (const std::string& identifier : identifiers) {
    if (Status live = ctx.Err(); !live) return live.error();
    Result<std::string> path = chunkPath(identifier);
    if (!path) return path.error();
    // Only a regular file can be streamed as a chunk; a directory or device in
    // its place would otherwise fail only after the sink holds a partial
    // container.
    Result<FileInfo> info = fileSystem_->Stat(*path);
    // A failed query and a wrong file type are both reported as a missing chunk, with the
    // identifier in the message.
    if (!info || info->type != FileInfo::Type::Regular) {
      return Error(ErrChunkNotFound)
          .Detail(" (kennung " + identifier + ")")
          .Context("der export ist nicht möglich, das backup ist unvollständig");
    }
    entries.push_back(ChunkIndexEntry{identifier, offset, info->size, info->size});
    // The builtin returns true when the sum does not fit. The last chunk's size is added too, so a
    // finished index has a total within int64_t. On overflow the real total cannot be expressed,
    // and the error carries the largest int64_t in its place.
    if (__builtin_add_overflow(offset, info->size, &offset)) {
      return sectionTooLarge(std::numeric_limits<int64_t>::max());
    }
  }
  return entries;
}

Result<int64_t> LocalRepository::ExportBackup(const Context& ctx, std::string_view backupID, container::ByteSink& sink,
                                              std::string_view createdByVersion) const {
  Result<Manifest> manifest = ReadManifest(ctx, backupID);
  if (!manifest) return manifest.error();

  // The order of this list becomes the layout of the data section.
  Result<std::vector<ChunkIndexEntry>> entries = buildChunkIndex(ctx, collectOrderedChunkIdentifiers(*manifest));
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
  // The time the backup was completed, not the time of the export, so repeated exports of one
  // backup carry the same value.
  header.CreatedAt = manifest->CompletedAt;
  header.CreatedByVersion = std::string(createdByVersion);
  header.RepositoryID = descriptor_.RepositoryID;

  Result<std::string> manifestSection = encodeSection(container::SectionManifest, *manifest);
  if (!manifestSection) return manifestSection.error();
  Result<std::string> sourceSection = encodeSection(container::SectionSourceInformation, manifest->Source);
  if (!sourceSection) return sourceSection.error();
  Result<std::string> indexSection = encodeSection(container::SectionChunkIndex, index);
  if (!indexSection) return indexSection.error();

  // The returns above leave the sink untouched; from here on a failure can leave output behind.
  Result<std::unique_ptr<container::Writer>> opened = container::NewWriter(sink, std::move(header));
  if (!opened) return opened.error();
  container::Writer& writer = **opened;
  // Gives the writer the handle's clock, so both take the time from one source.
  writer.SetTimeSource(timeSource_);

  // The index goes out before the data it describes. The views point into the three section
  // strings, which must stay alive until the loop ends.
  for (const auto& [type, content] : {std::pair{container::SectionManifest, std::string_view(*manifestSection)},
                                      std::pair{container::SectionSourceInformation, std::string_view(*sourceSection)},
                                      std::pair{container::SectionChunkIndex, std::string_view(*indexSection)}}) {
    Status written = writer.WriteSection(type, container::SectionFlagRequired, content);
    if (!written) return written.error();
  }

  // The length is announced before any chunk is written, so the loop below has to deliver the
  // bytes that the file sizes added up to.
  Result<container::SectionStreamWriter> stream =
      writer.BeginSectionStream(container::SectionChunkData, container::SectionFlagRequired, dataLength);
  if (!stream) return stream.error();
  // Must follow the order of the index, because the offsets were computed from it.
  for (const ChunkIndexEntry& entry : index.Entries) {
    if (Status live = ctx.Err(); !live) return live.error();
    // Read whole, passed on and dropped: one chunk in memory at a time.
    Result<std::string> bytes = ReadChunk(ctx, entry.Identifier);
    if (!bytes) return bytes.error().Context("der export wurde abgebrochen");
    if (container::WriteOutcome written = stream->Write(*bytes); !written.status) return written.status.error();
  }
  // The data section has to be finished before the container is closed; an early return above
  // skips both steps.
  if (Status finished = stream->Finish(); !finished) return finished.error();
  if (Status closed = writer.Close(); !closed) return closed.error();

  logger_.Info("backup als container exportiert", {{"backup_id", backupID},
                                                   {"chunks", static_cast<int64_t>(index.Entries.size())},
                                                   {"bytes", writer.BytesWritten()}});
  return writer.BytesWritten();
}

}  // namespace brakmor::repository
