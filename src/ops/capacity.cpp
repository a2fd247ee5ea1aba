#include "ops/capacity.h"

#include <cerrno>
#include <limits>

#include "base/text.h"

namespace brakmor::ops {
namespace {

int64_t clampToSigned(uint64_t bytes) {
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(bytes > kLargest ? kLargest : bytes);
}

}  // namespace

Result<VolumeCapacity> diskCapacity(io::FileSystem& fs, const std::string& path) {
  // A NUL would cut the path short at the system call, which would then
  // measure another volume than the one named.
  if (path.find('\0') != std::string::npos) {
    return Error::FromErrno(EINVAL).Prefixed("der pfad " + quote(path) + " ist unlesbar");
  }
  Result<io::Capacity> capacity = fs.CapacityOf(path);
  if (!capacity) return capacity.error().Prefixed("die kapazität konnte nicht ermittelt werden");
  return VolumeCapacity{clampToSigned(capacity->totalBytes), clampToSigned(capacity->availableBytes)};
}

}  // namespace brakmor::ops
