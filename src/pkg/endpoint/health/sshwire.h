// The SSH data types of the SSH probe's client (RFC 4251 section 5):
// uint32, string, mpint and name-list, written onto a byte vector and read
// from a span.
//
//   Bytes b{kMsgServiceRequest};
//   PutString(b, std::string_view("ssh-userauth"));
//   Reader r{payload};
//   Bytes s = r.String();
//   if (!r.ok) ...;  // a short or malformed field ends every later read
//
// Thread-safety: plain values; a Reader belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klev::health::sshclient {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutString(Bytes& b, std::span<const uint8_t> s) {
  PutU32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
inline void PutString(Bytes& b, std::string_view s) {
  PutString(b, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// An mpint of an unsigned big-endian number.
inline void PutMPInt(Bytes& b, std::span<const uint8_t> n) {
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  Bytes v(n.begin() + static_cast<long>(i), n.end());
  if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0);
  PutString(b, v);
}

// Reads fields off the front of d; a read past the end clears ok and
// gives a zero value.
struct Reader {
  std::span<const uint8_t> d;
  bool ok = true;
  uint8_t Byte() {
    if (d.empty()) return ok = false, 0;
    uint8_t v = d[0];
    d = d.subspan(1);
    return v;
  }
  uint32_t U32() {
    if (d.size() < 4) return ok = false, 0;
    uint32_t v = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
    d = d.subspan(4);
    return v;
  }
  Bytes String() {
    uint32_t n = U32();
    if (!ok || d.size() < n) return ok = false, Bytes{};
    Bytes v(d.begin(), d.begin() + n);
    d = d.subspan(n);
    return v;
  }
};

// The names of a name-list; none for an empty list.
inline std::vector<std::string> SplitNames(const Bytes& list) {
  std::vector<std::string> out;
  std::string s(list.begin(), list.end());
  for (size_t at = 0; !s.empty() && at <= s.size();) {
    size_t comma = std::min(s.find(',', at), s.size());
    out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace klev::health::sshclient
