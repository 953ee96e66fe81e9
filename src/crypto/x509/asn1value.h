// DER of plain values under the encoder's parameter words ("explicit",
// "tag:2", "utf8", "optional", "set", ...): the one value encoder of the
// templates' ASN.1 functions, for asn1Marshal's template values and for the
// texts of asn1Enc and of the alternative names' values (x509util's
// marshalValue, which picks the value's type from a kind word first).
//
//   asn1::Marshal(asn1::Value::Of<int64_t>(5),
//                 asn1::ParseFieldParameters("explicit,tag:2"));  // a2 03 02 01 05
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "crypto/x509/asn1.h"

namespace klev::x509::asn1 {

// Encoder parameter words, comma separated; unknown words are ignored.
struct FieldParameters {
  bool optional = false;
  bool explicit_ = false;
  bool application = false;
  bool private_ = false;
  std::optional<int64_t> default_value;
  std::optional<int> tag;
  int string_type = 0;  // a universal string tag, 0 for "by content"
  int time_type = 0;    // kTagUTCTime, kTagGeneralizedTime, or 0
  bool set = false;
  bool omit_empty = false;
};
FieldParameters ParseFieldParameters(std::string_view params);

// A point in time as it is written: the civil time in its own zone and
// that zone's offset, seconds east of UTC (0 writes "Z", others "+hhmm").
struct CivilTime {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int offset = 0;
  bool zero = false;  // the zero time, which "optional" leaves out

  // From any civil record with the six fields of these names.
  template <class Civil>
  static CivilTime Of(const Civil& c, int offset, bool zero) {
    return {c.year, c.month, c.day, c.hour, c.minute, c.second, offset, zero};
  }
};

struct OID {
  std::vector<int64_t> arcs;
};

// A value of a type the encoder has no mapping for: encoding fails with
// err when the encoder reaches it, so that errors come in field order.
struct Unencodable {
  base::Error err;
};

// BOOLEAN, INTEGER, a string (PrintableString when every character allows
// it, else UTF8String, unless the parameters name the type), OCTET STRING,
// OBJECT IDENTIFIER, UTCTime (GeneralizedTime outside the years 1950 to
// 2049 or with "generalized"), and SEQUENCE OF (SET OF with "set"), whose
// elements take no parameters.
struct Value;
using List = std::vector<Value>;
struct Value {
  std::variant<int64_t, bool, std::string, Bytes, OID, CivilTime, List, Unencodable> v;

  // The value of that type, named: an int64_t and a bool convert to each
  // other.
  template <class T>
  static Value Of(T x) {
    Value out;
    out.v.template emplace<T>(std::move(x));
    return out;
  }
};

struct MarshalOptions {
  // A PrintableString the parameters ask for may hold "*", as wildcard
  // names do (the text encoder's); by content it never does.
  bool printable_wildcards = false;
};

// The DER of a value under the parameters; empty for an optional value
// equal to its default or zero (false, 0, "", the zero time) and for an
// empty list or byte string with "omitempty". Errors: "asn1: structure
// error: ..." for a type word that does not fit the value, "set" on a value
// that is no list, a character outside the string type, a nesting deeper
// than 64; "asn1: string not valid UTF-8"; a time outside its type's years.
base::Result<Bytes> Marshal(const Value& value, const FieldParameters& params,
                            const MarshalOptions& options = {});

}  // namespace klev::x509::asn1
