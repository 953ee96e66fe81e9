/*
 * Talks to systemd over the system bus and, on top of that, reloads or starts a unit and waits for
 * the outcome. SystemdManager sends blocking calls one at a time under mu_, while the connection's
 * own thread receives JobRemoved signals. A job's result is matched to its callback by object path
 * through tables under jobs_mu_, whichever of reply and signal is handled first. RunJob turns that
 * callback into a wait bounded by a context, and Bus::EnsureReloaded picks the job from the unit's
 * state and type. Exceptions from sdbus-c++ are turned into error values by Guard.
 */
#include "pkg/dbus/dbus.h"

#include <sdbus-c++/sdbus-c++.h>

#include "base/channel.h"
#include "base/format.h"

namespace klev::dbus {

namespace {

// Keeps the D-Bus error name beside the message, so callers can tell errors apart by type and name
// instead of by text.
base::Error FromSdbus(const sdbus::Error& e) {
  return base::MakeError<CallError>(e.getName(), e.getMessage());
}

// Runs a call, turning what sdbus-c++ throws into an error with the given
// context ("loading unit %q").
template <class F>
base::Error Guard(const std::string& what, F&& call) {
  // sdbus::Error derives from std::exception, so its handler must come first or the error name
  // would be lost. The first case wraps with %w and stays inspectable; the second keeps just the
  // text.
  try {
    call();
    return {};
  } catch (const sdbus::Error& e) {
    return base::Errorf("%s: %w", what, FromSdbus(e));
  } catch (const std::exception& e) {
    return base::Errorf("%s: %s", what, e.what());
  }
}

}  // namespace

base::Result<std::shared_ptr<SystemdManager>> SystemdManager::Connect(
    const ManagerOptions& options) {
  std::shared_ptr<SystemdManager> m;
  // Construction happens inside the guard too, so a failure to create the proxy, register the
  // handler or start the loop also comes back as an error.
  base::Error err = Guard("connecting to the system bus", [&] {
    auto conn = sdbus::createSystemBusConnection();
    m.reset(new SystemdManager(std::move(conn), options));
  });
  if (err) return err;
  return m;
}

SystemdManager::SystemdManager(std::unique_ptr<sdbus::IConnection> conn, ManagerOptions options)
    : conn_(std::move(conn)), options_(options) {
  // The proxy borrows the connection, so conn_ has to outlive manager_.
  manager_ = sdbus::createProxy(*conn_, std::string(kSystemdService), std::string(kManagerPath));
  // The match goes in before any job is enqueued, so no result is missed.
  manager_->registerSignalHandler(std::string(kManagerInterface), "JobRemoved",
                                  [this](sdbus::Signal& s) { OnJobRemoved(s); });
  manager_->finishRegistration();
  // Signals and replies are read on the connection's own thread; calls from
  // other threads wait for their replies there.
  conn_->enterEventLoopAsync();
}

// The signal handler uses this object, so the loop thread is stopped before any member is
// destroyed. An exception leaving a destructor would end the process, hence the catch-all.
SystemdManager::~SystemdManager() {
  try {
    conn_->leaveEventLoop();
  } catch (...) {
  }
}

// Runs on the event loop thread for each job systemd reports as removed, including jobs that other
// programs queued.
void SystemdManager::OnJobRemoved(sdbus::Signal& signal) {
  std::function<void(std::string)> fn;
  std::string result;
  try {
    uint32_t id = 0;
    sdbus::ObjectPath path;
    std::string unit;
    // The order of extraction must follow the signal's signature: job id, job path, unit name,
    // result.
    signal >> id >> path >> unit >> result;
    std::lock_guard lock(jobs_mu_);
    // A known path means EnqueueJob has already stored its callback. An unknown one may belong to
    // a call whose reply is still being handled, so its result is kept while such a call is
    // running; otherwise it is dropped, which stops other programs' jobs from piling up.
    auto it = waiting_.find(path);
    if (it != waiting_.end()) {
      fn = std::move(it->second);
      waiting_.erase(it);
    } else if (enqueues_in_flight_ > 0) {
      early_results_[path] = result;
    }
  } catch (...) {
    return;  // a malformed signal is not ours
  }
  // Called after jobs_mu_ is released, so the callback may use ForgetJob. It still occupies the
  // loop thread: a blocking bus call from here would wait for a reply that this thread has to
  // read.
  if (fn) fn(std::move(result));
}

base::Result<std::string> SystemdManager::LoadUnit(std::string_view name) {
  // mu_ allows one call at a time. The signal handler does not take it, so signals are still
  // handled while a call waits.
  std::lock_guard lock(mu_);
  sdbus::ObjectPath path;
  KLEV_TRY(Guard(base::Sprintf("loading unit %q", name), [&] {
    manager_->callMethod("LoadUnit")
        .onInterface(std::string(kManagerInterface))
        .withTimeout(options_.timeout)
        .withArguments(std::string(name))
        .storeResultsTo(path);
  }));
  return std::string(path);
}

base::Result<std::vector<UnitStatus>> SystemdManager::ListUnitsByNames(
    const std::vector<std::string>& names) {
  // The struct must match the reply's ten columns exactly or extraction fails, even though just
  // six of them are copied out below.
  std::lock_guard lock(mu_);
  using Entry = sdbus::Struct<std::string, std::string, std::string, std::string, std::string,
                              std::string, sdbus::ObjectPath, uint32_t, std::string,
                              sdbus::ObjectPath>;
  std::vector<Entry> entries;
  KLEV_TRY(Guard("listing units", [&] {
    manager_->callMethod("ListUnitsByNames")
        .onInterface(std::string(kManagerInterface))
        .withTimeout(options_.timeout)
        .withArguments(names)
        .storeResultsTo(entries);
  }));
  std::vector<UnitStatus> out;
  out.reserve(entries.size());
  // Column 5 and the three job columns at the end are skipped; column 6 is the unit's object path,
  // which the property readers take.
  for (const auto& e : entries)
    out.push_back({e.get<0>(), e.get<1>(), e.get<2>(), e.get<3>(), e.get<4>(), e.get<6>()});
  return out;
}

// Shared by all the typed property readers. It fetches the property as a variant, then unpacks it
// as T. The signature argument is used for the error text alone, so it must be kept in step with T
// by hand.
template <class T>
base::Result<T> SystemdManager::Property(std::string_view unit_path, std::string_view interface,
                                         std::string_view property, std::string_view signature) {
  std::lock_guard lock(mu_);
  sdbus::Variant value;
  std::string what = base::Sprintf("reading %s of %s", property, unit_path);
  KLEV_TRY(Guard(what, [&] {
    // Properties live on the unit's own object, not on the manager's, so each read makes a
    // short-lived proxy over the shared connection.
    auto unit = sdbus::createProxy(*conn_, std::string(kSystemdService), std::string(unit_path));
    unit->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(options_.timeout)
        .withArguments(std::string(interface), std::string(property))
        .storeResultsTo(value);
  }));
  T out{};
  KLEV_TRY(Guard(what, [&] {
    // Checked first to get a readable message: a 32-bit property asked for as uint64_t reports
    // that the value has type "u", not "t".
    if (!value.containsValueOfType<T>())
      throw std::runtime_error(base::Sprintf("the value has type %q, not %q",
                                             value.peekValueType(), signature));
    out = value.get<T>();
  }));
  return out;
}

base::Result<std::vector<std::string>> SystemdManager::UnitStrings(std::string_view unit_path,
                                                                   std::string_view property) {
  return Property<std::vector<std::string>>(unit_path, kUnitInterface, property, "as");
}

base::Result<std::string> SystemdManager::UnitString(std::string_view unit_path,
                                                     std::string_view property) {
  return Property<std::string>(unit_path, kUnitInterface, property, "s");
}

base::Result<std::string> SystemdManager::ServiceString(std::string_view unit_path,
                                                        std::string_view property) {
  return Property<std::string>(unit_path, kServiceInterface, property, "s");
}

// D-Bus integers are not widened on reading, so the caller has to choose between this and Uint32
// by the property's declared type.
base::Result<uint64_t> SystemdManager::Uint64(std::string_view unit_path,
                                              std::string_view interface,
                                              std::string_view property) {
  return Property<uint64_t>(unit_path, interface, property, "t");
}

base::Result<uint32_t> SystemdManager::Uint32(std::string_view unit_path,
                                              std::string_view interface,
                                              std::string_view property) {
  return Property<uint32_t>(unit_path, interface, property, "u");
}

base::Result<uint32_t> SystemdManager::MainPID(std::string_view unit_path) {
  return Property<uint32_t>(unit_path, kServiceInterface, "MainPID", "u");
}

// Returns one entry per configured command. The struct spells out all ten members of the signature
// because a partial one would not match; the path and the argument list are kept, the timing and
// exit data dropped.
base::Result<std::vector<ExecCommand>> SystemdManager::ExecStart(std::string_view unit_path) {
  using Entry = sdbus::Struct<std::string, std::vector<std::string>, bool, uint64_t, uint64_t,
                              uint64_t, uint64_t, uint32_t, int32_t, int32_t>;
  KLEV_ASSIGN_OR_RETURN(auto entries, Property<std::vector<Entry>>(unit_path, kServiceInterface,
                                                                   "ExecStart",
                                                                   "a(sasbttttuii)"));
  std::vector<ExecCommand> out;
  for (const auto& e : entries) out.push_back({e.get<0>(), e.get<1>()});
  return out;
}

base::Error SystemdManager::Reload() {
  std::lock_guard lock(mu_);
  return Guard("reloading the service manager", [&] {
    // There are no arguments or results, so the message is built by hand and sent with an explicit
    // timeout.
    auto call = manager_->createMethodCall(std::string(kManagerInterface), "Reload");
    manager_->callMethod(call, options_.timeout);
  });
}

// Changes unit file links on disk without starting anything or reloading the manager; Reload is a
// separate call.
base::Error SystemdManager::EnableUnitFiles(const std::vector<std::string>& files) {
  std::lock_guard lock(mu_);
  return Guard("enabling unit files", [&] {
    bool carries_install_info = false;
    // Both results are read to match the reply's signature and then discarded.
    std::vector<sdbus::Struct<std::string, std::string, std::string>> changes;
    manager_->callMethod("EnableUnitFiles")
        .onInterface(std::string(kManagerInterface))
        .withTimeout(options_.timeout)
        .withArguments(files, false, true)
        .storeResultsTo(carries_install_info, changes);
  });
}

base::Error SystemdManager::DisableUnitFiles(const std::vector<std::string>& files) {
  std::lock_guard lock(mu_);
  return Guard("disabling unit files", [&] {
    std::vector<sdbus::Struct<std::string, std::string, std::string>> changes;
    manager_->callMethod("DisableUnitFiles")
        .onInterface(std::string(kManagerInterface))
        .withTimeout(options_.timeout)
        .withArguments(files, false)
        .storeResultsTo(changes);
  });
}

base::Error SystemdManager::KillUnit(std::string_view name, std::string_view who, int32_t signal) {
  std::lock_guard lock(mu_);
  return Guard(base::Sprintf("killing unit %q", name), [&] {
    // With no result to store, the call is sent when the temporary invoker is destroyed at the end
    // of the statement. That is still inside the guard, so a failure is reported.
    manager_->callMethod("KillUnit")
        .onInterface(std::string(kManagerInterface))
        .withTimeout(options_.timeout)
        .withArguments(std::string(name), std::string(who), signal);
  });
}

// Returns once the stop job is queued, not once the unit has stopped. No callback is registered,
// so the job's result is not delivered to the caller.
base::Result<std::string> SystemdManager::StopUnit(std::string_view name, std::string_view mode) {
  std::lock_guard lock(mu_);
  sdbus::ObjectPath path;
  KLEV_TRY(Guard(base::Sprintf("stopping unit %q", name), [&] {
    manager_->callMethod("StopUnit")
        .onInterface(std::string(kManagerInterface))
        .withTimeout(options_.timeout)
        .withArguments(std::string(name), std::string(mode))
        .storeResultsTo(path);
  }));
  return std::string(path);
}

// The caller must hold mu_, which protects subscribed_. The flag is set after the call succeeds,
// so a failed attempt is repeated by the next job.
base::Error SystemdManager::SubscribeLocked() {
  if (subscribed_) return {};
  KLEV_TRY(Guard("subscribing to the service manager", [&] {
    auto call = manager_->createMethodCall(std::string(kManagerInterface), "Subscribe");
    manager_->callMethod(call, options_.timeout);
  }));
  subscribed_ = true;
  return {};
}

// Queues a job through the named manager method and returns its object path. On success on_result
// gets the job's result once, unless ForgetJob removes it first; on an error it is not called at
// all.
base::Result<std::string> SystemdManager::EnqueueJob(
    std::string_view method, std::string_view unit, std::string_view mode,
    std::function<void(std::string result)> on_result) {
  std::lock_guard lock(mu_);
  KLEV_TRY(SubscribeLocked());
  {
    std::lock_guard jobs(jobs_mu_);
    // Raised before the call goes out, so a JobRemoved signal that overtakes the reply is saved by
    // OnJobRemoved instead of dropped.
    ++enqueues_in_flight_;
  }
  sdbus::ObjectPath path;
  base::Error err = Guard(base::Sprintf("%s %q", method, unit), [&] {
    manager_->callMethod(std::string(method))
        .onInterface(std::string(kManagerInterface))
        .withTimeout(options_.timeout)
        .withArguments(std::string(unit), std::string(mode))
        .storeResultsTo(path);
  });
  std::optional<std::string> early;
  {
    // Checking for an early result and storing the callback happen under one lock. If job 42 is
    // already finished, its result is in early_results_; if not, the callback is in waiting_
    // before the handler can look. A gap between the two steps could lose the result.
    std::lock_guard jobs(jobs_mu_);
    --enqueues_in_flight_;
    if (!err) {
      auto it = early_results_.find(path);
      if (it != early_results_.end()) {
        early = std::move(it->second);
        early_results_.erase(it);
      } else {
        waiting_[path] = std::move(on_result);
      }
    }
    // With no call in progress, the remaining early results belong to jobs nobody here asked
    // about.
    if (enqueues_in_flight_ == 0) early_results_.clear();
  }
  if (err) return err;
  // Runs on the calling thread with mu_ still held, so the callback must not call a manager method
  // that takes mu_. The callback was not moved from on this path.
  if (early) on_result(std::move(*early));
  return std::string(path);
}

// Drops the callback and leaves the job itself running in systemd. An unknown or already finished
// path does nothing.
void SystemdManager::ForgetJob(const std::string& job_path) {
  std::lock_guard jobs(jobs_mu_);
  waiting_.erase(job_path);
}

// --- the unit-reload helper -------------------------------------------------

std::pair<std::string, base::Error> RunJob(const base::Context& ctx, SystemdManager& manager,
                                           std::string_view method, std::string_view unit,
                                           std::string_view mode) {
  // The one-slot buffer lets the callback deliver without blocking the loop thread, even before
  // Receive starts. It is shared because the callback may still exist after this function has
  // returned.
  auto results = std::make_shared<base::Channel<std::string>>(1);
  auto job = manager.EnqueueJob(method, unit, mode,
                                [results](std::string r) { results->TrySend(std::move(r)); });
  if (!job.ok()) return {"", base::Errorf("systemd job failed: %w", job.error())};
  auto result = results->Receive(ctx);
  if (!result.ok()) {
    // Without this the callback would stay in waiting_ until the job ended. A signal that is
    // already being handled still finds its channel alive.
    manager.ForgetJob(*job);
    if (base::Is(ctx.Err(), base::DeadlineExceeded))
      return {"", base::New("systemd job timed out")};
    return {"", base::New("systemd job canceled")};
  }
  const std::string& r = *result;
  if (r == "done") return {r, {}};
  // These are the failure results known here. The result string is returned next to the error so
  // the caller can report both.
  if (r == "failed" || r == "skipped" || r == "timeout" || r == "canceled" || r == "dependency")
    return {r, base::Errorf("systemd job failed with status %q", r)};
  return {r, base::Errorf("systemd job failed, unknown status %q", r)};
}

// Drops this object's reference; a call that copied the pointer keeps the manager alive until it
// finishes.
void Bus::Close() { manager_.reset(); }

// Brings a changed unit into effect and waits for the job. Both return values matter: on an error
// the result still carries whatever was learned before it.
std::pair<ReloadResult, base::Error> Bus::EnsureReloaded(const base::Context& ctx,
                                                         std::string_view unit,
                                                         std::string_view mode) {
  ReloadResult result;
  if (!manager_) return {result, base::New("systemd bus is not connected")};
  std::shared_ptr<SystemdManager> m = manager_;

  // Failures of these two queries leave the fields empty.
  std::string active_state, load_state, unit_path, unit_type;
  // The state is read before any job is queued, because the outcome further down depends on how
  // the unit was at the start.
  if (auto units = m->ListUnitsByNames({std::string(unit)}); units.ok() && !units->empty()) {
    active_state = (*units)[0].active_state;
    load_state = (*units)[0].load_state;
    unit_path = (*units)[0].unit_path;
  }
  if (!unit_path.empty())
    if (auto type = m->ServiceString(unit_path, "Type"); type.ok()) unit_type = *type;
  // Filled in before the checks below, so refusals for masked or missing units carry them too.
  result.UnitType = unit_type;
  result.ActiveState = active_state;

  if (load_state == "masked")
    return {result, base::Errorf("systemd unit %q is masked", unit)};
  if (load_state == "not-found")
    return {result, base::Errorf("systemd unit %q not found", unit)};

  // A oneshot unit runs to completion and has no lasting process to reload, so it is started
  // instead. The outcome is set before the job runs and therefore stays kStarted even when an
  // error is returned.
  if (unit_type == "oneshot") {
    result.Outcome = ReloadOutcome::kStarted;
    auto [job_result, err] = RunJob(ctx, *m, "StartUnit", unit, mode);
    result.JobResult = job_result;
    return {result, err};
  }
  // This method reloads a unit that supports it, restarts a running one that does not, and leaves
  // a stopped one stopped.
  auto [job_result, err] = RunJob(ctx, *m, "ReloadOrTryRestartUnit", unit, mode);
  result.JobResult = job_result;
  // For a stopped unit the job can still end as "done" without doing anything, so the earlier
  // state is what tells the two apart. A unit that was "active" keeps the default outcome.
  if (!err && (active_state == "inactive" || active_state == "failed"))
    result.Outcome = ReloadOutcome::kInactive;
  return {result, err};
}

// Uses the default manager options, including the call timeout. Until this succeeds,
// EnsureReloaded on a new bus reports that it is not connected.
base::Error SystemBus::Connect(const base::Context&) {
  KLEV_ASSIGN_OR_RETURN(manager_, SystemdManager::Connect());
  return {};
}

namespace {
// Lookups go through this one key object, and the unnamed namespace keeps it out of reach of other
// source files.
const base::ContextKey<std::shared_ptr<SystemBus>> kBusKey{"dbus.systemBus"};
}  // namespace

// The context shares ownership, so the bus lives at least as long as the contexts that carry it.
base::Context NewContext(const base::Context& ctx, std::shared_ptr<SystemBus> bus) {
  return base::WithValue(ctx, kBusKey, std::move(bus));
}

// Gives null when no bus was attached, so callers must check before use.
std::shared_ptr<SystemBus> FromContext(const base::Context& ctx) {
  const auto* bus = ctx.Value(kBusKey);
  return bus ? *bus : nullptr;
}

}  // namespace klev::dbus
