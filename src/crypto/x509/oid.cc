// OIDs of any size, the extended-key-usage table and the signature
// algorithm table with its AlgorithmIdentifier encodings.
#include <algorithm>

#include "base/format.h"
#include "crypto/x509/x509.h"

namespace klev::x509 {

namespace {

// Converts OIDs between dotted text, integer arcs and DER content bytes, and maps key usages and
// signature algorithms to and from their OIDs. An OID object keeps just the content bytes, which
// Parse builds itself, while FromInts and FromDER rely on asn1 to check them. The two tables are
// built on first use and scanned in order by the lookup functions. SignatureAlgorithmIdentifier
// writes DER from a table row; ParseSignatureAlgorithmIdentifier goes the other way, with a
// separate path for RSA-PSS because its rows share one OID.
const base::Error& ErrInvalidOID() {
  static const base::Error err = base::New("invalid oid");
  return err;
}

// Appends the base-128 form of a big-endian magnitude.
void AppendBase128(Bytes& out, const Bytes& mag) {
  // Counts eight bits for each byte after the first, plus the first byte up to its highest set
  // bit. The bytes 01 BB 8D (113549) give 16 + 1 = 17.
  size_t bits = 0;
  if (!mag.empty()) {
    bits = (mag.size() - 1) * 8;
    for (uint8_t t = mag[0]; t; t >>= 1) ++bits;
  }
  // Rounds up to groups of seven bits, so 17 bits need 3. Zero still takes one group, since an arc
  // fills at least one byte.
  size_t groups = bits == 0 ? 1 : (bits + 6) / 7;
  auto bit = [&](size_t i) -> int {  // bit i from the least significant end
    if (i / 8 >= mag.size()) return 0;
    return (mag[mag.size() - 1 - i / 8] >> (i % 8)) & 1;
  };
  // The most significant group goes out first, with the top bit set on all but the last, which
  // ends the arc. 113549 becomes 86 F7 0D.
  for (size_t g = groups; g-- > 0;) {
    uint8_t v = 0;
    for (int b = 6; b >= 0; --b)
      v = static_cast<uint8_t>(v << 1 | bit(g * 7 + static_cast<size_t>(b)));
    out.push_back(v | (g ? 0x80 : 0));
  }
}

// Adds a small number to a big-endian magnitude, carrying from the last byte towards the first. FF
// plus 80 leaves 4F and carries 1, so the result is 01 4F.
Bytes AddSmall(Bytes mag, uint32_t add) {
  for (size_t i = mag.size(); i-- > 0 && add;) {
    uint32_t v = mag[i] + add;
    mag[i] = static_cast<uint8_t>(v & 0xff);
    add = v >> 8;
  }
  // One new byte holds the rest as long as add started below 256; Parse passes 0, 40 or 80. This
  // also covers an empty magnitude, where the loop does not run.
  if (add) mag.insert(mag.begin(), static_cast<uint8_t>(add));
  return mag;
}

struct EKU {
  ExtKeyUsage usage;
  ObjectIdentifier oid;
};

const std::vector<EKU>& EKUTable() {
  static const std::vector<EKU> table = {
      {ExtKeyUsage::kAny, {2, 5, 29, 37, 0}},
      {ExtKeyUsage::kServerAuth, {1, 3, 6, 1, 5, 5, 7, 3, 1}},
      {ExtKeyUsage::kClientAuth, {1, 3, 6, 1, 5, 5, 7, 3, 2}},
      {ExtKeyUsage::kCodeSigning, {1, 3, 6, 1, 5, 5, 7, 3, 3}},
      {ExtKeyUsage::kEmailProtection, {1, 3, 6, 1, 5, 5, 7, 3, 4}},
      {ExtKeyUsage::kIPSECEndSystem, {1, 3, 6, 1, 5, 5, 7, 3, 5}},
      {ExtKeyUsage::kIPSECTunnel, {1, 3, 6, 1, 5, 5, 7, 3, 6}},
      {ExtKeyUsage::kIPSECUser, {1, 3, 6, 1, 5, 5, 7, 3, 7}},
      {ExtKeyUsage::kTimeStamping, {1, 3, 6, 1, 5, 5, 7, 3, 8}},
      {ExtKeyUsage::kOCSPSigning, {1, 3, 6, 1, 5, 5, 7, 3, 9}},
      {ExtKeyUsage::kMicrosoftServerGatedCrypto, {1, 3, 6, 1, 4, 1, 311, 10, 3, 3}},
      {ExtKeyUsage::kNetscapeServerGatedCrypto, {2, 16, 840, 1, 113730, 4, 1}},
      {ExtKeyUsage::kMicrosoftCommercialCodeSigning, {1, 3, 6, 1, 4, 1, 311, 2, 1, 22}},
      {ExtKeyUsage::kMicrosoftKernelCodeSigning, {1, 3, 6, 1, 4, 1, 311, 61, 1, 1}},
  };
  return table;
}

using PKA = PublicKeyAlgorithm;
using SA = SignatureAlgorithm;

// The three PSS rows share one OID and differ in hash, so an OID alone cannot choose among them.
// kNone means there is no digest to compute: Ed25519 takes the message itself, while
// VerifySignature turns the MD2 and MD5 rows away.
const std::vector<SignatureAlgorithmInfo>& SigTable() {
  static const std::vector<SignatureAlgorithmInfo> table = {
      {SA::kMD2WithRSA,
       "MD2-RSA",
       {1, 2, 840, 113549, 1, 1, 2},
       keys::Hash::kNone,
       PKA::kRSA,
       false},
      {SA::kMD5WithRSA,
       "MD5-RSA",
       {1, 2, 840, 113549, 1, 1, 4},
       keys::Hash::kNone,
       PKA::kRSA,
       false},
      {SA::kSHA1WithRSA,
       "SHA1-RSA",
       {1, 2, 840, 113549, 1, 1, 5},
       keys::Hash::kSHA1,
       PKA::kRSA,
       false},
      {SA::kSHA256WithRSA,
       "SHA256-RSA",
       {1, 2, 840, 113549, 1, 1, 11},
       keys::Hash::kSHA256,
       PKA::kRSA,
       false},
      {SA::kSHA384WithRSA,
       "SHA384-RSA",
       {1, 2, 840, 113549, 1, 1, 12},
       keys::Hash::kSHA384,
       PKA::kRSA,
       false},
      {SA::kSHA512WithRSA,
       "SHA512-RSA",
       {1, 2, 840, 113549, 1, 1, 13},
       keys::Hash::kSHA512,
       PKA::kRSA,
       false},
      {SA::kSHA256WithRSAPSS,
       "SHA256-RSAPSS",
       {1, 2, 840, 113549, 1, 1, 10},
       keys::Hash::kSHA256,
       PKA::kRSA,
       true},
      {SA::kSHA384WithRSAPSS,
       "SHA384-RSAPSS",
       {1, 2, 840, 113549, 1, 1, 10},
       keys::Hash::kSHA384,
       PKA::kRSA,
       true},
      {SA::kSHA512WithRSAPSS,
       "SHA512-RSAPSS",
       {1, 2, 840, 113549, 1, 1, 10},
       keys::Hash::kSHA512,
       PKA::kRSA,
       true},
      {SA::kDSAWithSHA1, "DSA-SHA1", {1, 2, 840, 10040, 4, 3}, keys::Hash::kSHA1, PKA::kDSA, false},
      {SA::kDSAWithSHA256,
       "DSA-SHA256",
       {2, 16, 840, 1, 101, 3, 4, 3, 2},
       keys::Hash::kSHA256,
       PKA::kDSA,
       false},
      {SA::kECDSAWithSHA1,
       "ECDSA-SHA1",
       {1, 2, 840, 10045, 4, 1},
       keys::Hash::kSHA1,
       PKA::kECDSA,
       false},
      {SA::kECDSAWithSHA256,
       "ECDSA-SHA256",
       {1, 2, 840, 10045, 4, 3, 2},
       keys::Hash::kSHA256,
       PKA::kECDSA,
       false},
      {SA::kECDSAWithSHA384,
       "ECDSA-SHA384",
       {1, 2, 840, 10045, 4, 3, 3},
       keys::Hash::kSHA384,
       PKA::kECDSA,
       false},
      {SA::kECDSAWithSHA512,
       "ECDSA-SHA512",
       {1, 2, 840, 10045, 4, 3, 4},
       keys::Hash::kSHA512,
       PKA::kECDSA,
       false},
      {SA::kPureEd25519, "Ed25519", {1, 3, 101, 112}, keys::Hash::kNone, PKA::kEd25519, false},
  };
  return table;
}

// Must equal the OID in the PSS rows. Parsing tests for it before scanning the table, which would
// otherwise stop at the SHA-256 row whatever the parameters say.
const ObjectIdentifier kOIDRSAPSS = {1, 2, 840, 113549, 1, 1, 10};
const ObjectIdentifier kOIDMGF1 = {1, 2, 840, 113549, 1, 1, 8};

ObjectIdentifier HashOID(keys::Hash h) {
  switch (h) {
    case keys::Hash::kSHA1:
      return {1, 3, 14, 3, 2, 26};
    case keys::Hash::kSHA256:
      return {2, 16, 840, 1, 101, 3, 4, 2, 1};
    case keys::Hash::kSHA384:
      return {2, 16, 840, 1, 101, 3, 4, 2, 2};
    case keys::Hash::kSHA512:
      return {2, 16, 840, 1, 101, 3, 4, 2, 3};
    default:
      return {};
  }
}

// Dereferences the result unchecked, so the OID must be one that encodes. The callers pass
// constants from this file; the empty result HashOID gives for other hashes must not get here.
Bytes MustOID(const ObjectIdentifier& oid) { return *asn1::ObjectIdentifier(oid); }

// The hash of a (hash) AlgorithmIdentifier with absent or NULL parameters.
std::optional<keys::Hash> ParseHashAlgorithm(std::span<const uint8_t> der) {
  auto seq = asn1::ParseExpect(der, asn1::kTagSequence);
  if (!seq.ok()) return std::nullopt;
  asn1::Reader r(seq->content);
  auto oid = r.Next();
  if (!oid.ok() || !oid->IsUniversal(asn1::kTagOID)) return std::nullopt;
  auto arcs = asn1::ParseObjectIdentifier(oid->content);
  if (!arcs.ok()) return std::nullopt;
  // Parameters may be left out, but if present they must be a single NULL with nothing after it.
  if (!r.Empty()) {
    auto params = r.Next();
    if (!params.ok() || !params->IsUniversal(asn1::kTagNull) || !r.Empty()) return std::nullopt;
  }
  for (keys::Hash h :
       {keys::Hash::kSHA1, keys::Hash::kSHA256, keys::Hash::kSHA384, keys::Hash::kSHA512})
    if (HashOID(h) == *arcs) return h;
  return std::nullopt;
}

}  // namespace

// Reads dotted decimal with arcs of any size. The first two arcs are merged into one number, 40
// times the first plus the second, so 2.999.3 gives 1079 and 3, written as 88 37 03.
base::Result<OID> OID::Parse(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return ErrInvalidOID();
  std::vector<Bytes> mags;
  for (auto p : parts) {
    // Tested before the number is parsed, so signs, spaces and the empty part left by a doubled
    // dot do not depend on what BigInt::Parse accepts.
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return ErrInvalidOID();
    auto v = BigInt::Parse(p, 10);
    if (!v) return ErrInvalidOID();
    mags.push_back(v->Magnitude());
  }
  // Saturates above eight bytes, which is enough for the range test below. The encoding works from
  // the magnitudes, so a long second arc keeps its full value.
  auto small = [](const Bytes& m) -> uint64_t {
    if (m.size() > 8) return UINT64_MAX;
    uint64_t v = 0;
    for (uint8_t b : m) v = v << 8 | b;
    return v;
  };
  uint64_t first = small(mags[0]);
  uint64_t second = small(mags[1]);
  // Under 0 and 1 the second arc must stay below 40, or the merged number would read back as
  // another OID: 1.40 would give 80, the same as 2.0.
  if (first > 2 || (first < 2 && second >= 40)) return ErrInvalidOID();
  OID o;
  AppendBase128(o.der_, AddSmall(mags[1], static_cast<uint32_t>(first * 40)));
  for (size_t i = 2; i < mags.size(); ++i) AppendBase128(o.der_, mags[i]);
  return o;
}

base::Result<OID> OID::FromInts(std::span<const int64_t> arcs) {
  auto content = asn1::ObjectIdentifierContent(arcs);
  if (!content.ok()) return ErrInvalidOID();
  OID o;
  o.der_ = std::move(*content);
  return o;
}

// Takes the content without tag and length. It is checked before being copied unchanged, so String
// and ToInts work on an accepted encoding.
base::Result<OID> OID::FromDER(std::span<const uint8_t> content) {
  if (asn1::CheckObjectIdentifier(content)) return ErrInvalidOID();
  OID o;
  o.der_.assign(content.begin(), content.end());
  return o;
}

// Gives nothing when asn1 cannot turn the bytes into integer arcs. Parse sets no limit on arc
// size, so a valid OID need not convert.
std::optional<ObjectIdentifier> OID::ToInts() const {
  auto arcs = asn1::ParseObjectIdentifier(der_);
  if (!arcs.ok()) return std::nullopt;
  return *arcs;
}

std::string OID::String() const { return asn1::OIDContentString(der_); }

std::optional<ObjectIdentifier> ExtKeyUsageOID(ExtKeyUsage u) {
  for (const auto& e : EKUTable())
    if (e.usage == u) return e.oid;
  return std::nullopt;
}

std::optional<ExtKeyUsage> ExtKeyUsageFromOID(const ObjectIdentifier& oid) {
  for (const auto& e : EKUTable())
    if (e.oid == oid) return e.usage;
  return std::nullopt;
}

// The pointer refers to a row of the static table and must not be freed. Null means the algorithm
// has no row.
const SignatureAlgorithmInfo* LookupSignatureAlgorithm(SignatureAlgorithm a) {
  for (const auto& e : SigTable())
    if (e.algorithm == a) return &e;
  return nullptr;
}

// No key type maps to DSA, so a DSA signature algorithm never matches the key in VerifySignature.
PublicKeyAlgorithm PublicKeyAlgorithmOf(const keys::PublicKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kRSA:
      return PKA::kRSA;
    case keys::KeyType::kECDSA:
      return PKA::kECDSA;
    case keys::KeyType::kEd25519:
      return PKA::kEd25519;
    default:
      return PKA::kUnknown;
  }
}

