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

#include "crypto/tpm/tpm2/tcti.h"
#include "base/format.h"
#include "base/time.h"
#include "certificates/authority/authority.h"
#include "cli-utils/command/command.h"
#include "crypto/internal/termutil/termutil.h"
#include "crypto/kms/kms.h"
#include "internal/cli/cli.h"
#include "internal/connserve/connserve.h"
#include "internal/liblog/liblog.h"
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
  // The CLI library's start-up work, before any thread or child inherits
  // the environment it cleans.
  cliutils::command::Init();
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
  // Probing for a TPM that is not there is a normal case (the boot, "tpm",
  // "diag", the key commands), and each reports what it finds in its own
  // words: the TPM library's own error lines stay off unless the user asks
  // for them. The library reads TSS2_LOG at its first line, and the
  // environment must not change once threads run, so this is the one place
  // that sets it.
  tpm2::MuteLibraryLog();
  // protobuf's and gRPC's log lines go through the agent's logger once it
  // has one (see liblog); the hooks are set before any thread can log.
  liblog::Install();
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
  // A PIN prompt ends with the root context: Ctrl-C reaches the signal
  // thread, not the read.
  termutil::SetPromptContext(ctx);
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
