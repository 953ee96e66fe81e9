// The CA's request-logging names: the headers that carry a client's
// address through proxies, in canonical form, and the field of an error.
//
// Thread-safety: ClientAddressHeaders is filled by Init at start-up and
// read-only afterwards; CanonicalHeaderKey is a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace klev::calogging {

inline constexpr std::string_view kErrorKey = "error";

// The first letter of each hyphen-separated word upper-case, the rest
// lower-case ("x-real-ip" gives "X-Real-Ip"). A text with a character that
// a header name cannot hold (a blank, say) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Computes the canonical names; called once at start-up.
void Init();
// True-Client-Ip, X-Real-Ip, X-Forwarded-For; empty before Init.
const std::vector<std::string>& ClientAddressHeaders();

}  // namespace klev::calogging
