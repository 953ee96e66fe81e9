/*
 * Checks the TSS2 key format and its signer in three stages. The first group builds DER by hand
 * from small helpers and compares it with what the encoder writes and the strict parser accepts or
 * refuses. The second feeds CreateSigner altered copies of one good key. The SwtpmTest cases share
 * one software TPM per suite and pass key files in both directions between this code and OpenSSL's
 * TPM provider. Files go into that TPM's directory under reused names, and after each case the TPM
 * must hold no transient handles.
 */
#include "crypto/tpm/tss2/tss2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/hex.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/tpm/testing/scripted.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm2/marshal.h"
#include "crypto/tpm/tpm2/tcti.h"

namespace klev::tss2 {
namespace {

namespace fs = std::filesystem;

Bytes Hex(std::string_view hex) { return base::DecodeHex(hex).value(); }

// Joins the parts in list order with nothing between them, so a nested call builds the body of a
// DER element or puts a raw size in front of a blob.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A DER element with a short-form length.
Bytes TLV(uint8_t tag, const Bytes& content) {
  // The size is narrowed to one byte, and DER reads a length byte of 0x80 or more as the long
  // form, so the content must stay at 127 bytes or less. Cat({{0, 1, 1}}) under tag 0x04 becomes
  // 04 03 00 01 01.
  return Cat({{tag, static_cast<uint8_t>(content.size())}, content});
}

// The whole element with tag and length: 06, six content bytes, then 2.23.133.10.1.3. The first
// two arcs share a byte, 2 * 40 + 23 = 103 = 0x67, and 133 needs two base-128 bytes, 0x81 0x05 (1
// * 128 + 5).
const Bytes kOID = Hex("06066781050a0103");

// The public area of an ECC P-256 signing key, as a TPM makes it.
Bytes ECCPublicArea(TPM2_ECC_CURVE curve = TPM2_ECC_NIST_P256) {
  // Any curve other than P-256 yields a P-224 key here, so a further curve needs its own name in
  // this choice, or curveID below would disagree with the point.
  EVP_PKEY* key = EVP_EC_gen(curve == TPM2_ECC_NIST_P256 ? "P-256" : "P-224");
  size_t len = 0;
  // The call without a buffer only reports the length; the second one fills the point. The key
  // object can be freed right after, as the rest works on the copied bytes.
  EVP_PKEY_get_octet_string_param(key, "pub", nullptr, 0, &len);
  Bytes point(len);
  EVP_PKEY_get_octet_string_param(key, "pub", point.data(), point.size(), &len);
  EVP_PKEY_free(key);
  // The point is uncompressed: one format byte, then X and Y of equal width. For P-256 that is 65
  // bytes, so n = 32, X starts at offset 1 and Y at offset 33.
  size_t n = (len - 1) / 2;
  TPMT_PUBLIC pub{};
  pub.type = TPM2_ALG_ECC;
  pub.nameAlg = TPM2_ALG_SHA256;
  pub.objectAttributes = 0x00040072;
  // With TPM2_ALG_NULL the key is bound to no cipher, signing scheme or key derivation, and these
  // unions then carry no further parameters in the marshalled area.
  pub.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  pub.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  pub.parameters.eccDetail.curveID = curve;
  pub.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  pub.unique.ecc.x.size = static_cast<uint16_t>(n);
  std::copy(point.begin() + 1, point.begin() + 1 + n, pub.unique.ecc.x.buffer);
  pub.unique.ecc.y.size = static_cast<uint16_t>(n);
  std::copy(point.begin() + 1 + n, point.end(), pub.unique.ecc.y.buffer);
  return *tpm2::MarshalPublic(pub);
}

// Pins the exact bytes of a small key first, then relies on round trips for the larger ones.
// Equality is memberwise, so a field lost by either the encoder or the parser shows up.
TEST(TPMKeyTest, EncodesAsTheFileFormat) {
  Bytes p = {1, 2, 3}, q = {4, 5};
  auto key = New(p, q);
  ASSERT_TRUE(key.ok());
  auto der = MarshalPrivateKey(&*key);
  ASSERT_TRUE(der.ok());
  // New sets the empty authorisation flag, hence the [0] element with a true boolean, and puts the
  // 16-bit size in front of each blob: {1, 2, 3} is stored as 0, 3, 1, 2, 3. The unset policy,
  // secret and auth policy leave no element behind.
  Bytes want = TLV(0x30, Cat({kOID, TLV(0xa0, Hex("0101ff")), Hex("020440000001"),
                              TLV(0x04, {0, 3, 1, 2, 3}), TLV(0x04, {0, 2, 4, 5})}));
  EXPECT_EQ(*der, want);

  auto persistent = New(p, q, {WithParent(0x81000001)});
  ASSERT_TRUE(persistent.ok());
  auto der2 = MarshalPrivateKey(&*persistent);
  ASSERT_TRUE(der2.ok());
  // DER integers are signed. 0x81000001 has its top bit set, so a zero byte goes in front and the
  // length is 5; without it the handle would read back as a negative number. 0x40000001 above fits
  // in 4 bytes.
  Bytes parent = Hex("02050081000001");
  EXPECT_NE(std::search(der2->begin(), der2->end(), parent.begin(), parent.end()), der2->end());

  auto pem = EncodeToMemory(&*persistent);
  ASSERT_TRUE(pem.ok());
  std::string text(pem->begin(), pem->end());
  EXPECT_TRUE(text.starts_with("-----BEGIN TSS2 PRIVATE KEY-----\n")) << text;
  auto block = pemutil::Decode(text).first;
  ASSERT_TRUE(block);
  EXPECT_EQ(Bytes(block->bytes.data(), block->bytes.data() + block->bytes.size()), *der2);

  auto back = ParsePrivateKey(*der2);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, *persistent);

