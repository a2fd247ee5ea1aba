// The repository descriptor, format/repository.json: its presence and content
// make a directory a repository. This module encodes, decodes and validates it;
// writing it to disk is the business of repository creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"

namespace brakmor::store {

inline constexpr Sentinel ErrNotARepository{"das verzeichnis enthält kein brakmor-repository"};
inline constexpr Sentinel ErrUnsupportedRepositoryVersion{
    "die formatversion des repositorys wird von dieser programmversion nicht unterstützt"};

using RepositoryKind = std::string;
using HashAlgorithm = std::string;

inline constexpr std::string_view kDescriptorIdentifier = "brakmor-repository";
inline constexpr int64_t kSupportedFormatVersion = 1;
inline constexpr std::string_view kHashAlgorithmSHA256 = "sha256";
inline constexpr std::string_view kRepositoryKindLocal = "local";
inline constexpr std::string_view kRepositoryKindHardenedLinux = "hardened_linux";

struct Descriptor {
  std::string Identifier;
  int64_t FormatVersion = 0;
  std::string RepositoryID;
  std::string Name;
  RepositoryKind Kind;
  store::HashAlgorithm HashAlgorithm;
  int64_t ChunkFanoutDepth = 0;
  bool Immutable = false;
  int64_t RetentionSeconds = 0;
  int64_t MinimumRetentionSeconds = 0;
  bool EncryptionRequired = false;
  Instant CreatedAt;
  std::string CreatedByVersion;

  // The values a new repository starts from; creation completes the rest.
  static Descriptor Defaults();

  // The first failed check, in the fixed order administrators see them.
  Status Validate() const;

  // RetentionSeconds, or 30 days when not set.
  std::chrono::seconds RetentionPeriod() const;
  // MinimumRetentionSeconds, or zero when not set.
  std::chrono::seconds MinimumRetentionPeriod() const;

  template <class F, class Self>
  static void jsonFields(F& f, Self& d);
};

// The indented JSON form of the descriptor file, with its final line feed.
Result<std::string> encodeDescriptor(const Descriptor& descriptor);
// Reads a descriptor file's bytes into out; on failure out is left empty and
// the error wraps ErrNotARepository.
Status decodeDescriptor(std::string_view bytes, Descriptor& out);

}  // namespace brakmor::store
