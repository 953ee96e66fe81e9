// The extension-shaped fields of the certificate and request models: raw
// extensions, key usages, extended key usages, basic and name constraints,
// key identifiers, information-access and CRL addresses, policies, serial
// numbers, and the DER of subject alternative names of every supported
// form.
//
// Alternative-name forms (SubjectAlternativeName.Type, matched exactly):
//   "dns", "email", "uri", "ip"   the plain forms
//   "auto" or ""                  classified: IP, URI with a scheme, e-mail, DNS
//   "dn"                          a directory name: Value or ASN1Value is the JSON of a Name
//   "registeredID"                a dotted OID
//   "userPrincipalName"           an otherName 1.3.6.1.4.1.311.20.2.3 (UTF8String)
//   "hardwareModuleName"          JSON {"type": OID, "serialNumber": base64}
//   "permanentIdentifier"         JSON {"identifier": text, "assigner": OID}, or Value
//   a dotted OID                  an otherName of that type; Value is "[word:]text",
//                                 the word an encoding kind of marshalValue
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/x509/x509.h"
#include "crypto/x509util/asn1.h"
#include "crypto/x509util/json.h"
#include "crypto/x509util/types.h"

namespace klev::x509util {

inline const ObjectIdentifier oidExtensionSubjectAltName = {2, 5, 29, 17};
inline const ObjectIdentifier oidExtensionKeyUsage = {2, 5, 29, 15};
inline const ObjectIdentifier oidExtensionExtendedKeyUsage = {2, 5, 29, 37};
inline const ObjectIdentifier oidExtensionBasicConstraints = {2, 5, 29, 19};
inline const ObjectIdentifier oidUserPrincipalName = {1, 3, 6, 1, 4, 1, 311, 20, 2, 3};
inline const ObjectIdentifier oidPermanentIdentifier = {1, 3, 6, 1, 5, 5, 7, 8, 3};
inline const ObjectIdentifier oidHardwareModuleNameIdentifier = {1, 3, 6, 1, 5, 5, 7, 8, 4};

// One extension as raw DER; an empty ID marks an entry that is ignored.
struct Extension {
  ObjectIdentifier ID;
  bool Critical = false;
  Bytes Value;  // the content of extnValue

  // Appends to the template's extra extensions when the ID is not empty.
  void Set(x509::Certificate& c) const;
  bool operator==(const Extension&) const = default;
};

// The JSON input of a hardware module name.
struct HardwareModuleName {
  ObjectIdentifier Type;
  Bytes SerialNumber;
};

// The JSON input of a permanent identifier (RFC 4043).
struct PermanentIdentifier {
  std::string Identifier;
  ObjectIdentifier Assigner;
};

// Key usage bits; JSON: a name or a list of names.
struct KeyUsage {
  x509::KeyUsage value = 0;

  void Set(x509::Certificate& c) const { c.KeyUsage = value; }
  // The critical key-usage extension; an empty one (no ID) for zero.
  base::Result<::klev::x509util::Extension> Extension() const;
};

// Extended key usages by number; JSON: a name or a list of names.
struct ExtKeyUsage : std::vector<x509::ExtKeyUsage> {
  using std::vector<x509::ExtKeyUsage>::vector;
  ExtKeyUsage() = default;

  void Set(x509::Certificate& c) const { c.ExtKeyUsage = *this; }
  // The extended-key-usage extension of these usages followed by the
  // unknown ones; an empty one when both are empty.
  base::Result<::klev::x509util::Extension> Extension(const MultiObjectIdentifier& unknown) const;
};

// Further extended key usages by OID.
using UnknownExtKeyUsage = MultiObjectIdentifier;
using SubjectKeyID = std::optional<Bytes>;  // absent and empty differ
using AuthorityKeyID = Bytes;
using OCSPServer = MultiString;
using IssuingCertificateURL = MultiString;
using CRLDistributionPoints = MultiString;
using PolicyIdentifiers = MultiOID;

// Sets both policy lists of a template (the 64-bit one with every OID
// that fits).
void SetPolicyIdentifiers(const PolicyIdentifiers& p, x509::Certificate& c);

struct BasicConstraints {
  bool IsCA = false;
  int64_t MaxPathLen = 0;

