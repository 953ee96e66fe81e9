/*
 * Turns OpenSSL's random generator into byte buffers, bounded integers, strings and UUIDs. Salt,
 * Bytes, Int and UUIDv4 draw through Read, while String picks each character by an Int index and
 * ASCII is String over a fixed alphabet. ReadFrom lets a caller's source take the place of Read.
 */
#include "crypto/randutil/randutil.h"

#include <openssl/rand.h>

#include <climits>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace klev::randutil {

namespace {

const std::string& PrintableASCII() {
  // Built once, on first use; C++ makes this initialisation thread-safe.
  static const std::string alphabet = [] {
    std::string s;
    for (char c = '!'; c <= '~'; ++c) s += c;
    return s;
  }();
  return alphabet;
}

}  // namespace

base::Error Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  // RAND_bytes takes its length as an int, so a larger size would be cut by the cast.
  if (buf.size() > INT_MAX) return base::New("random request too large");
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    return base::New("secure random source failed");
  return {};
}

base::Error ReadFrom(const Reader& rand, std::span<uint8_t> buf) {
  return rand ? rand(buf) : Read(buf);
}

base::Result<std::vector<uint8_t>> Salt(size_t n) {
  std::vector<uint8_t> out(n);
  if (auto err = Read(out)) return base::Errorf("error generating salt: %w", err);
  return out;
}

base::Result<std::vector<uint8_t>> Bytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (auto err = Read(out)) return base::Errorf("error generating bytes: %w", err);
  return out;
}

base::Result<uint64_t> Int(uint64_t max) {
  if (max == 0) return base::New("random integer bound must be positive");
  // Returning here also keeps max - 1 above zero, as __builtin_clzll is undefined for 0.
  if (max == 1) return uint64_t{0};
  // Draw from the smallest power-of-two range that holds max and reject
  // values at or above it.
  int bits = 64 - __builtin_clzll(max - 1);
  // For max = 7, bits is 64 - 61 = 3 and the mask is 7; a draw of 7 is repeated. Shifting by 64
  // would be undefined, hence the separate case.
  uint64_t mask = bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
  while (true) {
    uint64_t v = 0;
    KLEV_TRY(Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v)));
    v &= mask;
    if (v < max) return v;
  }
}

base::Result<std::string> String(size_t n, std::string_view alphabet) {
  std::vector<std::string_view> runes;
  for (std::string_view s = alphabet; !s.empty();) {
    auto [r, w] = base::utf8::Decode(s);
    runes.push_back(s.substr(0, w));
    s.remove_prefix(w);
  }
  std::string out;
  if (n == 0) return out;
  if (runes.empty()) return base::New("error creating random number: empty alphabet");
  for (size_t i = 0; i < n; ++i) {
    auto idx = Int(runes.size());
    if (!idx.ok()) return base::Errorf("error creating random number: %w", idx.error());
    out += runes[*idx];
  }
  return out;
}

base::Result<std::string> ASCII(size_t n) { return String(n, PrintableASCII()); }

base::Result<std::string> UUIDv4() {
  uint8_t b[16];
  if (auto err = Read(b)) return base::Errorf("error generating uuid: %w", err);
  b[6] = (b[6] & 0x0f) | 0x40;
  // Keeps six random bits under the variant bits 10, so the digit is 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;
  return base::UUIDString(b);
}

}  // namespace klev::randutil
