/*
 * Turns the repository descriptor into JSON and back, and judges whether a decoded one may be
 * used. Encoding and decoding share the single field list in jsonFields, so a member missing from
 * it never reaches the disk. Decoding checks only that the text can be read, so Validate has to
 * follow before the values are relied on, as Open does. The two period getters turn stored seconds
 * into durations and supply the fallback for unset values.
 */
#include "store/descriptor.h"

#include "base/text.h"
#include "json/json.h"

namespace brakmor::store {

// Self is deduced so that one list can bind a const descriptor when encoding and a mutable one
// when decoding.
template <class F, class Self>
void Descriptor::jsonFields(F& f, Self& d) {
  f.field("identifier", d.Identifier);
  f.field("format_version", d.FormatVersion);
  f.field("repository_id", d.RepositoryID);
  f.field("name", d.Name);
  f.field("kind", d.Kind);
  f.field("hash_algorithm", d.HashAlgorithm);
  f.field("chunk_fanout_depth", d.ChunkFanoutDepth);
  f.field("immutable", d.Immutable);
  // Leaving these keys out loses nothing: the members start at 0, which the period getters read as
  // not set.
  f.field("retention_seconds", d.RetentionSeconds, json::OmitEmpty);
  f.field("minimum_retention_seconds", d.MinimumRetentionSeconds, json::OmitEmpty);
  f.field("encryption_required", d.EncryptionRequired);
  f.field("created_at", d.CreatedAt);
  f.field("created_by_version", d.CreatedByVersion);
}

// RepositoryID stays empty, so the result fails Validate until creation fills it in.
Descriptor Descriptor::Defaults() {
  Descriptor d;
  d.Identifier = kDescriptorIdentifier;
  d.FormatVersion = kSupportedFormatVersion;
  d.HashAlgorithm = kHashAlgorithmSHA256;
  d.ChunkFanoutDepth = 2;
  return d;
}

Status Descriptor::Validate() const {
  if (Identifier != kDescriptorIdentifier) return ErrNotARepository;
  // The bound is a literal beside kSupportedFormatVersion, so the two have to move together.
  // Version 2 is reported as found, with 1 as the highest supported.
  if (FormatVersion >= 2) {
    return Error(ErrUnsupportedRepositoryVersion)
        .Detail(": gefunden wurde Version " + std::to_string(FormatVersion) + ", unterstützt wird bis Version " +
                std::to_string(kSupportedFormatVersion));
  }
  // A fresh Descriptor holds 0, so one whose version was never filled in stops here.
  if (FormatVersion <= 0) {
    return Error(ErrUnsupportedRepositoryVersion)
        .Detail(": die Formatversion " + std::to_string(FormatVersion) + " ist ungültig");
  }
  if (HashAlgorithm != kHashAlgorithmSHA256) {
    return Error(ErrUnsupportedRepositoryVersion)
        .Detail(": das Hashverfahren " + quote(HashAlgorithm) + " ist unbekannt");
  }
  if (RepositoryID.empty()) return Error(ErrNotARepository).Detail(": dem Repository fehlt seine Kennung");
  return Ok();
}

std::chrono::seconds Descriptor::RetentionPeriod() const {
  // Negative values count as not set too. The fallback of 24 * 30 hours is 2,592,000 seconds.
  if (RetentionSeconds > 0) return std::chrono::seconds(RetentionSeconds);
  return std::chrono::hours(24 * 30);
}

std::chrono::seconds Descriptor::MinimumRetentionPeriod() const {
  if (MinimumRetentionSeconds > 0) return std::chrono::seconds(MinimumRetentionSeconds);
  return std::chrono::seconds(0);
}

Result<std::string> encodeDescriptor(const Descriptor& descriptor) {
  auto bytes = json::jsonMarshalIndent(descriptor);
  if (!bytes) return bytes.error().Prefixed("der repository-descriptor konnte nicht erzeugt werden");
  return bytes;
}

Status decodeDescriptor(std::string_view bytes, Descriptor& out) {
  // Decoding goes into a local object, so a failure halfway cannot leave a mix of old and new
  // values in out.
  Descriptor decoded;
  // The reader's own text is left out: to the user the file is simply unreadable.
  if (!json::jsonUnmarshal(bytes, decoded)) {
    out = Descriptor();
    return Error(ErrNotARepository).Detail(": der descriptor ist unlesbar");
  }
  out = std::move(decoded);
  return Ok();
}

}  // namespace brakmor::store
