// The PEM text codec (RFC 7468): blocks with a type, optional "Name: value"
// headers and a base64 body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace klev::pemutil {

struct Block {
  std::string type;
  std::map<std::string, std::string> headers;
  // The decoded body; private key material, so it is wiped on destruction.
  base::SecretBytes bytes;
};

// The first block of data and what follows its end line. Text before the
// "-----BEGIN " line is skipped; malformed candidates are skipped too. No
// block gives nullopt and the whole input as rest.
std::pair<std::optional<Block>, std::string_view> Decode(std::string_view data);

// The block as PEM text; "Proc-Type" is written first, the other headers in
// name order, the body in lines of 64 characters.
std::string Encode(const Block& b);

// Standard base64 with padding, and its decoder (white space is skipped).
std::string Base64Encode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace klev::pemutil