  // Everything optional set survives a round trip too.
  TPMKey full = *key;
  // The second policy entry has an empty body, and the second auth policy has neither name nor
  // entries, so the trip also covers empty members and not just filled ones.
  full.Policy = {{.CommandCode = 0x16b, .CommandPolicy = {9, 9}}, {.CommandCode = 1}};
  full.Secret = {7};
  full.AuthPolicy = {{.Name = "pin", .Policy = {{.CommandCode = 2, .CommandPolicy = {1}}}},
                     {.Policy = {}}};
  auto fullDER = MarshalPrivateKey(&full);
  ASSERT_TRUE(fullDER.ok());
  auto fullBack = ParsePrivateKey(*fullDER);
  ASSERT_TRUE(fullBack.ok()) << fullBack.error().Message();
  EXPECT_EQ(*fullBack, full);

  EXPECT_EQ(MarshalPrivateKey(nullptr).error().Message(), "tpmKey cannot be nil");
  EXPECT_EQ(Encode(nullptr).error().Message(), "tpmKey cannot be nil");
  // 65536 is one more than the 16-bit size field can express (65535); New has to refuse it, as a
  // truncated size would read 0.
  EXPECT_FALSE(New(Bytes(65536), q).ok());
}

TEST(TPMKeyTest, ParsesStrictlyInOrder) {
  // The three mandatory fields in file order: parent 0x40000001, public blob, private blob. Each
  // blob is a size of 1 and a single byte, which is enough for the parser because it does not
  // decode the public area.
  const Bytes tail = Cat({Hex("020440000001"), TLV(0x04, {0, 1, 1}), TLV(0x04, {0, 1, 2})});
  auto seq = [](const Bytes& b) { return TLV(0x30, b); };
  struct Case {
    std::string name;
    Bytes der;
    std::string error;  // empty: parses
    // Looked at only for inputs that parse; a refused input is compared by its message alone.
    bool emptyAuth = false;
  };
  // Tags 0xa0 to 0xa3 hold the optional empty-auth flag, policy, secret and auth policy. A true
  // flag may be 0x01 or 0xff, while 0x02 is malformed. In "broken optional", length 0x7f claims
  // 127 bytes but 19 follow, so the element counts as absent and the parent read then meets tag
  // 0xa0. "no privkey" has a one-byte public blob and still fails at the private key: blob sizes
  // are not checked while parsing. The last case has extra bytes both inside and after the
  // sequence.
  const Case cases[] = {
      {"bare", seq(Cat({kOID, tail})), ""},
      {"emptyAuth 0x01", seq(Cat({kOID, TLV(0xa0, Hex("010101")), tail})), "", true},
      {"emptyAuth 0xff", seq(Cat({kOID, TLV(0xa0, Hex("0101ff")), tail})), "", true},
      {"emptyAuth false", seq(Cat({kOID, TLV(0xa0, Hex("010100")), tail})), ""},
      {"emptyAuth 0x02", seq(Cat({kOID, TLV(0xa0, Hex("010102")), tail})),
       "malformed TSS2 emptyAuth"},
      {"emptyAuth two bytes", seq(Cat({kOID, TLV(0xa0, Hex("0102ffff")), tail})),
       "malformed TSS2 emptyAuth"},
      {"emptyAuth integer", seq(Cat({kOID, TLV(0xa0, Hex("020101")), tail})),
       "malformed TSS2 emptyAuth"},
      // A tag whose length runs past the end is not there: the next field fails.
      {"broken optional", seq(Cat({kOID, Hex("a07f0101ff"), tail})), "malformed TSS2 parent"},
      {"not a sequence", TLV(0x31, Cat({kOID, tail})), "malformed TSS2 key"},
      {"empty", {}, "malformed TSS2 key"},
      {"no oid", seq(tail), "malformed TSS2 type"},
      {"policy not a sequence", seq(Cat({kOID, TLV(0xa1, Hex("0400")), tail})),
       "malformed TSS2 policy"},
      {"policy entry not a sequence", seq(Cat({kOID, TLV(0xa1, TLV(0x30, Hex("0400"))), tail})),
       "malformed TSS2 policy"},
      {"policy without code",
       seq(Cat({kOID, TLV(0xa1, TLV(0x30, TLV(0x30, TLV(0xa1, Hex("0400"))))), tail})),
       "malformed TSS2 policy commandCode"},
      {"policy without body",
       seq(Cat({kOID, TLV(0xa1, TLV(0x30, TLV(0x30, TLV(0xa0, Hex("020101"))))), tail})),
       "malformed TSS2 policy commandPolicy"},
      {"secret not octets", seq(Cat({kOID, TLV(0xa2, Hex("020101")), tail})),
       "malformed TSS2 secret"},
      {"auth policy not a sequence", seq(Cat({kOID, TLV(0xa3, Hex("0400")), tail})),
       "malformed TSS2 authPolicy"},
      {"auth policy name not utf8",
       seq(Cat({kOID, TLV(0xa3, TLV(0x30, TLV(0x30, TLV(0xa0, Hex("0400"))))), tail})),
       "malformed TSS2 authPolicy name"},
      {"auth policy with bad policy",
       seq(Cat({kOID, TLV(0xa3, TLV(0x30, TLV(0x30, TLV(0xa1, TLV(0x30, Hex("0400")))))),
                tail})),
       "malformed TSS2 authPolicy policy"},
      {"no parent", seq(Cat({kOID, TLV(0x04, {0, 1, 1}), TLV(0x04, {0, 1, 2})})),
       "malformed TSS2 parent"},
      {"no pubkey", seq(Cat({kOID, Hex("020440000001")})), "malformed TSS2 pubkey"},
      {"no privkey", seq(Cat({kOID, Hex("020440000001"), TLV(0x04, {0})})),
       "malformed TSS2 privkey"},
      {"trailing data ignored", Cat({seq(Cat({kOID, tail, Hex("0500")})), Hex("0500")}), ""},
  };
  for (const Case& c : cases) {
    auto key = ParsePrivateKey(c.der);
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first wrong outcome, so the later cases do not run;
      // the EXPECT lines let the loop go on.
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().Message();
      EXPECT_EQ(key->EmptyAuth, c.emptyAuth) << c.name;
      EXPECT_EQ(key->Type, "2.23.133.10.1.3");
      EXPECT_EQ(key->Parent, 0x40000001);
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error().Message(), c.error) << c.name;
    }
  }
}

