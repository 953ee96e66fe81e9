// Minimal UTF-8 helpers: decoding with the replacement rune for bad bytes,
// encoding, and counting runes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace klev::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first rune of s and its width in bytes; (kRuneError, 1) for an invalid
// or truncated sequence, (kRuneError, 0) for an empty string.
std::pair<char32_t, size_t> Decode(std::string_view s);
void Append(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);

}  // namespace klev::base::utf8
