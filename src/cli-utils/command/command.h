// The command list of the CLI library: commands that packages register for
// an application built on the library's command framework.
#pragma once

#include <vector>

#include "cli-utils/cli/cli.h"

namespace klev::cliutils::command {

// The process-start work of the library, to be called once before any
// command runs: removes KLEV_IGNORE_ENV_VAR from the environment and sets
// the command list to the help command alone.
void Init();

void Register(cli::Command c);
// The registered commands, in the order registered.
std::vector<cli::Command> Retrieve();

}  // namespace klev::cliutils::command
