// X.509 certificates and PKCS #10 certificate requests: the parsed records
// and the templates they are built from, the builders that sign them
// through a keys::Signer, and the parsers.
//
//   x509::Certificate tmpl;  ... fill it ...
//   auto der = x509::CreateCertificate(tmpl, parent, pub, signer);
//   auto cert = x509::ParseCertificate(*der);
//
// A template names what the certificate says; the builder decides the
// encoding (which extensions the fields produce, in a fixed order, followed
// by ExtraExtensions). Parsing goes through OpenSSL first, so anything it
// refuses is refused here too, and then reads the fields from the DER.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/asn1.h"
#include "crypto/x509/bigint.h"
#include "crypto/x509/netaddr.h"
#include "crypto/x509/timestamp.h"
#include "crypto/x509/url.h"

namespace klev::x509 {

using Bytes = std::vector<uint8_t>;
// OID arcs that fit 64 bits, as most of X.509 uses them.
using ObjectIdentifier = std::vector<int64_t>;

// An OID of any arc size, held as the content octets of its DER form.
class OID {
 public:
  OID() = default;
  // Digits and dots only, at least two arcs, first arc 0 to 2, second
  // below 40 under 0 and 1; errors read "invalid oid".
  static base::Result<OID> Parse(std::string_view dotted);
  static base::Result<OID> FromInts(std::span<const int64_t> arcs);
  static base::Result<OID> FromDER(std::span<const uint8_t> content);

  const Bytes& DER() const { return der_; }
  bool Empty() const { return der_.empty(); }
  // The arcs when every one fits a signed 64-bit integer.
  std::optional<ObjectIdentifier> ToInts() const;
  std::string String() const;
  friend bool operator==(const OID&, const OID&) = default;

 private:
  Bytes der_;
};

enum class SignatureAlgorithm : int {
  kUnknown = 0,
  kMD2WithRSA = 1,
  kMD5WithRSA = 2,
  kSHA1WithRSA = 3,
  kSHA256WithRSA = 4,
  kSHA384WithRSA = 5,
  kSHA512WithRSA = 6,
  kDSAWithSHA1 = 7,
  kDSAWithSHA256 = 8,
  kECDSAWithSHA1 = 9,
  kECDSAWithSHA256 = 10,
  kECDSAWithSHA384 = 11,
  kECDSAWithSHA512 = 12,
  kSHA256WithRSAPSS = 13,
  kSHA384WithRSAPSS = 14,
  kSHA512WithRSAPSS = 15,
  kPureEd25519 = 16,
};

enum class PublicKeyAlgorithm : int { kUnknown = 0, kRSA = 1, kDSA = 2, kECDSA = 3, kEd25519 = 4 };

// Key usage bits; bit 0 is digitalSignature.
using KeyUsage = int;
inline constexpr KeyUsage KeyUsageDigitalSignature = 1 << 0;
inline constexpr KeyUsage KeyUsageContentCommitment = 1 << 1;
inline constexpr KeyUsage KeyUsageKeyEncipherment = 1 << 2;
inline constexpr KeyUsage KeyUsageDataEncipherment = 1 << 3;
inline constexpr KeyUsage KeyUsageKeyAgreement = 1 << 4;
inline constexpr KeyUsage KeyUsageCertSign = 1 << 5;
inline constexpr KeyUsage KeyUsageCRLSign = 1 << 6;
inline constexpr KeyUsage KeyUsageEncipherOnly = 1 << 7;
inline constexpr KeyUsage KeyUsageDecipherOnly = 1 << 8;

enum class ExtKeyUsage : int {
  kAny = 0,
  kServerAuth,
  kClientAuth,
  kCodeSigning,
  kEmailProtection,
  kIPSECEndSystem,
  kIPSECTunnel,
  kIPSECUser,
  kTimeStamping,
  kOCSPSigning,
  kMicrosoftServerGatedCrypto,
  kNetscapeServerGatedCrypto,
  kMicrosoftCommercialCodeSigning,
  kMicrosoftKernelCodeSigning,
};
// The OID of a known extended key usage.
std::optional<ObjectIdentifier> ExtKeyUsageOID(ExtKeyUsage u);
std::optional<ExtKeyUsage> ExtKeyUsageFromOID(const ObjectIdentifier& oid);

// Common OIDs.
inline const ObjectIdentifier kOIDSubjectAltName = {2, 5, 29, 17};
inline const ObjectIdentifier kOIDKeyUsage = {2, 5, 29, 15};
inline const ObjectIdentifier kOIDExtKeyUsage = {2, 5, 29, 37};
inline const ObjectIdentifier kOIDBasicConstraints = {2, 5, 29, 19};
inline const ObjectIdentifier kOIDSubjectKeyID = {2, 5, 29, 14};
inline const ObjectIdentifier kOIDAuthorityKeyID = {2, 5, 29, 35};
inline const ObjectIdentifier kOIDCertificatePolicies = {2, 5, 29, 32};
inline const ObjectIdentifier kOIDNameConstraints = {2, 5, 29, 30};
inline const ObjectIdentifier kOIDCRLDistributionPoints = {2, 5, 29, 31};
inline const ObjectIdentifier kOIDAuthorityInfoAccess = {1, 3, 6, 1, 5, 5, 7, 1, 1};
inline const ObjectIdentifier kOIDExtensionRequest = {1, 2, 840, 113549, 1, 9, 14};
inline const ObjectIdentifier kOIDChallengePassword = {1, 2, 840, 113549, 1, 9, 7};
inline const ObjectIdentifier kOIDEmailAddress = {1, 2, 840, 113549, 1, 9, 1};

// The value of a name attribute: a text (written as a PrintableString when
// it can be, else as a UTF8String), a boolean, a ready element, or a value
// that has no ASN.1 form (encoding fails).
struct Unencodable {
  std::string type;  // what it was, for the error text
  bool operator==(const Unencodable&) const = default;
};
using AttributeValue = std::variant<std::string, bool, asn1::RawValue, Unencodable>;

struct AttributeTypeAndValue {
  ObjectIdentifier Type;
  AttributeValue Value;
  bool operator==(const AttributeTypeAndValue&) const = default;
};

// A distinguished name.
struct Name {
  std::vector<std::string> Country, Organization, OrganizationalUnit;
  std::vector<std::string> Locality, Province;
  std::vector<std::string> StreetAddress, PostalCode;
  std::string SerialNumber, CommonName;
  // Every attribute of a parsed name, in order.
  std::vector<AttributeTypeAndValue> Names;
  // Further attributes to write, each as an RDN of its own after the
  // standard fields; a standard field whose type is here is left out.
  std::vector<AttributeTypeAndValue> ExtraNames;

