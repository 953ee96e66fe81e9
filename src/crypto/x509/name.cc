// Distinguished names: the RDN sequence in DER, both ways.
#include "base/format.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "crypto/x509/x509.h"

namespace klev::x509 {

namespace {

// Pairs an attribute type with the label that Name::String prints for it.
struct Standard {
  ObjectIdentifier oid;
  std::string_view short_name;
};

const ObjectIdentifier kC = {2, 5, 4, 6}, kO = {2, 5, 4, 10}, kOU = {2, 5, 4, 11},
                       kCN = {2, 5, 4, 3}, kSerial = {2, 5, 4, 5}, kL = {2, 5, 4, 7},
                       kST = {2, 5, 4, 8}, kStreet = {2, 5, 4, 9}, kPostal = {2, 5, 4, 17};

// Lets Name::Marshal drop a whole named field when ExtraNames has an attribute of the same type.
bool InExtra(const ObjectIdentifier& oid, const std::vector<AttributeTypeAndValue>& extra) {
  for (const auto& a : extra)
    if (a.Type == oid) return true;
  return false;
}

// Picks the narrowest string type: "Acme" becomes a PrintableString, while "Zürich" falls through
// to UTF8String. Text that is neither printable nor valid UTF-8 is an error.
base::Result<Bytes> EncodeValue(const AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (asn1::IsPrintable(*s)) return asn1::String(asn1::kTagPrintableString, *s);
    if (!base::utf8::Valid(*s)) return base::New("asn1: string not valid UTF-8");
    return asn1::String(asn1::kTagUTF8String, *s);
  }
  if (const auto* b = std::get_if<bool>(&v)) return asn1::Boolean(*b);
  if (const auto* r = std::get_if<asn1::RawValue>(&v)) return asn1::Encode(*r);
  // Unencodable is the last alternative left. If the variant gains another one, handle it above,
  // or std::get will throw here.
  return base::Errorf("asn1: cannot marshal a value of type %s", std::get<Unencodable>(v).type);
}

base::Result<Bytes> EncodeATV(const ObjectIdentifier& type, const AttributeValue& v) {
  KLEV_ASSIGN_OR_RETURN(Bytes oid, asn1::ObjectIdentifier(type));
  KLEV_ASSIGN_OR_RETURN(Bytes val, EncodeValue(v));
  return asn1::Sequence({oid, val});
}

}  // namespace

// Builds one RDN per non-empty field, then one per ExtraNames entry. Two Organization values
// therefore share a single SET, while two ExtraNames entries of the same type get a SET each.
base::Result<Bytes> Name::Marshal() const {
  std::vector<Bytes> rdns;
  auto add = [&](const ObjectIdentifier& oid,
                 const std::vector<std::string>& values) -> base::Error {
    // An empty field is no error; it just adds no RDN.
    if (values.empty() || InExtra(oid, ExtraNames)) return {};
    std::vector<Bytes> set;
    for (const auto& v : values) {
      KLEV_ASSIGN_OR_RETURN(Bytes atv, EncodeATV(oid, v));
      set.push_back(std::move(atv));
    }
    // DER orders the members of a SET OF by their encoding, so the order of values within a field
    // is not preserved.
    rdns.push_back(asn1::SortedSet(std::move(set)));
    return {};
  };
  // Turns a single-valued field into a list of none or one, so that an empty CommonName or
  // SerialNumber is skipped by add like any other empty field.
  auto one = [](const std::string& s) {
    return s.empty() ? std::vector<std::string>{} : std::vector<std::string>{s};
  };
  // The order of these calls is the order of the RDNs in the output. Changing it changes the
  // encoded name, and the template branch of String follows the same sequence.
  KLEV_TRY(add(kC, Country));
  KLEV_TRY(add(kST, Province));
  KLEV_TRY(add(kL, Locality));
  KLEV_TRY(add(kStreet, StreetAddress));
  KLEV_TRY(add(kPostal, PostalCode));
  KLEV_TRY(add(kO, Organization));
  KLEV_TRY(add(kOU, OrganizationalUnit));
  KLEV_TRY(add(kCN, one(CommonName)));
  KLEV_TRY(add(kSerial, one(SerialNumber)));
  for (const auto& a : ExtraNames) {
    KLEV_ASSIGN_OR_RETURN(Bytes atv, EncodeATV(a.Type, a.Value));
    rdns.push_back(asn1::Set(std::vector<Bytes>{std::move(atv)}));
  }
  return asn1::Sequence(rdns);
}

