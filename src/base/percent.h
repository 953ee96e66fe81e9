// Percent-encoding (RFC 3986 section 2.1) of URL parts, query values and
// names that become folder names: a byte stands as it is or becomes "%XX"
// with capital hex digits; and the reading back. Pure functions; safe from
// any thread.
//
//   base::PercentEncode("a b/c")        // "a%20b%2Fc"
//   base::PercentEncode("a b/c", "/")   // "a%20b/c"
//   base::QueryEscape("a b&c")          // "a+b%26c"
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::base {

// The unreserved characters: ASCII letters and digits, "-", ".", "_", "~".
bool IsURLUnreserved(unsigned char c);

// Every byte escaped but the unreserved characters and those in `keep`.
std::string PercentEncode(std::string_view s, std::string_view keep = {});
// Every byte escaped that keep(c) refuses, for names whose character set is
// not a URL's.
std::string PercentEncodeUnless(std::string_view s, bool (*keep)(unsigned char c));

// A query key or value as HTML forms write it: as PercentEncode, a space as
// "+".
std::string QueryEscape(std::string_view s);

// Reads every "%XX" (and "+" as a space where plus_is_space); a "%" without
// two hex digits after it fails with `invalid URL escape "%zz"`.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
// As PercentDecode, but a broken escape stands as written.
std::string PercentDecodeLoose(std::string_view s, bool plus_is_space = false);

}  // namespace klev::base