  // The RDN sequence in DER: C, ST, L, STREET, POSTALCODE, O, OU, CN,
  // SERIALNUMBER, then ExtraNames.
  base::Result<Bytes> Marshal() const;
  // From the DER of an RDN sequence.
  static base::Result<Name> Parse(std::span<const uint8_t> der);
  // "CN=a,O=b" in RFC 4514 order (last RDN first).
  std::string String() const;
};

struct Extension {
  ObjectIdentifier Id;
  bool Critical = false;
  Bytes Value;  // the content of extnValue
  bool operator==(const Extension&) const = default;
};

struct RevocationList;
struct VerifyOptions;

struct Certificate {
  // Set by parsing.
  Bytes Raw, RawTBSCertificate, RawSubjectPublicKeyInfo, RawSubject, RawIssuer;
  Bytes Signature;
  x509::SignatureAlgorithm SignatureAlgorithm = x509::SignatureAlgorithm::kUnknown;
  x509::PublicKeyAlgorithm PublicKeyAlgorithm = x509::PublicKeyAlgorithm::kUnknown;
  keys::PublicKey PublicKey;
  int Version = 0;
  std::optional<BigInt> SerialNumber;
  Name Issuer, Subject;
  Time NotBefore, NotAfter;
  x509::KeyUsage KeyUsage = 0;
  // Every extension of a parsed certificate.
  std::vector<Extension> Extensions;
  // Written after the extensions that the fields produce; an extension
  // here suppresses the field's own of the same OID.
  std::vector<Extension> ExtraExtensions;
  std::vector<x509::ExtKeyUsage> ExtKeyUsage;
  std::vector<ObjectIdentifier> UnknownExtKeyUsage;
  bool BasicConstraintsValid = false;
  bool IsCA = false;
  // -1 or (0 with MaxPathLenZero false) means no limit.
  int64_t MaxPathLen = 0;
  bool MaxPathLenZero = false;
  // Absent and empty differ in templates; only a non-empty one is written.
  std::optional<Bytes> SubjectKeyId;
  Bytes AuthorityKeyId;
  std::vector<std::string> OCSPServer, IssuingCertificateURL;
  std::vector<std::string> DNSNames, EmailAddresses;
  std::vector<IP> IPAddresses;
  std::vector<URL> URIs;
  bool PermittedDNSDomainsCritical = false;
  std::vector<std::string> PermittedDNSDomains, ExcludedDNSDomains;
  std::vector<IPNet> PermittedIPRanges, ExcludedIPRanges;
  std::vector<std::string> PermittedEmailAddresses, ExcludedEmailAddresses;
  std::vector<std::string> PermittedURIDomains, ExcludedURIDomains;
  std::vector<std::string> CRLDistributionPoints;
  // Policies with 64-bit arcs, and all policies; the builder writes
  // Policies when it is set, else PolicyIdentifiers.
  std::vector<ObjectIdentifier> PolicyIdentifiers;
  std::vector<OID> Policies;

