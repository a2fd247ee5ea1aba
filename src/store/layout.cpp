/*
 * Checks a backup identifier in a fixed order, emptiness, path syntax, length, then single
 * characters, so that the first failed rule decides the error text.
 */
#include "store/layout.h"

#include <vector>

namespace brakmor::store {

Status validateBackupIdentifier(std::string_view identifier) {
  if (identifier.empty()) return Error(ErrInvalidBackupIdentifier).Detail(": die kennung ist leer");
  const Error forbidden = Error(ErrInvalidBackupIdentifier).Detail(": die kennung enthält unzulässige zeichen");
  // Path syntax is refused before the length, so a long "../.." reads as what it is.
  if (identifier.find_first_of("/\\") != std::string_view::npos || identifier.find("..") != std::string_view::npos) {
    return forbidden;
  }
  // The size counts bytes: 64 pass, 65 fail.
  if (identifier.size() > kMaxBackupIdentifierLength) {
    return Error(ErrInvalidBackupIdentifier).Detail(": die kennung ist zu lang");
  }
  // Only ASCII passes, so a single dot, a blank or any byte of an umlaut is refused here.
  for (const char c : identifier) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return forbidden;
  }
  return Ok();
}

}  // namespace brakmor::store
