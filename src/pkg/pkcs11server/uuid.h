// Endpoint ids as UUIDs, and the object ids they give: what the provider's
// object handles are made from.
//
//   auto uuid = parseUUID(endpoint.id());   // the 16 bytes, or why not
//   uint64_t base = baseOf(uuid->data());   // the first 8, low bits cleared
//
// Pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace klev::pkcs11server {

// The 16 bytes of a UUID in one of its accepted text forms (see
// EndpointBaseID).
base::Result<std::array<uint8_t, 16>> parseUUID(std::string_view s);
// The first 8 of bytes, big-endian, with the two low bits cleared: the
// base of an endpoint's object ids, whose low bits name the object.
uint64_t baseOf(const uint8_t* bytes);

}  // namespace klev::pkcs11server
