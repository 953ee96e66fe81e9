// The portable core: enumerations, opening, the forwarding rules of TPM,
// AK and Key, and AK public areas.
#include "attest/attest.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "attest/backend.h"
#include "crypto/tpm/testing/scripted.h"
#include "crypto/tpm/tpm2/marshal.h"

namespace klev::attest {
namespace {

TEST(EnumTest, Texts) {
  EXPECT_EQ(String(HashAlg::kSHA256), "SHA256");
  EXPECT_EQ(String(HashAlg::kSHA1), "SHA1");
  // Values outside the enumeration must still give readable text, and below, TPMAlg must give 0
  // for the same value instead of echoing it.
  EXPECT_EQ(String(static_cast<HashAlg>(12)), "HashAlg<12>");
  // Goes through FormatValue, the hook that lets Sprintf print the enumeration.
  EXPECT_EQ(base::Sprintf("%v", HashAlg::kSHA1), "SHA1");
  EXPECT_EQ(TPMAlg(static_cast<HashAlg>(12)), 0);
  EXPECT_EQ(String(keyEncoding::kOSManaged), "os-managed");
  EXPECT_EQ(String(static_cast<keyEncoding>(9)), "keyEncoding<9>");
  // The identifier is four ASCII letters read as one big-endian number, here INTC. The next one
  // ends in a space, which is part of the value to be matched.
  EXPECT_EQ(String(TCGVendorID{0x494E5443}), "Intel");
  EXPECT_EQ(String(TCGVendorID{0x4E534D20}), "National Semiconductor");
  EXPECT_EQ(String(TCGVendorID{0x12345678}), "");
}

TEST(OpenTest, CommandChannelVersions) {
  auto ch = std::make_shared<tpmtest::ScriptedChannel>();
  // With a channel present, an unspecified version is taken as TPM 2.0, so both values must open.
  for (auto v : {attest::TPMVersion::kAgnostic, attest::TPMVersion::k20}) {
    OpenConfig config{.TPMVersion = v, .CommandChannel = ch};
    auto tpm = OpenTPM(&config);
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
  }
  // Each TPM of the loop is destroyed at the end of its pass, so this covers closing as well as
  // opening: neither may send a command.
  EXPECT_TRUE(ch->Commands().empty());
  OpenConfig v12{.TPMVersion = attest::TPMVersion::k12, .CommandChannel = ch};
  EXPECT_EQ(OpenTPM(&v12).error().Message(),
            "command channel can only be used as a TPM 2.0 device");
}

// Without a channel, OpenTPM goes to the system TPM. Both a missing configuration and an explicit
// 1.2 must end in the same error, so the test expects an environment where no system TPM is found.
TEST(OpenTest, NoSystemTPM) {
  EXPECT_EQ(OpenTPM(nullptr).error().Message(), "TPM device not available");
  OpenConfig v12{.TPMVersion = attest::TPMVersion::k12};
  EXPECT_EQ(OpenTPM(&v12).error().Message(), "TPM device not available");
}

TEST(MeasurementLogTest, ShortLogsAreRefused) {
  auto ch = std::make_shared<tpmtest::ScriptedChannel>();
  OpenConfig config{.CommandChannel = ch};
  auto tpm = OpenTPM(&config);
  ASSERT_TRUE(tpm.ok());
  // The two lengths sit on either side of the 28-byte minimum, so a change of the comparison by
  // one shows up here.
  ch->SetMeasurementLog(Bytes(27, 1));
  EXPECT_EQ((*tpm)->MeasurementLog().error().Message(), "event log too short: 27 < 28");
  ch->SetMeasurementLog(Bytes(28, 1));
  auto log = (*tpm)->MeasurementLog();
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->size(), 28u);
  // The scripted channel can also answer with an error, which must come through with its text
  // unchanged.
  ch->SetMeasurementLog(base::New("no log here"));
  EXPECT_EQ((*tpm)->MeasurementLog().error().Message(), "no log here");
  // Without a log of its own, platform attestation cannot start.
  EXPECT_TRUE((*tpm)->Close().ok());
  // Counted while tpm is still in scope, so the one close comes from the explicit call and not
  // from the destructor.
  EXPECT_EQ(ch->Closes(), 1);
}

// A key without a re-certification handle, of a backend of its own.
class fakeKey final : public key {
 public:
  std::string TypeName() const override { return "*attest.fakeKey"; }
  base::Result<std::pair<Bytes, Bytes>> blobs() const override { return base::New("no blobs"); }
  CertificationParameters certificationParameters() const override { return {}; }
  base::Error close(tpmBase&) override { return {}; }
  // The missing handle is what makes Recertify refuse this key; the other members only satisfy the
  // interface.
  std::optional<KeyHandle> handle() const override { return std::nullopt; }
  base::Result<Bytes> marshal() const override { return base::New("no record"); }
  base::Result<Bytes> sign(tpmBase&, std::span<const uint8_t>, const keys::PublicKey&,
                           const keys::SignerOpts&) override {
    return Bytes{1};
  }
};

// Makes a fresh key pair and keeps its public key. The param argument is used for EC only, as the
// curve name; RSA is fixed at 2048 bits, and other types take no parameter.
keys::PublicKey NewPublicKey(const char* type, const char* param) {
  // EVP_PKEY_Q_keygen reads its extra arguments as varargs and expects the RSA size as a size_t; a
  // plain int literal would have the wrong width there.
  EVP_PKEY* k = std::string_view(type) == "RSA"
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                : std::string_view(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param)
                                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  keys::PublicKey pub = keys::PublicKey::FromEVP(k);
  // The generated key is released here, so the returned PublicKey must not depend on this
  // reference.
  EVP_PKEY_free(k);
  return pub;
}

TEST(KeyTest, PrivateChecksTheKind) {
  keys::PublicKey rsa = NewPublicKey("RSA", nullptr);
  keys::PublicKey otherRSA = NewPublicKey("RSA", nullptr);
  keys::PublicKey ec = NewPublicKey("EC", "P-256");
  keys::PublicKey ed = NewPublicKey("ED25519", nullptr);
  // The backend can be null because Private only stores it in the signer, and nothing is signed or
  // closed in this test.
  Key k(std::make_shared<fakeKey>(), rsa, nullptr);
  EXPECT_EQ(k.Private(ec).error().Message(),
            "incompatible public key types: *ecdsa.PublicKey != *rsa.PublicKey");
  // Ed25519 differs from RSA too, but the check for supported types comes first and decides the
  // message.
  EXPECT_EQ(k.Private(ed).error().Message(), "unsupported public key type: ed25519.PublicKey");
  // The key values are not compared.
  auto signer = k.Private(otherRSA);
  ASSERT_TRUE(signer.ok());
  // The signer was asked for with otherRSA, yet it must report the key it really signs with.
  EXPECT_TRUE((*signer)->Public().Equal(rsa));
}

// Tries both forms of the Recertify target: a key without a handle has to fail before the AK is
// reached, while a handle given directly has to reach it once.
TEST(AKTest, RecertifyWithoutHandleSendsNothing) {
  auto ch = std::make_shared<tpmtest::ScriptedChannel>();
  OpenConfig config{.CommandChannel = ch};
  auto tpm = OpenTPM(&config);
  ASSERT_TRUE(tpm.ok());
  Key k(std::make_shared<fakeKey>(), NewPublicKey("EC", "P-256"), nullptr);
  // A bare AK object is enough: Recertify refuses before any command.
  class fakeAK final : public attest::ak {
   public:
    std::string TypeName() const override { return "*attest.fakeAK"; }
    base::Result<Bytes> activateCredential(tpmBase&, const EncryptedCredential&,
                                           const EK*) override {
      return base::New("no");
    }
    AttestationParameters attestationParameters() const override { return {}; }
    base::Result<std::pair<Bytes, Bytes>> blobs() const override { return base::New("no"); }
    base::Result<CertificationParameters> certify(tpmBase&, const KeyHandle&,
                                                  std::span<const uint8_t>) override {
      // The counter is how the test sees whether Recertify got as far as the AK implementation.
      ++certifies;
      return CertificationParameters{};
    }
    base::Error close(tpmBase&) override { return {}; }
    base::Result<Bytes> marshal() const override { return base::New("no"); }
    base::Result<Quote> quote(tpmBase&, std::span<const uint8_t>, HashAlg,
                              const std::vector<int>&) override {
      return base::New("no");
    }
    int certifies = 0;
  };
  // The test keeps its own reference to the implementation, so it can read the counter after
  // handing the object to the AK.
  auto impl = std::make_shared<fakeAK>();
  AK fake(impl, std::nullopt);
  auto r = fake.Recertify(**tpm, &k, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "key does not support re-certification");
  EXPECT_EQ(impl->certifies, 0);
  // A handle passed directly skips the lookup on a Key, so the call goes through, and the null
  // configuration stands for empty qualifying data.
  EXPECT_TRUE(fake.Recertify(**tpm, KeyHandle{KeyHandle::Kind::kTPM, 0x80000001}, nullptr).ok());
  EXPECT_EQ(impl->certifies, 1);
  // The fake AK never uses the channel, so a command recorded here would come from opening the TPM
  // or from Recertify itself.
  EXPECT_TRUE(ch->Commands().empty());
}

// Starts from a public area with one thing missing and changes one field at a time, so that each
// error is tied to a single cause.
TEST(AKPublicTest, Errors) {
  TPMT_PUBLIC rsa{};
  rsa.type = TPM2_ALG_RSA;
  rsa.nameAlg = TPM2_ALG_SHA256;
  rsa.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  rsa.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  rsa.parameters.rsaDetail.keyBits = 2048;
  // 256 bytes match the 2048 key bits. The first byte has its top bit set, so the modulus has full
  // length, and the last byte makes it odd.
  rsa.unique.rsa.size = 256;
  rsa.unique.rsa.buffer[0] = 0xC5;
  rsa.unique.rsa.buffer[255] = 0x0B;
  auto encode = [](const TPMT_PUBLIC& p) { return tpm2::MarshalPublic(p).value(); };
  EXPECT_EQ(ParseAKPublic(attest::TPMVersion::k20, encode(rsa)).error().Message(),
            "parsing public key: missing rsa signature scheme");
  // Only the scheme and its hash change, and the same key now parses. The hash is written through
  // rsassa here, while the parser reads it through anySig.
  rsa.parameters.rsaDetail.scheme.scheme = TPM2_ALG_RSASSA;
  rsa.parameters.rsaDetail.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
  auto ok = ParseAKPublic(attest::TPMVersion::k20, encode(rsa));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Hash, keys::Hash::kSHA256);
  // SM3 is a valid TPM algorithm, so the area still encodes and decodes; the refusal comes later,
  // when the hash is mapped.
  rsa.parameters.rsaDetail.scheme.details.rsassa.hashAlg = TPM2_ALG_SM3_256;
  EXPECT_EQ(ParseAKPublic(attest::TPMVersion::k20, encode(rsa)).error().Message(),
            "invalid public key hash: unsupported hash algorithm 0x0012");

