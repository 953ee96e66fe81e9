// Helpers over host integrations and their older form, ExtendedTypeConfig.
#pragma once

#include <string>
#include <string_view>

#include "corvane/config.pb.h"

namespace klev::corvane {

// The name of a Wi-Fi profile or VPN entry that an endpoint feeds: the
// network's name (SSID or remote address) itself when it equals the
// endpoint's display name, else the name, a blank and the display name in
// parentheses.
std::string ProfileName(std::string_view network_name, std::string_view display_name);

// The PEM CA chain that authenticates a network's server: the first
// non-empty of the VPN account's IKE chain, the Ethernet account's chain and
// the Wi-Fi account's chain; empty when none supplies one.
std::string CAChain(const ::corvane::ExtendedTypeConfig& config);

}  // namespace klev::corvane