SignatureAlgorithm DefaultSignatureAlgorithm(const keys::PublicKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kRSA:
      return SA::kSHA256WithRSA;
    case keys::KeyType::kECDSA: {
      std::string c = key.Curve();
      if (c == "P-256") return SA::kECDSAWithSHA256;
      if (c == "P-384") return SA::kECDSAWithSHA384;
      if (c == "P-521") return SA::kECDSAWithSHA512;
      return SA::kUnknown;
    }
    case keys::KeyType::kEd25519:
      return SA::kPureEd25519;
    default:
      return SA::kUnknown;
  }
}

std::string_view SignatureAlgorithmName(SignatureAlgorithm a) {
  if (const auto* info = LookupSignatureAlgorithm(a)) return info->name;
  return "";
}

std::string_view PublicKeyAlgorithmName(PublicKeyAlgorithm a) {
  switch (a) {
    case PKA::kRSA:
      return "RSA";
    case PKA::kDSA:
      return "DSA";
    case PKA::kECDSA:
      return "ECDSA";
    case PKA::kEd25519:
      return "Ed25519";
    default:
      return "";
  }
}

base::Result<Bytes> SignatureAlgorithmIdentifier(SignatureAlgorithm a) {
  const auto* info = LookupSignatureAlgorithm(a);
  if (!info) return base::New("x509: unknown SignatureAlgorithm");
  Bytes oid = MustOID(info->oid);
  if (info->pss) {
    // The hash goes in twice, as the message hash and inside MGF1, and the salt is as long as the
    // digest, 32 for SHA-256. The parser insists on the same agreement, so this output reads back
    // as the same algorithm.
    Bytes hash_alg = asn1::Sequence({MustOID(HashOID(info->hash)), asn1::Null()});
    Bytes mgf = asn1::Sequence({MustOID(kOIDMGF1), hash_alg});
    Bytes params = asn1::Sequence(
        {asn1::Explicit(0, hash_alg), asn1::Explicit(1, mgf),
         asn1::Explicit(2, asn1::Integer(static_cast<int64_t>(keys::HashSize(info->hash))))});
    return asn1::Sequence({oid, params});
  }
  // RSA with PKCS #1 v1.5 carries an explicit NULL; DSA, ECDSA and Ed25519 leave the parameters
  // out.
  if (info->key == PKA::kRSA) return asn1::Sequence({oid, asn1::Null()});
  return asn1::Sequence({oid});
}

