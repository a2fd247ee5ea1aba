// The commands that move single backups between repositories as container
// files: export and import, and inspect, which checks a container file
// completely without any repository.
//
// export creates its output file exclusively and deletes it again when the
// export fails, so a failed export leaves no file and an existing file is
// never touched. import holds the repository lock for the whole command.
#pragma once

#include "cli/flags.h"
#include "cli/output.h"
#include "logging/logger.h"

namespace brakmor::cli {

Status runExport(Arguments arguments, const Streams& io, const logging::Logger& logger);
Status runImport(Arguments arguments, const Streams& io, const logging::Logger& logger);
Status runInspect(Arguments arguments, const Streams& io);

}  // namespace brakmor::cli
