#include "pkg/dbus/dbus.h"

#include <sdbus-c++/sdbus-c++.h>

#include "base/format.h"

namespace klev::dbus {

namespace {

base::Error FromSdbus(const sdbus::Error& e) {
  return base::MakeError<CallError>(e.getName(), e.getMessage());
}

}  // namespace

base::Result<std::shared_ptr<SystemdManager>> SystemdManager::Connect(
    const ManagerOptions& options) {
  try {
    auto conn = sdbus::createSystemBusConnection();
    return std::shared_ptr<SystemdManager>(new SystemdManager(std::move(conn), options));
  } catch (const sdbus::Error& e) {
    return base::Errorf("connecting to the system bus: %w", FromSdbus(e));
  } catch (const std::exception& e) {
    return base::Errorf("connecting to the system bus: %s", e.what());
  }
}

SystemdManager::SystemdManager(std::unique_ptr<sdbus::IConnection> conn, ManagerOptions options)
    : conn_(std::move(conn)), options_(options) {
  manager_ = sdbus::createProxy(*conn_, std::string(kSystemdService), std::string(kManagerPath));
}

SystemdManager::~SystemdManager() = default;

base::Result<std::string> SystemdManager::LoadUnit(std::string_view name) {
  std::lock_guard lock(mu_);
  try {
    sdbus::ObjectPath path;
    manager_->callMethod("LoadUnit")
        .onInterface(std::string(kManagerInterface))
        .withTimeout(options_.timeout)
        .withArguments(std::string(name))
        .storeResultsTo(path);
    return std::string(path);
  } catch (const sdbus::Error& e) {
    return base::Errorf("loading unit %q: %w", name, FromSdbus(e));
  } catch (const std::exception& e) {
    return base::Errorf("loading unit %q: %s", name, e.what());
  }
}

template <class T>
base::Result<T> SystemdManager::UnitProperty(std::string_view unit_path, std::string_view property,
                                             std::string_view signature) {
  std::lock_guard lock(mu_);
  try {
    auto unit = sdbus::createProxy(*conn_, std::string(kSystemdService), std::string(unit_path));
    sdbus::Variant value;
    unit->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(options_.timeout)
        .withArguments(std::string(kUnitInterface), std::string(property))
        .storeResultsTo(value);
    if (!value.containsValueOfType<T>())
      return base::Errorf("reading %s of %s: the value has type %q, not %q", property, unit_path,
                          value.peekValueType(), signature);
    return value.get<T>();
  } catch (const sdbus::Error& e) {
    return base::Errorf("reading %s of %s: %w", property, unit_path, FromSdbus(e));
  } catch (const std::exception& e) {
    return base::Errorf("reading %s of %s: %s", property, unit_path, e.what());
  }
}

base::Result<std::vector<std::string>> SystemdManager::UnitStrings(std::string_view unit_path,
                                                                   std::string_view property) {
  return UnitProperty<std::vector<std::string>>(unit_path, property, "as");
}

base::Result<std::string> SystemdManager::UnitString(std::string_view unit_path,
                                                     std::string_view property) {
  return UnitProperty<std::string>(unit_path, property, "s");
}

base::Error SystemdManager::Reload() {
  std::lock_guard lock(mu_);
  try {
    auto call = manager_->createMethodCall(std::string(kManagerInterface), "Reload");
    manager_->callMethod(call, options_.timeout);
    return {};
  } catch (const sdbus::Error& e) {
    return base::Errorf("reloading the service manager: %w", FromSdbus(e));
  } catch (const std::exception& e) {
    return base::Errorf("reloading the service manager: %s", e.what());
  }
}

}  // namespace klev::dbus
