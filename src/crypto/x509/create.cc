// Building and signing certificates and requests.
#include <openssl/evp.h>

#include "base/format.h"
#include "crypto/x509/x509.h"
#include "crypto/x509/detail.h"

namespace klev::x509 {

namespace {

using asn1::Sequence;

// Lets the builders below skip a generated extension when the template supplies its own under the
// same OID, since a certificate may hold an extension only once.
bool OIDInExtensions(const ObjectIdentifier& oid, const std::vector<Extension>& exts) {
  for (const auto& e : exts)
    if (e.Id == oid) return true;
  return false;
}

// Value must already be the DER of the extension's own type; it is wrapped in an OCTET STRING
// without being looked at.
base::Result<Bytes> MarshalExtension(const Extension& e) {
  KLEV_ASSIGN_OR_RETURN(Bytes oid, asn1::ObjectIdentifier(e.Id));
  std::vector<Bytes> parts{oid};
  // FALSE is the field's default, and DER leaves defaults out.
  if (e.Critical) parts.push_back(asn1::Boolean(true));
  parts.push_back(asn1::OctetString(e.Value));
  return Sequence(parts);
}

// KeyUsage counts its flags from the least significant bit, while a BIT STRING counts from the
// most significant one, so 0x01 must become 0x80.
uint8_t ReverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

// Encodes the low 16 flags. DER wants trailing zero bits dropped from a list of named bits, so the
// bit length has to be worked out from the highest flag.
Bytes MarshalKeyUsageValue(KeyUsage ku) {
  uint8_t a[2] = {ReverseBits(static_cast<uint8_t>(ku & 0xff)),
                  ReverseBits(static_cast<uint8_t>((ku >> 8) & 0xff))};
  // The second byte is needed only for flags from 0x100 up.
  size_t l = a[1] ? 2 : 1;
  // The bit length ends at the last set bit.
  size_t bits = 0;
  // Finds the last non-zero byte and its lowest set bit. Flags 0x60 reverse to 0x06, whose lowest
  // set bit is 1, so the length is 8 - 1 = 7 and the element is 03 02 01 06. Flag 0x100 gives
  // bytes 00 80 and a length of 8 + 1 = 9.
  for (size_t i = l; i-- > 0;) {
    if (a[i]) {
      for (int b = 0; b < 8; ++b)
        if ((a[i] >> b) & 1) {
          bits = i * 8 + static_cast<size_t>(8 - b);
          break;
        }
      break;
    }
  }
  return asn1::BitString(std::span<const uint8_t>(a, l), bits);
}

// Builds a GeneralName with an implicit tag; callers pass 1 for an e-mail address, 2 for a DNS
// name and 6 for a URI. Text outside ASCII is an error, so international names must be converted
// beforehand.
base::Result<Bytes> IA5(int tag, const std::string& s) {
  if (!asn1::IsIA5(s)) return base::Errorf("x509: %q cannot be encoded as an IA5String", s);
  return asn1::TLV(asn1::kContextSpecific, false, tag,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

base::Result<Bytes> MarshalTime(const Time& t) {
  Time::Civil c = t.ToCivil();
  // RFC 5280 requires UTCTime through 2049 and GeneralizedTime from 2050 on, so the form follows
  // from the year and is not the caller's choice.
  if (c.year >= 1950 && c.year < 2050) {
    return asn1::String(asn1::kTagUTCTime,
                        base::Sprintf("%02d%02d%02d%02d%02d%02dZ", c.year % 100, c.month, c.day,
                                      c.hour, c.minute, c.second));
  }
  if (c.year < 0 || c.year > 9999) return base::New("x509: time out of range");
  return asn1::String(asn1::kTagGeneralizedTime,
                      base::Sprintf("%04d%02d%02d%02d%02d%02dZ", c.year, c.month, c.day, c.hour,
                                    c.minute, c.second));
}

// Raw bytes win over the parsed name. Verifiers match a certificate's issuer to its parent's
// subject, and encoding a parsed name anew could change string types or order and break that
// match.
base::Result<Bytes> NameBytes(const Bytes& raw, const Name& name) {
  if (!raw.empty()) return raw;
  return name.Marshal();
}

base::Result<Bytes> MarshalConstraints(const std::vector<std::string>& dns,
                                       const std::vector<IPNet>& ips,
                                       const std::vector<std::string>& emails,
                                       const std::vector<std::string>& uris) {
  // Collects the subtrees without an outer SEQUENCE, because the caller puts them straight under a
  // context tag. Each one is a SEQUENCE holding just the name; the minimum is left out as it has
  // its default of 0.
  Bytes content;
  for (const auto& d : dns) {
    KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(2, d));
    asn1::Append(content, Sequence({n}));
  }
  for (const auto& ip : ips) {
    Bytes b = ip.ConstraintBytes();
    asn1::Append(content, Sequence({asn1::TLV(asn1::kContextSpecific, false, 7, b)}));
  }
  for (const auto& e : emails) {
    KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(1, e));
    asn1::Append(content, Sequence({n}));
  }
  for (const auto& u : uris) {
    KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(6, u));
    asn1::Append(content, Sequence({n}));
  }
  return content;
}

// The extensions that the template's fields produce, in the fixed order,
// then the extra extensions.
base::Result<std::vector<Extension>> BuildCertExtensions(const Certificate& t, bool subject_empty,
                                                         const Bytes& authority_key_id) {
  std::vector<Extension> exts;
  // Each block below yields to an extra extension with the same OID, which then appears at the end
  // with the extras and not in the generated one's place.
  const auto& extra = t.ExtraExtensions;
  if (t.KeyUsage != 0 && !OIDInExtensions(kOIDKeyUsage, extra))
    exts.push_back({kOIDKeyUsage, true, MarshalKeyUsageValue(t.KeyUsage)});
  if ((!t.ExtKeyUsage.empty() || !t.UnknownExtKeyUsage.empty()) &&
      !OIDInExtensions(kOIDExtKeyUsage, extra)) {
    std::vector<Bytes> oids;
    // Known usages come first, then the unknown ones, each group in the template's order.
    for (auto u : t.ExtKeyUsage) {
      auto oid = ExtKeyUsageOID(u);
      if (!oid) return base::New("x509: unknown extended key usage");
      // Dereferenced without a check, so ExtKeyUsageOID must give arcs that can be encoded. The
      // OIDs from the template in the next loop may be malformed and are checked.
      oids.push_back(*asn1::ObjectIdentifier(*oid));
    }
    for (const auto& u : t.UnknownExtKeyUsage) {
      KLEV_ASSIGN_OR_RETURN(Bytes oid, asn1::ObjectIdentifier(u));
      oids.push_back(std::move(oid));
    }
    exts.push_back({kOIDExtKeyUsage, false, Sequence(oids)});
  }
  if (t.BasicConstraintsValid && !OIDInExtensions(kOIDBasicConstraints, extra)) {
    int64_t path = t.MaxPathLen;
    // A plain 0 means that no limit was set; a real limit of 0 needs MaxPathLenZero. So 0 alone
    // writes nothing, 0 with the flag writes 0, and 3 writes 3.
    if (path == 0 && !t.MaxPathLenZero) path = -1;
    std::vector<Bytes> parts;
    // FALSE is the default and is left out, so a template that is no CA and has no path limit
    // gives an empty SEQUENCE, 30 00.
    if (t.IsCA) parts.push_back(asn1::Boolean(true));
    if (path >= 0) parts.push_back(asn1::Integer(path));
    exts.push_back({kOIDBasicConstraints, true, Sequence(parts)});
  }
  if (t.SubjectKeyId && !t.SubjectKeyId->empty() && !OIDInExtensions(kOIDSubjectKeyID, extra))
    exts.push_back({kOIDSubjectKeyID, false, asn1::OctetString(*t.SubjectKeyId)});
  // The key identifier carries the implicit tag 0 in place of the OCTET STRING tag.
  if (!authority_key_id.empty() && !OIDInExtensions(kOIDAuthorityKeyID, extra))
    exts.push_back({kOIDAuthorityKeyID, false,
                    Sequence({asn1::TLV(asn1::kContextSpecific, false, 0, authority_key_id)})});
  if ((!t.OCSPServer.empty() || !t.IssuingCertificateURL.empty()) &&
      !OIDInExtensions(kOIDAuthorityInfoAccess, extra)) {
    std::vector<Bytes> descs;
    // The access methods for OCSP and for the issuer's certificate. Their arcs are constant and
    // valid, so the results need no check.
    Bytes ocsp = *asn1::ObjectIdentifier(ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 48, 1});
    Bytes issuers = *asn1::ObjectIdentifier(ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 48, 2});
    for (const auto& u : t.OCSPServer) {
      KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(6, u));
      descs.push_back(Sequence({ocsp, n}));
    }
    for (const auto& u : t.IssuingCertificateURL) {
      KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(6, u));
      descs.push_back(Sequence({issuers, n}));
    }
    exts.push_back({kOIDAuthorityInfoAccess, false, Sequence(descs)});
  }
  if ((!t.DNSNames.empty() || !t.EmailAddresses.empty() || !t.IPAddresses.empty() ||
       !t.URIs.empty()) &&
      !OIDInExtensions(kOIDSubjectAltName, extra)) {
    KLEV_ASSIGN_OR_RETURN(Bytes san,
                          MarshalSANs(t.DNSNames, t.EmailAddresses, t.IPAddresses, t.URIs));
    // RFC 5280 wants this extension critical when the subject is empty, as the alternative names
    // are then the sole identity.
    exts.push_back({kOIDSubjectAltName, subject_empty, san});
  }
  if ((!t.Policies.empty() || !t.PolicyIdentifiers.empty()) &&
      !OIDInExtensions(kOIDCertificatePolicies, extra)) {
    std::vector<Bytes> infos;
    // Policies takes precedence: PolicyIdentifiers is read only when Policies is empty, and the
    // two are not merged.
    if (!t.Policies.empty()) {
      for (const auto& p : t.Policies) {
        if (p.Empty()) return base::New("x509: invalid policy identifier");
        // DER() is used as the bare content octets, so the OID tag and length are added here.
        infos.push_back(Sequence({asn1::TLV(asn1::kUniversal, false, asn1::kTagOID, p.DER())}));
      }
    } else {
      for (const auto& p : t.PolicyIdentifiers) {
        KLEV_ASSIGN_OR_RETURN(Bytes oid, asn1::ObjectIdentifier(p));
        infos.push_back(Sequence({oid}));
      }
    }
    exts.push_back({kOIDCertificatePolicies, false, Sequence(infos)});
  }
  bool permitted = !t.PermittedDNSDomains.empty() || !t.PermittedIPRanges.empty() ||
                   !t.PermittedEmailAddresses.empty() || !t.PermittedURIDomains.empty();
  bool excluded = !t.ExcludedDNSDomains.empty() || !t.ExcludedIPRanges.empty() ||
                  !t.ExcludedEmailAddresses.empty() || !t.ExcludedURIDomains.empty();
  if ((permitted || excluded) && !OIDInExtensions(kOIDNameConstraints, extra)) {
    std::vector<Bytes> parts;
    if (permitted) {
      KLEV_ASSIGN_OR_RETURN(Bytes c,
                            MarshalConstraints(t.PermittedDNSDomains, t.PermittedIPRanges,
                                               t.PermittedEmailAddresses, t.PermittedURIDomains));
      // The tag is implicit in the standard, but the content has no SEQUENCE header of its own, so
      // wrapping it with Explicit gives the same bytes. Giving MarshalConstraints an outer
      // SEQUENCE would break this.
      parts.push_back(asn1::Explicit(0, c));
    }
    if (excluded) {
      KLEV_ASSIGN_OR_RETURN(Bytes c,
                            MarshalConstraints(t.ExcludedDNSDomains, t.ExcludedIPRanges,
                                               t.ExcludedEmailAddresses, t.ExcludedURIDomains));
      parts.push_back(asn1::Explicit(1, c));
    }
    // One flag decides criticality for the whole extension, including excluded names and the
    // constraints on addresses, e-mail and URIs.
    exts.push_back({kOIDNameConstraints, t.PermittedDNSDomainsCritical, Sequence(parts)});
  }
  if (!t.CRLDistributionPoints.empty() && !OIDInExtensions(kOIDCRLDistributionPoints, extra)) {
    std::vector<Bytes> points;
    for (const auto& u : t.CRLDistributionPoints) {
      KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(6, u));
      // The outer tag 0 is the point's distributionPoint field and the inner one selects fullName.
      // Each URL gets a point of its own.
      points.push_back(Sequence({asn1::Explicit(0, asn1::Explicit(0, n))}));
    }
    exts.push_back({kOIDCRLDistributionPoints, false, Sequence(points)});
  }
  for (const auto& e : extra) exts.push_back(e);
  return exts;
}

