// PKCS#11 objects: certificates, public and private keys with their
// attributes, template matching and signing through keys::Signer.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "crypto/x509/asn1.h"
#include "crypto/x509/x509.h"
#include "p11kit/p11kit.h"
#include "p11kit/wire.h"

namespace klev::p11kit {

namespace asn1 = x509::asn1;

// ---- attributes -------------------------------------------------------------

Bytes attribute::value() const {
  // An alternative that no branch below names, the valueless one included, leaves this empty. The
  // result is the encoded form that matches() compares, not the content as it sits in v.
  Bytes out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, uint8_t>) {
          out.push_back(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Eight bytes, most significant first, whatever the number's size: 3 becomes 00 00 00 00
          // 00 00 00 03.
          for (int i = 7; i >= 0; --i) out.push_back(uint8_t(x >> (8 * i)));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // The wire buffer encodes byte strings, so compare this result with another value()
          // result. Code that needs the plain content takes std::get<Bytes>(v) instead.
          buffer b;
          b.addByteArray(x);
          out = b.bytes();
        } else if constexpr (std::is_same_v<T, x509::Time>) {
          // The buffer writes a date as eight ASCII digits, year first: 5 March 2024 becomes
          // 20240305.
          buffer b;
          b.addDate(x);
          out = b.bytes();
        }
      },
      v);
  return out;
}

// The cases are positions in the variant's list of alternatives. Reordering or inserting an
// alternative there still compiles but changes the lengths given here, so change both together.
size_t attribute::valueLength() const {
  switch (v.index()) {
    case 1: return 1;
    case 2: return 8;
    case 4: return 8;
    // Counts the content itself, not its encoding by value(). An empty byte string gives 0 just as
    // a valueless attribute does, so the length cannot tell the two apart; hasValue() can.
    case 5: return std::get<Bytes>(v).size();
    default: return 0;
  }
}

// The cast picks the one-byte alternative of the variant, and value() then yields a single byte, 1
// or 0.
attribute boolAttribute(uint32_t typ, bool v) { return {typ, uint8_t(v ? 1 : 0)}; }
attribute ulongAttribute(uint32_t typ, uint64_t v) { return {typ, v}; }
// Copies the bytes, so the span has to stay valid only for the call.
attribute bytesAttribute(uint32_t typ, std::span<const uint8_t> v) {
  return {typ, Bytes(v.begin(), v.end())};
}
attribute dateAttribute(uint32_t typ, x509::Time t) { return {typ, t}; }
// The empty braces select the variant's first alternative: the attribute is present and find()
// returns it, but hasValue() is false.
attribute emptyAttribute(uint32_t typ) { return {typ, {}}; }

namespace {

// ---- keys -------------------------------------------------------------------

std::string KeyTypeName(const keys::PublicKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kRSA: return "RSA public key";
    case keys::KeyType::kECDSA: return "ECDSA public key";
    case keys::KeyType::kEd25519: return "Ed25519 public key";
    case keys::KeyType::kX25519: return "X25519 public key";
    // Leaves the switch so that the line after it can tell a key of an unlisted type from no key
    // at all.
    case keys::KeyType::kUnknown: break;
  }
  return key ? "unknown public key" : "no public key";
}

// An object identifier and the width of one coordinate. The array has room for seven arcs and
// shorter identifiers leave zeros behind, so arcCount has to limit what is encoded: P-224 uses 5
// of its 7 places.
struct Curve {
  std::string_view name;
  std::array<int64_t, 7> arcs;
  size_t arcCount;
  size_t fieldBytes;
};

// fieldBytes is the field's bit length rounded up to bytes: P-521 needs (521 + 7) / 8 = 66. A
// curve without a row here is refused by newKeyObject.
constexpr Curve kCurves[] = {
    {"P-224", {1, 3, 132, 0, 33}, 5, 28},
    {"P-256", {1, 2, 840, 10045, 3, 1, 7}, 7, 32},
    {"P-384", {1, 3, 132, 0, 34}, 5, 48},
    {"P-521", {1, 3, 132, 0, 35}, 5, 66},
};

