// Small text jobs that many components share: ASCII letter case, white space
// at the ends and joining with a separator. ASCII only: bytes
// outside A-Z and the ASCII white space are left as they are, so UTF-8 text
// passes through unchanged. Pure functions; safe from any thread.
//
//   base::ToLowerASCII("Content-Type")     // "content-type"
//   base::TrimSpace("  a b \n")            // "a b"
//   base::JoinStrings({"a", "b"}, ", ")    // "a, b"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace klev::base {

// The letters A-Z folded to a-z (or a-z to A-Z); every other byte kept.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// True for the ASCII white space: blank, \t, \n, \v, \f and \r.
bool IsSpaceASCII(char c);

// s without the ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

// The parts with sep between each two.
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace klev::base
