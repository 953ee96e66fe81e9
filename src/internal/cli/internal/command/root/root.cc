#include "internal/cli/internal/command/root/root.h"

#include "internal/cli/internal/command/config/config.h"
#include "internal/cli/internal/command/diag/diag.h"
#include "internal/cli/internal/command/doctor/doctor.h"
#include "internal/cli/internal/command/env/env.h"
#include "internal/cli/internal/command/keys/keys.h"
#include "internal/cli/internal/command/logs/logs.h"
#include "internal/cli/internal/command/mcp/mcp.h"
#include "internal/cli/internal/command/proxy/proxy.h"
#include "internal/cli/internal/command/register/register.h"
#include "internal/cli/internal/command/renew/renew.h"
#include "internal/cli/internal/command/reset/reset.h"
#include "internal/cli/internal/command/sessionhelper/sessionhelper.h"
#include "internal/cli/internal/command/sign/sign.h"
#include "internal/cli/internal/command/start/start.h"
#include "internal/cli/internal/command/status/status.h"
#include "internal/cli/internal/command/stop/stop.h"
#include "internal/cli/internal/command/svc/svc.h"
#include "internal/cli/internal/command/token/token.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/cli/internal/command/tpm/tpm.h"
#include "internal/cli/internal/command/version/version.h"
#include "internal/cli/internal/command/wait/wait.h"

namespace klev::root {

using command::Command;

std::unique_ptr<Command> New() {
  auto root = command::New(
      "klev-agent", "kestrilon certificate propagation agent",
      "klev-agent is the kestrilon certificate propagation agent.",
      command::WrapRunner(
          [](Command& cmd, const std::vector<std::string>&) {
            return command::WriteOut(cmd, cmd.UsageString());
          },
          {command::Trace}));

  // The subcommands in this order; help lists them so. Each command's
  // package fills its slot; the hidden ones set hidden themselves.
  using Constructor = std::unique_ptr<Command> (*)();
  const Constructor subcommands[] = {
      startcmd::New,     // 1 start
      stop::New,         // 2 stop
      reset::New,        // 3 reset <team>
      svc::New,          // 4 svc
      tokencmd::New,     // 5 token
      waitcmd::New,      // 6 wait
      configcmd::New,    // 7 config
      sign::New,         // 8 sign <permanent-identifier>
      tpmcmd::New,       // 9 tpm
      version::New,      // 10 version
      env::New,          // 11 env
      registercmd::New,  // 12 register <TEAM>
      status::New,       // 13 status
      renew::New,        // 14 renew [endpoint...]
      doctor::New,       // 15 doctor
      proxycmd::New,     // 16 proxy
      logscmd::New,      // 17 logs
      diag::New,         // 18 diag (hidden)
      keyscmd::New,      // 19 keys (hidden)
      mcpcmd::New,       // 20 mcp (hidden)
      sessionhelper::New,  // 21 session-helper (hidden)
  };
  for (Constructor make : subcommands)
    if (make) root->AddCommand(make());
  command::AddHelpAndCompletion(*root);
  return root;
}

}  // namespace klev::root