// Malformed or unsupported input gives kUnknown and not an error, so a certificate with such an
// algorithm still parses and fails when its signature is checked.
SignatureAlgorithm ParseSignatureAlgorithmIdentifier(std::span<const uint8_t> der) {
  auto seq = asn1::ParseExpect(der, asn1::kTagSequence);
  if (!seq.ok()) return SA::kUnknown;
  asn1::Reader r(seq->content);
  auto oid = r.Next();
  if (!oid.ok() || !oid->IsUniversal(asn1::kTagOID)) return SA::kUnknown;
  auto arcs = asn1::ParseObjectIdentifier(oid->content);
  if (!arcs.ok()) return SA::kUnknown;
  if (*arcs != kOIDRSAPSS) {
    for (const auto& e : SigTable())
      if (e.oid == *arcs) return e.algorithm;
    return SA::kUnknown;
  }
  // RSA-PSS: the hash, the MGF1 hash and the salt length must agree.
  auto params = r.Next();
  if (!params.ok() || !params->IsUniversal(asn1::kTagSequence)) return SA::kUnknown;
  asn1::Reader p(params->content);
  std::optional<keys::Hash> hash, mgf_hash;
  // The standard default for an absent salt length; SHA-1 is likewise the default hash below.
  int64_t salt = 20;
  bool found = false;
  auto e = p.NextIf(asn1::kContextSpecific, true, 0, &found);
  if (!e.ok()) return SA::kUnknown;
  hash = found ? ParseHashAlgorithm(e->content) : keys::Hash::kSHA1;
  e = p.NextIf(asn1::kContextSpecific, true, 1, &found);
  // The default mask generator uses SHA-1, which has no PSS row, so leaving this field out cannot
  // lead to a supported algorithm.
  if (!e.ok() || !found) return SA::kUnknown;
  {
    auto mgf = asn1::ParseExpect(e->content, asn1::kTagSequence);
    if (!mgf.ok()) return SA::kUnknown;
    asn1::Reader m(mgf->content);
    auto moid = m.Next();
    if (!moid.ok() || !moid->IsUniversal(asn1::kTagOID)) return SA::kUnknown;
    auto marcs = asn1::ParseObjectIdentifier(moid->content);
    if (!marcs.ok() || *marcs != kOIDMGF1) return SA::kUnknown;
    auto mh = m.Next();
    if (!mh.ok()) return SA::kUnknown;
    mgf_hash = ParseHashAlgorithm(mh->full);
  }
  e = p.NextIf(asn1::kContextSpecific, true, 2, &found);
  if (!e.ok()) return SA::kUnknown;
  if (found) {
    auto i = asn1::ParseExpect(e->content, asn1::kTagInteger);
    if (!i.ok()) return SA::kUnknown;
    auto v = asn1::ParseInt64(i->content);
    if (!v.ok()) return SA::kUnknown;
    salt = *v;
  }
  // The empty tests must come before the dereferences. With SHA-384 both hashes must be SHA-384
  // and the salt 48; an absent salt stays 20, which suits SHA-1 alone, and that is refused below.
  if (!hash || !mgf_hash || *hash != *mgf_hash ||
      salt != static_cast<int64_t>(keys::HashSize(*hash)))
    return SA::kUnknown;
  switch (*hash) {
    case keys::Hash::kSHA256:
      return SA::kSHA256WithRSAPSS;
    case keys::Hash::kSHA384:
      return SA::kSHA384WithRSAPSS;
    case keys::Hash::kSHA512:
      return SA::kSHA512WithRSAPSS;
    default:
      return SA::kUnknown;
  }
}

}  // namespace klev::x509