const Curve* FindCurve(const keys::PublicKey& key) {
  // The key may name P-224 by its other name, secp224r1, while the table holds one name for each
  // curve. The pointer returned is into the static table and is not to be freed; null means that
  // the curve is not supported.
  std::string name = key.Curve();
  if (name == "secp224r1") name = "P-224";
  for (const Curve& c : kCurves)
    if (c.name == name) return &c;
  return nullptr;
}

struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;

base::Result<BNPtr> KeyNumber(const keys::PublicKey& key, const char* param) {
  // Has to start as null: OpenSSL then allocates the number, and the caller owns it. BNPtr takes
  // it over at the end.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), param, &bn) != 1 || !bn)
    return base::Errorf("reading %s of the key: %s", param, keys::OpenSSLError());
  return BNPtr(bn);
}

// Big-endian without leading zeros, so the length follows the value: 65537 becomes 01 00 01, and
// zero becomes an empty string. Where a fixed width is needed, as for curve points, BN_bn2binpad
// is used instead.
Bytes Magnitude(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Builds the attribute list for either half of a key pair from the public key alone. With priv
// set, the secret components are listed but carry no value, so no private material passes through
// here. The order of the pushes is the order in which the object lists its attributes, and the
// tests compare it.
base::Result<std::vector<attribute>> newKeyObject(const keys::PublicKey& pub, bool priv) {
  std::vector<attribute> a;
  a.push_back(ulongAttribute(CKA_CLASS, priv ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY));
  a.push_back(boolAttribute(CKA_VERIFY_RECOVER, false));
  a.push_back(boolAttribute(CKA_WRAP, false));
  a.push_back(boolAttribute(CKA_DERIVE, false));
  a.push_back(boolAttribute(CKA_VERIFY, !priv));
  a.push_back(boolAttribute(CKA_LOCAL, false));
  if (priv) {
    // These are fixed statements about a private key; the signer behind it is not asked for them.
    a.push_back(boolAttribute(CKA_TOKEN, true));
    a.push_back(boolAttribute(CKA_SENSITIVE, true));
    a.push_back(boolAttribute(CKA_ALWAYS_SENSITIVE, true));
    a.push_back(boolAttribute(CKA_EXTRACTABLE, false));
    a.push_back(boolAttribute(CKA_NEVER_EXTRACTABLE, true));
    a.push_back(boolAttribute(CKA_ALWAYS_AUTHENTICATE, false));
    a.push_back(boolAttribute(CKA_SIGN, true));
    a.push_back(boolAttribute(CKA_SIGN_RECOVER, false));
    a.push_back(boolAttribute(CKA_UNWRAP, false));
  }
  switch (pub.Type()) {
    case keys::KeyType::kECDSA: {
      const Curve* curve = FindCurve(pub);
      if (!curve) return base::Errorf("unsupported ecdsa curve: %v", pub.Curve());
      // The explicit count keeps the unused zero arcs of the table out of the identifier.
      auto oid = asn1::ObjectIdentifier({curve->arcs.data(), curve->arcCount});
      if (!oid.ok()) return base::Errorf("encoding ecdsa curve: %v", oid.error());
      a.push_back(ulongAttribute(CKA_KEY_TYPE, CKK_EC));
      // The parameter is the curve's identifier in DER, tag and length included: for P-256 it is
      // 06 08 2A 86 48 CE 3D 03 01 07.
      a.push_back(bytesAttribute(CKA_ECDSA_PARAMS, *oid));
      if (priv) {
        a.push_back(boolAttribute(CKA_DECRYPT, false));
        // Present without a value: a template asking for a valueless CKA_VALUE matches a private
        // key but not a public one, which has no such attribute.
        a.push_back(emptyAttribute(CKA_VALUE));
        break;
      }
      a.push_back(boolAttribute(CKA_ENCRYPT, false));
      auto x = KeyNumber(pub, OSSL_PKEY_PARAM_EC_PUB_X);
      auto y = KeyNumber(pub, OSSL_PKEY_PARAM_EC_PUB_Y);
      if (!x.ok()) return base::Errorf("encoding ecdsa point: %w", x.error());
      if (!y.ok()) return base::Errorf("encoding ecdsa point: %w", y.error());
      // Uncompressed form: the byte 04, then X and Y at full field width. That makes 1 + 2 * 32 =
      // 65 bytes for P-256 and 133 for P-521.
      Bytes point(1 + 2 * curve->fieldBytes);
      point[0] = 0x04;
      int fb = static_cast<int>(curve->fieldBytes);
      // Pads on the left, so a coordinate with a zero top byte keeps its place and Y still starts
      // at 1 + fb. A number wider than the field returns -1 and ends up in the error below.
      if (BN_bn2binpad(x->get(), point.data() + 1, fb) != fb ||
          BN_bn2binpad(y->get(), point.data() + 1 + fb, fb) != fb)
        return base::Errorf("encoding ecdsa point: %w", base::New("coordinate out of range"));
      // The point is wrapped in a DER OCTET STRING, so the attribute is longer than the point: 04
      // 41 and 65 bytes for P-256, 04 81 85 and 133 bytes for P-521.
      a.push_back(bytesAttribute(CKA_EC_POINT, asn1::OctetString(point)));
      break;
    }
    case keys::KeyType::kRSA: {
      KLEV_ASSIGN_OR_RETURN(BNPtr n, KeyNumber(pub, OSSL_PKEY_PARAM_RSA_N));
      KLEV_ASSIGN_OR_RETURN(BNPtr e, KeyNumber(pub, OSSL_PKEY_PARAM_RSA_E));
      // Rounds the modulus length up to whole bytes before turning it back into bits: for 2047
      // bits, (2047 + 7) / 8 is 256, and 256 * 8 gives 2048.
      uint64_t bits = (static_cast<uint64_t>(BN_num_bits(n.get())) + 7) / 8 * 8;
      a.push_back(ulongAttribute(CKA_KEY_TYPE, CKK_RSA));
      a.push_back(bytesAttribute(CKA_MODULUS, Magnitude(n.get())));
      a.push_back(ulongAttribute(CKA_MODULUS_BITS, bits));
      a.push_back(bytesAttribute(CKA_PUBLIC_EXPONENT, Magnitude(e.get())));
      if (!priv) {
        a.push_back(boolAttribute(CKA_ENCRYPT, true));
        break;
      }
      a.push_back(boolAttribute(CKA_DECRYPT, true));
      // Named so that a client finds the attributes of an RSA private key, but valueless: the key
      // stays behind its Signer.
      for (uint32_t t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                         CKA_EXPONENT_2, CKA_COEFFICIENT})
        a.push_back(emptyAttribute(t));
      break;
    }
    default:
      // Ed25519 and X25519 keys end here along with unknown ones, so no object is ever made for
      // them.
      return base::Errorf("unsupported public key type %s", KeyTypeName(pub));
  }
  return a;
}

