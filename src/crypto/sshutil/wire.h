// The SSH data types (RFC 4251 section 5): uint32, uint64, string, mpint
// and name-list, written onto a byte vector and read from a span. The one
// set the certificate code, the built-in agent and the SSH probe share.
//
//   Bytes b{kMsgServiceRequest};
//   PutString(b, std::string_view("ssh-userauth"));
//   WireReader r(payload);
//   std::span<const uint8_t> s = r.String();
//   if (!r.ok()) ...;  // a short field fails it and every later read
//
// A caller gives its own error for a failed read, so the reader carries
// none. Thread-safety: plain values; a WireReader belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klev::sshutil {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutString(Bytes& b, std::span<const uint8_t> s) {
  PutU32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
inline void PutString(Bytes& b, std::string_view s) {
  PutString(b, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// An mpint of an unsigned big-endian number: leading zeros dropped, one
// zero byte put back when the top bit is set.
inline void PutMPInt(Bytes& b, std::span<const uint8_t> n) {
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  Bytes v(n.begin() + static_cast<long>(i), n.end());
  if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0);
  PutString(b, v);
}

// Reads fields off the front of a span. A read past the end gives a zero
// value or an empty span and clears ok(); once cleared, every later read
// fails too. Strings are views into the span read from.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> b) : b_(b) {}

  bool ok() const { return ok_; }
  // Nothing left to read.
  bool Empty() const { return b_.empty(); }
  // What is left to read.
  std::span<const uint8_t> Rest() const { return b_; }

  uint8_t Byte() {
    if (!ok_ || b_.empty()) return ok_ = false, 0;
    uint8_t v = b_[0];
    b_ = b_.subspan(1);
    return v;
  }
  uint32_t U32() { return static_cast<uint32_t>(Uint(4)); }
  uint64_t U64() { return Uint(8); }
  std::span<const uint8_t> String() {
    uint32_t n = U32();
    if (!ok_ || b_.size() < n) return ok_ = false, std::span<const uint8_t>{};
    auto s = b_.first(n);
    b_ = b_.subspan(n);
    return s;
  }

 private:
  uint64_t Uint(size_t n) {
    if (!ok_ || b_.size() < n) return ok_ = false, 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[i];
    b_ = b_.subspan(n);
    return v;
  }

  std::span<const uint8_t> b_;
  bool ok_ = true;
};

// The type name a key's or certificate's wire form starts with; none when
// that first string is cut short.
inline std::optional<std::string> WireType(std::span<const uint8_t> wire) {
  WireReader r(wire);
  auto type = r.String();
  if (!r.ok()) return std::nullopt;
  return std::string(type.begin(), type.end());
}

// The names of a name-list; none for an empty list.
inline std::vector<std::string> SplitNames(std::span<const uint8_t> list) {
  std::vector<std::string> out;
  std::string s(list.begin(), list.end());
  for (size_t at = 0; !s.empty() && at <= s.size();) {
    size_t comma = std::min(s.find(',', at), s.size());
    out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace klev::sshutil
