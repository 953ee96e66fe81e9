/*
 * Keeps an integer as a sign and a big-endian magnitude of bytes, and converts it from and to
 * text, int64_t and two's complement. Each function that builds a value leaves no leading zero
 * byte and no negative zero; the defaulted equality, the size comparison in the ordering and the
 * zero tests rest on that form. Text comes in digit by digit through MulAdd and goes out in groups
 * of nine digits through DivMod.
 */
#include "crypto/x509/bigint.h"

#include <algorithm>

#include "base/hex.h"

namespace klev::x509 {

namespace {

// A magnitude of nothing but zero bytes ends up empty, which is how zero is stored.
void Trim(std::vector<uint8_t>& m) {
  auto it = std::find_if(m.begin(), m.end(), [](uint8_t b) { return b != 0; });
  m.erase(m.begin(), it);
}

// m = m * mul + add, big-endian.
void MulAdd(std::vector<uint8_t>& m, uint32_t mul, uint32_t add) {
  // The addend enters as the first carry. With m = ff, mul = 10 and add = 9, the product is 2559 =
  // 0x09ff, so the byte stays ff and the carry 9 becomes a new top byte. A zero digit on an empty
  // m adds nothing.
  uint32_t carry = add;
  for (size_t i = m.size(); i-- > 0;) {
    uint32_t v = uint32_t{m[i]} * mul + carry;
    m[i] = static_cast<uint8_t>(v & 0xff);
    carry = v >> 8;
  }
  while (carry) {
    m.insert(m.begin(), static_cast<uint8_t>(carry & 0xff));
    carry >>= 8;
  }
}

// m = m / div, returns the remainder.
uint32_t DivMod(std::vector<uint8_t>& m, uint32_t div) {
  // The remainder can be close to 10^9, and shifting it by 8 would overflow 32 bits.
  uint64_t rem = 0;
  for (auto& b : m) {
    uint64_t v = (rem << 8) | b;
    b = static_cast<uint8_t>(v / div);
    rem = v % div;
  }
  Trim(m);
  return static_cast<uint32_t>(rem);
}

// 99 is above the highest base Parse accepts, so its test against the base also rejects characters
// that are no digit.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

BigInt BigInt::FromInt64(int64_t v) {
  BigInt b;
  b.neg_ = v < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 has no int64_t
  // form.
  uint64_t u = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  for (; u; u >>= 8) b.mag_.insert(b.mag_.begin(), static_cast<uint8_t>(u & 0xff));
  return b;
}

BigInt BigInt::FromBytes(std::span<const uint8_t> magnitude, bool negative) {
  BigInt b;
  b.mag_.assign(magnitude.begin(), magnitude.end());
  Trim(b.mag_);
  b.neg_ = negative && !b.mag_.empty();
  return b;
}

BigInt BigInt::FromTwosComplement(std::span<const uint8_t> content) {
  if (content.empty() || !(content[0] & 0x80)) return FromBytes(content);
  // Negative: magnitude is the two's complement of the content.
  std::vector<uint8_t> m(content.begin(), content.end());
  for (auto& b : m) b = static_cast<uint8_t>(~b);
  // Adds one, carrying on while a byte wraps to 0. Content ff 00 inverts to 00 ff and becomes 01
  // 00, so the value is -256.
  for (size_t i = m.size(); i-- > 0;) {
    if (++m[i] != 0) break;
  }
  if (m[0] == 0 && content[0] == 0x80 &&
      std::all_of(content.begin() + 1, content.end(), [](uint8_t b) { return b == 0; }))
    m.insert(m.begin(), 1);  // -2^(8n-1): the carry ran out of the top byte
  return FromBytes(m, true);
}

std::optional<BigInt> BigInt::Parse(std::string_view s, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  bool underscores = false;
  bool zero_prefix = false;  // a bare leading 0 (octal) is itself a digit
  char prev = 's';           // 's' start, 'p' after a prefix, 'd' digit, '_' underscore
  if (base == 0) {
    underscores = true;
    base = 10;
    // A lone "0" skips this and is read as a decimal digit.
    if (s.size() >= 2 && s[0] == '0') {
      char p = s[1];
      prev = 'p';
      if (p == 'x' || p == 'X') {
        base = 16;
        s.remove_prefix(2);
      } else if (p == 'o' || p == 'O') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'b' || p == 'B') {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        // The 0 is consumed as a prefix, yet it must count as a digit so that "0_" still fails
        // only for its underscore, while "0x" fails for having no digits.
        zero_prefix = true;
        s.remove_prefix(1);
      }
    }
  }
  if (base < 2 || base > 36) return std::nullopt;
  BigInt b;
  bool any_digit = zero_prefix;
  for (char c : s) {
    if (c == '_') {
      // An underscore must follow a digit or a prefix: "0x_1f" passes, "_1" and "1__2" do not. One
      // at the end is caught after the loop.
      if (!underscores || (prev != 'd' && prev != 'p')) return std::nullopt;
      prev = '_';
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    MulAdd(b.mag_, static_cast<uint32_t>(base), static_cast<uint32_t>(d));
    any_digit = true;
    prev = 'd';
  }
  if (!any_digit || prev == '_') return std::nullopt;
  Trim(b.mag_);
  b.neg_ = neg && !b.mag_.empty();
  return b;
}

int BigInt::Sign() const { return mag_.empty() ? 0 : (neg_ ? -1 : 1); }

size_t BigInt::BitLen() const {
  if (mag_.empty()) return 0;
  // The bytes below the top count in full, the top one up to its highest set bit: 01 00 has 8 + 1
  // = 9 bits.
  size_t bits = (mag_.size() - 1) * 8;
  for (uint8_t top = mag_[0]; top; top >>= 1) ++bits;
  return bits;
}

std::vector<uint8_t> BigInt::TwosComplement() const {
  if (mag_.empty()) return {0};
  if (!neg_) {
    std::vector<uint8_t> out = mag_;
    // Without the extra 00, 128 would be written as 80, which reads as -128.
    if (out[0] & 0x80) out.insert(out.begin(), 0);
    return out;
  }
  std::vector<uint8_t> out = mag_;
  // ~(m - 1)
  for (size_t i = out.size(); i-- > 0;) {
    // Subtracts one, borrowing on through zero bytes. For -256, 01 00 becomes 00 ff and inverts to
    // ff 00. For -129, 81 becomes 80 and inverts to 7f, so the next step puts ff in front to
    // restore the sign bit.
    if (out[i]-- != 0) break;
  }
  for (auto& b : out) b = static_cast<uint8_t>(~b);
  if (!(out[0] & 0x80)) out.insert(out.begin(), 0xff);
  // Minimal form: drop redundant 0xff bytes.
  while (out.size() > 1 && out[0] == 0xff && (out[1] & 0x80)) out.erase(out.begin());
  return out;
}

std::optional<int64_t> BigInt::ToInt64() const {
  // More than 64 bits would be shifted out of u unnoticed below.
  if (BitLen() > 64) return std::nullopt;
  uint64_t u = 0;
  for (uint8_t b : mag_) u = (u << 8) | b;
  if (!neg_) {
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // The negative side reaches one further, to a magnitude of 2^63.
  if (u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return static_cast<int64_t>(~u + 1);
}

std::string BigInt::String() const {
  if (mag_.empty()) return "0";
  std::vector<uint8_t> m = mag_;
  std::string digits;
  while (!m.empty()) {
    uint32_t rem = DivMod(m, 1000000000);
    std::string part = std::to_string(rem);
    // Every group but the topmost needs its leading zeros: 1000000005 splits into 5 and 1, and
    // without padding would print as "15".
    if (!m.empty()) part = std::string(9 - part.size(), '0') + part;
    digits = part + digits;
  }
  return (neg_ ? "-" : "") + digits;
}

std::string BigInt::Hex() const {
  if (mag_.empty()) return "0";
  std::string out = base::Hex(mag_);
  // The top byte is never 0, so at most one leading zero digit can appear: 0f gives "f".
  if (out[0] == '0') out.erase(0, 1);
  return (neg_ ? "-" : "") + out;
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
  if (a.Sign() != b.Sign()) return a.Sign() <=> b.Sign();
  // With no leading zeros, the longer magnitude is the larger; bytes are compared only at equal
  // length. The result is turned round for negatives, so -5 sorts before -3.
  std::strong_ordering mag = a.mag_.size() <=> b.mag_.size();
  if (mag == 0)
    mag = std::lexicographical_compare_three_way(a.mag_.begin(), a.mag_.end(), b.mag_.begin(),
                                                 b.mag_.end());
  if (a.neg_) return 0 <=> mag;
  return mag;
}

}  // namespace klev::x509
