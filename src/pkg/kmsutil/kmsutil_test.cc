/*
 * Runs signer and certificate lookups against key files, the software key manager and a recording
 * fake. For each test the fixture registers the fake under two URI types with a fresh Recorder; a
 * lookup then opens a FakeKMS, which notes the URI, the key or chain name and the Close in that
 * shared record. The tests read the record afterwards to see what reached the manager and when it
 * was closed. CreateHash is checked separately against hashes that a Python script computes from
 * the same keys.
 */
#include "pkg/kmsutil/kmsutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <mutex>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/kms/kms.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/x509/testing.h"

namespace klev::kmsutil {
namespace {

using ::testing::HasSubstr;
using x509::testing::Key;
using x509::testing::PrivateKeyPEM;
using x509::testing::RunCommand;
using x509::testing::TempDir;

// Uses one template as both subject and issuer and signs it with the key's own private half. The
// DER is parsed again because the tests need the parsed form: CertPEM and the comparisons read
// Raw, CreateHash reads PublicKey.
x509::Certificate SelfSigned(const std::shared_ptr<keys::PrivateKey>& key, const std::string& cn) {
  x509::Certificate t;
  t.SerialNumber = x509::BigInt::FromInt64(7);
  t.Subject.CommonName = cn;
  t.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
  t.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
  return *x509::ParseCertificate(*x509::CreateCertificate(t, t, key->Public(), *key));
}

std::string CertPEM(const x509::Certificate& c) {
  return "-----BEGIN CERTIFICATE-----\n" + base::Base64Encode(c.Raw) +
         "\n-----END CERTIFICATE-----\n";
}

// A key manager of the tests: records the names it is opened and asked
// with, signs with one key and answers a chain.
struct Recorder {
  // Held by the fake's methods and the registered callback while they write; the test bodies read
  // the fields after their calls have returned.
  std::mutex mu;
  std::vector<std::string> opened, signing_keys, chain_names;
  // Counts the Close calls of all managers that share this record, so a test can tell one close
  // from two or none.
  int closed = 0;
};

class FakeKMS final : public apiv1::KeyManager, public apiv1::CertificateChainManager {
 public:
  FakeKMS(std::shared_ptr<Recorder> rec, std::vector<x509::Certificate> chain)
      : rec_(std::move(rec)), chain_(std::move(chain)) {}
  base::Error Close() override {
    std::lock_guard l(rec_->mu);
    ++rec_->closed;
    return {};
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest&) override {
    return apiv1::NotImplemented();
  }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest&) override {
    return apiv1::NotImplemented();
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    std::lock_guard l(rec_->mu);
    rec_->signing_keys.push_back(req.SigningKey);
    if (req.SigningKey.find("missing") != std::string::npos) return apiv1::NotFound("no key");
    return std::shared_ptr<keys::Signer>(Key("p256"));
  }
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override {
    std::lock_guard l(rec_->mu);
    rec_->chain_names.push_back(req.Name);
    return chain_;
  }
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest&) override {
    return apiv1::NotImplemented();
  }

 private:
  std::shared_ptr<Recorder> rec_;
  std::vector<x509::Certificate> chain_;
};

class KMSUtil : public ::testing::Test {
 protected:
  // The fakes are registered after the built-in managers because the tests count on these two
  // types opening a FakeKMS.
  void SetUp() override {
    kms::RegisterKeyManagers();
    // Both are self-signed, so the root did not issue the leaf; the tests look only at their
    // order, bytes and public key.
    chain_ = {SelfSigned(Key("p256"), "leaf"), SelfSigned(Key("p384"), "root")};
    // The test's key manager stands in for two types this machine cannot
    // open: the one that needs a key hash and another.
    for (const char* type : {"mackms", "yubikey"}) {
      // Captures copies and not the fixture, so a callback that stays registered after the test
      // still has a live record and chain.
      apiv1::Register(type, [rec = rec_, chain = chain_](const base::Context&,
                                                          const apiv1::Options& o) {
        std::lock_guard l(rec->mu);
        rec->opened.push_back(o.URI);
        return base::Result<std::shared_ptr<apiv1::KeyManager>>(
            std::make_shared<FakeKMS>(rec, chain));
      });
    }
  }
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::vector<x509::Certificate> chain_;
  TempDir dir_;
};

TEST_F(KMSUtil, SignerFromFiles) {
  auto key_file = dir_.Write("key.pem", PrivateKeyPEM(*Key("p256"))).string();
  auto signer = GetSigner(key_file);
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  EXPECT_TRUE((*signer)->Public().Equal(Key("p256")->Public()));
  uint8_t digest[32] = {1};
  auto sig = (*signer)->Sign(digest, {});
  ASSERT_TRUE(sig.ok());
  // Verify and Close give an error value that is true on failure, so EXPECT_FALSE means success.
  EXPECT_FALSE(Key("p256")->Public().Verify(digest, *sig, {}));
  EXPECT_FALSE((*signer)->Close());
  // A key read from a file has no key manager behind it, so Close has nothing to release and can
  // be repeated.
  EXPECT_FALSE((*signer)->Close());

  auto cert_file = dir_.Write("cert.pem", CertPEM(chain_[0])).string();
  auto bad = GetSigner(cert_file);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), base::Sprintf("%q is not a valid signer", cert_file));

  auto missing = GetSigner((dir_.path() / "none.pem").string());
  EXPECT_FALSE(missing.ok());
}

