/*
 * Checks SoftKMS against the openssl command line as an independent second party: openssl makes
 * key, certificate and ciphertext files that SoftKMS must read, and verifies signatures made by
 * keys that SoftKMS generated. The fixture gives a test its own temporary directory and key
 * manager, and its helpers return file paths that go into requests as names. Many errors are
 * compared by exact text as well as by kind, so rewording a message in the key manager fails here.
 * The last test has no fixture; it swaps the shared key generator and has to put the default back.
 */
#include "crypto/kms/softkms/softkms.h"

#include <gtest/gtest.h>

#include "crypto/kms/peer_test.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::softkms {
namespace {

using apiv1::SignatureAlgorithm;
using kmstest::TempDir;

// Any other alternative of the variant gives a default key, so a wrong kind of key shows up as a
// failed comparison in the caller instead of a null dereference.
keys::PublicKey StandardKey(const apiv1::PublicKey& pub) {
  auto* k = std::get_if<keys::PublicKey>(&pub);
  return k ? *k : keys::PublicKey();
}

apiv1::Bytes ToBytes(const std::string& s) { return apiv1::Bytes(s.begin(), s.end()); }

// GoogleTest builds a new fixture object for each test, so files written to dir_ by one test are
// not there for the next and file names may repeat between tests.
class SoftKMSTest : public ::testing::Test {
 protected:
  // A private key and a self-signed certificate made by openssl.
  std::string OpenSSLKey(const std::string& name, const std::vector<std::string>& algo) {
    std::vector<std::string> argv = {"openssl", "genpkey", "-out", dir_.File(name)};
    argv.insert(argv.end(), algo.begin(), algo.end());
    auto r = kmstest::Run(dir_, argv);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. On failure the
    // path is still returned, and the caller then fails on reading the file.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return dir_.File(name);
  }
  std::string OpenSSLCert(const std::string& name, const std::string& cn) {
    // The private key lands next to the certificate as name + ".key", unencrypted because of
    // -nodes; PublicKeysAndCertificates uses that file for its signing request and as a file
    // without a certificate.
    auto r = kmstest::Run(dir_, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir_.File(name + ".key"),
                        "-out", dir_.File(name), "-subj", "/CN=" + cn, "-days", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return dir_.File(name);
  }

  TempDir dir_;
  SoftKMS kms_;
};

TEST_F(SoftKMSTest, CreateKeyByAlgorithm) {
  struct Case {
    SignatureAlgorithm alg;
    int bits;
    keys::KeyType type;
    int want_bits;  // RSA size or curve size
    // Empty when the key must be created; otherwise the exact message, and type and want_bits are
    // not looked at.
    std::string err;
  } cases[] = {
      {SignatureAlgorithm::kUnspecified, 0, keys::KeyType::kECDSA, 256, ""},
      {SignatureAlgorithm::kSHA256WithRSA, 0, keys::KeyType::kRSA, 3072, ""},
      {SignatureAlgorithm::kSHA256WithRSAPSS, 2048, keys::KeyType::kRSA, 2048, ""},
      {SignatureAlgorithm::kSHA512WithRSA, 1024, {}, 0,
       "the size of the RSA key should be at least 2048 bits"},
      {SignatureAlgorithm::kECDSAWithSHA256, 0, keys::KeyType::kECDSA, 256, ""},
      {SignatureAlgorithm::kECDSAWithSHA384, 0, keys::KeyType::kECDSA, 384, ""},
      {SignatureAlgorithm::kECDSAWithSHA512, 4096, keys::KeyType::kECDSA, 521, ""},
      {SignatureAlgorithm::kPureEd25519, 0, keys::KeyType::kEd25519, 0, ""},
      {SignatureAlgorithm::kMLDSA44, 0, {}, 0,
       "error generating ML-DSA-44 key: mldsa is not supported"},
      {SignatureAlgorithm::kMLDSA87, 0, {}, 0,
       "error generating ML-DSA-87 key: mldsa is not supported"},
      {static_cast<SignatureAlgorithm>(14), 0, {}, 0,
       "softKMS does not support signature algorithm 'unknown(14)'"},
      {static_cast<SignatureAlgorithm>(-1), 0, {}, 0,
       "softKMS does not support signature algorithm 'unknown(-1)'"},
  };
  // The table fixes three rules about Bits: 0 with RSA gives 3072, an RSA size under 2048 is an
  // error and is not raised to the minimum, and an elliptic curve ignores the field, so SHA-512
  // with 4096 still gives the 521-bit curve. Numbers outside the known algorithms, 14 and -1, must
  // come back as an error that quotes them.
  for (const auto& c : cases) {
    SCOPED_TRACE(apiv1::String(c.alg));
    auto r = kms_.CreateKey({.Name = "k", .SignatureAlgorithm = c.alg, .Bits = c.bits});
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    keys::PublicKey pub = StandardKey(r->PublicKey);
    EXPECT_EQ(pub.Type(), c.type);
    // Ed25519 has 0 in the table because its size is not compared; its type check above is enough.
    if (c.want_bits) {
      EXPECT_EQ(pub.Bits(), c.want_bits);
    }
    ASSERT_TRUE(r->PrivateKey);
    EXPECT_TRUE(r->PrivateKey->Public().Equal(pub));
    // Shared pointers compare by address, so this asks for the very same signer object. A caller
    // can therefore pass the response's CreateSignerRequest straight to CreateSigner and get the
    // new key without any file.
    EXPECT_EQ(r->CreateSignerRequest.Signer, r->PrivateKey);
    EXPECT_EQ(r->CreateSignerRequest.SigningKey, "k");
  }
}

TEST_F(SoftKMSTest, FileNames) {
  EXPECT_EQ(FileName("softkms:path=/k/a.pem"), "/k/a.pem");
  EXPECT_EQ(FileName("softkms:/k/a.pem"), "/k/a.pem");
  // The scheme matches in any letter case, %20 is decoded to a space, and the attribute after the
  // semicolon does not become part of the name.
  EXPECT_EQ(FileName("SOFTKMS:path=/k/a%20b.pem;x=1"), "/k/a b.pem");
  EXPECT_EQ(FileName("softkms:k.pem"), "k.pem");
  EXPECT_EQ(FileName("/k/a.pem"), "/k/a.pem");
  // A drive letter looks like a one-letter URI scheme, and "capi" is a scheme of another kind;
  // both must pass through unchanged, since just "softkms" URIs are taken apart.
  EXPECT_EQ(FileName("C:\\keys\\a.pem"), "C:\\keys\\a.pem");
  EXPECT_EQ(FileName("capi:key=a"), "capi:key=a");

  // Nothing is written, whatever the name says.
  std::string target = dir_.File("k.pem");
  auto r = kms_.CreateKey({.Name = "softkms:path=" + target});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The response carries the bare file name, not the URI that was asked for, so whoever writes the
  // file can use Name directly.
  EXPECT_EQ(r->Name, target);
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Keys made here are written as PEM, read by openssl, and their signatures
// verify with openssl.
TEST_F(SoftKMSTest, KeysSignAndOpenSSLVerifies) {
  // The hash in opts and the openssl arguments must agree in each row. Ed25519 signs the message
  // itself, so it has no hash and openssl needs -rawin to take the data undigested.
  struct Case {
    SignatureAlgorithm alg;
    keys::SignerOpts opts;
    std::vector<std::string> verify;  // the openssl verification, files appended
  } cases[] = {
      {SignatureAlgorithm::kSHA256WithRSA, {keys::Hash::kSHA256}, {"dgst", "-sha256"}},
      {SignatureAlgorithm::kECDSAWithSHA384, {keys::Hash::kSHA384}, {"dgst", "-sha384"}},
      {SignatureAlgorithm::kPureEd25519, {keys::Hash::kNone}, {"pkeyutl", "-rawin"}},
  };
  const std::string message = "klev-agent status key check";
  std::string data = dir_.Write("data", message);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(apiv1::String(c.alg));
    std::string name = "key" + std::to_string(i++);
    // Bits matters to the RSA row, where it gives 2048 and not the default 3072; the other two
    // rows ignore it.
    auto created = kms_.CreateKey({.Name = name, .SignatureAlgorithm = c.alg, .Bits = 2048});
    ASSERT_TRUE(created.ok()) << created.error().Message();
    std::string key_file = dir_.File(name + ".pem");
    ASSERT_TRUE(pemutil::Serialize(created->PrivateKey, {pemutil::ToFile(key_file, 0600)}).ok());
    auto pkey = kmstest::Run(dir_, {"openssl", "pkey", "-in", key_file, "-pubout", "-out", key_file + ".pub"});
    ASSERT_EQ(pkey.exit_code, 0) << pkey.out;

    // The signer read back from the file signs.
    auto signer = kms_.CreateSigner({.SigningKey = "softkms:path=" + key_file});
    ASSERT_TRUE(signer.ok()) << signer.error().Message();
    apiv1::Bytes input(message.begin(), message.end());
    // The signer expects a digest when a hash is named and the message when it is kNone. Openssl
    // hashes the data file by itself, so passing the raw message here for RSA or ECDSA would make
    // the two sides disagree.
    if (c.opts.hash != keys::Hash::kNone) {
      auto digest = keys::Digest(c.opts.hash, input);
      ASSERT_TRUE(digest.ok());
      input = *digest;
    }
    auto sig = (*signer)->Sign(input, c.opts);
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    std::string sig_file = dir_.Write(name + ".sig", std::string(sig->begin(), sig->end()));

    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), c.verify.begin(), c.verify.end());
    // The two tools take their files differently. The first row becomes "openssl dgst -sha256
    // -verify key0.pem.pub -signature key0.sig data", with the data last, while pkeyutl wants the
    // key after -inkey, -pubin to say it is public, and the data after -in.
    if (c.verify[0] == "dgst")
      argv.insert(argv.end(), {"-verify", key_file + ".pub", "-signature", sig_file, data});
    else
      argv.insert(argv.end(), {"-verify", "-pubin", "-inkey", key_file + ".pub", "-sigfile",
                               sig_file, "-in", data});
    auto verified = kmstest::Run(dir_, argv);
    EXPECT_EQ(verified.exit_code, 0) << verified.out;

