// IP addresses and networks as certificates carry them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klev::x509 {

// An IPv4 or IPv6 address, held in 16-byte form (IPv4 as IPv4-mapped).
class IP {
 public:
  IP() = default;
  static IP FromV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 4 or 16 bytes; anything else gives no address.
  static std::optional<IP> FromBytes(std::span<const uint8_t> b);
  // IPv4 dotted decimal or IPv6 text; no zone, no prefix length.
  static std::optional<IP> Parse(std::string_view s);

  bool Is4() const;
  // 4 bytes for IPv4 (and IPv4-mapped) addresses, else 16.
  std::vector<uint8_t> Bytes() const;
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  // Dotted decimal for IPv4, the RFC 5952 form for IPv6.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// A network: address bytes (4 or 16) with the host bits cleared, and a mask
// of the same length.
struct IPNet {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;

  // "10.0.0.0/8", "2001:db8::/32"; host bits are cleared.
  static std::optional<IPNet> ParseCIDR(std::string_view s);
  // From the 8 or 32 bytes of a name constraint (address then mask).
  static std::optional<IPNet> FromConstraint(std::span<const uint8_t> b);
  // Address and mask, as a name constraint holds them.
  std::vector<uint8_t> ConstraintBytes() const;
  // CIDR text; a mask that is not a prefix is written in hexadecimal.
  std::string String() const;

  friend bool operator==(const IPNet&, const IPNet&) = default;
};

}  // namespace klev::x509
