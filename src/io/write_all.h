// The one loop that writes bytes to a descriptor: continues short writes,
// resumes after interruptions, and stops rather than spins when a descriptor
// takes nothing. For the standard streams and the file-system seam; no other
// code writes to a descriptor.
#pragma once

#include <string_view>

namespace brakmor::io {

// 0 when every byte was written, otherwise the errno of the failure (EIO for
// a descriptor that took nothing).
int writeAll(int fd, std::string_view bytes);

}  // namespace brakmor::io
