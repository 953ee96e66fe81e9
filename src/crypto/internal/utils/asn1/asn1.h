// The character set of the ASN.1 PrintableString.
#pragma once

#include <string_view>

namespace klev::asn1 {

// True when every character of s is in the PrintableString set (letters,
// digits, space and ' ( ) + , - . / : = ?), with "*" and "&" allowed on
// request. Invalid UTF-8 is refused; the empty text is printable.
bool IsPrintableString(std::string_view s, bool allow_asterisk, bool allow_ampersand);

}  // namespace klev::asn1
