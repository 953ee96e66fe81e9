/*
 * Checks tokens from the outside: they are signed here, a Python script verifies them with PyJWT,
 * and the JSON it prints is compared with what went in. MakeKey supplies cached keys, ChainOfThree
 * puts one into a certificate chain, and VerifyWithPyJWT passes token and public key to the script
 * as files. ForeignSigner plays a key held elsewhere and shows by its count whether signing was
 * reached. Failures and the key ID are tested without the script.
 */
#include "pkg/token/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/base64.h"
#include "base/hex.h"
#include "crypto/x509/testing.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/token/jwk/jwk.h"
#include "pkg/token/x5c/x5c.h"
#include "internal/testenv/paths.h"

namespace klev::token {
namespace {

using ::testing::HasSubstr;
using x509::testing::RunCommand;
using x509::testing::TempDir;
using json = nlohmann::json;

const char* kAudience = "https://ca.example.com/1.0/sign#x5c-prov";

// Each kind is generated once and shared by later calls, which spares repeated RSA generation and
// means that two calls with "p256" give the same key. The two kinds named here are made with
// OpenSSL directly; other names go to the testing helper.
std::shared_ptr<keys::PrivateKey> MakeKey(const std::string& kind) {
  static std::map<std::string, std::shared_ptr<keys::PrivateKey>> cache;
  auto& k = cache[kind];
  if (k) return k;
  EVP_PKEY* p = nullptr;
  // The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int would not
  // do.
  if (kind == "rsa4096")
    p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096});
  else if (kind == "p224")
    p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224");
  else
    return k = x509::testing::GenerateKey(kind);
  return k = std::make_shared<keys::PrivateKey>(keys::EVPKeyPtr(p));
}

// A signer that is not a software key: it hands out DER ECDSA signatures,
// as key managers do, and counts its calls.
class ForeignSigner final : public keys::Signer {
 public:
  explicit ForeignSigner(std::shared_ptr<keys::PrivateKey> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    // Counted before signing, so a failed attempt counts too.
    ++calls;
    return key_->Sign(digest, opts);
  }
  int calls = 0;

 private:
  std::shared_ptr<keys::PrivateKey> key_;
};

std::string PublicPEM(const keys::PublicKey& pub) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pub.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The BIO owns the buffer, which has no terminating zero, so the text is copied by length before
  // BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// PyJWT verifies the token with the public key; the result has the header,
