// Parsing certificates and requests. OpenSSL decides first whether the DER
// is a certificate (or request) at all; the fields are then read from the
// DER itself so that raw encodings and every extension stay exactly as
// they were signed.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "base/format.h"
#include "crypto/x509/x509.h"
#include "crypto/x509/detail.h"

namespace klev::x509 {

namespace {

// Turns DER certificates and requests into structs and checks their signatures. The two parse
// functions hand the input to OpenSSL and refuse leftover bytes, then SplitSigned separates body,
// algorithm and signature. An asn1::Reader moves forward through the body, so the reads must
// follow the order of the ASN.1 fields. Certificate extensions are collected first and then
// applied one at a time, while a request has just its subject alternative names copied to fields.
// A structural error ends the parse with no partial result. Signature checks all meet in
// VerifySignature.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_REQ* x) const { X509_REQ_free(x); }
};

base::Error Malformed(std::string_view what) {
  return base::New("x509: malformed " + std::string(what));
}

// Accepts UTCTime and GeneralizedTime, both with seconds and a closing Z; an offset such as +0100
// is refused. The pieces sit at fixed positions after a year of two or four digits.
base::Result<Time> ParseTime(const asn1::Element& e) {
  std::string s(e.content.begin(), e.content.end());
  // Tests the length before reading, so a short text fails instead of running past the end. Use
  // out only when the result is true.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  size_t pos;
  if (e.IsUniversal(asn1::kTagUTCTime)) {
    if (!digits(0, 2, y)) return Malformed("UTCTime");
    // Two-digit years below 50 belong to the 2000s and the rest to the 1900s: 49 gives 2049, 50
    // gives 1950.
    y += y < 50 ? 2000 : 1900;
    pos = 2;
  } else if (e.IsUniversal(asn1::kTagGeneralizedTime)) {
    if (!digits(0, 4, y)) return Malformed("GeneralizedTime");
    pos = 4;
  } else {
    return Malformed("validity");
  }
  if (!digits(pos, 2, mo) || !digits(pos + 2, 2, d) || !digits(pos + 4, 2, h) ||
      !digits(pos + 6, 2, mi) || !digits(pos + 8, 2, sec))
    return Malformed("validity");
  pos += 10;
  int32_t nanos = 0;
  if (e.IsUniversal(asn1::kTagGeneralizedTime) && pos < s.size() && s[pos] == '.') {
    int n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Keeps nine digits and skips further ones, so the value stays below 1000000000 and fits
      // int32_t. For .25 the loop leaves 25 with n = 2, and seven multiplications by ten below
      // make 250000000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0'), ++n;
      ++pos;
    }
    for (; n < 9; ++n) nanos *= 10;
  }
  // Exactly one character must be left. The length is tested first, so s[pos] is not read at the
  // end of the text.
  if (pos + 1 != s.size() || s[pos] != 'Z') return Malformed("validity");
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59)
    return Malformed("validity");
  return Time::FromCivil(y, mo, d, h, mi, sec, nanos);
}

// Takes the algorithm from the OID alone, without decoding the key. Malformed or unlisted input
// gives kUnknown and not an error, so a certificate with an unfamiliar kind of key can still
// parse.
PublicKeyAlgorithm SPKIAlgorithm(std::span<const uint8_t> spki) {
  auto seq = asn1::ParseExpect(spki, asn1::kTagSequence);
  if (!seq.ok()) return PublicKeyAlgorithm::kUnknown;
  asn1::Reader r(seq->content);
  auto alg = r.Next();
  if (!alg.ok() || !alg->IsUniversal(asn1::kTagSequence)) return PublicKeyAlgorithm::kUnknown;
  asn1::Reader a(alg->content);
  auto oid = a.Next();
  if (!oid.ok() || !oid->IsUniversal(asn1::kTagOID)) return PublicKeyAlgorithm::kUnknown;
  auto arcs = asn1::ParseObjectIdentifier(oid->content);
  if (!arcs.ok()) return PublicKeyAlgorithm::kUnknown;
  if (*arcs == ObjectIdentifier{1, 2, 840, 113549, 1, 1, 1}) return PublicKeyAlgorithm::kRSA;
  if (*arcs == ObjectIdentifier{1, 2, 840, 113549, 1, 1, 10}) return PublicKeyAlgorithm::kRSA;
  if (*arcs == ObjectIdentifier{1, 2, 840, 10045, 2, 1}) return PublicKeyAlgorithm::kECDSA;
  if (*arcs == ObjectIdentifier{1, 3, 101, 112}) return PublicKeyAlgorithm::kEd25519;
  if (*arcs == ObjectIdentifier{1, 2, 840, 10040, 4, 1}) return PublicKeyAlgorithm::kDSA;
  return PublicKeyAlgorithm::kUnknown;
}

