// Backup export: writes one backup of an open repository into a container
// (manifest, source record, chunk index, then the chunk bytes streamed), the
// form in which backups travel to another repository. The operations are the
// LocalRepository members ExportBackup and buildChunkIndex.
//
// What a caller must know:
// - Export changes nothing in the repository and takes no lock, so it works on
//   a read-only handle while another process writes.
// - A missing or damaged manifest, an invalid chunk identifier and a missing
//   chunk file are all found before the first byte reaches the sink. A chunk
//   that cannot be read or no longer matches its name, and a failing sink, are
//   found while the chunk data streams: the sink then holds a partial
//   container, which the caller discards.
// - One chunk is in memory at a time, whatever the backup's size.
#pragma once

#include "container/byte_stream.h"
#include "container/format.h"
#include "repository/local_repository.h"
