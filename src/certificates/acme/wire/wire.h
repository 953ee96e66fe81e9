// The values of the Wire messenger's ACME identifiers: a user or a device,
// each a JSON object of texts (empty members are left out).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::acmewire {

struct UserID {
  std::string Name;    // "name"
  std::string Domain;  // "domain"
  std::string Handle;  // "handle"
};

struct DeviceID {
  std::string Name;      // "name"
  std::string Domain;    // "domain"
  std::string ClientID;  // "client-id"
  std::string Handle;    // "handle"
};

// Decodes the object, then requires a handle, a name and a domain, in this
// order ("handle must not be empty", …).
base::Result<UserID> ParseUserID(std::string_view value);
// As ParseUserID, then also a client id ("client-id must not be empty").
base::Result<DeviceID> ParseDeviceID(std::string_view value);

std::string MarshalJSON(const UserID& id);
std::string MarshalJSON(const DeviceID& id);

}  // namespace klev::acmewire
