/*
 * Talks to NetworkManager over D-Bus and converts settings between the typed maps callers use and
 * the variants sdbus-c++ sends. Connect opens the bus and makes sure the service is there; the
 * other client calls build short-lived proxies on that one connection. Remote calls run inside
 * Guard, which gets a timeout from Budget and turns exceptions into returned errors. The bus
 * address is state shared by the whole process and read only while connecting, so it has to be set
 * before Connect; a client already open stays on its bus.
 */
#include "internal/platform/wifi/networkmanager/networkmanager.h"

#include "internal/platform/wifi/networkmanager/wire.h"

#include <chrono>
#include <mutex>
#include <type_traits>

#include "base/format.h"
#include "base/hex.h"
#include "base/sync.h"

namespace klev::networkmanager {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 25s;
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Guards the string behind addressSetting(); SetBusAddress and BusAddress hold it for the whole
// access.
std::mutex addressMu;
// A function-local static, so the string is constructed on first use even if that happens during
// another file's static initialization. Hold addressMu while using the reference.
std::string& addressSetting() {
  static std::string address;
  return address;
}

// What is left of the context's time for one call.
base::Result<std::chrono::microseconds> Budget(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  auto deadline = ctx.Deadline();
  if (!deadline) return std::chrono::duration_cast<std::chrono::microseconds>(kDefaultTimeout);
  // The cast truncates, so 400ns left becomes 0us and counts as expired below. Zero must not reach
  // sd-bus as a timeout, since it would mean the library's default there and not "no time".
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - base::SteadyTime::clock::now());
  if (left <= 0us) return base::DeadlineExceeded;
  return left;
}

// Runs a call, turning what sdbus-c++ throws into an error with the
// given context; a call cut short by the deadline reports the deadline.
template <class F>
base::Error Guard(const base::Context& ctx, std::string_view what, F&& call) {
  // The budget is taken anew for each call, so a sequence of calls under one context shares a
  // single deadline: with 10s at the start and 3s spent, the next call gets 7s.
  auto budget = Budget(ctx);
  if (!budget.ok()) return base::Errorf("%s: %w", what, budget.error());
  try {
    call(*budget);
    return {};
  } catch (const sdbus::Error& e) {
    // This handler stands before the std::exception one because sdbus::Error derives from it and
    // would otherwise lose its D-Bus error name. The context is asked first, so a timeout it
    // caused shows up as the context's error.
    if (base::Error err = ctx.Err()) return base::Errorf("%s: %w", what, err);
    if (e.getMessage().empty()) return base::Errorf("%s: %s", what, e.getName());
    return base::Errorf("%s: %s: %s", what, e.getName(), e.getMessage());
  } catch (const std::exception& e) {
    return base::Errorf("%s: %s", what, e.what());
  }
}

// The variant takes its D-Bus type from the alternative held, so an int32_t and a uint32_t of the
// same number go out as different types. Callers must pick the alternative the service expects.
sdbus::Variant ToWire(const Value& v) {
  return std::visit([](const auto& x) { return sdbus::Variant(x); }, v);
}

}  // namespace

WireSettings ToWire(const Settings& settings) {
  WireSettings out;
  for (const auto& [name, setting] : settings) {
    // Creates the entry before looking at the values, so a setting without values is still sent as
    // an empty one.
    auto& o = out[name];
    for (const auto& [key, value] : setting) o.emplace(key, ToWire(value));
  }
  return out;
}

namespace {

// Stores the value under the key if the variant holds exactly a T and tells whether it did;
// nothing is converted between types.
template <class T>
bool Take(const sdbus::Variant& v, Setting& out, const std::string& key) {
  if (!v.containsValueOfType<T>()) return false;
  out.emplace(key, v.get<T>());
  return true;
}

}  // namespace

