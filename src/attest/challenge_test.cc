// The verifier side against a software TPM: AKs and certifications made by
// tpm2-tools, credentials made here and activated there.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <tss2/tss2_mu.h>

#include <filesystem>
#include <fstream>

#include "attest/attest.h"
#include "base/file.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm2/marshal.h"

namespace klev::attest {
namespace {

namespace fs = std::filesystem;

// Persistent handles, one per EK kind, so both keys can stay in the TPM and outlive the flushes.
constexpr char kRSAEK[] = "0x81010001";
constexpr char kECCEK[] = "0x81010002";

Bytes ReadBytes(const fs::path& p) {
  auto s = base::ReadFile(p);
  EXPECT_TRUE(s.ok()) << p;
  return s.ok() ? Bytes(s->begin(), s->end()) : Bytes{};
}
void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
// tpm2-tools writes public areas and creation data with a two-byte size in front, while the
// library takes the bare structure: 00 04 followed by four bytes becomes those four bytes.
Bytes Strip2(const Bytes& b) { return b.size() < 2 ? Bytes{} : Bytes(b.begin() + 2, b.end()); }

Bytes Marshal(const TPMT_PUBLIC& pub) { return *tpm2::MarshalPublic(pub); }
TPMT_PUBLIC Unmarshal(const Bytes& b) { return *tpm2::UnmarshalPublic(b); }
Bytes MarshalAttest(const TPMS_ATTEST& att) {
  // The in-memory struct, with its full-size buffers, is larger than its wire form, so it bounds
  // the output; off ends as the true length.
  Bytes out(sizeof(TPMS_ATTEST));
  size_t off = 0;
  EXPECT_EQ(Tss2_MU_TPMS_ATTEST_Marshal(&att, out.data(), out.size(), &off), TSS2_RC_SUCCESS);
  out.resize(off);
  return out;
}
// Computes a name the way NameMatches splits it: 00 0B for SHA-256, then 32 digest bytes. It holds
// only for public areas whose name algorithm is SHA-256.
Bytes Name(const Bytes& publicArea) {
  Bytes name = {0x00, 0x0B};
  Bytes d = *keys::Digest(keys::Hash::kSHA256, publicArea);
  name.insert(name.end(), d.begin(), d.end());
  return name;
}
void SetName(TPM2B_NAME& n, const Bytes& name) {
  n.size = static_cast<uint16_t>(name.size());
  std::copy(name.begin(), name.end(), n.name);
}

// Shares one software TPM and one AK among a suite's tests. A suite derived from this one runs the
// set-up again and uses the same static pointers, so each tear-down must free them before the next
// set-up assigns new ones.
class ChallengeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm).release();
    ASSERT_TRUE(Tool({"tpm2_createprimary", "-Q", "-C", "o", "-c", P("srk.ctx")}));
    // Makes the parent key persistent, so that the create and load commands can name it by handle
    // after the transient copy is flushed.
    ASSERT_TRUE(Tool({"tpm2_evictcontrol", "-Q", "-C", "o", "-c", P("srk.ctx"), "0x81000001"}));
    ASSERT_TRUE(Tool({"tpm2_flushcontext", "-t"}));
    // The AK: a restricted signing key whose creation it certified itself.
    ASSERT_TRUE(Tool({"tpm2_create", "-Q", "-C", "0x81000001", "-G", "rsa2048:rsassa-sha256:null",
                      "-a", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|sign",
                      "-u", P("ak.pub"), "-r", P("ak.priv"), "--creation-data", P("ak.cdata"),
                      "--creation-ticket", P("ak.ticket"), "--creation-hash", P("ak.chash")}));
    ASSERT_TRUE(LoadAK());
    // The AK is both the signer and the object certified. The hash and ticket from tpm2_create are
    // handed back because the TPM keeps neither; the ticket lets it recognise its own creation
    // hash.
    ASSERT_TRUE(Tool({"tpm2_certifycreation", "-Q", "-C", P("ak.ctx"), "-c", P("ak.ctx"), "-d",
                      P("ak.chash"), "-t", P("ak.ticket"), "-g", "sha256", "-s", "rsassa", "-o",
                      P("ak.sig"), "--attestation", P("ak.att")}));
    ASSERT_TRUE(Tool({"tpm2_flushcontext", "-t"}));
    // The attestation and signature files hold bare structures, so only the first two fields lose
    // a size prefix.
    ak_ = new AttestationParameters{.Public = Strip2(ReadBytes(P("ak.pub"))),
                                    .CreateData = Strip2(ReadBytes(P("ak.cdata"))),
                                    .CreateAttestation = ReadBytes(P("ak.att")),
                                    .CreateSignature = ReadBytes(P("ak.sig"))};
  }
  static void TearDownTestSuite() {
    delete ak_;
    ak_ = nullptr;
    delete swtpm_;
    swtpm_ = nullptr;
  }

  static std::string P(const std::string& name) { return (swtpm_->Dir() / name).string(); }
  static bool Tool(const std::vector<std::string>& args) {
    auto r = swtpm_->Tool(args);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << r.error().Message();
    return r.ok();
  }
  // Without a resource manager every loaded context stays in one of the
  // TPM's three object slots: the saved context file is what is kept.
  static bool LoadAK() {
    // The context file must be written before the flush empties the slot; later commands load the
    // AK back from it.
    return Tool({"tpm2_load", "-Q", "-C", "0x81000001", "-u", P("ak.pub"), "-r", P("ak.priv"),
                 "-c", P("ak.ctx")}) &&
           Tool({"tpm2_flushcontext", "-t"});
  }
  static keys::PublicKey MakeEK(const char* handle, const char* alg) {
    // The suite's tests may share one TPM: an EK made before is read back.
    if (!swtpm_->Tool({"tpm2_readpublic", "-c", handle, "-o", P("ek.pub")}).ok()) {
      // Reached when the handle holds no key yet; both commands write ek.pub, so the code below
      // reads the same file either way.
      EXPECT_TRUE(Tool({"tpm2_createek", "-c", handle, "-G", alg, "-u", P("ek.pub")}));
    }
    auto pub = tpm2::PublicKeyOf(Unmarshal(Strip2(ReadBytes(P("ek.pub")))));
    EXPECT_TRUE(pub.ok());
    return pub.ok() ? *pub : keys::PublicKey{};
  }
  static keys::PublicKey AKKey() { return *tpm2::PublicKeyOf(Unmarshal(ak_->Public)); }

  // What tpm2_activatecredential recovers with the AK and the EK.
  static base::Result<Bytes> Activate(const EncryptedCredential& cred, const char* ek) {
    // The eight-byte header, magic and version 1, that tpm2_activatecredential expects in front of
    // the credential and the encrypted secret.
    Bytes file = {0xBA, 0xDC, 0xC0, 0xDE, 0, 0, 0, 1};
    file.insert(file.end(), cred.Credential.begin(), cred.Credential.end());
    file.insert(file.end(), cred.Secret.begin(), cred.Secret.end());
    WriteBytes(P("cred"), file);
    // Removes an earlier result, so that old bytes cannot be taken for this activation's output.
    fs::remove(P("recovered"));
    if (!LoadAK()) return base::New("loading AK");
    // An EK made from the default template is used through a policy, not a password: the session
    // must satisfy PolicySecret on the endorsement hierarchy.
    bool ok = Tool({"tpm2_startauthsession", "--policy-session", "-S", P("session.ctx")}) &&
              Tool({"tpm2_policysecret", "-Q", "-S", P("session.ctx"), "-c", "e"});
    auto r = swtpm_->Tool({"tpm2_activatecredential", "-Q", "-c", P("ak.ctx"), "-C", ek, "-i",
                           P("cred"), "-o", P("recovered"), "-P", "session:" + P("session.ctx")});
    // Flushes before looking at the outcome, so a failed activation does not leave the session or
    // an object loaded for the next test.
    Tool({"tpm2_flushcontext", P("session.ctx")});
    Tool({"tpm2_flushcontext", "-t"});
    if (!ok) return base::New("starting session");
    if (!r.ok()) return r.error();
    return ReadBytes(P("recovered"));
  }

  static tpmtest::Swtpm* swtpm_;
  static AttestationParameters* ak_;
};
tpmtest::Swtpm* ChallengeTest::swtpm_ = nullptr;
AttestationParameters* ChallengeTest::ak_ = nullptr;

