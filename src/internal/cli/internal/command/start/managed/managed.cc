/*
 * Runs the agent as a managed service: settings come from the device's managed configuration, and
 * a service manager steers it through requests and statuses. The wrappers around run read the
 * flags, set up logging and move an old TPM directory; run then hands the anchor to the service
 * dispatcher as its handler. Execute waits for the settings, tries to register, starts the agent
 * in a task group, and serves control requests until the agent ends or a stop arrives. startFlags,
 * managedCfg and deps are shared state, filled in by earlier steps and read by later ones.
 */
#include "internal/cli/internal/command/start/managed/managed.h"
#include "base/strings.h"
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"
#include "pkg/agent/context.h"
#include "pkg/broadcast/broadcast.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/logger/logger.h"
#include "internal/platform/keymanager.h"
#include "internal/platform/platform.h"
#include "internal/platform/registry/registry.h"
#include "pkg/attester/attester.h"
#include "pkg/client/client.h"
#include "pkg/environment/sysinfo.h"
#include "vistrolix/logware/logware.h"

namespace klev::managed {
namespace {

namespace sd = servicedispatch;
using command::Command;
using command::Runner;

// A paused service accepts the same controls as a running one, or a continue or stop could not
// reach it. kStopPending names none and gives a wait hint instead.
const sd::Status kRunning{.state = sd::State::Running, .accepts = kAcceptedControls};
const sd::Status kPaused{.state = sd::State::Paused, .accepts = kAcceptedControls};
const sd::Status kStopPending{.state = sd::State::StopPending, .waitHint = kStopWaitHint};

const base::Error ErrSettle = base::New("runner did not settle");

// The settle time-out; Is(err, ErrSettle) tells it from the agent's errors.
class SettleError final : public base::ErrorValue {
 public:
  explicit SettleError(std::chrono::nanoseconds d) : d_(d) {}
  std::string Message() const override {
    return "runner did not settle within " + base::FormatDuration(d_) +
           " of the stop request; abandoning teardown";
  }
  bool Is(const base::Error& target) const override { return target == ErrSettle; }

