// The start trigger of the agent's service. The service is a systemd unit
// on the system bus; the trigger the installer sets, "start once the
// machine has its first IP address", is the unit wanting and being ordered
// after "network-online.target". The installer writes it as a drop-in of
// its own; the diagnostics command prints the triggers in words.
//
//   auto svc = svctrigger::OpenService(manager, "klev-agent.service");
//   if (svc.ok()) svctrigger::SetStartOnFirstIPArrival(*svc);
//   for (auto& t : *svctrigger::Query(*svc)) log(t.String());
//
// Calls are safe from any thread; two processes writing the drop-in of one
// unit at once leave one whole file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/dbus/dbus.h"

namespace klev::svctrigger {

// A GUID in the platform's layout.
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  bool IsZero() const;
  // "{4F27F2DE-14E2-430B-A549-7CD48CBC8245}".
  std::string String() const;
  friend bool operator==(const GUID&, const GUID&) = default;
};

// The named subtypes.
inline constexpr GUID kFirstIPAddressArrival{
    0x4f27f2de, 0x14e2, 0x430b, {0xa5, 0x49, 0x7c, 0xd4, 0x8c, 0xbc, 0x82, 0x45}};
inline constexpr GUID kLastIPAddressRemoval{
    0xcc4ba62a, 0x162e, 0x4648, {0x84, 0x7a, 0xb6, 0xbd, 0xf9, 0x93, 0xe3, 0x35}};
inline constexpr GUID kDomainJoin{
    0x1ce20aba, 0x9851, 0x4421, {0x94, 0x30, 0x1d, 0xde, 0xb7, 0x66, 0xe8, 0x09}};
inline constexpr GUID kDomainLeave{
    0xddaf516e, 0x58c2, 0x4866, {0x95, 0x74, 0xc3, 0xb6, 0x15, 0xd4, 0x2e, 0xa1}};

inline constexpr uint32_t kTypeIPAddressAvailability = 2;
inline constexpr uint32_t kActionStart = 1;
inline constexpr uint32_t kActionStop = 2;

struct Trigger {
  uint32_t Type = 0;
  uint32_t Action = 0;
  GUID Subtype;

  // "start on ip-address-availability (first IP address arrival)".
  std::string String() const;
};

// The target the trigger waits for.
inline constexpr std::string_view kNetworkOnline = "network-online.target";
// The drop-in file the trigger is written to, replaced on every write.
inline constexpr std::string_view kDropInFile = "50-kestrilon-start-trigger.conf";

// A service as the calls below need it.
struct Service {
  std::string unit;
  std::shared_ptr<dbus::SystemdManager> manager;
  // The unit's drop-in folder.
  std::string dropin_dir;
};

// Checks the unit name against systemd's rules (it becomes a path) and
// fixes the drop-in folder: dropin_dir, or "/etc/systemd/system/<unit>.d"
// when empty.
base::Result<Service> OpenService(std::shared_ptr<dbus::SystemdManager> manager, std::string unit,
                                  std::string dropin_dir = "");

// Whether a unit name is valid: a name of letters, digits and ":-_.\@",
// at most 255 bytes, with a known unit type after its last ".", and
// neither a leading "." nor "..".
bool IsValidUnitName(std::string_view name);

// The triggers of the service: one start-on-first-IP-address trigger when
// its unit wants and is ordered after network-online.target, else none.
// Errors as "querying service trigger info: %w".
base::Result<std::vector<Trigger>> Query(const Service& service);

// Replaces the service's trigger drop-in with one that wants and orders
// after network-online.target, then reloads the manager.
base::Error SetStartOnFirstIPArrival(const Service& service);

// The drop-in's text.
std::string DropInText();

}  // namespace klev::svctrigger
