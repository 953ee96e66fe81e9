// The SERVICE STATE section: the agent's systemd unit read over D-Bus with
// property reads that need no privilege, told in the words of a service
// manager's recovery settings. The unit settings the service layer writes
// read back as:
//
//   UnitFileState          enabled: automatic; disabled, static: manual;
//                          masked: disabled
//   Restart=, RestartSec=  one restart action after RestartSec for each start
//                          StartLimitBurst allows (one when the limit is off);
//                          "on-failure" and "always" also act on a clean exit
//                          with an error code (the non-crash flag)
//   StartLimitAction=      a reboot after the last restart, with
//                          RebootArgument as its message
//   StartLimitIntervalSec= the reset period ("infinity": never)
//   Wants=, After=         the start trigger (network-online.target)
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace klev::diag {

inline constexpr uint32_t kActionNone = 0;
inline constexpr uint32_t kActionRestart = 1;
inline constexpr uint32_t kActionReboot = 2;
inline constexpr uint32_t kActionRunCommand = 3;

struct RecoveryAction {
  uint32_t type = kActionNone;
  std::chrono::nanoseconds delay{0};
};

// "1m0s", "1.5s", "2h0m0s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
std::string FormatRecoveryAction(const RecoveryAction& action);
// "none", or "#1: restart after 1m0s; #2+: reboot after 0s".
std::string FormatRecoveryActions(const std::vector<RecoveryAction>& actions);
// 0xFFFFFFFF is "never".
std::string FormatResetPeriod(uint32_t seconds);
// 1 "stopped" to 7 "paused", else "unknown(%d)".
std::string SvcStateString(uint32_t state);

// The section, from the system bus DBUS_SYSTEM_BUS_ADDRESS names.
void PrintServiceSection(std::ostream& w);

}  // namespace klev::diag
