// The capacity query of the health report: the size of the volume that holds
// a path and the bytes the calling user may still write there. The one
// platform-bound step of the repository store; on Linux it is the volume's
// file-system statistics (statvfs through the file-system seam: all blocks
// for the total, the blocks available to unprivileged callers for the free
// bytes), on Windows it would be GetDiskFreeSpaceEx.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "io/file_system.h"

namespace brakmor::ops {

struct VolumeCapacity {
  int64_t TotalBytes = 0;
  int64_t AvailableBytes = 0;  // to the calling user; quotas and reserves make it smaller than the raw free space
};

// Figures beyond the signed 64-bit range are clamped to its largest value.
// Fails with "der pfad %q ist unlesbar: %w" for a path the system cannot
// take, and "die kapazität konnte nicht ermittelt werden: %w" when the query
// fails.
Result<VolumeCapacity> diskCapacity(io::FileSystem& fs, const std::string& path);

}  // namespace brakmor::ops
