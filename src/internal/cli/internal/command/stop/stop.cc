#include "internal/cli/internal/command/stop/stop.h"

#include <signal.h>

#include <cerrno>
#include <limits>

#include "base/file.h"
#include "base/format.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/platform/terminate/terminate.h"

namespace klev::stop {
namespace {

base::Error Run(command::Command& cmd, const std::vector<std::string>&) {
  KLEV_ASSIGN_OR_RETURN(int64_t id, flags::LoadPIDFile(cmd));
  // Zero and negative ids name process groups for kill(2); a PID file never
  // means those.
  if (id <= 0 || id > std::numeric_limits<pid_t>::max())
    return base::Errorf("failed terminating pid %d: %w", id,
                        base::New("not a process id"));
  pid_t pid = static_cast<pid_t>(id);
  // A process that is gone needs nothing; one this user may not signal is
  // an error, never a silent success.
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return {};
    return base::Errorf("failed terminating pid %d: %w", id, base::ErrnoErr(errno));
  }
  if (base::Error err = terminate::Process(pid))
    return base::Errorf("failed terminating pid %d: %w", id, err);
  return {};
}

}  // namespace

std::unique_ptr<command::Command> New() {
  auto cmd = command::New("stop", "Stop the agent", "Stops the agent.",
                          command::WrapRunner(Run, {command::Trace}));
  flags::AddPIDFile(*cmd);
  return cmd;
}

}  // namespace klev::stop