  // Verifies that parent signed this certificate.
  base::Error CheckSignatureFrom(const Certificate& parent) const;
  // Verifies that this certificate's key made signature over signed_data
  // with the algorithm (SHA-1 based algorithms are accepted).
  base::Error CheckSignature(x509::SignatureAlgorithm alg, std::span<const uint8_t> signed_data,
                             std::span<const uint8_t> signature) const;
  // Verifies that this certificate's key signed the revocation list.
  base::Error CheckCRLSignature(const RevocationList& crl) const;
  // Equal DER bytes.
  bool Equal(const Certificate& other) const { return Raw == other.Raw; }
  // Matches a host name against the DNS names (a leading "*" label matches
  // one label; case is ignored) or an IP address, optionally in brackets,
  // against the IP addresses. The common name is never used.
  base::Error VerifyHostname(std::string_view host) const;
  // Builds a chain from this certificate through the intermediates to one
  // of the roots and checks validity times, signatures, CA constraints,
  // the host name when given and the extended key usages along the chain.
  // Returns the chains found, leaf first (OpenSSL builds one).
  base::Result<std::vector<std::vector<Certificate>>> Verify(const VerifyOptions& opts) const;
};

// The inputs of chain verification.
struct VerifyOptions {
  std::string DNSName;                 // checked with VerifyHostname when set
  std::vector<Certificate> Intermediates;
  std::vector<Certificate> Roots;      // trust anchors; empty: the system's store
  Time CurrentTime;                    // the zero time: now
  // Usages the whole chain must allow; empty means server authentication,
  // kAny accepts any.
  std::vector<x509::ExtKeyUsage> KeyUsages;
};

// One revoked certificate of a revocation list.
struct RevocationListEntry {
  Bytes Raw;  // set by parsing
  std::optional<BigInt> SerialNumber;
  Time RevocationTime;
  // The CRL reason code (RFC 5280); 0 writes no reason extension.
  int ReasonCode = 0;
  std::vector<Extension> Extensions;       // set by parsing
  std::vector<Extension> ExtraExtensions;  // written after the reason code
};

// An X.509 v2 certificate revocation list (RFC 5280), as a template to
// build and as the result of parsing.
struct RevocationList {
  Bytes Raw, RawTBSRevocationList, RawIssuer;  // set by parsing
  Name Issuer;                                 // set by parsing
  Bytes AuthorityKeyId;                        // set by parsing
  Bytes Signature;                             // set by parsing
  // The algorithm to sign with (kUnknown: the key's default).
  x509::SignatureAlgorithm SignatureAlgorithm = x509::SignatureAlgorithm::kUnknown;
  std::vector<RevocationListEntry> RevokedCertificateEntries;
  // The CRL number; required, non-negative, at most 20 octets.
  std::optional<BigInt> Number;
  Time ThisUpdate, NextUpdate;
  std::vector<Extension> Extensions;       // set by parsing
  std::vector<Extension> ExtraExtensions;  // written after the key id and number
};

// Builds and signs a revocation list with the issuer's name, its subject
// key id as the authority key id, and the template's number, times and
// entries; the signer must hold the issuer's key. Returns its DER.
base::Result<Bytes> CreateRevocationList(const RevocationList& tmpl, const Certificate& issuer,
                                         keys::Signer& signer);
base::Result<RevocationList> ParseRevocationList(std::span<const uint8_t> der);

// Verifies a signature over data by a public key under the algorithm.
base::Error CheckSignature(x509::SignatureAlgorithm alg, std::span<const uint8_t> signed_data,
                           std::span<const uint8_t> signature, const keys::PublicKey& pub);

struct CertificateRequest {
  Bytes Raw, RawTBSCertificateRequest, RawSubjectPublicKeyInfo, RawSubject;
  int Version = 0;
  Bytes Signature;
  x509::SignatureAlgorithm SignatureAlgorithm = x509::SignatureAlgorithm::kUnknown;
  x509::PublicKeyAlgorithm PublicKeyAlgorithm = x509::PublicKeyAlgorithm::kUnknown;
  keys::PublicKey PublicKey;
  Name Subject;
  // The extensions of the extension-request attribute of a parsed request.
  std::vector<Extension> Extensions;
  std::vector<Extension> ExtraExtensions;
  std::vector<std::string> DNSNames, EmailAddresses;
  std::vector<IP> IPAddresses;
  std::vector<URL> URIs;
  // The raw attributes of a parsed request, in order (each a complete
  // Attribute SEQUENCE).
  std::vector<Bytes> RawAttributes;

