/*
 * Turns a tree of plain values into DER. ParseFieldParameters reads the parameter words into
 * flags, and Marshal passes value, flags and options to Field, which calls itself for list
 * elements. Field settles errors and omissions first, then picks a universal tag and builds the
 * content octets, and last applies the set, class and tag parameters around them. No state is kept
 * between calls; the nesting depth travels as an argument.
 */
#include "crypto/x509/asn1value.h"

#include <algorithm>

#include "base/utf8.h"
#include "crypto/x509/bigint.h"

namespace klev::x509::asn1 {

namespace {

// The outermost value has depth 0, so an element at depth 65 is the first to be refused. This
// bounds the recursion in Field.
constexpr int kMaxDepth = 64;

// Base 10 takes a sign but no prefix or underscore. Bad text and numbers outside int64_t both give
// no value, which ParseFieldParameters treats as if the word were absent.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto v = BigInt::Parse(s, 10);
  if (!v) return std::nullopt;
  return v->ToInt64();
}

base::Error Structural(std::string_view msg) {
  return base::New("asn1: structure error: " + std::string(msg));
}

// Appends the last two decimal digits of a non-negative v: 7 gives "07", and 2024 / 100 gives
// "20".
void Two(std::string& s, int64_t v) {
  s += static_cast<char>('0' + v / 10 % 10);
  s += static_cast<char>('0' + v % 10);
}

base::Result<std::string> TimeBody(const CivilTime& c, bool utc) {
  std::string s;
  if (utc) {
    // Two year digits stand for 1950 to 2049 in certificates, so a year outside that window would
    // read back as another one.
    if (c.year < 1950 || c.year >= 2050) return base::New("asn1: cannot represent time as UTCTime");
    Two(s, c.year % 100);
  } else {
    if (c.year < 0 || c.year > 9999)
      return base::New("asn1: cannot represent time as GeneralizedTime");
    Two(s, c.year / 100);
    Two(s, c.year % 100);
  }
  Two(s, c.month);
  Two(s, c.day);
  Two(s, c.hour);
  Two(s, c.minute);
  Two(s, c.second);
  if (c.offset == 0) {
    s += 'Z';
  } else {
    // Whole minutes, with the sign taken before m is negated so that the digits below come from a
    // positive number: -19800 seconds is -330 minutes, written "-0530".
    int m = c.offset / 60;
    s += m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    Two(s, m / 60);
    Two(s, m % 60);
  }
  return s;
}

bool IsZero(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.v)) return *i == 0;
  if (const auto* b = std::get_if<bool>(&v.v)) return !*b;
  if (const auto* s = std::get_if<std::string>(&v.v)) return s->empty();
  if (const auto* t = std::get_if<CivilTime>(&v.v)) return t->zero;
  if (const auto* o = std::get_if<OID>(&v.v)) return o->arcs.empty();
  return false;  // a list or byte string is left out only by "omitempty"
}

void Append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

