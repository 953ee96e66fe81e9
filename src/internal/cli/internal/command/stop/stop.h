// The stop command: asks the foreground agent whose id the PID file holds
// to shut down, and does not wait for it to end.
#pragma once

#include <memory>

#include "internal/cli/internal/command/command.h"

namespace klev::stop {

std::unique_ptr<command::Command> New();

}  // namespace klev::stop
