// The root command klev-agent with its subcommands in their fixed order.
#pragma once

#include <memory>

#include "internal/cli/internal/command/command.h"

namespace klev::root {

// A fresh tree on each call.
std::unique_ptr<command::Command> New();

}  // namespace klev::root
