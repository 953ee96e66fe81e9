/*
 * Runs a private bus with a mock NetworkManager on it and lets tests seed it and look at what it
 * received. Start brings up the bus, then the mock, then the double's own connection, and
 * publishes the address through SetBusAddress once the mock answers. Seeding and inspection use
 * that own connection and not the Client under test, but share its ToWire and FromWire
 * conversions. The destructor undoes the steps, stopping the mock before its bus.
 */
#include "internal/platform/wifi/networkmanager/testing/nm_double.h"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/platform/platform_testing.h"
#include "internal/platform/wifi/networkmanager/wire.h"
#include "pkg/dbus/testing/private_bus.h"

namespace klev::nmtest {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;
namespace nm = networkmanager;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

}  // namespace

std::unique_ptr<NetworkManagerDouble> NetworkManagerDouble::Start() {
  std::unique_ptr<NetworkManagerDouble> d(new NetworkManagerDouble());
  char tmpl[] = "/tmp/klev-nm-double-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  d->dir_ = tmpl;
  d->bus_ = std::make_unique<dbustest::PrivateBus>(d->dir_);
  d->address_ = d->bus_->address();
  // Only the mock's environment names the private bus.
  std::vector<std::string> env;
  // Drops an inherited address first; with two entries of the same name, the mock could pick the
  // machine's real bus.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + d->address_);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change or go away before Spawn
  // has used them.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  d->mock_ = pt::Spawn({kPython, "-m", "dbusmock", "--system", "--template", "networkmanager",
                        "--logfile", d->dir_ + "/calls.log"},
                       nullptr, false, envp.data());
  d->conn_ = d->bus_->Connect();
  auto settings = sdbus::createProxy(*d->conn_, "org.freedesktop.NetworkManager",
                                     std::string(nm::kSettingsPath));
  // The mock needs time to start and claim its name, and until then the ping fails. 400 tries with
  // 25ms between them allow about 10 seconds, plus the time the pings take.
  for (int i = 0; i < 400; ++i) {
    try {
      settings->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
      nm::SetBusAddress(d->address_);
      return d;
    } catch (const sdbus::Error&) {
      std::this_thread::sleep_for(25ms);
    }
  }
  throw std::runtime_error("the NetworkManager double did not come up");
}

NetworkManagerDouble::~NetworkManagerDouble() {
  // Cleared first, so a client connecting from here on doesn't get the address of a bus that is
  // going away.
  nm::SetBusAddress("");
  conn_.reset();
  dbustest::StopChild(mock_);
  bus_.reset();
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void NetworkManagerDouble::StopNetworkManager() { dbustest::StopChild(mock_); }

// The mock method's name picks the kind of device. The counter is shared by all kinds, so a Wi-Fi
// device followed by an Ethernet one become dev0 and dev1.
std::string NetworkManagerDouble::AddDevice(const std::string& method, const std::string& iface) {
  auto main = sdbus::createProxy(*conn_, "org.freedesktop.NetworkManager", "/org/freedesktop");
  // A plain string, unlike the ObjectPath in AddConnection: the type has to match what the mock
  // method returns.
  std::string path;
  // State 100: activated.
  main->callMethod(method)
      .onInterface(kMockInterface)
      .withArguments("dev" + std::to_string(devices_++), iface, int32_t{100})
      .storeResultsTo(path);
  return path;
}

std::string NetworkManagerDouble::AddConnection(const nm::Settings& settings) {
  auto s = sdbus::createProxy(*conn_, "org.freedesktop.NetworkManager", std::string(nm::kSettingsPath));
  sdbus::ObjectPath path;
  s->callMethod("AddConnection")
      .onInterface(std::string(nm::kSettingsInterface))
      .withArguments(nm::ToWire(settings))
      .storeResultsTo(path);
  // The double records this call too; tests look at the calls after it.
  auto mock = sdbus::createProxy(*conn_, "org.freedesktop.NetworkManager", std::string(nm::kSettingsPath));
  // This also forgets calls the code under test made earlier on the settings object, so seed
  // connections before running it.
  mock->callMethod("ClearCalls").onInterface(kMockInterface);
  return path;
}

std::vector<nm::Settings> NetworkManagerDouble::Sent(const std::string& path, const std::string& method) {
  auto obj = sdbus::createProxy(*conn_, "org.freedesktop.NetworkManager", path);
  // Each record is a timestamp and the call's arguments as variants; get<1> below picks the
  // arguments.
  std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> calls;
  obj->callMethod("GetMethodCalls").onInterface(kMockInterface).withArguments(method).storeResultsTo(calls);
  std::vector<nm::Settings> out;
  for (const auto& c : calls) {
    const auto& args = c.get<1>();
    if (args.empty()) continue;
    // Only the first argument is read, and it must be a settings map, else get throws. FromWire
    // leaves out types Value doesn't hold, so a test can't see those here.
    out.push_back(nm::FromWire(args.front().get<nm::WireSettings>()));
  }
  return out;
}

std::vector<nm::Connection> NetworkManagerDouble::Connections() {
  auto s = sdbus::createProxy(*conn_, "org.freedesktop.NetworkManager", std::string(nm::kSettingsPath));
  std::vector<sdbus::ObjectPath> paths;
  s->callMethod("ListConnections").onInterface(std::string(nm::kSettingsInterface)).storeResultsTo(paths);
  std::vector<nm::Connection> out;
  for (const auto& p : paths) {
    auto c = sdbus::createProxy(*conn_, "org.freedesktop.NetworkManager", p);
    nm::WireSettings wire;
    // Read straight from the mock, so the result shows what is stored even if the Client's own
    // listing is at fault.
    c->callMethod("GetSettings").onInterface(std::string(nm::kConnectionInterface)).storeResultsTo(wire);
    out.push_back({p, nm::FromWire(wire)});
  }
  return out;
}

}  // namespace klev::nmtest
