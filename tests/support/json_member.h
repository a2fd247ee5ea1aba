// Reading and changing one text member of the program's indented JSON files
// ("key": "value") without decoding them, so a test sees the bytes as written.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace brakmor::testsupport {

// Where the value of the first member named key starts and how long it is;
// the start is npos when there is no such member.
inline std::pair<std::size_t, std::size_t> memberValue(const std::string& document, const std::string& key) {
  const std::string marker = "\"" + key + "\": \"";
  const auto found = document.find(marker);
  if (found == std::string::npos) return {std::string::npos, 0};
  const auto start = found + marker.size();
  return {start, document.find('"', start) - start};
}

// The value of the first member named key, or "" when there is none.
inline std::string member(const std::string& document, const std::string& key) {
  const auto [start, length] = memberValue(document, key);
  return start == std::string::npos ? "" : document.substr(start, length);
}

// The document with that member's value replaced; unchanged when there is none.
inline std::string withMember(std::string document, const std::string& key, const std::string& value) {
  const auto [start, length] = memberValue(document, key);
  return start == std::string::npos ? document : document.replace(start, length, value);
}

}  // namespace brakmor::testsupport
