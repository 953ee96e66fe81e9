/*
 * Escapes bytes as "%XX" and reads them back. The encoders differ only in which bytes they let
 * through, and share AppendEscape for the others. Both decoders rely on EscapeAt to recognise an
 * escape and differ in what they do when there is none: PercentDecode stops with an error,
 * PercentDecodeLoose copies the byte.
 */
#include "base/percent.h"

#include <algorithm>

#include "base/format.h"
#include "base/hex.h"

namespace klev::base {

namespace {

void AppendEscape(std::string& out, unsigned char c) {
  out += '%';
  AppendHexByte(out, c, true);
}

// The byte an escape at s[i] stands for, or -1 when none stands there.
int EscapeAt(std::string_view s, size_t i) {
  // Both digits must lie inside s: for "%4" at i = 0, i + 2 equals the size and the answer is -1.
  // For "%4a" the result is 4 << 4 | 10 = 74, the letter J.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

}  // namespace

bool IsURLUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A NUL is escaped even when keep contains one.
    if (IsURLUnreserved(c) || (c != 0 && keep.find(static_cast<char>(c)) != keep.npos))
      out += static_cast<char>(c);
    else
      AppendEscape(out, c);
  }
  return out;
}

std::string PercentEncodeUnless(std::string_view s, bool (*keep)(unsigned char c)) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c))
      out += static_cast<char>(c);
    else
      AppendEscape(out, c);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsURLUnreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      AppendEscape(out, c);
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int b = EscapeAt(s, i);
      // The error quotes at most three bytes and fewer at the end of the input: "%zz1" reports
      // "%zz", "50%" just "%".
      if (b < 0)
        return Errorf("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i)));
      out += static_cast<char>(b);
      i += 2;
    } else {
      out += plus_is_space && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string PercentDecodeLoose(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // After a broken escape only the "%" is copied and the scan resumes at the next byte, so
    // "%%41" gives "%A".
    if (int b = EscapeAt(s, i); b >= 0) {
      out += static_cast<char>(b);
      i += 2;
    } else {
      out += plus_is_space && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

}  // namespace klev::base
