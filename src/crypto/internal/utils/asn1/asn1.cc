/*
 * Tests text against the PrintableString set by decoding it one UTF-8 character at a time and
 * stopping at the first one outside.
 */
#include "crypto/internal/utils/asn1/asn1.h"

#include "base/utf8.h"

namespace klev::asn1 {

namespace {

bool Printable(char32_t r, bool asterisk, bool ampersand) {
  // Only ASCII ranges: a letter such as U+00FC falls through to the default and is refused.
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  switch (r) {
    case ' ':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
      return true;
    case '*':
      return asterisk;
    case '&':
      return ampersand;
    default:
      return false;
  }
}

}  // namespace

bool IsPrintableString(std::string_view s, bool allow_asterisk, bool allow_ampersand) {
  while (!s.empty()) {
    auto [r, n] = base::utf8::Decode(s);
    // An invalid byte decodes as the replacement character, which is refused.
    if (!Printable(r, allow_asterisk, allow_ampersand)) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace klev::asn1
