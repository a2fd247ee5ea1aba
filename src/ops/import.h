// Backup import: takes a backup out of a container and adds it to an open
// repository -- its new chunks, its manifest, its catalog entry.
//
// What a caller must know:
// - The handle must hold the repository lock (opened Exclusive); a shared
//   handle is refused before the container is read.
// - A container can come from anywhere. Its backup identifiers are checked
//   before they become part of a path; each chunk is checked against its
//   identifier before it is stored, so a stored chunk is always a correct one.
//   A manifest whose identifier differs from the header's is refused as soon
//   as it is read.
// - The manifest is stored only after the reader has confirmed the whole
//   container at its footer, then the catalog is updated (a catalog failure
//   is logged, not returned). Chunks stored before a later failure stay as
//   orphaned chunks, which pruning removes.
// - A backup the repository already holds is refused as soon as the header
//   names it. With ImportExisting::SkipSame the container's manifest is read
//   first instead: carrying the same manifest hash as the stored one, the
//   backup is reported present and nothing is written; any other manifest
//   is refused as before. Either way no chunk is stored.
// - Memory stays bounded whatever the container's size: a chunk data section
//   is first read through to the reader's checks without being held, then its
//   chunks are read again, each hashed once on its way into the store. The
//   second reading comes from the container file itself when it can be read
//   again (a regular file); otherwise the section is spooled to a temporary
//   file in the repository's staging folder, removed on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/progress.h"
#include "container/byte_stream.h"
#include "container/format.h"
#include "container/reader.h"
#include "io/file_system.h"
#include "store/local_repository.h"
#include "store/manifest.h"

namespace brakmor::ops {

struct ImportResult {
  // The backup identifier from the container header.
  std::string BackupID;
  // Chunks stored because the repository did not hold them. A chunk that the
  // index names twice counts as new once and as present after that.
  int64_t NewChunks = 0;
  int64_t ExistingChunks = 0;
  // Sum of the stored lengths of the new chunks.
  int64_t NewBytes = 0;
  // The repository the container came from; empty when the header names none.
  std::string SourceRepositoryID;
  // The repository already held this very backup (ImportExisting::SkipSame):
  // nothing was stored, and the container was read only up to its manifest.
  bool AlreadyPresent = false;
};

// What becomes of a container whose backup the repository already holds.
enum class ImportExisting {
  // Refused, whatever the container holds.
  Refuse,
  // Reported present when its manifest hash is the stored manifest's;
  // refused otherwise.
  SkipSame,
};

// Takes the backup out of a container; needs a handle that holds the lock.
// rereadable, when given, is the file source reads, whose offset 0 is the
// container's first byte: chunk data is then read from it again instead of
// being spooled. Chunks are hashed and written on up to workers threads;
// results and files are the same for any number. meter, when given, follows
// the reading of the container (its bytes when source advances it) and then
// the chunks stored. existing says what becomes of a backup the repository
// holds already.
Result<ImportResult> ImportBackup(const Context& ctx, store::LocalRepository& repository, container::ByteSource& source,
                                  io::File* rereadable = nullptr, unsigned workers = 1, ProgressMeter* meter = nullptr,
                                  ImportExisting existing = ImportExisting::Refuse);

// The same with the reader already made over source (its header read), so a
// caller can read the header of an input that may wait for a writer before
// it takes the lock. The reader should stop on ctx (container::NewReader
// with ctx).
Result<ImportResult> ImportBackup(const Context& ctx, store::LocalRepository& repository, container::Reader& reader,
                                  io::File* rereadable = nullptr, unsigned workers = 1, ProgressMeter* meter = nullptr,
                                  ImportExisting existing = ImportExisting::Refuse);

// Where a chunk data section's content lies: length bytes of file from
// offset. An empty section needs no file.
struct SectionBytes {
  io::File* file = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Checks and stores each chunk the index places in section, counting into
// result, on up to workers threads. Chunks are stored in batches: see
// store::ChunkBatch for what a crash at any moment leaves.
Status storeChunksFromSection(const Context& ctx, store::LocalRepository& repository, const SectionBytes& section,
                              const std::vector<container::ChunkIndexEntry>& entries, ImportResult& result,
                              unsigned workers = 1, ProgressMeter* meter = nullptr);

// Writes a verified manifest durably at path as an import stores it: its
// mode, and the protection of an immutable repository.
Status storeManifestFile(store::LocalRepository& repository, const std::string& path, const store::Manifest& manifest);

}  // namespace brakmor::ops
