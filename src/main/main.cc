// The klev-agent executable: the process entry.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/time.h"
#include "certificates/authority/authority.h"
#include "crypto/kms/kms.h"
#include "internal/cli/cli.h"
#include "internal/connserve/connserve.h"
#include "internal/platform/console/console.h"
#include "internal/platform/signals.h"
#include "internal/telemetry/telemetry.h"
#include "pkg/agent/context.h"
#include "pkg/endpoint/health/health.h"
#include "vistrolix/grpcware/grpcware.h"
#include "vistrolix/logware/logware.h"

namespace {

// The agent serves every local user's connections: a soft limit of
// descriptors below the hard one would refuse them before the machine does.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// The done flag outlives main: the watchdog thread may still read it.
std::atomic<bool> g_done{false};

}  // namespace

int main(int argc, char** argv) {
  using namespace klev;
  // A bad $KLEV_AGENT_HEALTH_TICKER_DURATION ends the process before anything
  // else runs.
  health::CheckTickerDuration();

  // Before any thread starts, so that every thread inherits the blocked
  // termination signals and the signal thread alone receives them.
  platform::CatchSignals();
  ::signal(SIGPIPE, SIG_IGN);
  const bool agent = argc > 1 && std::string_view(argv[1]) == "start";
  // The agent's gRPC polls with "poll": each connection of its IPC socket
  // is then read by the one server thread that answers it (see ipcsrv),
  // where the default engine hands calls between threads. Read once, when
  // gRPC starts; a setting of the environment is kept.
  if (agent) ::setenv("GRPC_POLL_STRATEGY", "poll", 0);
  grpcware::DisableLockOrderChecks();
  telemetry::Install();
  kms::RegisterKeyManagers();
  authority::Init();
  agent::SetUserAgents();

  if (agent) {
    RaiseDescriptorLimit();
    connserve::LimitMallocArenas();
  }

  auto [ctx, stop] = platform::NewRootContext();
  console::FixConsoleIfNeeded();
  // Only "start" leaves the entry's own records anywhere.
  static const slog::Logger entry_logger = agent ? logware::Logger() : logware::Discard();

  std::thread([ctx = ctx] { cli::Watchdog(ctx, entry_logger, g_done); }).detach();

  int code = cli::RunArgv(ctx, std::cin, std::cout, std::cerr, argc, argv);
  g_done.store(true);
  stop();
  entry_logger.Info("agent exiting", slog::Int("exitCode", code),
                    slog::String("cause", cli::CauseText(ctx)));
  telemetry::Teardown();
  cli::Exit(code);
}