base::Result<Bytes> Field(const Value& value, const FieldParameters& p, const MarshalOptions& o,
                          int depth) {
  if (depth > kMaxDepth) return Structural("value nested too deeply");
  // Tested before the omission rules, so "optional" cannot hide a value that has no encoding.
  if (const auto* u = std::get_if<Unencodable>(&value.v)) return u->err;
  const auto* list = std::get_if<List>(&value.v);
  const auto* bytes = std::get_if<Bytes>(&value.v);
  if (p.omit_empty && ((list && list->empty()) || (bytes && bytes->empty()))) return Bytes{};
  // With a default given, only the default is left out: under "optional,default:5" a 5 vanishes
  // but a 0 is written. Without one, the zero value is left out instead.
  if (p.optional && p.default_value) {
    if (const auto* i = std::get_if<int64_t>(&value.v); i && *i == *p.default_value) return Bytes{};
  }
  if (p.optional && !p.default_value && IsZero(value)) return Bytes{};

  const auto* str = std::get_if<std::string>(&value.v);
  const auto* time = std::get_if<CivilTime>(&value.v);
  // Comes after the omissions, so an optional zero value with an unfitting type word gives empty
  // output, not an error.
  if (p.time_type && !time) return Structural("explicit time type given to non-time member");
  if (p.string_type && !str) return Structural("explicit string type given to non-string member");

  int tag = 0;
  bool compound = false;
  Bytes body;
  if (str) {
    const std::string& s = *str;
    tag = p.string_type;
    if (tag == 0) {
      tag = kTagPrintableString;
      // Called without the wildcard option, so "*.example" becomes a UTF8String here even when
      // printable_wildcards is set; that option matters only when the parameters name
      // PrintableString.
      if (!IsPrintable(s)) {
        if (!base::utf8::Valid(s)) return base::New("asn1: string not valid UTF-8");
        tag = kTagUTF8String;
      }
    }
    switch (tag) {
      case kTagPrintableString:
        if (!IsPrintable(s, o.printable_wildcards, false))
          return Structural("PrintableString contains invalid character");
        break;
      case kTagIA5String:
        if (!IsIA5(s)) return Structural("IA5String contains invalid character");
        break;
      case kTagNumericString:
        if (!IsNumeric(s)) return Structural("NumericString contains invalid character");
        break;
      default:
        break;
    }
    body.assign(s.begin(), s.end());
  } else if (time) {
    // The year overrides "utc": 2050 is written as GeneralizedTime, so TimeBody is never asked
    // from here for a UTCTime it would refuse.
    bool generalized =
        p.time_type == kTagGeneralizedTime || time->year < 1950 || time->year >= 2050;
    tag = generalized ? kTagGeneralizedTime : kTagUTCTime;
    KLEV_ASSIGN_OR_RETURN(std::string text, TimeBody(*time, !generalized));
    body.assign(text.begin(), text.end());
  } else if (const auto* b = std::get_if<bool>(&value.v)) {
    tag = kTagBoolean;
    // DER allows just 0xff for TRUE, though BER takes any non-zero octet.
    body.push_back(static_cast<uint8_t>(*b ? 0xff : 0x00));
  } else if (const auto* i = std::get_if<int64_t>(&value.v)) {
    tag = kTagInteger;
    body = IntegerOctets(*i);
  } else if (bytes) {
    tag = kTagOctetString;
    body = *bytes;
  } else if (const auto* oid = std::get_if<OID>(&value.v)) {
    tag = kTagOID;
    KLEV_ASSIGN_OR_RETURN(body, ObjectIdentifierContent(oid->arcs));
  } else {
    tag = kTagSequence;
    compound = true;
    std::vector<Bytes> items;
    for (const Value& e : *list) {
      KLEV_ASSIGN_OR_RETURN(Bytes item, Field(e, FieldParameters{}, o, depth + 1));
      items.push_back(std::move(item));
    }
    // X.690 11.6: a SET OF in the order of its encodings as octet strings.
    if (p.set) std::sort(items.begin(), items.end());
    for (const Bytes& item : items) Append(body, item);
  }
  if (p.set) {
    // Set turns a list's tag from SEQUENCE to SET; the compound flag stays true, as both are
    // constructed.
    if (tag != kTagSequence) return Structural("non sequence tagged as set");
    tag = kTagSet;
  }
  if (!p.tag) return TLV(kUniversal, compound, tag, body);
  // If several class words are given, application wins over private, and a bare tag is
  // context-specific.
  int cls = p.application ? kApplication : p.private_ ? kPrivate : kContextSpecific;
  // Implicit tagging replaces the universal identifier but keeps its constructed bit: 5 under
  // "tag:2" gives 82 01 05. Explicit tagging keeps the inner element whole inside a wrapper that
  // is always constructed.
  if (!p.explicit_) return TLV(cls, compound, *p.tag, body);
  return TLV(cls, true, *p.tag, TLV(kUniversal, compound, tag, body));
}

}  // namespace

// Words are matched exactly, with no trimming of blanks, and a later word overrides an earlier one
// of the same kind.
FieldParameters ParseFieldParameters(std::string_view params) {
  FieldParameters p;
  for (std::string_view rest = params; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part == "optional") {
      p.optional = true;
    } else if (part == "explicit") {
      p.explicit_ = true;
      // Tag 0 is only a fallback, so the order of words does not matter: both "explicit,tag:2" and
      // "tag:2,explicit" end with tag 2.
      if (!p.tag) p.tag = 0;
    } else if (part == "generalized") {
      p.time_type = kTagGeneralizedTime;
    } else if (part == "utc") {
      p.time_type = kTagUTCTime;
    } else if (part == "ia5") {
      p.string_type = kTagIA5String;
    } else if (part == "printable") {
      p.string_type = kTagPrintableString;
    } else if (part == "numeric") {
      p.string_type = kTagNumericString;
    } else if (part == "utf8") {
      p.string_type = kTagUTF8String;
    } else if (part.starts_with("default:")) {
      if (auto v = ParseDecimal(part.substr(8))) p.default_value = *v;
    } else if (part.starts_with("tag:")) {
      // A number that is malformed, negative or 2^24 and above leaves the tag as it was.
      if (auto v = ParseDecimal(part.substr(4)); v && *v >= 0 && *v < (1 << 24))
        p.tag = static_cast<int>(*v);
    } else if (part == "set") {
      p.set = true;
    } else if (part == "application") {
      p.application = true;
      if (!p.tag) p.tag = 0;
    } else if (part == "private") {
      p.private_ = true;
      if (!p.tag) p.tag = 0;
    } else if (part == "omitempty") {
      p.omit_empty = true;
    }
  }
  return p;
}

base::Result<Bytes> Marshal(const Value& value, const FieldParameters& params,
                            const MarshalOptions& options) {
  return Field(value, params, options, 0);
}

}  // namespace klev::x509::asn1