// Tries the alternatives of Value in turn until one matches. A type added to Value needs its own
// Take here, or values of that type are dropped without an error. A setting whose values are all
// dropped remains as an empty entry.
Settings FromWire(const WireSettings& wire) {
  Settings out;
  for (const auto& [name, setting] : wire) {
    auto& o = out[name];
    for (const auto& [key, v] : setting) {
      (void)(Take<bool>(v, o, key) || Take<int32_t>(v, o, key) || Take<uint32_t>(v, o, key) ||
          Take<std::string>(v, o, key) || Take<std::vector<uint8_t>>(v, o, key) ||
          Take<std::vector<std::string>>(v, o, key) ||
          Take<std::map<std::string, std::string>>(v, o, key));
    }
  }
  return out;
}

namespace {

std::string Quote(const std::string& s) { return base::Sprintf("%q", s); }

std::string DescribeValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The last branch takes whatever the earlier ones don't, which is the string map now; a
        // new alternative of Value needs a branch before it.
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) {
          // Signed and unsigned numbers print alike, so the text can't show that a value has the
          // wrong one of the two types.
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Quote(x);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return "0x" + base::Hex(x);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string out = "[";
          // Elements are parted by a space, not a comma: the list tls, ttls prints as ["tls"
          // "ttls"], and an empty list as [].
          for (size_t i = 0; i < x.size(); ++i) out += (i ? " " : "") + Quote(x[i]);
          return out + "]";
        } else {
          std::string out = "{";
          bool first = true;
          for (const auto& [k, val] : x) {
            out += (first ? "" : " ") + Quote(k) + ":" + Quote(val);
            first = false;
          }
          return out + "}";
        }
      },
      v);
}

}  // namespace

std::string Describe(const Settings& settings) {
  std::string out;
  for (const auto& [name, setting] : settings)
    for (const auto& [key, value] : setting) out += name + "." + key + "=" + DescribeValue(value) + "\n";
  return out;
}

// Does nothing when the existing settings have no connection.uuid. Otherwise it overwrites any
// uuid already in the new settings, creating the "connection" setting if it is missing.
void KeepUUID(Settings& settings, const Settings& existing) {
  auto conn = existing.find("connection");
  if (conn == existing.end()) return;
  auto uuid = conn->second.find("uuid");
  if (uuid == conn->second.end()) return;
  settings["connection"]["uuid"] = uuid->second;
}

void SetBusAddress(std::string address) {
  std::lock_guard lock(addressMu);
  addressSetting() = std::move(address);
}

// Returns a copy made under the lock, so a later SetBusAddress can't change it in the caller's
// hands.
std::string BusAddress() {
  std::lock_guard lock(addressMu);
  return addressSetting();
}

Client::Client(std::unique_ptr<sdbus::IConnection> conn) : conn_(std::move(conn)) {}

// Defined here because the header only forward-declares IConnection, and unique_ptr needs the
// complete type to delete it.
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Connect(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  std::unique_ptr<sdbus::IConnection> conn;
  const std::string address = BusAddress();
  try {
    conn = address.empty() ? sdbus::createSystemBusConnection()
                           : sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const sdbus::Error& e) {
    return base::Errorf("failed connecting to the system bus: %s", e.getMessage());
  }
  bool owned = false;
  // Asks the bus daemon itself, not NetworkManager: a message to an absent service could make the
  // bus try to start it, while this question just gets a yes or no.
  KLEV_TRY(Guard(ctx, "failed looking up NetworkManager on the bus", [&](auto budget) {
    auto bus = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kService))
        .withTimeout(budget)
        .storeResultsTo(owned);
  }));
  if (!owned) return ErrNotRunning;
  // The constructor is private, so make_unique can't reach it.
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