// Reads each extension as OID, optional critical flag and OCTET STRING, leaving the value
// undecoded. Certificates and requests share it, and each caller decides which values to
// interpret.
base::Result<std::vector<Extension>> ParseExtensions(std::span<const uint8_t> der) {
  auto seq = asn1::ParseExpect(der, asn1::kTagSequence);
  if (!seq.ok()) return Malformed("extensions");
  std::vector<Extension> out;
  asn1::Reader r(seq->content);
  while (!r.Empty()) {
    auto ext = r.Next();
    if (!ext.ok() || !ext->IsUniversal(asn1::kTagSequence)) return Malformed("extension");
    asn1::Reader p(ext->content);
    auto oid = p.Next();
    if (!oid.ok() || !oid->IsUniversal(asn1::kTagOID)) return Malformed("extension OID");
    auto arcs = asn1::ParseObjectIdentifier(oid->content);
    if (!arcs.ok()) return Malformed("extension OID");
    // Critical starts as false because DER leaves the flag out when it has its default value.
    Extension e{*arcs, false, {}};
    bool found = false;
    auto crit = p.NextIf(asn1::kUniversal, false, asn1::kTagBoolean, &found);
    if (!crit.ok()) return Malformed("extension critical flag");
    if (found) {
      auto b = asn1::ParseBoolean(crit->content);
      if (!b.ok()) return Malformed("extension critical flag");
      e.Critical = *b;
    }
    auto val = p.Next();
    if (!val.ok() || !val->IsUniversal(asn1::kTagOctetString) || !p.Empty())
      return Malformed("extension value");
    e.Value.assign(val->content.begin(), val->content.end());
    out.push_back(std::move(e));
  }
  return out;
}

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Appends the bases of one subtree list to the four outputs, which are the permitted or the
// excluded lists depending on the call. An error leaves earlier entries in place, so the caller
// must then drop the certificate.
base::Error ParseGeneralSubtrees(std::span<const uint8_t> content, std::vector<std::string>& dns,
                                 std::vector<IPNet>& ips, std::vector<std::string>& emails,
                                 std::vector<std::string>& uris) {
  asn1::Reader r(content);
  while (!r.Empty()) {
    auto subtree = r.Next();
    if (!subtree.ok() || !subtree->IsUniversal(asn1::kTagSequence))
      return Malformed("name constraints");
    asn1::Reader s(subtree->content);
    auto base = s.Next();
    if (!base.ok() || base->cls != asn1::kContextSpecific) return Malformed("name constraints");
    // These are the context tags of GeneralName: 1 is an email address, 2 a DNS name, 6 a URI and
    // 7 an IP address, here with its mask.
    switch (base->tag) {
      case 2:
        dns.push_back(Text(base->content));
        break;
      case 1:
        emails.push_back(Text(base->content));
        break;
      case 6:
        uris.push_back(Text(base->content));
        break;
      case 7: {
        auto net = IPNet::FromConstraint(base->content);
        if (!net) return Malformed("IP constraint");
        ips.push_back(*net);
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// Picks a decoder by OID and fills the matching fields of c. An OID with no branch here returns
// success whatever its critical flag, and its entry in c.Extensions is then its one trace.
base::Error ApplyCertExtension(Certificate& c, const Extension& e) {
  const auto& v = e.Value;
  if (e.Id == kOIDSubjectAltName) {
    return ParseSANExtension(v, c.DNSNames, c.EmailAddresses, c.IPAddresses, c.URIs);
  }
  if (e.Id == kOIDKeyUsage) {
    auto bs = asn1::ParseExpect(v, asn1::kTagBitString);
    if (!bs.ok()) return Malformed("key usage");
    auto bits = asn1::ParseBitString(bs->content);
    if (!bits.ok()) return Malformed("key usage");
    int ku = 0;
    // X.509 names nine usage bits, and bit i of the string becomes 1 << i. A certificate with
    // keyCertSign (5) and cRLSign (6) gets 32 + 64 = 96.
    for (size_t i = 0; i < 9; ++i)
      if (bits->At(i)) ku |= 1 << i;
    c.KeyUsage = ku;
    return {};
  }
  if (e.Id == kOIDExtKeyUsage) {
    auto seq = asn1::ParseExpect(v, asn1::kTagSequence);
    if (!seq.ok()) return Malformed("extended key usages");
    asn1::Reader r(seq->content);
    while (!r.Empty()) {
      auto o = r.Next();
      if (!o.ok() || !o->IsUniversal(asn1::kTagOID)) return Malformed("extended key usages");
      auto arcs = asn1::ParseObjectIdentifier(o->content);
      if (!arcs.ok()) return Malformed("extended key usages");
      // A usage without a table entry is kept by its OID and does not fail the parse.
      if (auto u = ExtKeyUsageFromOID(*arcs))
        c.ExtKeyUsage.push_back(*u);
      else
        c.UnknownExtKeyUsage.push_back(*arcs);
    }
    return {};
  }
  if (e.Id == kOIDBasicConstraints) {
    auto seq = asn1::ParseExpect(v, asn1::kTagSequence);
    if (!seq.ok()) return Malformed("basic constraints");
    asn1::Reader r(seq->content);
    bool found = false;
    c.BasicConstraintsValid = true;
    // Here -1 stands for no path length limit, and it stays when the INTEGER below is absent.
    c.MaxPathLen = -1;
    auto b = r.NextIf(asn1::kUniversal, false, asn1::kTagBoolean, &found);
    if (!b.ok()) return Malformed("basic constraints");
    if (found) {
      auto ca = asn1::ParseBoolean(b->content);
      if (!ca.ok()) return Malformed("basic constraints");
      c.IsCA = *ca;
    }
    auto i = r.NextIf(asn1::kUniversal, false, asn1::kTagInteger, &found);
    if (!i.ok()) return Malformed("basic constraints");
    if (found) {
      auto n = asn1::ParseInt64(i->content);
      if (!n.ok()) return Malformed("basic constraints");
      c.MaxPathLen = *n;
      // Marks a limit that was stated as zero, which in X.509 allows no further intermediate CA
      // below this one.
      c.MaxPathLenZero = *n == 0;
    }
    return {};
  }
  if (e.Id == kOIDSubjectKeyID) {
    auto o = asn1::ParseExpect(v, asn1::kTagOctetString);
    if (!o.ok()) return Malformed("subject key identifier");
    // The extension value is itself DER, an OCTET STRING within the one ParseExtensions already
    // opened, so the inner content is the identifier.
    c.SubjectKeyId = Bytes(o->content.begin(), o->content.end());
    return {};
  }
  if (e.Id == kOIDAuthorityKeyID) {
    auto seq = asn1::ParseExpect(v, asn1::kTagSequence);
    if (!seq.ok()) return Malformed("authority key identifier");
    asn1::Reader r(seq->content);
    bool found = false;
    // The key identifier is tagged [0] implicitly, so its content is the raw identifier. The
    // issuer name and serial number that may follow are not read.
    auto id = r.NextIf(asn1::kContextSpecific, false, 0, &found);
    if (!id.ok()) return Malformed("authority key identifier");
    if (found) c.AuthorityKeyId.assign(id->content.begin(), id->content.end());
    return {};
  }
  if (e.Id == kOIDAuthorityInfoAccess) {
    auto seq = asn1::ParseExpect(v, asn1::kTagSequence);
    if (!seq.ok()) return Malformed("authority information access");
    asn1::Reader r(seq->content);
    while (!r.Empty()) {
      auto desc = r.Next();
      if (!desc.ok() || !desc->IsUniversal(asn1::kTagSequence))
        return Malformed("authority information access");
      asn1::Reader d(desc->content);
      auto o = d.Next();
      auto loc = d.Next();
      if (!o.ok() || !loc.ok() || !o->IsUniversal(asn1::kTagOID))
        return Malformed("authority information access");
      auto arcs = asn1::ParseObjectIdentifier(o->content);
      if (!arcs.ok()) return Malformed("authority information access");
      // Locations that are not URIs are skipped without an error. For the rest the method OID
      // picks the list: ending in 48.1 it is an OCSP responder, in 48.2 the issuer's certificate,
      // and other methods are dropped.
      if (!loc->Is(asn1::kContextSpecific, false, 6)) continue;
      if (*arcs == ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 48, 1})
        c.OCSPServer.push_back(Text(loc->content));
      else if (*arcs == ObjectIdentifier{1, 3, 6, 1, 5, 5, 7, 48, 2})
        c.IssuingCertificateURL.push_back(Text(loc->content));
    }
    return {};
  }
  if (e.Id == kOIDCRLDistributionPoints) {
    auto seq = asn1::ParseExpect(v, asn1::kTagSequence);
    if (!seq.ok()) return Malformed("CRL distribution points");
    asn1::Reader r(seq->content);
    while (!r.Empty()) {
      auto dp = r.Next();
      if (!dp.ok() || !dp->IsUniversal(asn1::kTagSequence))
        return Malformed("CRL distribution point");
      asn1::Reader d(dp->content);
      bool found = false;
      // Two nested [0] tags lead to the names: the first is the distributionPoint field, the
      // second its fullName choice. A point that lacks either, such as one with just a CRL issuer,
      // is skipped.
      auto name = d.NextIf(asn1::kContextSpecific, true, 0, &found);
      if (!name.ok()) return Malformed("CRL distribution point");
      if (!found) continue;
      asn1::Reader n(name->content);
      auto full = n.NextIf(asn1::kContextSpecific, true, 0, &found);
      if (!full.ok()) return Malformed("CRL distribution point");
      if (!found) continue;
      asn1::Reader names(full->content);
      while (!names.Empty()) {
        auto gn = names.Next();
        if (!gn.ok()) return Malformed("CRL distribution point");
        if (gn->Is(asn1::kContextSpecific, false, 6))
          c.CRLDistributionPoints.push_back(Text(gn->content));
      }
    }
    return {};
  }
  if (e.Id == kOIDCertificatePolicies) {
    auto seq = asn1::ParseExpect(v, asn1::kTagSequence);
    if (!seq.ok()) return Malformed("certificate policies");
    asn1::Reader r(seq->content);
    while (!r.Empty()) {
      auto info = r.Next();
      if (!info.ok() || !info->IsUniversal(asn1::kTagSequence))
        return Malformed("certificate policies");
      asn1::Reader p(info->content);
      auto o = p.Next();
      if (!o.ok() || !o->IsUniversal(asn1::kTagOID)) return Malformed("certificate policies");
      auto oid = OID::FromDER(o->content);
      if (!oid.ok()) return Malformed("certificate policies");
      c.Policies.push_back(*oid);
      // Policies gets every policy, but PolicyIdentifiers only those that convert to integers. The
      // lists can therefore differ in length and must not be matched by index.
      if (auto ints = oid->ToInts()) c.PolicyIdentifiers.push_back(*ints);
    }
    return {};
  }
  if (e.Id == kOIDNameConstraints) {
    auto seq = asn1::ParseExpect(v, asn1::kTagSequence);
    if (!seq.ok()) return Malformed("name constraints");
    asn1::Reader r(seq->content);
    bool found = false;
    // Records the flag of the whole extension, so it concerns the IP, email and URI constraints as
    // much as the DNS names.
    c.PermittedDNSDomainsCritical = e.Critical;
    auto p = r.NextIf(asn1::kContextSpecific, true, 0, &found);
    if (!p.ok()) return Malformed("name constraints");
    if (found)
      KLEV_TRY(ParseGeneralSubtrees(p->content, c.PermittedDNSDomains, c.PermittedIPRanges,
                                    c.PermittedEmailAddresses, c.PermittedURIDomains));
    auto x = r.NextIf(asn1::kContextSpecific, true, 1, &found);
    if (!x.ok()) return Malformed("name constraints");
    if (found)
      KLEV_TRY(ParseGeneralSubtrees(x->content, c.ExcludedDNSDomains, c.ExcludedIPRanges,
                                    c.ExcludedEmailAddresses, c.ExcludedURIDomains));
    return {};
  }
  return {};
}

// Settles that the algorithm is known, that a key is present and that both are of the same kind
// before any hashing, so each of these failures has its own message. An empty Error means the
// signature holds.
base::Error VerifySignature(SignatureAlgorithm alg, std::span<const uint8_t> signed_data,
                            std::span<const uint8_t> sig, const keys::PublicKey& pub) {
  const SignatureAlgorithmInfo* info = LookupSignatureAlgorithm(alg);
  if (!info) return base::New("x509: cannot verify signature: algorithm unimplemented");
  if (!pub) return base::New("x509: cannot verify signature: missing public key");
  if (info->key != PublicKeyAlgorithmOf(pub))
    return base::New("x509: signature algorithm specifies an " +
                     std::string(PublicKeyAlgorithmName(info->key)) +
                     " public key, but have public key of type " +
                     std::string(PublicKeyAlgorithmName(PublicKeyAlgorithmOf(pub))));
  // kNone covers two cases in the table: Ed25519 needs no separate digest, while MD2 and MD5 can
  // be named but not verified. The key kind tells them apart.
  if (info->hash == keys::Hash::kNone && info->key != PublicKeyAlgorithm::kEd25519)
    return base::New("x509: cannot verify signature: algorithm unimplemented");
  keys::SignerOpts opts;
  opts.hash = info->hash;
  opts.pss = info->pss;
  opts.salt_length = keys::kPSSSaltLengthAuto;
  Bytes input;
  if (info->hash == keys::Hash::kNone) {
    input.assign(signed_data.begin(), signed_data.end());
  } else {
    KLEV_ASSIGN_OR_RETURN(input, keys::Digest(info->hash, signed_data));
  }
  return pub.Verify(input, sig, opts);
}

// Splits a signed structure into its TBS, algorithm and signature.
struct Signed {
  asn1::Element tbs;
  asn1::Element alg;
  Bytes signature;
};

// The outer SEQUENCE must hold exactly three elements. All are read before any is tested, so one
// condition covers a missing element, a wrong type and extra data. The what argument names the
// structure in the error.
base::Result<Signed> SplitSigned(std::span<const uint8_t> der, std::string_view what) {
  auto outer = asn1::ParseExpect(der, asn1::kTagSequence);
  if (!outer.ok()) return Malformed(what);
  asn1::Reader r(outer->content);
  Signed s;
  auto tbs = r.Next();
  auto alg = r.Next();
  auto sig = r.Next();
  if (!tbs.ok() || !alg.ok() || !sig.ok() || !r.Empty() || !tbs->IsUniversal(asn1::kTagSequence) ||
      !alg->IsUniversal(asn1::kTagSequence) || !sig->IsUniversal(asn1::kTagBitString))
    return Malformed(what);
  auto bits = asn1::ParseBitString(sig->content);
  // A signature must be whole bytes, so a length of 2047 bits is refused.
  if (!bits.ok() || bits->bit_length % 8) return Malformed("signature");
  s.tbs = *tbs;
  s.alg = *alg;
  s.signature = bits->bytes;
  return s;
}

}  // namespace

namespace detail {
// These wrappers give the file-local helpers names with external linkage. The x509 qualifier is
// needed: an unqualified call would find the wrapper in detail and recurse without end.
base::Result<Time> ParseTime(const asn1::Element& e) { return x509::ParseTime(e); }
base::Result<std::vector<Extension>> ParseExtensions(std::span<const uint8_t> der) {
  return x509::ParseExtensions(der);
}
base::Result<Signed> SplitSigned(std::span<const uint8_t> der, std::string_view what) {
  // The file-local Signed and the one in detail are distinct types, so the fields are carried over
  // one by one.
  KLEV_ASSIGN_OR_RETURN(x509::Signed s, x509::SplitSigned(der, what));
  return Signed{s.tbs, s.alg, std::move(s.signature)};
}
base::Error Malformed(std::string_view what) { return x509::Malformed(what); }
}  // namespace detail

base::Error CheckSignature(SignatureAlgorithm alg, std::span<const uint8_t> signed_data,
                           std::span<const uint8_t> signature, const keys::PublicKey& pub) {
  return VerifySignature(alg, signed_data, signature, pub);
}

// Appends each name to the list for its kind and keeps what the lists already held. One bad name
// fails the whole extension, and names added before it stay in the lists, so callers must discard
// them on error.
base::Error ParseSANExtension(std::span<const uint8_t> value, std::vector<std::string>& dns,
                              std::vector<std::string>& emails, std::vector<IP>& ips,
                              std::vector<URL>& uris) {
  auto seq = asn1::ParseExpect(value, asn1::kTagSequence);
  if (!seq.ok()) return Malformed("subject alternative names");
  asn1::Reader r(seq->content);
  while (!r.Empty()) {
    auto gn = r.Next();
    if (!gn.ok()) return Malformed("subject alternative names");
    if (gn->cls != asn1::kContextSpecific) return Malformed("subject alternative name");
    std::string text = Text(gn->content);
    switch (gn->tag) {
      case 1:
        if (!asn1::IsIA5(text)) return base::Errorf("x509: SAN rfc822Name is malformed");
        emails.push_back(text);
        break;
      case 2:
        if (!asn1::IsIA5(text)) return base::Errorf("x509: SAN dNSName is malformed");
        dns.push_back(text);
        break;
      case 6: {
        if (!asn1::IsIA5(text))
          return base::Errorf("x509: SAN uniformResourceIdentifier is malformed");
        auto u = URL::Parse(text);
        if (!u.ok()) return base::Errorf("x509: cannot parse URI %q: %w", text, u.error());
        uris.push_back(*u);
        break;
      }
      case 7: {
        auto ip = IP::FromBytes(gn->content);
        if (!ip)
          return base::Errorf("x509: cannot parse IP address of length %d", gn->content.size());
        ips.push_back(*ip);
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// Success means the structure could be read; neither the signature nor the dates are checked. An
// algorithm or key kind it does not know becomes kUnknown, while a malformed field is an error.
base::Result<Certificate> ParseCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Deleter> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Errorf("x509: malformed certificate: %s", keys::OpenSSLError());
  // d2i_X509 moves p past what it read, so any position but the end means extra bytes after the
  // certificate.
  if (p != der.data() + der.size()) return base::New("x509: trailing data");
  KLEV_ASSIGN_OR_RETURN(Signed s, SplitSigned(der, "certificate"));
  Certificate c;
  c.Raw.assign(der.begin(), der.end());
  c.RawTBSCertificate.assign(s.tbs.full.begin(), s.tbs.full.end());
  c.Signature = s.signature;
  c.SignatureAlgorithm = ParseSignatureAlgorithmIdentifier(s.alg.full);

  asn1::Reader r(s.tbs.content);
  bool found = false;
  auto ver = r.NextIf(asn1::kContextSpecific, true, 0, &found);
  if (!ver.ok()) return Malformed("version");
  // Version is stored one above its encoding: an absent field means 1, and an encoded 2 becomes 3.
  // CheckSignatureFrom relies on this when it compares with 3.
  c.Version = 1;
  if (found) {
    auto i = asn1::ParseExpect(ver->content, asn1::kTagInteger);
    if (!i.ok()) return Malformed("version");
    auto v = asn1::ParseInt64(i->content);
    if (!v.ok() || *v < 0 || *v > 2) return Malformed("version");
    c.Version = static_cast<int>(*v) + 1;
  }
  auto serial = r.Next();
  if (!serial.ok() || !serial->IsUniversal(asn1::kTagInteger) ||
      asn1::CheckInteger(serial->content))
    return Malformed("serial number");
  // Read as two's complement, so a first byte of 80 or above gives a negative number, and a
  // leading 00 keeps such a value positive.
  c.SerialNumber = BigInt::FromTwosComplement(serial->content);
  auto inner_alg = r.Next();
  if (!inner_alg.ok() || !inner_alg->IsUniversal(asn1::kTagSequence))
    return Malformed("signature algorithm");
  auto issuer = r.Next();
  if (!issuer.ok()) return Malformed("issuer");
  c.RawIssuer.assign(issuer->full.begin(), issuer->full.end());
  KLEV_ASSIGN_OR_RETURN(c.Issuer, Name::Parse(issuer->full));
  auto validity = r.Next();
  if (!validity.ok() || !validity->IsUniversal(asn1::kTagSequence)) return Malformed("validity");
  {
    asn1::Reader v(validity->content);
    auto nb = v.Next();
    auto na = v.Next();
    if (!nb.ok() || !na.ok() || !v.Empty()) return Malformed("validity");
    KLEV_ASSIGN_OR_RETURN(c.NotBefore, ParseTime(*nb));
    KLEV_ASSIGN_OR_RETURN(c.NotAfter, ParseTime(*na));
  }
  auto subject = r.Next();
  if (!subject.ok()) return Malformed("subject");
  c.RawSubject.assign(subject->full.begin(), subject->full.end());
  KLEV_ASSIGN_OR_RETURN(c.Subject, Name::Parse(subject->full));
  auto spki = r.Next();
  if (!spki.ok() || !spki->IsUniversal(asn1::kTagSequence)) return Malformed("public key");
  c.RawSubjectPublicKeyInfo.assign(spki->full.begin(), spki->full.end());
  c.PublicKeyAlgorithm = SPKIAlgorithm(spki->full);
  // OpenSSL decoded the key while reading the certificate; decoding it a
  // second time costs as much as the rest of the parse.
  if (EVP_PKEY* pub = X509_get0_pubkey(x.get())) {
    // X509_get0_pubkey lends a pointer that x owns, and x is freed on return, so nothing may use
    // pub itself after that.
    c.PublicKey = keys::PublicKey::FromEVP(pub);
  } else {
    // Clearing the queue keeps this failure out of later OpenSSL error messages. VerifySignature
    // reports the missing key if one is needed.
    ERR_clear_error();  // a key type OpenSSL cannot decode stays absent, as before
  }
  // Unique identifiers are skipped.
  (void)r.NextIf(asn1::kContextSpecific, false, 1, &found);
  (void)r.NextIf(asn1::kContextSpecific, false, 2, &found);
  auto exts = r.NextIf(asn1::kContextSpecific, true, 3, &found);
  if (!exts.ok()) return Malformed("extensions");
  if (found) {
    KLEV_ASSIGN_OR_RETURN(c.Extensions, ParseExtensions(exts->content));
    // e refers into c.Extensions, so ApplyCertExtension may write other fields of c but must not
    // change that list.
    for (const auto& e : c.Extensions) {
      if (auto err = ApplyCertExtension(c, e)) return err;
    }
  }
  return c;
}

// Reads version, subject, key and attributes in that order. The signature is not checked here;
// callers do that with CheckSignature on the result.
base::Result<CertificateRequest> ParseCertificateRequest(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509_REQ, X509Deleter> x(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Errorf("x509: malformed certificate request: %s", keys::OpenSSLError());
  if (p != der.data() + der.size()) return base::New("x509: trailing data");
  KLEV_ASSIGN_OR_RETURN(Signed s, SplitSigned(der, "certificate request"));
  CertificateRequest c;
  c.Raw.assign(der.begin(), der.end());
  c.RawTBSCertificateRequest.assign(s.tbs.full.begin(), s.tbs.full.end());
  c.Signature = s.signature;
  c.SignatureAlgorithm = ParseSignatureAlgorithmIdentifier(s.alg.full);
  asn1::Reader r(s.tbs.content);
  auto ver = r.Next();
  if (!ver.ok() || !ver->IsUniversal(asn1::kTagInteger)) return Malformed("version");
  auto v = asn1::ParseInt64(ver->content);
  if (!v.ok()) return Malformed("version");
  // Stored as encoded, not raised by one as for certificates, so a version 1 request gives 0.
  c.Version = static_cast<int>(*v);
  auto subject = r.Next();
  if (!subject.ok()) return Malformed("subject");
  c.RawSubject.assign(subject->full.begin(), subject->full.end());
  KLEV_ASSIGN_OR_RETURN(c.Subject, Name::Parse(subject->full));
  auto spki = r.Next();
  if (!spki.ok() || !spki->IsUniversal(asn1::kTagSequence)) return Malformed("public key");
  c.RawSubjectPublicKeyInfo.assign(spki->full.begin(), spki->full.end());
  c.PublicKeyAlgorithm = SPKIAlgorithm(spki->full);
  // As for certificates: the key OpenSSL decoded while reading the request.
  if (EVP_PKEY* pub = X509_REQ_get0_pubkey(x.get())) {
    c.PublicKey = keys::PublicKey::FromEVP(pub);
  } else {
    ERR_clear_error();
  }
  auto attrs = r.Next();
  // The [0] field must be present even when the request has no attributes; it is then empty.
  if (!attrs.ok() || !attrs->Is(asn1::kContextSpecific, true, 0)) return Malformed("attributes");
  asn1::Reader a(attrs->content);
  while (!a.Empty()) {
    auto attr = a.Next();
    if (!attr.ok() || !attr->IsUniversal(asn1::kTagSequence)) return Malformed("attribute");
    // Kept whole, with tag and length, so attributes that are not decoded below remain available
    // to callers.
    c.RawAttributes.emplace_back(attr->full.begin(), attr->full.end());
    asn1::Reader p(attr->content);
    auto oid = p.Next();
    auto values = p.Next();
    if (!oid.ok() || !values.ok() || !oid->IsUniversal(asn1::kTagOID) ||
        !values->Is(asn1::kUniversal, true, asn1::kTagSet))
      return Malformed("attribute");
    auto arcs = asn1::ParseObjectIdentifier(oid->content);
    if (!arcs.ok()) return Malformed("attribute");
    if (*arcs != kOIDExtensionRequest) continue;
    asn1::Reader vals(values->content);
    while (!vals.Empty()) {
      auto ev = vals.Next();
      if (!ev.ok()) return Malformed("extension request");
      // Each value is a complete Extensions SEQUENCE, so it is passed with its tag and length.
      KLEV_ASSIGN_OR_RETURN(std::vector<Extension> exts, ParseExtensions(ev->full));
      for (auto& e : exts) {
        if (e.Id == kOIDSubjectAltName)
          KLEV_TRY(ParseSANExtension(e.Value, c.DNSNames, c.EmailAddresses, c.IPAddresses, c.URIs));
        // The move must come after the names are read, since it gives away the value they are read
        // from.
        c.Extensions.push_back(std::move(e));
      }
    }
  }
  return c;
}

// Checks the request against the key it carries, which shows that the requester holds the private
// key. The bytes checked are the body exactly as received.
base::Error CertificateRequest::CheckSignature() const {
  return VerifySignature(SignatureAlgorithm, RawTBSCertificateRequest, Signature, PublicKey);
}

// Covers the parent's right to sign and the signature itself. Names, dates and path length are not
// compared, so success alone does not make a valid chain.
base::Error Certificate::CheckSignatureFrom(const Certificate& parent) const {
  // A version 3 parent must be marked as a CA in its basic constraints; earlier versions have no
  // extensions to say so. A KeyUsage of 0 means no usage was recorded and is no bar, but any other
  // value must include certificate signing.
  if ((parent.Version == 3 && !(parent.BasicConstraintsValid && parent.IsCA)) ||
      (parent.KeyUsage != 0 && !(parent.KeyUsage & KeyUsageCertSign)))
    return base::New(
        "x509: invalid signature: parent certificate cannot sign this kind of certificate");
  return VerifySignature(SignatureAlgorithm, RawTBSCertificate, Signature, parent.PublicKey);
}

}  // namespace klev::x509
