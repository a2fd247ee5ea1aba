/*
 * Turns section codes and unreadable versions into German text for the user, and sums an index's
 * stored lengths within 64 bits.
 */
#include "container/format.h"

#include <limits>

namespace brakmor::container {

std::string SectionType::String() const {
  switch (code) {
    case SectionManifest.code:
      return "Manifest";
    case SectionChunkIndex.code:
      return "Chunk-Verzeichnis";
    case SectionBlockMap.code:
      return "Blockzuordnung";
    case SectionChunkData.code:
      return "Datenblöcke";
    case SectionSourceInformation.code:
      return "Quellenangaben";
    case SectionIntegrity.code:
      return "Integritätsangaben";
    default:
      // Reachable from the reader, which checks a section's digest before it refuses an unknown
      // required type.
      return "unbekannter Abschnitt (" + std::to_string(code) + ")";
  }
}

int64_t ChunkIndex::TotalStoredBytes() const {
  // An index read from a file may hold any values; saturate rather than overflow.
  int64_t total = 0;
  for (const ChunkIndexEntry& entry : Entries) {
    // The sign of the entry that overflows tells which bound was passed: the maximum plus 1 stays
    // at the maximum. Later entries are not added.
    if (__builtin_add_overflow(total, entry.StoredLength, &total)) {
      return entry.StoredLength > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return total;
}

Error describeVersionMismatch(uint16_t version) {
  if (version <= MinimumReadableFormatVersion) {
    return Error(ErrUnsupportedContainerVersion)
        .Detail(": der container hat Version " + std::to_string(version) + ", diese Programmversion liest ab Version " +
                std::to_string(MinimumReadableFormatVersion));
  }
  // With both version bounds at 1, version 2 ends here and asks for an update, while version 0
  // took the branch above.
  return Error(ErrUnsupportedContainerVersion)
      .Detail(": der container hat Version " + std::to_string(version) + ", diese Programmversion liest bis Version " +
              std::to_string(ContainerFormatVersion) + ". Bitte Brakmor aktualisieren");
}

}  // namespace brakmor::container
