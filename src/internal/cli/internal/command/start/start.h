// The start command: the agent in the foreground of the calling process,
// with its log store, the log files of the unit "system" and the machine's
// single-instance lock, and the hidden, retired "start user".
#pragma once

#include <memory>

#include "internal/cli/internal/command/toolkit.h"

namespace klev::startcmd {

std::unique_ptr<command::Command> New();

}  // namespace klev::startcmd
