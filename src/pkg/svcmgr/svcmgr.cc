/*
 * Turns a service name and a command line into a systemd unit file and drives that unit over
 * D-Bus. The first half is plain text work: unit name, quoting and unit body. The second half is a
 * Manager whose changing operations check for root, load the unit with Open, read its state with
 * Query, and then write, start, stop or kill it. The one thing that changes in a manager is its
 * connection, guarded by a mutex and dropped by Close, after which operations fail. A rewritten
 * unit file has to be followed by a Reload before the start, and a stop is confirmed by polling
 * ActiveState.
 */
#include "pkg/svcmgr/svcmgr.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/hex.h"
#include "internal/platform/svctrigger/svctrigger.h"
#include "pkg/dbus/dbus.h"

namespace klev::svcmgr {

std::string GetPlatformServiceName() { return "Kestrilon Agent"; }

// Lowers only A to Z and turns each blank into "-"; other bytes go through unchanged and are left
// for IsValidUnitName to judge. Different names can therefore share one unit: "Kestrilon Agent"
// and "kestrilon-agent" both give "kestrilon-agent.service".
base::Result<std::string> UnitName(std::string_view service_name) {
  std::string unit;
  for (char c : service_name) {
    if (c == ' ')
      unit += '-';
    else if (c >= 'A' && c <= 'Z')
      unit += static_cast<char>(c - 'A' + 'a');
    else
      unit += c;
  }
  unit += ".service";
  // Emptiness is tested on the name, because the unit already holds at least ".service" here. The
  // validity check runs on the full string, suffix included, since that is what becomes the file
  // name.
  if (service_name.empty() || !svctrigger::IsValidUnitName(unit))
    return base::Errorf("service name %q makes no valid unit name", service_name);
  return unit;
}

// The executable takes the first place even when it is empty, so that CommandLine can refuse it
// there instead of taking the first argument for the program.
std::vector<std::string> Config::Command() const {
  std::vector<std::string> out{Executable};
  out.insert(out.end(), Arguments.begin(), Arguments.end());
  return out;
}

// "failed" falls through to kStopped, so Start sends a start for a failed unit and Update skips
// the stop. "reloading" counts as running, so a unit in that state is stopped before it is started
// again.
State MapActiveState(std::string_view s) {
  if (s == "active" || s == "reloading") return kRunning;
  if (s == "activating") return kStartPending;
  if (s == "deactivating") return kStopPending;
  return kStopped;
}

base::Error Service::Update(const base::Context& ctx, const svcmgr::Config& config) const {
  // A default-constructed record has no manager. Otherwise the shared pointer keeps the manager
  // alive as long as the record, though a closed manager still answers with an error.
  if (!mgr_) return base::New("the service record has no manager");
  return mgr_->Update(ctx, *this, config);
}

// --- the unit file ----------------------------------------------------------

namespace {

// The parameter is unsigned so that UTF-8 bytes from 0x80 up count as text; as a signed char they
// would be negative and pass for control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One element of a command line; systemd resolves "%%" everywhere, and
// "$$" only in the arguments when it runs them (the executable is taken
// literally). dollars: double "$" (a literal argument; not one as the
// manager stores it, with its variables unexpanded).
std::string QuoteElement(std::string_view element, bool dollars) {
  // Without quotes an empty element would vanish from the line, and a lone ";" would separate two
  // commands.
  bool quote = element.empty() || element == ";";
  // The whole element is scanned before anything is written, because the opening quote comes first
  // in the output.
  for (unsigned char c : element)
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || IsControl(c)) quote = true;
  std::string out;
  if (quote) out += '"';
  for (unsigned char c : element) {
    // "%" is doubled inside and outside quotes alike. With dollars set, the argument 100% "$5"
    // comes out as "100%% \"$$5\"", outer quotes included.
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && dollars) {
      // Left single, the "$" would start a variable when systemd runs the command, so a literal
      // $HOME has to be written as $$HOME.
      out += "$$";
    } else if (quote && (c == '"' || c == '\\')) {
      // A single quote needs no escape between double quotes: it's becomes "it's".
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsControl(c)) {
      // The scan above has already turned quoting on for such a character, so this escape stands
      // between quotes. A tab becomes \x09.
      out += "\\x";
      base::AppendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (quote) out += '"';
  return out;
}

// A line value of the unit file: one line, "%" resolved by systemd.
base::Result<std::string> LineValue(std::string_view what, std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    // A line break here would end the directive, and the rest of the value would be read as
    // further lines of the unit. Control characters are therefore refused, not escaped.
    if (IsControl(c)) return base::Errorf("%s %q holds a control character", what, value);
    if (c == '%')
      out += "%%";
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Checks the executable more strictly than the arguments, then joins the quoted elements with
// single blanks. For {"/opt/100%/a$b", "$HOME"} the result is /opt/100%%/a$b $$HOME with dollars
// set and /opt/100%%/a$b $HOME without.
base::Result<std::string> CommandLine(const std::vector<std::string>& command, bool dollars) {
  if (command.empty() || command[0].empty()) return base::New("no executable to run");
  const std::string& exe = command[0];
  if (exe[0] != '/') return base::Errorf("executable path %q is not absolute", exe);
  // Blanks, "%" and "$" are allowed in the path, as QuoteElement can express them.
  for (unsigned char c : exe)
    if (c == '"' || c == '\'' || c == '\\' || IsControl(c))
      return base::Errorf("executable path %q holds characters a systemd unit cannot name", exe);
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    // Other control characters can be escaped, but a process receives its arguments as
    // NUL-terminated strings, so a NUL could not reach it. For the executable the check above has
    // already caught it.
    if (command[i].find('\0') != std::string::npos)
      return base::Errorf("argument %q holds a NUL character", command[i]);
    if (i) line += ' ';
    // Element 0 never gets its "$" doubled, since systemd takes the path literally and a second
    // "$" would name another file.
    line += QuoteElement(command[i], dollars && i > 0);
  }
  return line;
}

}  // namespace

// For a command that is about to be written, whose arguments are meant literally.
base::Result<std::string> ExecStartLine(const std::vector<std::string>& command) {
  return CommandLine(command, true);
}

// For a command read back from systemd. An argument $HOME is written as $$HOME and comes back in
// that form; doubling again would give $$$$HOME, whereas this returns the same text as in the unit
// file.
base::Result<std::string> StoredCommandLine(const std::vector<std::string>& command) {
  return CommandLine(command, false);
}

// Fails before any text is built when the name or the command cannot be expressed, so a caller
// never gets half a unit.
base::Result<std::string> UnitFile(std::string_view name, const Config& config) {
  KLEV_ASSIGN_OR_RETURN(std::string description, LineValue("service name", name));
  KLEV_ASSIGN_OR_RETURN(std::string exec, ExecStartLine(config.Command()));
  // Type=notify keeps the start job open until the service reports readiness, so the result
  // StartUnit waits for covers the start-up too. After only orders the units; Wants is what pulls
  // network-online.target in. TimeoutStopSec exceeds the default wait_limit of 10 s, so a stop
  // made through this manager reaches its own SIGKILL before systemd's timeout.
  return base::Sprintf(
      "[Unit]\n"
      "Description=%s\n"
      // Started once the machine has its network, that is its first address.
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      // The first start and three restarts a minute apart fit in five
      // minutes; a service that fails at all four stays failed. (An
      // interval of one minute would hold only one start a minute apart,
      // so the limit would never trip.)
      "StartLimitIntervalSec=300\n"
      "StartLimitBurst=4\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=%s\n"
      // Any failure, a clean exit with an error code included.
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "TimeoutStopSec=90\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      description, exec);
}

// --- the manager --------------------------------------------------------------

namespace {

// Has to be owned by a shared_ptr, because GetByName puts shared_from_this() into each record it
// returns; on an object owned otherwise that call throws.
class SystemdServiceManager final : public Manager,
                                    public std::enable_shared_from_this<SystemdServiceManager> {
 public:
  SystemdServiceManager(slog::Logger logger, Options options,
                        std::shared_ptr<dbus::SystemdManager> conn)
      : logger_(std::move(logger)), options_(std::move(options)), conn_(std::move(conn)) {}

  base::Result<Service> Add(const base::Context& ctx, std::string_view name,
                            const Config& config) override;
  base::Error Close(const base::Context& ctx) override;
  base::Result<Service> GetByName(const base::Context& ctx, std::string_view name) override;
  base::Error Remove(const base::Context& ctx, std::string_view name) override;
  base::Error Start(const base::Context& ctx, std::string_view name) override;
  base::Error Stop(const base::Context& ctx, std::string_view name) override;
  base::Error Update(const base::Context& ctx, const Service& service,
                     const Config& config) override;

 private:
  // A loaded unit.
  struct Unit {
    // Names the unit for jobs, enabling and killing, and is also its file name in unit_dir.
    std::string name;
    // The D-Bus object path from LoadUnit, needed to read properties; not the path of the unit
    // file, which UnitPath builds. It stays empty for a unit that Add is about to create.
    std::string path;
  };

  base::Result<std::shared_ptr<dbus::SystemdManager>> Connection() const;
  // Loads the unit of the service; ErrServiceNotFound when systemd knows no
  // such unit.
  base::Result<Unit> Open(std::string_view name) const;
  base::Result<State> Query(const Unit& unit) const;
  base::Error WriteUnit(std::string_view name, const Unit& unit, const Config& config) const;
  base::Error StartUnit(const base::Context& ctx, const Unit& unit) const;
  base::Error StopServiceOrKill(const base::Context& ctx, const Unit& unit,
                                std::chrono::nanoseconds limit) const;
  base::Error WaitWhileStartPending(const base::Context& ctx, const Unit& unit,
                                    std::chrono::nanoseconds limit) const;
  base::Error WaitForServiceStatus(const base::Context& ctx, const Unit& unit, State wanted,
                                   std::chrono::nanoseconds limit) const;
  // Built from the setting, not from where systemd found the unit, so unit_dir has to be a folder
  // that systemd searches.
  std::string UnitPath(const Unit& unit) const { return options_.unit_dir + "/" + unit.name; }

  slog::Logger logger_;  // nothing logs; kept for the callers' records
  Options options_;
  // Guards conn_ alone and is not held during D-Bus calls, so it does not keep two operations on
  // one unit apart. Mutable because Connection is const.
  mutable std::mutex mu_;
  std::shared_ptr<dbus::SystemdManager> conn_;  // empty once closed
};

// Reading a unit's state needs no privileges; changing the system service
// does, and is refused before anything is written or asked of systemd.
base::Error NeedRoot() {
  // An empty Error means success and tests false, which is what the "if (base::Error err = ...)"
  // checks below rely on.
  if (::geteuid() == 0) return {};
  return base::New("access denied: managing the system service needs root (sudo)");
}

base::Result<std::shared_ptr<dbus::SystemdManager>> SystemdServiceManager::Connection() const {
  std::lock_guard lock(mu_);
  if (!conn_) return base::New("the service manager connection is closed");
  // The caller gets its own shared reference, so a Close on another thread does not destroy the
  // connection in the middle of a call.
  return conn_;
}

base::Result<SystemdServiceManager::Unit> SystemdServiceManager::Open(
    std::string_view name) const {
  KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
  KLEV_ASSIGN_OR_RETURN(std::string unit, UnitName(name));
  KLEV_ASSIGN_OR_RETURN(std::string path, conn->LoadUnit(unit));
  // systemd answers LoadUnit with an object even when no unit file exists, so only LoadState tells
  // whether the service is installed. Load states other than "not-found" pass as installed.
  KLEV_ASSIGN_OR_RETURN(std::string load_state, conn->UnitString(path, "LoadState"));
  if (load_state == "not-found") return ErrServiceNotFound;
  return Unit{unit, path};
}

base::Result<State> SystemdServiceManager::Query(const Unit& unit) const {
  KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
  KLEV_ASSIGN_OR_RETURN(std::string active, conn->UnitString(unit.path, "ActiveState"));
  return MapActiveState(active);
}

// Builds the text before touching the disk, so a config that cannot be expressed leaves the
// installed unit as it was. The name serves only for the Description; the file is chosen by the
// unit.
base::Error SystemdServiceManager::WriteUnit(std::string_view name, const Unit& unit,
                                             const Config& config) const {
  KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
  KLEV_ASSIGN_OR_RETURN(std::string text, UnitFile(name, config));
  KLEV_TRY(base::WriteFileAtomic(UnitPath(unit), text, 0644));
  // systemd works from the unit it has parsed, so without the reload a start would still use the
  // old command.
  return conn->Reload();
}

// Waits for the job's result, unlike the stop, and so reports a service that fails while starting.
// The wait ends after start_limit or with the caller's context, whichever comes first. "replace"
// lets the job displace a conflicting one in the queue.
base::Error SystemdServiceManager::StartUnit(const base::Context& ctx, const Unit& unit) const {
  KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
  auto [limited, cancel] = base::WithTimeout(ctx, options_.start_limit);
  auto [result, err] = dbus::RunJob(limited, *conn, "StartUnit", unit.name, "replace");
  cancel();
  return err;
}

base::Result<Service> SystemdServiceManager::GetByName(const base::Context&,
                                                       std::string_view name) {
  auto unit = Open(name);
  if (!unit.ok()) {
    // Returned without a prefix, so callers see exactly ErrServiceNotFound; other failures get the
    // operation's words around them.
    if (base::Is(unit.error(), ErrServiceNotFound)) return ErrServiceNotFound;
    return base::Errorf("failed opening service: %w", unit.error());
  }
  KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
  auto exec = conn->ExecStart(unit->path);
  if (!exec.ok()) return base::Errorf("failed retrieving service config: %w", exec.error());
  Config cfg;
  // A unit without a command leaves Executable empty; of several commands only the first is
  // reported.
  if (!exec->empty()) {
    const dbus::ExecCommand& first = exec->front();
    std::vector<std::string> argv = first.argv;
    // Guarantees the slot that the next line overwrites.
    if (argv.empty()) argv.push_back(first.path);
    argv[0] = first.path;  // systemd runs the path; argv[0] is only its name
    // The stored arguments keep their variables and "$$" as written.
    auto line = CommandLine(argv, false);
    if (!line.ok()) return base::Errorf("failed retrieving service config: %w", line.error());
    // The whole quoted line goes into one string, so this Config is for display and comparison.
    // Handed back to Add or Update, "/usr/bin/klev-agent start managed" would be quoted as a
    // single path with blanks.
    cfg.Executable = *line;
  }
  auto state = Query(*unit);
  if (!state.ok()) return base::Errorf("failed retrieving service status: %w", state.error());
  // State and pid come from separate reads, so a service that changes in between can show a pair
  // that never held at one moment.
  auto pid = conn->MainPID(unit->path);
  if (!pid.ok()) return base::Errorf("failed retrieving service status: %w", pid.error());
  return Service(shared_from_this(), std::string(name), *state, *pid, std::move(cfg));
}

base::Result<Service> SystemdServiceManager::Add(const base::Context& ctx, std::string_view name,
                                                 const Config& config) {
  if (base::Error err = NeedRoot()) return base::Errorf("error creating service: %w", err);
  auto existing = GetByName(ctx, name);
  if (!existing.ok()) {
    // Not installed (or not readable): create it. A unit written before a
    // later step fails stays in place.
    KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
    auto unit_name = UnitName(name);
    if (!unit_name.ok()) return base::Errorf("error creating service: %w", unit_name.error());
    // The path stays empty as nothing has been loaded yet; writing, enabling and starting use only
    // the name.
    Unit unit{*unit_name, ""};
    if (base::Error err = WriteUnit(name, unit, config))
      return base::Errorf("error creating service: %w", err);
    if (base::Error err = conn->EnableUnitFiles({unit.name}))
      return base::Errorf("failed creating service: %w", err);
    if (base::Error err = StartUnit(ctx, unit))
      return base::Errorf("error creating service: %w", err);
  } else if (base::Error err = Update(ctx, *existing, config)) {
    return base::Errorf("error updating service: %w", err);
  }
  // Read again, so the record shows the state, pid and command after the start and not those found
  // at the beginning.
  return GetByName(ctx, name);
}

// Takes only the name from the record. The unit is loaded and its state read afresh, so an old
// record does no harm to the choice between a plain start and a restart.
base::Error SystemdServiceManager::Update(const base::Context& ctx, const Service& service,
                                          const Config& config) {
  if (base::Error err = NeedRoot()) return base::Errorf("failed updating service: %w", err);
  auto unit = Open(service.Name());
  if (!unit.ok()) return base::Errorf("failed opening service: %w", unit.error());
  KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
  // The file is replaced while the old process still runs. When the stop below fails, the new unit
  // is already in place and takes effect at the next start.
  if (base::Error err = WriteUnit(service.Name(), *unit, config))
    return base::Errorf("failed updating service: %w", err);
  auto state = Query(*unit);
  if (!state.ok()) return base::Errorf("failed updating service: %w", state.error());
  if (base::Error err = conn->EnableUnitFiles({unit->name}))
    return base::Errorf("failed updating service: %w", err);
  if (*state == kStopped) return StartUnit(ctx, *unit);
  std::ostream& out = options_.out ? *options_.out : std::cout;
  // Flushed at once because the stop that follows can block for several wait limits.
  out << "Stopping the current service...\n" << std::flush;
  KLEV_TRY(StopServiceOrKill(ctx, *unit, options_.wait_limit));
  return StartUnit(ctx, *unit);
}

base::Error SystemdServiceManager::Remove(const base::Context& ctx, std::string_view name) {
  if (base::Error err = NeedRoot()) return base::Errorf("failed removing service: %w", err);
  auto unit = Open(name);
  if (!unit.ok()) return base::Errorf("failed opening during removal: %w", unit.error());
  auto state = Query(*unit);
  if (!state.ok()) return base::Errorf("failed querying service during removal: %w", state.error());
  if (*state != kStopped)
    if (base::Error err = StopServiceOrKill(ctx, *unit, options_.wait_limit))
      return base::Errorf("failed stopping service during removal: %w", err);
  KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
  // Disabled before the file goes, so that no start-up link is left pointing at a missing unit.
  if (base::Error err = conn->DisableUnitFiles({unit->name}))
    return base::Errorf("failed deleting service during removal: %w", err);
  std::string file = UnitPath(*unit);
  // A file that is already gone counts as deleted, so a missing file does not block the removal.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return base::Errorf("failed deleting service during removal: %w",
                        base::PathErr("remove", file, errno));
  // Lets systemd notice that the file is gone, after which Open can report ErrServiceNotFound.
  if (base::Error err = conn->Reload())
    return base::Errorf("failed deleting service during removal: %w", err);
  return {};
}

base::Error SystemdServiceManager::Start(const base::Context& ctx, std::string_view name) {
  if (base::Error err = NeedRoot()) return base::Errorf("failed starting service: %w", err);
  auto unit = Open(name);
  if (!unit.ok()) return base::Errorf("failed opening service: %w", unit.error());
  auto state = Query(*unit);
  if (!state.ok()) return base::Errorf("failed querying service status: %w", state.error());
  // Success here does not promise a running service: a unit that is activating or deactivating is
  // left to finish by itself.
  if (*state != kStopped) return {};
  return StartUnit(ctx, *unit);
}

base::Error SystemdServiceManager::Stop(const base::Context& ctx, std::string_view name) {
  if (base::Error err = NeedRoot()) return base::Errorf("failed stopping service: %w", err);
  auto unit = Open(name);
  if (!unit.ok()) return base::Errorf("failed opening service: %w", unit.error());
  auto state = Query(*unit);
  if (!state.ok()) return base::Errorf("failed querying service status: %w", state.error());
  if (*state == kStopped) return {};
  return StopServiceOrKill(ctx, *unit, options_.wait_limit);
}

base::Error SystemdServiceManager::Close(const base::Context&) {
  std::lock_guard lock(mu_);
  // Drops only the manager's own reference, so operations under way finish on theirs. A second
  // Close changes nothing and succeeds.
  conn_.reset();
  return {};
}

// Lets a pending start finish, asks for a stop, then waits and kills up to twice. With the default
// limit of 10 s this can take about 30 s: one wait for the start and two for the stop.
base::Error SystemdServiceManager::StopServiceOrKill(const base::Context& ctx, const Unit& unit,
                                                     std::chrono::nanoseconds limit) const {
  if (base::Error err = WaitWhileStartPending(ctx, unit, limit))
    return base::Errorf("failed waiting for service to finish starting: %w", err);
  KLEV_ASSIGN_OR_RETURN(auto conn, Connection());
  // Only queues the job; its result is not awaited, as the polling below decides whether the unit
  // has stopped.
  if (auto job = conn->StopUnit(unit.name, "replace"); !job.ok())
    return base::Errorf("failed asking service to stop: %w", job.error());
  // A failed read is ignored here because the wait below reads again and reports it.
  if (auto state = Query(unit); state.ok() && *state == kStopped) return {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Error err = WaitForServiceStatus(ctx, unit, kStopped, limit);
    if (!err) return {};
    // Only a timeout leads to a kill; when the state cannot be read, the operation gives up
    // without one.
    if (!base::Is(err, ErrStatusTimeout)) return base::Errorf("failed stopping the service: %w", err);
    // The unit's every process, whatever the caller's context says.
    if (base::Error kill = conn->KillUnit(unit.name, "all", SIGKILL))
      return base::Errorf("failed stopping the service: %w: KillUnit failed: %w", err, kill);
  }
  // A unit that outlived both kills is not stopped, and the caller hears so.
  if (auto state = Query(unit); state.ok() && *state == kStopped) return {};
  return base::Errorf("failed stopping the service: %w", ErrStatusTimeout);
}

// Returns at the first state other than activating, be it running or failed; the caller only needs
// the start to be over.
base::Error SystemdServiceManager::WaitWhileStartPending(const base::Context& ctx,
                                                         const Unit& unit,
                                                         std::chrono::nanoseconds limit) const {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  for (;;) {
    auto state = Query(unit);
    if (!state.ok()) return state.error();
    if (*state != kStartPending) return {};
    // Tested after the state is read, so even a context that is already done gets one look at the
    // unit.
    if (limited.IsDone()) return ErrStatusTimeout;
    limited.Sleep(options_.poll_interval);
  }
}

base::Error SystemdServiceManager::WaitForServiceStatus(const base::Context& ctx,
                                                        const Unit& unit, State wanted,
                                                        std::chrono::nanoseconds limit) const {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  for (;;) {
    auto state = Query(unit);
    if (state.ok() && *state == wanted) return {};
    // One failed read ends the wait; it is not retried until the limit.
    if (!state.ok()) return state.error();
    if (limited.IsDone()) return ErrStatusTimeout;
    // After the last sleep the loop reads the state once more before testing the limit, so a
    // change during that sleep still counts.
    limited.Sleep(options_.poll_interval);
  }
}

}  // namespace

base::Result<std::shared_ptr<Manager>> NewServiceManager(slog::Logger logger, Options options) {
  auto conn = dbus::SystemdManager::Connect();
  if (!conn.ok()) return base::Errorf("error connecting to service manager: %w", conn.error());
  // make_shared is what makes shared_from_this() usable in GetByName.
  return std::shared_ptr<Manager>(
      std::make_shared<SystemdServiceManager>(std::move(logger), std::move(options), *conn));
}

}  // namespace klev::svcmgr