// Flattens the nested structure: each attribute goes into Names in encoded order, and recognised
// string attributes are also copied to their own field. Which attributes shared an RDN is not
// recorded.
base::Result<Name> Name::Parse(std::span<const uint8_t> der) {
  auto invalid = [](const base::Error& err) {
    return base::Errorf("x509: invalid RDNSequence: %w", err);
  };
  auto seq = asn1::ParseExpect(der, asn1::kTagSequence);
  if (!seq.ok()) return invalid(seq.error());
  Name n;
  asn1::Reader rdns(seq->content);
  while (!rdns.Empty()) {
    auto set = rdns.Next();
    if (!set.ok()) return invalid(set.error());
    if (!set->Is(asn1::kUniversal, true, asn1::kTagSet))
      return invalid(base::New("invalid RDNSequence"));
    asn1::Reader atvs(set->content);
    while (!atvs.Empty()) {
      auto atv = atvs.Next();
      if (!atv.ok()) return invalid(atv.error());
      if (!atv->Is(asn1::kUniversal, true, asn1::kTagSequence))
        return invalid(base::New("invalid attribute"));
      asn1::Reader parts(atv->content);
      auto oid = parts.Next();
      if (!oid.ok() || !oid->IsUniversal(asn1::kTagOID))
        return invalid(base::New("invalid attribute type"));
      auto type = asn1::ParseObjectIdentifier(oid->content);
      if (!type.ok()) return invalid(type.error());
      auto val = parts.Next();
      // An attribute is exactly a type and a value, so a third element is refused.
      if (!val.ok() || !parts.Empty()) return invalid(base::New("invalid attribute value"));
      AttributeTypeAndValue a{*type, {}};
      auto text = asn1::ParseString(*val);
      if (text.ok()) {
        // A value that fails to decode is treated by its tag. For the listed string types the
        // content itself must be bad, so the name is rejected; any other type is kept raw, so that
        // unusual attributes don't make the name unreadable.
        a.Value = *text;
      } else if (val->cls == asn1::kUniversal && !val->constructed &&
                 (val->tag == asn1::kTagPrintableString || val->tag == asn1::kTagUTF8String ||
                  val->tag == asn1::kTagIA5String || val->tag == asn1::kTagNumericString ||
                  val->tag == asn1::kTagBMPString)) {
        return invalid(base::Errorf("invalid attribute value: %w", text.error()));
      } else {
        a.Value = val->Raw();
      }
      n.Names.push_back(a);
      const std::string* s = std::get_if<std::string>(&a.Value);
      // Non-string values are found only in Names, as the fields below hold text.
      if (!s) continue;
      // List fields collect repeated attributes, but CommonName and SerialNumber hold one value,
      // so the last occurrence wins.
      if (*type == kC)
        n.Country.push_back(*s);
      else if (*type == kO)
        n.Organization.push_back(*s);
      else if (*type == kOU)
        n.OrganizationalUnit.push_back(*s);
      else if (*type == kL)
        n.Locality.push_back(*s);
      else if (*type == kST)
        n.Province.push_back(*s);
      else if (*type == kStreet)
        n.StreetAddress.push_back(*s);
      else if (*type == kPostal)
        n.PostalCode.push_back(*s);
      else if (*type == kCN)
        n.CommonName = *s;
      else if (*type == kSerial)
        n.SerialNumber = *s;
    }
  }
  return n;
}

std::string Name::String() const {
  // RFC 4514: the last RDN first, attributes escaped.
  static const std::vector<Standard> kShort = {{kC, "C"},
                                               {kO, "O"},
                                               {kOU, "OU"},
                                               {kCN, "CN"},
                                               {kL, "L"},
                                               {kST, "ST"},
                                               {kStreet, "STREET"},
                                               {kPostal, "POSTALCODE"},
                                               {kSerial, "SERIALNUMBER"}};
  auto escape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                     c == ';' || (i == 0 && (c == ' ' || c == '#')) ||
                     (i == s.size() - 1 && c == ' ');
      if (special) out += '\\';
      out += c;
    }
    return out;
  };
  // Parse fills Names, so a non-empty list means a decoded name and is used as it is; the fields
  // are consulted only when it is empty.
  std::vector<AttributeTypeAndValue> atvs = Names;
  if (atvs.empty()) {
    // A template: list the fields in encoding order.
    auto push = [&](const ObjectIdentifier& oid, const std::vector<std::string>& vals) {
      for (const auto& v : vals) atvs.push_back({oid, v});
    };
    push(kC, Country);
    push(kST, Province);
    push(kL, Locality);
    push(kStreet, StreetAddress);
    push(kPostal, PostalCode);
    push(kO, Organization);
    push(kOU, OrganizationalUnit);
    if (!CommonName.empty()) atvs.push_back({kCN, CommonName});
    if (!SerialNumber.empty()) atvs.push_back({kSerial, SerialNumber});
  }
  // Appended last, these come out first, because the loop below walks backwards.
  for (const auto& e : ExtraNames) atvs.push_back(e);
  std::string out;
  // The decrement inside the test lets an unsigned index count down to zero without wrapping. A
  // template with country US and common name a prints as "CN=a,C=US".
  for (size_t i = atvs.size(); i-- > 0;) {
    const auto& a = atvs[i];
    // The OID's own text is the fallback label for types missing from the table.
    std::string type = asn1::OIDString(a.Type);
    for (const auto& s : kShort)
      if (s.oid == a.Type) type = std::string(s.short_name);
    std::string value;
    if (const auto* s = std::get_if<std::string>(&a.Value))
      value = escape(*s);
    else if (const auto* r = std::get_if<asn1::RawValue>(&a.Value)) {
      // A value without a text form is shown as '#' and the hex of its full encoding, tag and
      // length included.
      value = "#" + base::Hex(asn1::Encode(*r));
    } else if (const auto* b = std::get_if<bool>(&a.Value)) {
      value = *b ? "true" : "false";
    }
    if (!out.empty()) out += ',';
    out += type + "=" + value;
  }
  return out;
}

}  // namespace klev::x509