// The full round trip for both EK kinds: the secret made in software must come back from the TPM
// unchanged, which needs the AK's name, the EK and the credential's layout all to be right.
TEST_F(ChallengeTest, SoftwareCredentialActivatesOnTheTPM) {
  for (auto [handle, alg] : {std::pair{kRSAEK, "rsa"}, std::pair{kECCEK, "ecc"}}) {
    ActivationParameters params{.TPMVersion = TPMVersion::k20,
                                .EK = MakeEK(handle, alg),
                                .AKParameters = *ak_};
    auto made = params.Generate();
    ASSERT_TRUE(made.ok()) << alg << ": " << made.error().Message();
    auto& [secret, cred] = *made;
    EXPECT_EQ(secret.size(), 32u);
    // A second challenge from the same parameters must differ from the first in all its parts,
    // which shows that fresh randomness goes into each.
    auto again = params.Generate();
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->first, secret);
    EXPECT_NE(again->second.Credential, cred.Credential);
    EXPECT_NE(again->second.Secret, cred.Secret);

    auto recovered = Activate(cred, handle);
    ASSERT_TRUE(recovered.ok()) << alg << ": " << recovered.error().Message();
    EXPECT_EQ(*recovered, secret) << alg;
  }
  // An object left loaded would take one of the three slots and could make a later test fail.
  auto handles = swtpm_->TransientHandles();
  ASSERT_TRUE(handles.ok());
  EXPECT_TRUE(handles->empty());
}

