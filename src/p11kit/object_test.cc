/*
 * Checks how key and certificate objects list and encode their attributes, how setters and
 * template matching behave, and what signing returns or refuses. Keys are generated for each test,
 * and signatures are verified with the matching public key rather than compared with stored bytes.
 * Small Signer classes stand between an object and a software key to record input sizes or to fail
 * on purpose. Refusals are checked both by message and by the PKCS#11 code found in the error,
 * since the client is answered with the code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "crypto/x509/asn1.h"
#include "p11kit/p11kit.h"
#include "p11kit/testing.h"
#include "p11kit/wire.h"

namespace klev::p11kit {
namespace object_test {
namespace {

namespace asn1 = x509::asn1;

// Returned as a shared pointer because a test hands the key to an object as its Signer and also
// keeps it to verify the signatures.
std::shared_ptr<keys::PrivateKey> Key(std::string_view kind) {
  auto k = testing::GenerateKey(kind);
  EXPECT_TRUE(k.ok()) << k.error().Message();
  return *k;
}

// Keeps the object's own order and any duplicates, so comparing with a list checks the order of
// the attributes too.
std::vector<uint32_t> Types(const Object& o) {
  std::vector<uint32_t> out;
  for (const attribute& a : o.attributes()) out.push_back(a.typ);
  return out;
}

// Gives the encoded form, in which byte strings have passed through the wire buffer; tests that
// want the plain content use std::get<Bytes> on v. A missing attribute fails the test by name and
// yields empty bytes, so the test can go on.
Bytes Value(const Object& o, uint32_t typ) {
  const attribute* a = o.find(typ);
  EXPECT_NE(a, nullptr) << attributeTypeString(typ);
  return a ? a->value() : Bytes{};
}

// Expected values come from the same encoder that attribute::value() uses. A comparison therefore
// checks the content of an attribute, not the wire format itself.
Bytes ByteString(std::initializer_list<uint8_t> b) {
  buffer out;
  out.addByteArray(Bytes(b));
  return out.bytes();
}

// The empty Bytes is what "no parameters" looks like to the ECDSA and PKCS #1 v1.5 mechanisms.
// Given to PSS, it counts as missing parameters.
mechanism Mech(uint64_t typ) { return {typ, Bytes{}}; }
mechanism PSS(uint64_t hash, uint64_t mgf, uint64_t salt) {
  return {CKM_RSA_PKCS_PSS, rsaPKCSPSSParams{hash, mgf, salt}};
}

// The six attributes shared with public keys come first, then the nine that private keys add. The
// tests append what belongs to the key type, in the order in which newKeyObject pushes it.
const std::vector<uint32_t> kCommonPrivate = {
    CKA_CLASS,     CKA_VERIFY_RECOVER,   CKA_WRAP,       CKA_DERIVE,
    CKA_VERIFY,    CKA_LOCAL,            CKA_TOKEN,      CKA_SENSITIVE,
    CKA_ALWAYS_SENSITIVE, CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE,
    CKA_SIGN,      CKA_SIGN_RECOVER,     CKA_UNWRAP};

TEST(Objects, ECPrivateKey) {
  auto key = Key("P-256");
  auto o = NewPrivateKeyObject(key);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  std::vector<uint32_t> want = kCommonPrivate;
  // CKA_EC_POINT and CKA_ENCRYPT are absent from this list: the private half of an EC key gets
  // neither.
  want.insert(want.end(), {CKA_KEY_TYPE, CKA_ECDSA_PARAMS, CKA_DECRYPT, CKA_VALUE});
  EXPECT_EQ(Types(*o), want);
  // Both the class of private keys and the key type EC happen to be 3, so this line and the next
  // expect the same eight bytes for different attributes.
  EXPECT_EQ(Value(*o, CKA_CLASS), Bytes({0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(Value(*o, CKA_KEY_TYPE), Bytes({0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(Value(*o, CKA_ECDSA_PARAMS),
            ByteString({0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}));
  EXPECT_EQ(Value(*o, CKA_SIGN), Bytes{1});
  EXPECT_EQ(Value(*o, CKA_VERIFY), Bytes{0});
  // The attribute exists, or find() would return null, but it gives nothing away about the key.
  EXPECT_FALSE(o->find(CKA_VALUE)->hasValue());
}

TEST(Objects, ECPublicKeysOnEveryCurve) {
  struct Case {
    std::string curve;
    Bytes params;
    // One byte for the form and two coordinates: 1 + 2 * 28 = 57 for P-224, up to 1 + 2 * 66 = 133
    // for P-521.
    size_t pointLen;
    // The OCTET STRING's tag and length followed by the point's first byte, 04. P-521 needs the
    // two-byte length 81 85, since 133 no longer fits the short form, which ends at 127.
    Bytes pointHeader;
  };
  Case cases[] = {
      {"P-224", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 57, {0x04, 0x39, 0x04}},
      {"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 65, {0x04, 0x41, 0x04}},
      {"P-384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 97, {0x04, 0x61, 0x04}},
      {"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 133, {0x04, 0x81, 0x85, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.curve);
    auto key = Key(c.curve);
    auto o = NewPublicKeyObject(key->Public());
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(Types(*o), (std::vector<uint32_t>{CKA_CLASS, CKA_VERIFY_RECOVER, CKA_WRAP,
                                                 CKA_DERIVE, CKA_VERIFY, CKA_LOCAL, CKA_KEY_TYPE,
                                                 CKA_ECDSA_PARAMS, CKA_ENCRYPT, CKA_EC_POINT}));
    const Bytes& params = std::get<Bytes>(o->find(CKA_ECDSA_PARAMS)->v);
    EXPECT_EQ(params, c.params);
    const Bytes& point = std::get<Bytes>(o->find(CKA_EC_POINT)->v);
    // The 04 of the point is counted both in the header and in pointLen, hence the minus one: 3 -
    // 1 + 65 = 67 for P-256 and 4 - 1 + 133 = 136 for P-521.
    ASSERT_EQ(point.size(), c.pointHeader.size() - 1 + c.pointLen);
    EXPECT_TRUE(std::equal(c.pointHeader.begin(), c.pointHeader.end(), point.begin()));
    // The point is the key's own: its SubjectPublicKeyInfo ends with it.
    auto spki = key->Public().MarshalPKIX();
    ASSERT_TRUE(spki.ok());
    EXPECT_TRUE(std::equal(point.end() - c.pointLen, point.end(), spki->end() - c.pointLen));
  }
}

TEST(Objects, RSAKeys) {
  // An odd size on purpose: 2047 bits show that CKA_MODULUS_BITS is rounded up to whole bytes,
  // which a 2048-bit key could not show.
  auto key = Key("rsa2047");
  auto pub = NewPublicKeyObject(key->Public());
  auto priv = NewPrivateKeyObject(key);
  ASSERT_TRUE(pub.ok() && priv.ok());
  // 2047 rounded up is 2048, which is 08 00 in the last two of the eight bytes.
  EXPECT_EQ(Value(*pub, CKA_MODULUS_BITS), Bytes({0, 0, 0, 0, 0, 0, 0x08, 0x00}));
  EXPECT_EQ(Value(*pub, CKA_PUBLIC_EXPONENT), ByteString({1, 0, 1}));
  // 2047 bits fill 256 bytes, the first of them with its top bit clear. The next line makes sure
  // that it is a real byte of the modulus and not padding.
  EXPECT_EQ(std::get<Bytes>(pub->find(CKA_MODULUS)->v).size(), 256u);
  EXPECT_NE(std::get<Bytes>(pub->find(CKA_MODULUS)->v)[0], 0);
  EXPECT_EQ(Value(*pub, CKA_ENCRYPT), Bytes{1});
  std::vector<uint32_t> want = kCommonPrivate;
  want.insert(want.end(), {CKA_KEY_TYPE, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT,
                           CKA_DECRYPT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                           CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
  EXPECT_EQ(Types(*priv), want);
  for (uint32_t t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT})
    EXPECT_FALSE(priv->find(t)->hasValue());
}

TEST(Objects, UnsupportedKeys) {
  auto ed = Key("ed25519");
  auto pub = NewPublicKeyObject(ed->Public());
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error().Message(), "unsupported public key type Ed25519 public key");
  EXPECT_FALSE(NewPrivateKeyObject(ed).ok());
  // An ECDSA key like the supported ones, but on a curve outside the table, so the refusal names
  // the curve and not the key type.
  auto k1 = Key("secp256k1");
  auto curve = NewPublicKeyObject(k1->Public());
  ASSERT_FALSE(curve.ok());
  EXPECT_EQ(curve.error().Message(), "unsupported ecdsa curve: secp256k1");
  // A null signer has to come back as an error before anything asks it for its public key.
  EXPECT_FALSE(NewPrivateKeyObject(nullptr).ok());
}

TEST(Objects, Certificates) {
  auto key = Key("P-256");
  auto withSKI = testing::SelfSigned(*key, "with");
  // The last argument leaves out the subject key identifier, which is the case checked further
  // down.
  auto withoutSKI = testing::SelfSigned(*key, "without", false);
  ASSERT_TRUE(withSKI.ok() && withoutSKI.ok());
  auto o = NewX509CertificateObject(*withSKI);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(Types(*o), (std::vector<uint32_t>{CKA_TOKEN, CKA_CLASS, CKA_CERTIFICATE_TYPE,
                                               CKA_SUBJECT, CKA_ISSUER, CKA_VALUE, CKA_ID,
                                               CKA_SERIAL_NUMBER, CKA_START_DATE, CKA_END_DATE,
                                               CKA_PUBLIC_KEY_INFO}));
  EXPECT_EQ(std::get<Bytes>(o->find(CKA_VALUE)->v), withSKI->Raw);
  EXPECT_EQ(std::get<Bytes>(o->find(CKA_ID)->v), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The attribute holds the whole DER INTEGER: tag 02, length 04, then the four bytes of the
  // serial number.
  EXPECT_EQ(std::get<Bytes>(o->find(CKA_SERIAL_NUMBER)->v), Bytes({0x02, 0x04, 0x01, 0x23, 0x45, 0x67}));
  EXPECT_EQ(Value(*o, CKA_START_DATE), Bytes({'2', '0', '2', '4', '0', '3', '0', '5'}));
  EXPECT_EQ(Value(*o, CKA_END_DATE), Bytes({'2', '0', '3', '4', '0', '3', '0', '5'}));

  // No subject key identifier: an empty CKA_ID, present.
  auto bare = NewX509CertificateObject(*withoutSKI);
  ASSERT_TRUE(bare.ok());
  // An empty value and no value are different things: the attribute must report a value, and the
  // next line then expects that value to have no bytes.
  ASSERT_TRUE(bare->find(CKA_ID)->hasValue());
  EXPECT_TRUE(std::get<Bytes>(bare->find(CKA_ID)->v).empty());

  // The private key given the certificate carries the same serial bytes.
  auto priv = NewPrivateKeyObject(key);
  ASSERT_TRUE(priv.ok());
  // Shares its data with priv until SetCertificate replaces priv's. The check on this copy below
  // would fail if a setter wrote into the shared data.
  Object before = *priv;
  // An error converts to true when there is one, so expecting false means that the call succeeded.
  // The tests read Verify and supports() the same way.
  ASSERT_FALSE(priv->SetCertificate(*withSKI));
  EXPECT_EQ(Value(*priv, CKA_SERIAL_NUMBER), Value(*o, CKA_SERIAL_NUMBER));
  EXPECT_EQ(Value(*priv, CKA_SUBJECT), Value(*o, CKA_SUBJECT));
  EXPECT_EQ(Value(*priv, CKA_PUBLIC_KEY_INFO), Value(*o, CKA_PUBLIC_KEY_INFO));
  EXPECT_EQ(before.find(CKA_SERIAL_NUMBER), nullptr) << "copies keep their own attributes";

  // A certificate object holds neither a public nor a private key, and attaching a certificate to
  // it is refused.
  base::Error err = o->SetCertificate(*withSKI);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "SetCertificate supports only PublicKey and PrivateKey object");
}

TEST(Objects, SettersAndMatching) {
  auto key = Key("P-256");
  auto priv = NewPrivateKeyObject(key);
  auto pub = NewPublicKeyObject(key->Public());
  ASSERT_TRUE(priv.ok() && pub.ok());
  // Labels accumulate and the first one is used for matching, so the second call has no effect on
  // matches().
  priv->SetLabel("first");
  priv->SetLabel("second");
  EXPECT_TRUE(priv->matches(bytesAttribute(CKA_LABEL, Bytes{'f', 'i', 'r', 's', 't'})));
  EXPECT_FALSE(priv->matches(bytesAttribute(CKA_LABEL, Bytes{'s', 'e', 'c', 'o', 'n', 'd'})));

  priv->SetKeyIdentifier(Bytes{1});
  priv->SetKeyIdentifier(Bytes{2, 3});
  int ids = 0;
  // Counts the attributes instead of calling find(), which would stop at the first and miss a
  // duplicate. SetKeyIdentifier must have replaced the value, leaving one.
  for (const attribute& a : priv->attributes()) ids += a.typ == CKA_ID;
  EXPECT_EQ(ids, 1);
  EXPECT_TRUE(priv->matches(bytesAttribute(CKA_ID, Bytes{2, 3})));

  attribute privateClass = ulongAttribute(CKA_CLASS, CKO_PRIVATE_KEY);
  EXPECT_TRUE(priv->matches(privateClass));
  EXPECT_FALSE(pub->matches(privateClass));
  // The object has no attribute of this type, so the template's value plays no part.
  EXPECT_FALSE(priv->matches(ulongAttribute(0x9999, 3)));
  EXPECT_TRUE(priv->matches(boolAttribute(CKA_SIGN, true)));
  EXPECT_FALSE(priv->matches(boolAttribute(CKA_SIGN, false)));
  // A valueless template matches a valueless attribute of its type.
  EXPECT_TRUE(priv->matches(emptyAttribute(CKA_VALUE)));
  // A public EC key has no CKA_VALUE at all. A valueless template asks for an attribute that is
  // present, not for one that is missing.
  EXPECT_FALSE(pub->matches(emptyAttribute(CKA_VALUE)));
}

// The way back from sign()'s fixed-width r and s to the DER that Verify takes. The halves are
// equal, so the middle of the input separates them.
Bytes DERSignature(std::span<const uint8_t> raw) {
  size_t n = raw.size() / 2;
  // Makes the shortest positive INTEGER. Leading zeros go as long as the next byte has its top bit
  // clear, so 00 00 7F becomes 7F and 00 80 stays. A first byte with its top bit set gets a zero
  // in front: 80 becomes 00 80. One byte always remains.
  auto integer = [](std::span<const uint8_t> v) {
    Bytes c(v.begin(), v.end());
    while (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) c.erase(c.begin());
    if (c[0] & 0x80) c.insert(c.begin(), 0);
    return asn1::IntegerContent(c);
  };
  return asn1::Sequence({integer(raw.subspan(0, n)), integer(raw.subspan(n))});
}

TEST(Signing, ECDSA) {
  // One 32-byte digest for every curve: it is cut to 28 bytes for P-224, left as it is for P-256,
  // and padded for the two larger curves. Each signature must still verify over these same 32
  // bytes.
  Bytes digest(32, 0x5A);
  for (auto [curve, n] : {std::pair{"P-224", 28}, {"P-256", 32}, {"P-384", 48}, {"P-521", 66}}) {
    SCOPED_TRACE(curve);
    auto key = Key(curve);
    auto o = NewPrivateKeyObject(key);
    ASSERT_TRUE(o.ok());
    ASSERT_FALSE(o->supports(Mech(CKM_ECDSA)));
    auto sig = o->sign(Mech(CKM_ECDSA), digest);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    // Twice the coordinate width, whatever the actual lengths of r and s: 56 bytes for P-224 and
    // 132 for P-521.
    ASSERT_EQ(sig->size(), 2u * n);
    EXPECT_FALSE(key->Public().Verify(digest, DERSignature(*sig), {.hash = keys::Hash::kNone}));
  }
}

// Takes only inputs of the size a TPM would (the curve's, or 64 bytes for
// P-521's SHA-512), signing them with a software key.
class DigestSizeSigner final : public keys::Signer {
 public:
  explicit DigestSizeSigner(std::shared_ptr<keys::PrivateKey> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    // Noted before the key is used, so the last entry belongs to the latest call even if signing
    // fails.
    sizes.push_back(digest.size());
    return key_->Sign(digest, opts);
  }
  std::vector<size_t> sizes;

 private:
  std::shared_ptr<keys::PrivateKey> key_;
};

// CKM_ECDSA's input is an integer of any length: the signer gets it in the
// curve's size (left-padded, or cut to the bytes the order's bits span),
// and the signature verifies over the input as the client gave it.
TEST(Signing, ECDSAInputsOfAnyLength) {
  struct Curve {
    const char* name;
    // Equal wherever the order fills whole bytes. P-521 differs: shorter inputs are padded to 65
    // bytes, 520 bits, while longer ones may keep 66, enough to span all 521 bits.
    size_t shortest, longest;  // what the signer gets
  } curves[] = {{"P-224", 28, 28}, {"P-256", 32, 32}, {"P-384", 48, 48}, {"P-521", 65, 66}};
  for (const Curve& c : curves) {
    auto key = Key(c.name);
    auto signer = std::make_shared<DigestSizeSigner>(key);
    auto o = NewPrivateKeyObject(signer);
    ASSERT_TRUE(o.ok());
    // Lengths below, at and above the size of each curve, with 65 and 66 on either side of the
    // P-521 boundary.
    for (size_t n : {1, 20, 28, 32, 48, 64, 65, 66, 80}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n));
      Bytes input(n);
      // Runs from F0 down to A1 for the longest input, so neighboring bytes differ and none is
      // zero. A cut at the wrong end or a misplaced pad would change the number, and verification
      // would fail.
      for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(0xF0 - i);
      auto sig = o->sign(Mech(CKM_ECDSA), input);
      ASSERT_TRUE(sig.ok()) << sig.error().Message();
      EXPECT_FALSE(key->Public().Verify(input, DERSignature(*sig), {.hash = keys::Hash::kNone}));
      // For P-256, 20 bytes arrive as 32 and 80 also as 32. For P-521, 48 become 65, 66 stay 66,
      // and 80 are cut to 66.
      EXPECT_EQ(signer->sizes.back(), std::clamp(n, c.shortest, c.longest));
    }
  }
}

TEST(Signing, ECDSAShortRIsPadded) {
  auto key = Key("P-256");
  auto o = NewPrivateKeyObject(key);
  ASSERT_TRUE(o.ok());
  Bytes digest(32, 0x11);
  // About one signature in 256 has an r whose top byte is zero, so 20000 attempts practically
  // always find one. The loop relies on ECDSA signing being randomized: the digest is the same
  // each time, and a repeated signature would make further attempts pointless.
  for (int i = 0; i < 20000; ++i) {
    auto sig = o->sign(Mech(CKM_ECDSA), digest);
    ASSERT_TRUE(sig.ok());
    ASSERT_EQ(sig->size(), 64u);
    // Byte 0 is the top byte of r at full width; zero there means that r was shorter and had to be
    // padded.
    if ((*sig)[0] != 0) continue;
    EXPECT_FALSE(key->Public().Verify(digest, DERSignature(*sig), {.hash = keys::Hash::kNone}));
    return;
  }
  FAIL() << "no signature with a short r";
}

// Builds what a client sends for CKM_RSA_PKCS. SHA-1 is included because a test needs a
// well-formed DigestInfo that the server refuses. A hash missing from the map makes at() throw, so
// add its prefix before using it.
Bytes DigestInfo(keys::Hash h, const Bytes& digest) {
  static const std::map<keys::Hash, Bytes> prefixes = {
      {keys::Hash::kSHA1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05,
                           0x00, 0x04, 0x14}},
      {keys::Hash::kSHA224, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                             0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c}},
      {keys::Hash::kSHA256, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                             0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
      {keys::Hash::kSHA512, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                             0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
  };
  Bytes out = prefixes.at(h);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

TEST(Signing, RSA) {
  auto key = Key("rsa2048");
  auto o = NewPrivateKeyObject(key);
  ASSERT_TRUE(o.ok());
  Bytes d256(32, 0x33), d512(64, 0x44), d384(48, 0x55);

  for (auto [h, d] : {std::pair{keys::Hash::kSHA256, d256}, {keys::Hash::kSHA512, d512}}) {
    auto sig = o->sign(Mech(CKM_RSA_PKCS), DigestInfo(h, d));
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    // Verifies over the bare digest with the hash named. This fails if the DigestInfo was left on
    // the data and the signer added a second one.
    EXPECT_FALSE(key->Public().Verify(d, *sig, {.hash = h}));
  }
  struct PSSCase {
    uint64_t hashAlg, mgf, salt;
    keys::Hash hash;
    Bytes digest;
  };
  // With SHA-256, the salts 32, 0 and 20 take the three different paths in signRSAPKCSPSS: the
  // hash's own size, none at all, and a plain number. The last two cases repeat the first path
  // with the other hashes.
  for (const PSSCase& c : {PSSCase{CKM_SHA256, CKG_MGF1_SHA256, 32, keys::Hash::kSHA256, d256},
                           PSSCase{CKM_SHA256, CKG_MGF1_SHA256, 0, keys::Hash::kSHA256, d256},
                           PSSCase{CKM_SHA256, CKG_MGF1_SHA256, 20, keys::Hash::kSHA256, d256},
                           PSSCase{CKM_SHA384, CKG_MGF1_SHA384, 48, keys::Hash::kSHA384, d384},
                           PSSCase{CKM_SHA512, CKG_MGF1_SHA512, 64, keys::Hash::kSHA512, d512}}) {
    SCOPED_TRACE(c.salt);
    auto sig = o->sign(PSS(c.hashAlg, c.mgf, c.salt), c.digest);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    // Verified with exactly the salt asked for.
    int salt = c.salt == 0 ? keys::kPSSSaltLengthZero : static_cast<int>(c.salt);
    EXPECT_FALSE(key->Public().Verify(c.digest, *sig, {.hash = c.hash, .pss = true, .salt_length = salt}));
  }
}

TEST(Signing, Refusals) {
  auto rsa = NewPrivateKeyObject(Key("rsa2048"));
  auto ec = NewPrivateKeyObject(Key("P-256"));
  auto ecPub = NewPublicKeyObject(ec->priv()->Public());
  ASSERT_TRUE(rsa.ok() && ec.ok() && ecPub.ok());
  Bytes d256(32, 1);
  struct Case {
    std::string name;
    base::Error err;
    // Zero stands for an error that carries no PKCS#11 code.
    uint64_t code;
    std::string text;
  };
  // A signature that unexpectedly succeeds becomes an empty error, which the loop below reports
  // under the name of its case.
  auto signErr = [](const Object& o, const mechanism& m, const Bytes& data) {
    auto r = o.sign(m, data);
    return r.ok() ? base::Error() : r.error();
  };
  // The errors are produced while this array is built and examined afterwards in one loop. The
  // salt of 1 << 40 is far beyond the 222 bytes that a 2048-bit key allows with SHA-256, and would
  // not fit an int either.
  Case cases[] = {
      {"bare digest", signErr(*rsa, Mech(CKM_RSA_PKCS), d256), CKR_ARGUMENTS_BAD,
       "unrecognized hash data: CKR_ARGUMENTS_BAD"},
      {"SHA-1 DigestInfo", signErr(*rsa, Mech(CKM_RSA_PKCS), DigestInfo(keys::Hash::kSHA1, Bytes(20, 1))),
       CKR_ARGUMENTS_BAD, "unrecognized hash data: CKR_ARGUMENTS_BAD"},
      {"PKCS parameters", signErr(*rsa, {CKM_RSA_PKCS, Bytes{1}}, DigestInfo(keys::Hash::kSHA256, d256)),
       CKR_ARGUMENTS_BAD, "CKM_RSA_PKCS does not take any parameters: CKR_ARGUMENTS_BAD"},
      {"ECDSA parameters", signErr(*ec, {CKM_ECDSA, Bytes{1}}, d256), CKR_ARGUMENTS_BAD,
       "CKM_ECDSA does not take any parameters: CKR_ARGUMENTS_BAD"},
      {"PSS mgf of another hash", signErr(*rsa, PSS(CKM_SHA256, CKG_MGF1_SHA384, 32), d256),
       CKR_MECHANISM_PARAM_INVALID,
       "provided mgf 0x00000003 doesn't match provided hash SHA-256: CKR_MECHANISM_PARAM_INVALID"},
      {"PSS with SHA-1", signErr(*rsa, PSS(0x220, 1, 20), Bytes(20, 1)), CKR_MECHANISM_PARAM_INVALID,
       "unsupported hash algorithm 0x00000220: CKR_MECHANISM_PARAM_INVALID"},
      {"PSS salt beyond the key", signErr(*rsa, PSS(CKM_SHA256, CKG_MGF1_SHA256, 1ull << 40), d256),
       CKR_MECHANISM_PARAM_INVALID,
       "salt length 1099511627776 is too long for a 2048-bit key with SHA-256: "
       "CKR_MECHANISM_PARAM_INVALID"},
      {"PSS parameters missing", signErr(*rsa, Mech(CKM_RSA_PKCS_PSS), d256), 0,
       "expected PSS params, got byte string"},
      {"public key signs", signErr(*ecPub, Mech(CKM_ECDSA), d256), CKR_KEY_HANDLE_INVALID,
       "object isn't a private key: CKR_KEY_HANDLE_INVALID"},
      {"empty object signs", signErr(Object(), Mech(CKM_ECDSA), d256), CKR_KEY_HANDLE_INVALID,
       "object isn't a private key: CKR_KEY_HANDLE_INVALID"},
      {"unknown mechanism", signErr(*ec, Mech(0x40), d256), CKR_MECHANISM_INVALID,
       "CKR_MECHANISM_INVALID"},
      {"ECDSA key, RSA mechanism", ec->supports(Mech(CKM_RSA_PKCS)), CKR_KEY_TYPE_INCONSISTENT,
       "ECDSA key doesn't support mechanism 0x00000001: CKR_KEY_TYPE_INCONSISTENT"},
      {"ECDSA key, PSS mechanism", ec->supports(Mech(CKM_RSA_PKCS_PSS)), CKR_KEY_TYPE_INCONSISTENT,
       "ECDSA key doesn't support mechanism 0x0000000d: CKR_KEY_TYPE_INCONSISTENT"},
      {"RSA key, ECDSA mechanism", rsa->supports(Mech(CKM_ECDSA)), CKR_KEY_TYPE_INCONSISTENT,
       "RSA key doesn't support mechanism 0x00001041: CKR_KEY_TYPE_INCONSISTENT"},
      {"ECDSA key, unknown mechanism", ec->supports(Mech(0x40)), CKR_MECHANISM_INVALID,
       "ECDSA key doesn't support mechanism 0x00000040: CKR_MECHANISM_INVALID"},
      {"public key object", ecPub->supports(Mech(CKM_ECDSA)), CKR_MECHANISM_INVALID,
       "object is not a private key: CKR_MECHANISM_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.text);
    // Looks for the code inside the wrapped errors instead of trusting the text, because the code
    // is what Pkcs11Code extracts for an answer.
    EXPECT_EQ(Pkcs11Code(c.err).value_or(0), c.code);
  }
  EXPECT_FALSE(rsa->supports(Mech(CKM_RSA_PKCS)));
  EXPECT_FALSE(rsa->supports(PSS(0, 0, 0))) << "parameters are checked when signing";
}

// A key store that has gone away.
class FailingSigner final : public keys::Signer {
 public:
  explicit FailingSigner(keys::PublicKey pub) : pub_(std::move(pub)) {}
  // Still works although signing does not: the object needs the public key when it is built, and
  // the failure should appear only in Sign.
  keys::PublicKey Public() const override { return pub_; }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t>, const keys::SignerOpts&) override {
    // Has no PKCS#11 code of its own, so a code found in the final error must have been added by
    // signRSAPKCSPSS or signECDSA.
    return base::New("tpm: device busy");
  }

 private:
  keys::PublicKey pub_;
};

// A key that cannot sign SHA-224 (a TPM's): a SHA-224 DigestInfo is refused
// as bad data, not reported as a failed signature.
class NoSHA224Signer final : public keys::Signer {
 public:
  explicit NoSHA224Signer(std::shared_ptr<keys::Signer> inner) : inner_(std::move(inner)) {}
  keys::PublicKey Public() const override { return inner_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    // ErrUnsupportedHash is wrapped under a different message, so signRSAPKCS has to recognize it
    // with base::Is and not by comparing texts.
    if (o.hash == keys::Hash::kSHA224)
      return base::MakeError<base::WrapError>("incorrect hash algorithm: SHA-224",
                                              std::vector<base::Error>{keys::ErrUnsupportedHash});
    return inner_->Sign(d, o);
  }

 private:
  std::shared_ptr<keys::Signer> inner_;
};

TEST(Signing, AHashTheKeyCannotSignIsBadData) {
  auto o = NewPrivateKeyObject(std::make_shared<NoSHA224Signer>(Key("rsa2048")));
  ASSERT_TRUE(o.ok());
  // The DigestInfo is well formed and SHA-224 is in the server's own table. The refusal therefore
  // comes from the signer and not from the search for a prefix.
  auto sig = o->sign(Mech(CKM_RSA_PKCS), DigestInfo(keys::Hash::kSHA224, Bytes(28, 1)));
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(Pkcs11Code(sig.error()), CKR_ARGUMENTS_BAD) << sig.error().Message();
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix and leaves the rest of the message open.
  EXPECT_EQ(sig.error().Message().rfind("SHA-224 digests cannot be signed with this key", 0), 0u)
      << sig.error().Message();
  // The hashes it can sign still sign.
  EXPECT_TRUE(o->sign(Mech(CKM_RSA_PKCS), DigestInfo(keys::Hash::kSHA256, Bytes(32, 1))).ok());
}

TEST(Signing, SignerFailureIsFunctionFailed) {
  for (std::string kind : {"P-256", "rsa2048"}) {
    auto o = NewPrivateKeyObject(std::make_shared<FailingSigner>(Key(kind)->Public()));
    ASSERT_TRUE(o.ok());
    // Covers two signing functions, ECDSA and PSS; the 32-byte input suits both.
    mechanism m = kind == "P-256" ? Mech(CKM_ECDSA) : PSS(CKM_SHA256, CKG_MGF1_SHA256, 32);
    auto sig = o->sign(m, Bytes(32, 1));
    ASSERT_FALSE(sig.ok());
    // The text shows the cause without the name of the code, so the next line has to look for the
    // code separately.
    EXPECT_EQ(sig.error().Message(), "signing failed: tpm: device busy");
    EXPECT_EQ(Pkcs11Code(sig.error()), CKR_FUNCTION_FAILED);
  }
}

}  // namespace
}  // namespace object_test
}  // namespace klev::p11kit
