/*
 * Tests key generation, public halves and extraction, including the exact error texts, so
 * rewording a message in the code means changing it here too. Generated keys are checked by type,
 * curve and size rather than by value. The certificate case runs the openssl command and compares
 * the extracted key with the private key file written beside it.
 */
#include "crypto/keyutil/keyutil.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace klev::keyutil {
namespace {

std::string Msg(const base::Error& e) { return e.Message(); }

TEST(GenerateSigner, KindsAndErrors) {
  struct Case {
    std::string kty, crv;
    int size;
    std::string want_err;  // empty: success
    // Failure rows leave this as {}, which is never compared, because the loop moves on once the
    // error text matches.
    keys::KeyType type;
  } cases[] = {
      {"EC", "P-256", 0, "", keys::KeyType::kECDSA},
      {"EC", "P-384", 0, "", keys::KeyType::kECDSA},
      {"EC", "P-521", 0, "", keys::KeyType::kECDSA},
      {"EC", "P-224", 0, "invalid value for argument crv (crv: 'P-224')", {}},
      {"RSA", "", 1024, "the size of the RSA key should be at least 2048 bits", {}},
      {"RSA", "", 2048, "", keys::KeyType::kRSA},
      {"OKP", "Ed25519", 0, "", keys::KeyType::kEd25519},
      {"OKP", "X25519", 0, "", keys::KeyType::kX25519},
      {"OKP",
       "",
       0,
       "missing or invalid value for argument 'crv'. expected 'Ed25519' or 'X25519', but got ''",
       {}},
      {"Ed25519", "ignored", 0, "", keys::KeyType::kEd25519},
      {"X25519", "P-256", 0, "", keys::KeyType::kX25519},
      {"oct", "", 0, "unrecognized key type: oct", {}},
      {"ec", "P-256", 0, "unrecognized key type: ec", {}},
      {"AKP", "ML-DSA-65", 0, "error generating ML-DSA-65 key: mldsa is not supported", {}},
      {"AKP", "", 0, "error generating ML-DSA key: mldsa is not supported", {}},
      {"ML-DSA-87", "", 0, "error generating ML-DSA-87 key: mldsa is not supported", {}},
      {"AKP",
       "ML-DSA-99",
       0,
       "missing or invalid value for argument 'alg'. expected 'ML-DSA-44', 'ML-DSA-65', or "
       "'ML-DSA-87', but got 'ML-DSA-99'",
       {}},
  };
  // Rows other than RSA pass size 0, which shows that the size is ignored for them. The Ed25519
  // and X25519 rows carry unrelated crv values for the same reason.
  for (const auto& c : cases) {
    auto s = GenerateSigner(c.kty, c.crv, c.size);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(s.ok()) << c.kty << " " << c.crv;
      EXPECT_EQ(Msg(s.error()), c.want_err);
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.kty << " " << c.crv << ": " << Msg(s.error());
    EXPECT_EQ((*s)->Public().Type(), c.type) << c.kty << " " << c.crv;
    if (c.kty == "EC") {
      // Curve() has to report the same JOSE name that was asked for, not an OpenSSL alias such as
      // prime256v1.
      EXPECT_EQ((*s)->Public().Curve(), c.crv);
    }
    if (c.kty == "RSA") {
      EXPECT_EQ((*s)->Public().Bits(), c.size);
    }
  }
  auto ml = GenerateSigner("AKP", "ML-DSA-44", 0);
  // Looks past the message: the sentinel must survive the wrapping in GenerateAKP for callers that
  // test for it.
  EXPECT_TRUE(base::Is(ml.error(), mldsa::ErrNotSupported));
}

TEST(GenerateKeyPair, PublicMatchesPrivate) {
  auto kp = GenerateKeyPair("EC", "P-384", 0);
  ASSERT_TRUE(kp.ok());
  // get_if gives null when the variant holds another alternative, so this checks the kind of key
  // before its value.
  auto* pub = std::get_if<keys::PublicKey>(&kp->public_key);
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(pub->Equal(kp->private_key->Public()));
  EXPECT_EQ(pub->Curve(), "P-384");

  auto x = GenerateKeyPair("OKP", "X25519", 0);
  ASSERT_TRUE(x.ok());
  // An X25519 public key must arrive as x25519::PublicKey, not as the general keys::PublicKey.
  auto* xpub = std::get_if<x25519::PublicKey>(&x->public_key);
  ASSERT_NE(xpub, nullptr);
  auto* xpriv = dynamic_cast<x25519::PrivateKey*>(x->private_key.get());
  ASSERT_NE(xpriv, nullptr);
  EXPECT_TRUE(xpriv->PublicKey()->Equal(*xpub));

  auto d = GenerateDefaultKeyPair();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<keys::PublicKey>(d->public_key).Curve(), "P-256");
}