// An empty list would give an empty SEQUENCE, which the standard does not allow, so both builders
// below call this only when there are extensions.
base::Result<Bytes> MarshalExtensions(const std::vector<Extension>& exts) {
  std::vector<Bytes> items;
  for (const auto& e : exts) {
    KLEV_ASSIGN_OR_RETURN(Bytes b, MarshalExtension(e));
    items.push_back(std::move(b));
  }
  return Sequence(items);
}

}  // namespace

namespace detail {
// The x509:: qualifier matters here and in the next function: an unqualified call would find the
// detail function itself and recurse without end.
base::Result<Bytes> MarshalTime(const Time& t) { return x509::MarshalTime(t); }
base::Result<Bytes> MarshalExtensions(const std::vector<Extension>& exts) {
  return x509::MarshalExtensions(exts);
}
}  // namespace detail

// Names come out grouped by type as DNS, e-mail, IP, URI, so their order across types in the input
// is not kept. With four empty lists the result is an empty SEQUENCE; the callers here test for
// that first.
base::Result<Bytes> MarshalSANs(const std::vector<std::string>& dns,
                                const std::vector<std::string>& emails, const std::vector<IP>& ips,
                                const std::vector<URL>& uris) {
  std::vector<Bytes> names;
  for (const auto& d : dns) {
    KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(2, d));
    names.push_back(std::move(n));
  }
  for (const auto& e : emails) {
    KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(1, e));
    names.push_back(std::move(n));
  }
  // An address is written as its raw bytes, not as text, so there is no character check.
  for (const auto& ip : ips)
    names.push_back(asn1::TLV(asn1::kContextSpecific, false, 7, ip.Bytes()));
  for (const auto& u : uris) {
    KLEV_ASSIGN_OR_RETURN(Bytes n, IA5(6, u.String()));
    names.push_back(std::move(n));
  }
  return Sequence(names);
}