 private:
  std::chrono::nanoseconds d_;
};

// Case does not matter, and an unknown name means info: "WARN" gives warn, "verbose" gives info.
slog::Level LevelOf(const std::string& name) {
  std::string l = base::ToLowerASCII(name);
  if (l == "debug") return slog::LevelDebug;
  if (l == "warn") return slog::LevelWarn;
  if (l == "error") return slog::LevelError;
  return slog::LevelInfo;
}

// A level between two named ones gets the name of the lower, except that one between debug and
// info is called "info". LevelOf maps the four results back to the levels they name.
std::string LevelName(slog::Level level) {
  if (level <= slog::LevelDebug) return "debug";
  if (level < slog::LevelWarn) return "info";
  if (level < slog::LevelError) return "warn";
  return "error";
}

bool IsStop(uint32_t cmd) { return cmd == sd::kControlStop || cmd == sd::kControlShutdown; }

// Sent with the background context, so a status still goes out after the service's own context is
// cancelled. A failed send is ignored.
void Send(sd::Statuses& statuses, const sd::Status& s) { (void)statuses.Send(base::Background(), s); }

}  // namespace

anchor::anchor() {
  registerFn = [this](const base::Context& c) { return registerDevice(c); };
  bootFn = [](const base::Context& c, std::ostream* o, std::vector<boot::Option> opts,
              flags::Start s) { return boot::FromStartFlags(c, o, std::move(opts), std::move(s)); };
  // _exit runs no destructors or exit handlers, so the log is closed and the stdio buffers are
  // flushed by hand first. The process ends with status 0, since Execute takes this path for a
  // requested stop.
  abandon = [this] {
    if (deps.closeLogger) deps.closeLogger();
    std::fflush(nullptr);
    ::_exit(0);
  };
}

// ---- The control loop ----

void anchor::notifySessionChange() { (void)sessionEvents->TrySend(Notification{}); }

// Waits for the agent's end for at most settleTimeout and returns its error, or a SettleError when
// none came. The wait has a context of its own, as the service's may be done already.
base::Error anchor::awaitRunner(base::Channel<RunnerResult>& result) {
  auto [c, cancel] = base::WithTimeout(base::Background(), settleTimeout);
  auto r = result.Receive(c);
  cancel();
  if (r.ok()) return r->err;
  return base::MakeError<SettleError>(settleTimeout);
}

// Returns the agent's error and whether the end was asked for; Execute picks the exit code by the
// second. It runs on Execute's thread and handles one event per turn, the agent's end before a
// request.
std::pair<base::Error, bool> anchor::serveControlLoop(const base::Context& groupCtx,
                                                      const std::function<void()>& cancel,
                                                      sd::Requests& requests,
                                                      sd::Statuses& statuses,
                                                      base::Channel<RunnerResult>& result) {
  (void)groupCtx;
  const slog::Logger& log = deps.logger;
  base::Notifier n;
  n.Watch(requests);
  n.Watch(result);
  bool requestsClosed = false;
  while (true) {
    // Read before the channels are polled. Something that arrives between the polls and WaitChange
    // raises the generation, so WaitChange(g) returns at once and no event is slept through.
    uint64_t g = n.Generation();
    // An agent that has ended is seen before the requests that wait with
    // it: the drain below still takes a stop among them.
    if (auto r = result.TryReceive()) {
      base::Error err = r->err;
      Send(statuses, kStopPending);
      bool stop = false;
      // Looks through the waiting requests for a stop. Queries are answered, pause and the others
      // are dropped, since the agent is gone.
      while (auto req = requests.TryReceive()) {
        if (IsStop(req->cmd)) {
          stop = true;
          break;
        }
        if (req->cmd == sd::kControlInterrogate) Send(statuses, req->currentStatus);
      }
      // A cancelled service context counts as a request as well. Without either, the agent ended
      // by itself and false lets Execute report a failure.
      if (!stop && !ctx.IsDone()) return {err, false};
      log.Info("runner exited concurrently with a stop request");
      if (elog) elog->Info(osevent::ID::Shutdown, "The agent is shutting down.");
      return {err, true};
    }
    if (!requestsClosed) {
      bool closed = false;
      if (auto req = requests.TryReceive(&closed)) {
        switch (req->cmd) {
          case sd::kControlStop:
          case sd::kControlShutdown: {
            log.Info("received service control request: stop");
            cancel();
            if (elog) elog->Info(osevent::ID::Shutdown, "The agent is shutting down.");
            Send(statuses, kStopPending);
            return {awaitRunner(result), true};
          }
          // Pause and continue change the reported status; the agent itself keeps working.
          case sd::kControlPause:
            log.Info("received service control request: pause");
            Send(statuses, kPaused);
            break;
          case sd::kControlContinue:
            log.Info("received service control request: continue");
            Send(statuses, kRunning);
            break;
          case sd::kControlInterrogate:
            log.Info("received service control request: query");
            Send(statuses, req->currentStatus);
            break;
          case sd::kControlSessionChange:
            if (req->eventType >= sd::kConsoleConnect && req->eventType <= sd::kSessionLogoff) {
              log.Debug("session change event", "event_type", static_cast<uint64_t>(req->eventType));
              notifySessionChange();
            }
            break;
          default:
            log.Warn("unexpected service control request", "cmd", static_cast<uint64_t>(req->cmd));
        }
        continue;
      }
      // Once the channel is closed and empty it is not polled again; the loop then waits for the
      // agent's end alone. A cancelled service context also shows that way, as the agent's context
      // derives from it.
      requestsClosed = closed;
    }
    n.WaitChange(g);
  }
}

// ---- Managed settings ----

base::Error anchor::applyManagedConfig(const config::ManagedConfig& mc) {
  // Both checks come before the first assignment, so refused settings leave startFlags and
  // managedCfg as they were.
  if (mc.Team.empty()) return base::New("team key-value is not present");
  if (mc.Certificate.empty() && mc.CAFingerprint.empty())
    return base::New("certificate or CA fingerprint key-value is not present");
  // Team and certificate are taken over as they are, an empty certificate included. The optional
  // values below replace a flag only when set, so what the command line gave stays otherwise.
  // Register is switched on by a certificate but never off.
  startFlags.Team = mc.Team;
  startFlags.Certificate = mc.Certificate;
  if (!mc.Certificate.empty()) startFlags.Register = true;
  if (!mc.CAFingerprint.empty()) startFlags.Fingerprint = mc.CAFingerprint;
  // Team "acme" gives the slug "acmeattestationca".
  startFlags.AttestationCASlug = mc.Team + "attestationca";
  if (!mc.APIURL.empty()) startFlags.APIURL = mc.APIURL;
  if (!mc.AttestationCAURL.empty()) startFlags.AttestationCAURL = mc.AttestationCAURL;
  if (!mc.CAURL.empty()) startFlags.CAURL = mc.CAURL;
  if (!mc.LogLevel.empty()) startFlags.LogLevel = LevelOf(mc.LogLevel);
  managedCfg = mc;
  return {};
}

base::Error anchor::setFlags() {
  config::ManagedConfig mc;
  if (base::Error err = config::GetManagedConfig(&mc)) return err;
  return applyManagedConfig(mc);
}

// Returns true once the settings are applied, at once if parseFlags already did so, and false if
// the service is to end without booting. There is no time limit; a stop, closed requests or a
// cancelled context end the wait.
bool anchor::waitForManagedConfig(sd::Requests& requests, sd::Statuses& statuses) {
  if (!managedCfg.Team.empty()) return true;
  base::Error err = setFlags();
  if (!err) return true;
  const slog::Logger& log = deps.logger;
  log.Warn("managed config not available, waiting for registry to be populated", "error",
           err.Message());
  if (elog)
    elog->Warning(osevent::ID::BootstrapFailed,
                  osevent::Message("The agent is waiting for managed configuration.",
                                   {osevent::Err(err)}));
  base::Ticker ticker(configPollInterval);
  base::Defer stopTicker([&] { ticker.Stop(); });
  base::Notifier n;
  n.Watch(ticker.C());
  n.Watch(requests);
  n.Watch(ctx.Done());
  while (true) {
    uint64_t g = n.Generation();
    if (ticker.C().TryReceive()) {
      // Retries fail quietly, as the first failure was logged and the wait can take many rounds.
      // Whatever the error, the next tick tries again.
      if (!setFlags()) {
        log.Info("managed config now available, proceeding with bootstrap");
        return true;
      }
      continue;
    }
    bool closed = false;
    if (auto req = requests.TryReceive(&closed)) {
      if (IsStop(req->cmd)) {
        log.Info("received service control request while waiting for managed config: stop");
        if (elog) elog->Info(osevent::ID::Shutdown, "The agent is shutting down before bootstrap.");
        return false;
      }
      if (req->cmd == sd::kControlInterrogate) Send(statuses, req->currentStatus);
      continue;
    }
    if (closed) return false;
    if (ctx.IsDone()) return false;
    n.WaitChange(g);
  }
}

// ---- Registration and the session helpers ----

void anchor::registerBeforeBoot(const base::Context& c) {
  if (managedCfg.Certificate.empty()) return;
  // An empty registerFn counts as success. An error is logged and not returned, so Execute boots
  // in either case.
  base::Error err = registerFn ? registerFn(c) : base::Error{};
  if (!err) return;
  deps.logger.Warn("failed registering device before boot; boot decides what follows", "error",
                   err.Message());
  if (elog)
    elog->Warning(osevent::ID::BootstrapFailed,
                  osevent::Message("The agent could not register before boot.",
                                   {osevent::Err(err)}));
}

// Makes a bootstrap token with the device's attester and key store, then registers at the target
// the token names. The attester's URI is worked out once and used for the permanent identifier,
// the attester and the KMS, so the three rest on the same settings.
base::Error anchor::registerDevice(const base::Context& c) {
  const slog::Logger& log = deps.logger;
  environment::Environment env = environment::Gather(false, false, true, startFlags.TPMDevice);
  flags::AttesterURI settings = startFlags.AttesterURI();
  auto uri = command::AttesterURI(c, log, &env, settings, agent::Config{});
  if (!uri.ok()) return base::Errorf("failed constructing the attester KMS URI: %w", uri.error());
  const std::string permanentIdentifier = attester::PermanentIdentifierFromURI(*uri);
  auto att = attester::New(*uri, {attester::WithLogger(log), attester::WithSkipAttestation()});
  if (!att.ok()) return base::Errorf("failed creating the attester: %w", att.error());
  std::shared_ptr<attester::Attester> a = std::move(*att);
  // Declared before the KMS and the client, so the attester is closed after both are gone, on the
  // error returns too.
  base::Defer closeAttester([&] { (void)a->Close(); });
  auto kms = platform::KMS(logware::ContextWithLogger(c, log), *uri);
  if (!kms.ok()) return base::Errorf("failed creating the KMS: %w", kms.error());
  flags::Start tokenFlags;
  tokenFlags.Certificate = startFlags.Certificate;
  tokenFlags.Team = startFlags.Team;
  tokenFlags.CAURL = startFlags.CAURL;
  tokenFlags.Fingerprint = startFlags.Fingerprint;
  tokenFlags.APIURL = startFlags.APIURL;
  auto token = command::GenerateBootstrapToken(c, a, *kms, tokenFlags.BootstrapToken());
  if (!token.ok()) return base::Errorf("failed generating bootstrap token: %w", token.error());
  // The token is a credential: it stays out of the error, which is logged
  // and written to the event log.
  auto target = agent::ParseToken(*token);
  if (!target.ok()) return base::Errorf("failed parsing token: %w", target.error());
  ::corvane::Runtime runtime = environment::Proto(&env);
  runtime.set_agent_version(buildinfo::Version());
  ::corvane::Registration reg;
  reg.set_permanent_identifier(permanentIdentifier);
  *reg.mutable_runtime() = runtime;
  auto cl = client::New(target->target, target->fingerprint, permanentIdentifier, a, nullptr, log);
  if (base::Error err = cl->Register(c, *token, reg, buildinfo::BootedAt()))
    return base::Errorf("failed registering device: %w", err);
  return {};
}

// Builds the command line of the session helper. Its events are the channel that
// notifySessionChange sends to, which links the session changes seen by the control loop with the
// helpers.
base::Result<boot::SessionHelperConfig> anchor::sessionHelperConfig() const {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return base::Errorf("failed resolving the agent executable: %w", base::ErrnoErr(ec.value()));
  boot::SessionHelperConfig cfg;
  cfg.executable = exe.string();
  cfg.events = sessionEvents;
  cfg.args = {"session-helper",        "--ipc",
              startFlags.IPC,          "--team",
              startFlags.Team,         "--attestation-ca-slug",
              startFlags.AttestationCASlug, "--log-level",
              LevelName(startFlags.LogLevel),
              // The helper's own run folder is another: it is given the
              // service's socket, empty included.
              "--vpn-key-agent=" + startFlags.VPNKeyAgent};
  // These two are left out when empty, unlike --vpn-key-agent above, which is passed in either
  // case.
  if (!startFlags.AttestationCAURL.empty()) {
    cfg.args.push_back("--attestation-ca-url");
    cfg.args.push_back(startFlags.AttestationCAURL);
  }
  if (!startFlags.TPMDevice.empty()) {
    cfg.args.push_back("--tpm-device");
    cfg.args.push_back(startFlags.TPMDevice);
  }
  return cfg;
}

// ---- The handler ----

sd::ExitStatus anchor::Execute(const std::vector<std::string>&, sd::Requests& requests,
                               sd::Statuses& statuses) {
  const slog::Logger& log = deps.logger;
  // Running is reported before the settings are there, since waiting for them has no time limit.
  // The wait itself answers queries and stops.
  Send(statuses, {.state = sd::State::StartPending});
  Send(statuses, kRunning);

  if (!waitForManagedConfig(requests, statuses)) {
    Send(statuses, kStopPending);
    return {false, 0};
  }
  {
    std::vector<slog::Attr> attrs = managedCfg.LogArgs();
    log.LogAttrs(ctx, slog::LevelInfo, "preferences loaded", attrs);
  }

  // Runs on this thread: requests that arrive meanwhile stay in the channel until the control loop
  // starts.
  registerBeforeBoot(ctx);

  // A child context lets a stop end the agent while ctx stays live, so ctx.IsDone() in the control
  // loop means a cancellation from outside.
  auto [bootCtx, cancel] = base::WithCancel(ctx);
  std::vector<boot::Option> opts{boot::WithLogger(log), boot::WithLogsDB(deps.logsDB)};
  if (elog) opts.push_back(boot::WithOSEvents(elog));
  if (auto helpers = sessionHelperConfig(); helpers.ok()) {
    opts.push_back(boot::WithSessionHelpers(*helpers));
  } else {
    log.Error("failed configuring session helpers; endpoints owned by users will not be managed",
              "error", helpers.error().Message());
  }

  auto group = std::make_unique<base::TaskGroup>(bootCtx);
  flags::Start settings = startFlags;
  group->Go([this, opts, settings](const base::Context& c) {
    return bootFn(c, out, opts, settings);
  });
  // The retired per-user task exists only on another platform: nothing to
  // remove here.

  if (elog)
    elog->Info(osevent::ID::Bootstrapped,
               osevent::Message("The agent bootstrapped and is managing endpoints.",
                                {{"team", startFlags.Team}}));

  // Room for one result lets the waiter deliver it and finish even if the loop has stopped
  // receiving.
  base::Channel<RunnerResult> result(1);
  std::thread waiter([&] { (void)result.TrySend({group->Wait()}); });

  auto [err, stopRequested] =
      serveControlLoop(group->context(), cancel, requests, statuses, result);

  uint32_t code = 0;
  if (stopRequested) {
    // A stop cancels contexts and closes connections, so Canceled and ErrNetClosed are expected
    // ends and are not logged. A SettleError is, before abandon ends the process.
    if (err && !base::Is(err, base::Canceled) && !base::Is(err, base::ErrNetClosed))
      log.Error("agent teardown returned an error during requested stop", "error", err.Message());
    if (base::Is(err, ErrSettle)) {
      // The agent's threads still run and joining them could wait forever:
      // abandon does not return.
      cancel();
      abandon();
    }
  } else {
    // An end nobody asked for is reported with this code even when the agent returned no error.
    code = kExitUnrequested;
    if (err) {
      log.Error("runner exited without a stop request", "error", err.Message());
      if (elog)
        elog->Error(osevent::ID::Shutdown,
                    osevent::Message("The agent exited unexpectedly.", {osevent::Err(err)}));
    } else {
      log.Error("runner exited without a stop request");
      if (elog)
        elog->Error(osevent::ID::Shutdown, "The agent exited unexpectedly without a stop request.");
    }
  }
  // The order matters: cancel ends what still runs, join waits for the thread that uses group and
  // result, and only then may the group go.
  cancel();
  waiter.join();
  group.reset();
  return {code != 0, code};
}

// ---- The command ----

base::Error MigrateTPMDir(const slog::Logger& log, const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    if (errno != ENOENT)
      log.Error("failed to stat legacy TPM directory for TPM migration", "error",
                base::ErrnoErr(errno).Message(), "src", src);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  // An existing destination is neither merged with nor replaced; the old directory stays where it
  // is.
  if (::stat(dst.c_str(), &st) == 0) {
    log.Info("skipping TPM directory migration: destination already exists", "dst", dst);
    return {};
  }
  if (errno != ENOENT)
    log.Error("failed to stat TPM destination directory, will attempt migration anyway", "error",
              base::ErrnoErr(errno).Message(), "dst", dst);
  log.Info("migrating tpm directory...", "src", src, "dst", dst);
  std::error_code ec;
  // ec is not checked: if the parent could not be made, the rename below fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(dst).parent_path(), ec);
  // The directory moves in one step, so no half-copied state can remain. rename does not work
  // across file systems; that ends here as an error, and a failed rename is the one case this
  // function returns.
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    base::Error err = base::ErrnoErr(errno);
    log.Error("failed to migrate TPM directory", "error", err.Message(), "src", src, "dst", dst);
    return base::Errorf("failed to migrate TPM directory: %w", err);
  }
  log.Info("TPM directory successfully migrated", "src", src, "dst", dst);
  return {};
}

