/*
 * Turns bytes into two hexadecimal digits each and back again. The whole-buffer encoders share one
 * loop over a digit table picked by case, and the UUID form builds on the single-byte append.
 * Decoding reads each pair of characters through HexValue and gives up at the first one that has
 * no value.
 */
#include "base/hex.h"

namespace klev::base {

namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

std::string Encode(std::span<const uint8_t> data, const char* digits) {
  // Sized up front, so each byte fills its own two places: 0x9f at index 1 puts '9' at 2 and 'f'
  // at 3.
  std::string out(2 * data.size(), '0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string Hex(std::span<const uint8_t> data) { return Encode(data, kLower); }

std::string Hex(std::string_view data) {
  return Encode({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, kLower);
}

std::string HexUpper(std::span<const uint8_t> data) { return Encode(data, kUpper); }

void AppendHexByte(std::string& out, uint8_t byte, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  out += digits[byte >> 4];
  out += digits[byte & 0xf];
}

char HexDigit(unsigned value, bool upper) { return (upper ? kUpper : kLower)[value & 0xf]; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both digits are 0 to 15 here: "1b" gives 1 << 4 | 11 = 27.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string UUIDString(std::span<const uint8_t, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The dashes go in before bytes 4, 6, 8 and 10; with 32 digits they make the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHexByte(out, bytes[i]);
  }
  return out;
}

}  // namespace klev::base