// Signs the encoded bytes and returns the signature with the algorithm and its identifier. The
// algorithm is settled and checked against the key before the signer is used, so a mismatch never
// reaches a hardware key.
base::Result<SignedData> SignTBS(std::span<const uint8_t> tbs, keys::Signer& signer,
                                 SignatureAlgorithm requested) {
  keys::PublicKey pub = signer.Public();
  PublicKeyAlgorithm key_alg = PublicKeyAlgorithmOf(pub);
  if (key_alg == PublicKeyAlgorithm::kUnknown)
    return base::New("x509: only RSA, ECDSA and Ed25519 keys supported");
  SignatureAlgorithm alg = requested;
  // No algorithm requested means the default for the key.
  if (alg == SignatureAlgorithm::kUnknown) {
    alg = DefaultSignatureAlgorithm(pub);
    if (alg == SignatureAlgorithm::kUnknown) return base::New("x509: unsupported elliptic curve");
  }
  const SignatureAlgorithmInfo* info = LookupSignatureAlgorithm(alg);
  if (!info) return base::New("x509: unknown SignatureAlgorithm");
  if (info->key != key_alg)
    return base::New("x509: requested SignatureAlgorithm does not match private key type");
  // Ed25519 hashes internally and is the one key type that may go without a separate hash.
  if (info->hash == keys::Hash::kNone && key_alg != PublicKeyAlgorithm::kEd25519)
    return base::Errorf("x509: signing with %s is not supported", info->name);
  keys::SignerOpts opts;
  opts.hash = info->hash;
  opts.pss = info->pss;
  opts.salt_length = keys::kPSSSaltLengthEqualsHash;
  Bytes signed_input;
  // Without a hash, the signer gets the whole message; otherwise it gets the digest alone, and
  // opts.hash tells it which hash was used.
  if (info->hash == keys::Hash::kNone) {
    signed_input.assign(tbs.begin(), tbs.end());
  } else {
    KLEV_ASSIGN_OR_RETURN(signed_input, keys::Digest(info->hash, tbs));
  }
  // The same input and options go to the verification below, so the two must not be changed apart.
  KLEV_ASSIGN_OR_RETURN(Bytes sig, signer.Sign(signed_input, opts));
  // A faulty signer (a TPM, a key store) must not yield a certificate that
  // nobody can verify.
  if (auto err = pub.Verify(signed_input, sig, opts))
    return base::Errorf("x509: signature returned by signer is invalid: %w", err);
  KLEV_ASSIGN_OR_RETURN(Bytes alg_id, SignatureAlgorithmIdentifier(alg));
  return SignedData{alg, std::move(alg_id), std::move(sig)};
}