Runner anchor::parseFlags(Runner next) {
  return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
    startFlags.Read(cmd);
    if (startFlags.LogDir.empty()) return flags::Required("log-dir");
    debug = cmd.Flags().GetBool("debug");
    ctx = cmd.Context();
    out = &cmd.OutOrStdout();
    std::function<void()> closeTemp;
    // Loaded here, before setupDeps, so that a managed log level is in startFlags when the logger
    // is made. deps.logger is not set up yet, hence the temporary one for a failure.
    if (base::Error err = setFlags()) {
      auto [tmp, closeTmp] = logger::New(ctx, {logger::WithUnit(logger::Unit::System),
                                               logger::WithLogDir(startFlags.LogDir)});
      closeTemp = closeTmp;
      // Missing settings are no reason to stop: Execute waits for them. Another error, such as
      // settings without a team, ends the start here.
      if (base::Is(err, registry::ErrFileNotFound)) {
        tmp.Warn("managed config not yet available; service will start and wait", "error",
                 err.Message());
      } else {
        tmp.Error("failed reading registry", "error", err.Message());
        closeTemp();
        return base::Errorf("failed reading registry: %w", err);
      }
    }
    startFlags.DisableReloader = true;
    base::Error err = next(cmd, args);
    if (closeTemp) closeTemp();
    return err;
  };
}