TEST_F(KMSUtil, SignerFromKeyManagerIsClosedOnceWithTheSigner) {
  auto key_file = dir_.Write("key.pem", PrivateKeyPEM(*Key("ed25519"))).string();
  auto soft = GetSigner("softkms:path=" + key_file);
  ASSERT_TRUE(soft.ok()) << soft.error().Message();
  EXPECT_TRUE((*soft)->Public().Equal(Key("ed25519")->Public()));
  EXPECT_FALSE((*soft)->Close());

  auto signer = GetSigner("yubikey:slot-id=9a");
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  // The manager has to stay open as long as the signer may be used; only the signer's Close ends
  // it.
  EXPECT_EQ(rec_->closed, 0);
  EXPECT_FALSE((*signer)->Close());
  EXPECT_EQ(rec_->closed, 1);

  // A signer the key manager cannot make: its error, and the manager closed.
  auto missing = GetSigner("yubikey:slot-id=missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), apiv1::ErrNotFound));
  // One close from the signer above and one from the failed call, which returns no signer through
  // which the caller could close the manager.
  EXPECT_EQ(rec_->closed, 2);
}

TEST_F(KMSUtil, KeyHashIsAddedOnlyWhereItBelongs) {
  auto ec = internal::CreateHash(chain_[0].PublicKey);
  ASSERT_TRUE(ec.ok());
  // Built with CreateHash itself, so this test shows where the hash goes, not that its value is
  // right; CreateHashAgreesWithPythonCryptography covers the value.
  std::string want = "mackms:label=agent;hash=" + base::Hex(*ec);

  // In turn: a hash is added, a given hash is kept, no certificate means no hash, and another URI
  // type is left alone.
  struct Case {
    std::string name;
    const x509::Certificate* cert;
    std::string opened;
  } cases[] = {
      {"mackms:label=agent", &chain_[0], want},
      {"mackms:label=agent;hash=0011", &chain_[0], "mackms:label=agent;hash=0011"},
      {"mackms:label=agent", nullptr, "mackms:label=agent"},
      {"yubikey:slot-id=9a", &chain_[0], "yubikey:slot-id=9a"},
  };
  for (const auto& c : cases) {
    rec_->opened.clear();
    rec_->signing_keys.clear();
    auto s = GetSignerForCertificate(c.name, c.cert);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Message();
    ASSERT_EQ(rec_->opened.size(), 1u);
    // The key-value pairs are re-encoded in key order.
    auto got = uri::Parse(rec_->opened[0]);
    auto expected = uri::Parse(c.opened);
    ASSERT_TRUE(got.ok() && expected.ok());
    EXPECT_EQ(got->Values(), expected->Values()) << c.name;
    // The key is asked for by the same URI that opened the manager, hash included.
    EXPECT_EQ(rec_->signing_keys, rec_->opened) << c.name;
    EXPECT_FALSE((*s)->Close());
  }
}

TEST_F(KMSUtil, CreateHashAgreesWithPythonCryptography) {
  TempDir dir;
  for (const char* kind : {"p256", "p521", "rsa2048"}) {
    auto key = Key(kind);
    auto file = dir.Write(std::string(kind) + ".pem", PrivateKeyPEM(*key));
    // Hashes 65 bytes for P-256 (a leading byte and two 32-byte coordinates) and 133 for P-521,
    // whose coordinates take 66 bytes each; for RSA it hashes the PKCS #1 DER.
    std::string py =
        "import hashlib,sys\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "k=s.load_pem_private_key(open(sys.argv[1],'rb').read(),None).public_key()\n"
        "b=k.public_bytes(s.Encoding.X962,s.PublicFormat.UncompressedPoint) "
        "if isinstance(k,ec.EllipticCurvePublicKey) else "
        "k.public_bytes(s.Encoding.DER,s.PublicFormat.PKCS1)\n"
        "print(hashlib.sha1(b).hexdigest())\n";
    auto script = dir.Write("hash.py", py);
    auto r = RunCommand("/usr/bin/python3 " + script.string() + " " + file.string());
    ASSERT_EQ(r.status, 0) << r.output;
    auto h = internal::CreateHash(key->Public());
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(base::Hex(*h) + "\n", r.output) << kind;
  }
  auto ed = internal::CreateHash(Key("ed25519")->Public());
  ASSERT_FALSE(ed.ok());
  EXPECT_THAT(ed.error().Message(), HasSubstr("unsupported public key type"));

  // Without a hash the URI goes on unchanged.
  auto ed_cert = SelfSigned(Key("ed25519"), "ed");
  // CreateHash refuses this key, but that does not fail the lookup.
  auto s = GetSignerForCertificate("mackms:label=x", &ed_cert);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(rec_->opened.back(), "mackms:label=x");
}

TEST_F(KMSUtil, Certificates) {
  std::string bundle = CertPEM(chain_[0]) + CertPEM(chain_[1]);
  auto file = dir_.Write("chain.pem", bundle).string();
  auto certs = GetCertificate(file);
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].Raw, chain_[0].Raw);
  EXPECT_EQ((*certs)[1].Raw, chain_[1].Raw);

  auto from_kms = GetCertificate("yubikey:slot-id=9a");
  ASSERT_TRUE(from_kms.ok()) << from_kms.error().Message();
  EXPECT_EQ(from_kms->size(), 2u);
  EXPECT_EQ(rec_->chain_names, std::vector<std::string>{"yubikey:slot-id=9a"});
  // GetCertificate hands back only certificates, so it must itself close the manager it opened.
  EXPECT_EQ(rec_->closed, 1);

  // The software key manager holds keys, not certificates, for this use.
  std::string soft = "softkms:path=" + file;
  // The path leads to a file that does hold certificates, so the error comes from the manager's
  // type and not from the content.
  auto none = GetCertificate(soft);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), base::Sprintf("%q kms is not a certificate manager", soft));

  EXPECT_FALSE(GetCertificate((dir_.path() / "none.pem").string()).ok());
}

}  // namespace
}  // namespace klev::kmsutil
