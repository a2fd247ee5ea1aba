// Log records carry the time of the run; tests compare everything else
// exactly after taking the "time=... " field out of each text record.
#pragma once

#include <string>

namespace brakmor::testsupport {

inline std::string withoutLogTimes(std::string text) {
  for (std::size_t pos = 0; (pos = text.find("time=", pos)) != std::string::npos;) {
    text.erase(pos, text.find(' ', pos) + 1 - pos);
  }
  return text;
}

}  // namespace brakmor::testsupport
