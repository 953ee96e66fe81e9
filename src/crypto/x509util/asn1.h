// ASN.1 values from text and from plain values, with encoder parameter
// words ("explicit", "tag:2", "utf8", "optional", ...), as templates write
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "crypto/x509/asn1.h"
#include "crypto/x509/bigint.h"
#include "crypto/x509/timestamp.h"

namespace klev::x509util {

using Bytes = std::vector<uint8_t>;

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
FieldParameters ParseParameters(std::string_view params);

// A plain value to encode: INTEGER (64-bit or big), BOOLEAN, a string (its
// type from the parameters or its content), OCTET STRING, OBJECT
// IDENTIFIER, a time, a list (SEQUENCE OF, or SET OF with "set"), or a
// ready element (not changed by parameters).
struct ASN1Value;
using ASN1List = std::vector<ASN1Value>;
struct ASN1OID {
  std::vector<int64_t> arcs;
};
struct ASN1Raw {
  Bytes der;
};
struct ASN1Value {
  std::variant<int64_t, x509::BigInt, bool, std::string, Bytes, ASN1OID, x509::Time, ASN1List,
               ASN1Raw>
      v;
};

// DER of a value under the parameter words; empty output for an optional
// value equal to its default (or zero) and for an empty list with
// "omitempty".
base::Result<Bytes> MarshalWithParams(const ASN1Value& value, std::string_view params);

// The encoding kind and the remaining parameter words of a parameter
// string: "int", "oid", "raw", "bool" and "boolean" are removed; the string
// and time kinds stay in the parameters.
std::pair<std::string, std::string> parseFieldParameters(std::string_view params);

// Encodes a text by the kind that its parameters name (see the template
// function vocabulary): int, oid, raw, bool, utf8, ia5, numeric,
// printable, utc, generalized, or by content.
base::Result<Bytes> marshalValue(std::string_view value, std::string_view params);

}  // namespace klev::x509util