// Each bad input is meant for one check of checkAKParameters20. Some would fail later checks as
// well, so the cases depend on the order of the checks, and moving one can change the message
// reported.
TEST_F(ChallengeTest, AKParameterChecks) {
  auto ek = MakeEK(kRSAEK, "rsa");
  TPMT_PUBLIC pub = Unmarshal(ak_->Public);
  // Changes the public area but not the attestation, so the name no longer matches. Wrong sizes,
  // types and attributes are still reported as such, since those checks come before the name
  // check.
  auto withPublic = [&](auto change) {
    TPMT_PUBLIC p = pub;
    change(p);
    AttestationParameters a = *ak_;
    a.Public = Marshal(p);
    return a;
  };
  TPMT_PUBLIC ecc{};
  ecc.type = TPM2_ALG_ECC;
  ecc.nameAlg = TPM2_ALG_SHA256;
  ecc.objectAttributes = pub.objectAttributes;
  ecc.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  ecc.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  ecc.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  ecc.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  ecc.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;

  // A public area without a signing scheme whose name the attestation
  // carries, so that only the missing scheme is wrong.
  TPMT_PUBLIC noScheme = pub;
  noScheme.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  AttestationParameters unsigned_ = *ak_;
  unsigned_.Public = Marshal(noScheme);
  TPMS_ATTEST att{};
  size_t off = 0;
  ASSERT_EQ(Tss2_MU_TPMS_ATTEST_Unmarshal(ak_->CreateAttestation.data(),
                                          ak_->CreateAttestation.size(), &off, &att),
            TSS2_RC_SUCCESS);
  // Puts the new public area's name into the attestation. That breaks the signature, but the
  // scheme is looked at before the signature, so the missing scheme is what is reported.
  SetName(att.attested.creation.objectName, Name(unsigned_.Public));
  unsigned_.CreateAttestation = MarshalAttest(att);
  // Starts from att, whose name was altered above; the magic is checked before the name, so this
  // does not matter.
  TPMS_ATTEST badMagic = att;
  badMagic.magic = 0x12345678;
  AttestationParameters notTPM = *ak_;
  notTPM.CreateAttestation = MarshalAttest(badMagic);

  AttestationParameters shortSig = *ak_;
  shortSig.CreateSignature.resize(7);
  shortSig.Public = {1};  // the length is checked before anything is decoded
  AttestationParameters badData = *ak_;
  badData.CreateData[10] ^= 1;  // inside the PCR digest
  AttestationParameters badSig = *ak_;
  badSig.CreateSignature.back() ^= 1;
  AttestationParameters certifyTag = *ak_;
  // The magic fills bytes 0 to 3 and the type bytes 4 and 5, so changing the low byte alone is
  // enough.
  certifyTag.CreateAttestation[5] = 0x17;  // the type 0x801A becomes 0x8017

  // An empty error means Generate must succeed; otherwise error is the start of the expected
  // message, as some messages end in the text of an inner error.
  struct Case {
    std::string name;
    AttestationParameters ak;
    std::string error;
  };
  const Case cases[] = {
      {"7-byte signature", shortSig, "signature is too short to be valid: only 7 bytes"},
      {"unchanged", withPublic([](TPMT_PUBLIC&) {}), ""},
      {"ECC", withPublic([&](TPMT_PUBLIC& p) { p = ecc; }), "public key of alg 0x23 not supported"},
      {"1024 bits", withPublic([](TPMT_PUBLIC& p) { p.unique.rsa.size = 128; }),
       "attestation key too small: must be at least 2048 bits but was 1024 bits"},
      {"other tag", certifyTag, "attestation does not apply to creation data, got tag 8017"},
      {"other creation data", badData, "attestation refers to different public key"},
      {"magic", notTPM, "creation attestation was not produced by a TPM"},
      {"exportable", withPublic([](TPMT_PUBLIC& p) { p.objectAttributes &= ~0x2u; }),
       "AK is exportable"},
      {"not restricted", withPublic([](TPMT_PUBLIC& p) { p.objectAttributes &= ~0x10000u; }),
       "provided key is not limited to attestation"},
      {"other key", withPublic([](TPMT_PUBLIC& p) { p.unique.rsa.buffer[7] ^= 1; }),
       "creation attestation refers to a different key"},
      {"no scheme", unsigned_, "AK has no signing scheme"},
      {"bad signature", badSig, "could not verify attestation: "},
  };
  for (const Case& c : cases) {
    ActivationParameters params{.TPMVersion = TPMVersion::k20, .EK = ek, .AKParameters = c.ak};
    auto r = params.Generate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
  }

  // Good AK parameters get past the first check, so the missing EK is what stops it.
  ActivationParameters noEK{.TPMVersion = TPMVersion::k20, .AKParameters = *ak_};
  EXPECT_EQ(noEK.Generate().error().Message(), "no EK provided");
  // With no version set it is 0, and refused before the AK is looked at.
  ActivationParameters v0{.EK = ek, .AKParameters = *ak_};
  EXPECT_EQ(v0.Generate().error().Message(), "TPM version 0 not supported");
  ActivationParameters decoding{.TPMVersion = TPMVersion::k20, .EK = ek, .AKParameters = *ak_};
  decoding.AKParameters.CreateData = {1};
  EXPECT_TRUE(decoding.Generate().error().Message().starts_with("DecodeCreationData() failed: "));
}

