// ASN.1 values from text, with a kind word ("int", "oid", "utf8", "utc",
// ...) in front of the encoder's parameter words ("explicit", "tag:2",
// "optional", ...), as templates and alternative names write them; the
// encoder is x509::asn1::Marshal (crypto/x509/asn1value.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace klev::x509util {

using Bytes = std::vector<uint8_t>;

// The encoding kind and the remaining parameter words of a parameter
// string: "int", "oid", "raw", "bool" and "boolean" are removed; the string
// and time kinds stay in the parameters.
std::pair<std::string, std::string> parseFieldParameters(std::string_view params);

// Encodes a text by the kind that its parameters name (see the template
// function vocabulary): int, oid, raw, bool, utf8, ia5, numeric,
// printable, utc, generalized, or by content.
base::Result<Bytes> marshalValue(std::string_view value, std::string_view params);

}  // namespace klev::x509util