  TPMT_PUBLIC ecc{};
  ecc.type = TPM2_ALG_ECC;
  ecc.nameAlg = TPM2_ALG_SHA256;
  ecc.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  ecc.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  // The point is left empty: the missing scheme is reported before the public key is built, so no
  // valid point is needed.
  ecc.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  ecc.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  EXPECT_EQ(ParseAKPublic(attest::TPMVersion::k20, encode(ecc)).error().Message(),
            "parsing public key: missing ecc signature scheme");

  TPMT_PUBLIC hmac{};
  // A keyed-hash object has no asymmetric key, so it falls into the last branch, whatever its
  // scheme.
  hmac.type = TPM2_ALG_KEYEDHASH;
  hmac.nameAlg = TPM2_ALG_SHA256;
  hmac.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  EXPECT_EQ(ParseAKPublic(attest::TPMVersion::k20, encode(hmac)).error().Message(),
            "parsing public key: missing asymmetric parameters");
  // Two bytes hold the type and nothing after it. Searching at position 0 only makes this a prefix
  // test, since the rest of the message comes from the unmarshaller.
  EXPECT_EQ(ParseAKPublic(attest::TPMVersion::k20, Bytes{0, 1})
                .error()
                .Message()
                .rfind("parsing TPM public key structure: ", 0),
            0u);
  // The version is judged before the bytes, so an empty blob is enough.
  EXPECT_EQ(ParseAKPublic(static_cast<attest::TPMVersion>(3), Bytes{}).error().Message(),
            "unknown tpm version 0x3");
}

