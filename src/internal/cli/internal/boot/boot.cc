#include "internal/cli/internal/boot/boot.h"

#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/result.h"
#include "base/task.h"
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"
#include "internal/ipcsrv/ipcsrv.h"
#include "internal/platform/signals.h"
#include "internal/socket/socket.h"
#include "pkg/agent/config.h"
#include "pkg/attester/attester.h"
#include "pkg/broadcast/broadcast.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/environment/sysinfo.h"
#include "trace/trace.h"
#include "vistrolix/otelware/otelware.h"

namespace klev::boot {
namespace {

// The broadcaster as the IPC server listens to it.
class IPCBroadcaster final : public ipcsrv::Broadcaster {
 public:
  explicit IPCBroadcaster(std::shared_ptr<broadcast::Broadcaster> b) : b_(std::move(b)) {}
  ipcsrv::EventQueue Listen(const base::Context& ctx) override { return b_->Listen(ctx); }

 private:
  std::shared_ptr<broadcast::Broadcaster> b_;
};

// The stack of the current thread, one frame a line.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// Logs the crash, leaves the handlers half a second to write it, then
// ends the process abnormally: handing the exception on would only turn
// it into an ordinary error of the caller.
[[noreturn]] void Crashed(const slog::Logger& log, const std::string& what) {
  log.Error("process crashed", "error", what, "stack trace", StackTrace());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::abort();
}

// Logs msg with the cause and returns the wrapped cause.
base::Error FailWith(const slog::Logger& log, std::string_view msg, const base::Error& err) {
  log.Error(msg, "error", err.Message());
  return base::Wrap(err, msg);
}

base::Error WritePIDFile(const slog::Logger& log, const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        base::Error err = base::New(ec.message());
        log.Error("failed making pidfile directory", "error", err.Message());
        return base::Errorf("failed making pidfile directory %q: %w", dir.string(), err);
      }
      ::chmod(dir.c_str(), 0744);
    }
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << ::getpid() << '\n';
    f.close();
    if (!f) {
      std::filesystem::remove(tmp);
      return FailWith(log, "failed writing pidfile",
                      base::Errorf("open %s: cannot write", tmp));
    }
  }
  ::chmod(tmp.c_str(), 0644);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    return FailWith(log, "failed writing pidfile", base::New(ec.message()));
  }
  return {};
}

