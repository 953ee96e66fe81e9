// Programs that the report and the bundle run: no shell, the arguments as
// a list, standard input from /dev/null, ended when the context is.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace klev::diag {

struct ProgramResult {
  // Standard output and error together, or only standard error when
  // standard output went to a file.
  std::string output;
  // A start failure, a non-zero exit, a signal, or the context's error when
  // it ended the program.
  base::Error err;
};

// Runs argv[0] found on PATH and waits for it. With stdout_fd >= 0 the
// program's standard output goes to that descriptor. The program runs in a
// process group of its own, with the signal mask and dispositions reset.
// The whole group is killed when the context ends first, and once the
// program has ended (so what it left running neither holds the output
// open nor outlives the command).
ProgramResult RunProgram(const base::Context& ctx, const std::vector<std::string>& argv,
                         int stdout_fd = -1);

}  // namespace klev::diag
