/*
 * Builds the hidden session-helper command, which serves gRPC requests over the process's own
 * standard input and output. One shared anchor carries the state through the chain: captureStream
 * takes over the descriptors, parseFlags fills the flags, setupDeps opens the logger, the KMS and
 * the IPC client, and run sweeps the user's store and then serves. The steps depend on this order,
 * and each cleans up what it opened once the next one returns. Managed configuration is applied
 * earlier, while the command is built, and a failure there is kept until parseFlags can return it.
 */
#include "internal/cli/internal/command/sessionhelper/sessionhelper.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"
#include "internal/cli/internal/command/rpc.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/logger/logger.h"
#include "internal/platform/keymanager.h"
#include "internal/platform/kms/sweep.h"
#include "internal/platform/vpn/vpn.h"
#include "internal/reloadsrv/reloadsrv.h"
#include "internal/socket/socket.h"
#include "internal/stdioconn/stdioconn.h"
#include "internal/telemetry/telemetry.h"
#include "pkg/agent/config.h"
#include "pkg/config/managed.h"
#include "rpc/corvane/service.h"
#include "vistrolix/logware/logware.h"

namespace klev::sessionhelper {
namespace {

using command::Command;
using command::Runner;

// State of one command instance. The runners returned by its methods hold a bare this, so the
// anchor must outlive them. The shared pointer captured in NewReportingManagedConfigErrors takes
// care of that.
struct anchor {
  struct {
    std::string ipc, team, attURI, attestationCAURL, attestationCASlug, tpmDevice,
        tpmStorageDirectory, logDir, vpnKeyAgent;
    slog::Level logLevel = slog::LevelInfo;
  } flags;
  // Set while the command is built, where no error can be returned, and handed out by parseFlags
  // at the start of a run.
  base::Error loadManagedConfigError;
  // Set by captureStream before the inner runners start. run listens on it, and captureStream
  // closes it after they return.
  stdioconn::ConnPtr stream;
  // Filled by setupDeps for the time of the inner runner. Outside that time the logger discards
  // what it gets and the two pointers are empty.
  struct {
    slog::Logger logger = logware::Discard();
    std::shared_ptr<corvane::AgentIPCClient> ipcClient;
    std::shared_ptr<platformkms::KMS> kms;
  } deps;

  void registerFlags(Command& c) {
    flags::AddIPC(c);
    flags::AddTeam(c);
    flags::AddKMS(c);
    flags::AddAttester(c);
    flags::AddAttestationCAURL(c);
    flags::AddAttestationCASlug(c);
    flags::AddTPMDevice(c);
    flags::AddTPMStorageDirectory(c);
    flags::AddLogDir(c);
    flags::AddLogLevel(c);
    flags::AddVPNKeyAgent(c);
  }

  // Feeds managed settings in through the flags, so parseFlags reads them the same way as any
  // other value. Team "acme" also sets the slug "acmeattestationca". Settings that are empty leave
  // their flags alone, and a failed read applies nothing.
  void loadManagedConfig(Command& c, bool report) {
    config::ManagedConfig mc;
    if (base::Error err = config::GetManagedConfig(&mc)) {
      if (report) loadManagedConfigError = base::Errorf("failed reading managed config: %w", err);
      return;
    }
    auto& f = c.Flags();
    if (!mc.Team.empty()) {
      (void)f.Set("team", mc.Team);
      (void)f.Set("attestation-ca-slug", mc.Team + "attestationca");
    }
    if (!mc.AttestationCAURL.empty()) (void)f.Set("attestation-ca-url", mc.AttestationCAURL);
    std::string level = mc.LogLevel;
    level = base::ToLowerASCII(level);
    // Lower-cased first, so "WARN" counts as "warn". Any other word is ignored, and the flag keeps
    // its value.
    if (level == "debug" || level == "info" || level == "warn" || level == "error")
      (void)f.Set("log-level", level);
  }

  Runner captureStream(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      KLEV_ASSIGN_OR_RETURN(stream, CaptureStandardStreams());
      // The error is held so that the stream is closed on success and on failure alike. The result
      // of the close does not replace it.
      base::Error err = next(cmd, args);
      (void)stream->Close();
      return err;
    };
  }

