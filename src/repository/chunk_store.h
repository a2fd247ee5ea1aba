// Chunks: byte sequences stored one per file under the SHA-256 of their
// content, so equal content is stored once and every chunk can be checked
// against its own name. The operations on a repository are members of
// LocalRepository (writeChunk, ReadChunk, chunkPath and the protection
// hooks); these are the parts that need no repository.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brakmor::repository {

inline constexpr Sentinel ErrChunkNotFound{"der chunk ist im repository nicht vorhanden"};
inline constexpr Sentinel ErrChunkCorrupted{"der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme"};
inline constexpr Sentinel ErrInvalidChunkIdentifier{"die chunk-kennung ist ungültig"};

inline constexpr std::size_t kChunkIdentifierLength = 64;

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string computeChunkIdentifier(std::string_view bytes);
// Exactly 64 characters of 0-9 and a-f.
Status validateChunkIdentifier(std::string_view identifier);
// Lifts the protection of a stored file before it is removed.
Status releaseManifestFile(const std::string& path);

}  // namespace brakmor::repository
