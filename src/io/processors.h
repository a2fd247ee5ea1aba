// How many processors this process may run on.
#pragma once

namespace brakmor::io {

// The processors of the process's affinity mask; at least 1.
unsigned usableProcessors();

}  // namespace brakmor::io