// Checks the template, encodes the parts, signs the to-be-signed bytes and wraps them with
// algorithm and signature. The issuer comes from parent and the key being certified from pub;
// passing the template as its own parent, with the signer's public key as pub, makes a self-signed
// certificate.
base::Result<Bytes> CreateCertificate(const Certificate& t, const Certificate& parent,
                                      const keys::PublicKey& pub, keys::Signer& signer) {
  if (!t.SerialNumber) return base::New("x509: no SerialNumber given");
  if (t.SerialNumber->Sign() < 0) return base::New("x509: serial number must be positive");
  // RFC 5280 limits the serial number to 20 octets. The count includes the sign octet, so a
  // 20-byte magnitude with its top bit set takes 21 and is refused.
  if (t.SerialNumber->TwosComplement().size() > 20)
    return base::New("x509: serial number exceeds 20 octets");
  if (!pub) return base::New("x509: unsupported public key type");
  // A parent without a public key skips this comparison, so there the caller must make sure that
  // the signer belongs to the parent.
  if (parent.PublicKey && !signer.Public().Equal(parent.PublicKey))
    return base::New("x509: provided PrivateKey doesn't match parent's PublicKey");
  KLEV_ASSIGN_OR_RETURN(Bytes spki, pub.MarshalPKIX());
  KLEV_ASSIGN_OR_RETURN(Bytes issuer, NameBytes(parent.RawSubject, parent.Subject));
  KLEV_ASSIGN_OR_RETURN(Bytes subject, NameBytes(t.RawSubject, t.Subject));
  // The parent's subject key identifier replaces the template's value unless issuer and subject
  // are the same bytes. A self-issued certificate thus keeps what the template says, and an empty
  // value writes no extension.
  Bytes aki = t.AuthorityKeyId;
  if (issuer != subject && parent.SubjectKeyId && !parent.SubjectKeyId->empty())
    aki = *parent.SubjectKeyId;
  // The DER of a name with no parts, an empty SEQUENCE.
  static const Bytes kEmpty = {0x30, 0x00};
  KLEV_ASSIGN_OR_RETURN(std::vector<Extension> exts,
                        BuildCertExtensions(t, subject == kEmpty, aki));

  // The algorithm goes into the TBS, so it is fixed before signing.
  SignatureAlgorithm alg = t.SignatureAlgorithm;
  // The default is resolved here and passed on to SignTBS, so that the identifier inside the
  // signed part and the one beside the signature agree, as the standard demands.
  if (alg == SignatureAlgorithm::kUnknown) alg = DefaultSignatureAlgorithm(signer.Public());
  auto alg_id = SignatureAlgorithmIdentifier(alg);
  if (!alg_id.ok()) {
    // An unsupported key also has no usable default algorithm; naming the key type says more than
    // the identifier's error would.
    if (PublicKeyAlgorithmOf(signer.Public()) == PublicKeyAlgorithm::kUnknown)
      return base::New("x509: only RSA, ECDSA and Ed25519 keys supported");
    return alg_id.error();
  }
  KLEV_ASSIGN_OR_RETURN(Bytes not_before, MarshalTime(t.NotBefore));
  KLEV_ASSIGN_OR_RETURN(Bytes not_after, MarshalTime(t.NotAfter));
  // The order is fixed by the standard: version, serial number, algorithm, issuer, validity,
  // subject, public key. Version numbers start at 0, so the 2 means v3, which is what permits
  // extensions.
  std::vector<Bytes> tbs_parts = {
      asn1::Explicit(0, asn1::Integer(2)),
      asn1::IntegerContent(t.SerialNumber->TwosComplement()),
      *alg_id,
      issuer,
      Sequence({not_before, not_after}),
      subject,
      spki,
  };
  // The field is optional and is dropped whole when there is nothing to put in it.
  if (!exts.empty()) {
    KLEV_ASSIGN_OR_RETURN(Bytes e, MarshalExtensions(exts));
    tbs_parts.push_back(asn1::Explicit(3, e));
  }
  Bytes tbs = Sequence(tbs_parts);
  // The signature covers exactly these bytes, so the same tbs buffer goes into the result and must
  // not be encoded again.
  KLEV_ASSIGN_OR_RETURN(SignedData signed_data, SignTBS(tbs, signer, alg));
  return Sequence({tbs, signed_data.algorithm_identifier,
                   asn1::BitString(signed_data.signature, signed_data.signature.size() * 8)});
}

