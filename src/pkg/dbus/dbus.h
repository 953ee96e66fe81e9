// The project's client of the systemd manager on the system bus
// (sdbus-c++): the service is a unit, read, started, stopped, enabled and
// reloaded over D-Bus. The bus is the one DBUS_SYSTEM_BUS_ADDRESS names,
// else the machine's system bus.
//
//   auto m = dbus::SystemdManager::Connect();
//   auto path = (*m)->LoadUnit("klev-agent.service");
//   auto wants = (*m)->UnitStrings(*path, "Wants");
//   auto job = (*m)->EnqueueJob("StartUnit", "klev-agent.service", "replace",
//                               [](std::string result) { ... });
//
// On top of it, the unit-reload helper: a SystemBus that, once connected,
// reloads a running service (restarting it when it cannot reload) or starts
// a one-shot one, and reports the job's outcome.
//
//   dbus::SystemBus bus;
//   if (auto err = bus.Connect(ctx)) ...;
//   auto [result, err] = bus.EnsureReloaded(ctx, "nginx.service", "replace");
//
// A manager may be shared between threads: calls are serialised on its one
// connection, whose own thread delivers job results. EnsureReloaded calls on
// one bus may run at once; Connect and Close must not race other calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace sdbus {
class IConnection;
class IProxy;
class Signal;
}  // namespace sdbus

namespace klev::dbus {

// An error reply of a D-Bus call: its error name and message
// ("org.freedesktop.systemd1.NoSuchUnit: Unit x.service not found.").
class CallError final : public base::ErrorValue {
 public:
  CallError(std::string name, std::string message)
      : name_(std::move(name)), message_(std::move(message)) {}
  std::string Message() const override {
    return message_.empty() ? name_ : name_ + ": " + message_;
  }
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }

 private:
  std::string name_;
  std::string message_;
};

inline constexpr std::string_view kSystemdService = "org.freedesktop.systemd1";
inline constexpr std::string_view kManagerPath = "/org/freedesktop/systemd1";
inline constexpr std::string_view kManagerInterface = "org.freedesktop.systemd1.Manager";
inline constexpr std::string_view kUnitInterface = "org.freedesktop.systemd1.Unit";
inline constexpr std::string_view kServiceInterface = "org.freedesktop.systemd1.Service";

struct ManagerOptions {
  // How long one call may take.
  std::chrono::milliseconds timeout = std::chrono::seconds(25);
};

// One entry of Manager.ListUnitsByNames.
struct UnitStatus {
  std::string name;
  std::string description;
  std::string load_state;    // "loaded", "not-found", "masked", ...
  std::string active_state;  // "active", "inactive", "activating", ...
  std::string sub_state;
  std::string unit_path;
};

// One command of a service's ExecStart: the program and its argv (argv[0]
// included, as systemd keeps it).
struct ExecCommand {
  std::string path;
  std::vector<std::string> argv;
};

class SystemdManager {
 public:
  static base::Result<std::shared_ptr<SystemdManager>> Connect(const ManagerOptions& options = {});
  ~SystemdManager();
  SystemdManager(const SystemdManager&) = delete;
  SystemdManager& operator=(const SystemdManager&) = delete;

  // The object path of the unit, loading it when needed (Manager.LoadUnit).
  base::Result<std::string> LoadUnit(std::string_view name);
  // The named units, loaded or not (Manager.ListUnitsByNames).
  base::Result<std::vector<UnitStatus>> ListUnitsByNames(const std::vector<std::string>& names);
  // A property of type "as" of the unit's interface ("Wants", "After").
  base::Result<std::vector<std::string>> UnitStrings(std::string_view unit_path,
                                                     std::string_view property);
  // A property of type "s" of the unit's interface ("LoadState").
  base::Result<std::string> UnitString(std::string_view unit_path, std::string_view property);
  // A property of type "s" of the service interface ("Type").
  base::Result<std::string> ServiceString(std::string_view unit_path, std::string_view property);
  // A property of type "t" or "u" of the interface (kUnitInterface,
  // kServiceInterface): "StartLimitIntervalUSec", "StartLimitBurst".
  base::Result<uint64_t> Uint64(std::string_view unit_path, std::string_view interface,
                                std::string_view property);
  base::Result<uint32_t> Uint32(std::string_view unit_path, std::string_view interface,
                                std::string_view property);
  // The service's main process id, 0 when none runs ("MainPID").
  base::Result<uint32_t> MainPID(std::string_view unit_path);
  // The service's ExecStart commands.
  base::Result<std::vector<ExecCommand>> ExecStart(std::string_view unit_path);

