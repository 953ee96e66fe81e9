// Arbitrary-precision signed integers for serial numbers and other INTEGERs
// that exceed 64 bits.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::x509 {

class BigInt {
 public:
  BigInt() = default;
  static BigInt FromInt64(int64_t v);
  // An unsigned big-endian magnitude.
  static BigInt FromBytes(std::span<const uint8_t> magnitude, bool negative = false);
  // The content of a DER INTEGER (two's complement).
  static BigInt FromTwosComplement(std::span<const uint8_t> content);
  // Optional sign, then digits in base 10, or with a base prefix when base
  // is 0: 0x/0X hexadecimal, 0o/0O or a leading 0 octal, 0b/0B binary;
  // with base 0 underscores may stand between digits and after a prefix.
  static std::optional<BigInt> Parse(std::string_view text, int base = 0);

  int Sign() const;
  bool IsZero() const { return mag_.empty(); }
  size_t BitLen() const;
  // Minimal big-endian magnitude (empty for zero).
  const std::vector<uint8_t>& Magnitude() const { return mag_; }
  // Minimal two's complement content, as a DER INTEGER holds it.
  std::vector<uint8_t> TwosComplement() const;
  std::optional<int64_t> ToInt64() const;
  // Decimal text with "-" for negative numbers.
  std::string String() const;
  // Lower-case hexadecimal of the magnitude, "-" for negative numbers.
  std::string Hex() const;

  friend bool operator==(const BigInt&, const BigInt&) = default;
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);

 private:
  bool neg_ = false;
  std::vector<uint8_t> mag_;  // big-endian, no leading zeros
};

}  // namespace klev::x509
