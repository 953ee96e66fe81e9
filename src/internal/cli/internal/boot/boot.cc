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
#include "internal/platform/signals.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/environment/sysinfo.h"
#include "trace/trace.h"
#include "vistrolix/otelware/otelware.h"

namespace klev::boot {
namespace {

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
  (void)env;

  // The agent core (its start context, the agent and its run loop) is not
  // part of this build yet, so the boot cannot go further.
  return base::New("the agent core is not available in this build");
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
