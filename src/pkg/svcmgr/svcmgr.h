// The agent's system service: installed, reconfigured, started, stopped and
// removed as a systemd unit, driven over D-Bus. The service "Kestrilon
// Agent" is the unit "kestrilon-agent.service" (unit names take no
// blanks), whose Description is the service name. The unit file lives in a
// unit folder that is a setting (/etc/systemd/system by default) and says
// everything the service needs: start once the network is online, notify
// readiness, three restarts a minute apart on any failure (then the start
// limit leaves it failed), 90 s to stop,
// and an automatic start with multi-user.target.
//
//   auto mgr = svcmgr::NewServiceManager(logger);
//   if (!mgr.ok()) return mgr.error();
//   auto svc = (*mgr)->Add(ctx, svcmgr::GetPlatformServiceName(),
//                          {exe, {"start", "managed"}});
//   (*mgr)->Close(ctx);
//
// Every operation loads the unit, does its work and keeps nothing but the
// connection to the service manager; the manager serialises changes to a
// unit. A Manager may be used from several threads; its operations on one
// unit should not run at once (one start, stop or rewrite at a time).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "slog/slog.h"

namespace klev::svcmgr {

inline const base::Error ErrServiceNotFound = base::New("service not found");
inline const base::Error ErrStatusTimeout = base::New("timeout waiting for status change");
// Offered to callers; the systemd manager never returns it.
inline const base::Error ErrServiceNotEnabled = base::New("service is not enabled");

// "Kestrilon Agent": the service's name, and its unit's Description.
std::string GetPlatformServiceName();

// The unit of a service name: lower case, blanks as "-", ".service"
// appended ("Kestrilon Agent" gives "kestrilon-agent.service"). A name
// that makes no valid unit name (it becomes a file name) is an error.
base::Result<std::string> UnitName(std::string_view service_name);

struct Config {
  std::string Executable;
  std::vector<std::string> Arguments;

  // The executable followed by the arguments.
  std::vector<std::string> Command() const;
};

// The service's state, mapped from the unit's ActiveState.
using State = int;
inline constexpr State kStopped = 0;  // inactive, failed, and anything unknown
inline constexpr State kStartPending = 1;     // activating
inline constexpr State kStopPending = 2;      // deactivating
inline constexpr State kRunning = 3;          // active, reloading
inline constexpr State kContinuePending = 4;  // no systemd counterpart
inline constexpr State kPausePending = 5;     // no systemd counterpart
inline constexpr State kPaused = 6;           // no systemd counterpart
using Status = uint32_t;

State MapActiveState(std::string_view active_state);

class Manager;

// A service as it was when the record was made.
class Service {
 public:
  Service() = default;
  Service(std::shared_ptr<Manager> mgr, std::string name, svcmgr::State state, uint32_t pid,
          svcmgr::Config cfg)
      : mgr_(std::move(mgr)), name_(std::move(name)), state_(state), pid_(pid),
        cfg_(std::move(cfg)) {}

  // Executable is the unit's whole command line, quoted as in the unit
  // file; Arguments is empty.
  const svcmgr::Config& Config() const { return cfg_; }
  svcmgr::State State() const { return state_; }
  svcmgr::Status Status() const { return status_; }
  const std::string& Name() const { return name_; }
  uint32_t PID() const { return pid_; }
  int LastExit() const { return last_exit_; }
  // Update of the manager that made the record.
  base::Error Update(const base::Context& ctx, const svcmgr::Config& config) const;

 private:
  std::shared_ptr<Manager> mgr_;
  std::string name_;
  svcmgr::Status status_ = 0;  // always 0 here
  svcmgr::State state_ = kStopped;
  int last_exit_ = 0;  // not filled here
  uint32_t pid_ = 0;   // the main process, 0 when none runs
  svcmgr::Config cfg_;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Installs or reconfigures the service; either way it is left running.
  virtual base::Result<Service> Add(const base::Context& ctx, std::string_view name,
                                    const Config& config) = 0;
  // Closes the connection to the service manager.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // The installed service, or ErrServiceNotFound.
  virtual base::Result<Service> GetByName(const base::Context& ctx, std::string_view name) = 0;
  // Stops the service when needed, disables it and deletes its unit file.
  virtual base::Error Remove(const base::Context& ctx, std::string_view name) = 0;
  // Starts a stopped service; a service in any other state is left alone.
  virtual base::Error Start(const base::Context& ctx, std::string_view name) = 0;
  // Stops a service that is not stopped.
  virtual base::Error Stop(const base::Context& ctx, std::string_view name) = 0;
  // Rewrites an installed service's unit and restarts it.
  virtual base::Error Update(const base::Context& ctx, const Service& service,
                             const Config& config) = 0;
};

struct Options {
  // Where unit files are written; never from input.
  std::string unit_dir = "/etc/systemd/system";
  // Each wait of a stop (for a pending start to finish, for the stop), and
  // how often the state is read while waiting.
  std::chrono::nanoseconds wait_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  // How long a start job may take to report its result.
  std::chrono::nanoseconds start_limit = std::chrono::seconds(90);
  // Where Update says that it stops the running service; standard output
  // when missing.
  std::ostream* out = nullptr;
};

// Connects to the service manager on the system bus, as any user:
// GetByName only reads. Add, Update, Remove, Start and Stop need root and
// refuse any other process before anything is written ("access denied:
// managing the system service needs root (sudo)", wrapped in the
// operation's words). Failures: "error connecting to service manager: %w".
base::Result<std::shared_ptr<Manager>> NewServiceManager(slog::Logger logger,
                                                         Options options = {});

// An ExecStart= command line: each element quoted by systemd's rules (an
// empty element, or one with a blank, tab, quote, backslash, control
// character or a lone ";", in double quotes with "\"" and "\\" and control
// characters as "\xNN"), "%" as "%%", and in the arguments "$" as "$$".
// The executable must be an absolute path that systemd accepts: no quotes,
// backslashes or control characters; no element may hold a NUL.
base::Result<std::string> ExecStartLine(const std::vector<std::string>& command);

// A command line as the manager keeps a unit's command: quoted as
// ExecStartLine does, with variables and "$$" left as written.
base::Result<std::string> StoredCommandLine(const std::vector<std::string>& command);

// The unit file of the service.
base::Result<std::string> UnitFile(std::string_view name, const Config& config);

}  // namespace klev::svcmgr
