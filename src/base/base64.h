// Standard Base64 (RFC 4648, with "=" padding), as JSON, key records and
// templates carry byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::base {

std::string Base64Encode(std::span<const uint8_t> data);
// The URL-safe alphabet ("-" and "_"), with padding.
std::string Base64URLEncode(std::span<const uint8_t> data);
// Refuses characters outside the alphabet and missing or misplaced padding
// with "illegal base64 data at input byte %d"; line breaks (CR, LF) are
// skipped.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// The value of a character of the standard alphabet; -1 for any other
// (padding included), for decoders with rules of their own.
int Base64Value(char c);

}  // namespace klev::base
