// Certificate revocation lists: building and signing them through a
// keys::Signer, and reading them back after OpenSSL accepts the DER.
#include <openssl/x509.h>

#include <memory>

#include "base/format.h"
#include "crypto/x509/detail.h"
#include "crypto/x509/x509.h"

namespace klev::x509 {

namespace {

const ObjectIdentifier kOIDCRLNumber = {2, 5, 29, 20};
const ObjectIdentifier kOIDReasonCode = {2, 5, 29, 21};

// Reuses the INTEGER encoder because the two types differ only in their tag; the overwrite works
// since a universal tag this low fills exactly one leading octet.
Bytes Enumerated(int64_t v) {
  Bytes i = asn1::Integer(v);
  i[0] = asn1::kTagEnumerated;  // same content, universal tag 10
  return i;
}

// Encodes one entry as a SEQUENCE of serial number, revocation time and, when there are some,
// extensions. The checks come first because the serial is dereferenced below. CreateRevocationList
// calls this for each entry and gives up on the first error.
base::Result<Bytes> MarshalEntry(const RevocationListEntry& e) {
  if (!e.SerialNumber)
    return base::New("x509: template contains entry with nil SerialNumber field");
  if (e.RevocationTime.IsZero())
    return base::New("x509: template contains entry with zero RevocationTime field");
  if (e.ReasonCode < 0 || e.ReasonCode > 10 || e.ReasonCode == 7)
    return base::Errorf("x509: template contains entry with invalid ReasonCode %d", e.ReasonCode);
  KLEV_ASSIGN_OR_RETURN(Bytes when, detail::MarshalTime(e.RevocationTime));
  std::vector<Bytes> parts = {asn1::IntegerContent(e.SerialNumber->TwosComplement()), when};
  std::vector<Extension> exts;
  // Zero stands for "no reason given" and writes no extension. ParseEntry matches this by leaving
  // ReasonCode alone when the extension is absent.
  if (e.ReasonCode != 0) exts.push_back({kOIDReasonCode, false, Enumerated(e.ReasonCode)});
  for (const auto& x : e.ExtraExtensions) exts.push_back(x);
  // The extensions element is optional, so an entry without any leaves it out instead of carrying
  // an empty SEQUENCE.
  if (!exts.empty()) {
    KLEV_ASSIGN_OR_RETURN(Bytes b, detail::MarshalExtensions(exts));
    parts.push_back(std::move(b));
  }
  return asn1::Sequence(parts);
}

// Lets unique_ptr release the OpenSSL object on every return path of the parser.
struct CRLDeleter {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};

// Reads back what MarshalEntry writes, consuming the elements strictly in order: serial, time,
// optional extensions. Raw keeps the full encoding with its header, while the reader walks only
// the content.
base::Result<RevocationListEntry> ParseEntry(const asn1::Element& el) {
  using detail::Malformed;
  if (!el.IsUniversal(asn1::kTagSequence)) return Malformed("crl entry");
  RevocationListEntry e;
  e.Raw.assign(el.full.begin(), el.full.end());
  asn1::Reader r(el.content);
  auto serial = r.Next();
  if (!serial.ok() || !serial->IsUniversal(asn1::kTagInteger) ||
      asn1::CheckInteger(serial->content))
    return Malformed("crl entry serial number");
  e.SerialNumber = BigInt::FromTwosComplement(serial->content);
  auto when = r.Next();
  if (!when.ok()) return Malformed("crl entry revocation time");
  KLEV_ASSIGN_OR_RETURN(e.RevocationTime, detail::ParseTime(*when));
  // Anything after the time must be one extensions element and the last one; a further element
  // makes the entry malformed.
  if (!r.Empty()) {
    auto exts = r.Next();
    if (!exts.ok() || !r.Empty()) return Malformed("crl entry extensions");
    KLEV_ASSIGN_OR_RETURN(e.Extensions, detail::ParseExtensions(exts->full));
    // Other extensions stay in e.Extensions undecoded; only the reason code is also copied into a
    // field of its own.
    for (const auto& x : e.Extensions) {
      if (x.Id != kOIDReasonCode) continue;
      auto v = asn1::ParseOne(x.Value);
      if (!v.ok() || !v->IsUniversal(asn1::kTagEnumerated)) return Malformed("crl reason code");
      auto code = asn1::ParseInt64(v->content);
      // This range is wider than the one MarshalEntry accepts: an entry read with reason 11
      // parses, but would be refused if written again.
      if (!code.ok() || *code < 0 || *code > 255) return Malformed("crl reason code");
      e.ReasonCode = static_cast<int>(*code);
    }
  }
  return e;
}

}  // namespace

// Validates the template and issuer, assembles the to-be-signed SEQUENCE in its fixed field order,
// signs those bytes and wraps them with algorithm and signature. Nothing is signed until all the
// checks and encodings have succeeded.
base::Result<Bytes> CreateRevocationList(const RevocationList& t, const Certificate& issuer,
                                         keys::Signer& signer) {
  // A KeyUsage of zero means none was stated and passes; a stated usage has to include CRL
  // signing.
  if (issuer.KeyUsage != 0 && !(issuer.KeyUsage & KeyUsageCRLSign))
    return base::New("x509: issuer must have the crlSign key usage bit set");
  // The identifier is dereferenced below to build the authority key extension, so it has to exist
  // by then.
  if (!issuer.SubjectKeyId || issuer.SubjectKeyId->empty())
    return base::New("x509: issuer certificate doesn't contain a subject key identifier");
  if (t.NextUpdate < t.ThisUpdate)
    return base::New("x509: template.ThisUpdate is after template.NextUpdate");
  if (!t.Number) return base::New("x509: template contains nil Number field");
  if (t.Number->Sign() < 0) return base::New("x509: CRL number must be non-negative");
  // The limit counts the sign octet too. For example, 2^159 has its top bit set in 20 octets,
  // needs a leading zero octet, and is refused at 21.
  std::vector<uint8_t> number = t.Number->TwosComplement();
  if (number.size() > 20) return base::New("x509: CRL number exceeds 20 octets");
  // Catches a signer that belongs to another key, whose signature would not verify against the
  // issuer. The comparison is made only when the issuer carries a public key.
  if (issuer.PublicKey && !signer.Public().Equal(issuer.PublicKey))
    return base::New("x509: provided PrivateKey doesn't match parent's PublicKey");

  SignatureAlgorithm alg = t.SignatureAlgorithm;
  if (alg == SignatureAlgorithm::kUnknown) alg = DefaultSignatureAlgorithm(signer.Public());
  auto alg_id = SignatureAlgorithmIdentifier(alg);
  if (!alg_id.ok()) {
    // Separates the two causes of failure: a key type with no support at all, or a known key with
    // an algorithm that has no identifier.
    if (PublicKeyAlgorithmOf(signer.Public()) == PublicKeyAlgorithm::kUnknown)
      return base::New("x509: only RSA, ECDSA and Ed25519 keys supported");
    return alg_id.error();
  }
  Bytes issuer_name;
  // The issuer's original subject bytes are preferred, because Name::Marshal picks string types
  // and order itself and could produce a different encoding of the same name.
  if (!issuer.RawSubject.empty()) {
    issuer_name = issuer.RawSubject;
  } else {
    KLEV_ASSIGN_OR_RETURN(issuer_name, issuer.Subject.Marshal());
  }
  KLEV_ASSIGN_OR_RETURN(Bytes this_update, detail::MarshalTime(t.ThisUpdate));
  KLEV_ASSIGN_OR_RETURN(Bytes next_update, detail::MarshalTime(t.NextUpdate));

  // The version field holds 1, which means v2 in X.509 and is the version that allows extensions.
  // ParseRevocationList accepts no other explicit value.
  std::vector<Bytes> tbs_parts = {asn1::Integer(1), *alg_id, issuer_name, this_update,
                                  next_update};
  // With nothing revoked the list is left out altogether, as the format wants, rather than written
  // as an empty SEQUENCE.
  if (!t.RevokedCertificateEntries.empty()) {
    std::vector<Bytes> entries;
    for (const auto& e : t.RevokedCertificateEntries) {
      KLEV_ASSIGN_OR_RETURN(Bytes b, MarshalEntry(e));
      entries.push_back(std::move(b));
    }
    tbs_parts.push_back(asn1::Sequence(entries));
  }
  // These two extensions are always written, with the template's extras following in their given
  // order.
  std::vector<Extension> exts = {
      {kOIDAuthorityKeyID, false,
       asn1::Sequence({asn1::TLV(asn1::kContextSpecific, false, 0, *issuer.SubjectKeyId)})},
      {kOIDCRLNumber, false, asn1::IntegerContent(number)},
  };
  for (const auto& e : t.ExtraExtensions) exts.push_back(e);
  KLEV_ASSIGN_OR_RETURN(Bytes ext_seq, detail::MarshalExtensions(exts));
  tbs_parts.push_back(asn1::Explicit(0, ext_seq));

  Bytes tbs = asn1::Sequence(tbs_parts);
  KLEV_ASSIGN_OR_RETURN(SignedData sd, SignTBS(tbs, signer, alg));
  // The very bytes that were signed go into the result; encoding them afresh could break the
  // signature. The bit count is octets times eight, so no bits are unused.
  return asn1::Sequence(
      {tbs, sd.algorithm_identifier, asn1::BitString(sd.signature, sd.signature.size() * 8)});
}

// OpenSSL acts as a gate for well-formed DER, then the fields are read from the same bytes with
// the local reader. Raw and RawTBSRevocationList are copies, so the result does not depend on the
// caller's buffer.
base::Result<RevocationList> ParseRevocationList(std::span<const uint8_t> der) {
  using detail::Malformed;
  {
    const unsigned char* p = der.data();
    std::unique_ptr<X509_CRL, CRLDeleter> c(
        d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
    if (!c) return base::Errorf("x509: malformed crl: %s", keys::OpenSSLError());
    // d2i_X509_CRL moves p past what it consumed, so any other position than the end means extra
    // bytes follow.
    if (p != der.data() + der.size()) return base::New("x509: trailing data after CRL");
  }
  KLEV_ASSIGN_OR_RETURN(detail::Signed s, detail::SplitSigned(der, "crl"));
  RevocationList l;
  l.Raw.assign(der.begin(), der.end());
  l.RawTBSRevocationList.assign(s.tbs.full.begin(), s.tbs.full.end());
  l.Signature = s.signature;
  l.SignatureAlgorithm = ParseSignatureAlgorithmIdentifier(s.alg.full);

  asn1::Reader r(s.tbs.content);
  // NextIf reports through this flag whether the optional element was there; each later use
  // overwrites it, so test it before the next call.
  bool found = false;
  auto ver = r.NextIf(asn1::kUniversal, false, asn1::kTagInteger, &found);
  if (!ver.ok()) return Malformed("crl version");
  // A missing version is accepted, since v1 lists omit the field.
  if (found) {
    auto v = asn1::ParseInt64(ver->content);
    if (!v.ok() || *v != 1) return Malformed("crl version");
  }
  auto inner_alg = r.Next();
  if (!inner_alg.ok() || !inner_alg->IsUniversal(asn1::kTagSequence))
    return Malformed("crl signature algorithm");
  auto issuer = r.Next();
  if (!issuer.ok()) return Malformed("crl issuer");
  l.RawIssuer.assign(issuer->full.begin(), issuer->full.end());
  KLEV_ASSIGN_OR_RETURN(l.Issuer, Name::Parse(issuer->full));
  auto this_update = r.Next();
  if (!this_update.ok()) return Malformed("crl this update");
  KLEV_ASSIGN_OR_RETURN(l.ThisUpdate, detail::ParseTime(*this_update));
  // nextUpdate is optional and may use either time type, so the tag is peeked at before an element
  // is consumed. If it is absent, NextUpdate keeps its initial value.
  if (r.PeekIs(asn1::kUniversal, false, asn1::kTagUTCTime) ||
      r.PeekIs(asn1::kUniversal, false, asn1::kTagGeneralizedTime)) {
    auto next_update = r.Next();
    if (!next_update.ok()) return Malformed("crl next update");
    KLEV_ASSIGN_OR_RETURN(l.NextUpdate, detail::ParseTime(*next_update));
  }
  auto revoked = r.NextIf(asn1::kUniversal, true, asn1::kTagSequence, &found);
  if (!revoked.ok()) return Malformed("crl revoked certificates");
  if (found) {
    asn1::Reader entries(revoked->content);
    while (!entries.Empty()) {
      auto el = entries.Next();
      if (!el.ok()) return Malformed("crl entry");
      KLEV_ASSIGN_OR_RETURN(RevocationListEntry e, ParseEntry(*el));
      l.RevokedCertificateEntries.push_back(std::move(e));
    }
  }
  auto exts = r.NextIf(asn1::kContextSpecific, true, 0, &found);
  // The extensions are the last field, so leftover elements also count as malformed.
  if (!exts.ok() || !r.Empty()) return Malformed("crl extensions");
  if (found) {
    KLEV_ASSIGN_OR_RETURN(l.Extensions, detail::ParseExtensions(exts->content));
    for (const auto& e : l.Extensions) {
      if (e.Id == kOIDAuthorityKeyID) {
        auto seq = asn1::ParseExpect(e.Value, asn1::kTagSequence);
        if (!seq.ok()) return Malformed("crl authority key identifier");
        asn1::Reader a(seq->content);
        auto id = a.NextIf(asn1::kContextSpecific, false, 0, &found);
        if (!id.ok()) return Malformed("crl authority key identifier");
        // The key identifier is itself optional inside the extension; without it AuthorityKeyId
        // stays empty. Overwriting found is harmless here, as the outer test has already been
        // made.
        if (found) l.AuthorityKeyId.assign(id->content.begin(), id->content.end());
      } else if (e.Id == kOIDCRLNumber) {
        auto n = asn1::ParseExpect(e.Value, asn1::kTagInteger);
        if (!n.ok() || asn1::CheckInteger(n->content)) return Malformed("crl number");
        l.Number = BigInt::FromTwosComplement(n->content);
      }
    }
  }
  return l;
}

// Verifies over the stored to-be-signed bytes, not a re-encoding, so the list should come from
// ParseRevocationList, which fills them in.
base::Error Certificate::CheckCRLSignature(const RevocationList& crl) const {
  return CheckSignature(crl.SignatureAlgorithm, crl.RawTBSRevocationList, crl.Signature);
}

}  // namespace klev::x509
