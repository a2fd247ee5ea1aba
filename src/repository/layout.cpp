/*
 * Handles paths and backup identifiers purely as text, without touching the disk. Joining and
 * cleaning therefore resolve no symbolic links, and validation says nothing about whether a backup
 * exists.
 */
#include "repository/layout.h"

#include <vector>

namespace brakmor::repository {

// Adds a separator only where base lacks one: "/" and "a" give "/a", not "//a".
std::string joinPath(std::string_view base, std::string_view element) {
  if (base.empty()) return std::string(element);  // relative to the working directory
  std::string joined;
  joined.reserve(base.size() + 1 + element.size());
  joined.assign(base);
  if (joined.back() != kPathSeparator) joined.push_back(kPathSeparator);
  joined.append(element);
  return joined;
}

// Works through the elements as a stack: "a/./b/../../../c" drops b, then a, keeps the third ".."
// and gives "../c". In an absolute path a surplus ".." vanishes, so "/../x" becomes "/x". An empty
// path gives ".".
std::string cleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == kPathSeparator;
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  // Equality admits one last empty element after a trailing separator, which is skipped; start
  // then passes the size and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(kPathSeparator, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." that was kept must not be cancelled by the next one, or "../.." would become ".".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!absolute) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = absolute ? std::string(1, kPathSeparator) : std::string();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned.push_back(kPathSeparator);
    cleaned.append(elements[i]);
  }
  return cleaned.empty() ? std::string(".") : cleaned;
}

Status validateBackupIdentifier(std::string_view identifier) {
  if (identifier.empty()) return Error(ErrInvalidBackupIdentifier).Detail(": die kennung ist leer");
  const Error forbidden = Error(ErrInvalidBackupIdentifier).Detail(": die kennung enthält unzulässige zeichen");
  // Path syntax is refused before the length, so a long "../.." reads as what it is.
  if (identifier.find_first_of("/\\") != std::string_view::npos || identifier.find("..") != std::string_view::npos) {
    return forbidden;
  }
  if (identifier.size() > kMaxBackupIdentifierLength) {
    return Error(ErrInvalidBackupIdentifier).Detail(": die kennung ist zu lang");
  }
  for (const char c : identifier) {
    // Explicit ASCII ranges do not depend on the locale and refuse each byte of a UTF-8 umlaut.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return forbidden;
  }
  return Ok();
}

}  // namespace brakmor::repository
