// The version command: the program's name, version, platform and release
// date, written in one write.
#pragma once

#include <memory>
#include <string>

#include "internal/cli/internal/command/command.h"

namespace klev::version {

std::unique_ptr<command::Command> New();

// The two lines for the program name; with the rocket and an indented date
// line when utf8 (LANG names UTF-8).
std::string Text(const std::string& name, bool utf8);

}  // namespace klev::version
