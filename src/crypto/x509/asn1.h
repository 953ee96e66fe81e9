// DER encoding and decoding: the ASN.1 layer under certificates and
// requests. Writers build complete elements (tag, definite length, content);
// the reader walks a buffer element by element and refuses anything that is
// not DER (indefinite or non-minimal lengths, truncated data).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::x509::asn1 {

using Bytes = std::vector<uint8_t>;

enum Class : int { kUniversal = 0, kApplication = 1, kContextSpecific = 2, kPrivate = 3 };

// Universal tag numbers.
inline constexpr int kTagBoolean = 1;
inline constexpr int kTagInteger = 2;
inline constexpr int kTagBitString = 3;
inline constexpr int kTagOctetString = 4;
inline constexpr int kTagNull = 5;
inline constexpr int kTagOID = 6;
inline constexpr int kTagEnumerated = 10;
inline constexpr int kTagUTF8String = 12;
inline constexpr int kTagSequence = 16;
inline constexpr int kTagSet = 17;
inline constexpr int kTagNumericString = 18;
inline constexpr int kTagPrintableString = 19;
inline constexpr int kTagT61String = 20;
inline constexpr int kTagIA5String = 22;
inline constexpr int kTagUTCTime = 23;
inline constexpr int kTagGeneralizedTime = 24;
inline constexpr int kTagGeneralString = 27;
inline constexpr int kTagUniversalString = 28;
inline constexpr int kTagBMPString = 30;

// One element given either by its parts or, when full_bytes is set, by its
// complete encoding (which then wins).
struct RawValue {
  int cls = kUniversal;
  int tag = 0;
  bool constructed = false;
  Bytes bytes;       // content
  Bytes full_bytes;  // the whole element, when known
  bool operator==(const RawValue&) const = default;
};

// --- writing -----------------------------------------------------------

// Identifier and length octets. A tag number is not negative; numbers from
// 31 up take the high-tag form, up to the 64 bits template values give.
Bytes Header(int cls, bool constructed, int64_t tag, size_t length);
Bytes TLV(int cls, bool constructed, int64_t tag, std::span<const uint8_t> content);
// The complete encoding of a raw value.
Bytes Encode(const RawValue& v);

// Appends src to dst.
void Append(Bytes& dst, std::span<const uint8_t> src);
// A SEQUENCE (or SET, unsorted) of already encoded elements.
Bytes Sequence(std::span<const Bytes> items);
Bytes Sequence(std::initializer_list<Bytes> items);
Bytes Set(std::span<const Bytes> items);
// A SET OF in DER order: the elements sorted by their encodings.
Bytes SortedSet(std::vector<Bytes> items);
// Context-specific explicit wrapping.
Bytes Explicit(int tag, std::span<const uint8_t> inner);

Bytes Boolean(bool v);
Bytes Integer(int64_t v);
// The content octets of INTEGER v: minimal two's complement.
Bytes IntegerOctets(int64_t v);
// An INTEGER whose content (two's complement, minimal) is given.
Bytes IntegerContent(std::span<const uint8_t> content);
Bytes Null();
Bytes OctetString(std::span<const uint8_t> v);
// bit_length bits taken from the front of bits.
Bytes BitString(std::span<const uint8_t> bits, size_t bit_length);
// An OBJECT IDENTIFIER; fails for fewer than two arcs, a first arc above 2,
// a second arc of 40 or more under 0 or 1, or a negative arc.
base::Result<Bytes> ObjectIdentifier(std::span<const int64_t> arcs);
// The content octets of an OBJECT IDENTIFIER, with the same checks.
base::Result<Bytes> ObjectIdentifierContent(std::span<const int64_t> arcs);
// A string element of the given universal tag; the text is not checked.
Bytes String(int tag, std::string_view v);

// PrintableString alphabet: letters, digits, blank and ' ( ) + , - . / : = ?
// and, when allowed, "*" and "&".
bool IsPrintable(std::string_view s, bool allow_asterisk = false, bool allow_ampersand = false);
bool IsIA5(std::string_view s);
bool IsNumeric(std::string_view s);

// --- reading -----------------------------------------------------------

struct Element {
  int cls = kUniversal;
  bool constructed = false;
  int tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> full;

  bool Is(int c, bool cons, int t) const { return cls == c && constructed == cons && tag == t; }
  bool IsUniversal(int t) const { return cls == kUniversal && tag == t; }
  RawValue Raw() const;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool Empty() const { return data_.empty(); }
  std::span<const uint8_t> Rest() const { return data_; }
  // The next element; the reader moves past it.
  base::Result<Element> Next();
  // The next element if its identifier matches; otherwise nothing is read
  // and the result holds no value (found is false).
  base::Result<Element> NextIf(int cls, bool constructed, int tag, bool* found);
  // The next element, which must be of the universal tag (constructed for
  // SEQUENCE and SET), with ParseExpect's error otherwise.
  base::Result<Element> NextExpect(int tag);
  // Peeks at the identifier of the next element.
  bool PeekIs(int cls, bool constructed, int tag) const;

 private:
  std::span<const uint8_t> data_;
};

// Exactly one element filling data.
base::Result<Element> ParseOne(std::span<const uint8_t> data);
// One element of the expected universal tag (constructed for SEQUENCE/SET).
base::Result<Element> ParseExpect(std::span<const uint8_t> data, int tag);

// Content decoders.
base::Result<bool> ParseBoolean(std::span<const uint8_t> content);
base::Result<int64_t> ParseInt64(std::span<const uint8_t> content);
// Checks an INTEGER's content for minimal two's complement form.
base::Error CheckInteger(std::span<const uint8_t> content);
// A non-negative INTEGER that fits 64 bits unsigned.
base::Result<uint64_t> ParseUint64(std::span<const uint8_t> content);
// Arcs of an OBJECT IDENTIFIER; fails when an arc does not fit 64 bits.
base::Result<std::vector<int64_t>> ParseObjectIdentifier(std::span<const uint8_t> content);
// Validates the content of an OBJECT IDENTIFIER without limiting arc size.
base::Error CheckObjectIdentifier(std::span<const uint8_t> content);

struct BitStringValue {
  Bytes bytes;
  size_t bit_length = 0;
  // Bit i counted from the most significant bit of the first byte.
  bool At(size_t i) const;
};
base::Result<BitStringValue> ParseBitString(std::span<const uint8_t> content);

// The text of a string element of any of the string types that names use;
// each type's alphabet is checked, BMPString is converted to UTF-8.
base::Result<std::string> ParseString(const Element& e);

// Dotted text of OID arcs.
std::string OIDString(std::span<const int64_t> arcs);
// Dotted text of an OID's content octets, of any arc size.
std::string OIDContentString(std::span<const uint8_t> content);

}  // namespace klev::x509::asn1