// the claims, the raw payload, the key's thumbprint and the DER (hex) of
// the "x5c" entries.
json VerifyWithPyJWT(const std::string& jwt, const keys::PublicKey& pub, const std::string& alg,
                     const std::string& audience = kAudience) {
  TempDir dir;
  auto tok = dir.Write("token", jwt);
  auto key = dir.Write("key.pem", PublicPEM(pub));
  auto r = RunCommand((std::string("/usr/bin/python3 ") + KLEV_SOURCE_DIR + "/src/pkg/token/verify_token.py ") +
                      tok.string() + " " + key.string() + " " + alg + " '" + audience + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  // With false as the third argument a parse error gives a discarded value instead of an
  // exception, so the check below can print what the script said.
  json j = json::parse(r.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.output;
  // An empty object lets callers go on: indexing a missing name yields null, where indexing a
  // discarded value would throw.
  return j.is_discarded() ? json::object() : j;
}

// Root, intermediate and leaf; the leaf's key is given.
std::vector<x509::Certificate> ChainOfThree(const std::shared_ptr<keys::PrivateKey>& leaf_key) {
  // The issuers use cached keys, so a "p256" leaf shares the root's key and a "p384" leaf the
  // intermediate's. The tests compare certificate bytes and do not need distinct keys.
  auto root_key = MakeKey("p256");
  auto mid_key = MakeKey("p384");
  auto make = [](const std::string& cn, int64_t serial, bool ca) {
    x509::Certificate t;
    t.SerialNumber = x509::BigInt::FromInt64(serial);
    t.Subject.CommonName = cn;
    t.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
    t.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
    t.BasicConstraintsValid = true;
    t.IsCA = ca;
    if (ca) t.KeyUsage = x509::KeyUsageCertSign;
    return t;
  };
  // Each certificate is signed with its parent's key, and the root is its own parent. Parsing the
  // result gives the next step a full parent and fills Raw, which the "x5c" checks compare.
  auto root_tmpl = make("Root", 1, true);
  auto root = x509::ParseCertificate(
      *x509::CreateCertificate(root_tmpl, root_tmpl, root_key->Public(), *root_key));
  auto mid = x509::ParseCertificate(
      *x509::CreateCertificate(make("Intermediate", 2, true), *root, mid_key->Public(), *root_key));
  auto leaf = x509::ParseCertificate(
      *x509::CreateCertificate(make("leaf", 3, false), *mid, leaf_key->Public(), *mid_key));
  return {*leaf, *mid, *root};
}

base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(Token, TimesFromOneTruncatedReading) {
  // The fraction .900 tells truncation from rounding: floor gives 12:00:00 for "iat" and "nbf" and
  // 12:05:00 for "exp", while rounding would make each one second later.
  auto clk = std::make_shared<clock::testing::Fake>(At("2026-01-02T12:00:00.900Z"));
  Token t = New("prov", "sub", kAudience, {WithClock(clk)});
  int64_t noon = std::chrono::duration_cast<std::chrono::seconds>(
                     At("2026-01-02T12:00:00Z").time_since_epoch()).count();
  auto key = MakeKey("p256");
  // SigningKey is a variant, so the pointer is first converted to the signer type it holds.
  auto jwt = t.Sign(std::shared_ptr<keys::Signer>(key), "ES256");
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
  json out = VerifyWithPyJWT(*jwt, key->Public(), "ES256");
  EXPECT_EQ(out["raw"]["iat"], noon);
  EXPECT_EQ(out["raw"]["nbf"], noon);
  EXPECT_EQ(out["raw"]["exp"], noon + 300);
  EXPECT_EQ(out["raw"]["aud"], kAudience);  // one text, not a list
  EXPECT_FALSE(out["raw"].contains("jti"));
  EXPECT_EQ(out["raw"]["iss"], "prov");
  EXPECT_EQ(out["raw"]["sub"], "sub");
  EXPECT_EQ(out["header"]["typ"], "JWT");
}

// Every algorithm, for a software key and for a signer that answers DER
// ECDSA signatures; PyJWT checks the signature and the "kid".
struct AlgCase {
  std::string kind, alg;
};
class EveryAlgorithm : public ::testing::TestWithParam<AlgCase> {};

TEST_P(EveryAlgorithm, X5CTokenVerifiesWithPyJWT) {
  auto key = MakeKey(GetParam().kind);
  ASSERT_TRUE(key);
  auto chain = ChainOfThree(key);
  auto foreign = std::make_shared<ForeignSigner>(key);
  for (std::shared_ptr<keys::Signer> signer : {std::shared_ptr<keys::Signer>(key),
                                               std::shared_ptr<keys::Signer>(foreign)}) {
    auto alg = GetSignatureAlgorithm(signer->Public());
    ASSERT_TRUE(alg.ok());
    EXPECT_EQ(*alg, GetParam().alg);
    x5c::Token tok{"x5c-prov", "host.example.com", kAudience, {}};
    auto jwt = tok.GenerateX509Token({"host.example.com", "10.0.0.1"}, chain, signer);
    ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
    json out = VerifyWithPyJWT(*jwt, key->Public(), *alg);
    EXPECT_EQ(out["header"]["alg"], *alg);
    EXPECT_EQ(out["header"]["kid"], out["thumbprint"]);
    EXPECT_EQ(out["header"]["kid"], *KeyID(signer));
    EXPECT_EQ(out["claims"]["sans"], json({"host.example.com", "10.0.0.1"}));
    EXPECT_EQ(out["claims"]["exp"].get<int64_t>() - out["claims"]["nbf"].get<int64_t>(), 300);
  }
  // Only the second pass signs through it, once; finding the algorithm and the key ID asks for the
  // public key alone.
  EXPECT_EQ(foreign->calls, 1);
}

// The kind becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores. Two RSA sizes show that the modulus length does not change the algorithm.
INSTANTIATE_TEST_SUITE_P(Keys, EveryAlgorithm,
                         ::testing::Values(AlgCase{"p256", "ES256"}, AlgCase{"p384", "ES384"},
                                           AlgCase{"p521", "ES512"}, AlgCase{"rsa4096", "RS256"},
                                           AlgCase{"rsa2048", "RS256"},
                                           AlgCase{"ed25519", "EdDSA"}),
                         [](const auto& info) { return info.param.kind; });

TEST(Token, X5CHeaderIsTheChainLeafFirstInStandardBase64) {
  auto key = MakeKey("p256");
  auto chain = ChainOfThree(key);
  x5c::Token tok{"x5c-prov", "host", kAudience, {}};
  auto jwt = tok.GenerateX509Token({"host"}, chain, key);
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
  json out = VerifyWithPyJWT(*jwt, key->Public(), "ES256");
  ASSERT_EQ(out["header"]["x5c"].size(), 3u);
  // The first check pins the base64 text, the second the DER the script got from it.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out["header"]["x5c"][i], base::Base64Encode(chain[i].Raw)) << i;
    EXPECT_EQ(out["x5c_der"][i], base::Hex(chain[i].Raw)) << i;
  }
  EXPECT_EQ(chain[0].Subject.CommonName, "leaf");
}

TEST(Token, SSHTokenCarriesKlevSSHAndNoSANs) {
  auto key = MakeKey("ed25519");
  auto chain = ChainOfThree(key);
  x5c::Token tok{"x5c-prov", "alice", kAudience, {}};
  auto jwt = tok.GenerateSSHToken(x5c::kUserCert, "alice@example.com", {"alice", "admin"},
                                  chain, key);
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
  json out = VerifyWithPyJWT(*jwt, key->Public(), "EdDSA");
  EXPECT_FALSE(out["claims"].contains("sans"));
  // In nlohmann's lists, pairs that start with a string become an object when all their neighbours
  // are such pairs; {"alice", "admin"} holds plain strings and stays an array.
  EXPECT_EQ(out["claims"]["klev"],
            json({{"ssh", {{"certType", "user"},
                           {"keyID", "alice@example.com"},
                           {"principals", {"alice", "admin"}}}}}));
  EXPECT_EQ(out["header"]["x5c"].size(), 3u);
}

TEST(Token, JWKTokenHasNoX5CAndTheSameKidForEveryToken) {
  auto key = MakeKey("p384");
  jwk::Token tok{"jwk-prov", "host", kAudience, {}};
  auto first = tok.GenerateX509Token({"host"}, key);
  auto second = tok.GenerateX509Token({"other"}, key);
  ASSERT_TRUE(first.ok() && second.ok());
  json a = VerifyWithPyJWT(*first, key->Public(), "ES384");
  json b = VerifyWithPyJWT(*second, key->Public(), "ES384");
  EXPECT_FALSE(a["header"].contains("x5c"));
  EXPECT_EQ(a["header"]["kid"], a["thumbprint"]);
  EXPECT_EQ(a["header"]["kid"], b["header"]["kid"]);
  EXPECT_EQ(b["claims"]["sans"], json({"other"}));
}

TEST(Token, UnsupportedKeysFailBeforeSigning) {
  auto p224 = std::make_shared<ForeignSigner>(MakeKey("p224"));
  x5c::Token x{"p", "s", kAudience, {}};
  jwk::Token j{"p", "s", kAudience, {}};
  // Names and chain can stay empty because the P-224 key is refused first; the zero count below
  // shows that its Sign was not called.
  for (auto r : {x.GenerateX509Token({}, {}, p224), x.GenerateSSHToken("host", "k", {}, {}, p224),
                 j.GenerateX509Token({}, p224)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unsupported crypto key");
  }
  EXPECT_EQ(p224->calls, 0);
  auto x25519 = GetSignatureAlgorithm(keys::PublicKey());
  EXPECT_FALSE(x25519.ok());
}

TEST(Token, SignerForAnotherAlgorithmFails) {
  auto key = MakeKey("p256");
  // Token::Sign does not compare key and algorithm itself. The P-256 key gets its key ID, then
  // jose::NewSigner refuses ES384 and Token::Sign adds the prefix tested below.
  auto jwt = New("p", "s", kAudience).Sign(std::shared_ptr<keys::Signer>(key), "ES384");
  ASSERT_FALSE(jwt.ok());
  EXPECT_THAT(jwt.error().Message(), HasSubstr("error creating JWT signer: "));
}

TEST(Token, ExtraClaimsAndHeadersReplaceRegisteredOnes) {
  auto key = MakeKey("p256");
  Token t = New("p", "s", kAudience,
                {[](TokenOptions& o) {
                   // An extra "aud" turns off the rule that writes a single audience as text, so
                   // the array reaches the payload whole.
                   o.Set("aud", json::array({"a", "b"}));
                   o.Set("iss", "other");
                   o.SetHeader("typ", "custom");
                 }});
  auto jwt = t.Sign(std::shared_ptr<keys::Signer>(key), "ES256");
  ASSERT_TRUE(jwt.ok());
  // The default audience is no longer in the token, so PyJWT must be asked for one of the new
  // ones.
  json out = VerifyWithPyJWT(*jwt, key->Public(), "ES256", "a");
  EXPECT_EQ(out["raw"]["aud"], json({"a", "b"}));
  EXPECT_EQ(out["raw"]["iss"], "other");
  EXPECT_EQ(out["header"]["typ"], "custom");
}

// The example key of RFC 7638, section 3.1.
TEST(KeyID, IsTheRFC7638Thumbprint) {
  json example = {
      {"kty", "RSA"},
      {"n", "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSo"
            "c_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGj"
            "QR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-b"
            "FTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"},
      {"e", "AQAB"},
      {"alg", "RS256"},
      {"kid", "2011-04-29"}};
  auto key = jose::JSONWebKey::FromJSON(example);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // An RSA thumbprint covers "e", "kty" and "n" only, so the example's own "alg" and "kid" do not
  // affect the result.
  auto kid = KeyID(*key);
  ASSERT_TRUE(kid.ok()) << kid.error().Message();
  EXPECT_EQ(*kid, "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

}  // namespace
}  // namespace klev::token