Runner anchor::setupDeps(Runner next) {
  return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
    memslog::DBPtr db = memslog::New({memslog::WithMaxRecords(100000),
                                       memslog::WithMaxBytes(memslog::kAgentMaxBytes)});
    auto [log, closeLog] =
        logger::New(cmd.Context(), {logger::WithUnit(logger::Unit::System),
                                    logger::WithLogDir(startFlags.LogDir),
                                    logger::WithLogLevel(startFlags.LogLevel),
                                    logger::WithHandlers({db})});
    deps.logger = log;
    deps.logsDB = db;
    deps.closeLogger = closeLog;
    base::Error err = next(cmd, args);
    // The logger goes first because it writes to db. abandon calls closeLogger itself, as this
    // line is not reached then.
    closeLog();
    db->Close();
    return err;
  };
}

Runner anchor::migrateTPMDir(Runner next) {
  return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
    if (platform::IsSystemUser()) {
      const auto& folders = platform::Folders::Process();
      std::filesystem::path legacy =
          std::filesystem::path(folders.local_app_data()) / platform::kProductFolder / "tpm";
      std::filesystem::path target = std::filesystem::path(platform::StateDir()) / "tpm";
      KLEV_TRY(MigrateTPMDir(deps.logger, legacy.string(), target.string()));
    }
    return next(cmd, args);
  };
}

