// The svc command group: installs, removes, starts and stops the agent's
// system service (the unit "kestrilon-agent.service", which runs
// "start managed", and the p11-kit module file "kestrilon-agent.module"
// that leads PKCS#11 applications to the service's token). Each subcommand
// reports through a logger of its own with the default settings (standard
// error; LOG_LEVEL and LOG_FORMAT) and needs root: any other user stops at
// the connection to the service manager.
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
  // Where install puts, and uninstall removes, the p11-kit module file
  // that points at the service's PKCS#11 socket (the socket of the
  // "pkcs11" flag's default when empty).
  std::string pkcs11_module_dir = "/etc/pkcs11/modules";
  std::string pkcs11_socket;
};

std::unique_ptr<command::Command> New();
std::unique_ptr<command::Command> New(Options options);

}  // namespace klev::svc
