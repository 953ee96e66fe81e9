// The JSON value types of the certificate and request models: object
// identifiers, lists that read one value or many, distinguished names and
// the record of one typed subject alternative name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/json.h"

namespace klev::x509util {

// A sequence of 64-bit signed arcs; JSON: a dotted string.
struct ObjectIdentifier : std::vector<int64_t> {
  using std::vector<int64_t>::vector;
  ObjectIdentifier() = default;
  ObjectIdentifier(std::vector<int64_t> arcs) : std::vector<int64_t>(std::move(arcs)) {}  // NOLINT
  bool Equal(const ObjectIdentifier& other) const { return *this == other; }
  std::string String() const;
};

// The empty text gives the empty identifier; arcs are tested only when
// encoded. Error: "error unmarshaling json: %s is not an ASN1 object identifier".
base::Result<ObjectIdentifier> parseObjectIdentifier(std::string_view text);

// Lists that read a JSON string as one element, a JSON list as the list
// and null as no list; they write a JSON list, or null when empty.
using MultiString = std::vector<std::string>;
using MultiIP = std::vector<x509::IP>;
using MultiIPNet = std::vector<x509::IPNet>;
using MultiURL = std::vector<x509::URL>;
using MultiOID = std::vector<x509::OID>;
using MultiObjectIdentifier = std::vector<ObjectIdentifier>;

// One extra attribute of a name.
struct DistinguishedName {
  ObjectIdentifier Type;
  JSON Value;  // as decoded; only strings are meaningful
};

// A distinguished name as templates write it.
struct Name {
  MultiString Country;
  MultiString Organization;
  MultiString OrganizationalUnit;
  MultiString Locality;
  MultiString Province;
  MultiString StreetAddress;
  MultiString PostalCode;
  std::string SerialNumber;
  std::string CommonName;
  std::vector<DistinguishedName> ExtraNames;
};

// The platform name of a model name (goValue).
x509::Name goValue(const Name& n);
// Extra attributes of the platform name.
std::vector<x509::AttributeTypeAndValue> fromDistinguishedNames(
    const std::vector<DistinguishedName>& dns);
// A model name from a parsed name; attributes of the nine standard types
// are carried by the fields, every other one by ExtraNames.
Name newName(const x509::Name& n);
std::vector<DistinguishedName> NewExtraNames(const std::vector<x509::AttributeTypeAndValue>& atvs);

struct Subject : Name {
  // Sets a certificate template's subject.
  void Set(x509::Certificate& c) const;
  // True when the subject's DER is the empty sequence.
  bool IsEmpty() const;
};

struct Issuer : Name {
  void Set(x509::Certificate& c) const;
};

// One typed subject alternative name; see extensions.h for the forms.
struct SubjectAlternativeName {
  std::string Type;
  std::string Value;
  std::string ASN1Value;  // raw JSON text, empty when absent

  // Appends this name to a certificate template's name lists (dns, email,
  // ip, uri, auto); other forms and unparsable values are dropped.
  void Set(x509::Certificate& c) const;
  // The GeneralName of this entry.
  base::Result<x509::asn1::RawValue> RawValue() const;
};

// --- JSON ---------------------------------------------------------------

// The flag is set when the text is a JSON string.
std::pair<std::string, bool> maybeString(const JSON& v);
base::Error unmarshalString(const JSON& v, std::string& out);
base::Error unmarshalMultiString(const JSON& v, MultiString& out);

base::Error UnmarshalJSON(const JSON& j, ObjectIdentifier& out);
base::Result<JSON> MarshalJSON(const ObjectIdentifier& v);
base::Error UnmarshalJSON(const JSON& j, MultiString& out);
base::Result<JSON> MarshalJSON(const MultiString& v);
base::Error UnmarshalJSON(const JSON& j, MultiIP& out);
base::Result<JSON> MarshalJSON(const MultiIP& v);
base::Error UnmarshalJSON(const JSON& j, MultiIPNet& out);
base::Result<JSON> MarshalJSON(const MultiIPNet& v);
base::Error UnmarshalJSON(const JSON& j, MultiURL& out);
base::Result<JSON> MarshalJSON(const MultiURL& v);
base::Error UnmarshalJSON(const JSON& j, MultiOID& out);
base::Result<JSON> MarshalJSON(const MultiOID& v);
base::Error UnmarshalJSON(const JSON& j, MultiObjectIdentifier& out);
base::Result<JSON> MarshalJSON(const MultiObjectIdentifier& v);
base::Error UnmarshalJSON(const JSON& j, DistinguishedName& out);
base::Result<JSON> MarshalJSON(const DistinguishedName& v);
base::Error UnmarshalJSON(const JSON& j, Name& out);
base::Result<JSON> MarshalJSON(const Name& v);
base::Error UnmarshalJSON(const JSON& j, Subject& out);
base::Result<JSON> MarshalJSON(const Subject& v);
base::Error UnmarshalJSON(const JSON& j, Issuer& out);
base::Result<JSON> MarshalJSON(const Issuer& v);
base::Error UnmarshalJSON(const JSON& j, SubjectAlternativeName& out);
base::Result<JSON> MarshalJSON(const SubjectAlternativeName& v);

KLEV_X509UTIL_JSON_ADAPTERS(ObjectIdentifier)
KLEV_X509UTIL_JSON_ADAPTERS(DistinguishedName)
KLEV_X509UTIL_JSON_ADAPTERS(Name)
KLEV_X509UTIL_JSON_ADAPTERS(Subject)
KLEV_X509UTIL_JSON_ADAPTERS(Issuer)
KLEV_X509UTIL_JSON_ADAPTERS(SubjectAlternativeName)

}  // namespace klev::x509util