base::Error anchor::run(Command& cmd) {
  ctx = cmd.Context();
  out = &cmd.OutOrStdout();
  elog = osevent::Open(deps.logger);
  base::Error err =
      sd::Run(kServiceName, *this, debug, {.logger = deps.logger});
  base::Error closeErr = elog->Close();
  // The run's error takes precedence; a close error is returned if the run had none.
  if (!err) err = closeErr;
  return err;
}

std::unique_ptr<Command> New() {
  auto a = std::make_shared<anchor>();
  // The wrappers build on each other in the order listed: parseFlags provides the log folder and
  // level, setupDeps makes the logger from them, and migrateTPMDir logs through it.
  auto cmd = command::New(
      "managed", "Start the agent with MDM defaults", "Starts the agent with MDM defaults.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>&) { return a->run(c); },
          {[a](Runner next) { return a->parseFlags(std::move(next)); },
           [a](Runner next) { return a->setupDeps(std::move(next)); },
           [a](Runner next) { return a->migrateTPMDir(std::move(next)); },
           command::AcquireSingleInstanceLock("klev-agent.lock")}));
  cmd->Flags().Bool("debug", false, "Whether to start the agent service in debug mode");
  // Registered for the service's command line; no configuration file is
  // bound here.
  flags::AddConfig(*cmd);
  if (base::Error err = a->startFlags.RegisterTo(*cmd)) throw std::logic_error(err.Message());
  cmd->args = [](const Command&, const std::vector<std::string>&) -> base::Error { return {}; };
  return cmd;
}

}  // namespace klev::managed
