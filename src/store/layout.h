// The shape of a repository on disk: the subdirectories, the fixed file
// names, path joining, and the rule a backup identifier obeys before it may
// become part of a file name.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "io/atomic_file.h"
#include "io/path.h"

namespace brakmor::store {

inline constexpr Sentinel ErrInvalidBackupIdentifier{"die backup-kennung ist ungültig"};

// Created in this order by creation and by every writable open.
inline constexpr std::array<std::string_view, 8> kRepositoryDirectories = {
    "format", "manifests", "chunks", "indexes", "journals", "verification", "metadata", "staging"};

inline constexpr std::string_view kDescriptorDirectory = "format";
inline constexpr std::string_view kDescriptorFileName = "repository.json";
inline constexpr std::string_view kLockFileName = "repository.lock";
inline constexpr std::string_view kManifestsDirectory = "manifests";
inline constexpr std::string_view kManifestSuffix = ".manifest.json";
inline constexpr std::string_view kChunksDirectory = "chunks";
inline constexpr std::string_view kIndexesDirectory = "indexes";
inline constexpr std::string_view kCatalogFileName = "catalog.json";
inline constexpr std::string_view kVerificationDirectory = "verification";
inline constexpr std::string_view kMetadataDirectory = "metadata";
inline constexpr std::string_view kStagingDirectory = "staging";
inline constexpr std::string_view kHealthProbeFileName = ".health-probe";

// The store names its paths with the program's one set of path helpers, and
// its temporary files are those of the durable writes.
using io::cleanPath;
using io::joinPath;
using io::kPathSeparator;
using io::kTemporaryFilePrefix;

// The longest valid backup identifier, in bytes.
inline constexpr std::size_t kMaxBackupIdentifierLength = 64;

// No error, or an error wrapping ErrInvalidBackupIdentifier.
Status validateBackupIdentifier(std::string_view identifier);

}  // namespace brakmor::store