TEST(AKPublicTest, TPM12PublicKey) {
  // TPM_PUBKEY: RSA key parameters (2048 bits, default exponent), then the
  // modulus.
  Bytes blob = {0, 0, 0, 1, 0, 3, 0, 1, 0, 0, 0, 12, 0, 0,
                8, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0,  1, 0};
  Bytes modulus(256, 0x33);
  // The top bit of the first byte is set, so the key counts as full 2048 bits in the check below.
  modulus[0] = 0xC1;
  blob.insert(blob.end(), modulus.begin(), modulus.end());
  auto pub = ParseAKPublic(attest::TPMVersion::k12, blob);
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_EQ(pub->Hash, keys::Hash::kSHA1);
  EXPECT_EQ(pub->Public.Bits(), 2048);
  // The header takes 28 bytes, so 12 bytes of modulus remain where 256 are declared, and the error
  // must name the modulus part.
  blob.resize(40);
  EXPECT_EQ(ParseAKPublic(attest::TPMVersion::k12, blob).error().Message(),
            "parsing public key: unexpected end of TPM_STORE_PUBKEY");
}

TEST(QuoteTest, UnknownVersion) {
  // No key and no PCRs are set: the version has to be rejected before either is used.
  AKPublic pub;
  std::vector<PCR> pcrs;
  Quote q;
  q.Version = static_cast<attest::TPMVersion>(7);
  EXPECT_EQ(pub.Verify(q, pcrs, {}).Message(), "quote used unknown tpm version 0x7");
}

}  // namespace
}  // namespace klev::attest
