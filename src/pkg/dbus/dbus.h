// A small client of the systemd manager on the system bus (sdbus-c++): the
// service is a unit, read and reloaded over D-Bus. The bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the machine's system bus.
//
//   auto m = dbus::SystemdManager::Connect();
//   auto path = (*m)->LoadUnit("klev-agent.service");
//   auto wants = (*m)->UnitStrings(*path, "Wants");
//
// A manager may be shared between threads: calls are serialised on its one
// connection.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sdbus {
class IConnection;
class IProxy;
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

struct ManagerOptions {
  // How long one call may take.
  std::chrono::milliseconds timeout = std::chrono::seconds(25);
};

class SystemdManager {
 public:
  static base::Result<std::shared_ptr<SystemdManager>> Connect(const ManagerOptions& options = {});
  ~SystemdManager();
  SystemdManager(const SystemdManager&) = delete;
  SystemdManager& operator=(const SystemdManager&) = delete;

  // The object path of the unit, loading it when needed (Manager.LoadUnit).
  base::Result<std::string> LoadUnit(std::string_view name);
  // A property of type "as" of the unit's interface ("Wants", "After").
  base::Result<std::vector<std::string>> UnitStrings(std::string_view unit_path,
                                                     std::string_view property);
  // A property of type "s" of the unit's interface ("LoadState").
  base::Result<std::string> UnitString(std::string_view unit_path, std::string_view property);
  // Reloads every unit file and drop-in (Manager.Reload).
  base::Error Reload();

 private:
  SystemdManager(std::unique_ptr<sdbus::IConnection> conn, ManagerOptions options);
  template <class T>
  base::Result<T> UnitProperty(std::string_view unit_path, std::string_view property,
                               std::string_view signature);

  std::mutex mu_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> manager_;
  ManagerOptions options_;
};

}  // namespace klev::dbus
