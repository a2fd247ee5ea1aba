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

// The warning scan adds after finding broken chunks, without its time.
inline std::string repairHintRecord(int brokenChunks) {
  return "level=WARN msg=\"mit \\\"repair --in <container>\\\" oder \\\"repair --from <repository>\\\" lassen sich "
         "beschädigte chunks aus einer kopie wiederherstellen\" service=brakmor-repo broken_chunks=" +
         std::to_string(brokenChunks) + "\n";
}

}  // namespace brakmor::testsupport
