// The token command: prints a fresh bootstrap token made with this
// machine's attester and key manager, for `start --token` or another
// enrolment path.
#pragma once

#include <memory>

#include "internal/cli/internal/command/command.h"

// The namespace is tokencmd: klev::token is the one-time-token package.
namespace klev::tokencmd {

std::unique_ptr<command::Command> New();

}  // namespace klev::tokencmd