    // The public key reads back from the private and the public file.
    for (const auto& f : {key_file, key_file + ".pub"}) {
      auto pub = kms_.GetPublicKey({.Name = f});
      ASSERT_TRUE(pub.ok()) << pub.error().Message();
      EXPECT_TRUE(StandardKey(*pub).Equal(created->PrivateKey->Public()));
    }
  }
}

TEST_F(SoftKMSTest, CreateSignerSources) {
  std::string plain = OpenSSLKey("plain.pem", {"-algorithm", "EC", "-pkeyopt",
                                               "ec_paramgen_curve:P-256"});
  // Kept as text so that the key can later be given as PEM bytes without its file.
  std::string pem = dir_.Read("plain.pem");
  std::string encrypted = OpenSSLKey("enc.pem", {"-algorithm", "EC", "-pkeyopt",
                                                 "ec_paramgen_curve:P-256", "-aes256", "-pass",
                                                 "pass:secret"});
  // Records each prompt text, so the checks below can tell whether the prompter ran, how often,
  // and what it was asked.
  std::vector<std::string> prompts;
  apiv1::PasswordPrompter prompter = [&](std::string_view p) -> base::Result<base::SecretBytes> {
    prompts.emplace_back(p);
    return base::SecretBytes(std::string_view("secret"));
  };

  // A ready signer wins; PEM bytes win over a (missing) file.
  auto ready = std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(nullptr));
  auto r = kms_.CreateSigner({.Signer = ready, .SigningKey = "/nonexistent"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ready);
  r = kms_.CreateSigner({.SigningKey = dir_.File("missing.pem"), .SigningKeyPEM = ToBytes(pem)});
  ASSERT_TRUE(r.ok()) << r.error().Message();

  // A missing file is a NotFoundError, and nothing else.
  r = kms_.CreateSigner({.SigningKey = dir_.File("missing.pem")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "key not found");
  EXPECT_TRUE(base::Is(r.error(), apiv1::ErrNotFound));
  EXPECT_FALSE(base::Is(r.error(), apiv1::ErrNotImplemented));

  // Passwords: present wins over the prompter, even when empty.
  r = kms_.CreateSigner({.SigningKey = encrypted, .Password = base::SecretBytes(std::string_view("secret")),
                         .PasswordPrompter = prompter});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // An empty SecretBytes is still a password that was given: decryption fails with it and the
  // prompter must not be used as a second try. The check on prompts covers this call and the one
  // before it.
  r = kms_.CreateSigner({.SigningKey = encrypted, .Password = base::SecretBytes(),
                         .PasswordPrompter = prompter});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(prompts.empty());
  r = kms_.CreateSigner({.SigningKey = encrypted, .PasswordPrompter = prompter});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // One entry in the list also proves that the prompter was asked once, not again for a retry.
  EXPECT_EQ(prompts, std::vector<std::string>{"Please enter the password to decrypt the signing key"});
  r = kms_.CreateSigner({.SigningKey = encrypted, .PasswordPrompter = apiv1::RefusingPasswordPrompter});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), apiv1::ErrNonInteractivePasswordPrompt));
  r = kms_.CreateSigner({.SigningKey = plain});
  ASSERT_TRUE(r.ok()) << r.error().Message();

  // Things that cannot sign.
  std::string cert = OpenSSLCert("cert.pem", "a");
  r = kms_.CreateSigner({.SigningKey = cert});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "signingKey is not a crypto.Signer");
  r = kms_.CreateSigner({.SigningKeyPEM = ToBytes(dir_.Read("cert.pem"))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "signingKeyPEM is not a crypto.Signer");
  r = kms_.CreateSigner({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to load softKMS: please define signingKeyPEM or signingKey");
}

TEST_F(SoftKMSTest, PublicKeysAndCertificates) {
  std::string a = OpenSSLCert("a.pem", "a");
  std::string b = OpenSSLCert("b.pem", "b");
  std::string c = OpenSSLCert("c.pem", "c");
  // The order a, b, c matters: LoadCertificate must return "a", the first block, and
  // LoadCertificateChain must keep the sequence.
  std::string bundle = dir_.Write("bundle.pem", dir_.Read("a.pem") + dir_.Read("b.pem") +
                                                    dir_.Read("c.pem"));
  auto req = kmstest::Run(dir_, {"openssl", "req", "-new", "-key", a + ".key", "-subj", "/CN=r", "-out",
                        dir_.File("req.csr")});
  ASSERT_EQ(req.exit_code, 0) << req.out;

  auto first = kms_.LoadCertificate({.Name = "softkms:path=" + bundle});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Subject.CommonName, "a");
  auto chain = kms_.LoadCertificateChain({.Name = bundle});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // ASSERT stops the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[1].Subject.CommonName, "b");
  EXPECT_EQ((*chain)[2].Subject.CommonName, "c");

  auto pub = kms_.GetPublicKey({.Name = a});
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_TRUE(StandardKey(*pub).Equal(first->PublicKey));

  std::string missing = dir_.File("missing.pem");
  auto no_key = kms_.GetPublicKey({.Name = missing});
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().Message(), "key not found");
  EXPECT_TRUE(base::Is(no_key.error(), apiv1::ErrNotFound));
  // Both loaders must report a missing file in the same words, and these differ from the "key not
  // found" that GetPublicKey gives for the same path.
  for (auto err : {kms_.LoadCertificate({.Name = missing}).error(),
                   kms_.LoadCertificateChain({.Name = missing}).error()}) {
    EXPECT_EQ(err.Message(), "certificate not found");
    EXPECT_TRUE(base::Is(err, apiv1::ErrNotFound));
  }
  EXPECT_EQ(kms_.LoadCertificate({}).error().Message(),
            "loadCertificateRequest 'name' cannot be empty");
  EXPECT_EQ(kms_.LoadCertificateChain({}).error().Message(),
            "loadCertificateChainRequest 'name' cannot be empty");
  // A key file holds no certificate: a parse error, not "not found".
  auto not_cert = kms_.LoadCertificate({.Name = a + ".key"});
  ASSERT_FALSE(not_cert.ok());
  EXPECT_FALSE(base::Is(not_cert.error(), apiv1::ErrNotFound));

  auto csr = kms_.GetPublicKey({.Name = dir_.File("req.csr")});
  ASSERT_FALSE(csr.ok());
  // rfind with position 0 can match just at the start, so this is a prefix test; the type name
  // that follows is left open.
  EXPECT_EQ(csr.error().Message().rfind("unsupported public key type ", 0), 0u);
}