// The DER INTEGER of a certificate's serial number.
base::Result<Bytes> SerialNumberDER(const x509::Certificate& cert) {
  // The serial number is a pointer and may be null. Both callers read the serial before they build
  // or change an object, so this error leaves nothing half done.
  if (!cert.SerialNumber) return base::New("x509: certificate has no serial number");
  Bytes content = cert.SerialNumber->TwosComplement();
  // A DER INTEGER has at least one content byte, so an empty result becomes a single zero, encoded
  // as 02 01 00.
  if (content.empty()) content.push_back(0);
  return asn1::IntegerContent(content);
}

Bytes KeyIdentifier(const x509::Certificate& cert) {
  // Absence turns into an empty identifier here, and the callers store it as a CKA_ID that has an
  // empty value.
  return cert.SubjectKeyId ? *cert.SubjectKeyId : Bytes{};
}

// ---- signing --------------------------------------------------------------

// A signer that fails (a transient TPM error, a key store that went away)
// is answered with CKR_FUNCTION_FAILED: p11-kit's client does not reconnect,
// so ending the connection would take the token from the application.
base::Error SignerFailure(const base::Error& cause) {
  // Two errors are wrapped: the code lets Pkcs11Code find the answer for the client, and the cause
  // stays reachable. The text names only the cause, as in "signing failed: tpm: device busy".
  return base::MakeError<base::WrapError>(base::Sprintf("signing failed: %v", cause),
                                          std::vector<base::Error>{
                                              Pkcs11Error(CKR_FUNCTION_FAILED), cause});
}

