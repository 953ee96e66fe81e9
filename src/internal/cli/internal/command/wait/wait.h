// The wait command: blocks until the running agent reports an endpoint,
// named by id or by name, ready, so that scripts can wait for a
// certificate. It retries while nobody answers on the IPC address.
//
// The namespace is waitcmd: klev::wait would hide POSIX wait() inside klev.
#pragma once

#include <memory>

#include "internal/cli/internal/command/command.h"

namespace klev::waitcmd {

std::unique_ptr<command::Command> New();

}  // namespace klev::waitcmd
