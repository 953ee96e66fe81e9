/*
 * Prints the agent's runtime, state and configuration directories as quoted NAME=value lines. The
 * command lets Print fill a string first and then hands the whole text to WriteOut in one piece,
 * while other callers can give Print a stream of their own.
 */
#include "internal/cli/internal/command/env/env.h"

#include <sstream>

#include "base/format.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/platform/platform.h"

namespace klev::env {

void Print(std::ostream& out) {
  out << base::Sprintf("RUNTIME_DIRECTORY=%q\n", platform::RunDir())
      << base::Sprintf("STATE_DIRECTORY=%q\n", platform::StateDir())
      << base::Sprintf("CONFIGURATION_DIRECTORY=%q\n", platform::ConfigDir());
}

std::unique_ptr<command::Command> New() {
  return command::New("env", "Print runtime information", "Print runtime information.",
                      command::WrapRunner(
                          [](command::Command& cmd, const std::vector<std::string>&) {
                            std::ostringstream out;
                            Print(out);
                            // Print already ends its last line, so this adds an empty one.
                            out << "\n";
                            (void)command::WriteOut(cmd, out.str());
                            return base::Error();
                          },
                          {command::Trace}));
}

}  // namespace klev::env