// A random source that runs dry.
class ShortReader final : public base::Reader {
 public:
  explicit ShortReader(size_t left) : left_(left) {}
  // Reports the end of file together with a short count, not on the following call. With 40 bytes
  // left, a 32-byte read succeeds and the next 16-byte read gives 8 bytes and ErrEOF.
  base::ReadResult Read(std::span<uint8_t> buf) override {
    size_t n = std::min(left_, buf.size());
    std::fill_n(buf.begin(), n, 0x42);
    left_ -= n;
    return {n, n < buf.size() ? base::ErrEOF : base::Error{}};
  }

 private:
  size_t left_;
};

// A TPM 1.2 TPM_PUBKEY of an RSA key.
Bytes PubKey12(EVP_PKEY* key) {
  // OpenSSL allocates the number because n is null on entry, so it has to be freed here after
  // copying.
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  // Counts whole bytes: a 2047-bit modulus takes 256, so the length field below says 2048 bits.
  Bytes modulus(BN_num_bytes(n));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  // The last four bytes give the size of parms and must stay equal to it.
  Bytes out = {0, 0, 0, 1, 0, 3, 0, 1, 0, 0, 0, 12};  // RSA, OAEP, PKCS#1, 12 bytes of parms
  Bytes parms = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};  // key length, 2 primes, default exponent
  uint32_t bits = static_cast<uint32_t>(modulus.size() * 8);
  parms[0] = static_cast<uint8_t>(bits >> 24);
  parms[1] = static_cast<uint8_t>(bits >> 16);
  parms[2] = static_cast<uint8_t>(bits >> 8);
  parms[3] = static_cast<uint8_t>(bits);
  out.insert(out.end(), parms.begin(), parms.end());
  uint32_t len = static_cast<uint32_t>(modulus.size());
  out.insert(out.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                         static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  out.insert(out.end(), modulus.begin(), modulus.end());
  return out;
}

// Decrypts with OpenSSL's own OAEP, an independent check on the padding that EncryptOAEPSHA1
// builds by hand. The hash, the MGF1 hash and the label must all match or decryption fails.
Bytes DecryptOAEP(EVP_PKEY* key, const Bytes& in, const EVP_MD* md, std::string_view label) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
  // The context takes ownership of the label and frees it, so it gets a heap copy from OpenSSL's
  // allocator.
  EVP_PKEY_CTX_set0_rsa_oaep_label(
      ctx, static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size())),
      static_cast<int>(label.size()));
  Bytes out(in.size());
  size_t n = out.size();
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

