// Path text: joining, cleaning, and taking a path apart. Pure string work,
// no system call; the one set of path helpers of the program.
#pragma once

#include <string>
#include <string_view>

namespace brakmor::io {

// The platform's path separator.
inline constexpr char kPathSeparator = '/';

// Joins path elements with the separator (no cleaning). An empty base leaves
// the element relative to the working directory, not to the root.
std::string joinPath(std::string_view base, std::string_view element);
template <class... Rest>
std::string joinPath(std::string_view base, std::string_view element, Rest... rest) {
  return joinPath(joinPath(base, element), rest...);
}

// Lexically cleaned path: no repeated separators, no "." elements, ".."
// resolved against the elements before it ("/.." is "/"); "" becomes ".".
std::string cleanPath(std::string_view path);

// The directory that holds path: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string parentDirectory(std::string_view path);

// The last element: "a/b.brk" -> "b.brk", "b.brk" -> "b.brk".
std::string baseName(std::string_view path);

// "/a/b//" -> "/a/b"; the root stays "/"; an empty path means ".".
std::string withoutTrailingSeparators(std::string_view path);

}  // namespace brakmor::io
