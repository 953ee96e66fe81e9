// The logs command group and its collect subcommand: the agent's own log
// files packed into one zip archive for support, with the build
// information. Progress is reported as records of the process logger.
#pragma once

#include <memory>

#include "internal/cli/internal/command/command.h"

namespace klev::logscmd {

std::unique_ptr<command::Command> New();

}  // namespace klev::logscmd
