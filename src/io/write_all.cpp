/*
 * Offers the remaining bytes to write until none are left, dropping from the front what each call
 * took.
 */
#include "io/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace brakmor::io {

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call took nothing, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace brakmor::io