Bytes DecryptCBC(const Bytes& key, const Bytes& iv, const Bytes& ct) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  // Leaves a block more room than the input, as the update call may ask for.
  Bytes out(ct.size() + 16);
  int n = 0, fin = 0;
  // With padding on, the last block is held back for the final call: 48 bytes in give 32 here and
  // 0 after, as the last block is all padding.
  EVP_DecryptUpdate(c, out.data(), &n, ct.data(), static_cast<int>(ct.size()));
  EXPECT_EQ(EVP_DecryptFinal_ex(c, out.data() + n, &fin), 1);  // the padding checks out
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

// Opens the 1.2 challenges with the EK's private key and compares them field by field, in place of
// a TPM 1.2.
TEST(Challenge12Test, SizesFormatsAndErrors) {
  keys::EVPKeyPtr ek(EVP_RSA_gen(2048));
  keys::EVPKeyPtr ak2047(EVP_RSA_gen(2047));
  keys::EVPKeyPtr ak1024(EVP_RSA_gen(1024));
  keys::PublicKey ekPub = keys::PublicKey::FromEVP(ek.get());

  ActivationParameters params{.TPMVersion = TPMVersion::k12, .EK = ekPub};
  params.AKParameters.Public = PubKey12(ak1024.get());
  EXPECT_EQ(params.Generate().error().Message(),
            "attestation key too small: must be at least 2048 bits but was 1024 bits");
  params.AKParameters.Public = {0, 0};
  EXPECT_TRUE(params.Generate().error().Message().starts_with("unmarshalling public key: "));

  // 2047 bits count as 2048: whole bytes.
  params.AKParameters.Public = PubKey12(ak2047.get());
  auto made = params.Generate();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& [secret, cred] = *made;
  ASSERT_EQ(secret.size(), 32u);
  Bytes blob = DecryptOAEP(ek.get(), cred.Credential, EVP_sha1(), "TCPA");
  // TPM_EK_BLOB, then TPM_EK_BLOB_ACTIVATE with the AES key and the AK digest.
  ASSERT_EQ(blob.size(), 8u + 2 + 4 + 2 + 2 + 16 + 20 + 26);
  // The header's size field is 72, the 80 bytes less the header itself.
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{0, 0x0C, 0, 1, 0, 0, 0, 72}));
  EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 18), (Bytes{0, 0x2B, 0, 0, 0, 0x0A, 0, 1, 0, 16}));
  Bytes aesKey(blob.begin() + 18, blob.begin() + 34);
  // The digest is over the whole serialized TPM_PUBKEY, not the modulus alone.
  EXPECT_EQ(Bytes(blob.begin() + 34, blob.begin() + 54),
            *keys::Digest(keys::Hash::kSHA1, params.AKParameters.Public));
  // A selection size of 3, three empty bytes and the 0x01 locality byte; the resize adds the 20
  // zero bytes of digest.
  Bytes pcrInfo = {0, 3, 0, 0, 0, 1};
  pcrInfo.resize(26, 0);
  EXPECT_EQ(Bytes(blob.begin() + 54, blob.end()), pcrInfo);
  ASSERT_EQ(cred.Secret.size(), 4u + 16 + 48);  // 32 bytes and a whole block of padding
  EXPECT_EQ(Bytes(cred.Secret.begin(), cred.Secret.begin() + 4), (Bytes{0, 0, 0, 2}));
  Bytes iv(cred.Secret.begin() + 4, cred.Secret.begin() + 20);
  EXPECT_EQ(DecryptCBC(aesKey, iv, Bytes(cred.Secret.begin() + 20, cred.Secret.end())), secret);

  // The TCSD's format carries the same key and secret.
  params.AKParameters.UseTCSDActivationFormat = true;
  auto tcsd = params.Generate();
  ASSERT_TRUE(tcsd.ok()) << tcsd.error().Message();
  Bytes contents = DecryptOAEP(ek.get(), tcsd->second.Credential, EVP_sha1(), "TCPA");
  ASSERT_EQ(contents.size(), 8u + 16 + 20);
  Bytes key2(contents.begin() + 8, contents.begin() + 24);
  const Bytes& sym = tcsd->second.Secret;
  ASSERT_EQ(sym.size(), 28u + 16 + 48);
  // The first 28 bytes are lengths and key parameters. Each Generate call draws a new secret, so
  // the result is compared with tcsd->first and not with the earlier one.
  Bytes iv2(sym.begin() + 28, sym.begin() + 44);
  EXPECT_EQ(DecryptCBC(key2, iv2, Bytes(sym.begin() + 44, sym.end())), tcsd->first);

  // Random sources that run dry, and an EK of the wrong kind.
  ShortReader dry(31);
  params.Random = &dry;
  EXPECT_TRUE(params.Generate().error().Message().starts_with(
      "error generating activation secret: "));
  ShortReader forKey(40);  // the secret, then too little for the AES key and IV
  params.Random = &forKey;
  EXPECT_TRUE(params.Generate().error().Message().starts_with("challenge generation failed: "));
  // Goes back to the system's source: the secret is drawn before the EK's type is tested, so a dry
  // reader would hide the error wanted here.
  params.Random = nullptr;
  keys::EVPKeyPtr ec(EVP_EC_gen("P-256"));
  params.EK = keys::PublicKey::FromEVP(ec.get());
  EXPECT_EQ(params.Generate().error().Message(), "got EK of type *ecdsa.PublicKey, want an RSA key");
}

