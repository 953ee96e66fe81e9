// Letter-case-blind equality of two texts, in the two meanings the system
// uses: ASCII folding for names that are ASCII by definition (JSON member and
// header names, SIDs, algorithm names, hex), and Unicode simple case folding
// for names a person writes (endpoint ids and names, policy names, ACME
// challenge names). Pure functions; safe from any thread.
//
//   base::EqualFoldASCII("Content-Type", "content-type")   // true
//   base::EqualFold("ÉCOLE", "école")                       // true
#pragma once

#include <string_view>

namespace klev::base {

// Equal once the letters A-Z are folded to a-z; every other byte must match
// exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Equal under Unicode simple case folding, code point by code point ("ſ"
// equals "s", the Kelvin sign equals "k", "ß" does not equal "ss"). A byte
// that starts no valid UTF-8 sequence matches only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace klev::base