  Runner parseFlags(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      // Comes before the required flags: a failed read of the managed configuration could also
      // leave the team unset, and the complaint about the flag would then hide the cause.
      if (loadManagedConfigError) return loadManagedConfigError;
      KLEV_ASSIGN_OR_RETURN(flags.ipc, flags::RequireIPC(cmd));
      KLEV_ASSIGN_OR_RETURN(flags.team, flags::RequireTeam(cmd));
      KLEV_ASSIGN_OR_RETURN(flags.attestationCAURL, flags::RequireAttestationCAURL(cmd));
      flags.attestationCASlug = flags::AttestationCASlug(cmd);
      // The same rule as for managed configuration: the slug defaults to the team name with
      // "attestationca" added.
      if (flags.attestationCASlug.empty()) flags.attestationCASlug = flags.team + "attestationca";
      flags.tpmDevice = flags::TPMDevice(cmd);
      flags.tpmStorageDirectory = flags::TPMStorageDirectory(cmd);
      KLEV_ASSIGN_OR_RETURN(flags.logDir, flags::RequireLogDir(cmd));
      flags.logLevel = flags::LogLevel(cmd);
      // The VPN profiles this session writes name the service's socket,
      // which the service passes on.
      flags.vpnKeyAgent = flags::VPNKeyAgent(cmd);
      vpn::SetKeyAgentSocket(flags.vpnKeyAgent);
      return next(cmd, args);
    };
  }

  // Opens the logger, the KMS and the IPC client in that order, runs the next step and releases
  // them in reverse. The logger has a destructor to close it, while the KMS is closed by hand on
  // both paths after it was opened.
  Runner setupDeps(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      // Standard error, which the launcher keeps, and the user unit's files
      // in the log folder.
      auto [log, closeLog] =
          logger::New(cmd.Context(), {logger::WithUnit(logger::Unit::User),
                                      logger::WithLogDir(flags.logDir),
                                      logger::WithLogLevel(flags.logLevel)});
      deps.logger = log;
      // Closed last, on every way out; nothing logs through it afterwards.
      struct closer {
        anchor* a;
        logger::CloseFunc close;
        ~closer() {
          close();
          a->deps.logger = logware::Discard();
        }
      } logClose{this, closeLog};
      flags.attURI = flags::Attester(cmd);
      // An attester given by flag is used as it is. The URI is put together from the team, CA and
      // TPM flags when none was given.
      if (flags.attURI.empty()) {
        flags::AttesterURI kf;
        kf.attestationURL.Team = flags.team;
        kf.attestationURL.AttestationCAURL = flags.attestationCAURL;
        kf.attestationURL.AttestationCASlug = flags.attestationCASlug;
        kf.TPMDevice = flags.tpmDevice;
        kf.TPMStorageDirectory = flags.tpmStorageDirectory;
        environment::Environment none;
        auto built = command::AttesterURI(cmd.Context(), deps.logger, &none, kf, {});
        if (!built.ok()) return base::Errorf("failed constructing the KMS URI: %w", built.error());
        flags.attURI = *built;
      }
      auto store =
          platform::KMS(logware::ContextWithLogger(cmd.Context(), deps.logger), flags.attURI);
      if (!store.ok()) return base::Errorf("failed creating platform KMS: %w", store.error());
      deps.kms = *store;
      // Logs a failed close as a warning and does not change the command's result. It needs the
      // live logger, so it has to run before logClose is destroyed.
      auto closeKMS = [this] {
        if (base::Error err = deps.kms->Close())
          deps.logger.Warn("failed closing platform KMS", logware::Error(err));
        deps.kms.reset();
      };
      auto channel = localsocket::NewClient(flags.ipc, grpc::InsecureChannelCredentials());
      if (!channel.ok()) {
        closeKMS();
        return base::Errorf("failed initializing IPC client connection: %w", channel.error());
      }
      deps.ipcClient = corvane::NewAgentIPCClient(*channel);
      base::Error err = next(cmd, args);
      // The client goes before the channel it was made from, and both go before the KMS.
      deps.ipcClient.reset();
      channel->reset();
      closeKMS();
      return err;
    };
  }

  // Asks the agent for its configuration about once a second for at most ten seconds, since the
  // agent may not answer yet. The second value tells whether the configuration was obtained.
  // Giving up is logged and is not an error.
  std::pair<::corvane::Configuration, bool> awaitConfiguration(const base::Context& parent) {
    auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
    base::Error last;
    for (;;) {
      ::corvane::Configuration cfg;
      {
        // A gRPC ClientContext serves a single call, so each attempt makes a new one. The inner
        // block ends it before the pause.
        command::CallContext call(ctx);
        last = command::FromStatus(deps.ipcClient->GetConfiguration(
                                       call.get(), ::corvane::GetConfigurationRequest(), &cfg),
                                   ctx);
      }
      if (!last) {
        cancel();
        return {cfg, true};
      }
      // Tested before the pause, so an expired or cancelled context ends the loop at once. last
      // then holds the outcome of the final attempt for the log line.
      if (ctx.Err()) break;
      if (ctx.Sleep(std::chrono::seconds(1))) break;
    }
    cancel();
    deps.logger.Info("skipping endpoint certificate sweep: no configuration available",
                     logware::Error(last));
    return {{}, false};
  }

  // Best effort: each failure is logged and swallowed, so a sweep that cannot run does not keep
  // the helper from serving.
  void sweepUserStore(const base::Context& ctx) {
    if (!deps.kms) return;
    auto [cfg, found] = awaitConfiguration(ctx);
    if (!found) return;
    auto names = platformkms::SweepableEndpointNames(&cfg, platformkms::ContainerShape::kStable);
    // With no names there is nothing to look for, so the store is not touched.
    if (names.empty()) {
      deps.logger.Debug("skipping endpoint certificate sweep: no non-attested endpoints configured");
      return;
    }
    auto report = deps.kms->StartupSweep(
        ctx, {.Endpoints = names,
              .Containers = platformkms::ContainerShape::kStable,
              .StoreLocation = "user"});
    if (!report.ok()) {
      deps.logger.Warn("failed sweeping endpoint certificates", logware::Error(report.error()));
      return;
    }
    platformkms::LogStartupSweep(ctx, &deps.logger, &*report);
    deps.logger.Info("completed endpoint certificate sweep", "endpoints",
                     static_cast<int64_t>(names.size()), "deleted",
                     platformkms::Deleted(&*report));
  }

  // The sweep runs to its end before the listener is made, so waiting for the configuration can
  // delay the first request by about ten seconds. Serving then blocks, and its error becomes the
  // command's result.
  base::Error run(Command& cmd, const std::vector<std::string>&) {
    sweepUserStore(cmd.Context());
    deps.logger.Info("serving the service's user-scope requests", "ipc", flags.ipc, "kmsURI",
                     flags.attURI);
    base::ListenerPtr ln = stdioconn::Listen(stream);
    std::shared_ptr<corvane::AgentIPCClient> agent = deps.ipcClient;
    base::Error err =
        reloadsrv::ServeListener(cmd.Context(), agent, deps.kms, ln,
                                 {reloadsrv::WithLogger(deps.logger.With("logger", "reloadsrv"))});
    deps.logger.Info("session helper exiting", logware::Error(err));
    return err;
  }
};

}  // namespace

