/*
 * Turns the DER value of a SAN extension into directory names, permanent identifiers and URIs.
 * ParseSubjectAltName hands the value to Parse, which walks the outer SEQUENCE and dispatches
 * entries by tag number. An otherName is only split into type and value there; once the whole list
 * has parsed, a second pass decodes those of the permanent-identifier type. An error in the list
 * is therefore reported ahead of one inside an identifier, and a failure yields no partial result.
 */
#include "attest/x509/san.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <span>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/x509/asn1.h"

namespace klev::attestx509 {

namespace {

namespace asn1 = x509::asn1;
using asn1::Element;
using asn1::kContextSpecific;
using asn1::kTagOID;
using asn1::kTagSequence;
using asn1::kTagUTF8String;
using asn1::kUniversal;
constexpr int kTagURI = 6;  // [6] uniformResourceIdentifier, an IA5String

// Reads one DER element from the front of data; rest gets what follows. A
// field missing at the end of its structure is "sequence truncated".
base::Result<Element> ReadElement(std::span<const uint8_t> data, std::span<const uint8_t>* rest) {
  // Checked before the reader sees the data, so that an absent field has its own message: an
  // otherName that holds only its type-id ends here, while an element cut off in its middle is
  // reported by the reader.
  if (data.empty()) return base::New("asn1: syntax error: sequence truncated");
  asn1::Reader r(data);
  KLEV_ASSIGN_OR_RETURN(Element e, r.Next());
  if (rest) *rest = r.Rest();
  return e;
}

base::Result<std::string> DecodeOID(std::span<const uint8_t> content) {
  KLEV_ASSIGN_OR_RETURN(std::vector<int64_t> arcs, asn1::ParseObjectIdentifier(content));
  return asn1::OIDString(arcs);
}

// Gives an attribute value as UTF-8, whatever string type it was encoded in. A value OpenSSL
// cannot convert comes back as the hex of its raw bytes, so one odd attribute does not fail the
// whole name.
std::string EntryText(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    return base::Hex(std::span<const uint8_t>(ASN1_STRING_get0_data(value),
                                              static_cast<size_t>(ASN1_STRING_length(value))));
  }
  // The length comes from n, not from a terminator, so a NUL inside the value is kept. OpenSSL
  // allocated the buffer and the caller must free it, hence the copy first.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Repeated attributes add up in the list fields, while SerialNumber and CommonName keep the last
// one seen.
base::Result<Name> ParseName(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (!name) return base::New("asn1: structure error: invalid distinguished name");
  // d2i_X509_NAME moves p past the one name it decoded, so p short of the end means extra bytes.
  // The result is kept in a flag instead of returned here because name still has to be freed
  // below.
  bool trailing = p != der.data() + der.size();
  Name out;
  for (int i = 0; !trailing && i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
    std::string type = oid;
    std::string value = EntryText(X509_NAME_ENTRY_get_data(entry));
    if (type == "2.5.4.6")
      out.Country.push_back(value);
    else if (type == "2.5.4.10")
      out.Organization.push_back(value);
    else if (type == "2.5.4.11")
      out.OrganizationalUnit.push_back(value);
    else if (type == "2.5.4.7")
      out.Locality.push_back(value);
    else if (type == "2.5.4.8")
      out.Province.push_back(value);
    else if (type == "2.5.4.9")
      out.StreetAddress.push_back(value);
    else if (type == "2.5.4.17")
      out.PostalCode.push_back(value);
    else if (type == "2.5.4.5")
      out.SerialNumber = value;
    else if (type == "2.5.4.3")
      out.CommonName = value;
    // Attributes without a field of their own, such as 2.23.133.2.1, are found only in this list.
    out.Names.push_back({type, value});
  }
  X509_NAME_free(name);
  if (trailing) return base::New("asn1: syntax error: trailing data");
  return out;
}

struct otherName {
  std::string typeID;
  std::span<const uint8_t> value;  // the contents of the explicit [0]
};

// The entry's [0] tag stands in place of the SEQUENCE tag, so its content starts directly with the
// type-id. The value follows in a second, explicit [0], which is stripped here: out.value starts
// at the tag of the inner element.
base::Result<otherName> ParseOtherName(const Element& e) {
  if (e.cls != kContextSpecific || !e.constructed || e.tag != 0)
    return base::New("asn1: structure error: tags don't match");
  std::span<const uint8_t> rest;
  KLEV_ASSIGN_OR_RETURN(Element oid, ReadElement(e.content, &rest));
  if (oid.cls != kUniversal || oid.constructed || oid.tag != kTagOID)
    return base::New("asn1: structure error: tags don't match (type-id)");
  otherName out;
  KLEV_ASSIGN_OR_RETURN(out.typeID, DecodeOID(oid.content));
  std::span<const uint8_t> after;
  KLEV_ASSIGN_OR_RETURN(Element value, ReadElement(rest, &after));
  if (value.cls != kContextSpecific || !value.constructed || value.tag != 0)
    return base::New("asn1: structure error: tags don't match (value)");
  if (!after.empty()) return base::New("asn1: syntax error: trailing data");
  out.value = value.content;
  return out;
}

// Both fields are optional and are told apart by tag alone. An empty SEQUENCE is accepted and
// leaves both strings empty.
base::Result<PermanentIdentifier> ParsePermanentIdentifier(
    std::span<const uint8_t> explicitContent) {
  std::span<const uint8_t> rest;
  KLEV_ASSIGN_OR_RETURN(Element seq, ReadElement(explicitContent, &rest));
  if (seq.cls != kUniversal || !seq.constructed || seq.tag != kTagSequence)
    return base::New("asn1: structure error: tags don't match (PermanentIdentifier)");
  if (!rest.empty()) return base::New("asn1: syntax error: trailing data");
  PermanentIdentifier out;
  std::span<const uint8_t> fields = seq.content;
  if (!fields.empty()) {
    std::span<const uint8_t> next;
    KLEV_ASSIGN_OR_RETURN(Element e, ReadElement(fields, &next));
    // Anything but a UTF8String leaves fields where it was, so the block below reads the same
    // element again as the assigner. That is how an identifier with only an assigner parses.
    if (e.cls == kUniversal && !e.constructed && e.tag == kTagUTF8String) {
      out.IdentifierValue.assign(e.content.begin(), e.content.end());
      fields = next;
    }
  }
  if (!fields.empty()) {
    std::span<const uint8_t> next;
    KLEV_ASSIGN_OR_RETURN(Element e, ReadElement(fields, &next));
    if (e.cls != kUniversal || e.constructed || e.tag != kTagOID)
      return base::New("asn1: structure error: tags don't match (assigner)");
    KLEV_ASSIGN_OR_RETURN(out.Assigner, DecodeOID(e.content));
    fields = next;
  }
  if (!fields.empty()) return base::New("asn1: syntax error: trailing data");
  return out;
}

// Appends to san and others in the order of the entries. After an error both may be partly filled,
// so the caller must drop them.
base::Error Parse(std::span<const uint8_t> value, SubjectAltName& san,
                  std::vector<otherName>& others) {
  std::span<const uint8_t> rest;
  KLEV_ASSIGN_OR_RETURN(Element seq, ReadElement(value, &rest));
  if (!rest.empty()) return base::New("x509: trailing data after X.509 extension");
  if (seq.cls != kUniversal || !seq.constructed || seq.tag != kTagSequence)
    return base::New("asn1: structure error: bad SAN sequence");
  std::span<const uint8_t> items = seq.content;
  while (!items.empty()) {
    // ReadElement takes its input by value, so items can be input and output at once; this is what
    // moves the loop forward.
    KLEV_ASSIGN_OR_RETURN(Element e, ReadElement(items, &items));
    switch (e.tag) {
      case 0: {
        auto on = ParseOtherName(e);
        if (!on.ok()) return base::Errorf("could not parse otherName: %v", on.error());
        others.push_back(*on);
        break;
      }
      case 4: {
        auto name = ParseName(e.content);
        if (!name.ok()) return base::Errorf("could not parse directoryName: %v", name.error());
        san.DirectoryNames.push_back(std::move(*name));
        break;
      }
      case kTagURI: {
        if (e.cls != kContextSpecific || e.constructed)
          return base::New("could not parse URI: asn1: structure error: tags don't match");
        // The context tag replaces the IA5String tag, so the seven-bit rule of that type has to be
        // checked by hand.
        for (uint8_t c : e.content)
          if (c > 0x7F)
            return base::New(
                "could not parse URI: asn1: syntax error: IA5String contains invalid character");
        san.URIs.emplace_back(e.content.begin(), e.content.end());
        break;
      }
      default:
        // The number is the tag that was found, without its class bits: a DNS name, 0x82, gives
        // "expected tag 2".
        return base::Errorf("expected tag %d", e.tag);
    }
  }
  return {};
}

}  // namespace

// Only Value is read. Id and Critical are not looked at, so the caller has to pick out the right
// extension.
base::Result<SubjectAltName> ParseSubjectAltName(const Extension& ext) {
  SubjectAltName san;
  std::vector<otherName> others;
  if (base::Error err = Parse(ext.Value, san, others))
    return base::Errorf("parseSubjectAltName: %v", err);
  // The entries in others are views into ext.Value, which outlives this loop. An otherName of
  // another type must have the right outer shape, but its value is skipped unread.
  for (const otherName& on : others) {
    if (on.typeID != kOIDPermanentIdentifier) continue;
    auto id = ParsePermanentIdentifier(on.value);
    if (!id.ok()) return base::Errorf("parsePermanentIdentifier: %v", id.error());
    san.PermanentIdentifiers.push_back(std::move(*id));
  }
  return san;
}

}  // namespace klev::attestx509
