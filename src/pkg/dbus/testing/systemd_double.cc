/*
 * Runs python-dbusmock as the systemd manager on a private bus and steers it over D-Bus. Start
 * brings up the folder, the bus, the mock and a control connection in that order, then pings until
 * the mock answers. Tests script units and read recorded calls through the mock's own interface,
 * while the code under test finds the double through DBUS_SYSTEM_BUS_ADDRESS.
 */
#include "pkg/dbus/testing/systemd_double.h"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/platform/platform_testing.h"
#include "internal/testenv/paths.h"

namespace klev::dbustest {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;

constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

std::unique_ptr<SystemdDouble> SystemdDouble::Start(const std::string& unit_dir) {
  std::unique_ptr<SystemdDouble> d(new SystemdDouble());
  // mkdtemp writes the final name into this array, so it cannot be a string literal pointer.
  char tmpl[] = "/tmp/klev-systemd-double-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  d->dir_ = tmpl;
  d->bus_ = std::make_unique<PrivateBus>(d->dir_);
  d->address_ = d->bus_->address();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", d->address_.c_str(), 1);
  std::string params = R"({"unit_dir": ")" + unit_dir + R"("})";
  // With --system the mock goes to the bus that DBUS_SYSTEM_BUS_ADDRESS names, so the variable is
  // set before the spawn.
  d->mock_ = pt::Spawn({kPython, "-m", "dbusmock", "--system", "--template",
                        KLEV_SYSTEMD_DOUBLE, "--parameters", params, "--logfile",
                        d->dir_ + "/calls.log"});
  d->conn_ = d->bus_->Connect();
  d->control_ = sdbus::createProxy(*d->conn_, "org.freedesktop.systemd1",
                                   "/org/freedesktop/systemd1");
  // The double owns its name once it can take calls.
  for (int i = 0; i < 400; ++i) {
    try {
      d->control_->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
      return d;
    } catch (const sdbus::Error&) {
      std::this_thread::sleep_for(25ms);
    }
  }
  // Reached after 400 failed pings, at least 10 s of pauses; unwinding destroys d, which stops
  // both programs and removes the folder.
  throw std::runtime_error("the systemd manager double did not come up");
}

void SystemdDouble::AdmitOtherUsers() {
  // Mode 0711 lets other users pass through to the socket without listing the folder.
  if (::chmod(dir_.c_str(), 0711) != 0) throw std::runtime_error("chmod " + dir_);
}

SystemdDouble::~SystemdDouble() {
  // Teardown runs against the order of Start: the proxy before its connection, the mock before its
  // bus.
  control_.reset();
  conn_.reset();
  StopChild(mock_);
  bus_.reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// StopChild leaves mock_ at -1, so the destructor's own call then does nothing.
void SystemdDouble::StopManager() { StopChild(mock_); }

void SystemdDouble::SetUnit(const std::string& name,
                            const std::map<std::string, std::string>& props) {
  control_->callMethod("SetUnit").onInterface("org.freedesktop.DBus.Mock").withArguments(name, props);
}

void SystemdDouble::SetBehaviour(const std::string& name,
                                 const std::map<std::string, std::string>& values) {
  control_->callMethod("SetBehaviour")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(name, values);
}

std::vector<Call> SystemdDouble::Calls() {
  std::vector<sdbus::Struct<std::string, std::vector<std::string>>> calls;
  control_->callMethod("Calls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
  std::vector<Call> out;
  for (const auto& c : calls) out.push_back({c.get<0>(), c.get<1>()});
  return out;
}

std::vector<std::string> SystemdDouble::CallNames(bool all) {
  std::vector<std::string> out;
  for (const auto& c : Calls()) {
    // Recorded calls LoadUnit, Subscribe, StartUnit come out as just StartUnit.
    if (!all && (c.method == "LoadUnit" || c.method == "ListUnitsByNames" ||
                 c.method == "GetUnit" || c.method == "Subscribe"))
      continue;
    out.push_back(c.method);
  }
  return out;
}

void SystemdDouble::ClearCalls() {
  control_->callMethod("ClearCalls").onInterface("org.freedesktop.DBus.Mock");
}

}  // namespace klev::dbustest