  // Verifies the request's self-signature.
  base::Error CheckSignature() const;
};

// The signature algorithm table: OIDs, hashes and the key type each needs.
struct SignatureAlgorithmInfo {
  x509::SignatureAlgorithm algorithm;
  std::string_view name;  // "SHA256-RSA", ...
  ObjectIdentifier oid;
  keys::Hash hash;
  x509::PublicKeyAlgorithm key;
  bool pss;
};
const SignatureAlgorithmInfo* LookupSignatureAlgorithm(x509::SignatureAlgorithm a);
// The algorithm a key signs with when nothing is asked: SHA256-RSA, ECDSA
// with the curve's hash, Ed25519.
x509::SignatureAlgorithm DefaultSignatureAlgorithm(const keys::PublicKey& key);
x509::PublicKeyAlgorithm PublicKeyAlgorithmOf(const keys::PublicKey& key);
std::string_view SignatureAlgorithmName(x509::SignatureAlgorithm a);
std::string_view PublicKeyAlgorithmName(x509::PublicKeyAlgorithm a);
// The DER AlgorithmIdentifier of a signature algorithm (RSA-PSS with its
// parameters).
base::Result<Bytes> SignatureAlgorithmIdentifier(x509::SignatureAlgorithm a);
// The algorithm of an AlgorithmIdentifier; kUnknown when not known.
x509::SignatureAlgorithm ParseSignatureAlgorithmIdentifier(std::span<const uint8_t> der);

// Signs data (a TBS structure) with the signer under the given algorithm
// (kUnknown: the key's default) and checks the signature; returns the
// algorithm used and the signature.
struct SignedData {
  x509::SignatureAlgorithm algorithm;
  Bytes algorithm_identifier;
  Bytes signature;
};
base::Result<SignedData> SignTBS(std::span<const uint8_t> tbs, keys::Signer& signer,
                                 x509::SignatureAlgorithm requested);

// Builds and signs a certificate; returns its DER. The issuer is parent's
// subject (RawSubject when set); the parent's public key, when set, must be
// the signer's.
base::Result<Bytes> CreateCertificate(const Certificate& tmpl, const Certificate& parent,
                                      const keys::PublicKey& pub, keys::Signer& signer);
base::Result<Certificate> ParseCertificate(std::span<const uint8_t> der);

// Builds and signs a request from Subject (or RawSubject), the four name
// lists (one alternative-name extension unless ExtraExtensions carries
// one) and ExtraExtensions; the key is the signer's.
base::Result<Bytes> CreateCertificateRequest(const CertificateRequest& tmpl, keys::Signer& signer);
base::Result<CertificateRequest> ParseCertificateRequest(std::span<const uint8_t> der);

// The DER of an alternative-name extension value from the four lists
// (dNSName, rfc822Name, iPAddress, uniformResourceIdentifier in this order).
base::Result<Bytes> MarshalSANs(const std::vector<std::string>& dns,
                                const std::vector<std::string>& emails, const std::vector<IP>& ips,
                                const std::vector<URL>& uris);
// Reads an alternative-name extension value into the four lists; other
// name forms are skipped.
base::Error ParseSANExtension(std::span<const uint8_t> value, std::vector<std::string>& dns,
                              std::vector<std::string>& emails, std::vector<IP>& ips,
                              std::vector<URL>& uris);

// PEM helpers for tests and tools.
std::string EncodePEM(std::string_view type, std::span<const uint8_t> der);

}  // namespace klev::x509