bool NoParameters(const mechanism& m) {
  // False as well when the mechanism holds PSS parameters, since the variant then has no Bytes to
  // look at.
  const Bytes* b = std::get_if<Bytes>(&m.params);
  return b && b->empty();
}

// Reads one positive INTEGER of an ECDSA-Sig-Value as its magnitude.
base::Result<Bytes> SignatureInteger(asn1::Reader& r) {
  KLEV_ASSIGN_OR_RETURN(asn1::Element e, r.Next());
  if (!e.IsUniversal(asn1::kTagInteger) || e.constructed)
    return base::New("asn1: ECDSA signature value is not an INTEGER");
  // Has to stay ahead of the next line, which reads the first content byte and relies on there
  // being one.
  KLEV_TRY(asn1::CheckInteger(e.content));
  if (e.content[0] & 0x80) return base::New("asn1: negative ECDSA signature value");
  // Drops the sign byte that DER puts before a set top bit: 00 9C 01 becomes 9C 01. signECDSA pads
  // to a fixed width again, and BitLen needs the first byte to be nonzero.
  std::span<const uint8_t> c = e.content;
  while (!c.empty() && c[0] == 0) c = c.subspan(1);
  return Bytes(c.begin(), c.end());
}

// Expects a magnitude without leading zeros. For 01 FF the lower byte gives 8 bits and the top
// byte one more, 9 in all.
size_t BitLen(const Bytes& magnitude) {
  if (magnitude.empty()) return 0;
  size_t bits = (magnitude.size() - 1) * 8;
  for (uint8_t top = magnitude[0]; top; top >>= 1) ++bits;
  return bits;
}

// A mechanism this server signs with, but for keys of another type: the
// key does not fit the mechanism, rather than the mechanism being unknown.
uint64_t otherKeyTypes(uint64_t mech) {
  // Ask only after the key's own mechanisms have been ruled out, as supports() does; the function
  // does not know which key is meant.
  return mech == CKM_ECDSA || mech == CKM_RSA_PKCS || mech == CKM_RSA_PKCS_PSS
             ? CKR_KEY_TYPE_INCONSISTENT
             : CKR_MECHANISM_INVALID;
}

