/*
 * Builds, signs and reads PKCS #10 certificate requests, and turns them into certificate models.
 * NewCertificateRequest makes a model from options and an optional JSON template and moves key
 * usages and unusual alternative names into raw extensions, since those are what GetCertificate
 * carries on. GetCertificateRequest converts that model through the certificate model into a
 * platform request and signs it. A challenge password is then spliced into the signed bytes, which
 * needs a second signature. NewCertificateRequestFromX509 goes the other way, from a parsed
 * request to a model. The JSON functions borrow the Certificate reader and writer, so both models
 * treat their common fields alike.
 */
#include "crypto/x509util/certificate_request.h"

#include "base/format.h"
#include "base/utf8.h"
#include "crypto/internal/utils/asn1/asn1.h"
#include "crypto/x509util/utils.h"

namespace klev::x509util {

namespace {

namespace asn1 = x509::asn1;

// Compares the ID alone, so an extension counts as present whatever its value or critical flag.
bool HasExtension(const std::vector<Extension>& exts, const ObjectIdentifier& id) {
  for (const auto& e : exts)
    if (e.ID == id) return true;
  return false;
}

// out is written only on success, so a malformed extension leaves the caller's value as it was.
base::Error ReadKeyUsage(const Extension& e, KeyUsage& out) {
  auto bs = asn1::ParseExpect(e.Value, asn1::kTagBitString);
  if (!bs.ok()) return base::New("invalid key usage");
  auto bits = asn1::ParseBitString(bs->content);
  if (!bits.ok()) return base::New("invalid key usage");
  x509::KeyUsage ku = 0;
  // ASN.1 counts bits from the top of the first byte, while the platform flag for bit i is 1 << i.
  // The encoding 03 02 05 A0 has bits 0 and 2 set, which gives 1 | 4 = 5. X.509 names nine usages,
  // bits 0 to 8.
  for (size_t i = 0; i < 9; ++i)
    if (bits->At(i)) ku |= 1 << i;
  out.value = ku;
  return {};
}

// Splits the listed OIDs into usages the platform has a constant for and the rest, keeping the
// order within each list. An element that is not an OID rejects the whole extension, and both
// outputs change only on success.
base::Error ReadExtKeyUsage(const Extension& e, ExtKeyUsage& known, UnknownExtKeyUsage& unknown) {
  auto seq = asn1::ParseExpect(e.Value, asn1::kTagSequence);
  if (!seq.ok()) return base::New("invalid extended key usages");
  ExtKeyUsage k;
  UnknownExtKeyUsage u;
  asn1::Reader r(seq->content);
  while (!r.Empty()) {
    auto oid = r.Next();
    if (!oid.ok() || !oid->IsUniversal(asn1::kTagOID))
      return base::New("invalid extended key usages");
    auto arcs = asn1::ParseObjectIdentifier(oid->content);
    if (!arcs.ok()) return base::New("invalid extended key usages");
    if (auto usage = x509::ExtKeyUsageFromOID(*arcs))
      k.push_back(*usage);
    else
      u.push_back(ObjectIdentifier(*arcs));
  }
  known = std::move(k);
  unknown = std::move(u);
  return {};
}

base::Error ReadBasicConstraints(const Extension& e, std::optional<BasicConstraints>& out) {
  auto seq = asn1::ParseOne(e.Value);
  if (!seq.ok() || !seq->Is(asn1::kUniversal, true, asn1::kTagSequence))
    return base::New("invalid basic constraints");
  BasicConstraints bc;
  // Zero is a real limit, meaning no further CA below this one, so -1 marks a missing path length.
  // 30 06 01 01 FF 02 01 00 gives a CA with MaxPathLen 0; without the last three bytes, and with
  // the length set to 03, it stays -1.
  bc.MaxPathLen = -1;
  asn1::Reader r(seq->content);
  bool found = false;
  // The boolean may be missing because DER leaves out a value equal to its default, which is false
  // here.
  auto b = r.NextIf(asn1::kUniversal, false, asn1::kTagBoolean, &found);
  if (!b.ok()) return base::New("invalid basic constraints");
  if (found) {
    auto v = asn1::ParseBoolean(b->content);
    if (!v.ok()) return base::New("invalid basic constraints");
    bc.IsCA = *v;
  }
  auto i = r.NextIf(asn1::kUniversal, false, asn1::kTagInteger, &found);
  if (!i.ok()) return base::New("invalid basic constraints");
  if (found) {
    auto v = asn1::ParseInt64(i->content);
    if (!v.ok()) return base::New("invalid basic constraints");
    bc.MaxPathLen = *v;
  }
  out = bc;
  return {};
}

// Builds one request attribute: a SEQUENCE of the OID and a SET holding the password as its single
// value.
base::Result<Bytes> EncodeChallengePassword(const std::string& password) {
  Bytes value;
  // "&" is outside the PrintableString alphabet, so a password holding it
  // goes out as a UTF8String (like any other non-printable text).
  if (::klev::asn1::IsPrintableString(password, true, false)) {
    value = asn1::String(asn1::kTagPrintableString, password);
  } else if (base::utf8::Valid(password)) {
    value = asn1::String(asn1::kTagUTF8String, password);
  } else {
    return base::New("error marshaling challenge password: password is not valid");
  }
  KLEV_ASSIGN_OR_RETURN(Bytes oid, asn1::ObjectIdentifier(oidChallengePassword));
  return asn1::Sequence({oid, asn1::Set(std::vector<Bytes>{value})});
}

}  // namespace

// The options run first and may supply a JSON template in CertBuffer. The returned model takes its
// content from that template and its key and signer from the arguments.
base::Result<CertificateRequest> NewCertificateRequest(std::shared_ptr<keys::Signer> signer,
                                                       const std::vector<Option>& opts) {
  if (!signer) return base::New("error creating certificate request: missing signer");
  keys::PublicKey pub = signer->Public();
  x509::CertificateRequest cr;
  cr.PublicKey = pub;
  Options o;
  for (const auto& opt : opts) {
    if (auto err = opt(cr, o)) return err;
  }
  // Without a template the model holds just the key and the signer; the caller fills in the rest.
  if (!o.CertBuffer) {
    CertificateRequest m;
    m.PublicKey = pub;
    m.Signer = signer;
    return m;
  }
  CertificateRequest m;
  auto j = jsonutil::ParseFirst(*o.CertBuffer);
  if (!j.ok()) return base::Errorf("error unmarshaling certificate: %w", j.error());
  if (auto err = UnmarshalJSON(*j, m))
    return base::Errorf("error unmarshaling certificate: %w", err);
  // Set after parsing, because UnmarshalJSON replaces the whole model and would wipe out a key or
  // signer stored earlier.
  m.PublicKey = pub;
  m.Signer = signer;

  // The platform request has lists for DNS, email, IP and URI names only. One name of another type
  // means that the complete extension must be built here, with the plain names included, as a
  // request carries a single alternative name extension.
  bool other_san = false;
  for (const auto& san : m.SANs) {
    const auto& t = san.Type;
    if (t != "dns" && t != "email" && t != "ip" && t != "uri" && t != "auto" && !t.empty())
      other_san = true;
  }
  if (other_san && !HasExtension(m.Extensions, oidExtensionSubjectAltName)) {
    KLEV_ASSIGN_OR_RETURN(Extension ext,
                          createSubjectAltNameExtension(m.DNSNames, m.EmailAddresses, m.IPAddresses,
                                                        m.URIs, m.SANs, m.Subject.IsEmpty()));
    m.Extensions.insert(m.Extensions.begin(), std::move(ext));
  }
  // GetCertificate does not copy the typed usage fields, so they reach the signed request as
  // extensions or not at all. An extension the template already gives for key usage takes
  // precedence over the typed field.
  if (m.KeyUsage.value != 0 && !HasExtension(m.Extensions, oidExtensionKeyUsage)) {
    KLEV_ASSIGN_OR_RETURN(Extension ext, m.KeyUsage.Extension());
    m.Extensions.insert(m.Extensions.begin(), std::move(ext));
  }
  if (!m.ExtKeyUsage.empty() || !m.UnknownExtKeyUsage.empty()) {
    KLEV_ASSIGN_OR_RETURN(Extension ext, m.ExtKeyUsage.Extension(m.UnknownExtKeyUsage));
    m.Extensions.insert(m.Extensions.begin(), std::move(ext));
  }
  // Each block inserts at the front, so the final order is the reverse of the code: basic
  // constraints, extended key usage, key usage, alternative names, then the template's own
  // extensions.
  if (m.BasicConstraints) {
    KLEV_ASSIGN_OR_RETURN(Extension ext, m.BasicConstraints->Extension());
    m.Extensions.insert(m.Extensions.begin(), std::move(ext));
  }
  return m;
}

// Needs a signer, which JSON cannot supply; NewCertificateRequest sets it. The model passes
// through both GetCertificate steps so that names and extensions are resolved by the same rules as
// for a certificate.
base::Result<x509::CertificateRequest> CertificateRequest::GetCertificateRequest() const {
  if (!Signer) return base::New("error creating certificate request: missing signer");
  x509::Certificate cert = GetCertificate().GetCertificate();
  x509::CertificateRequest tmpl;
  tmpl.Subject = cert.Subject;
  tmpl.RawSubject = cert.RawSubject;
  tmpl.DNSNames = cert.DNSNames;
  tmpl.IPAddresses = cert.IPAddresses;
  tmpl.EmailAddresses = cert.EmailAddresses;
  tmpl.URIs = cert.URIs;
  tmpl.ExtraExtensions = cert.ExtraExtensions;
  // Taken from this model directly, because GetCertificate does not carry the signature algorithm
  // over.
  tmpl.SignatureAlgorithm = SignatureAlgorithm.value;
  auto der = x509::CreateCertificateRequest(tmpl, *Signer);
  if (!der.ok()) return base::Errorf("error creating certificate request: %w", der.error());
  Bytes out = std::move(*der);
  // The password belongs to the signed part of the request, so adding it makes the first signature
  // invalid and the call signs again.
  if (!ChallengePassword.empty()) {
    KLEV_ASSIGN_OR_RETURN(out, addChallengePassword(out, ChallengePassword, *Signer));
  }
  // Parses the final bytes, so the result holds the last signature and the added attribute.
  return x509::ParseCertificateRequest(out);
}

// Takes a signed request apart, adds the attribute, and signs the new content under the algorithm
// the request already names. The public key is copied as it stands, so signer must hold the
// matching private key or the new signature will not verify.
base::Result<Bytes> addChallengePassword(const Bytes& der, const std::string& password,
                                         keys::Signer& signer) {
  auto attr = EncodeChallengePassword(password);
  if (!attr.ok()) return base::Errorf("error marshaling challenge password: %w", attr.error());

  asn1::Reader top(der);
  KLEV_ASSIGN_OR_RETURN(asn1::Element outer, top.Next());
  if (!top.Empty()) return base::New("error unmarshalling certificate request: trailing data");
  if (!outer.IsUniversal(asn1::kTagSequence) || !outer.constructed)
    return base::New("asn1: structure error: tags don't match");
  // A request has exactly three parts: the signed info, the algorithm and the signature. The old
  // signature is checked for its tag and then dropped.
  asn1::Reader parts(outer.content);
  KLEV_ASSIGN_OR_RETURN(asn1::Element info, parts.Next());
  KLEV_ASSIGN_OR_RETURN(asn1::Element alg, parts.Next());
  KLEV_ASSIGN_OR_RETURN(asn1::Element sig, parts.Next());
  if (!parts.Empty() || !info.IsUniversal(asn1::kTagSequence) ||
      !alg.IsUniversal(asn1::kTagSequence) || !sig.IsUniversal(asn1::kTagBitString))
    return base::New("asn1: structure error: tags don't match");
  // The info must have exactly four fields, the last being the attributes under context tag 0.
  // That field has to be present even when it holds no attributes.
  asn1::Reader fields(info.content);
  KLEV_ASSIGN_OR_RETURN(asn1::Element version, fields.Next());
  KLEV_ASSIGN_OR_RETURN(asn1::Element subject, fields.Next());
  KLEV_ASSIGN_OR_RETURN(asn1::Element spki, fields.Next());
  KLEV_ASSIGN_OR_RETURN(asn1::Element attrs, fields.Next());
  if (!fields.Empty() || !version.IsUniversal(asn1::kTagInteger) ||
      !attrs.Is(asn1::kContextSpecific, true, 0))
    return base::New("asn1: structure error: tags don't match");

  // The new attribute goes in front and the existing ones follow byte for byte, so extensions
  // already requested are kept.
  Bytes attributes = *attr;
  asn1::Append(attributes, attrs.content);
  // The full encodings, headers included, are copied so that the version, subject and key stay
  // identical to the first request.
  Bytes new_info = asn1::Sequence({Bytes(version.full.begin(), version.full.end()),
                                   Bytes(subject.full.begin(), subject.full.end()),
                                   Bytes(spki.full.begin(), spki.full.end()),
                                   asn1::TLV(asn1::kContextSpecific, true, 0, attributes)});

  asn1::Reader alg_fields(alg.content);
  KLEV_ASSIGN_OR_RETURN(asn1::Element alg_oid, alg_fields.Next());
  auto arcs = asn1::ParseObjectIdentifier(alg_oid.content);
  // Used in error messages only; an OID that does not parse still gets a printable form.
  std::string dotted = arcs.ok() ? asn1::OIDString(*arcs) : asn1::OIDContentString(alg_oid.content);
  const signatureAlgorithmDetail* detail = nullptr;
  if (arcs.ok()) {
    for (const auto& d : SignatureAlgorithmDetails()) {
      // The unnamed row has no OID and is passed over. The search stops at the first match, so
      // each PSS request ends up at the SHA256-RSAPSS row.
      if (!d.oid.empty() && d.oid == ObjectIdentifier(*arcs)) {
        detail = &d;
        break;
      }
    }
  }
  if (!detail || detail->value == x509::SignatureAlgorithm::kMD2WithRSA ||
      detail->value == x509::SignatureAlgorithm::kMD5WithRSA)
    return base::Errorf("error creating certificate request: unsupported signature algorithm %q",
                        dotted);
  keys::SignerOpts opts;
  opts.hash = detail->hash;
  // RSA-PSS shares one OID: the hash and salt come from the parameters,
  // and the signer must be asked for PSS, or the signature would not match
  // the algorithm the request names.
  x509::SignatureAlgorithm named = x509::ParseSignatureAlgorithmIdentifier(alg.full);
  // This one comparison covers all three PSS variants. For a SHA384-RSAPSS request detail says
  // SHA256, but the parameters lead to the SHA384 row, whose hash replaces it. Parameters that do
  // not lead to a PSS row are refused.
  if (detail->value == x509::SignatureAlgorithm::kSHA256WithRSAPSS) {
    const auto* info_row = x509::LookupSignatureAlgorithm(named);
    if (!info_row || !info_row->pss)
      return base::Errorf("error creating certificate request: unsupported signature algorithm %q",
                          dotted);
    opts.hash = info_row->hash;
    opts.pss = true;
    opts.salt_length = keys::kPSSSaltLengthEqualsHash;
  }
  Bytes signed_input;
  // Ed25519 signs the message itself, not a digest. It is the algorithm that gets here without a
  // hash, since MD2 and MD5 were refused above.
  if (opts.hash == keys::Hash::kNone) {
    signed_input = new_info;
  } else {
    auto digest = keys::Digest(opts.hash, new_info);
    if (!digest.ok()) return base::Errorf("error creating certificate request: %w", digest.error());
    signed_input = std::move(*digest);
  }
  auto signature = signer.Sign(signed_input, opts);
  if (!signature.ok())
    return base::Errorf("error creating certificate request: %w", signature.error());
  // The algorithm is copied unchanged, which is why the options above had to follow it. A
  // signature is whole bytes, so the bit count is eight times its size: 256 bytes give 2048 bits.
  return asn1::Sequence({new_info, Bytes(alg.full.begin(), alg.full.end()),
                         asn1::BitString(*signature, signature->size() * 8)});
}

// The typed usages and basic constraints are not copied. Both NewCertificateRequest and
// NewCertificateRequestFromX509 also keep them in Extensions, and that list is carried over.
Certificate CertificateRequest::GetCertificate() const {
  Certificate c;
  c.Subject = Subject;
  c.DNSNames = DNSNames;
  c.EmailAddresses = EmailAddresses;
  c.IPAddresses = IPAddresses;
  c.URIs = URIs;
  c.SANs = SANs;
  c.Extensions = Extensions;
  c.PublicKey = PublicKey;
  c.PublicKeyAlgorithm = PublicKeyAlgorithm;
  return c;
}

// Adds the usual usages for a TLS certificate that serves as both server and client. Key
// encipherment is for RSA keys, which can encrypt a session key; other key types get digital
// signature alone.
Certificate CertificateRequest::GetLeafCertificate() const {
  Certificate c = GetCertificate();
  if (PublicKey.Type() == keys::KeyType::kRSA)
    c.KeyUsage.value = x509::KeyUsageDigitalSignature | x509::KeyUsageKeyEncipherment;
  else
    c.KeyUsage.value = x509::KeyUsageDigitalSignature;
  c.ExtKeyUsage = {x509::ExtKeyUsage::kServerAuth, x509::ExtKeyUsage::kClientAuth};
  return c;
}

// Changes cr as well: with an empty subject its alternative name extension is marked critical, as
// X.509 requires when those names are the only identity. This must come before the loop that
// copies the critical flags into the model.
CertificateRequest NewCertificateRequestFromX509(x509::CertificateRequest& cr) {
  if (subjectIsEmpty(cr.Subject)) {
    for (auto& e : cr.Extensions)
      if (e.Id == x509::kOIDSubjectAltName) e.Critical = true;
  }
  CertificateRequest m;
  std::vector<base::Error> errs;  // malformed usages leave their field empty
  for (const auto& pe : cr.Extensions) {
    // Each extension is kept in raw form, and the three known ones are decoded into typed fields
    // too. A malformed one is therefore still passed on unchanged in Extensions.
    Extension e{ObjectIdentifier(pe.Id), pe.Critical, pe.Value};
    if (e.ID == oidExtensionKeyUsage) {
      KeyUsage ku;
      if (auto err = ReadKeyUsage(e, ku)) errs.push_back(err);
      m.KeyUsage = ku;
    } else if (e.ID == oidExtensionExtendedKeyUsage) {
      ExtKeyUsage k;
      UnknownExtKeyUsage u;
      if (auto err = ReadExtKeyUsage(e, k, u)) errs.push_back(err);
      m.ExtKeyUsage = std::move(k);
      m.UnknownExtKeyUsage = std::move(u);
    } else if (e.ID == oidExtensionBasicConstraints) {
      std::optional<BasicConstraints> bc;
      if (auto err = ReadBasicConstraints(e, bc)) errs.push_back(err);
      m.BasicConstraints = bc;
    }
    m.Extensions.push_back(std::move(e));
  }
  m.Version = cr.Version;
  // Assigns only the Name part of Subject, because newName returns a plain Name.
  static_cast<Name&>(m.Subject) = newName(cr.Subject);
  m.RawSubject = cr.RawSubject;
  m.DNSNames = cr.DNSNames;
  m.EmailAddresses = cr.EmailAddresses;
  m.IPAddresses = cr.IPAddresses;
  m.URIs = cr.URIs;
  m.PublicKey = cr.PublicKey;
  m.PublicKeyAlgorithm = cr.PublicKeyAlgorithm;
  m.Signature = cr.Signature;
  return m;
}

// A shortcut for a request with a common name and alternative names, without a model or a
// template. SplitSANs sorts the strings by kind. The common name goes into the subject and is not
// added to the alternative names here.
base::Result<x509::CertificateRequest> CreateCertificateRequest(
    const std::string& common_name, const std::vector<std::string>& sans, keys::Signer& signer) {
  // The order is DNS, IP, email, URI, which differs from the field order in the models; swapping
  // two lists of the same type would still compile.
  auto [dns, ips, emails, uris] = SplitSANs(sans);
  x509::CertificateRequest tmpl;
  tmpl.Subject.CommonName = common_name;
  tmpl.DNSNames = dns;
  tmpl.IPAddresses = ips;
  tmpl.EmailAddresses = emails;
  tmpl.URIs = uris;
  auto der = x509::CreateCertificateRequest(tmpl, signer);
  if (!der.ok()) return base::Errorf("error creating certificate request: %w", der.error());
  return x509::ParseCertificateRequest(*der);
}

base::Error UnmarshalJSON(const JSON& j, CertificateRequest& out) {
  if (auto err = jsonutil::ExpectObject(j, "x509util.CertificateRequest")) return err;
  CertificateRequest m;
  // Null passes the check above and gives an empty model.
  if (j.is_object()) {
    // The shared fields read exactly as the certificate model's.
    JSON subset = JSON::object();
    // Copies just the keys a request knows. Others, such as "serialNumber" or "notBefore", never
    // reach the certificate reader, so a wrong type there is no error. MarshalJSON below has the
    // same list, and the two must be changed together.
    for (const char* key : {"version", "subject", "rawSubject", "dnsNames", "emailAddresses",
                            "ipAddresses", "uris", "sans", "extensions", "keyUsage", "extKeyUsage",
                            "unknownExtKeyUsage", "basicConstraints", "signatureAlgorithm"}) {
      if (const JSON* v = jsonutil::Field(j, key)) subset[key] = *v;
    }
    Certificate c;
    KLEV_TRY(UnmarshalJSON(subset, c));
    m.Version = c.Version;
    m.Subject = c.Subject;
    m.RawSubject = c.RawSubject;
    m.DNSNames = c.DNSNames;
    m.EmailAddresses = c.EmailAddresses;
    m.IPAddresses = c.IPAddresses;
    m.URIs = c.URIs;
    m.SANs = c.SANs;
    m.Extensions = c.Extensions;
    m.KeyUsage = c.KeyUsage;
    m.ExtKeyUsage = c.ExtKeyUsage;
    m.UnknownExtKeyUsage = c.UnknownExtKeyUsage;
    m.BasicConstraints = c.BasicConstraints;
    m.SignatureAlgorithm = c.SignatureAlgorithm;
  }
  // Replaces the whole model, including the key, signer and challenge password, none of which come
  // from JSON. Callers set those afterwards.
  out = std::move(m);
  return {};
}

// Fills a certificate model, writes it in full, and then picks out the request's keys, so that
// defaults of fields such as "serialNumber" do not appear in the output. A field added to the
// model must be copied here and also named in the key list.
base::Result<JSON> MarshalJSON(const CertificateRequest& m) {
  Certificate c;
  c.Version = m.Version;
  c.Subject = m.Subject;
  c.RawSubject = m.RawSubject;
  c.DNSNames = m.DNSNames;
  c.EmailAddresses = m.EmailAddresses;
  c.IPAddresses = m.IPAddresses;
  c.URIs = m.URIs;
  c.SANs = m.SANs;
  c.Extensions = m.Extensions;
  c.KeyUsage = m.KeyUsage;
  c.ExtKeyUsage = m.ExtKeyUsage;
  c.UnknownExtKeyUsage = m.UnknownExtKeyUsage;
  c.BasicConstraints = m.BasicConstraints;
  c.SignatureAlgorithm = m.SignatureAlgorithm;
  KLEV_ASSIGN_OR_RETURN(JSON full, MarshalJSON(c));
  JSON out = JSON::object();
  for (const char* key : {"version", "subject", "rawSubject", "dnsNames", "emailAddresses",
                          "ipAddresses", "uris", "sans", "extensions", "keyUsage", "extKeyUsage",
                          "unknownExtKeyUsage", "basicConstraints", "signatureAlgorithm"})
    out[key] = full[key];
  return out;
}

}  // namespace klev::x509util