// Builds a PKCS #10 request. It is signed with the very key it carries, which shows that the
// requester holds the private key.
base::Result<Bytes> CreateCertificateRequest(const CertificateRequest& t, keys::Signer& signer) {
  keys::PublicKey pub = signer.Public();
  KLEV_ASSIGN_OR_RETURN(Bytes spki, pub.MarshalPKIX());
  KLEV_ASSIGN_OR_RETURN(Bytes subject, NameBytes(t.RawSubject, t.Subject));
  std::vector<Extension> exts;
  if ((!t.DNSNames.empty() || !t.EmailAddresses.empty() || !t.IPAddresses.empty() ||
       !t.URIs.empty()) &&
      !OIDInExtensions(kOIDSubjectAltName, t.ExtraExtensions)) {
    KLEV_ASSIGN_OR_RETURN(Bytes san,
                          MarshalSANs(t.DNSNames, t.EmailAddresses, t.IPAddresses, t.URIs));
    // Not critical even with an empty subject, unlike in a certificate.
    exts.push_back({kOIDSubjectAltName, false, san});
  }
  for (const auto& e : t.ExtraExtensions) exts.push_back(e);
  Bytes attributes;
  if (!exts.empty()) {
    KLEV_ASSIGN_OR_RETURN(Bytes e, MarshalExtensions(exts));
    // One attribute: the extension request OID, then a SET whose single member is the full
    // extension list. The tag around the attributes is added below, so this is only their content.
    asn1::Append(attributes, Sequence({*asn1::ObjectIdentifier(kOIDExtensionRequest),
                                       asn1::Set(std::vector<Bytes>{e})}));
  }
  SignatureAlgorithm alg = t.SignatureAlgorithm;
  if (alg == SignatureAlgorithm::kUnknown) alg = DefaultSignatureAlgorithm(pub);
  auto alg_id = SignatureAlgorithmIdentifier(alg);
  if (!alg_id.ok()) {
    if (PublicKeyAlgorithmOf(pub) == PublicKeyAlgorithm::kUnknown)
      return base::New("x509: only RSA, ECDSA and Ed25519 keys supported");
    return alg_id.error();
  }
  // The 0 is version 1 of the request format. The attributes field is not optional there, so with
  // no extensions it is still written, as a0 00.
  Bytes info = Sequence(
      {asn1::Integer(0), subject, spki, asn1::TLV(asn1::kContextSpecific, true, 0, attributes)});
  KLEV_ASSIGN_OR_RETURN(SignedData signed_data, SignTBS(info, signer, alg));
  return Sequence({info, signed_data.algorithm_identifier,
                   asn1::BitString(signed_data.signature, signed_data.signature.size() * 8)});
}

// Wraps DER in PEM armour with lines of 64 characters. The caller gives the label, such as
// "CERTIFICATE", without the dashes.
std::string EncodePEM(std::string_view type, std::span<const uint8_t> der) {
  std::string b64;
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. 100 bytes need 4 * 34 + 1 = 137.
  b64.resize(4 * ((der.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                          static_cast<int>(der.size()));
  // The returned length leaves out the NUL, so this cuts it off.
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // EVP_EncodeBlock adds no line breaks. 136 characters become lines of 64, 64 and 8; empty input
  // gives no line between the markers.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace klev::x509
