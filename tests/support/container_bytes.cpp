/*
 * Builds container bytes by joining plain strings and reads them back through the real reader. The
 * block functions each return one finished piece; assembleContainer joins header and sections in
 * the order given, then derives the footer from the bytes gathered so far. takeApart goes the
 * other way, and the sections it returns can be passed to the second assembleContainer overload.
 */
#include "support/container_bytes.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/instant.h"
#include "base/sha256.h"
#include "container/byte_stream.h"
#include "container/reader.h"
#include "json/json.h"

namespace brakmor::testsupport {

std::string bigEndian(uint64_t value, int width) {
  std::string out;
  // Starts at the highest wanted byte: bigEndian(0x0102, 2) shifts by 8, then 0, giving 01 02.
  // Higher bytes of value are dropped, and width must not exceed 8, the size of value.
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  return out;
}

std::string rawDigest(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string headerBlock(std::string_view document, uint16_t version) {
  return std::string(container::ContainerMagic) + bigEndian(version, 2) + bigEndian(document.size(), 4) +
         std::string(document);
}

std::string sectionBlock(uint8_t type, uint8_t flags, std::string_view content) {
  const bool streamed = (flags & container::SectionFlagStreamed.bits) != 0;
  // The braces make a two-character string of type and flags; parentheses would mean a count and a
  // fill character.
  return std::string{static_cast<char>(type), static_cast<char>(flags)} + bigEndian(content.size(), 8) +
         (streamed ? std::string(32, '\0') : rawDigest(content)) + std::string(content);
}

std::string footerBlock(std::string_view document) {
  return std::string(container::FooterMagic) + bigEndian(document.size(), 4) + std::string(document);
}

std::string assembleContainer(const container::ContainerHeader& header, const std::vector<RawSection>& sections) {
  std::string bytes = headerBlock(json::jsonMarshalCompact(header).value());
  container::ContainerFooter footer;
  for (const RawSection& section : sections) {
    bytes += sectionBlock(section.type.code, section.flags, section.content);
    // A later manifest section overwrites the hash; without one the field keeps its default.
    if (section.type == container::SectionManifest) footer.ManifestHash = sha256Hex(section.content);
  }
  // Hash and size are taken before the footer is appended, since the footer cannot cover its own
  // hash.
  footer.ContentHash = sha256Hex(bytes);
  footer.SectionCount = static_cast<int64_t>(sections.size());
  footer.TotalBytes = static_cast<int64_t>(bytes.size());
  footer.CompletedAt = Instant::FromUnix(1709827200, 0);
  footer.Complete = true;
  return bytes + footerBlock(json::jsonMarshalCompact(footer).value());
}

std::string assembleContainer(const container::ContainerHeader& header,
                              const std::vector<container::Section>& sections) {
  std::vector<RawSection> raw;
  // The flags go along, so a section marked streamed gets the zero digest again.
  for (const container::Section& section : sections) raw.push_back({section.Type, section.Flags.bits, section.Content});
  return assembleContainer(header, raw);
}

ContainerParts takeApart(const std::string& bytes) {
  ContainerParts parts;
  container::StringSource source(bytes);
  auto reader = container::NewReader(source);
  if (!reader) {
    ADD_FAILURE() << reader.error().Message();
    return parts;
  }
  parts.header = (*reader)->Header();
  for (;;) {
    auto next = (*reader)->NextSection();
    if (!next) {
      ADD_FAILURE() << next.error().Message();
      return parts;
    }
    // Two layers: a failed result is a read error, an empty optional inside a good one is the end
    // of the sections.
    if (!next->has_value()) break;
    parts.sections.push_back(std::move(**next));
  }
  // Reached only after the last section; an early return leaves footer empty and bytesRead 0.
  parts.footer = (*reader)->Footer();
  parts.bytesRead = (*reader)->BytesRead();
  return parts;
}

}  // namespace brakmor::testsupport
