// Backup export: writes one backup of an open repository into a container
// (manifest, source record, chunk index, then the chunk bytes streamed), the
// form in which backups travel to another repository.
//
// What a caller must know:
// - Export changes nothing in the repository and takes no lock, so it works on
//   a shared handle while another process writes.
// - A missing or damaged manifest, an invalid chunk identifier and a missing
//   chunk file are all found before the first byte reaches the sink. A chunk
//   that cannot be read or no longer matches its name, and a failing sink, are
//   found while the chunk data streams: the sink then holds a partial
//   container, which the caller discards.
// - One chunk is in memory at a time, whatever the backup's size; beyond the
//   manifest, export holds about 60 bytes per distinct chunk and no section's
//   text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/progress.h"
#include "container/byte_stream.h"
#include "store/local_repository.h"

namespace brakmor::ops {

// Writes one backup as a container to sink and returns the bytes written
// before the footer. Everything checkable is checked before the first byte.
// meter, when given, follows the chunks checked and then written.
Result<int64_t> ExportBackup(const Context& ctx, const store::LocalRepository& repository, std::string_view backupID,
                             container::ByteSink& sink, std::string_view createdByVersion,
                             ProgressMeter* meter = nullptr);

}  // namespace brakmor::ops
