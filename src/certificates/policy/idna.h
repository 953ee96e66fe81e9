// ASCII forms of domain names for the name policy.
//
// LookupToASCII is UTS #46 ToASCII as a resolver looks names up:
// nontransitional processing, the STD3 ASCII rules, the hyphen, joiner
// (CONTEXTJ) and bidi checks, but no DNS length check; empty labels (and so
// a leading dot) pass through unchanged. The mapping lower-cases.
//
// PunycodeToASCII applies no mapping and no checks: every label with a
// non-ASCII character becomes "xn--" plus its RFC 3492 Punycode; only an
// "xn--" label that does not decode fails.
//
// Thread-safety: both are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::policy {

base::Result<std::string> LookupToASCII(std::string_view domain);
base::Result<std::string> PunycodeToASCII(std::string_view domain);

// RFC 3492 on whole labels (without the "xn--" prefix).
base::Result<std::string> PunycodeEncode(std::u32string_view label);
base::Result<std::u32string> PunycodeDecode(std::string_view label);

}  // namespace klev::policy
