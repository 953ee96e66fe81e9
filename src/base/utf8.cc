/*
 * Decodes and encodes UTF-8 one rune at a time; counting, validation and repair are loops that
 * advance by the width Decode returns. A bad byte has width 1, so these loops resume at the very
 * next byte and each bad byte counts separately.
 */
#include "base/utf8.h"

namespace klev::base::utf8 {

std::pair<char32_t, size_t> Decode(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t r;
  // Smallest value that needs n bytes. A result below it is an overlong form: C0 AF decodes to
  // 0x2F, under 0x80, and is refused.
  char32_t min;
  if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; min = 0x10000; }
  else return {kRuneError, 1};
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = r << 6 | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto w = Decode(s.substr(i)).second;
    i += w ? w : 1;
  }
  return n;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = Decode(s.substr(i));
    // The width must be tested too, because a genuine U+FFFD in the text decodes to the same rune
    // with width 3.
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  // A replacement turns one byte into three, so the 8 spare bytes cover four bad bytes before the
  // string has to grow.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = Decode(s.substr(i));
    if (r == kRuneError && w == 1) {
      Append(out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace klev::base::utf8
