// The token audiences that a provisioner accepts, per operation, and the
// audience of the cloud identity tokens.
//
//   auto aud = config.Audiences.WithFragment("gcp/" + name);
//   if (!matchesAudience(claims.aud, aud.Sign)) ...
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::provisioner {

// Not written to JSON.
struct Audiences {
  std::vector<std::string> Sign;
  std::vector<std::string> Renew;
  std::vector<std::string> Revoke;
  std::vector<std::string> SSHSign;
  std::vector<std::string> SSHRevoke;
  std::vector<std::string> SSHRenew;
  std::vector<std::string> SSHRekey;

  // The seven lists one after the other, in this order.
  std::vector<std::string> All() const;
  // New lists in which each entry that parses as a URL has its fragment
  // replaced by the given one (an empty fragment keeps the entry's own) and
  // its path's dot segments removed; other entries are copied unchanged.
  Audiences WithFragment(std::string_view fragment) const;

  friend bool operator==(const Audiences&, const Audiences&) = default;
};

// The CA's scheme and host with the path /1.0/sign, no query, and "#" plus
// the fragment; "error parsing %s: …" for a CA URL that does not parse.
base::Result<std::string> generateSignAudience(std::string_view caURL, std::string_view fragment);

// True when an entry of one list equals an entry of the other, as written
// or after both have lost their port; false when either list is empty.
bool matchesAudience(const std::vector<std::string>& as, const std::vector<std::string>& bs);

}  // namespace klev::provisioner
