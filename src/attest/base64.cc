/*
 * Encodes bytes as base64 through the base library and decodes strictly, four characters to three
 * bytes, refusing any text that is not in canonical form; empty text decodes to zero bytes.
 */
#include "attest/base64.h"

#include "base/base64.h"

namespace klev::attest {

std::string Base64Encode(std::span<const uint8_t> data) { return base::Base64Encode(data); }
std::string Base64URLEncode(std::span<const uint8_t> data) { return base::Base64URLEncode(data); }

std::optional<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Padding is accepted only in the text's last quad.
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base::Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TQ==" gives 19, 16, 0, 0, so n is 0x4D0000 and only 0x4D is
    // kept.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    // Bits below the padding must be zero (canonical form).
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
  }
  return out;
}

}  // namespace klev::attest
