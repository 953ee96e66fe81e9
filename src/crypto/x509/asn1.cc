/*
 * Writes and reads DER. Builders return complete tag-length-value encodings, so nested structures
 * are made from the inside out by passing finished encodings as the content of the next builder.
 * Reading goes the other way: Reader, ParseOne or ParseExpect splits off an Element, and its
 * content without the header goes to a Check or Parse function; ParseString takes the whole
 * Element because the tag selects the character rules. Elements are views into the input buffer
 * and must not outlive it, while Raw makes an owning copy.
 */
#include "crypto/x509/asn1.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "crypto/internal/utils/asn1/asn1.h"

namespace klev::x509::asn1 {

namespace {

base::Error Syntax(std::string_view what) {
  return base::New("asn1: syntax error: " + std::string(what));
}

base::Error Structure(std::string_view what) {
  return base::New("asn1: structure error: " + std::string(what));
}

// Writes v in groups of 7 bits, most significant first, with the high bit set on all but the last
// byte. 300 = 2·128 + 44 becomes 82 2c, and 0 still yields one byte because the loop body runs
// before the test.
void AppendBase128(Bytes& out, uint64_t v) {
  // 64 bits need at most ten 7-bit groups.
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v);
  for (int i = n - 1; i >= 0; --i) out.push_back(tmp[i] | (i ? 0x80 : 0));
}

}  // namespace

Bytes Header(int cls, bool constructed, int64_t tag, size_t length) {
  Bytes out;
  // The first byte holds the class in bits 7-6, the constructed flag in bit 5 and the tag in the
  // low five bits. The value 31 there announces a tag in base 128, so tags from 31 up take the
  // long form.
  uint8_t first = static_cast<uint8_t>((cls & 3) << 6) | (constructed ? 0x20 : 0);
  if (tag < 31) {
    out.push_back(first | static_cast<uint8_t>(tag));
  } else {
    out.push_back(first | 0x1f);
    AppendBase128(out, static_cast<uint64_t>(tag));
  }
  // DER wants the shortest length form: one byte below 128, otherwise 0x80 plus a byte count and
  // then the big-endian length. A length of 300 is written as 82 01 2c.
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    uint8_t tmp[sizeof(size_t)];
    int n = 0;
    for (size_t l = length; l; l >>= 8) tmp[n++] = static_cast<uint8_t>(l & 0xff);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) out.push_back(tmp[i]);
  }
  return out;
}

