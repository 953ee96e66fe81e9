/*
 * Converts the models of certificate templates from and to JSON, and names between these models
 * and the x509 types. The list overloads share ReadStrings, ReadParsedList and WriteList; a name
 * is read through ReadNameFields, which goes on to DistinguishedName and ObjectIdentifier. List
 * and name readers fill a temporary and assign it last, so a failed read leaves the target
 * unchanged. An extra attribute keeps its JSON value until goValue, where its ASN.1 form is
 * chosen. Names go out to x509 through ExtraNames but come back from Names, which is why the
 * standard attributes are filtered on the way in.
 */
#include "crypto/x509util/types.h"

#include "base/format.h"
#include "crypto/x509/base64.h"

namespace klev::x509util {

namespace {

namespace asn1 = x509::asn1;

struct StandardAttribute {
  ObjectIdentifier oid;
  std::string_view short_name;
};

// The standard attribute types, which the fields of a name carry.
const std::vector<StandardAttribute>& StandardAttributes() {
  // Built once, on first use. Each entry matches one field that newName copies. A type added here
  // disappears from the extra names, so it needs a field of its own or its value is lost.
  static const std::vector<StandardAttribute> table = {
      {{2, 5, 4, 6}, "C"},  {{2, 5, 4, 10}, "O"},           {{2, 5, 4, 11}, "OU"},
      {{2, 5, 4, 3}, "CN"}, {{2, 5, 4, 5}, "SERIALNUMBER"}, {{2, 5, 4, 7}, "L"},
      {{2, 5, 4, 8}, "ST"}, {{2, 5, 4, 9}, "STREET"},       {{2, 5, 4, 17}, "POSTALCODE"},
  };
  return table;
}

bool IsStandard(const std::vector<int64_t>& oid) {
  for (const auto& a : StandardAttributes())
    if (a.oid == oid) return true;
  return false;
}

// Adds the common prefix. Apply it once, where an error first enters this code; errors passed up
// from the other readers here already carry it.
base::Error Wrap(const base::Error& err) {
  return base::Errorf("error unmarshaling json: %w", err);
}

// Reads the elements of a one-or-many list as strings.
base::Error ReadStrings(const JSON& v, std::vector<std::string>& out, std::string_view type) {
  // The list is cleared first and filled as it goes, so a bad element leaves it partly filled.
  // Callers pass a temporary for that reason.
  out.clear();
  // A bare string counts as a list of one: "a" reads the same as ["a"].
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return {};
  }
  // Null is refused here too, so callers must deal with it first; they differ in what it means to
  // them.
  if (!v.is_array()) return Wrap(jsonutil::TypeError(v, type));
  for (const auto& e : v) {
    // A null element becomes an empty string instead of being skipped, so ["a", null] gives two
    // elements and positions are kept.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Wrap(jsonutil::TypeError(e, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

// A one-or-many list of strings, each made an element by parse (a
// base::Result, its error in the element type's own words): null leaves
// out as it was, and out changes only when every string parses.
template <class T, class F>
base::Error ReadParsedList(const JSON& j, std::vector<T>& out, F&& parse) {
  if (j.is_null()) return {};
  std::vector<std::string> strs;
  KLEV_TRY(ReadStrings(j, strs, "[]string"));
  std::vector<T> list;
  for (const auto& s : strs) {
    // The first string that fails to parse ends the read with the parser's error, passed on as it
    // is; any prefix is up to the parser.
    KLEV_ASSIGN_OR_RETURN(T v, parse(s));
    list.push_back(std::move(v));
  }
  out = std::move(list);
  return {};
}

template <class T, class F>
JSON WriteList(const std::vector<T>& v, F&& f) {
  // An empty list is written as null, not as [].
  if (v.empty()) return nullptr;
  JSON out = JSON::array();
  for (const auto& e : v) out.push_back(f(e));
  return out;
}

// Keys that are absent leave their field alone, so n should start out empty. Null is refused, and
// an error can leave n half filled; the Name overload below handles both.
base::Error ReadNameFields(const JSON& j, Name& n) {
  if (!j.is_object()) return Wrap(jsonutil::TypeError(j, "x509util.Name"));
  struct ListField {
    std::string_view key;
    MultiString* field;
  } lists[] = {{"country", &n.Country},
               {"organization", &n.Organization},
               {"organizationalUnit", &n.OrganizationalUnit},
               {"locality", &n.Locality},
               {"province", &n.Province},
               {"streetAddress", &n.StreetAddress},
               {"postalCode", &n.PostalCode}};
  // Each of these keys takes one string or a list, and null empties its field.
  for (const auto& f : lists) {
    if (const JSON* v = jsonutil::Field(j, f.key)) KLEV_TRY(unmarshalMultiString(*v, *f.field));
  }
  // The errors of jsonutil::ReadString come without the prefix, so they are wrapped here, unlike
  // those of the list fields above.
  if (const JSON* v = jsonutil::Field(j, "serialNumber"))
    if (auto err = jsonutil::ReadString(*v, n.SerialNumber, "Name", "serialNumber"))
      return Wrap(err);
  if (const JSON* v = jsonutil::Field(j, "commonName"))
    if (auto err = jsonutil::ReadString(*v, n.CommonName, "Name", "commonName")) return Wrap(err);
  if (const JSON* v = jsonutil::Field(j, "extraNames")) {
    // Cleared before the null check, so an explicit null means no extra names.
    n.ExtraNames.clear();
    if (!v->is_null()) {
      if (!v->is_array())
        return Wrap(
            jsonutil::FieldTypeError(*v, "Name", "extraNames", "[]x509util.DistinguishedName"));
      for (const auto& e : *v) {
        DistinguishedName dn;
        KLEV_TRY(UnmarshalJSON(e, dn));
        n.ExtraNames.push_back(std::move(dn));
      }
    }
  }
  return {};
}

}  // namespace

std::string ObjectIdentifier::String() const { return asn1::OIDString(*this); }

base::Result<ObjectIdentifier> parseObjectIdentifier(std::string_view text) {
  // Empty text gives an empty identifier, not an error.
  if (text.empty()) return ObjectIdentifier{};
  ObjectIdentifier oid;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // For the last part dot is npos, and passing it as the length makes substr run to the end of
    // the text.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    auto v = x509::BigInt::Parse(part, 10);
    // An arc has to parse as a decimal number and then fit in an int64_t; failing either rejects
    // the whole text. In "1.2.840" the parts are "1", "2" and "840".
    std::optional<int64_t> arc = v ? v->ToInt64() : std::nullopt;
    if (!arc)
      return base::Errorf("error unmarshaling json: %s is not an ASN1 object identifier", text);
    oid.push_back(*arc);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return oid;
}

// The flag tells an empty string apart from a value that is not a string, since the text is empty
// in both cases.
std::pair<std::string, bool> maybeString(const JSON& v) {
  if (v.is_string()) return {v.get<std::string>(), true};
  return {"", false};
}

base::Error unmarshalString(const JSON& v, std::string& out) {
  // Null keeps the value that out already had, so the caller's initial value acts as the default.
  if (v.is_null()) return {};
  if (!v.is_string()) return Wrap(jsonutil::TypeError(v, "string"));
  out = v.get<std::string>();
  return {};
}

// Null empties the list, whereas the parsed lists below keep their old content on null. On an
// error out is unchanged, because the elements are gathered in tmp.
base::Error unmarshalMultiString(const JSON& v, MultiString& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  MultiString tmp;
  KLEV_TRY(ReadStrings(v, tmp, "[]string"));
  out = std::move(tmp);
  return {};
}

base::Error UnmarshalJSON(const JSON& j, ObjectIdentifier& out) {
  std::string s;
  // Null leaves s empty, and empty text parses to an empty identifier, so null resets out here.
  KLEV_TRY(unmarshalString(j, s));
  KLEV_ASSIGN_OR_RETURN(out, parseObjectIdentifier(s));
  return {};
}

base::Result<JSON> MarshalJSON(const ObjectIdentifier& v) { return JSON(v.String()); }

base::Error UnmarshalJSON(const JSON& j, MultiString& out) { return unmarshalMultiString(j, out); }

base::Result<JSON> MarshalJSON(const MultiString& v) {
  return WriteList(v, [](const std::string& s) { return JSON(s); });
}

base::Error UnmarshalJSON(const JSON& j, MultiIP& out) {
  return ReadParsedList(j, out, [](const std::string& s) -> base::Result<x509::IP> {
    auto ip = x509::IP::Parse(s);
    // The prefix is part of this text already, so Wrap is not used.
    if (!ip) return base::Errorf("error unmarshaling json: ip %s is not valid", s);
    return *ip;
  });
}

base::Result<JSON> MarshalJSON(const MultiIP& v) {
  return WriteList(v, [](const x509::IP& ip) { return JSON(ip.String()); });
}

base::Error UnmarshalJSON(const JSON& j, MultiIPNet& out) {
  return ReadParsedList(j, out, [](const std::string& s) -> base::Result<x509::IPNet> {
    auto net = x509::IPNet::ParseCIDR(s);
    // ParseCIDR's result carries no reason for a failure, so the message is made here from the
    // text.
    if (!net) return Wrap(base::Errorf("invalid CIDR address: %s", s));
    return *net;
  });
}

base::Result<JSON> MarshalJSON(const MultiIPNet& v) {
  return WriteList(v, [](const x509::IPNet& n) { return JSON(n.String()); });
}

base::Error UnmarshalJSON(const JSON& j, MultiURL& out) {
  return ReadParsedList(j, out, [](const std::string& s) -> base::Result<x509::URL> {
    auto u = x509::URL::Parse(s);
    // The parser's own error gives the reason and only gains the prefix.
    if (!u.ok()) return Wrap(u.error());
    return *u;
  });
}

base::Result<JSON> MarshalJSON(const MultiURL& v) {
  return WriteList(v, [](const x509::URL& u) { return JSON(u.String()); });
}

base::Error UnmarshalJSON(const JSON& j, MultiOID& out) {
  // OID::Parse's error is returned without the prefix that the other parsed lists give.
  return ReadParsedList(j, out, [](const std::string& s) { return x509::OID::Parse(s); });
}

base::Result<JSON> MarshalJSON(const MultiOID& v) {
  return WriteList(v, [](const x509::OID& o) { return JSON(o.String()); });
}

base::Error UnmarshalJSON(const JSON& j, MultiObjectIdentifier& out) {
  // Because empty text is accepted, an empty or null element gives an empty identifier in the
  // list.
  return ReadParsedList(j, out, [](const std::string& s) { return parseObjectIdentifier(s); });
}

base::Result<JSON> MarshalJSON(const MultiObjectIdentifier& v) {
  return WriteList(v, [](const ObjectIdentifier& o) { return JSON(o.String()); });
}

// Writes straight into out: a key that is absent, or a null document, leaves what was there.
base::Error UnmarshalJSON(const JSON& j, DistinguishedName& out) {
  if (auto err = jsonutil::ExpectObject(j, "x509util.DistinguishedName")) return Wrap(err);
  if (j.is_null()) return {};
  if (const JSON* v = jsonutil::Field(j, "type")) KLEV_TRY(UnmarshalJSON(*v, out.Type));
  // Any kind of JSON is accepted as the value; fromDistinguishedNames sorts out later what can be
  // encoded.
  if (const JSON* v = jsonutil::Field(j, "value")) out.Value = *v;
  return {};
}

base::Result<JSON> MarshalJSON(const DistinguishedName& v) {
  JSON out = JSON::object();
  out["type"] = v.Type.String();
  out["value"] = v.Value;
  return out;
}

base::Error UnmarshalJSON(const JSON& j, Name& out) {
  // A plain string is shorthand for a name with just a common name: "host" reads like
  // {"commonName": "host"}. Other fields that out held are dropped.
  if (auto [s, ok] = maybeString(j); ok) {
    out = Name{};
    out.CommonName = s;
    return {};
  }
  Name n;
  // Null skips the fields, so the result is an empty name and not the old one.
  if (!j.is_null()) KLEV_TRY(ReadNameFields(j, n));
  out = std::move(n);
  return {};
}

// Leaves out empty fields, so an empty name is written as {}.
base::Result<JSON> MarshalJSON(const Name& n) {
  JSON out = JSON::object();
  auto list = [&](const char* key, const MultiString& v) {
    // The result is dereferenced without a check because the MultiString overload has no failing
    // path. The emptiness test keeps a null from being written.
    if (!v.empty()) out[key] = *MarshalJSON(v);
  };
  list("country", n.Country);
  list("organization", n.Organization);
  list("organizationalUnit", n.OrganizationalUnit);
  list("locality", n.Locality);
  list("province", n.Province);
  list("streetAddress", n.StreetAddress);
  list("postalCode", n.PostalCode);
  if (!n.SerialNumber.empty()) out["serialNumber"] = n.SerialNumber;
  if (!n.CommonName.empty()) out["commonName"] = n.CommonName;
  if (!n.ExtraNames.empty()) {
    JSON extra = JSON::array();
    for (const auto& e : n.ExtraNames) {
      KLEV_ASSIGN_OR_RETURN(JSON v, MarshalJSON(e));
      extra.push_back(std::move(v));
    }
    out["extraNames"] = std::move(extra);
  }
  return out;
}

base::Error UnmarshalJSON(const JSON& j, Subject& out) {
  // Reading into a plain Name selects the Name overload; passing out would call this same function
  // again.
  Name n;
  KLEV_TRY(UnmarshalJSON(j, n));
  static_cast<Name&>(out) = std::move(n);
  return {};
}

base::Result<JSON> MarshalJSON(const Subject& v) {
  // Without the cast the call would resolve to this overload and never end.
  return MarshalJSON(static_cast<const Name&>(v));
}

base::Error UnmarshalJSON(const JSON& j, Issuer& out) {
  Name n;
  KLEV_TRY(UnmarshalJSON(j, n));
  static_cast<Name&>(out) = std::move(n);
  return {};
}

base::Result<JSON> MarshalJSON(const Issuer& v) { return MarshalJSON(static_cast<const Name&>(v)); }

base::Error UnmarshalJSON(const JSON& j, SubjectAlternativeName& out) {
  // Errors of this reader go out without the prefix that names and lists use.
  if (auto err = jsonutil::ExpectObject(j, "x509util.SubjectAlternativeName")) return err;
  SubjectAlternativeName san;
  if (j.is_object()) {
    if (const JSON* v = jsonutil::Field(j, "type"))
      KLEV_TRY(jsonutil::ReadString(*v, san.Type, "SubjectAlternativeName", "type"));
    if (const JSON* v = jsonutil::Field(j, "value"))
      KLEV_TRY(jsonutil::ReadString(*v, san.Value, "SubjectAlternativeName", "value"));
    // The value is kept as JSON text, and null counts as absent.
    if (const JSON* v = jsonutil::Field(j, "asn1Value"); v && !v->is_null())
      san.ASN1Value = v->dump();
  }
  out = std::move(san);
  return {};
}

base::Result<JSON> MarshalJSON(const SubjectAlternativeName& v) {
  JSON out = JSON::object();
  out["type"] = v.Type;
  out["value"] = v.Value;
  if (!v.ASN1Value.empty()) {
    // Parsed again so that it is embedded as JSON and not as a quoted string. Text that is not
    // valid JSON makes the whole SAN fail.
    KLEV_ASSIGN_OR_RETURN(JSON raw, jsonutil::Parse(v.ASN1Value));
    out["asn1Value"] = std::move(raw);
  }
  return out;
}

std::vector<x509::AttributeTypeAndValue> fromDistinguishedNames(
    const std::vector<DistinguishedName>& dns) {
  // One output per input, in the same order. There is no error return, so a value that is neither
  // a string nor a boolean, such as a number, is carried as Unencodable with the name of its JSON
  // kind.
  std::vector<x509::AttributeTypeAndValue> out;
  for (const auto& dn : dns) {
    x509::AttributeTypeAndValue atv;
    atv.Type = dn.Type;
    if (dn.Value.is_string()) {
      std::string s = dn.Value.get<std::string>();
      // An email address is an IA5String, as PrintableString has no "@". The tag is set here so
      // that the string type is not left to the encoder.
      if (atv.Type == x509::kOIDEmailAddress) {
        asn1::RawValue raw;
        raw.tag = asn1::kTagIA5String;
        raw.bytes.assign(s.begin(), s.end());
        atv.Value = raw;
      } else {
        atv.Value = s;
      }
    } else if (dn.Value.is_boolean()) {
      atv.Value = dn.Value.get<bool>();
    } else {
      atv.Value = x509::Unencodable{std::string(jsonutil::Kind(dn.Value))};
    }
    out.push_back(std::move(atv));
  }
  return out;
}

x509::Name goValue(const Name& n) {
  x509::Name out;
  out.Country = n.Country;
  out.Organization = n.Organization;
  out.OrganizationalUnit = n.OrganizationalUnit;
  out.Locality = n.Locality;
  out.Province = n.Province;
  out.StreetAddress = n.StreetAddress;
  out.PostalCode = n.PostalCode;
  out.SerialNumber = n.SerialNumber;
  out.CommonName = n.CommonName;
  // Attributes without a field of their own travel in ExtraNames; Names is not filled.
  out.ExtraNames = fromDistinguishedNames(n.ExtraNames);
  return out;
}

std::vector<DistinguishedName> NewExtraNames(const std::vector<x509::AttributeTypeAndValue>& atvs) {
  std::vector<DistinguishedName> out;
  for (const auto& a : atvs) {
    // The fields of Name already hold these, and keeping them here would list them twice.
    if (IsStandard(a.Type)) continue;
    DistinguishedName dn;
    dn.Type = a.Type;
    // A raw value becomes the Base64 of its full encoding, tag and length included: the IA5String
    // "a" is 16 01 61, written "FgFh". For any other alternative dn.Value keeps its default.
    if (const auto* s = std::get_if<std::string>(&a.Value))
      dn.Value = *s;
    else if (const auto* b = std::get_if<bool>(&a.Value))
      dn.Value = *b;
    else if (const auto* r = std::get_if<asn1::RawValue>(&a.Value))
      dn.Value = x509::Base64Encode(asn1::Encode(*r));
    out.push_back(std::move(dn));
  }
  return out;
}

Name newName(const x509::Name& n) {
  Name out;
  out.Country = n.Country;
  out.Organization = n.Organization;
  out.OrganizationalUnit = n.OrganizationalUnit;
  out.Locality = n.Locality;
  out.Province = n.Province;
  out.StreetAddress = n.StreetAddress;
  out.PostalCode = n.PostalCode;
  out.SerialNumber = n.SerialNumber;
  out.CommonName = n.CommonName;
  // Reads Names, not ExtraNames, which is the list goValue fills; a name made by goValue and
  // passed straight back would lose its extra attributes.
  out.ExtraNames = NewExtraNames(n.Names);
  return out;
}

void Subject::Set(x509::Certificate& c) const { c.Subject = goValue(*this); }

bool Subject::IsEmpty() const {
  // Judges the encoding, not the fields: an empty name is a SEQUENCE of length zero, 30 00. A name
  // that cannot be encoded counts as not empty.
  auto der = goValue(*this).Marshal();
  return der.ok() && *der == Bytes{0x30, 0x00};
}

void Issuer::Set(x509::Certificate& c) const { c.Issuer = goValue(*this); }

}  // namespace klev::x509util