base::Error Run(const base::Context& ctx, const options& o, flags::Start& s) {
  const slog::Logger log = o.logger.value_or(slog::Logger());

  // Signals are only logged here; the caller's context carries the
  // shutdown.
  auto [monitorCtx, stopMonitor] = base::WithCancel(ctx);
  std::thread monitor([c = monitorCtx, log] { platform::MonitorSignals(c, log); });
  struct Join {
    std::function<void()> stop;
    std::thread& t;
    ~Join() {
      stop();
      t.join();
    }
  } joinMonitor{stopMonitor, monitor};

  if (s.AgentPath.empty()) {
    log.Error("flag required but not defined", "flag", "agent-path");
    return base::MakeError<flags::RequiredError>("agent-path");
  }

  struct RemovePID {
    std::string path;
    ~RemovePID() {
      if (!path.empty()) std::filesystem::remove(path);
    }
  } removePID;
  if (!s.PIDFile.empty()) {
    KLEV_TRY(WritePIDFile(log, s.PIDFile));
    removePID.path = s.PIDFile;
  }

  if (base::Error err = endpoint::SetDefaultPath(
          (std::filesystem::path(s.AgentPath) / "certificates").string()))
    return FailWith(log, "failed setting default endpoint path", err);

  environment::Environment env =
      environment::Gather(s.SkipCloud, s.SkipCloud, true, s.TPMDevice, log);

  // The tasks: the first error cancels the rest. Every return from here on
  // cancels the group and joins what was started before the callers close
  // the logger and the log store under it.
  base::TaskGroup group(ctx);
  struct JoinGroup {
    base::TaskGroup& g;
    bool waited = false;
    ~JoinGroup() {
      if (waited) return;
      g.Cancel();
      g.Wait();
    }
  } joinGroup{group};
  base::Context current = group.context();

  const agent::Config noConfigFile;
  if (s.Attester.empty()) {
    auto uri = command::AttesterURI(current, log, &env, s.AttesterURI(), noConfigFile);
    if (!uri.ok()) return FailWith(log, "failed constructing the attester URI", uri.error());
    s.Attester = *uri;
  }
  if (s.KMS.empty()) {
    auto uri = command::KMSURI(current, log, &env, s.AttesterURI(), noConfigFile);
    if (!uri.ok()) return FailWith(log, "failed constructing the KMS URI", uri.error());
    s.KMS = *uri;
  }

  auto broadcaster = std::make_shared<broadcast::Broadcaster>(log, current);
  const std::string permanentIdentifier = attester::PermanentIdentifierFromURI(s.Attester);
  ipcsrv::Dependencies deps;
  deps.default_path = [] { return endpoint::DefaultPath(); };
  auto service = ipcsrv::Service::New(permanentIdentifier, log,
                                      std::make_shared<IPCBroadcaster>(broadcaster), o.logsDB,
                                      std::move(deps));

  if (!s.IPC.empty()) {
    if (base::Error err = localsocket::Cleanup(s.IPC)) {
      log.Error("failed cleaning up existing IPC socket", "addr", s.IPC, "error", err.Message());
      return base::Errorf("failed cleaning up existing IPC socket at %q: %w", s.IPC, err);
    }
    group.Go([service, addr = s.IPC, log](const base::Context& c) -> base::Error {
      base::Error err = service->Serve(c, addr);
      if (err) log.Error("IPC server failed", "error", err.Message());
      return err;
    });

    std::optional<::corvane::BootstrapRequest> request;
    if (s.IPCBootstrap) {
      auto req = service->WaitBootstrap(current);
      if (!req.ok()) return FailWith(log, "failed waiting for bootstrap", req.error());
      request = *req;
    } else if (s.Login) {
      if (s.Team.empty()) {
        log.Error("`team` is required when `login` is provided");
        return base::MakeError<flags::RequiredError>("team");
      }
      if (s.LoginDomain.empty()) {
        log.Error("`login-domain` is required when `login` is provided");
        return base::MakeError<flags::RequiredError>("login-domain");
      }
      return FailWith(log, "failed logging in",
                      base::New("interactive login is not available in this build"));
    }
    if (request) {
      s.IPCBootstrap = false;
      s.Login = false;
      s.Team = request->team();
      s.Token = request->token();
      s.CAURL = request->ca_url();
      s.Fingerprint = request->fingerprint();
      s.APIURL = request->api_url();
      s.AttestationCAURL = request->attestation_ca_url();
      s.AttestationCASlug = request->attestation_ca_slug();
      s.IdentityToken = request->identity_token();
      auto uri = command::AttesterURI(current, log, &env, s.AttesterURI(), noConfigFile);
      if (!uri.ok())
        return FailWith(log, "failed re-constructing the attester KMS URI", uri.error());
      s.Attester = *uri;
      if (s.KMS.empty()) {
        auto kms = command::KMSURI(current, log, &env, s.AttesterURI(), noConfigFile);
        if (!kms.ok()) return FailWith(log, "failed re-constructing the KMS URI", kms.error());
        s.KMS = *kms;
      }
    }
  }

  // The agent's run loop is not part of this build yet, so the boot
  // cannot go further.
  return base::New("the agent's run loop is not available in this build");
}

}  // namespace

Option WithLogger(slog::Logger logger) {
  return [logger = std::move(logger)](options& o) { o.logger = logger; };
}

Option WithLogsDB(memslog::DBPtr db) {
  return [db = std::move(db)](options& o) { o.logsDB = db; };
}

base::Error FromStartFlags(const base::Context& ctx, std::ostream* out, std::vector<Option> opts,
                           flags::Start s) {
  (void)out;
  options o;

  auto tracer = otelware::Tracer(trace::GetTracerProvider(), kTracerName, otelware::kVersion);
  auto [spanCtx, span] = tracer->Start(ctx, "FromStartFlags", {});
  span->SetAttributes({
      trace::String("flags.api-url", s.APIURL),
      trace::String("flags.ca-url", s.CAURL),
      trace::String("flags.certificate", s.Certificate),
      trace::String("flags.fingerprint", s.Fingerprint),
      trace::Bool("flags.login", s.Login),
      trace::String("flags.login-domain", s.LoginDomain),
      trace::String("flags.kms", s.KMS),
      trace::String("flags.ipc", s.IPC),
      trace::String("flags.team", s.Team),
      trace::String("flags.tpm-device", s.TPMDevice),
      trace::String("flags.tpm-storeage-directory", s.TPMStorageDirectory),
  });

  base::Error err;
  try {
    for (const Option& opt : opts) opt(o);
    err = Run(spanCtx, o, s);
  } catch (const std::exception& e) {
    Crashed(o.logger.value_or(slog::Logger()), e.what());
  } catch (...) {
    Crashed(o.logger.value_or(slog::Logger()), "unknown exception");
  }
  otelware::EndSpan(span, &err);
  return err;
}

}  // namespace klev::boot
