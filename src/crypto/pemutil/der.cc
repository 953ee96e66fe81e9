/*
 * Reads and writes the small part of DER that key files need. A Reader walks over a byte span and
 * takes one element at a time, each with the tag the caller expects, and the typed reads build on
 * that. The writers go the other way: each returns a complete element, so results can be nested
 * through Sequence. Reading is strict and refuses lengths, integers and object identifiers not in
 * their shortest form.
 */
#include "crypto/pemutil/der.h"

#include <charconv>

#include "base/format.h"

namespace klev::pemutil::der {

// The content returned is a view into the input, not a copy, so the input must outlive it. The
// reader moves on only on success; after an error it still stands at the same element.
base::Result<Element> Reader::Read(uint8_t tag) {
  if (data_.size() < 2) return base::New("asn1: truncated element");
  if (data_[0] != tag)
    return base::Errorf("asn1: unexpected tag 0x%02x, expected 0x%02x", data_[0], tag);
  size_t len = data_[1];
  size_t hdr = 2;
  // Long form: the low seven bits count the length bytes that follow. 82 01 00 means two bytes, 01
  // 00, so the length is 256. A count of zero would be the indefinite form, which DER forbids.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4) return base::New("asn1: unsupported length");
    if (data_.size() < 2 + n) return base::New("asn1: truncated element");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | data_[2 + i];
    if (len < 0x80 || (n > 1 && data_[2] == 0)) return base::New("asn1: non-minimal length");
    hdr += n;
  }
  // Subtracting is free of wrapping, as the header is already known to fit; adding hdr to len
  // would need its own check on a narrow size_t.
  if (data_.size() - hdr < len) return base::New("asn1: truncated element");
  Element e{tag, data_.subspan(hdr, len)};
  data_ = data_.subspan(hdr + len);
  return e;
}

base::Result<uint64_t> Reader::ReadUint64() {
  KLEV_ASSIGN_OR_RETURN(Element e, Read(kInteger));
  auto c = e.content;
  if (c.empty()) return base::New("asn1: empty integer");
  if (c[0] & 0x80) return base::New("asn1: negative integer");
  // A leading zero is allowed only where the next byte has its top bit set, as in 00 80 for 128.
  // Without the zero that would be negative.
  if (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) return base::New("asn1: non-minimal integer");
  if (c[0] == 0) c = c.subspan(1);
  if (c.size() > 8) return base::New("asn1: integer too large");
  uint64_t v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return v;
}

base::Result<std::string> Reader::ReadOID() {
  KLEV_ASSIGN_OR_RETURN(Element e, Read(kOID));
  return OIDString(e.content);
}

// Each arc is a run of seven-bit groups, with the top bit set on all but the last. 2a 86 48 gives
// 42 and 6 * 128 + 72 = 840, which reads "1.2.840".
base::Result<std::string> OIDString(std::span<const uint8_t> content) {
  if (content.empty()) return base::New("asn1: empty object identifier");
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  bool in_arc = false;
  for (size_t i = 0; i < content.size(); ++i) {
    uint8_t b = content[i];
    if (!in_arc && b == 0x80) return base::New("asn1: non-minimal object identifier");
    // Tested before the shift, which would otherwise push the top bits out.
    if (v > (UINT64_MAX >> 7)) return base::New("asn1: object identifier arc too large");
    v = (v << 7) | (b & 0x7f);
    in_arc = true;
    if (!(b & 0x80)) {
      arcs.push_back(v);
      v = 0;
      in_arc = false;
    }
  }
  if (in_arc) return base::New("asn1: truncated object identifier");
  std::string out;
  // The first number packs two arcs as 40 * a + b. Only under 2 may b exceed 39, so everything
  // from 80 up belongs there: 96 is "2.16".
  uint64_t first = arcs[0];
  if (first < 40)
    out = "0." + std::to_string(first);
  else if (first < 80)
    out = "1." + std::to_string(first - 40);
  else
    out = "2." + std::to_string(first - 80);
  for (size_t i = 1; i < arcs.size(); ++i) out += "." + std::to_string(arcs[i]);
  return out;
}

Bytes TLV(uint8_t tag, std::span<const uint8_t> content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t len[8];
    int k = 0;
    // Collects the length bytes lowest first and then writes them in reverse: 256 is stored as 00,
    // 01 and comes out as 82 01 00.
    for (size_t m = n; m; m >>= 8) len[k++] = static_cast<uint8_t>(m);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Sequence(std::initializer_list<Bytes> children) {
  Bytes content;
  for (const auto& c : children) content.insert(content.end(), c.begin(), c.end());
  return TLV(kSequence, content);
}

Bytes OID(const std::string& dotted) {
  std::vector<uint64_t> arcs;
  const char* p = dotted.data();
  const char* end = p + dotted.size();
  while (p < end) {
    uint64_t v = 0;
    auto r = std::from_chars(p, end, v);
    arcs.push_back(v);
    p = r.ptr;
    if (p < end && *p == '.') ++p;
  }
  Bytes content;
  // Splits a number into seven-bit groups, lowest first, and writes them back to front: 840
  // becomes 86 48. Ten groups are enough for 64 bits.
  auto put = [&](uint64_t v) {
    uint8_t tmp[10];
    int k = 0;
    do {
      tmp[k++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v);
    while (k > 1) content.push_back(tmp[--k] | 0x80);
    content.push_back(tmp[0]);
  };
  put(arcs[0] * 40 + (arcs.size() > 1 ? arcs[1] : 0));
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return TLV(kOID, content);
}

// Skips leading zero bytes but keeps the last one, so 0 is still one byte. A zero goes in front
// when the top bit is set: 128 is written 02 02 00 80.
Bytes Integer(uint64_t v) {
  Bytes content;
  for (int shift = 56; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>(v >> shift);
    if (content.empty() && b == 0 && shift != 0) continue;
    if (content.empty() && (b & 0x80)) content.push_back(0);
    content.push_back(b);
  }
  return TLV(kInteger, content);
}

Bytes OctetString(std::span<const uint8_t> b) { return TLV(kOctetString, b); }

Bytes Null() { return {kNull, 0}; }

}  // namespace klev::pemutil::der
