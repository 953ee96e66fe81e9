/*
 * Builds the svc command, whose subcommands install, uninstall, start and stop the agent as a
 * system service. The options go into one constant Anchor that the subcommands share, and each
 * runner calls the Anchor method it was built with. A method connects to the service manager, does
 * its work, closes the manager and only then reports the outcome. Failures pass through one
 * helper, so the log and the returned error use the same words. Install and uninstall also keep a
 * PKCS#11 module file in step with the service, and touch it only after the manager has succeeded.
 */
#include "internal/cli/internal/command/svc/svc.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/platform/platform.h"
#include "pkg/pkcs11uri/pkcs11uri.h"
#include "vistrolix/logware/logware.h"

namespace klev::svc {
namespace {

using command::Command;

// The path of the running program, read from the kernel's link and so independent of how the
// program was called.
base::Result<std::string> RunningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::PathErr("readlink", "/proc/self/exe", errno);
  // readlink cuts a long path without an error and adds no terminator, so a full buffer may hold
  // only part of the path. With a PATH_MAX of 4096, a result of 4095 bytes is accepted and one of
  // 4096 refused.
  if (static_cast<size_t>(n) >= sizeof buf)
    return base::PathErr("readlink", "/proc/self/exe", ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

// What the four subcommands share.
struct Anchor {
  // An unset logger, executable, state folder or PKCS#11 socket is replaced by the system's own
  // value where it is used.
  Options options;

  slog::Logger Logger() const { return options.logger ? options.logger : logware::Logger(); }

  // Logs the failure and returns it wrapped in the same words.
  static base::Error Fail(const base::Context& ctx, const slog::Logger& log, std::string_view what,
                          const base::Error& err) {
    log.ErrorContext(ctx, what, logware::Error(err));
    return base::Errorf("%s: %w", what, err);
  }

  // The caller must close the manager it gets, on its failure paths too. When this fails there is
  // nothing to close, so callers return at once.
  base::Result<std::shared_ptr<svcmgr::Manager>> Connect(const base::Context& ctx,
                                                         const slog::Logger& log) const {
    auto mgr = svcmgr::NewServiceManager(log, options.manager);
    if (!mgr.ok()) return Fail(ctx, log, "failed initializing service manager", mgr.error());
    return mgr;
  }

  // Earlier versions elsewhere started the agent from a per-user task.
  static void RemoveLegacyTask(const base::Context& ctx, const slog::Logger& log) {
    // The result tells whether there was a task to remove. A failure is only a warning and does
    // not stop the install or uninstall that called this.
    auto removed = platform::RemoveLegacyUserTask(ctx);
    if (!removed.ok())
      log.WarnContext(ctx, "failed removing the legacy per-user task",
                      logware::Error(removed.error()));
    else if (*removed)
      log.InfoContext(ctx, "removed the legacy per-user task");
  }

  // Shared by the writing and the removal of the file, so both mean the same path.
  std::string ModulePath() const {
    return (std::filesystem::path(options.pkcs11_module_dir) / pkcs11uri::kModuleFileName).string();
  }

  // The p11-kit module file that leads PKCS#11 applications run by root
  // (NetworkManager's supplicant among them) to the service's token.
  base::Error InstallModule() const {
    // The default of the "pkcs11" flag, which the service's command line
    // leaves as it is, as the service resolves it: as root, without the
    // XDG_RUNTIME_DIR that a root login may have and systemd does not give
    // a system service.
    std::string socket = options.pkcs11_socket;
    if (socket.empty())
      socket = platform::Folders::Resolve({.getenv = {}, .uid = 0, .euid = 0}).RunDir() +
               "/klev-agent-pkcs11.sock";
    // The text is made before the disk is touched, so a socket it cannot express leaves no folder
    // behind.
    KLEV_ASSIGN_OR_RETURN(std::string text, pkcs11uri::ModuleFile(socket));
    std::error_code ec;
    std::filesystem::create_directories(options.pkcs11_module_dir, ec);
    if (ec) return base::PathErr("mkdir", options.pkcs11_module_dir, ec.value());
    return base::WriteFileAtomic(ModulePath(), text, 0644);
  }

  // A file that is already gone counts as removed, so this can be repeated. The folder stays, as
  // other modules may live in it.
  base::Error RemoveModule() const {
    if (::unlink(ModulePath().c_str()) != 0 && errno != ENOENT)
      return base::PathErr("remove", ModulePath(), errno);
    return {};
  }

  // The service, logged as not installed when the manager has none.
  static base::Result<svcmgr::Service> Lookup(const base::Context& ctx, const slog::Logger& log,
                                              svcmgr::Manager& mgr) {
    auto svc = mgr.GetByName(ctx, svcmgr::GetPlatformServiceName());
    if (svc.ok()) return svc;
    // A missing service gets this plain line in the log first, and is then still logged and
    // returned as a failure.
    if (base::Is(svc.error(), svcmgr::ErrServiceNotFound))
      log.InfoContext(ctx, "the agent service is not installed on this system");
    return Fail(ctx, log, "failed to lookup agent service", svc.error());
  }

  // The executable path is settled first, so a failure there leaves the system unchanged. The
  // legacy task goes next, before the service that takes its place is added.
  base::Error Install(Command& cmd) const {
    const base::Context& ctx = cmd.Context();
    slog::Logger log = Logger();
    log.InfoContext(ctx, "installing the system service ...");
    auto exe = options.executable ? options.executable() : RunningExecutable();
    if (!exe.ok()) return Fail(ctx, log, "failed retrieving executable path", exe.error());
    RemoveLegacyTask(ctx, log);
    KLEV_ASSIGN_OR_RETURN(auto mgr, Connect(ctx, log));
    std::string state_dir = options.state_dir.empty() ? platform::StateDir() : options.state_dir;
    // The service runs this same executable as "start managed", with its logs in the folder "logs"
    // under the state folder.
    svcmgr::Config config{*exe, {"start", "managed", "--log-dir", state_dir + "/logs"}};
    auto svc = mgr->Add(ctx, svcmgr::GetPlatformServiceName(), config);
    // Closed before the result is looked at, so success and failure share one call.
    mgr->Close(ctx);
    if (!svc.ok()) return Fail(ctx, log, "failed installing the service", svc.error());
    // The service is registered by now and stays so if the module file cannot be written; the
    // command then returns the error.
    if (base::Error err = InstallModule())
      return Fail(ctx, log, "failed installing the PKCS#11 module file", err);
    log.InfoContext(ctx, "service installed");
    return {};
  }

  base::Error Uninstall(Command& cmd) const {
    const base::Context& ctx = cmd.Context();
    slog::Logger log = Logger();
    log.InfoContext(ctx, "uninstalling the kestrilon agent system service ...");
    RemoveLegacyTask(ctx, log);
    KLEV_ASSIGN_OR_RETURN(auto mgr, Connect(ctx, log));
    base::Error err = mgr->Remove(ctx, svcmgr::GetPlatformServiceName());
    mgr->Close(ctx);
    // Returning here keeps the module file while the service may still be there to serve its
    // socket.
    if (err) return Fail(ctx, log, "failed uninstalling service", err);
    if (base::Error err = RemoveModule())
      return Fail(ctx, log, "failed removing the PKCS#11 module file", err);
    log.InfoContext(ctx, "service uninstalled");
    return {};
  }

  base::Error Start(Command& cmd) const {
    const base::Context& ctx = cmd.Context();
    slog::Logger log = Logger();
    log.InfoContext(ctx, "starting agent service...");
    KLEV_ASSIGN_OR_RETURN(auto mgr, Connect(ctx, log));
    // The body is a lambda because the macro and the early returns leave only the lambda, so the
    // manager is closed once on whatever path was taken.
    base::Error err = [&]() -> base::Error {
      KLEV_ASSIGN_OR_RETURN(svcmgr::Service svc, Lookup(ctx, log, *mgr));
      // Any state other than stopped counts as running, one still starting up included, and the
      // command succeeds without asking for a start.
      if (svc.State() != svcmgr::kStopped) {
        log.InfoContext(ctx, "the agent service is running already");
        return {};
      }
      if (base::Error err = mgr->Start(ctx, svcmgr::GetPlatformServiceName()))
        return Fail(ctx, log, "failed to start agent service", err);
      log.InfoContext(ctx, "done");
      return {};
    }();
    mgr->Close(ctx);
    return err;
  }

  base::Error Stop(Command& cmd) const {
    const base::Context& ctx = cmd.Context();
    slog::Logger log = Logger();
    log.InfoContext(ctx, "stopping agent service...");
    KLEV_ASSIGN_OR_RETURN(auto mgr, Connect(ctx, log));
    base::Error err = [&]() -> base::Error {
      // Only checks that the service exists, so that a missing one is reported as such. Unlike
      // Start, this does not look at the state and passes the request on to the manager.
      KLEV_TRY(Lookup(ctx, log, *mgr));
      if (base::Error err = mgr->Stop(ctx, svcmgr::GetPlatformServiceName()))
        return Fail(ctx, log, "failed stopping agent service", err);
      log.InfoContext(ctx, "done");
      return {};
    }();
    mgr->Close(ctx);
    return err;
  }
};

// Turns an Anchor method into a subcommand. The runner holds its own shared pointer, so the
// options live as long as any of the commands, well past the return of New.
std::unique_ptr<Command> Sub(std::shared_ptr<const Anchor> anchor, std::string use,
                             std::string short_desc, std::string long_desc,
                             base::Error (Anchor::*body)(Command&) const) {
  auto cmd = command::New(
      std::move(use), std::move(short_desc), std::move(long_desc),
      command::WrapRunner(
          [anchor, body](Command& c, const std::vector<std::string>&) {
            return ((*anchor).*body)(c);
          },
          {command::Trace}));
  // Extra words on the command line are accepted, and the runner drops them.
  cmd->args = command::ArbitraryArgs();
  return cmd;
}

}  // namespace

std::unique_ptr<Command> New() { return New(Options{}); }

std::unique_ptr<Command> New(Options options) {
  // Constant and shared: the subcommands see the same options, and none of them can change what
  // another one sees.
  auto anchor = std::make_shared<const Anchor>(Anchor{std::move(options)});
  auto svc = command::New("svc", "Manages the agent service", "Manages the agent service.");
  svc->AddCommand(Sub(anchor, "install", "Install the agent services",
                      "Install the agent services.", &Anchor::Install));
  svc->AddCommand(Sub(anchor, "uninstall", "Uninstall the agent service",
                      "Uninstall the agent service.", &Anchor::Uninstall));
  svc->AddCommand(Sub(anchor, "start", "Starts the agent service", "Starts the agent service.",
                      &Anchor::Start));
  svc->AddCommand(Sub(anchor, "stop", "Stops the agent service", "Stops the agent service.",
                      &Anchor::Stop));
  return svc;
}

}  // namespace klev::svc
