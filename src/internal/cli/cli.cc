/*
 * Turns one command line into an exit code, and ends the process by force when a cancelled command
 * does not finish. Run and RunArgv differ only in the form of the arguments they pass on; both go
 * through Execute, which builds the tree, checks the environment settings, runs the command and
 * prints its error. Watchdog works apart from them, blocked until the context ends.
 */
#include "internal/cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/format.h"
#include "internal/cli/internal/command/root/root.h"
#include "certificates/ca/client.h"
#include "pkg/klev/klev.h"

namespace klev::cli {
namespace {

int Execute(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& err,
            const std::function<base::Error(command::Command&, command::Command**)>& execute) {
  auto root = root::New();
  root->SetIn(&in);
  root->SetOut(&out);
  root->SetErr(&err);
  klevca::Init();
  // The CA client's tunnel and source address (KLEV_TLS_TUNNEL,
  // KLEV_CLIENT_ADDR): a bad value stops the process before any command.
  if (base::Error settings = ca::InitFromEnvironment()) {
    // No command is selected yet, so the message goes straight to err; code 1 sets bad settings
    // apart from a failed command's 2.
    err << "Error: " << settings.Message() << "\n";
    err.flush();
    return 1;
  }
  // Starts at the root so that printError has a command to ask for its error stream even if
  // execute selects none.
  command::Command* selected = root.get();
  base::Error e = execute(*root, &selected);
  (void)ctx;
  out.flush();
  if (e) {
    printError(*selected, e);
    return 2;
  }
  return 0;
}

}  // namespace

int Run(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& err,
        const std::vector<std::string>& args) {
  return Execute(ctx, in, out, err, [&](command::Command& root, command::Command** selected) {
    return root.ExecuteC(ctx, args, selected);
  });
}

int RunArgv(const base::Context& ctx, std::istream& in, std::ostream& out, std::ostream& err,
            int argc, char** argv) {
  return Execute(ctx, in, out, err, [&](command::Command& root, command::Command** selected) {
    return root.ExecuteC(ctx, argc, argv, selected);
  });
}

void printError(command::Command& cmd, const base::Error& err) {
  std::ostream& out = cmd.ErrOrStderr();
  out << "Error: " << err.Message() << "\n";
  out.flush();
}

std::string CauseText(const base::Context& ctx) {
  base::Error cause = base::Cause(ctx);
  return cause ? cause.Message() : "";
}

void Exit(int code) {
  // _exit flushes no buffers, so output still held in the C++ and C streams would be lost without
  // these calls.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

void Watchdog(const base::Context& ctx, const slog::Logger& logger, const std::atomic<bool>& done,
              std::chrono::nanoseconds timeout) {
  ctx.Done().Wait();
  // The only read of done: a command that finishes during the sleep below is still cut off with
  // code 17 unless the process ends first.
  if (done.load()) return;
  logger.Error("root context canceled", slog::String("cause", CauseText(ctx)));
  std::this_thread::sleep_for(timeout);
  logger.Error("agent forced exit: clean shutdown did not complete within exit timeout",
               slog::Duration("timeout", timeout), slog::String("cause", CauseText(ctx)));
  Exit(kExitWatchdog);
}

}  // namespace klev::cli
