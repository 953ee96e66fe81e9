// A private system bus with NetworkManager on it, for tests: dbus-daemon
// with its own configuration in a temporary folder, and python-dbusmock's
// NetworkManager template, which records every call with its arguments.
// Starting it points networkmanager::SetBusAddress at the private bus; the
// destructor stops both programs and clears the setting.
//
//   auto nm = nmtest::NetworkManagerDouble::Start();
//   nm->AddWiFiDevice("wlan0");
//   ... code under test ...
//   auto sent = nm->Sent("/org/freedesktop/NetworkManager/Settings", "AddConnection");
//
// One double per test; the calls below are for the test's thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/wifi/networkmanager/networkmanager.h"

namespace sdbus {
class IConnection;
}

namespace klev::dbustest {
class PrivateBus;
}

namespace klev::nmtest {

class NetworkManagerDouble {
 public:
  // Throws when the bus or the double does not come up.
  static std::unique_ptr<NetworkManagerDouble> Start();
  ~NetworkManagerDouble();
  NetworkManagerDouble(const NetworkManagerDouble&) = delete;
  NetworkManagerDouble& operator=(const NetworkManagerDouble&) = delete;

  const std::string& address() const { return address_; }

  // Devices in the order they are added; their object paths.
  std::string AddWiFiDevice(const std::string& iface) { return AddDevice("AddWiFiDevice", iface); }
  std::string AddEthernetDevice(const std::string& iface) {
    return AddDevice("AddEthernetDevice", iface);
  }
  // Stores a connection as another program would; its path.
  std::string AddConnection(const networkmanager::Settings& settings);

  // The settings argument of every call of the method on the object, in
  // order (AddConnection on the settings object, Update on a connection).
  std::vector<networkmanager::Settings> Sent(const std::string& path, const std::string& method);
  // Every connection's path and stored settings.
  std::vector<networkmanager::Connection> Connections();

  // Stops NetworkManager, leaving the bus: its name has no owner.
  void StopNetworkManager();

 private:
  NetworkManagerDouble() = default;
  std::string AddDevice(const std::string& method, const std::string& iface);

  std::string dir_;
  std::string address_;
  std::unique_ptr<dbustest::PrivateBus> bus_;
  pid_t mock_ = -1;
  int devices_ = 0;
  std::unique_ptr<sdbus::IConnection> conn_;
};

}  // namespace klev::nmtest