// The stream is the descriptors as they came; descriptor 1 then points at
// standard error, so a stray write can never corrupt the HTTP/2 frames.
base::Result<stdioconn::ConnPtr> CaptureStandardStreams() {
  // Text still buffered for standard output is written now, while descriptor 1 is the original.
  // Left in the buffer, it would come out on standard error after the switch.
  std::cout.flush();
  std::fflush(stdout);
  // The duplicates keep the original streams open once descriptor 1 is replaced. Being owned, they
  // are closed on the error returns below.
  base::UniqueFd r(::dup(0)), w(::dup(1));
  if (r.get() < 0 || w.get() < 0)
    return base::Errorf("failed capturing the standard streams: %w", base::ErrnoErr(errno));
  if (::dup2(2, 1) < 0)
    return base::Errorf("failed capturing the standard streams: %w", base::ErrnoErr(errno));
  return stdioconn::New(std::move(r), std::move(w));
}

// A development build ignores a failed read of the managed configuration. Any other version
// refuses to run because of it.
std::unique_ptr<command::Command> New() {
  return NewReportingManagedConfigErrors(telemetry::DefaultVersion() != telemetry::kDevVersion);
}

std::unique_ptr<command::Command> NewReportingManagedConfigErrors(bool report) {
  auto a = std::make_shared<anchor>();
  auto cmd = command::New(
      "session-helper", "Serves the system service's user-scope credential operations",
      "Serves the system service's user-scope credential operations over standard input and "
      "output, as the logged-on user, until the service closes them.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {[a](Runner next) { return a->captureStream(std::move(next)); },
           [a](Runner next) { return a->parseFlags(std::move(next)); },
           [a](Runner next) { return a->setupDeps(std::move(next)); }}));
  cmd->hidden = true;
  // The command's output writer is standard error: standard
  // output carries nothing but gRPC frames, even for --help.
  cmd->SetOut(&std::cerr);
  // The flags must be registered first, because loadManagedConfig sets them by name and drops the
  // result of each Set.
  a->registerFlags(*cmd);
  a->loadManagedConfig(*cmd, report);
  return cmd;
}

}  // namespace klev::sessionhelper
