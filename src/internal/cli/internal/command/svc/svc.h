// The svc command group: installs, removes, starts and stops the agent's
// system service (the unit "kestrilon-agent.service", which runs
// "start managed"). Each subcommand reports through a logger of its own
// with the default settings (standard error; LOG_LEVEL and LOG_FORMAT) and
// needs root: any other user stops at the connection to the service
// manager.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "internal/cli/internal/command/command.h"
#include "pkg/svcmgr/svcmgr.h"
#include "slog/slog.h"

namespace klev::svc {

struct Options {
  // The unit folder and the waits of the service manager.
  svcmgr::Options manager;
  // The commands' logger; the default logger when missing.
  slog::Logger logger;
  // The program the service runs; the running executable when missing.
  std::function<base::Result<std::string>()> executable;
  // The state folder whose "logs" the service logs into; the process's
  // state folder when empty.
  std::string state_dir;
};

std::unique_ptr<command::Command> New();
std::unique_ptr<command::Command> New(Options options);

}  // namespace klev::svc