Bytes TLV(int cls, bool constructed, int64_t tag, std::span<const uint8_t> content) {
  Bytes out = Header(cls, constructed, tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Encode(const RawValue& v) {
  // The stored encoding wins over the other fields, so a parsed value is written back byte for
  // byte. Changes to cls, tag or bytes have no effect until full_bytes is emptied.
  if (!v.full_bytes.empty()) return v.full_bytes;
  return TLV(v.cls, v.constructed, v.tag, v.bytes);
}

void Append(Bytes& dst, std::span<const uint8_t> src) {
  dst.insert(dst.end(), src.begin(), src.end());
}

// Items must already be complete encodings; they are joined in the given order without being
// checked.
Bytes Sequence(std::span<const Bytes> items) {
  Bytes content;
  for (const auto& i : items) Append(content, i);
  return TLV(kUniversal, true, kTagSequence, content);
}

Bytes Sequence(std::initializer_list<Bytes> items) {
  return Sequence(std::span<const Bytes>(items.begin(), items.size()));
}

// Keeps the caller's order. Use SortedSet where DER demands the SET OF ordering.
Bytes Set(std::span<const Bytes> items) {
  Bytes content;
  for (const auto& i : items) Append(content, i);
  return TLV(kUniversal, true, kTagSet, content);
}

Bytes SortedSet(std::vector<Bytes> items) {
  // X.690 11.6: compare as octet strings, the shorter padded with zeros;
  // lexicographic order is the same thing for distinct DER encodings.
  std::sort(items.begin(), items.end());
  return Set(items);
}

// Wraps a complete encoding in a constructed context-specific tag; the inner tag stays in place.
Bytes Explicit(int tag, std::span<const uint8_t> inner) {
  return TLV(kContextSpecific, true, tag, inner);
}

Bytes Boolean(bool v) {
  uint8_t b = v ? 0xff : 0x00;
  return TLV(kUniversal, false, kTagBoolean, std::span<const uint8_t>(&b, 1));
}

// Gives the shortest two's complement form, with room for the sign bit. 127 is 7f, 128 needs a
// leading zero and becomes 00 80, -128 is 80, and -129 is ff 7f.
Bytes IntegerOctets(int64_t v) {
  Bytes content;
  int n = 1;
  for (int64_t t = v; t > 127 || t < -128; t >>= 8) ++n;
  for (int i = n - 1; i >= 0; --i) content.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
  return content;
}

Bytes Integer(int64_t v) { return TLV(kUniversal, false, kTagInteger, IntegerOctets(v)); }

// The content is written as given, so the caller must supply minimal two's complement, including a
// leading zero byte when a positive number has its top bit set.
Bytes IntegerContent(std::span<const uint8_t> content) {
  return TLV(kUniversal, false, kTagInteger, content);
}

Bytes Null() { return {0x05, 0x00}; }

Bytes OctetString(std::span<const uint8_t> v) { return TLV(kUniversal, false, kTagOctetString, v); }

// The content starts with the count of unused bits in the last byte. Nine bits take two bytes and
// give a count of 7; zero bits give the single byte 00. Input shorter than bit_length is filled
// with zero bytes, and extra input is ignored.
Bytes BitString(std::span<const uint8_t> bits, size_t bit_length) {
  size_t nbytes = (bit_length + 7) / 8;
  Bytes content;
  content.push_back(static_cast<uint8_t>(nbytes * 8 - bit_length));
  for (size_t i = 0; i < nbytes; ++i) content.push_back(i < bits.size() ? bits[i] : 0);
  if (nbytes && bit_length % 8) {
    // DER requires the unused bits to be zero. For nine bits the mask is 0x80, which keeps the top
    // bit of the last byte.
    content.back() &= static_cast<uint8_t>(0xff << (8 - bit_length % 8));
  }
  return TLV(kUniversal, false, kTagBitString, content);
}

base::Result<Bytes> ObjectIdentifierContent(std::span<const int64_t> arcs) {
  // The first two arcs share one number, X·40+Y. That can be undone only if Y stays below 40 for X
  // = 0 or 1, while X = 2 has no such bound.
  if (arcs.size() < 2 || arcs[0] < 0 || arcs[0] > 2 ||
      (arcs[0] < 2 && (arcs[1] < 0 || arcs[1] >= 40)))
    return Structure("invalid object identifier");
  for (int64_t a : arcs)
    if (a < 0) return Structure("invalid object identifier");
  uint64_t first = static_cast<uint64_t>(arcs[0]) * 40 + static_cast<uint64_t>(arcs[1]);
  if (arcs[0] == 2 && static_cast<uint64_t>(arcs[1]) > UINT64_MAX - 80)
    return Structure("invalid object identifier");
  Bytes content;
  // For 1.2.840 the first number is 42, so the content is 2a 86 48.
  AppendBase128(content, first);
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, static_cast<uint64_t>(arcs[i]));
  return content;
}

base::Result<Bytes> ObjectIdentifier(std::span<const int64_t> arcs) {
  KLEV_ASSIGN_OR_RETURN(Bytes content, ObjectIdentifierContent(arcs));
  return TLV(kUniversal, false, kTagOID, content);
}

// The text is not checked against the string type; IsPrintable, IsIA5 and IsNumeric are there for
// callers to test it first.
Bytes String(int tag, std::string_view v) {
  return TLV(kUniversal, false, tag,
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

bool IsPrintable(std::string_view s, bool allow_asterisk, bool allow_ampersand) {
  return ::klev::asn1::IsPrintableString(s, allow_asterisk, allow_ampersand);
}

bool IsIA5(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Digits and space are accepted, and so is an empty string.
bool IsNumeric(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == ' '; });
}

RawValue Element::Raw() const {
  RawValue v;
  v.cls = cls;
  v.tag = tag;
  v.constructed = constructed;
  v.bytes.assign(content.begin(), content.end());
  v.full_bytes.assign(full.begin(), full.end());
  return v;
}

// Splits one element off the front of the data. The cursor moves at the very end, so after an
// error the reader still stands at the element that failed.
base::Result<Element> Reader::Next() {
  std::span<const uint8_t> d = data_;
  if (d.empty()) return Syntax("data truncated");
  size_t off = 0;
  uint8_t b = d[off++];
  Element e;
  e.cls = b >> 6;
  e.constructed = (b & 0x20) != 0;
  uint64_t tag = b & 0x1f;
  if (tag == 0x1f) {
    tag = 0;
    for (int i = 0;; ++i) {
      if (off >= d.size()) return Syntax("data truncated");
      uint8_t t = d[off++];
      // A leading 0x80 contributes nothing but zero bits, so the same tag would have a shorter
      // encoding.
      if (i == 0 && t == 0x80) return Structure("non-minimal tag");
      if (tag > (uint64_t{1} << 24)) return Structure("base 128 integer too large");
      tag = (tag << 7) | (t & 0x7f);
      if (!(t & 0x80)) break;
    }
    // Tags below 31 belong in the first byte; accepting them here would give one tag two
    // encodings.
    if (tag < 31) return Structure("non-minimal tag");
  }
  e.tag = static_cast<int>(tag);
  if (off >= d.size()) return Syntax("data truncated");
  uint8_t l = d[off++];
  size_t length = 0;
  if (l < 0x80) {
    length = l;
  } else {
    int n = l & 0x7f;
    if (n == 0) return Structure("indefinite length found (not DER)");
    // At most four length bytes, so the shifts below cannot overflow a 32-bit size_t.
    if (n > 4) return Structure("length too large");
    for (int i = 0; i < n; ++i) {
      if (off >= d.size()) return Syntax("data truncated");
      uint8_t x = d[off++];
      if (i == 0 && x == 0) return Structure("superfluous leading zeros in length");
      length = (length << 8) | x;
    }
    // Rejects forms such as 81 05, where the single byte 05 would do.
    if (length < 0x80) return Structure("non-minimal length");
  }
  // Compared with what remains rather than as off + length, a sum that could wrap around.
  if (length > d.size() - off) return Syntax("data truncated");
  e.content = d.subspan(off, length);
  e.full = d.subspan(0, off + length);
  data_ = d.subspan(off + length);
  return e;
}

base::Result<Element> Reader::NextIf(int cls, bool constructed, int tag, bool* found) {
  *found = false;
  // Malformed or exhausted data counts as not found and is not reported here. The reader does not
  // move, so the error shows up when the caller next calls Next.
  if (!PeekIs(cls, constructed, tag)) return Element{};
  *found = true;
  return Next();
}

namespace {

base::Error CheckUniversal(const Element& e, int tag) {
  // In DER, SEQUENCE and SET are constructed; the other universal types expected here must be
  // primitive.
  bool cons = tag == kTagSequence || tag == kTagSet;
  if (e.Is(kUniversal, cons, tag)) return {};
  return Structure(base::Sprintf("tags don't match (%d vs {class:%d tag:%d compound:%t})", tag,
                                 e.cls, e.tag, e.constructed));
}

}  // namespace

base::Result<Element> Reader::NextExpect(int tag) {
  // The element is consumed before its tag is checked, so on a mismatch the reader has already
  // moved past it.
  KLEV_ASSIGN_OR_RETURN(Element e, Next());
  KLEV_TRY(CheckUniversal(e, tag));
  return e;
}

bool Reader::PeekIs(int cls, bool constructed, int tag) const {
  // Parses through a copy, which leaves this reader's position alone.
  Reader copy(data_);
  auto e = copy.Next();
  return e.ok() && e->Is(cls, constructed, tag);
}

base::Result<Element> ParseOne(std::span<const uint8_t> data) {
  Reader r(data);
  KLEV_ASSIGN_OR_RETURN(Element e, r.Next());
  // The element must fill the input exactly; callers depend on this to refuse appended bytes.
  if (!r.Empty()) return Syntax("trailing data");
  return e;
}

base::Result<Element> ParseExpect(std::span<const uint8_t> data, int tag) {
  KLEV_ASSIGN_OR_RETURN(Element e, ParseOne(data));
  KLEV_TRY(CheckUniversal(e, tag));
  return e;
}

base::Result<bool> ParseBoolean(std::span<const uint8_t> content) {
  if (content.size() != 1) return Syntax("invalid boolean");
  // BER takes any nonzero byte as true, but DER allows just 0xff.
  if (content[0] == 0x00) return false;
  if (content[0] == 0xff) return true;
  return Syntax("invalid boolean");
}

base::Error CheckInteger(std::span<const uint8_t> content) {
  if (content.empty()) return Structure("empty integer");
  // The first byte is redundant when it merely repeats the sign bit of the second: 00 7f and ff 80
  // are refused, while 00 80 and ff 7f are minimal.
  if (content.size() > 1 &&
      ((content[0] == 0 && !(content[1] & 0x80)) || (content[0] == 0xff && (content[1] & 0x80))))
    return Structure("integer not minimally-encoded");
  return {};
}

base::Result<int64_t> ParseInt64(std::span<const uint8_t> content) {
  KLEV_TRY(CheckInteger(content));
  if (content.size() > 8) return Structure("integer too large");
  // Starting from all ones for a negative number extends the sign: ff 7f gives -129.
  uint64_t v = (content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : content) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

base::Result<uint64_t> ParseUint64(std::span<const uint8_t> content) {
  KLEV_TRY(CheckInteger(content));
  if (content[0] & 0x80) return Structure("negative integer");
  // Drops the sign byte, so values from 2^63 up, which take nine bytes, still fit. A lone 00
  // becomes empty and yields 0.
  if (content[0] == 0) content = content.subspan(1);
  if (content.size() > 8) return Structure("integer too large");
  uint64_t v = 0;
  for (uint8_t b : content) v = (v << 8) | b;
  return v;
}

base::Error CheckObjectIdentifier(std::span<const uint8_t> content) {
  if (content.empty()) return Syntax("zero length OBJECT IDENTIFIER");
  if (content.back() & 0x80) return Syntax("truncated base 128 integer");
  bool start = true;
  for (uint8_t b : content) {
    // An arc that starts with 0x80 has a leading zero group and is not minimal. Inside an arc the
    // same byte is valid.
    if (start && b == 0x80) return Syntax("invalid base 128 integer");
    start = !(b & 0x80);
  }
  return {};
}

// Arcs have to fit in an int64_t. OIDContentString has no such limit and can print longer ones.
base::Result<std::vector<int64_t>> ParseObjectIdentifier(std::span<const uint8_t> content) {
  KLEV_TRY(CheckObjectIdentifier(content));
  std::vector<int64_t> arcs;
  uint64_t v = 0;
  int bits = 0;
  for (uint8_t b : content) {
    if (bits == 0 && b == 0x80) return Syntax("invalid base 128 integer");
    v = (v << 7) | (b & 0x7f);
    bits += 7;
    // Nine groups make 63 bits, the most a non-negative int64_t can hold.
    if (bits > 63) return Structure("base 128 integer too large");
    if (!(b & 0x80)) {
      if (arcs.empty()) {
        // Undoes X·40+Y. Values below 80 belong to first arc 0 or 1, and the rest to 2: 88 37 is
        // 1079, which gives 2.999.
        if (v < 80) {
          arcs.push_back(static_cast<int64_t>(v / 40));
          arcs.push_back(static_cast<int64_t>(v % 40));
        } else {
          arcs.push_back(2);
          arcs.push_back(static_cast<int64_t>(v - 80));
        }
      } else {
        arcs.push_back(static_cast<int64_t>(v));
      }
      v = 0;
      bits = 0;
    }
  }
  return arcs;
}

// Bit 0 is the most significant bit of the first byte. Positions past the end read as false.
bool BitStringValue::At(size_t i) const {
  if (i >= bit_length) return false;
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

base::Result<BitStringValue> ParseBitString(std::span<const uint8_t> content) {
  if (content.empty()) return Syntax("zero length BIT STRING");
  int pad = content[0];
  // The unused-bit count is at most 7, must be 0 when no data follows, and the bits it covers must
  // be zero. 04 b0 is valid and holds the four bits 1011.
  if (pad > 7 || (content.size() == 1 && pad > 0) ||
      (content.size() > 1 && (content.back() & ((1 << pad) - 1)) != 0))
    return Syntax("invalid padding bits in BIT STRING");
  BitStringValue v;
  v.bytes.assign(content.begin() + 1, content.end());
  v.bit_length = v.bytes.size() * 8 - static_cast<size_t>(pad);
  return v;
}

base::Result<std::string> ParseString(const Element& e) {
  std::string s(reinterpret_cast<const char*>(e.content.data()), e.content.size());
  if (e.cls != kUniversal || e.constructed) return Structure("unsupported string type");
  switch (e.tag) {
    case kTagPrintableString:
      // The two flags also admit '*' and '&' when reading, beyond the strict PrintableString set.
      if (!IsPrintable(s, true, true)) return Syntax("PrintableString contains invalid character");
      return s;
    case kTagIA5String:
      if (!IsIA5(s)) return Syntax("IA5String contains invalid character");
      return s;
    case kTagNumericString:
      if (!IsNumeric(s)) return Syntax("NumericString contains invalid character");
      return s;
    case kTagUTF8String:
      if (!base::utf8::Valid(s)) return Syntax("invalid UTF-8 string");
      return s;
    case kTagT61String: {
      // Read as ISO 8859-1, which is what T61String holds in practice.
      std::string out;
      for (unsigned char c : s) base::utf8::Append(out, c);
      return out;
    }
    case kTagBMPString: {
      // BMPString holds big-endian 16-bit units, so an odd byte count cannot be valid.
      if (s.size() % 2) return Syntax("invalid BMPString");
      std::string out;
      for (size_t i = 0; i + 1 < s.size(); i += 2) {
        char32_t r = (static_cast<unsigned char>(s[i]) << 8) | static_cast<unsigned char>(s[i + 1]);
        // Surrogates are refused rather than paired, since BMPString has no characters beyond the
        // 16-bit range.
        if (r >= 0xd800 && r < 0xe000) return Syntax("invalid BMPString");
        base::utf8::Append(out, r);
      }
      return out;
    }
    default:
      return Structure(base::Sprintf("unsupported string type: %d", e.tag));
  }
}

std::string OIDString(std::span<const int64_t> arcs) {
  std::string out;
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(arcs[i]);
  }
  return out;
}

namespace {

// Decimal text of a base-128 number of any length.
std::string Base128Decimal(std::span<const uint8_t> digits, uint32_t subtract_first) {
  // Little-endian limbs of base 1e9.
  std::vector<uint32_t> limbs{0};
  // Multiplies the whole number by mul and adds add, passing the carry upwards. A new limb appears
  // only for a nonzero carry, so the top limb is not zero unless the number is 0.
  auto mul_add = [&](uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (auto& l : limbs) {
      uint64_t v = uint64_t{l} * mul + carry;
      l = static_cast<uint32_t>(v % 1000000000);
      carry = v / 1000000000;
    }
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry % 1000000000));
      carry /= 1000000000;
    }
  };
  for (uint8_t b : digits) mul_add(128, b & 0x7f);
  if (subtract_first) {
    // The value is at least subtract_first here (first arc 2).
    int64_t borrow = subtract_first;
    for (auto& l : limbs) {
      int64_t v = int64_t{l} - borrow;
      borrow = 0;
      // Borrows from the next limb. 1000000050 is held as {50, 1}; subtracting 80 leaves
      // {999999970, 0}, and the empty top limb is then removed.
      if (v < 0) {
        v += 1000000000;
        borrow = 1;
      }
      l = static_cast<uint32_t>(v);
      if (!borrow) break;
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  }
  // The top limb is printed as it is and the lower ones are padded to nine digits: {5, 1} prints
  // as 1000000005.
  std::string out = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

}  // namespace

// Expects content that CheckObjectIdentifier accepts and does no checking itself. 2a 86 48 prints
// as 1.2.840, and empty content gives an empty string.
std::string OIDContentString(std::span<const uint8_t> content) {
  std::string out;
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i < content.size(); ++i) {
    // A set high bit means the arc goes on; the byte without it ends the arc.
    if (content[i] & 0x80) continue;
    auto arc = content.subspan(start, i - start + 1);
    if (first) {
      first = false;
      // The first subidentifier holds two arcs: X*40+Y.
      uint64_t small = 0;
      // Eight groups are 56 bits and fit in small. A longer minimal arc is far above 80, so its
      // first arc must be 2.
      bool big = arc.size() > 8;
      if (!big)
        for (uint8_t b : arc) small = (small << 7) | (b & 0x7f);
      if (!big && small < 80) {
        out = std::to_string(small / 40) + "." + std::to_string(small % 40);
      } else {
        out = "2." + Base128Decimal(arc, 80);
      }
    } else {
      out += "." + Base128Decimal(arc, 0);
    }
    start = i + 1;
  }
  return out;
}

}  // namespace klev::x509::asn1
