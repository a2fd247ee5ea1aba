// What the process can tell about a terminal on one of its descriptors.
#pragma once

#include <cstddef>

namespace brakmor::io {

// Whether fd is a terminal.
bool isTerminal(int fd);

// The terminal's width in columns, or 0 when fd is no terminal or does not
// say.
std::size_t terminalColumns(int fd);

}  // namespace brakmor::io
