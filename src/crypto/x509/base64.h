// Standard Base64 (RFC 4648 section 4, with "=" padding), as JSON carries
// byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::x509 {

std::string Base64Encode(std::span<const uint8_t> data);
// Refuses characters outside the alphabet and missing or misplaced
// padding: "illegal base64 data at input byte %d".
// Line breaks (CR, LF) are skipped.
base::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace klev::x509
