/*
 * Converts IP addresses and networks between text and raw bytes. An IP is held as 16 bytes, with
 * IPv4 stored behind a fixed prefix, and the output methods recognise the family by that prefix. A
 * network built here keeps address and mask at equal length, 4 or 16 bytes. Input that can't be
 * parsed yields nullopt.
 */
#include "crypto/x509/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/format.h"
#include "base/hex.h"

namespace klev::x509 {

namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IP IP::FromV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::copy(std::begin(kV4Prefix), std::end(kV4Prefix), ip.b_.begin());
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

// Both lengths end in the same 16-byte form, so an IPv4 address compares alike whether it came as
// 4 bytes or already mapped.
std::optional<IP> IP::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return FromV4(b[0], b[1], b[2], b[3]);
  if (b.size() != 16) return std::nullopt;
  IP ip;
  std::copy(b.begin(), b.end(), ip.b_.begin());
  return ip;
}

std::optional<IP> IP::Parse(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string str(s);
  uint8_t buf[16];
  // inet_pton refuses zones, prefix lengths and IPv4 parts with leading zeros.
  if (str.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, str.c_str(), buf) != 1) return std::nullopt;
    return FromV4(buf[0], buf[1], buf[2], buf[3]);
  }
  if (inet_pton(AF_INET6, str.c_str(), buf) != 1) return std::nullopt;
  return FromBytes(buf);
}

bool IP::Is4() const { return std::equal(std::begin(kV4Prefix), std::end(kV4Prefix), b_.begin()); }

std::vector<uint8_t> IP::Bytes() const {
  if (Is4()) return {b_.begin() + 12, b_.end()};
  return {b_.begin(), b_.end()};
}

std::string IP::String() const {
  if (Is4()) return base::Sprintf("%d.%d.%d.%d", b_[12], b_[13], b_[14], b_[15]);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first
  // one on a tie).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // The strict comparison keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own increment this skips the whole run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", w[i]);
  }
  return out;
}

std::optional<IPNet> IPNet::ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = s.substr(slash + 1);
  // At most three digits, so bits cannot overflow.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  // The spelling decides the family, so a mapped address written with colons gets a 16-byte mask.
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  size_t n = v4 ? 4 : 16;
  if (bits > static_cast<int>(n * 8)) return std::nullopt;
  IPNet net;
  net.mask.assign(n, 0);
  for (int i = 0; i < bits; ++i) net.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  const auto& b16 = ip->Bytes16();
  net.ip.assign(b16.end() - static_cast<long>(n), b16.end());
  for (size_t i = 0; i < n; ++i) net.ip[i] &= net.mask[i];
  return net;
}

// Splits the input into equal halves, address then mask. Host bits are kept here; ConstraintBytes
// clears them on output.
std::optional<IPNet> IPNet::FromConstraint(std::span<const uint8_t> b) {
  if (b.size() != 8 && b.size() != 32) return std::nullopt;
  IPNet net;
  size_t n = b.size() / 2;
  net.ip.assign(b.begin(), b.begin() + static_cast<long>(n));
  net.mask.assign(b.begin() + static_cast<long>(n), b.end());
  return net;
}

std::vector<uint8_t> IPNet::ConstraintBytes() const {
  std::vector<uint8_t> out = ip;
  for (size_t i = 0; i < out.size() && i < mask.size(); ++i) out[i] &= mask[i];
  out.insert(out.end(), mask.begin(), mask.end());
  return out;
}

std::string IPNet::String() const {
  auto addr = IP::FromBytes(ip);
  std::string a = addr ? addr->String() : "<nil>";
  int ones = 0;
  bool prefix = true, zero = false;
  for (uint8_t m : mask) {
    for (int i = 7; i >= 0; --i) {
      bool bit = (m >> i) & 1;
      // A one after a zero means the mask is no prefix: ff ff f0 00 prints as /20, but ff 00 ff 00
      // is printed in hex.
      if (bit && zero) prefix = false;
      if (bit)
        ++ones;
      else
        zero = true;
    }
  }
  if (prefix) return a + "/" + std::to_string(ones);
  return a + "/" + base::Hex(mask);
}

}  // namespace klev::x509
