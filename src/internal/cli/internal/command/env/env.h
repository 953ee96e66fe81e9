// The env command: the three folders the agent uses on this machine.
#pragma once

#include <memory>
#include <ostream>

#include "internal/cli/internal/command/command.h"

namespace klev::env {

std::unique_ptr<command::Command> New();

// RUNTIME_DIRECTORY, STATE_DIRECTORY and CONFIGURATION_DIRECTORY, each
// "NAME=%q" on its own line.
void Print(std::ostream& out);

}  // namespace klev::env
