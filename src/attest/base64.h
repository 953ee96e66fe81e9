// Standard base64 with padding, as the key records write it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "attest/attest.h"

namespace klev::attest {

std::string Base64Encode(std::span<const uint8_t> data);
// Strict: the standard alphabet, whole quads, "=" only as padding.
std::optional<Bytes> Base64Decode(std::string_view text);
// The URL-safe alphabet with padding.
std::string Base64URLEncode(std::span<const uint8_t> data);

}  // namespace klev::attest
