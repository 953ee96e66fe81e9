/*
 * Writes the SERVICE STATE section of a report from the properties systemd gives over D-Bus for
 * the platform service's unit. PrintServiceSection connects, loads the unit and prints its state,
 * start type and command line, then hands the unit's path to PrintRecovery and its name to
 * PrintTriggers. systemd's words are mapped onto numbered states, start types and a list of
 * recovery actions, which the Format functions turn into text. A failure before the activity is
 * known ends the section with one line; after that, an unreadable property costs its own lines and
 * the rest still follows.
 */
#include "internal/cli/internal/command/diag/service.h"

#include <unistd.h>

#include <limits>

#include "base/format.h"
#include "internal/cli/internal/command/diag/bundle.h"
#include "internal/platform/svctrigger/svctrigger.h"
#include "pkg/dbus/dbus.h"
#include "pkg/svcmgr/svcmgr.h"

namespace klev::diag {
namespace {

// The integer part of v / 10^digits, then its fraction without trailing
// zeros.
std::string Fraction(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Restores the leading zeros that to_string drops: for v = 1050 and three digits, frac is 50,
  // padded to "050" and trimmed to "05", which gives "1.05" and not "1.5".
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

std::string StartType(const std::string& unit_file_state) {
  if (unit_file_state == "enabled" || unit_file_state == "enabled-runtime" ||
      unit_file_state == "alias")
    return "automatic";
  if (unit_file_state == "disabled" || unit_file_state == "static" ||
      unit_file_state == "indirect" || unit_file_state == "linked" ||
      unit_file_state == "linked-runtime" || unit_file_state == "generated" ||
      unit_file_state == "transient")
    return "manual";
  if (unit_file_state == "masked" || unit_file_state == "masked-runtime") return "disabled";
  // A state outside these lists is shown as it came, so a new systemd word stays readable in the
  // report.
  return base::Sprintf("unknown(%s)", unit_file_state);
}

// The seven states from the unit's activity and its freezer.
std::string StateText(const std::string& active, const std::string& freezer) {
  // The freezer counts only while the unit is active or reloading; in the other states its value
  // is ignored.
  if (active == "active" || active == "reloading") {
    if (freezer == "frozen") return SvcStateString(7);
    if (freezer == "freezing") return SvcStateString(6);
    if (freezer == "thawing") return SvcStateString(5);
    return SvcStateString(4);
  }
  if (active == "activating") return SvcStateString(2);
  if (active == "deactivating") return SvcStateString(3);
  if (active == "inactive" || active == "failed") return SvcStateString(1);
  return base::Sprintf("unknown(%s)", active);
}

bool RestartsOnError(const std::string& restart) {
  // The other restart settings, such as on-abnormal or on-abort, do not react to a plain non-zero
  // exit, so they give false.
  return restart == "on-failure" || restart == "always";
}

void PrintRecovery(std::ostream& w, dbus::SystemdManager& m, const std::string& path) {
  using dbus::kServiceInterface;
  using dbus::kUnitInterface;
  auto restart = m.ServiceString(path, "Restart");
  // Holds either the list or the first read error. The lines printed below all test it, so one
  // unreadable property marks the whole list as unreadable instead of showing a partial one.
  base::Result<std::vector<RecoveryAction>> actions = std::vector<RecoveryAction>{};
  if (!restart.ok()) actions = restart.error();
  base::Result<uint64_t> interval = m.Uint64(path, kUnitInterface, "StartLimitIntervalUSec");
  if (restart.ok()) {
    auto delay = m.Uint64(path, kServiceInterface, "RestartUSec");
    auto burst = m.Uint32(path, kUnitInterface, "StartLimitBurst");
    auto limit_action = m.UnitString(path, "StartLimitAction");
    if (!delay.ok())
      actions = delay.error();
    else if (!burst.ok())
      actions = burst.error();
    else if (!interval.ok())
      actions = interval.error();
    else if (!limit_action.ok())
      actions = limit_action.error();
    else {
      std::vector<RecoveryAction> list;
      if (*restart != "no") {
        // systemd applies no start limit when either value is zero. The list is then a single
        // restart, which stands for every failure.
        bool limited = *interval > 0 && *burst > 0;
        // The burst counts the first start as well: a burst of four is
        // three restarts.
        uint32_t n = limited ? (*burst > 1 ? *burst - 1 : 1) : 1;
        // The largest value is systemd's infinity. Cast and multiplied like the others it would
        // become -1000 and print as "-1µs", so it is pinned to the longest duration instead.
        std::chrono::nanoseconds d(*delay == std::numeric_limits<uint64_t>::max()
                                       ? std::numeric_limits<int64_t>::max()
                                       : static_cast<int64_t>(*delay) * 1000);
        // The cap keeps a huge burst from flooding the report.
        for (uint32_t i = 0; i < n && i < 1000; ++i) list.push_back({kActionRestart, d});
        // A prefix test, so reboot-force and reboot-immediate count too. With a burst of four the
        // list is three restarts, then the reboot as "#4+".
        if (limited && limit_action->rfind("reboot", 0) == 0)
          list.push_back({kActionReboot, std::chrono::nanoseconds(0)});
      }
      actions = list;
    }
  }

  if (!actions.ok())
    w << base::Sprintf("failure-actions: error: %v\n", actions.error());
  else
    w << base::Sprintf("failure-actions: %s\n", FormatRecoveryActions(*actions));

  if (!actions.ok()) {
    w << "failure-reset-period: unknown (failure actions unreadable)\n";
  } else if (actions->empty()) {
    w << "failure-reset-period: n/a (no failure actions)\n";
  } else if (!interval.ok()) {
    w << base::Sprintf("failure-reset-period: error: %v\n", interval.error());
  } else {
    // Microseconds become whole seconds, so 10000000 gives 10 and anything under a second gives 0.
    // Infinity becomes the value that FormatResetPeriod prints as "never".
    uint64_t secs = *interval == std::numeric_limits<uint64_t>::max() ? 0xFFFFFFFFu
                                                                       : *interval / 1000000;
    w << base::Sprintf("failure-reset-period: %s\n",
                       FormatResetPeriod(static_cast<uint32_t>(std::min<uint64_t>(secs,
                                                                                 0xFFFFFFFFu))));
  }

  if (!restart.ok())
    w << base::Sprintf("failure-actions-on-non-crash-exit: error: %v\n", restart.error());
  else
    w << base::Sprintf("failure-actions-on-non-crash-exit: %t\n", RestartsOnError(*restart));

  // A unit runs no command of its own on failure, so there is no run
  // command to show; a reboot carries the unit's reboot argument.
  bool reboots = false;
  if (actions.ok())
    for (const auto& a : *actions) reboots = reboots || a.type == kActionReboot;
  // With a known list the line appears only if it contains a reboot, even when the message is
  // empty. With an unreadable list it appears only if there is a message or an error to show.
  if (!actions.ok() || reboots) {
    auto message = m.UnitString(path, "RebootArgument");
    if (!message.ok())
      w << base::Sprintf("failure-reboot-message: error: %v\n", message.error());
    else if (actions.ok() || !message->empty())
      w << base::Sprintf("failure-reboot-message: %s\n", *message);
  }
}

void PrintTriggers(std::ostream& w, std::shared_ptr<dbus::SystemdManager> m,
                   const std::string& unit) {
  auto svc = svctrigger::OpenService(std::move(m), unit);
  // A failed open is carried on as the query's result, so both failures end in the same error
  // line.
  auto triggers = svc.ok() ? svctrigger::Query(*svc)
                           : base::Result<std::vector<svctrigger::Trigger>>(svc.error());
  if (!triggers.ok()) {
    w << base::Sprintf("triggers: error: %v\n", triggers.error());
  } else if (triggers->empty()) {
    w << "triggers: none\n";
  } else {
    w << "triggers:\n";
    for (const auto& t : *triggers) w << base::Sprintf("  - %s\n", t.String());
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  std::string sign = v < 0 ? "-" : "";
  // Negating the smallest int64_t directly would overflow; adding one before the negation and one
  // after it stays in range.
  uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u, 3) + "µs";
  if (u < 1000000000) return sign + Fraction(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  // Seconds stay in the text even when zero once minutes are shown: 90.5 seconds gives "1m30.5s"
  // and 5400 seconds gives "1h30m0s".
  std::string out = Fraction((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

std::string FormatRecoveryAction(const RecoveryAction& a) {
  std::string delay = FormatDuration(a.delay);
  switch (a.type) {
    case kActionNone:
      return "none";
    case kActionRestart:
      return "restart after " + delay;
    case kActionReboot:
      return "reboot after " + delay;
    case kActionRunCommand:
      return "run command after " + delay;
    default:
      return base::Sprintf("action(%d) after %s", static_cast<long long>(a.type), delay);
  }
}

std::string FormatRecoveryActions(const std::vector<RecoveryAction>& actions) {
  if (actions.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += "; ";
    // The plus marks the last entry as covering later failures too: "#1: restart after 1s; #2+:
    // reboot after 0s".
    out += "#" + std::to_string(i + 1) + (i + 1 == actions.size() ? "+" : "") + ": " +
           FormatRecoveryAction(actions[i]);
  }
  return out;
}

std::string FormatResetPeriod(uint32_t seconds) {
  if (seconds == 0xFFFFFFFFu) return "never";
  // Even the largest 32-bit count of seconds fits in int64_t nanoseconds, so the conversion cannot
  // overflow.
  return FormatDuration(std::chrono::seconds(seconds));
}

std::string SvcStateString(uint32_t state) {
  // The order is fixed by the numbers StateText passes: state 1 is the first entry, state 7 the
  // last.
  static const char* const kTexts[] = {"stopped",          "start-pending", "stop-pending",
                                       "running",          "continue-pending",
                                       "pause-pending",    "paused"};
  if (state >= 1 && state <= 7) return kTexts[state - 1];
  return base::Sprintf("unknown(%d)", static_cast<long long>(state));
}

void PrintServiceSection(std::ostream& w) {
  // Written before anything can fail, so the section is present in the report even when it holds
  // only an error.
  w << "\n=== SERVICE STATE ===\n";
  auto conn = dbus::SystemdManager::Connect();
  if (!conn.ok()) {
    w << ServiceManagerError(conn.error(), ::geteuid() == 0) << "\n";
    return;
  }
  // Borrowed from conn, which has to outlive every use of m.
  dbus::SystemdManager& m = **conn;
  const std::string name = svcmgr::GetPlatformServiceName();
  auto unit = svcmgr::UnitName(name);
  if (!unit.ok()) {
    w << base::Sprintf("error opening service %q: %v\n", name, unit.error());
    return;
  }
  auto path = m.LoadUnit(*unit);
  base::Result<std::string> load = path.ok() ? m.UnitString(*path, "LoadState")
                                             : base::Result<std::string>(path.error());
  // systemd can load a unit that has no file and still return a path, so a missing service shows
  // only in LoadState.
  if (!load.ok() || *load == "not-found") {
    w << base::Sprintf("error opening service %q: %v\n", name,
                       load.ok() ? svcmgr::ErrServiceNotFound : load.error());
    return;
  }
  auto active = m.UnitString(*path, "ActiveState");
  if (!active.ok()) {
    w << base::Sprintf("error querying service: %v\n", active.error());
    return;
  }
  // The freezer is newer than some managers: without it, not frozen.
  auto freezer = m.UnitString(*path, "FreezerState");
  std::string state = StateText(*active, freezer.ok() ? *freezer : "running");

  auto file_state = m.UnitString(*path, "UnitFileState");
  auto exec = m.ExecStart(*path);
  base::Result<std::string> binary = exec.ok() ? base::Result<std::string>(std::string())
                                               : base::Result<std::string>(exec.error());
  // Only the first command is shown; a unit without one leaves the binary text empty.
  if (exec.ok() && !exec->empty()) {
    std::vector<std::string> argv = exec->front().argv;
    // Makes sure there is an element zero for the next line to overwrite.
    if (argv.empty()) argv.push_back(exec->front().path);
    argv[0] = exec->front().path;  // systemd runs the path; argv[0] is only its name
    binary = svcmgr::StoredCommandLine(argv);
  }
  if (!file_state.ok() || !binary.ok()) {
    w << base::Sprintf("name: %s\nstate: %s\nerror reading config: %v\n", name, state,
                       file_state.ok() ? binary.error() : file_state.error());
  } else {
    w << base::Sprintf("name: %s\nstate: %s\nstart-type: %s\nbinary: %s\n", name, state,
                       StartType(*file_state), *binary);
  }
  PrintRecovery(w, m, *path);
  PrintTriggers(w, *conn, *unit);
}

}  // namespace klev::diag
