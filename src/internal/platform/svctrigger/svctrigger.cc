/*
 * Reads and sets a systemd unit's start trigger through the service manager. OpenService yields
 * the Service that the other two calls take; SetStartOnFirstIPArrival writes a drop-in file and
 * reloads the manager, and Query then reads the unit's Wants and After lists back and turns them
 * into Trigger values. Nothing is cached between calls: the state lives in the drop-in and in the
 * manager, so a written file counts only once the reload has gone through.
 */
#include "internal/platform/svctrigger/svctrigger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/pathclean.h"

namespace klev::svctrigger {

namespace {

std::string TypeText(uint32_t type) {
  switch (type) {
    case 1:
      return "device-interface-arrival";
    case 2:
      return "ip-address-availability";
    case 3:
      return "domain-join";
    case 4:
      return "firewall-port-event";
    case 5:
      return "group-policy";
    case 6:
      return "network-endpoint";
    case 7:
      return "custom-system-state-change";
    case 20:
      return "custom";
    case 30:
      return "aggregate";
  }
  // Numbers outside the table still print, so Type 8 gives "type(8)" and no trigger is left
  // without a text.
  return base::Sprintf("type(%d)", type);
}

std::string ActionText(uint32_t action) {
  switch (action) {
    case kActionStart:
      return "start";
    case kActionStop:
      return "stop";
  }
  return base::Sprintf("action(%d)", action);
}

std::string SubtypeText(const GUID& g) {
  if (g == kFirstIPAddressArrival) return "first IP address arrival";
  if (g == kLastIPAddressRemoval) return "last IP address removal";
  if (g == kDomainJoin) return "domain join";
  if (g == kDomainLeave) return "domain leave";
  return g.String();
}

// Compares whole entries, so a unit whose name merely contains v does not match.
bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool GUID::IsZero() const { return *this == GUID{}; }

std::string GUID::String() const {
  // Data4 is printed byte by byte, with the last dash after its second byte; the zero padding
  // keeps the text at one length, as 0x0506 gives "0506".
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3,
                       Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6],
                       Data4[7]);
}

std::string Trigger::String() const {
  std::string out = ActionText(Action) + " on " + TypeText(Type);
  // An all-zero subtype stands for none, and the parentheses are then left out.
  if (!Subtype.IsZero()) out += " (" + SubtypeText(Subtype) + ")";
  return out;
}

bool IsValidUnitName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  // Refused because the name becomes part of a folder path; "/" and a NUL byte fall to the
  // character check below.
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
    if (!ok) return false;
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  static constexpr std::string_view kTypes[] = {"service", "socket", "target",    "device",
                                                "mount",   "automount", "swap", "timer",
                                                "path",    "slice",  "scope"};
  std::string_view type = name.substr(dot + 1);
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

base::Result<Service> OpenService(std::shared_ptr<dbus::SystemdManager> manager, std::string unit,
                                  std::string dropin_dir) {
  // The name is checked first, before it is joined into a path, so a bad name is the error
  // reported even when the manager is missing too.
  if (!IsValidUnitName(unit)) return base::Errorf("invalid unit name %q", unit);
  if (!manager) return base::New("no service manager");
  if (dropin_dir.empty()) dropin_dir = "/etc/systemd/system/" + unit + ".d";
  return Service{std::move(unit), std::move(manager), base::CleanPath(dropin_dir)};
}

base::Result<std::vector<Trigger>> Query(const Service& service) {
  auto fail = [](const base::Error& err) {
    return base::Errorf("querying service trigger info: %w", err);
  };
  if (!service.manager) return fail(base::New("no service manager"));
  auto path = service.manager->LoadUnit(service.unit);
  if (!path.ok()) return fail(path.error());
  // systemd loads a unit that has no file as "not-found": no such service.
  auto state = service.manager->UnitString(*path, "LoadState");
  if (!state.ok()) return fail(state.error());
  if (*state == "not-found") return fail(base::Errorf("unit %q not found", service.unit));
  auto wants = service.manager->UnitStrings(*path, "Wants");
  if (!wants.ok()) return fail(wants.error());
  auto after = service.manager->UnitStrings(*path, "After");
  if (!after.ok()) return fail(after.error());
  std::vector<Trigger> triggers;
  // Both lists are needed: Wants pulls the target into the start, After holds the unit back until
  // the target is reached. Either one alone does not make the unit start after the network is up.
  if (Contains(*wants, kNetworkOnline) && Contains(*after, kNetworkOnline))
    triggers.push_back({kTypeIPAddressAvailability, kActionStart, kFirstIPAddressArrival});
  return triggers;
}

// In systemd these two settings add to a unit's lists, so the drop-in leaves the unit's own
// dependencies in force.
std::string DropInText() {
  return base::Sprintf(
      "# Written by klev-agent: start the agent once the machine has its first\n"
      "# IP address. Replaced when the service is installed again.\n"
      "[Unit]\n"
      "Wants=%s\n"
      "After=%s\n",
      kNetworkOnline, kNetworkOnline);
}

base::Error SetStartOnFirstIPArrival(const Service& service) {
  if (!service.manager) return base::New("no service manager");
  // An existing folder is fine, as on a second install. Just the last path level is created, so a
  // missing parent comes back as an error.
  if (::mkdir(service.dropin_dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::PathErr("mkdir", service.dropin_dir, errno);
  std::string file = base::JoinPath(service.dropin_dir, kDropInFile);
  KLEV_TRY(base::WriteFileAtomic(file, DropInText(), 0644));
  // The manager keeps its old view of the unit until told to re-read, so this has to follow the
  // write. When it fails, the new drop-in is already on disk.
  return service.manager->Reload();
}

}  // namespace klev::svctrigger
