/*
 * Turns an endpoint's UUID text into the number its object ids start from. EndpointBaseID passes
 * the text to parseUUID, which strips any wrapping and decodes the digits, then baseOf folds the
 * first half into an integer. A parse error is returned before baseOf runs.
 */
#include "pkg/pkcs11server/uuid.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/error.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/hex.h"
#include "pkg/pkcs11server/pkcs11server.h"

namespace klev::pkcs11server {
// The 16 bytes of a UUID in one of its accepted text forms.
base::Result<std::array<uint8_t, 16>> parseUUID(std::string_view s) {
  const auto invalidLength = [&] {
    return base::Errorf("invalid UUID length: %d", static_cast<int>(s.size()));
  };
  std::string hex;
  if (s.size() == 36 + 9) {
    if (!base::EqualFoldASCII(s.substr(0, 9), "urn:uuid:"))
      return base::Errorf("invalid urn prefix: %q", std::string(s.substr(0, 9)));
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2) {
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else if (s.size() != 36) {
    return invalidLength();
  }
  // Only the 32-digit form has filled hex; otherwise s is now exactly 36 characters, so the fixed
  // dash positions are in range.
  if (hex.empty()) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
      return base::New("invalid UUID format");
    for (size_t i = 0; i < s.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) hex.push_back(s[i]);
  }
  auto bytes = base::DecodeHex(hex);
  if (!bytes) return base::New("invalid UUID format");
  // Both routes leave 32 digits, so 16 decoded bytes fill out exactly.
  std::array<uint8_t, 16> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

uint64_t baseOf(const uint8_t* bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | bytes[i];
  // A last byte of 0x07 becomes 0x04; UUIDs differing only in these bits or in bytes 8 to 15 share
  // a base.
  return v & ~uint64_t{3};
}

base::Result<uint64_t> EndpointBaseID(std::string_view endpoint_id) {
  KLEV_ASSIGN_OR_RETURN(auto bytes, parseUUID(endpoint_id));
  return baseOf(bytes.data());
}

}  // namespace klev::pkcs11server
