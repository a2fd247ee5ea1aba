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
// - The chunk data section is held in memory once, as the reader hands it
//   over; its chunks are stored from views into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "container/byte_stream.h"
#include "container/format.h"
#include "store/local_repository.h"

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
};

// Takes the backup out of a container; needs a handle that holds the lock.
Result<ImportResult> ImportBackup(const Context& ctx, store::LocalRepository& repository,
                                  container::ByteSource& source);

// Checks and stores each chunk the index places in content, counting into result.
Status storeChunksFromSection(const Context& ctx, store::LocalRepository& repository, std::string_view content,
                              const std::vector<container::ChunkIndexEntry>& entries, ImportResult& result);

}  // namespace brakmor::ops