  base::Result<::klev::x509util::Extension> Extension() const;
  void Set(x509::Certificate& c) const;
};

struct NameConstraints {
  bool Critical = false;
  MultiString PermittedDNSDomains;
  MultiString ExcludedDNSDomains;
  MultiIPNet PermittedIPRanges;
  MultiIPNet ExcludedIPRanges;
  MultiString PermittedEmailAddresses;
  MultiString ExcludedEmailAddresses;
  MultiString PermittedURIDomains;
  MultiString ExcludedURIDomains;

  void Set(x509::Certificate& c) const;
};

// A serial number of any size; absent when unset.
struct SerialNumber {
  std::optional<x509::BigInt> Int;

  void Set(x509::Certificate& c) const { c.SerialNumber = Int; }
};

// The DER of an otherName: the type OID and the record encoded as
// explicit [0], the whole with context tag 0.
base::Result<Bytes> marshalOtherName(const ObjectIdentifier& type, const Bytes& record_der);

// The alternative-name extension from the four lists and the typed
// entries, critical when the subject is empty.
base::Result<Extension> createSubjectAltNameExtension(
    const MultiString& dns_names, const MultiString& email_addresses, const MultiIP& ip_addresses,
    const MultiURL& uris, const std::vector<SubjectAlternativeName>& sans, bool subject_is_empty);

// Key-usage and extended-key-usage names matched ignoring letter case and
// underscores.
std::string convertName(std::string_view s);

// --- JSON ---------------------------------------------------------------

base::Error UnmarshalJSON(const JSON& j, Extension& out);
base::Result<JSON> MarshalJSON(const Extension& v);
base::Error UnmarshalJSON(const JSON& j, HardwareModuleName& out);
base::Error UnmarshalJSON(const JSON& j, PermanentIdentifier& out);
base::Error UnmarshalJSON(const JSON& j, KeyUsage& out);
base::Result<JSON> MarshalJSON(const KeyUsage& v);
base::Error UnmarshalJSON(const JSON& j, ExtKeyUsage& out);
base::Result<JSON> MarshalJSON(const ExtKeyUsage& v);
// UnknownExtKeyUsage and PolicyIdentifiers: their readers wrap the list
// reader's errors once more.
base::Error UnmarshalUnknownExtKeyUsage(const JSON& j, UnknownExtKeyUsage& out);
base::Error UnmarshalPolicyIdentifiers(const JSON& j, PolicyIdentifiers& out);
base::Error UnmarshalJSON(const JSON& j, BasicConstraints& out);
base::Result<JSON> MarshalJSON(const BasicConstraints& v);
base::Error UnmarshalJSON(const JSON& j, NameConstraints& out);
base::Result<JSON> MarshalJSON(const NameConstraints& v);
// A JSON string (decimal, or with a 0x, 0o, 0 or 0b prefix; underscores
// between digits) or a JSON number in the 64-bit range; null is absent.
base::Error UnmarshalJSON(const JSON& j, SerialNumber& out);
// A bare number when it fits 64 bits, else a decimal string (which reads
// back); null when absent.
base::Result<JSON> MarshalJSON(const SerialNumber& v);

KLEV_X509UTIL_JSON_ADAPTERS(Extension)
KLEV_X509UTIL_JSON_ADAPTERS(KeyUsage)
KLEV_X509UTIL_JSON_ADAPTERS(ExtKeyUsage)
KLEV_X509UTIL_JSON_ADAPTERS(BasicConstraints)
KLEV_X509UTIL_JSON_ADAPTERS(NameConstraints)
KLEV_X509UTIL_JSON_ADAPTERS(SerialNumber)

}  // namespace klev::x509util
