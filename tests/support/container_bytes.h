// Containers spelled out byte by byte, independently of the container writer:
// the reference the writer's output is compared with, and the way to hand
// readers and importers containers the writer never makes (sections left
// out, reordered, unknown or damaged, hostile headers). And the way back: a
// container taken apart by the reader, to compare or to reassemble.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/format.h"

namespace brakmor::testsupport {

// The low `width` bytes of value, most significant first.
std::string bigEndian(uint64_t value, int width);

// The SHA-256 of bytes as its 32 raw bytes, as a section header carries it.
std::string rawDigest(std::string_view bytes);

// Magic, format version, document length and the header document.
std::string headerBlock(std::string_view document, uint16_t version = 1);
// Type, flags, content length, digest (32 zero bytes when the flags say
// streamed) and the content.
std::string sectionBlock(uint8_t type, uint8_t flags, std::string_view content);
// Footer magic, document length and the footer document.
std::string footerBlock(std::string_view document);

// One section as it goes into an assembled container.
struct RawSection {
  container::SectionType type;
  uint8_t flags = 0x01;
  std::string content;
};

// The header and the sections laid out as a container, closed by a complete
// footer that matches them whatever their order or selection: content hash,
// section count and total bytes of everything before it, the hash of the
// last manifest section, completed 2024-03-07T16:00:00Z.
std::string assembleContainer(const container::ContainerHeader& header, const std::vector<RawSection>& sections);
// The same for sections as a reader hands them out (their digests are
// computed afresh).
std::string assembleContainer(const container::ContainerHeader& header,
                              const std::vector<container::Section>& sections);

// A container as the reader hands it out.
struct ContainerParts {
  container::ContainerHeader header;
  std::vector<container::Section> sections;
  std::optional<container::ContainerFooter> footer;
  int64_t bytesRead = 0;
};

// Reads the container whole; a failure of the reader fails the test and
// leaves the parts read so far.
ContainerParts takeApart(const std::string& bytes);

}  // namespace brakmor::testsupport