TEST(CreateSignerTest, ValidatesInOrder) {
  Bytes pub = ECCPublicArea();
  // The public area is real because CreateSigner decodes it. The private blob is three arbitrary
  // bytes, which is enough since nothing is loaded into a TPM here and only its size field has to
  // match.
  auto good = New(pub, Bytes{1, 2, 3}, {WithParent(0x81000005)});
  ASSERT_TRUE(good.ok());
  auto rw = std::make_shared<tpmtest::ScriptedChannel>();
  struct Case {
    std::string name;
    std::function<void(TPMKey&)> change;
    std::string error;
  };
  // Each change touches one field, so the message identifies the check that fired. The parent is
  // printed in decimal: 0x40000002 is 1073741826, and -1 stays negative because the field is 64
  // bits wide. {0, 10} with 9 bytes behind it claims one byte too many, and {0} is shorter than
  // the size field itself. {0, 2, 0, 1} passes the size check, so it reaches the decoder and fails
  // there.
  const Case cases[] = {
      {"accepted", [](TPMKey&) {}, ""},
      {"owner parent", [](TPMKey& k) { k.Parent = 0x40000001; }, ""},
      {"type", [](TPMKey& k) { k.Type = "2.23.133.10.1.4"; },
       "invalid TSS2 key: type \"2.23.133.10.1.4\" is not valid"},
      {"policy", [](TPMKey& k) { k.Policy = {{}}; }, "invalid TSS2 key: policy is not implemented"},
      {"auth policy", [](TPMKey& k) { k.AuthPolicy = {{}}; },
       "invalid TSS2 key: auth policy is not implemented"},
      {"secret", [](TPMKey& k) { k.Secret = {1}; }, "invalid TSS2 key: secret should not be set"},
      {"parent", [](TPMKey& k) { k.Parent = 0x40000002; },
       "invalid TSS2 key: parent '1073741826' is not valid"},
      {"negative parent", [](TPMKey& k) { k.Parent = -1; },
       "invalid TSS2 key: parent '-1' is not valid"},
      {"public size", [](TPMKey& k) { k.PublicKey = Cat({{0, 10}, Bytes(9)}); },
       "invalid TSS2 key: public key is invalid"},
      {"public short", [](TPMKey& k) { k.PublicKey = {0}; },
       "invalid TSS2 key: public key is invalid"},
      {"private size", [](TPMKey& k) { k.PrivateKey = {0, 5, 1}; },
       "invalid TSS2 key: private key key is invalid"},
      {"public area", [](TPMKey& k) { k.PublicKey = {0, 2, 0, 1}; },
       "error decoding TSS2 public key:"},
  };
  for (const Case& c : cases) {
    // A fresh copy for every case keeps one change from leaking into the next.
    TPMKey k = *good;
    c.change(k);
    auto signer = CreateSigner(rw, std::make_shared<TPMKey>(k));
    if (c.error.empty()) {
      ASSERT_TRUE(signer.ok()) << c.name << ": " << signer.error().Message();
      EXPECT_EQ((*signer)->Public().Type(), keys::KeyType::kECDSA);
    } else {
      ASSERT_FALSE(signer.ok()) << c.name;
      // Compares only the start, because the decoding error carries further detail after its
      // colon.
      EXPECT_TRUE(signer.error().Message().starts_with(c.error))
          << c.name << ": " << signer.error().Message();
    }
  }
  EXPECT_EQ(CreateSigner(nullptr, std::make_shared<TPMKey>(*good)).error().Message(),
            "invalid TPM channel: rw cannot be nil");
  EXPECT_EQ(CreateSigner(rw, nullptr).error().Message(), "invalid TPM key: key cannot be nil");

  // A blob shorter than its size field is refused, not read past.
  TPMKey shortKey = *good;
  // Public() is called directly here, without the checks CreateSigner makes first, so it has to
  // compare the size field with the bytes present by itself.
  shortKey.PublicKey.resize(shortKey.PublicKey.size() - 1);
  EXPECT_FALSE(shortKey.Public().ok());
  EXPECT_TRUE(good->Public().ok());
}