TEST_F(SoftKMSTest, Decrypter) {
  std::string rsa = OpenSSLKey("rsa.pem", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  std::string ec = OpenSSLKey("ec.pem", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  std::string secret = dir_.Write("secret", "the shared secret");
  // With no padding option pkeyutl encrypts RSA with PKCS #1 v1.5, which is also what Decrypt
  // assumes when given default options.
  ASSERT_EQ(kmstest::Run(dir_, {"openssl", "pkeyutl", "-encrypt", "-inkey", rsa, "-in", secret, "-out",
                       dir_.File("v15")})
                .exit_code,
            0);
  // Both the OAEP digest and the MGF1 digest are set to SHA-256, because the decrypter's options
  // carry a single hash, kSHA256 below.
  ASSERT_EQ(kmstest::Run(dir_, {"openssl", "pkeyutl", "-encrypt", "-inkey", rsa, "-in", secret, "-out",
                       dir_.File("oaep"), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                       "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"})
                .exit_code,
            0);

  auto d = kms_.CreateDecrypter({.DecryptionKey = "softkms:path=" + rsa});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  std::string v15 = dir_.Read("v15"), oaep = dir_.Read("oaep");
  auto plain = (*d)->Decrypt(ToBytes(v15), {});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->view(), "the shared secret");
  plain = (*d)->Decrypt(ToBytes(oaep), {.oaep = true, .hash = keys::Hash::kSHA256});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->view(), "the shared secret");
  // PKCS #1 v1.5 cannot always tell another padding: an OAEP block starts
  // with a zero byte, so about one in 260 also unpads as v1.5 when the byte
  // after it happens to be 2. What it must never give back is the secret.
  auto as_v15 = (*d)->Decrypt(ToBytes(oaep), {});
  EXPECT_TRUE(!as_v15.ok() || as_v15->view() != "the shared secret");

  auto from_pem = kms_.CreateDecrypter({.DecryptionKeyPEM = ToBytes(dir_.Read("rsa.pem"))});
  ASSERT_TRUE(from_pem.ok());
  // An EC key parses well but cannot decrypt, so it is refused when the decrypter is created and
  // not at the first Decrypt.
  EXPECT_EQ(kms_.CreateDecrypter({.DecryptionKeyPEM = ToBytes(dir_.Read("ec.pem"))}).error().Message(),
            "decryptorKeyPEM is not a crypto.Decrypter");
  EXPECT_EQ(kms_.CreateDecrypter({.DecryptionKey = ec}).error().Message(),
            "decryptionKey is not a crypto.Decrypter");
  auto missing = kms_.CreateDecrypter({.DecryptionKey = dir_.File("none.pem")});
  EXPECT_TRUE(base::Is(missing.error(), apiv1::ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "key not found");
  EXPECT_EQ(kms_.CreateDecrypter({}).error().Message(),
            "failed to load softKMS: please define decryptionKeyPEM or decryptionKey");
}

TEST(Generator, Replaceable) {
  std::vector<std::string> calls;
  // The replacement notes its arguments and returns a P-256 key whatever was asked. That lets the
  // ML-DSA request succeed here, though the default generator refuses it.
  SetGenerateKey([&](std::string_view kty, std::string_view crv, int bits) {
    calls.push_back(std::string(kty) + "/" + std::string(crv) + "/" + std::to_string(bits));
    return keyutil::GenerateKeyPair("EC", "P-256", 0);
  });
  SoftKMS kms;
  EXPECT_TRUE(kms.CreateKey({.SignatureAlgorithm = SignatureAlgorithm::kSHA384WithRSA}).ok());
  EXPECT_TRUE(kms.CreateKey({.SignatureAlgorithm = SignatureAlgorithm::kMLDSA65}).ok());
  // An empty function brings back the default. It has to happen before calls goes out of scope,
  // since the lambda holds a reference to it and the generator outlives this test.
  SetGenerateKey(nullptr);
  // "RSA//0" shows that a size of 0 reaches the generator unchanged: the step to 3072 belongs to
  // the default generator, so a replacement has to deal with 0 itself.
  EXPECT_EQ(calls, (std::vector<std::string>{"RSA//0", "AKP/ML-DSA-65/0"}));
}

}  // namespace
}  // namespace klev::softkms
