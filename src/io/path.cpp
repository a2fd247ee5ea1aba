/*
 * Works on path text alone, so links and missing files play no part. cleanPath splits a path into
 * elements, resolves them on a stack and joins what is left. The other functions look for
 * separators and do not clean, so "." and ".." pass through them unchanged.
 */
#include "io/path.h"

#include <vector>

namespace brakmor::io {

std::string joinPath(std::string_view base, std::string_view element) {
  if (base.empty()) return std::string(element);  // relative to the working directory
  std::string joined;
  joined.reserve(base.size() + 1 + element.size());
  joined.assign(base);
  // A base that already ends in a separator gets no second one: "/" and "a" give "/a".
  if (joined.back() != kPathSeparator) joined.push_back(kPathSeparator);
  joined.append(element);
  return joined;
}

std::string cleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == kPathSeparator;
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  // The end is included, so the last pass may see an empty element, which is skipped; start then
  // stands past the end.
  while (start <= path.size()) {
    std::size_t end = path.find(kPathSeparator, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." cannot be cancelled by the next one: "a/../../b" drops a, keeps one ".." and
      // gives "../b".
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

std::string parentDirectory(std::string_view path) {
  const std::size_t slash = path.rfind(kPathSeparator);
  if (slash == std::string_view::npos) return ".";
  // Steps back over a run of separators: "/a//b" gives "/a". With only separators before the
  // element, nothing is found and the parent is the root.
  const std::size_t end = path.find_last_not_of(kPathSeparator, slash);
  if (end == std::string_view::npos) return "/";
  return std::string(path.substr(0, end + 1));
}

std::string baseName(std::string_view path) {
  const std::size_t slash = path.rfind(kPathSeparator);
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string withoutTrailingSeparators(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t last = path.find_last_not_of(kPathSeparator);
  if (last == std::string_view::npos) return "/";
  return std::string(path.substr(0, last + 1));
}

}  // namespace brakmor::io
