// Minimal UTF-8 helpers: decoding with the replacement rune for bad bytes,
// encoding, counting runes, and repairing text.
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
// s with each byte that is not part of a valid sequence replaced by
// U+FFFD, for text that must be UTF-8 (protobuf's string fields).
std::string ToValid(std::string_view s);

}  // namespace klev::base::utf8
