/*
 * In-memory sink and source: writes append whole, reads copy out and advance a position.
 */
#include "container/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace brakmor::container {

WriteOutcome StringByteSink::Write(std::string_view bytes) {
  bytes_.append(bytes);
  return {bytes.size(), Ok()};
}

Result<std::size_t> StringSource::Read(char* buffer, std::size_t size) {
  // position_ never exceeds the size, so the subtraction cannot wrap.
  const std::size_t count = std::min(size, bytes_.size() - position_);
  if (count > 0) std::memcpy(buffer, bytes_.data() + position_, count);
  position_ += count;
  return count;
}

}  // namespace brakmor::container