// Takes one call for the list and two per device, so three devices cost seven round trips. The
// first failure ends the whole listing; no partial list is returned.
base::Result<std::vector<Device>> Client::Devices(const base::Context& ctx) {
  std::vector<sdbus::ObjectPath> paths;
  KLEV_TRY(Guard(ctx, "failed listing devices", [&](auto budget) {
    auto nm = sdbus::createProxy(*conn_, std::string(kService), std::string(kPath));
    nm->callMethod("GetDevices").onInterface(std::string(kInterface)).withTimeout(budget).storeResultsTo(paths);
  }));
  std::vector<Device> devices;
  for (const auto& path : paths) {
    Device d;
    d.path = path;
    // Declared outside the lambda so that both property reads below share one proxy.
    std::unique_ptr<sdbus::IProxy> dev;
    KLEV_TRY(Guard(ctx, base::Sprintf("failed reading device %s", d.path), [&](auto) {
      dev = sdbus::createProxy(*conn_, std::string(kService), d.path);
    }));
    sdbus::Variant type, iface;
    // One call, one budget: each runs within what is left of the deadline.
    for (auto property : {std::pair{"DeviceType", &type}, std::pair{"Interface", &iface}}) {
      const char* name = property.first;
      sdbus::Variant* out = property.second;
      KLEV_TRY(Guard(ctx, base::Sprintf("failed reading device %s", d.path), [&](auto budget) {
        dev->callMethod("Get")
            .onInterface(kPropertiesInterface)
            .withArguments(std::string(kDeviceInterface), std::string(name))
            .withTimeout(budget)
            .storeResultsTo(*out);
      }));
    }
    // get throws when a property arrives with another type than expected; Guard makes that an
    // error naming the device, though no call is made here.
    KLEV_TRY(Guard(ctx, base::Sprintf("failed reading device %s", d.path), [&](auto) {
      d.type = type.get<uint32_t>();
      d.interface = iface.get<std::string>();
    }));
    devices.push_back(std::move(d));
  }
  return devices;
}

base::Result<Settings> Client::GetSettings(const base::Context& ctx, const std::string& path) {
  WireSettings wire;
  KLEV_TRY(Guard(ctx, base::Sprintf("failed reading the settings of %s", path), [&](auto budget) {
    auto c = sdbus::createProxy(*conn_, std::string(kService), path);
    c->callMethod("GetSettings").onInterface(std::string(kConnectionInterface)).withTimeout(budget).storeResultsTo(wire);
  }));
  return FromWire(wire);
}

base::Result<std::vector<Connection>> Client::Connections(const base::Context& ctx) {
  std::vector<sdbus::ObjectPath> paths;
  KLEV_TRY(Guard(ctx, "failed listing connections", [&](auto budget) {
    auto s = sdbus::createProxy(*conn_, std::string(kService), std::string(kSettingsPath));
    s->callMethod("ListConnections").onInterface(std::string(kSettingsInterface)).withTimeout(budget).storeResultsTo(paths);
  }));
  std::vector<Connection> out;
  for (const auto& path : paths) {
    // One more round trip per connection, each with a fresh budget. If any connection can't be
    // read, the listing fails.
    KLEV_ASSIGN_OR_RETURN(Settings settings, GetSettings(ctx, path));
    out.push_back({path, std::move(settings)});
  }
  return out;
}

base::Result<std::string> Client::AddConnection(const base::Context& ctx, const Settings& settings) {
  sdbus::ObjectPath path;
  KLEV_TRY(Guard(ctx, "failed adding the connection", [&](auto budget) {
    auto s = sdbus::createProxy(*conn_, std::string(kService), std::string(kSettingsPath));
    s->callMethod("AddConnection")
        .onInterface(std::string(kSettingsInterface))
        .withArguments(ToWire(settings))
        .withTimeout(budget)
        .storeResultsTo(path);
  }));
  return std::string(path);
}

base::Error Client::Update(const base::Context& ctx, const std::string& path, const Settings& settings) {
  return Guard(ctx, base::Sprintf("failed updating the connection %s", path), [&](auto budget) {
    auto c = sdbus::createProxy(*conn_, std::string(kService), path);
    // There is no result to store, so sdbus-c++ sends the call when the temporary invoker is
    // destroyed at the end of this statement. That is still inside Guard, which catches a refusal.
    c->callMethod("Update").onInterface(std::string(kConnectionInterface)).withArguments(ToWire(settings)).withTimeout(budget);
  });
}

}  // namespace klev::networkmanager
