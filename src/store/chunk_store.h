// Chunks: byte sequences stored one per file under the SHA-256 of their
// content, so equal content is stored once and every chunk can be checked
// against its own name. Storing and reading one chunk are members of
// LocalRepository (writeChunk, ReadChunk, chunkPath and the protection
// hooks); here are the parts that need no repository, and the walk over
// the chunk tree that scan and prune share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "io/file_system.h"

namespace brakmor::store {

inline constexpr Sentinel ErrChunkNotFound{"der chunk ist im repository nicht vorhanden"};
inline constexpr Sentinel ErrChunkCorrupted{"der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme"};
inline constexpr Sentinel ErrInvalidChunkIdentifier{"die chunk-kennung ist ungültig"};

inline constexpr std::size_t kChunkIdentifierLength = 64;

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string computeChunkIdentifier(std::string_view bytes);
// Exactly 64 characters of 0-9 and a-f.
Status validateChunkIdentifier(std::string_view identifier);
// Lifts the protection of a stored file (chunk or manifest) before it is
// removed; an error stops that removal.
Status releaseManifestFile(io::FileSystem& fs, const std::string& path);
// Why a failure of SetImmutable(path, true) leaves a file unprotected, in
// the words of the warning: the missing privilege, a file system without
// the attribute, or else the error itself.
std::string protectionFailureReason(const Error& failure);

class LocalRepository;

// Gets the directory a file was found in and its entry (with its size); an
// error stops the walk.
using ChunkVisitor = std::function<Status(const std::string& directory, const io::DirectoryEntry& entry)>;

// Picks names by themselves, before anything else is known of the entry.
using ChunkNameFilter = std::function<bool(std::string_view name)>;

// Visits every validly named file under chunks/, and every temporary file a
// writer left there, in name order, entering real directories only (never a
// link). Fails with the first listing or visitor error, or when ctx stops.
Status walkChunks(const Context& ctx, const LocalRepository& repository, const ChunkVisitor& visit);
// As above, but describes and visits only those of the files that wanted
// accepts: the others cost no query of their own.
Status walkChunks(const Context& ctx, const LocalRepository& repository, const ChunkVisitor& visit,
                  const ChunkNameFilter& wanted);
// The same walk over every validly named entry that is not a directory,
// each as ListDirectoryForLookups reports it (its type, listedRegular where
// the file system vouches for it, a size only where it had to look one up),
// described by no query of the walk's own. A folder
// that cannot be read does not stop it; its failure, the first one in walk
// order, is returned at the end (the very one walkChunks stops with).
Status listChunks(const Context& ctx, const LocalRepository& repository, const ChunkVisitor& visit);

// Gets the part of the walk a visited file belongs to as well.
using ChunkPartVisitor =
    std::function<Status(std::size_t part, const std::string& directory, const io::DirectoryEntry& entry)>;
// Calls job(part) once for every part in [begin, end) and returns once all
// have returned; the calls may run side by side.
using ChunkPartRunner =
    std::function<void(std::size_t begin, std::size_t end, const std::function<void(std::size_t part)>& job)>;
// listChunks in parts that may be walked side by side: part 0, the files
// right in chunks/, is visited first on the calling thread; then run gets
// parts 1 to n, the n folders right under chunks/ in name order, each
// visited in walk order on its own job's thread. The parts in order are
// listChunks's walk, and the result is the one listChunks gives.
Status listChunks(const Context& ctx, const LocalRepository& repository, const ChunkPartRunner& run,
                  const ChunkPartVisitor& visit);

}  // namespace brakmor::store
