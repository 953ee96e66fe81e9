// A private system bus with a systemd manager double on it, for tests:
// dbus-daemon with its own configuration in a temporary folder, and
// python-dbusmock serving systemd_double.py. Starting it points
// DBUS_SYSTEM_BUS_ADDRESS at the private bus; the destructor stops both
// programs and unsets the variable.
//
//   auto systemd = dbustest::SystemdDouble::Start(units_dir);
//   systemd->SetUnit("x.service", {{"ActiveState", "active"}});
//   systemd->SetBehaviour("x.service", {{"start_result", "failed"}});
//   EXPECT_THAT(systemd->CallNames(), ...);
//
// One double per test; the calls below are for the test's thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/dbus/testing/private_bus.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace klev::dbustest {

struct Call {
  std::string method;
  std::vector<std::string> args;  // each as text; lists joined by blanks
};

class SystemdDouble {
 public:
  // unit_dir: the folder whose *.service files the double's Reload reads.
  // Throws when the bus or the double does not come up.
  static std::unique_ptr<SystemdDouble> Start(const std::string& unit_dir);
  ~SystemdDouble();
  SystemdDouble(const SystemdDouble&) = delete;
  SystemdDouble& operator=(const SystemdDouble&) = delete;

  const std::string& address() const { return address_; }

  // Creates the unit (loaded, inactive) when needed and sets properties:
  // LoadState, ActiveState, SubState, Description, Wants, After (blank-
  // separated), Type, MainPID, UnitFileState, FreezerState, Restart,
  // RestartUSec, StartLimitIntervalUSec, StartLimitBurst, StartLimitAction,
  // RebootArgument (numbers in decimal).
  void SetUnit(const std::string& name, const std::map<std::string, std::string>& props);
  // start_result, stop_result, reload_result, job_delay, result_first,
  // stray_job, on_stop, on_kill (see systemd_double.py).
  void SetBehaviour(const std::string& name, const std::map<std::string, std::string>& values);
  std::vector<Call> Calls();
  // The methods of Calls(), without the lookups (LoadUnit, ListUnitsByNames,
  // GetUnit, Subscribe) unless all is set.
  std::vector<std::string> CallNames(bool all = false);
  void ClearCalls();

  // Stops the double, leaving the bus: the manager goes away.
  void StopManager();

  // Lets processes of other users connect to the bus, as to the system's
  // (the bus admits every user; its folder is the test's, 0700 at start).
  void AdmitOtherUsers();

 private:
  SystemdDouble() = default;

  std::string dir_;
  std::string address_;
  std::unique_ptr<PrivateBus> bus_;
  pid_t mock_ = -1;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> control_;
};

}  // namespace klev::dbustest
