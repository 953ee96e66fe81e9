// A small client of NetworkManager's settings over D-Bus (sdbus-c++): its
// devices, its stored connections and their settings, adding and updating
// connections. The Wi-Fi and VPN profiles of endpoints are written through
// it.
//
//   KLEV_ASSIGN_OR_RETURN(auto nm, networkmanager::Client::Connect(ctx));
//   KLEV_ASSIGN_OR_RETURN(auto devices, nm->Devices(ctx));
//   KLEV_ASSIGN_OR_RETURN(std::string path, nm->AddConnection(ctx, settings));
//
// Every call runs within the context's deadline (25 seconds without one).
// The bus is the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the machine's)
// unless SetBusAddress names another. A Client belongs to one task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace sdbus {
class IConnection;
}

namespace klev::networkmanager {

inline constexpr std::string_view kService = "org.freedesktop.NetworkManager";
inline constexpr std::string_view kPath = "/org/freedesktop/NetworkManager";
inline constexpr std::string_view kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
inline constexpr std::string_view kInterface = "org.freedesktop.NetworkManager";
inline constexpr std::string_view kDeviceInterface = "org.freedesktop.NetworkManager.Device";
inline constexpr std::string_view kSettingsInterface = "org.freedesktop.NetworkManager.Settings";
inline constexpr std::string_view kConnectionInterface =
    "org.freedesktop.NetworkManager.Settings.Connection";

// NetworkManager's device type of Wi-Fi devices.
inline constexpr uint32_t kDeviceTypeWiFi = 2;
// Secret flag: the secret is not needed.
inline constexpr uint32_t kSecretFlagNotRequired = 4;

// Nobody owns NetworkManager's bus name.
inline const base::Error ErrNotRunning = base::New("NetworkManager is not running on this computer");

// A setting value of the types the profiles use; GetSettings leaves out
// values of other types.
using Value = std::variant<bool, int32_t, uint32_t, std::string, std::vector<uint8_t>,
                           std::vector<std::string>, std::map<std::string, std::string>>;
using Setting = std::map<std::string, Value>;
// Settings by setting name ("connection", "802-1x", ...), as a{sa{sv}}.
using Settings = std::map<std::string, Setting>;

// One line per value, "setting.key=value", in key order: strings quoted,
// bytes as hex, lists in brackets. For logs and tests.
std::string Describe(const Settings& settings);

// Copies the uuid of an existing connection into the settings that
// replace its own: NetworkManager keeps a connection's uuid for its life.
void KeepUUID(Settings& settings, const Settings& existing);

// The bus address to use; empty for the system bus.
void SetBusAddress(std::string address);
std::string BusAddress();

struct Device {
  std::string path;
  uint32_t type = 0;
  std::string interface;  // "wlan0"
};

struct Connection {
  std::string path;
  Settings settings;
};

class Client {
 public:
  // Connects to the bus and checks that NetworkManager's name has an owner
  // (ErrNotRunning when not).
  static base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The devices in NetworkManager's order, with their type and interface.
  base::Result<std::vector<Device>> Devices(const base::Context& ctx);
  // The stored connections with their settings.
  base::Result<std::vector<Connection>> Connections(const base::Context& ctx);
  base::Result<Settings> GetSettings(const base::Context& ctx, const std::string& path);
  // Settings.AddConnection: the new connection's path.
  base::Result<std::string> AddConnection(const base::Context& ctx, const Settings& settings);
  // Connection.Update: replaces the connection's settings.
  base::Error Update(const base::Context& ctx, const std::string& path, const Settings& settings);

 private:
  explicit Client(std::unique_ptr<sdbus::IConnection> conn);
  std::unique_ptr<sdbus::IConnection> conn_;
};

}  // namespace klev::networkmanager