class CertificationTest : public ChallengeTest {
 protected:
  // A key certified by the AK.
  static CertificationParameters Certified(const std::string& alg) {
    // Calls share the k.* file names, so each one overwrites the last; the results are read into
    // memory before returning.
    EXPECT_TRUE(Tool({"tpm2_create", "-Q", "-C", "0x81000001", "-G", alg, "-u", P("k.pub"), "-r",
                      P("k.priv")}));
    EXPECT_TRUE(LoadAK());
    EXPECT_TRUE(Tool({"tpm2_load", "-Q", "-C", "0x81000001", "-u", P("k.pub"), "-r", P("k.priv"),
                      "-c", P("k.ctx")}));
    EXPECT_TRUE(Tool({"tpm2_flushcontext", "-t"}));
    // The AK signs the name of the loaded key. The hash given with -g is the one the tests later
    // pass in VerifyOpts.
    EXPECT_TRUE(Tool({"tpm2_certify", "-Q", "-C", P("ak.ctx"), "-c", P("k.ctx"), "-g", "sha256",
                      "-o", P("k.att"), "-s", P("k.sig")}));
    EXPECT_TRUE(Tool({"tpm2_flushcontext", "-t"}));
    return CertificationParameters{.Public = Strip2(ReadBytes(P("k.pub"))),
                                   .CreateAttestation = ReadBytes(P("k.att")),
                                   .CreateSignature = ReadBytes(P("k.sig"))};
  }
};

