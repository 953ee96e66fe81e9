// The hidden diag command: a plain-text report of titled sections that
// support reads (identity, folders, the agent's status, the doctor's
// checks, configuration, the TPM, its keys and the machine's own state).
// Every section is written whatever failed before it.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/cli/internal/command/command.h"

namespace klev::diag {

std::unique_ptr<command::Command> New();

// The words of a "NAME:TYPE" line of nmcli's terse output, with its "\:"
// and "\\" escapes undone.
std::vector<std::string> SplitTerse(const std::string& line);

// The wireless connection names of "nmcli -t -f NAME,TYPE connection show"
// output, in order.
std::vector<std::string> ParseWLANProfileNames(const std::string& output);

}  // namespace klev::diag
