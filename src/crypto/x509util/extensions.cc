/*
 * Turns the extension fields of certificate templates from JSON into models, and the models into
 * DER extensions or fields of an x509::Certificate. The usual path starts in an UnmarshalJSON
 * overload, which fills a model; its Set then copies the model into the template, or its Extension
 * method encodes it to DER. Alternative names take a path of their own:
 * createSubjectAltNameExtension turns each name into an ASN.1 element through
 * SubjectAlternativeName::RawValue and puts the elements in one SEQUENCE. The two name tables
 * serve both JSON directions. They are the only shared state here and are not modified after they
 * are built.
 */
#include "crypto/x509util/extensions.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "crypto/x509/base64.h"
#include "crypto/x509util/utils.h"

namespace klev::x509util {

namespace {

namespace asn1 = x509::asn1;

// Adds the "error unmarshaling json" prefix and keeps the cause reachable through %w. The readers
// of policy identifiers, unknown usages and serial numbers use it.
base::Error Wrap(const base::Error& err) {
  return base::Errorf("error unmarshaling json: %w", err);
}

struct KeyUsageName {
  std::string_view name;
  x509::KeyUsage bit;
};

// Reading accepts "nonRepudiation"; writing uses the first name of a bit.
const std::vector<KeyUsageName>& KeyUsageNames() {
  // Row order is also the order in which MarshalJSON writes names, so moving rows changes the
  // output. contentCommitment has to stay above nonRepudiation: both carry the same bit, and the
  // upper row is the one written.
  static const std::vector<KeyUsageName> table = {
      {"digitalSignature", x509::KeyUsageDigitalSignature},
      {"contentCommitment", x509::KeyUsageContentCommitment},
      {"nonRepudiation", x509::KeyUsageContentCommitment},
      {"keyEncipherment", x509::KeyUsageKeyEncipherment},
      {"dataEncipherment", x509::KeyUsageDataEncipherment},
      {"keyAgreement", x509::KeyUsageKeyAgreement},
      {"certSign", x509::KeyUsageCertSign},
      {"crlSign", x509::KeyUsageCRLSign},
      {"encipherOnly", x509::KeyUsageEncipherOnly},
      {"decipherOnly", x509::KeyUsageDecipherOnly},
  };
  return table;
}

struct ExtKeyUsageName {
  std::string_view name;
  x509::ExtKeyUsage usage;
};

// Reading folds both sides with convertName, while writing copies the name exactly as spelled
// here. A usage without a row is refused as unsupported in both directions.
const std::vector<ExtKeyUsageName>& ExtKeyUsageNames() {
  using E = x509::ExtKeyUsage;
  static const std::vector<ExtKeyUsageName> table = {
      {"any", E::kAny},
      {"serverAuth", E::kServerAuth},
      {"clientAuth", E::kClientAuth},
      {"codeSigning", E::kCodeSigning},
      {"emailProtection", E::kEmailProtection},
      {"ipsecEndSystem", E::kIPSECEndSystem},
      {"ipsecTunnel", E::kIPSECTunnel},
      {"ipsecUser", E::kIPSECUser},
      {"timeStamping", E::kTimeStamping},
      {"ocspSigning", E::kOCSPSigning},
      {"microsoftServerGatedCrypto", E::kMicrosoftServerGatedCrypto},
      {"netscapeServerGatedCrypto", E::kNetscapeServerGatedCrypto},
      {"microsoftCommercialCodeSigning", E::kMicrosoftCommercialCodeSigning},
      {"microsoftKernelCodeSigning", E::kMicrosoftKernelCodeSigning},
  };
  return table;
}

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Describes an element by class, tag and content and leaves full_bytes empty, whereas Full starts
// from a finished encoding.
asn1::RawValue ContextPrimitive(int tag, std::string_view content) {
  asn1::RawValue v;
  v.cls = asn1::kContextSpecific;
  v.tag = tag;
  v.bytes = ToBytes(content);
  return v;
}

// Wraps an element that is already encoded, header included. The parsed header fields are filled
// in as well, so that a reader of cls, tag or bytes sees the same element as a reader of
// full_bytes.
asn1::RawValue Full(Bytes der) {
  asn1::RawValue v;
  v.full_bytes = std::move(der);
  // Parses v.full_bytes rather than der, which has been moved from by now. If parsing fails, only
  // full_bytes is set.
  if (auto e = asn1::ParseOne(v.full_bytes); e.ok()) {
    v.cls = e->cls;
    v.tag = e->tag;
    v.constructed = e->constructed;
    v.bytes.assign(e->content.begin(), e->content.end());
  }
  return v;
}

// Serves the GeneralName forms that are IA5String, which holds 7-bit characters only: tag 1 for
// e-mail, 2 for DNS and 6 for URI. Any other text is an error, not something to be converted.
base::Result<asn1::RawValue> IA5Name(int tag, const std::string& value) {
  if (!asn1::IsIA5(value)) return base::Errorf("error converting %q to ia5", value);
  return ContextPrimitive(tag, value);
}

base::Result<asn1::RawValue> IPName(const std::string& value) {
  auto ip = x509::IP::Parse(value);
  if (!ip) return base::Errorf("error converting %q to IP", value);
  Bytes b = ip->Bytes();
  return ContextPrimitive(7, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// SanitizeName has to run before the IA5 check, which looks at the converted name. If the
// conversion fails, the error quotes the value as it was given.
base::Result<asn1::RawValue> DNSName(const std::string& value) {
  auto ascii = SanitizeName(value);
  if (!ascii.ok()) return base::Errorf("error converting %q to ia5: %w", value, ascii.error());
  return IA5Name(2, *ascii);
}

// A text's form under "auto": IP literal, URI with a scheme, e-mail, DNS.
std::string AutoType(const std::string& value) {
  if (x509::IP::Parse(value)) return "ip";
  if (auto u = x509::URL::Parse(value); u.ok() && !u->Scheme.empty()) return "uri";
  if (value.find('@') != std::string::npos) return "email";
  return "dns";
}

}  // namespace

// For example, "Digital_Signature" and "digitalSignature" both become "digitalsignature". Only
// underscores are dropped; a hyphen stays, so "digital-signature" matches no table row.
std::string convertName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '_') continue;
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Appends in call order and does not look for an entry with the same ID.
void Extension::Set(x509::Certificate& c) const {
  if (ID.empty()) return;
  c.ExtraExtensions.push_back({ID, Critical, Value});
}

// The result is A0 len { 06 len OID, A0 len { record } }. The two A0 headers have different roles:
// the outer one is the otherName choice of GeneralName and replaces the SEQUENCE tag, the inner
// one is the explicit wrapper around the value. Pass record_der as a complete element with its own
// header.
base::Result<Bytes> marshalOtherName(const ObjectIdentifier& type, const Bytes& record_der) {
  KLEV_ASSIGN_OR_RETURN(Bytes oid, asn1::ObjectIdentifier(type));
  Bytes content = oid;
  asn1::Append(content, asn1::Explicit(0, record_der));
  return asn1::TLV(asn1::kContextSpecific, true, 0, content);
}

// --- subject alternative names ---------------------------------------------

void SubjectAlternativeName::Set(x509::Certificate& c) const {
  // Only Value is looked at here, so an entry that carries just ASN1Value leaves the template
  // unchanged.
  if (Value.empty()) return;
  std::string type = Type;  // letter case folded
  type = base::ToLowerASCII(type);
  if (type == "dns") {
    c.DNSNames.push_back(Value);
  } else if (type == "email") {
    c.EmailAddresses.push_back(Value);
  } else if (type == "ip") {
    // An address that does not parse adds nothing, and since Set returns void the caller is not
    // told. The same holds for a URI below.
    if (auto ip = x509::IP::Parse(Value)) c.IPAddresses.push_back(*ip);
  } else if (type == "uri") {
    if (auto u = x509::URL::Parse(Value); u.ok()) c.URIs.push_back(*u);
  } else if (type == "auto" || type.empty()) {
    // The single value goes through SplitSANs, and whatever lists come back are appended, so names
    // already in the template stay.
    auto [dns, ips, emails, uris] = SplitSANs({Value});
    c.DNSNames.insert(c.DNSNames.end(), dns.begin(), dns.end());
    c.IPAddresses.insert(c.IPAddresses.end(), ips.begin(), ips.end());
    c.EmailAddresses.insert(c.EmailAddresses.end(), emails.begin(), emails.end());
    c.URIs.insert(c.URIs.end(), uris.begin(), uris.end());
  }
  // Other forms only have a DER form (RawValue); the request path puts
  // them in an alternative-name extension, which then stands alone.
}

// Builds the GeneralName element for this entry. The plain forms go through the small helpers
// above; the structured forms parse their input, encode it and then put on the context tag that
// GeneralName assigns to them.
base::Result<asn1::RawValue> SubjectAlternativeName::RawValue() const {
  const std::string& t = Type;
  if (t == "dns") return DNSName(Value);
  if (t == "email") return IA5Name(1, Value);
  if (t == "uri") return IA5Name(6, Value);
  if (t == "ip") return IPName(Value);
  if (t == "auto" || t.empty()) {
    std::string kind = AutoType(Value);
    if (kind == "ip") return IPName(Value);
    if (kind == "uri") return IA5Name(6, Value);
    if (kind == "email") return IA5Name(1, Value);
    return DNSName(Value);
  }
  if (t == "dn") {
    // ASN1Value wins when both are set; Value is the fallback, and either one is read as JSON.
    const std::string& data = ASN1Value.empty() ? Value : ASN1Value;
    if (data.empty())
      return base::New("error parsing DirectoryName SAN: empty value or asn1Value is not allowed");
    Name name;
    auto j = jsonutil::Parse(data);
    if (!j.ok()) return base::Errorf("error unmarshaling DirectoryName SAN: %w", j.error());
    if (auto err = UnmarshalJSON(*j, name))
      return base::Errorf("error unmarshaling DirectoryName SAN: %w", err);
    auto der = goValue(name).Marshal();
    if (!der.ok()) return base::Errorf("error marshaling DirectoryName SAN: %w", der.error());
    // 30 00 is an empty SEQUENCE, which is how a name without attributes encodes. JSON can be well
    // formed and still give such a name, so this is checked after marshaling.
    if (*der == Bytes{0x30, 0x00})
      return base::New("error parsing DirectoryName SAN: empty or malformed asn1Value");
    // Tag 4 is directoryName. Name is a CHOICE in ASN.1, so the tag has to be explicit: the whole
    // encoded SEQUENCE, with its own 30 header, becomes the content, and the element is
    // constructed.
    asn1::RawValue v;
    v.cls = asn1::kContextSpecific;
    v.tag = 4;
    v.constructed = true;
    v.bytes = std::move(*der);
    return v;
  }
  if (t == "registeredID") {
    if (Value.empty())
      return base::New("error parsing RegisteredID SAN: empty value is not allowed");
    auto oid = parseObjectIdentifier(Value);
    if (!oid.ok()) return base::Errorf("error parsing OID for RegisteredID SAN: %w", oid.error());
    // Only the content octets are wanted, without the 06 header, because the implicit tag 8 takes
    // the place of the OID tag. The element starts with 88.
    auto content = asn1::ObjectIdentifierContent(*oid);
    if (!content.ok())
      return base::Errorf("error marshaling RegisteredID SAN: %w", content.error());
    return Full(asn1::TLV(asn1::kContextSpecific, false, 8, *content));
  }
  if (t == "userPrincipalName") {
    if (Value.empty())
      return base::New("error parsing UserPrincipalName SAN: empty value is not allowed");
    // The word "explicit" stands in for the asn1::Explicit call of marshalOtherName. The value is
    // therefore appended straight after the OID; going through marshalOtherName would wrap it a
    // second time.
    auto value = marshalValue(Value, "explicit,utf8");
    if (!value.ok())
      return base::Errorf("error marshaling ASN1 value %q: %w", Value, value.error());
    auto oid = asn1::ObjectIdentifier(oidUserPrincipalName);
    if (!oid.ok()) return base::Errorf("error marshaling UserPrincipalName SAN: %w", oid.error());
    Bytes content = *oid;
    asn1::Append(content, *value);
    return Full(asn1::TLV(asn1::kContextSpecific, true, 0, content));
  }
  if (t == "hardwareModuleName") {
    // Same precedence as for "dn": ASN1Value first, then Value, both as JSON.
    const std::string& data = ASN1Value.empty() ? Value : ASN1Value;
    if (data.empty())
      return base::New(
          "error parsing HardwareModuleName SAN: empty value or asn1Value is not allowed");
    HardwareModuleName hmn;
    auto j = jsonutil::Parse(data);
    if (!j.ok()) return base::Errorf("error unmarshaling HardwareModuleName SAN: %w", j.error());
    if (auto err = UnmarshalJSON(*j, hmn))
      return base::Errorf("error unmarshaling HardwareModuleName SAN: %w", err);
    auto oid = asn1::ObjectIdentifier(hmn.Type);
    if (!oid.ok()) return base::Errorf("error marshaling HardwareModuleName SAN: %w", oid.error());
    Bytes record =
        asn1::Sequence({*oid, asn1::TLV(asn1::kContextSpecific, false, 4, hmn.SerialNumber)});
    auto der = marshalOtherName(oidHardwareModuleNameIdentifier, record);
    if (!der.ok()) return base::Errorf("error marshaling HardwareModuleName SAN: %w", der.error());
    return Full(std::move(*der));
  }
  if (t == "permanentIdentifier") {
    // Unlike the forms above, a bare Value is not JSON here but the identifier text itself, with
    // no assigner. An assigner can only come from ASN1Value.
    PermanentIdentifier pi;
    if (!ASN1Value.empty()) {
      auto j = jsonutil::Parse(ASN1Value);
      if (!j.ok()) return base::Errorf("error unmarshaling PermanentIdentifier SAN: %w", j.error());
      if (auto err = UnmarshalJSON(*j, pi))
        return base::Errorf("error unmarshaling PermanentIdentifier SAN: %w", err);
    } else {
      pi.Identifier = Value;
    }
    // Both members are optional and an empty one is left out, so parts may stay empty and give an
    // empty SEQUENCE. The identifier has to come before the assigner, as the order in a SEQUENCE
    // is fixed.
    std::vector<Bytes> parts;
    if (!pi.Identifier.empty()) {
      // Checked by hand because asn1::String returns plain bytes and has no way to report bad
      // text.
      if (!base::utf8::Valid(pi.Identifier))
        return base::Errorf("error marshaling PermanentIdentifier SAN: %w",
                            base::New("asn1: string not valid UTF-8"));
      parts.push_back(asn1::String(asn1::kTagUTF8String, pi.Identifier));
    }
    if (!pi.Assigner.empty()) {
      auto oid = asn1::ObjectIdentifier(pi.Assigner);
      if (!oid.ok())
        return base::Errorf("error marshaling PermanentIdentifier SAN: %w", oid.error());
      parts.push_back(*oid);
    }
    auto der = marshalOtherName(oidPermanentIdentifier, asn1::Sequence(parts));
    if (!der.ok()) return base::Errorf("error marshaling PermanentIdentifier SAN: %w", der.error());
    return Full(std::move(*der));
  }
  if (t == "x400Address" || t == "ediPartyName")
    return base::Errorf("unimplemented SAN type %s", t);
  // A dotted OID: an otherName of that type.
  if (auto oid = parseObjectIdentifier(t); oid.ok() && !oid->empty() && oid->size() >= 2) {
    // Only the first colon splits. "utf8:a:b" gives the word "utf8" and the text "a:b"; "hello"
    // has no colon and is encoded as printable. Text that contains a colon needs a word in front,
    // or its own start is taken for one.
    std::string word = "printable";
    std::string text = Value;
    if (size_t colon = Value.find(':'); colon != std::string::npos) {
      word = Value.substr(0, colon);
      text = Value.substr(colon + 1);
    }
    auto value = marshalValue(text, "explicit," + word);
    if (!value.ok())
      return base::Errorf("error marshaling ASN1 value %q: %w", Value, value.error());
    auto oid_der = asn1::ObjectIdentifier(*oid);
    if (!oid_der.ok()) return base::Errorf("error marshaling otherName SAN: %w", oid_der.error());
    Bytes content = *oid_der;
    asn1::Append(content, *value);
    return Full(asn1::TLV(asn1::kContextSpecific, true, 0, content));
  }
  return base::Errorf("unsupported SAN type %s", t);
}

base::Result<Extension> createSubjectAltNameExtension(
    const MultiString& dns_names, const MultiString& email_addresses, const MultiIP& ip_addresses,
    const MultiURL& uris, const std::vector<SubjectAlternativeName>& sans, bool subject_is_empty) {
  // The elements keep a fixed order: DNS, e-mail, IP, URI, then the typed entries in list order.
  // Duplicates are kept, and the first entry that fails ends the whole call.
  std::vector<asn1::RawValue> values;
  for (const auto& d : dns_names) {
    if (d.empty()) continue;
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    KLEV_ASSIGN_OR_RETURN(auto v, (SubjectAlternativeName{"dns", d, ""}.RawValue()));
    values.push_back(std::move(v));
  }
  for (const auto& e : email_addresses) {
    if (e.empty()) continue;
    KLEV_ASSIGN_OR_RETURN(auto v, (SubjectAlternativeName{"email", e, ""}.RawValue()));
    values.push_back(std::move(v));
  }
  for (const auto& ip : ip_addresses) {
    // The address is written as text and parsed again by IPName, which keeps a single encoding
    // path for addresses. There is no check for an empty value in this loop.
    KLEV_ASSIGN_OR_RETURN(auto v, (SubjectAlternativeName{"ip", ip.String(), ""}.RawValue()));
    values.push_back(std::move(v));
  }
  for (const auto& u : uris) {
    std::string s = u.String();
    if (s.empty()) continue;
    KLEV_ASSIGN_OR_RETURN(auto v, (SubjectAlternativeName{"uri", s, ""}.RawValue()));
    values.push_back(std::move(v));
  }
  for (const auto& san : sans) {
    // An entry with neither field set is skipped whatever its type. One with only ASN1Value goes
    // on to RawValue, where a type that needs Value, such as registeredID, returns an error.
    if (san.Value.empty() && san.ASN1Value.empty()) continue;
    KLEV_ASSIGN_OR_RETURN(auto v, san.RawValue());
    values.push_back(std::move(v));
  }
  // With no names at all the result still has its ID, over an empty SEQUENCE. This differs from
  // the usage extensions, which signal "nothing to add" with an empty ID.
  std::vector<Bytes> items;
  for (const auto& v : values) items.push_back(asn1::Encode(v));
  return Extension{oidExtensionSubjectAltName, subject_is_empty, asn1::Sequence(items)};
}

// --- usages and constraints ----------------------------------------------------

base::Result<Extension> KeyUsage::Extension() const {
  // The type needs its full qualification because inside this class the plain name Extension means
  // the method.
  if (value == 0) return ::klev::x509util::Extension{};
  // A BIT STRING counts from the most significant bit of the first byte, while value counts from
  // its least significant bit, so each byte is mirrored. For example, 0x05 becomes 0xA0.
  auto reverse = [](uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
  };
  uint8_t a[2] = {reverse(static_cast<uint8_t>(value & 0xff)),
                  reverse(static_cast<uint8_t>((value >> 8) & 0xff))};
  // The second byte is included only when it has a bit set.
  size_t l = a[1] ? 2 : 1;
  // DER drops trailing zero bits from a named bit list, so the length ends at the last bit set.
  // The search starts at the last byte and its lowest bit. For value 0x05 the byte is 0xA0, its
  // lowest set bit is 5, and the length is 8 - 5 = 3. For value 0x100 the bytes are 00 80 and the
  // length is 8 + 1 = 9.
  size_t bits = 0;
  for (size_t i = l; i-- > 0 && !bits;) {
    for (int b = 0; b < 8; ++b) {
      if ((a[i] >> b) & 1) {
        bits = i * 8 + static_cast<size_t>(8 - b);
        break;
      }
    }
  }
  return ::klev::x509util::Extension{oidExtensionKeyUsage, true,
                                     asn1::BitString(std::span<const uint8_t>(a, l), bits)};
}

// List order and duplicates are carried into the SEQUENCE as they are. One usage that has no OID
// fails the whole extension.
base::Result<Extension> ExtKeyUsage::Extension(const MultiObjectIdentifier& unknown) const {
  if (empty() && unknown.empty()) return ::klev::x509util::Extension{};
  std::vector<Bytes> oids;
  for (auto u : *this) {
    auto oid = x509::ExtKeyUsageOID(u);
    if (!oid) return base::New("unknown extended key usage");
    oids.push_back(*asn1::ObjectIdentifier(*oid));
  }
  for (const auto& u : unknown) {
    auto oid = asn1::ObjectIdentifier(u);
    if (!oid.ok())
      return base::Errorf("error marshaling extKeyUsage extension to ASN1: %w", oid.error());
    oids.push_back(*oid);
  }
  return ::klev::x509util::Extension{oidExtensionExtendedKeyUsage, false, asn1::Sequence(oids)};
}

void SetPolicyIdentifiers(const PolicyIdentifiers& p, x509::Certificate& c) {
  // Policies holds every OID, while PolicyIdentifiers leaves out those that ToInts cannot
  // represent. The lists can differ in length, so do not pair them by index. Both are replaced,
  // not extended.
  c.Policies = p;
  c.PolicyIdentifiers.clear();
  for (const auto& oid : p)
    if (auto ints = oid.ToInts()) c.PolicyIdentifiers.push_back(*ints);
}

// A path length is written only for a CA and only when it is not negative. A CA with length 0
// gives 30 06 01 01 FF 02 01 00. A non-CA gives 30 00, since DER omits cA when it has its default
// value FALSE.
base::Result<Extension> BasicConstraints::Extension() const {
  int64_t path = MaxPathLen;
  if (!IsCA || path < 0) path = -1;
  std::vector<Bytes> parts;
  if (IsCA) parts.push_back(asn1::Boolean(true));
  if (path != -1) parts.push_back(asn1::Integer(path));
  return ::klev::x509util::Extension{oidExtensionBasicConstraints, true, asn1::Sequence(parts)};
}

void BasicConstraints::Set(x509::Certificate& c) const {
  c.BasicConstraintsValid = true;
  c.IsCA = IsCA;
  // Cleared first, so that a limit set earlier on the template does not survive when this is not a
  // CA.
  c.MaxPathLen = 0;
  c.MaxPathLenZero = false;
  if (!IsCA) return;
  // Zero in the template's MaxPathLen could mean "unset", so a real limit of zero is marked by the
  // separate flag. A negative length of any size becomes -1, meaning no limit.
  if (MaxPathLen == 0)
    c.MaxPathLenZero = true;
  else if (MaxPathLen < 0)
    c.MaxPathLen = -1;
  else
    c.MaxPathLen = MaxPathLen;
}

// Each list replaces the one in the template, unlike the alternative names, which are appended.
void NameConstraints::Set(x509::Certificate& c) const {
  c.PermittedDNSDomainsCritical = Critical;
  c.PermittedDNSDomains = PermittedDNSDomains;
  c.ExcludedDNSDomains = ExcludedDNSDomains;
  c.PermittedIPRanges = PermittedIPRanges;
  c.ExcludedIPRanges = ExcludedIPRanges;
  c.PermittedEmailAddresses = PermittedEmailAddresses;
  c.ExcludedEmailAddresses = ExcludedEmailAddresses;
  c.PermittedURIDomains = PermittedURIDomains;
  c.ExcludedURIDomains = ExcludedURIDomains;
}

// --- JSON ---------------------------------------------------------------

base::Error UnmarshalJSON(const JSON& j, Extension& out) {
  if (auto err = jsonutil::ExpectObject(j, "x509util.Extension")) return err;
  // Parsed into a local and moved at the end, so a failure halfway leaves out as it was. Keys that
  // are missing keep their defaults, and a value that passes ExpectObject without being an object
  // resets out to an empty extension.
  Extension e;
  if (j.is_object()) {
    if (const JSON* v = jsonutil::Field(j, "id")) KLEV_TRY(UnmarshalJSON(*v, e.ID));
    if (const JSON* v = jsonutil::Field(j, "critical"))
      KLEV_TRY(jsonutil::ReadBool(*v, e.Critical, "Extension", "critical"));
    if (const JSON* v = jsonutil::Field(j, "value"))
      KLEV_TRY(jsonutil::ReadBytes(*v, e.Value, "Extension", "value"));
  }
  out = std::move(e);
  return {};
}

base::Result<JSON> MarshalJSON(const Extension& v) {
  JSON out = JSON::object();
  out["id"] = v.ID.String();
  out["critical"] = v.Critical;
  out["value"] = jsonutil::WriteBytes(v.Value);
  return out;
}

// Fills out in place, so an error can leave it partly filled and a missing key keeps what was
// there. RawValue therefore passes a fresh object.
base::Error UnmarshalJSON(const JSON& j, HardwareModuleName& out) {
  if (auto err = jsonutil::ExpectObject(j, "x509util.HardwareModuleName")) return err;
  if (!j.is_object()) return {};
  if (const JSON* v = jsonutil::Field(j, "type")) KLEV_TRY(UnmarshalJSON(*v, out.Type));
  if (const JSON* v = jsonutil::Field(j, "serialNumber"))
    KLEV_TRY(jsonutil::ReadBytes(*v, out.SerialNumber, "HardwareModuleName", "serialNumber"));
  return {};
}

// Works in place like the reader above. Neither key is required.
base::Error UnmarshalJSON(const JSON& j, PermanentIdentifier& out) {
  if (auto err = jsonutil::ExpectObject(j, "x509util.PermanentIdentifier")) return err;
  if (!j.is_object()) return {};
  if (const JSON* v = jsonutil::Field(j, "identifier"))
    KLEV_TRY(jsonutil::ReadString(*v, out.Identifier, "PermanentIdentifier", "identifier"));
  if (const JSON* v = jsonutil::Field(j, "assigner")) KLEV_TRY(UnmarshalJSON(*v, out.Assigner));
  return {};
}

base::Error UnmarshalJSON(const JSON& j, KeyUsage& out) {
  MultiString names;
  KLEV_TRY(unmarshalMultiString(j, names));
  // Names are combined with OR, so order and repeats do not matter. An empty list gives 0, for
  // which Extension returns an entry that is ignored. One unsupported name fails the call before
  // out is touched.
  x509::KeyUsage ku = 0;
  for (const auto& n : names) {
    std::string conv = convertName(n);
    bool found = false;
    for (const auto& e : KeyUsageNames()) {
      if (convertName(e.name) == conv) {
        ku |= e.bit;
        found = true;
        break;
      }
    }
    if (!found) return base::Errorf("unsupported keyUsage %s", n);
  }
  out.value = ku;
  return {};
}

base::Result<JSON> MarshalJSON(const KeyUsage& v) {
  if (v.value == 0) return JSON(nullptr);
  JSON names = JSON::array();
  // Tracks the bits already written, so that a bit with two names appears once. For the content
  // commitment bit the first row writes "contentCommitment" and the "nonRepudiation" row is then
  // passed over.
  x509::KeyUsage seen = 0;
  for (const auto& e : KeyUsageNames()) {
    if ((v.value & e.bit) && !(seen & e.bit)) {
      names.push_back(std::string(e.name));
      seen |= e.bit;
    }
  }
  if (names.empty()) return base::Errorf("cannot marshal key usage %v", v.value);
  return names;
}

base::Error UnmarshalJSON(const JSON& j, ExtKeyUsage& out) {
  MultiString names;
  KLEV_TRY(unmarshalMultiString(j, names));
  // A list rather than a mask: order and repeats are kept, and they reach the encoded extension.
  ExtKeyUsage eku;
  for (const auto& n : names) {
    std::string conv = convertName(n);
    bool found = false;
    for (const auto& e : ExtKeyUsageNames()) {
      if (convertName(e.name) == conv) {
        eku.push_back(e.usage);
        found = true;
        break;
      }
    }
    if (!found) return base::Errorf("unsupported extKeyUsage %s", n);
  }
  out = std::move(eku);
  return {};
}

// An empty list is written as [], whereas a zero KeyUsage is written as null.
base::Result<JSON> MarshalJSON(const ExtKeyUsage& v) {
  JSON names = JSON::array();
  for (auto u : v) {
    // Pointing into the table is fine after the inner loop because the table is static.
    const ExtKeyUsageName* found = nullptr;
    for (const auto& e : ExtKeyUsageNames())
      if (e.usage == u) found = &e;
    if (!found) return base::Errorf("unsupported extKeyUsage %v", static_cast<int>(u));
    names.push_back(std::string(found->name));
  }
  return names;
}

// UnknownExtKeyUsage is an alias of MultiObjectIdentifier, so an UnmarshalJSON overload for it
// would have the same signature as the list reader. That is why this one has its own name.
base::Error UnmarshalUnknownExtKeyUsage(const JSON& j, UnknownExtKeyUsage& out) {
  if (auto err = UnmarshalJSON(j, out)) return Wrap(err);
  return {};
}

// Named separately for the same reason: PolicyIdentifiers is an alias of MultiOID.
base::Error UnmarshalPolicyIdentifiers(const JSON& j, PolicyIdentifiers& out) {
  if (auto err = UnmarshalJSON(j, out)) return Wrap(err);
  return {};
}

base::Error UnmarshalJSON(const JSON& j, BasicConstraints& out) {
  if (auto err = jsonutil::ExpectObject(j, "x509util.BasicConstraints")) return err;
  // Defaults matter here: {"isCA": true} alone leaves MaxPathLen at 0, which means a CA that may
  // have no intermediate CA below it. Input that wants no limit has to give a negative maxPathLen
  // such as -1.
  BasicConstraints bc;
  if (j.is_object()) {
    if (const JSON* v = jsonutil::Field(j, "isCA"))
      KLEV_TRY(jsonutil::ReadBool(*v, bc.IsCA, "BasicConstraints", "isCA"));
    if (const JSON* v = jsonutil::Field(j, "maxPathLen"))
      KLEV_TRY(jsonutil::ReadInt(*v, bc.MaxPathLen, "BasicConstraints", "maxPathLen"));
  }
  out = bc;
  return {};
}

base::Result<JSON> MarshalJSON(const BasicConstraints& v) {
  JSON out = JSON::object();
  out["isCA"] = v.IsCA;
  out["maxPathLen"] = v.MaxPathLen;
  return out;
}

base::Error UnmarshalJSON(const JSON& j, NameConstraints& out) {
  if (auto err = jsonutil::ExpectObject(j, "x509util.NameConstraints")) return err;
  NameConstraints nc;
  if (j.is_object()) {
    if (const JSON* v = jsonutil::Field(j, "critical"))
      KLEV_TRY(jsonutil::ReadBool(*v, nc.Critical, "NameConstraints", "critical"));
    // Pairs each key with its list so that one loop reads them all. The pointers refer to members
    // of nc, so the loop has to finish before nc is moved into out. A new list needs a row here as
    // well as a line in Set and in MarshalJSON.
    struct S {
      const char* key;
      MultiString* f;
    } strs[] = {{"permittedDNSDomains", &nc.PermittedDNSDomains},
                {"excludedDNSDomains", &nc.ExcludedDNSDomains},
                {"permittedEmailAddresses", &nc.PermittedEmailAddresses},
                {"excludedEmailAddresses", &nc.ExcludedEmailAddresses},
                {"permittedURIDomains", &nc.PermittedURIDomains},
                {"excludedURIDomains", &nc.ExcludedURIDomains}};
    for (const auto& s : strs)
      if (const JSON* v = jsonutil::Field(j, s.key)) KLEV_TRY(unmarshalMultiString(*v, *s.f));
    if (const JSON* v = jsonutil::Field(j, "permittedIPRanges"))
      KLEV_TRY(UnmarshalJSON(*v, nc.PermittedIPRanges));
    if (const JSON* v = jsonutil::Field(j, "excludedIPRanges"))
      KLEV_TRY(UnmarshalJSON(*v, nc.ExcludedIPRanges));
  }
  out = std::move(nc);
  return {};
}

// Each key is written, also when its list is empty.
base::Result<JSON> MarshalJSON(const NameConstraints& v) {
  JSON out = JSON::object();
  out["critical"] = v.Critical;
  out["permittedDNSDomains"] = *MarshalJSON(v.PermittedDNSDomains);
  out["excludedDNSDomains"] = *MarshalJSON(v.ExcludedDNSDomains);
  out["permittedIPRanges"] = *MarshalJSON(v.PermittedIPRanges);
  out["excludedIPRanges"] = *MarshalJSON(v.ExcludedIPRanges);
  out["permittedEmailAddresses"] = *MarshalJSON(v.PermittedEmailAddresses);
  out["excludedEmailAddresses"] = *MarshalJSON(v.ExcludedEmailAddresses);
  out["permittedURIDomains"] = *MarshalJSON(v.PermittedURIDomains);
  out["excludedURIDomains"] = *MarshalJSON(v.ExcludedURIDomains);
  return out;
}

base::Error UnmarshalJSON(const JSON& j, SerialNumber& out) {
  // A null serial stays absent, so that one is generated at signing
  // rather than silently becoming 0.
  if (j.is_null()) {
    out.Int.reset();
    return {};
  }
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "10" is ten.
    auto v = x509::BigInt::Parse(s, 0);
    if (!v) return base::Errorf("error unmarshaling json: serialNumber %s is not valid", s);
    out.Int = *v;
    return {};
  }
  int64_t i = 0;
  // The error from ReadInt is replaced by a type error that names int64, so a number outside that
  // range is reported the same way as a value of the wrong type. Larger serials have to be given
  // as strings.
  if (auto err = jsonutil::ReadInt(j, i, "SerialNumber", "serialNumber"))
    return Wrap(jsonutil::TypeError(j, "int64"));
  out.Int = x509::BigInt::FromInt64(i);
  return {};
}

base::Result<JSON> MarshalJSON(const SerialNumber& v) {
  if (!v.Int) return JSON(nullptr);
  // The largest number written bare is 9223372036854775807; one more no longer fits int64 and goes
  // out as a string.
  if (auto i = v.Int->ToInt64()) return JSON(*i);
  // Beyond 64 bits JSON numbers lose digits in most readers (and in this
  // reader, by design); a decimal string reads back exactly.
  return JSON(v.Int->String());
}

}  // namespace klev::x509util
