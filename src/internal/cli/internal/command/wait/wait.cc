/*
 * Asks the agent about one endpoint until it gets an answer other than "unavailable" or the time
 * runs out. The parseFlags wrapper goes first: it checks the flags, fills the shared anchor, puts
 * the deadline into the command's context and only then calls run, which depends on all of these.
 */
#include "internal/cli/internal/command/wait/wait.h"

#include <chrono>

#include "base/format.h"
#include "internal/cli/internal/command/rpc.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"

namespace klev::waitcmd {
namespace {

using command::Command;
using command::Runner;

// The command's settings and its IPC client.
struct anchor {
  std::string id;
  std::string name;
  base::Duration duration{};
  std::unique_ptr<corvane::AgentIPCClient> client;

  void registerFlags(Command& cmd) {
    auto& f = cmd.Flags();
    f.String("id", "", "The endpoint `id` to check.");
    f.String("name", "", "The endpoint `name` to check.");
    f.Duration("wait", std::chrono::minutes(1), "The maximum `duration` to wait.");
    flags::AddIPC(cmd);
  }

  Runner parseFlags(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      id = cmd.Flags().GetString("id");
      name = cmd.Flags().GetString("name");
      duration = cmd.Flags().GetDuration("wait");
      if (id.empty() && name.empty()) return base::New("flag --id or --name is required");
      if (!id.empty() && !name.empty())
        return base::MakeError<flags::IncompatibleError>(std::vector<std::string>{"id", "name"});
      KLEV_ASSIGN_OR_RETURN(client, flags::RequireIPCClient(cmd));
      // Zero or a negative duration sets no limit: the retries then go on until the command's own
      // context ends.
      if (duration <= base::Duration::zero()) return next(cmd, args);
      auto [ctx, cancel] = base::WithTimeout(cmd.Context(), duration);
      cmd.SetContext(ctx);
      base::Error err = next(cmd, args);
      // Only after next returns, because run still works under this context.
      cancel();
      return err;
    };
  }

  base::Error run(Command& cmd, const std::vector<std::string>&) {
    const base::Context& ctx = cmd.Context();
    ::corvane::WaitRequest req;
    req.set_endpoint_id(id);
    req.set_endpoint_name(name);
    while (!ctx.IsDone()) {
      ::corvane::WaitResponse resp;
      command::CallContext call(ctx);
      base::Error err = command::FromStatus(client->Wait(call.get(), req, &resp), ctx);
      // Success leaves here too, as does any failure other than an agent that cannot be reached.
      if (command::Code(err) != grpc::StatusCode::UNAVAILABLE) return err;
      // Nothing listens yet (the agent is starting): try again each second,
      // on a fresh connection, which the runtime would otherwise retry only
      // after its growing reconnect pause.
      if (ctx.Sleep(std::chrono::seconds(1))) break;
      KLEV_ASSIGN_OR_RETURN(client, flags::RequireIPCClient(cmd));
    }
    // Reached when the context ends between attempts. With --wait 3s and no agent, tries start at
    // roughly 0, 1 and 2 seconds, then the context's error is returned.
    return ctx.Err();
  }
};

}  // namespace

std::unique_ptr<Command> New() {
  // Both lambdas hold the shared pointer, so the settings outlive this function.
  auto a = std::make_shared<anchor>();
  auto cmd = command::New(
      "wait", "Waits for a certificate to be available and valid",
      "Waits for a certificate to be available and valid.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {[a](Runner next) { return a->parseFlags(std::move(next)); }, command::Trace}));
  a->registerFlags(*cmd);
  return cmd;
}

}  // namespace klev::waitcmd