// Signs over a software TPM, with tpm2-tools and OpenSSL's TPM provider as
// the other side.
class SwtpmTest : public ::testing::Test {
 protected:
  // Runs once for the suite. release() hands the TPM to the static pointer, which owns it until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm).release();
    fs::path d = swtpm_->Dir();
    ASSERT_TRUE(Tool({"tpm2_createprimary", "-Q", "-C", "o", "-c", (d / "srk.ctx").string()}));
    // Stores the primary at persistent handle 0x81000001, the parent most cases use. The transient
    // original stays loaded after this, so the flush that follows is needed for TearDown to find
    // an empty list.
    ASSERT_TRUE(Tool({"tpm2_evictcontrol", "-Q", "-C", "o", "-c", (d / "srk.ctx").string(),
                      "0x81000001"}));
    ASSERT_TRUE(Tool({"tpm2_flushcontext", "-t"}));
  }
  static void TearDownTestSuite() {
    delete swtpm_;
    swtpm_ = nullptr;
  }
  // Runs after every case and fails it if a key or primary is still loaded, which is how a path in
  // Sign that forgets to flush is noticed. Cases that load objects with the tools must flush them
  // too.
  void TearDown() override {
    auto handles = swtpm_->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty()) << ::testing::PrintToString(*handles);
  }

  // A failed EXPECT does not stop the caller, so the outcome is also returned for the caller to
  // wrap in ASSERT_TRUE.
  static bool Tool(const std::vector<std::string>& args) {
    auto r = swtpm_->Tool(args);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << r.error().Message();
    return r.ok();
  }
  // openssl with the TPM provider pointed at this TPM.
  static tpmtest::ProcessResult OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    // The environment variable tells the provider which TPM to talk to. An ok result only means
    // that there is an outcome to look at; callers must check exitCode themselves.
    auto r = tpmtest::Run(args, {{"TPM2OPENSSL_TCTI", swtpm_->TCTI()}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : tpmtest::ProcessResult{};
  }
  static fs::path Path(const std::string& name) { return swtpm_->Dir() / name; }
  static Bytes ReadBytes(const fs::path& p) {
    auto s = base::ReadFile(p);
    EXPECT_TRUE(s.ok());
    return s.ok() ? Bytes(s->begin(), s->end()) : Bytes{};
  }
  static void WriteBytes(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Sign and Verify take a digest and not the message, so a fixed text is hashed here with the
  // hash the options name.
  static Bytes Digest(keys::Hash h) { return *keys::Digest(h, Bytes{'h', 'e', 'l', 'l', 'o'}); }

  // Signs here with a key file's key and checks the signature with openssl
  // against the public key the provider reads from the same file.
  // Without providerPublic, the public key is ours, as DER.
  void SignHereVerifyThere(const fs::path& keyFile, const keys::SignerOpts& opts,
                           const std::vector<std::string>& verifyOpts = {},
                           bool providerPublic = true) {
    // An ASSERT in this helper returns from the helper only. The calling test is marked as failed
    // but carries on, for example with the next salt length.
    auto text = base::ReadFile(keyFile);
    ASSERT_TRUE(text.ok());
    auto block = pemutil::Decode(*text).first;
    ASSERT_TRUE(block);
    ASSERT_EQ(block->type, "TSS2 PRIVATE KEY");
    auto key = ParsePrivateKey(std::span(block->bytes.data(), block->bytes.size()));
    ASSERT_TRUE(key.ok()) << key.error().Message();
    auto transport = tpm2::OpenTCTI(swtpm_->TCTI());
    ASSERT_TRUE(transport.ok());
    std::shared_ptr<tpm2::Transport> rw = std::move(*transport);
    auto signer = CreateSigner(rw, std::make_shared<TPMKey>(*key));
    ASSERT_TRUE(signer.ok()) << signer.error().Message();
    Bytes digest = Digest(opts.hash);
    auto sig = (*signer)->Sign(digest, opts);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    EXPECT_TRUE((*signer)->Public().Verify(digest, *sig, opts).ok());
    // Ends this process's use of the TPM before openssl, a separate process, may open a connection
    // of its own.
    rw->Close();

    if (providerPublic) {
      // Naming one provider stops OpenSSL from loading its default one by itself, so both are
      // listed: tpm2 to read the key file, default for the ordinary work around it.
      auto pub = OpenSSL({"pkey", "-provider", "tpm2", "-provider", "default", "-in",
                          keyFile.string(), "-pubout", "-out", Path("pub.pem").string()});
      ASSERT_EQ(pub.exitCode, 0) << pub.err;
    } else {
      // Both branches leave the key in pub.pem, so the verification below does not depend on where
      // it came from.
      auto der = (*signer)->Public().MarshalPKIX();
      ASSERT_TRUE(der.ok());
      WriteBytes(Path("pub.der"), *der);
      auto pub = OpenSSL({"pkey", "-pubin", "-inform", "DER", "-in", Path("pub.der").string(),
                          "-out", Path("pub.pem").string()});
      ASSERT_EQ(pub.exitCode, 0) << pub.err;
    }
    WriteBytes(Path("digest"), digest);
    WriteBytes(Path("sig"), *sig);
    // No TPM provider is named, so the check is done purely in software. pkeyutl takes its input
    // as the finished digest, which is why the digest file is passed and not the message.
    std::vector<std::string> verify = {"pkeyutl", "-verify", "-pubin", "-inkey",
                                       Path("pub.pem").string(), "-in", Path("digest").string(),
                                       "-sigfile", Path("sig").string()};
    verify.insert(verify.end(), verifyOpts.begin(), verifyOpts.end());
    auto v = OpenSSL(verify);
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    // Asks for the success text as well as exit code 0, so that a run which verified nothing
    // cannot pass.
    EXPECT_NE(v.out.find("Signature Verified Successfully"), std::string::npos) << v.out;
  }

  // Static because the test framework makes a new fixture object for each test, while the TPM and
  // its persistent parent must outlive them all.
  static tpmtest::Swtpm* swtpm_;
};
tpmtest::Swtpm* SwtpmTest::swtpm_ = nullptr;

TEST_F(SwtpmTest, ProviderKeysSignHere) {
  auto ec = OpenSSL({"genpkey", "-provider", "tpm2", "-algorithm", "EC", "-pkeyopt",
                     "group:P-256", "-pkeyopt", "parent:0x81000001", "-out",
                     Path("ec.pem").string()});
  ASSERT_EQ(ec.exitCode, 0) << ec.err;
  SignHereVerifyThere(Path("ec.pem"), {.hash = keys::Hash::kSHA256});

  auto rsa = OpenSSL({"genpkey", "-provider", "tpm2", "-algorithm", "RSA", "-pkeyopt",
                      "bits:2048", "-pkeyopt", "parent:0x81000001", "-out",
                      Path("rsa.pem").string()});
  ASSERT_EQ(rsa.exitCode, 0) << rsa.err;
  // For RSA with PKCS #1 padding the signature also encodes which hash was used, so openssl has to
  // be told the digest is SHA-256; the ECDSA call above needs no such option.
  SignHereVerifyThere(Path("rsa.pem"), {.hash = keys::Hash::kSHA256}, {"-pkeyopt", "digest:sha256"});
  // 32 is the length of a SHA-256 digest, the explicit form of the equals-hash setting. openssl
  // recovers the salt length from the signature (rsa_pss_saltlen:auto), so one list of options
  // serves all three.
  for (int salt : {keys::kPSSSaltLengthAuto, keys::kPSSSaltLengthEqualsHash, 32})
    SignHereVerifyThere(Path("rsa.pem"), {.hash = keys::Hash::kSHA256, .pss = true, .salt_length = salt},
                        {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:auto",
                         "-pkeyopt", "digest:sha256"});
}

TEST_F(SwtpmTest, PSSSaltIsCheckedBeforeTheTPM) {
  auto rsa = OpenSSL({"genpkey", "-provider", "tpm2", "-algorithm", "RSA", "-pkeyopt",
                      "parent:0x81000001", "-out", Path("rsa.pem").string()});
  ASSERT_EQ(rsa.exitCode, 0) << rsa.err;
  auto text = base::ReadFile(Path("rsa.pem"));
  auto block = pemutil::Decode(*text).first;
  auto key = ParsePrivateKey(std::span(block->bytes.data(), block->bytes.size()));
  ASSERT_TRUE(key.ok());
  // The real TPM only made the key file. The signer gets this channel instead, which records
  // commands, so the test can tell whether any was sent.
  auto recording = std::make_shared<tpmtest::ScriptedChannel>();  // answers nothing
  auto signer = CreateSigner(recording, std::make_shared<TPMKey>(*key));
  ASSERT_TRUE(signer.ok());
  auto sig = (*signer)->Sign(Digest(keys::Hash::kSHA256),
                             {.hash = keys::Hash::kSHA256, .pss = true, .salt_length = 20});
  ASSERT_FALSE(sig.ok());
  // Stops before the expected value, so the test does not pin that number.
  EXPECT_TRUE(sig.error().Message().starts_with("invalid PSS salt length 20, expected "))
      << sig.error().Message();
  // No command at all means the refusal came before the key was loaded, and so nothing was left to
  // flush.
  EXPECT_TRUE(recording->Commands().empty());
}

TEST_F(SwtpmTest, OurFilesWorkWithTheProvider) {
  fs::path d = swtpm_->Dir();
  ASSERT_TRUE(Tool({"tpm2_create", "-Q", "-C", "0x81000001", "-G", "ecc256:ecdsa-sha256", "-u",
                    (d / "k.pub").string(), "-r", (d / "k.priv").string()}));
  // tpm2-tools writes both blobs with their size in front.
  Bytes pub = ReadBytes(d / "k.pub"), priv = ReadBytes(d / "k.priv");
  ASSERT_GT(pub.size(), 2u);
  // New adds the size field itself, so the two bytes in front are cut off; left in, each blob
  // would carry its size twice. subspan(2) needs at least two bytes to be there.
  auto key = New(std::span(pub).subspan(2), std::span(priv).subspan(2), {WithParent(0x81000001)});
  ASSERT_TRUE(key.ok());
  auto pem = EncodeToMemory(&*key);
  ASSERT_TRUE(pem.ok());
  WriteBytes(d / "ours.pem", *pem);

  auto out = OpenSSL({"pkey", "-provider", "tpm2", "-provider", "default", "-in",
                      (d / "ours.pem").string(), "-pubout", "-out", (d / "ours.pub").string()});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  // The provider's output is PEM while ParsePKIX takes DER, so the block is unwrapped first. Equal
  // keys show that both sides read the same public area from the file.
  auto theirs = keys::PublicKey::ParsePKIX([&] {
    auto s = base::ReadFile(d / "ours.pub");
    auto b = pemutil::Decode(*s).first;
    return Bytes(b->bytes.data(), b->bytes.data() + b->bytes.size());
  }());
  ASSERT_TRUE(theirs.ok());
  auto mine = key->Public();
  ASSERT_TRUE(mine.ok());
  EXPECT_TRUE(theirs->Equal(*mine));

  // The provider signs with it; our public key verifies.
  Bytes digest = Digest(keys::Hash::kSHA256);
  WriteBytes(d / "digest", digest);
  // The opposite direction of SignHereVerifyThere: the provider loads the file and signs, and the
  // public key taken from our parsed blob verifies.
  auto sign = OpenSSL({"pkeyutl", "-provider", "tpm2", "-provider", "default", "-sign", "-inkey",
                       (d / "ours.pem").string(), "-in", (d / "digest").string(), "-out",
                       (d / "sig").string()});
  ASSERT_EQ(sign.exitCode, 0) << sign.err;
  EXPECT_TRUE(mine->Verify(digest, ReadBytes(d / "sig"), {.hash = keys::Hash::kSHA256}).ok());
}

TEST_F(SwtpmTest, HierarchyParentMakesTheSRKPrimary) {
  fs::path d = swtpm_->Dir();
  // tpm2-tools reads the unique field as a TPMU_PUBLIC_ID with its size in
  // little-endian order: 256, then 256 zero bytes.
  WriteBytes(d / "unique", Cat({{0x00, 0x01}, Bytes(256, 0)}));
  // A TPM derives a primary from the hierarchy's seed and the template, so the same template gives
  // the same key again. These options have to match DefaultSRKTemplate in every field, the unique
  // field included; any difference makes another primary, and the child created below would not
  // load under the one Sign makes.
  ASSERT_TRUE(Tool({"tpm2_createprimary", "-Q", "-C", "o", "-G", "rsa2048:null:aes128cfb", "-g",
                    "sha256", "-a",
                    "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt",
                    "-u", (d / "unique").string(), "-c", (d / "primary.ctx").string()}));
  ASSERT_TRUE(Tool({"tpm2_create", "-Q", "-C", (d / "primary.ctx").string(), "-G",
                    "rsa2048:rsassa-sha256", "-u", (d / "r.pub").string(), "-r",
                    (d / "r.priv").string()}));
  // The primary can go, because Sign creates it again from the template. Both blobs are already in
  // files, and TearDown expects no loaded objects.
  ASSERT_TRUE(Tool({"tpm2_flushcontext", "-t"}));
  Bytes pub = ReadBytes(d / "r.pub"), priv = ReadBytes(d / "r.priv");
  // Without WithParent the parent stays the owner hierarchy, 0x40000001, and that is what makes
  // Sign create a primary instead of using a persistent handle.
  auto key = New(std::span(pub).subspan(2), std::span(priv).subspan(2));
  ASSERT_TRUE(key.ok());
  auto pem = EncodeToMemory(&*key);
  WriteBytes(d / "owner.pem", *pem);
  // The provider makes a primary of its own for the owner hierarchy, so the
  // public key to check against is ours.
  SignHereVerifyThere(d / "owner.pem", {.hash = keys::Hash::kSHA256}, {"-pkeyopt", "digest:sha256"},
                      false);
}

TEST_F(SwtpmTest, UnsupportedCurveStillFlushes) {
  fs::path d = swtpm_->Dir();
  ASSERT_TRUE(Tool({"tpm2_create", "-Q", "-C", "0x81000001", "-G", "ecc224:ecdsa-sha256", "-u",
                    (d / "p224.pub").string(), "-r", (d / "p224.priv").string()}));
  Bytes pub = ReadBytes(d / "p224.pub"), priv = ReadBytes(d / "p224.priv");
  // The two parents fail at different depths. With 0x81000001 the key itself is loaded when the
  // error comes; with 0x40000001 a primary has been created but the key has not loaded. Each
  // leaves a different object to flush.
  for (int64_t parent : {int64_t{0x81000001}, int64_t{0x40000001}}) {
    auto key = New(std::span(pub).subspan(2), std::span(priv).subspan(2), {WithParent(parent)});
    auto transport = tpm2::OpenTCTI(swtpm_->TCTI());
    ASSERT_TRUE(transport.ok());
    std::shared_ptr<tpm2::Transport> rw = std::move(*transport);
    auto signer = CreateSigner(rw, std::make_shared<TPMKey>(*key));
    // CreateSigner accepts P-224, since the public area is readable; the curve is refused only in
    // Sign.
    ASSERT_TRUE(signer.ok()) << signer.error().Message();
    auto sig = (*signer)->Sign(Digest(keys::Hash::kSHA256), {.hash = keys::Hash::kSHA256});
    ASSERT_FALSE(sig.ok());
    // Under the owner hierarchy the blob does not load (another parent made
    // it); under its own parent it loads and then the curve is refused.
    if (parent == 0x81000001)
      EXPECT_EQ(sig.error().Message(), "unsupported curve P-224");
    else
      EXPECT_TRUE(sig.error().Message().starts_with("error loading key handle: "))
          << sig.error().Message();
    rw->Close();
    // Checked inside the loop, right after the failed signature, so a leftover handle is tied to
    // the parent that caused it and not just seen once in TearDown.
    auto handles = swtpm_->TransientHandles();
    ASSERT_TRUE(handles.ok());
    EXPECT_TRUE(handles->empty()) << ::testing::PrintToString(*handles);
  }
}

}  // namespace
}  // namespace klev::tss2