TEST(PublicKey, KindsAndErrors) {
  auto signer = *GenerateSigner("OKP", "Ed25519", 0);
  auto pub = PublicKey(Key(signer));
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(std::get<keys::PublicKey>(*pub).Equal(signer->Public()));
  // Public keys come back unchanged.
  auto again = PublicKey(*pub);
  EXPECT_TRUE(std::get<keys::PublicKey>(*again).Equal(signer->Public()));
  // Built directly, without the generator. Only the alternative in the result is checked, not any
  // key contents.
  auto ml = PublicKey(Key(std::shared_ptr<keys::Signer>(std::make_shared<mldsa::PrivateKey>())));
  ASSERT_TRUE(ml.ok());
  EXPECT_TRUE(std::holds_alternative<mldsa::PublicKey>(*ml));
  auto bytes = PublicKey(Key(std::vector<uint8_t>{1, 2}));
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(Msg(bytes.error()), "unrecognized key type: std::vector<uint8_t>");
}

// A signer held elsewhere, as a TPM key is.
class RemoteSigner final : public keys::Signer {
 public:
  // Stub bodies are enough here, since ExtractKey decides by the signer's class and calls neither
  // method.
  keys::PublicKey Public() const override { return {}; }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t>, const keys::SignerOpts&) override {
    return base::New("no");
  }
};

TEST(ExtractKey, ValuesCertificatesAndOthers) {
  auto signer = *GenerateSigner("EC", "P-256", 0);
  // The explicit Key(...) matters: a bare shared_ptr would match the catch-all ExtractKey template
  // exactly and be refused as an unsupported type.
  auto same = ExtractKey(Key(signer));
  ASSERT_TRUE(same.ok());
  // Compares pointers, so the result must share the very same signer and not hold an equal copy.
  EXPECT_EQ(std::get<std::shared_ptr<keys::Signer>>(*same), signer);
  auto secret = ExtractKey(Key(std::vector<uint8_t>{7}));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*secret), std::vector<uint8_t>{7});

  auto remote = ExtractKey(Key(std::shared_ptr<keys::Signer>(std::make_shared<RemoteSigner>())));
  ASSERT_FALSE(remote.ok());
  // The expected text contains the demangled class name, so renaming RemoteSigner or moving it to
  // another namespace changes it.
  EXPECT_EQ(
      Msg(remote.error()),
      "cannot extract the key from type 'klev::keyutil::(anonymous namespace)::RemoteSigner'");
  // No overload takes an int, so this reaches the template, which names the static type.
  auto integer = ExtractKey(42);
  ASSERT_FALSE(integer.ok());
  EXPECT_EQ(Msg(integer.error()), "cannot extract the key from type 'int'");

  // A certificate made by openssl gives its public key.
  char dir[] = "/tmp/klev-keyutil-XXXXXX";
  // mkdtemp writes the final name over the X characters, which is why dir is a writable array and
  // not a string literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
      "/CN=test -keyout " +
      d + "/k.pem -out " + d + "/c.pem -days 1 2>/dev/null";
  // Needs the openssl program on the PATH. Its stderr is discarded, so a failure shows up only as
  // a non-zero status.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FILE* f = std::fopen((d + "/c.pem").c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen((d + "/k.pem").c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_TRUE(cert && key);
  // Without the cast, T = X509* in the catch-all template would be a better match than the const
  // X509* overload, and the call would return an error.
  auto got = ExtractKey(static_cast<const X509*>(cert));
  ASSERT_TRUE(got.ok());
  // The key file belongs to the same new pair, so equality shows that the certificate's own key
  // was extracted.
  EXPECT_TRUE(std::get<keys::PublicKey>(*got).Equal(keys::PublicKey::FromEVP(key)));
  X509_free(cert);
  EVP_PKEY_free(key);
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
}  // namespace klev::keyutil