  // Reloads every unit file and drop-in (Manager.Reload).
  base::Error Reload();
  // Enables the unit files by name or path; Manager.EnableUnitFiles with
  // runtime false, force true.
  base::Error EnableUnitFiles(const std::vector<std::string>& files);
  // Manager.DisableUnitFiles with runtime false.
  base::Error DisableUnitFiles(const std::vector<std::string>& files);
  // Sends the signal to the unit's processes; who is "main", "control" or
  // "all" (Manager.KillUnit).
  base::Error KillUnit(std::string_view name, std::string_view who, int32_t signal);

  // Enqueues a stop job (Manager.StopUnit) and returns its object path,
  // without waiting for its result.
  base::Result<std::string> StopUnit(std::string_view name, std::string_view mode);

  // Enqueues a job with the manager's method (StartUnit, StopUnit,
  // ReloadOrTryRestartUnit, ...) for the unit in the mode ("replace") and
  // returns its object path. on_result gets the job's result ("done",
  // "failed", ...) once, on the connection's thread, and must not block;
  // a result that comes before the enqueue returns is kept for it. The
  // manager subscribes to job signals before the first job.
  base::Result<std::string> EnqueueJob(std::string_view method, std::string_view unit,
                                       std::string_view mode,
                                       std::function<void(std::string result)> on_result);
  // Forgets the job's result handler (the caller stopped waiting).
  void ForgetJob(const std::string& job_path);

 private:
  SystemdManager(std::unique_ptr<sdbus::IConnection> conn, ManagerOptions options);
  template <class T>
  base::Result<T> Property(std::string_view unit_path, std::string_view interface,
                           std::string_view property, std::string_view signature);
  base::Error SubscribeLocked();
  void OnJobRemoved(sdbus::Signal& signal);

  std::mutex mu_;  // serialises calls; never taken on the connection's thread
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> manager_;
  ManagerOptions options_;
  bool subscribed_ = false;

  // Job results. Taken after mu_ where both are held, and alone on the
  // connection's thread.
  std::mutex jobs_mu_;
  int enqueues_in_flight_ = 0;
  std::map<std::string, std::string> early_results_;  // while an enqueue is in flight
  std::map<std::string, std::function<void(std::string)>> waiting_;
};

// What EnsureReloaded did.
enum class ReloadOutcome : int {
  kReloaded = 0,  // the reload-or-try-restart job ran; also the value on failures
  kStarted = 1,   // a one-shot service was started
  kInactive = 2,  // the unit was inactive or failed, so the job did not start it
};
inline constexpr ReloadOutcome ReloadOutcomeReloaded = ReloadOutcome::kReloaded;
inline constexpr ReloadOutcome ReloadOutcomeStarted = ReloadOutcome::kStarted;
inline constexpr ReloadOutcome ReloadOutcomeInactive = ReloadOutcome::kInactive;

struct ReloadResult {
  ReloadOutcome Outcome = ReloadOutcome::kReloaded;
  std::string UnitType;     // the service's "Type", empty when unknown
  std::string ActiveState;  // before the job, empty when unknown
  std::string JobResult;    // empty when no job ran or none was reported
};

// One connection to a bus; absent until connected.
class Bus {
 public:
  virtual ~Bus() = default;

  bool Connected() const { return manager_ != nullptr; }
  // Closes the connection; a closed bus may be connected again.
  void Close();
  // Makes the unit pick up new files: starts a one-shot service, else
  // reload-or-try-restarts it, and waits for the job's result or the end of
  // ctx. The result so far comes with any error.
  std::pair<ReloadResult, base::Error> EnsureReloaded(const base::Context& ctx,
                                                      std::string_view unit,
                                                      std::string_view mode);

  // The manager client of a connected bus (nullptr otherwise).
  const std::shared_ptr<SystemdManager>& manager() const { return manager_; }

 protected:
  std::shared_ptr<SystemdManager> manager_;
};

// A Bus on the system bus.
class SystemBus final : public Bus {
 public:
  base::Error Connect(const base::Context& ctx);
};

// Runs one job and waits for its result or the end of ctx: "systemd job
// failed: %w" when it cannot be enqueued, "systemd job failed with status
// %q" for a known failure, "systemd job failed, unknown status %q" for any
// other result but "done", and "systemd job timed out" or "systemd job
// canceled" when ctx ends first. The result text comes with the error.
std::pair<std::string, base::Error> RunJob(const base::Context& ctx, SystemdManager& manager,
                                           std::string_view method, std::string_view unit,
                                           std::string_view mode);

// A context that carries the bus; FromContext reads it back (nullptr when
// none is there).
base::Context NewContext(const base::Context& ctx, std::shared_ptr<SystemBus> bus);
std::shared_ptr<SystemBus> FromContext(const base::Context& ctx);

}  // namespace klev::dbus