// CKM_ECDSA's input is an integer of any length, read as ECDSA reads a
// digest: the leftmost bits, as many as the curve's order has. A signer
// that takes only digest sizes (a TPM) gets it in the curve's size: a
// shorter one left-padded with zeros (never past the order's bit length,
// so that its value stays), a longer one cut to the bytes those bits span.
Bytes ecdsaInput(std::span<const uint8_t> data, int orderBits) {
  // The two sizes differ only when the order's bit length is not a multiple of 8. For 256 bits
  // both are 32; for 521 bits keep is 66 and pad is 65. Padding to 66 bytes would make 528 bits,
  // and reading the leftmost 521 would drop the lowest 7.
  const size_t keep = (static_cast<size_t>(orderBits) + 7) / 8;
  const size_t pad = static_cast<size_t>(orderBits) / 8;
  if (data.size() > keep) return Bytes(data.begin(), data.begin() + keep);
  // Taking the maximum first keeps the unsigned subtraction from wrapping. On P-521, 1 byte gets
  // 64 zeros in front, while 66 bytes get none and pass unchanged.
  Bytes out(std::max(pad, data.size()) - data.size(), 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

base::Result<Bytes> signECDSA(keys::Signer& signer, const mechanism& m,
                              std::span<const uint8_t> data) {
  if (!NoParameters(m))
    return base::Errorf("CKM_ECDSA does not take any parameters: %w",
                        Pkcs11Error(CKR_ARGUMENTS_BAD));
  // The client hashed already: the signer signs the digest as it is.
  keys::PublicKey key = signer.Public();
  // Fitting the input needs the bit length of a curve's order, so it is done for ECDSA keys alone;
  // key.Bits() is used as that length.
  const Bytes input = key.Type() == keys::KeyType::kECDSA ? ecdsaInput(data, key.Bits())
                                                           : Bytes(data.begin(), data.end());
  auto der = signer.Sign(input, {.hash = keys::Hash::kNone});
  if (!der.ok()) return SignerFailure(der.error());
  // The signer answers with a DER SEQUENCE of r and s, while PKCS#11 wants the two side by side at
  // fixed width. An answer that does not parse counts as a failure of the signer, not as bad input
  // from the client.
  auto seq = asn1::ParseExpect(*der, asn1::kTagSequence);
  if (!seq.ok()) return SignerFailure(seq.error());
  asn1::Reader r(seq->content);
  auto rv = SignatureInteger(r);
  if (!rv.ok()) return SignerFailure(rv.error());
  auto sv = SignatureInteger(r);
  if (!sv.ok()) return SignerFailure(sv.error());
  if (!r.Empty()) return SignerFailure(base::New("asn1: trailing data after ECDSA signature"));
  keys::PublicKey pub = signer.Public();
  if (pub.Type() != keys::KeyType::kECDSA)
    return base::Errorf("expected ecdsa public key, got %s", KeyTypeName(pub));
  // Width of each half: 32 bytes for 256 bits and 66 for 521, which makes signatures of 64 and 132
  // bytes.
  size_t n = (static_cast<size_t>(pub.Bits()) + 7) / 8;
  // Also guards the copies below: at most 8 * n bits means at most n bytes, so the offsets n -
  // size and 2 * n - size cannot wrap around.
  if (BitLen(*rv) > 8 * n)
    return base::Errorf("value R is too large, expected %d bits got %d", 8 * n, BitLen(*rv));
  if (BitLen(*sv) > 8 * n)
    return base::Errorf("value S is too large, expected %d bits got %d", 8 * n, BitLen(*sv));
  Bytes out(2 * n, 0);
  // Right-aligns each number in its zeroed half. On P-256 a 31-byte r starts at offset 1 and
  // leaves byte 0 as zero; a 32-byte s starts at offset 64 - 32 = 32.
  std::memcpy(out.data() + n - rv->size(), rv->data(), rv->size());
  std::memcpy(out.data() + 2 * n - sv->size(), sv->data(), sv->size());
  return out;
}

// The array length fits prefixes of exactly 19 bytes, which the four hashes listed share. A hash
// with a prefix of another length needs a different type here and in the comparison in
// signRSAPKCS.
struct DigestInfoPrefix {
  keys::Hash hash;
  std::array<uint8_t, 19> prefix;
};

// The DER that PKCS #1 v1.5 puts before a digest (RFC 8017, 9.2, note 1).
constexpr DigestInfoPrefix kDigestInfoPrefixes[] = {
    {keys::Hash::kSHA224, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c}},
    {keys::Hash::kSHA256, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {keys::Hash::kSHA384, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {keys::Hash::kSHA512, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
};

// The mechanism does not name the hash, so it is recognized from the DER at the start of the data.
// A SHA-256 input has 19 + 32 = 51 bytes; the first 19 select the hash, and the other 32 go to the
// signer.
base::Result<Bytes> signRSAPKCS(keys::Signer& signer, const mechanism& m,
                                std::span<const uint8_t> data) {
  if (!NoParameters(m))
    return base::Errorf("CKM_RSA_PKCS does not take any parameters: %w",
                        Pkcs11Error(CKR_ARGUMENTS_BAD));
  for (const DigestInfoPrefix& p : kDigestInfoPrefixes) {
    // The size is compared first so that memcmp does not read past the end of short or empty data.
    if (data.size() < p.prefix.size() ||
        std::memcmp(data.data(), p.prefix.data(), p.prefix.size()) != 0)
      continue;
    // The signer puts the same DigestInfo back in front of the digest.
    auto sig = signer.Sign(data.subspan(p.prefix.size()), {.hash = p.hash, .pss = false});
    // A key that cannot sign this hash (a TPM's, for SHA-224) refuses the
    // data, as for a hash not offered at all; the signature did not fail.
    if (!sig.ok() && base::Is(sig.error(), keys::ErrUnsupportedHash))
      return base::Errorf("%s digests cannot be signed with this key: %w", keys::HashName(p.hash),
                          Pkcs11Error(CKR_ARGUMENTS_BAD));
    // Comes after the test for ErrUnsupportedHash, which would otherwise be reported as
    // CKR_FUNCTION_FAILED too.
    if (!sig.ok()) return SignerFailure(sig.error());
    return std::move(sig).value();
  }
  // A bare digest without its DigestInfo ends here, as does a DigestInfo for a hash outside the
  // table.
  return base::Errorf("unrecognized hash data: %w", Pkcs11Error(CKR_ARGUMENTS_BAD));
}

base::Result<Bytes> signRSAPKCSPSS(keys::Signer& signer, const mechanism& m,
                                   std::span<const uint8_t> data) {
  const rsaPKCSPSSParams* p = std::get_if<rsaPKCSPSSParams>(&m.params);
  // Carries no PKCS#11 code, unlike the other refusals in this function; Pkcs11Code finds none in
  // it.
  if (!p) return base::New("expected PSS params, got byte string");
  keys::Hash hash;
  uint64_t mgf;
  // Each accepted hash is paired with the one MGF that goes with it. The signer gets a single hash
  // in its options, so a request that mixes two could not be passed on.
  switch (p->hashAlg) {
    case CKM_SHA256: hash = keys::Hash::kSHA256, mgf = CKG_MGF1_SHA256; break;
    case CKM_SHA384: hash = keys::Hash::kSHA384, mgf = CKG_MGF1_SHA384; break;
    case CKM_SHA512: hash = keys::Hash::kSHA512, mgf = CKG_MGF1_SHA512; break;
    default:
      return base::Errorf("unsupported hash algorithm 0x%08x: %w", p->hashAlg,
                          Pkcs11Error(CKR_MECHANISM_PARAM_INVALID));
  }
  if (p->mgf != mgf)
    return base::Errorf("provided mgf 0x%08x doesn't match provided hash %s: %w", p->mgf,
                        keys::HashName(hash), Pkcs11Error(CKR_MECHANISM_PARAM_INVALID));
  // PKCS#11's sLen is the exact salt length; the signer options read 0 as
  // "as long as possible", so an empty salt has a value of its own.
  const uint64_t hashLen = keys::HashSize(hash);
  const int modBits = signer.Public().Bits();
  // The encoded message is one bit shorter than the modulus, rounded up to bytes: 256 for a
  // 2048-bit key. With SHA-256 that leaves 256 - 32 - 2 = 222 bytes of salt. The conditions on
  // both lines keep the unsigned subtractions from wrapping.
  const uint64_t emLen = modBits > 1 ? (static_cast<uint64_t>(modBits) - 1 + 7) / 8 : 0;
  const uint64_t maxSalt = emLen > hashLen + 2 ? emLen - hashLen - 2 : 0;
  // The client chooses this 64-bit number. Refusing large ones here also keeps the cast to int
  // below from cutting it off.
  if (p->saltLen > maxSalt)
    return base::Errorf("salt length %d is too long for a %d-bit key with %s: %w", p->saltLen,
                        modBits, keys::HashName(hash), Pkcs11Error(CKR_MECHANISM_PARAM_INVALID));
  // With SHA-256, 0 and 32 map to the named constants, and 20 is passed as the number 20.
  int salt = p->saltLen == 0         ? keys::kPSSSaltLengthZero
             : p->saltLen == hashLen ? keys::kPSSSaltLengthEqualsHash
                                     : static_cast<int>(p->saltLen);
  auto sig = signer.Sign(data, {.hash = hash, .pss = true, .salt_length = salt});
  if (!sig.ok()) return SignerFailure(sig.error());
  return std::move(sig).value();
}

}  // namespace

// ---- objects ----------------------------------------------------------------

Object::Object() : d_(std::make_shared<const Data>()) {}

// Every setter goes through this copy, because Data may be shared with other copies of the object,
// which must not see the change. Use the reference only within the setter: once the object is
// copied again, writing through it would reach both. Pointers obtained from find() before the call
// may dangle after it.
Object::Data& Object::mutableData() {
  auto copy = std::make_shared<Data>(*d_);
  Data& ref = *copy;
  d_ = std::move(copy);
  return ref;
}

// Returns the first attribute of the type, so with duplicates the earliest one counts. The pointer
// is into the shared Data and must not outlive it.
const attribute* Object::find(uint32_t typ) const {
  for (const attribute& a : d_->attributes)
    if (a.typ == typ) return &a;
  return nullptr;
}

void Object::SetID(uint64_t id) { mutableData().id = id; }

void Object::SetLabel(std::string_view label) {
  // Appends without looking for an earlier label. After two calls both are listed, but find() and
  // matches() see the first.
  mutableData().attributes.push_back(bytesAttribute(
      CKA_LABEL, {reinterpret_cast<const uint8_t*>(label.data()), label.size()}));
}

// Replaces an existing CKA_ID in place, unlike SetLabel, so repeated calls leave one attribute
// with the latest value.
void Object::SetKeyIdentifier(std::span<const uint8_t> id) {
  Data& d = mutableData();
  for (attribute& a : d.attributes) {
    if (a.typ == CKA_ID) {
      a.v = Bytes(id.begin(), id.end());
      return;
    }
  }
  d.attributes.push_back(bytesAttribute(CKA_ID, id));
}

base::Error Object::SetCertificate(const x509::Certificate& cert) {
  if (!d_->pub && !d_->priv)
    return base::New("SetCertificate supports only PublicKey and PrivateKey object");
  // Fetched before mutableData(), so a certificate without a serial number leaves the object
  // unchanged.
  KLEV_ASSIGN_OR_RETURN(Bytes serial, SerialNumberDER(cert));
  Data& d = mutableData();
  // Appended, so the order of calls matters: SetKeyIdentifier called afterwards overwrites this
  // value, while a CKA_ID set earlier stays in front of it.
  d.attributes.push_back(bytesAttribute(CKA_ID, KeyIdentifier(cert)));
  d.attributes.push_back(bytesAttribute(CKA_SUBJECT, cert.RawSubject));
  d.attributes.push_back(bytesAttribute(CKA_SERIAL_NUMBER, serial));
  d.attributes.push_back(bytesAttribute(CKA_PUBLIC_KEY_INFO, cert.RawSubjectPublicKeyInfo));
  return {};
}

bool Object::matches(const attribute& tmpl) const {
  // A type the object does not have never matches, even if the template is valueless. Otherwise
  // the encoded bytes decide, not which variant alternative holds them.
  const attribute* a = find(tmpl.typ);
  if (!a) return false;
  return a->value() == tmpl.value();
}

// An empty error means yes. Only the mechanism's type is checked; its parameters are looked at in
// sign().
base::Error Object::supports(const mechanism& m) const {
  if (!d_->priv)
    return base::Errorf("object is not a private key: %w", Pkcs11Error(CKR_MECHANISM_INVALID));
  keys::PublicKey pub = d_->priv->Public();
  switch (pub.Type()) {
    case keys::KeyType::kECDSA:
      if (m.typ == CKM_ECDSA) return {};
      return base::Errorf("ECDSA key doesn't support mechanism 0x%08x: %w", m.typ,
                          Pkcs11Error(otherKeyTypes(m.typ)));
    case keys::KeyType::kRSA:
      if (m.typ == CKM_RSA_PKCS || m.typ == CKM_RSA_PKCS_PSS) return {};
      return base::Errorf("RSA key doesn't support mechanism 0x%08x: %w", m.typ,
                          Pkcs11Error(otherKeyTypes(m.typ)));
    default:
      return base::Errorf("private key is neither RSA or ECDSA: %s", KeyTypeName(pub));
  }
}

base::Result<Bytes> Object::sign(const mechanism& m, std::span<const uint8_t> data) const {
  if (!d_->priv)
    return base::Errorf("object isn't a private key: %w", Pkcs11Error(CKR_KEY_HANDLE_INVALID));
  // The mechanism alone picks the function. supports() is not called here, so a caller that wants
  // CKR_KEY_TYPE_INCONSISTENT for a mismatched key has to ask it first.
  switch (m.typ) {
    case CKM_RSA_PKCS: return signRSAPKCS(*d_->priv, m, data);
    case CKM_RSA_PKCS_PSS: return signRSAPKCSPSS(*d_->priv, m, data);
    case CKM_ECDSA: return signECDSA(*d_->priv, m, data);
    default: return Pkcs11Error(CKR_MECHANISM_INVALID);
  }
}

base::Result<uint64_t> newObjectID() {
  // 2^64 - 1 is never drawn; redrawing it keeps the rest uniform.
  for (;;) {
    uint8_t b[8];
    if (RAND_bytes(b, sizeof b) != 1)
      return base::Errorf("reading random object id: %s", keys::OpenSSLError());
    uint64_t v = 0;
    // Folds the bytes in with the first as the most significant; the shift binds tighter than the
    // or.
    for (uint8_t x : b) v = v << 8 | x;
    if (v != UINT64_MAX) return v;
  }
}

base::Result<Object> NewX509CertificateObject(const x509::Certificate& cert) {
  KLEV_ASSIGN_OR_RETURN(uint64_t id, newObjectID());
  KLEV_ASSIGN_OR_RETURN(Bytes serial, SerialNumberDER(cert));
  // Neither pub nor priv is set, which is why SetCertificate, supports() and sign() all refuse a
  // certificate object.
  auto d = std::make_shared<Object::Data>();
  d->id = id;
  d->attributes = {
      boolAttribute(CKA_TOKEN, true),
      ulongAttribute(CKA_CLASS, CKO_CERTIFICATE),
      ulongAttribute(CKA_CERTIFICATE_TYPE, CKC_X_509),
      bytesAttribute(CKA_SUBJECT, cert.RawSubject),
      bytesAttribute(CKA_ISSUER, cert.RawIssuer),
      bytesAttribute(CKA_VALUE, cert.Raw),
      // A certificate without a subject key identifier carries an empty
      // CKA_ID: p11-kit's client hands an application a length of -1 for a
      // valueless one.
      bytesAttribute(CKA_ID, KeyIdentifier(cert)),
      bytesAttribute(CKA_SERIAL_NUMBER, serial),
      dateAttribute(CKA_START_DATE, cert.NotBefore),
      dateAttribute(CKA_END_DATE, cert.NotAfter),
      bytesAttribute(CKA_PUBLIC_KEY_INFO, cert.RawSubjectPublicKeyInfo),
  };
  Object o;
  o.d_ = std::move(d);
  return o;
}

base::Result<Object> NewPublicKeyObject(const keys::PublicKey& pub) {
  KLEV_ASSIGN_OR_RETURN(uint64_t id, newObjectID());
  KLEV_ASSIGN_OR_RETURN(std::vector<attribute> attrs, newKeyObject(pub, false));
  auto d = std::make_shared<Object::Data>();
  d->id = id;
  d->attributes = std::move(attrs);
  // Marks the object as a public key: SetCertificate accepts it, while sign() still answers
  // CKR_KEY_HANDLE_INVALID because priv is null.
  d->pub = pub;
  Object o;
  o.d_ = std::move(d);
  return o;
}

base::Result<Object> NewPrivateKeyObject(std::shared_ptr<keys::Signer> priv) {
  // Must precede newKeyObject, whose argument already calls Public() through the pointer.
  if (!priv)
    return base::New("private key does not implement the signing interface: no key");
  KLEV_ASSIGN_OR_RETURN(uint64_t id, newObjectID());
  KLEV_ASSIGN_OR_RETURN(std::vector<attribute> attrs, newKeyObject(priv->Public(), true));
  auto d = std::make_shared<Object::Data>();
  d->id = id;
  d->attributes = std::move(attrs);
  // Moved only now because the attributes above still needed the signer. Data is shared between
  // copies of the object, so they all sign through this one Signer.
  d->priv = std::move(priv);
  Object o;
  o.d_ = std::move(d);
  return o;
}

}  // namespace klev::p11kit