TEST_F(CertificationTest, VerifyAndAlteredStructures) {
  CertificationParameters ecc = Certified("ecc256:ecdsa-sha256");
  CertificationParameters rsa = Certified("rsa2048");
  VerifyOpts opts{.Public = AKKey(), .Hash = keys::Hash::kSHA256};
  ASSERT_FALSE(ecc.Verify(opts)) << ecc.Verify(opts).Message();
  ASSERT_FALSE(rsa.Verify(opts)) << rsa.Verify(opts).Message();

  // Leaves the attestation and signature alone. An altered public area fails the name check at the
  // latest, so the cases for size, curve and attributes must be caught before it.
  auto withPublic = [](CertificationParameters c, auto change) {
    TPMT_PUBLIC p = Unmarshal(c.Public);
    change(p);
    c.Public = Marshal(p);
    return c;
  };
  CertificationParameters shortSig = ecc;
  shortSig.CreateSignature.resize(7);
  CertificationParameters badSig = ecc;
  badSig.CreateSignature.back() ^= 1;
  // Its type alone is enough to be refused, before any signature is decoded.
  keys::EVPKeyPtr ec(EVP_EC_gen("P-256"));
  struct Case {
    std::string name;
    CertificationParameters params;
    VerifyOpts opts;
    std::string error;
  };
  // The first case uses the AK's own creation attestation, which is well formed but of the wrong
  // type. The last gives an RSA key that is not the signer, so the signature check is what fails.
  const Case cases[] = {
      {"creation tag", CertificationParameters{.Public = ecc.Public,
                                               .CreateAttestation = ak_->CreateAttestation,
                                               .CreateSignature = ecc.CreateSignature},
       opts, "attestation does not apply to certification data, got tag 801a"},
      {"1024-bit key", withPublic(rsa, [](TPMT_PUBLIC& p) { p.unique.rsa.size = 128; }), opts,
       "attested key too small: must be at least 2048 bits but was 1024 bits"},
      {"curve 1", withPublic(ecc, [](TPMT_PUBLIC& p) { p.parameters.eccDetail.curveID = 1; }),
       opts, "attested key uses insecure curve"},
      {"exportable", withPublic(ecc, [](TPMT_PUBLIC& p) { p.objectAttributes &= ~0x2u; }), opts,
       "provided key is exportable"},
      {"restricted", withPublic(ecc, [](TPMT_PUBLIC& p) { p.objectAttributes |= 0x10000; }), opts,
       "provided key is restricted"},
      {"duplicable", withPublic(ecc, [](TPMT_PUBLIC& p) { p.objectAttributes &= ~0x10u; }), opts,
       "provided key can be duplicated to a different parent"},
      {"imported", withPublic(ecc, [](TPMT_PUBLIC& p) { p.objectAttributes &= ~0x20u; }), opts,
       "provided key is not created by TPM"},
      {"other name", withPublic(ecc, [](TPMT_PUBLIC& p) { p.unique.ecc.x.buffer[3] ^= 1; }), opts,
       "certification refers to a different key"},
      {"ECDSA verifier", ecc, VerifyOpts{.Public = keys::PublicKey::FromEVP(ec.get()),
                                         .Hash = keys::Hash::kSHA256},
       "only RSA verification keys are supported"},
      {"no hash", ecc, VerifyOpts{.Public = AKKey()}, "hash function is unavailable"},
      {"7-byte signature", shortSig, opts, "signature invalid: length of 7 is shorter than 8"},
      {"bad signature", badSig, opts, "could not verify attestation: "},
      {"other AK", ecc, VerifyOpts{.Public = *tpm2::PublicKeyOf(Unmarshal(rsa.Public)),
                                   .Hash = keys::Hash::kSHA256},
       "could not verify attestation: "},
  };
  for (const Case& c : cases) {
    base::Error err = c.params.Verify(c.opts);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with(c.error)) << c.name << ": " << err.Message();
  }
  // Curve 3 passes the curve test (the good ECC case above is on it).
  EXPECT_EQ(Unmarshal(ecc.Public).parameters.eccDetail.curveID, 3);
}

// Certification and activation together: the AK that signed for the key also has to recover the
// secret, which ties it to the TPM that holds the EK.
TEST_F(CertificationTest, ChallengeForTheCertifyingAK) {
  CertificationParameters key = Certified("ecc256:ecdsa-sha256");
  VerifyOpts verify{.Public = AKKey(), .Hash = keys::Hash::kSHA256};
  keys::PublicKey ek = MakeEK(kRSAEK, "rsa");
  Bytes name = Name(ak_->Public);
  // Value leaves out the name's first two bytes, since Generate writes the algorithm in front
  // again.
  ActivateOpts activate{.EK = ek,
                        .VerifierKeyNameDigest = NameDigest{
                            .Alg = TPM2_ALG_SHA256, .Value = Bytes(name.begin() + 2, name.end())}};
  auto made = key.Generate(nullptr, verify, activate);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto recovered = Activate(made->second, kRSAEK);
  ASSERT_TRUE(recovered.ok()) << recovered.error().Message();
  EXPECT_EQ(*recovered, made->first);

  EXPECT_EQ(key.Generate(nullptr, verify, ActivateOpts{}).error().Message(), "no EK provided");
  EXPECT_EQ(key.Generate(nullptr, verify, ActivateOpts{.EK = ek}).error().Message(),
            "no verifier key name digest provided");
  // Three bytes cannot fill the 32-byte secret, though all the other arguments are good.
  ShortReader dry(3);
  EXPECT_TRUE(key.Generate(&dry, verify, activate)
                  .error()
                  .Message()
                  .starts_with("error generating activation secret: "));
  // A certification that fails is refused before a secret is drawn.
  CertificationParameters broken = key;
  broken.CreateSignature.resize(7);
  EXPECT_EQ(broken.Generate(nullptr, verify, activate).error().Message(),
            "signature invalid: length of 7 is shorter than 8");
}

}  // namespace
}  // namespace klev::attest
