// Durable writes: the only way the repository store puts a file in place or
// creates a directory (the lock file excepted).
//
// writeFileAtomically writes into a temporary ".tmp-<number>" file beside the
// target, flushes it, renames it over the target and flushes the directory, so
// a reader sees the old file or the new one, never a mixture, and success means
// the new content is on stable storage. It creates no directories.
//
// What survives a failure:
// - before the rename: the target is untouched (old content or absent) and the
//   temporary file is gone;
// - when only the final directory flush fails: the target already holds the
//   new content, yet the write is reported as failed.
//
// Writers of the same target must be serialised by the caller; writers of
// different targets never collide. Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "repository/file_system.h"

namespace brakmor::repository {

// On success path holds exactly data with exactly the permission bits mode.
Status writeFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, uint32_t mode);
Status writeFileAtomically(const std::string& path, std::string_view data, uint32_t mode);

// Flushes a directory's entries to stable storage.
Status syncDirectory(FileSystem& fs, const std::string& path);
Status syncDirectory(const std::string& path);

// Creates path and every missing parent with bits 0700 whatever the umask, and
// flushes the parent of each directory it created. An existing directory costs
// one metadata query and nothing else.
Status ensureDirectory(FileSystem& fs, const std::string& path);
Status ensureDirectory(const std::string& path);

}  // namespace brakmor::repository
