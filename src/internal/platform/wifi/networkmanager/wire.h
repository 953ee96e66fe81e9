// Settings as sdbus-c++ carries them (a{sa{sv}}), for the client and the
// tests' double.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <string>

#include "internal/platform/wifi/networkmanager/networkmanager.h"

namespace klev::networkmanager {

using WireSettings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

WireSettings ToWire(const Settings& settings);
// Values of types Value does not hold are left out.
Settings FromWire(const WireSettings& wire);

}  // namespace klev::networkmanager
