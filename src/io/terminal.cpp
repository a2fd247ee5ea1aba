/*
 * Asks the kernel about a descriptor and turns a failed query into false or 0.
 */
#include "io/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace brakmor::io {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::size_t terminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace brakmor::io
