// The CNG key manager on the Platform Crypto Provider of a software TPM,
// with the openssl command line verifying the TPM's signatures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/kms/capi/capi.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/fingerprint/fingerprint.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/x509/x509.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/ncrypt/testing.h"

namespace klev::capi {
namespace capi_pcp_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using SA = apiv1::SignatureAlgorithm;

// Each test drives a fresh key manager against one software TPM that the whole suite shares, in a
// folder and platform environment of its own. Keys are created and used through capi names, and
// their signatures are checked outside the manager against a public key written to disk. After
// each test the manager goes first, then the environment, and the TPM is asked whether any
// transient object is left, so a key handle that was not freed fails the test that leaked it.
class CAPIPlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tpm = tpmtest::Swtpm::Start({});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    // The raw static pointer takes over ownership here, and TearDownTestSuite deletes it.
    tpm_ = tpm->release();
  }
  static void TearDownTestSuite() {
    delete tpm_;
    tpm_ = nullptr;
  }
  void SetUp() override {
    // The counter outlives the fixture objects, so the tests of one process get capi-1, capi-2 and
    // so on and never share a folder on the common TPM.
    static int n = 0;
    dir_ = tpm_->Dir() / ("capi-" + std::to_string(++n));
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*tpm_, dir_);
    fs::create_directories(dir_ / "work");
    // The environment has to be in place before New opens the provider. The name carries no PIN,
    // so km_ has none to fall back on.
    auto km = New({}, {.URI = std::string("capi:provider=") + kPlatformProvider});
    ASSERT_TRUE(km.ok()) << km.error().Message();
    km_ = *km;
  }
  void TearDown() override {
    // The manager's provider handle must be freed while the environment still exists. Signers
    // local to a test body are already gone by now, so what the TPM still lists afterwards is a
    // leak.
    km_.reset();
    env_.reset();
    auto handles = tpm_->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty()) << "transient objects left in the TPM: " << handles->size();
  }

  // Writes the public key where the openssl command line can read it. The path is the same on each
  // call, so a later call overwrites the earlier key and a caller must finish verifying with one
  // key before asking for the next. EXPECT is used because ASSERT cannot return from a function
  // with a result.
  fs::path PEM(const keys::PublicKey& pub) {
    auto der = pub.MarshalPKIX();
    EXPECT_TRUE(der.ok());
    fs::path p = dir_ / "work" / "pub.pem";
    std::string pem = x509::EncodePEM("PUBLIC KEY", *der);
    ncrypt::testing::WriteFile(p, Bytes(pem.begin(), pem.end()));
    return p;
  }

  static tpmtest::Swtpm* tpm_;
  fs::path dir_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::shared_ptr<CAPIKMS> km_;
};
tpmtest::Swtpm* CAPIPlatformTest::tpm_ = nullptr;

TEST_F(CAPIPlatformTest, TPMKeysSignForOpenSSL) {
  struct Case {
    SA alg;
    // Empty for RSA. The tests on *c.curve below use it to choose the key size, the curve check
    // and the way of signing.
    const char* curve;
  } cases[] = {{SA::kSHA256WithRSA, ""},
               {SA::kECDSAWithSHA256, "P-256"},
               {SA::kECDSAWithSHA384, "P-384"},
               {SA::kECDSAWithSHA512, "P-521"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(apiv1::String(c.alg));
    // The enum's number keeps the container names of the four rows apart, as they all live on one
    // TPM.
    std::string base = "capi:key=tpm-" + std::to_string(static_cast<int>(c.alg));
    auto resp = km_->CreateKey({.Name = base + ";store-location=machine",
                                .SignatureAlgorithm = c.alg,
                                .Bits = *c.curve ? 0 : 2048});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_THAT(resp->Name, StartsWith("capi:provider=Microsoft Platform Crypto Provider;key="));
    const auto& pub = std::get<keys::PublicKey>(resp->PublicKey);
    if (*c.curve) {
      EXPECT_EQ(pub.Curve(), c.curve);
    }

    // The name in the answer holds only provider and key. Without store-location the scope would
    // default to user, which this provider refuses, so it is added before the name is used again.
    std::string name = resp->Name + ";store-location=machine";
    auto again = km_->GetPublicKey({name});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_TRUE(std::get<keys::PublicKey>(*again).Equal(pub));
    // The container name asked for opens the same key.
    auto by_container = km_->GetPublicKey({base + ";store-location=machine"});
    ASSERT_TRUE(by_container.ok()) << by_container.error().Message();
    EXPECT_TRUE(std::get<keys::PublicKey>(*by_container).Equal(pub));

    auto signer = km_->CreateSigner({.SigningKey = name});
    ASSERT_TRUE(signer.ok()) << signer.error().Message();
    fs::path pem = PEM(pub);
    Bytes digest = ncrypt::testing::SHA256Of("signed in the TPM");
    if (*c.curve) {
      // The 32-byte digest is hashed once more with the hash chosen for the key. What the input
      // was does not matter, as long as the signer and openssl are given the same bytes.
      keys::Hash h = keys::DefaultHash(pub);
      auto d = keys::Digest(h, digest);
      ASSERT_TRUE(d.ok());
      auto sig = (*signer)->Sign(*d, {h});
      ASSERT_TRUE(sig.ok()) << sig.error().Message();
      EXPECT_TRUE(ncrypt::testing::OpenSSLVerifies(dir_ / "work", pem, *d, *sig, ""));
      continue;
    }
    // The options are the hash, whether to use PSS, and the salt length. With PSS off this is a
    // PKCS #1 v1.5 signature.
    auto pkcs1 = (*signer)->Sign(digest, {keys::Hash::kSHA256, false, 0});
    ASSERT_TRUE(pkcs1.ok()) << pkcs1.error().Message();
    EXPECT_TRUE(ncrypt::testing::OpenSSLVerifies(dir_ / "work", pem, digest, *pkcs1,
                                                 "-pkeyopt digest:sha256"));
    // Salt -1 means the hash's size, 32 bytes for SHA-256, which is why openssl is told
    // rsa_pss_saltlen:32 below.
    auto pss = (*signer)->Sign(digest, {keys::Hash::kSHA256, true, -1});
    ASSERT_TRUE(pss.ok()) << pss.error().Message();
    EXPECT_TRUE(ncrypt::testing::OpenSSLVerifies(
        dir_ / "work", pem, digest, *pss,
        "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"));
    // The TPM salts with the hash's length only: the largest salt is refused.
    auto auto_salt = (*signer)->Sign(digest, {keys::Hash::kSHA256, true, 0});
    ASSERT_FALSE(auto_salt.ok());
    // The message places the refusal in the size query, so the call fails before a signature is
    // attempted.
    EXPECT_EQ(auto_salt.error().Message(),
              "NCryptSignHash failed: NCryptSignHash returned NTE_NOT_SUPPORTED during size check");
  }
}

TEST_F(CAPIPlatformTest, TheUserScopeIsRefused) {
  struct Case {
    const char* what;
    // Taking error() of the results gives all four operations one return type, so they fit in one
    // table.
    std::function<base::Error()> call;
  } cases[] = {
      {"create", [&] { return km_->CreateKey({"capi:key=u"}).error(); }},
      {"signer", [&] { return km_->CreateSigner({.SigningKey = "capi:key=u"}).error(); }},
      {"public key", [&] { return km_->GetPublicKey({"capi:key=u;key-scope=machine"}).error(); }},
      {"delete", [&] { return km_->DeleteKey({"capi:key=u;store-location=user"}); }},
  };
  for (const auto& c : cases) {
    base::Error err = c.call();
    ASSERT_TRUE(err) << c.what;
    // No key named u is ever made. The exact text proves that the scope was the reason, not a
    // missing key.
    EXPECT_EQ(err.Message(), "user store cannot be used with the Microsoft Platform Crypto Provider")
        << c.what;
  }
}

TEST_F(CAPIPlatformTest, AKeyMadeWithAPINSignsOnlyWithIt) {
  // No algorithm is given, so this is a P-256 key. That is why the signatures below can pass empty
  // options: ECDSA does not read them.
  auto resp = km_->CreateKey({"capi:key=pinned;store-location=machine;pin-value=1234"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  fs::path pem = PEM(std::get<keys::PublicKey>(resp->PublicKey));
  Bytes digest = ncrypt::testing::SHA256Of("with usage authorisation");
  struct Case {
    const char* what;
    std::shared_ptr<CAPIKMS> km;
    std::string name;
    bool signs;
  } cases[] = {
      {"the request's PIN", km_, "capi:key=pinned;store-location=machine;pin-value=1234", true},
      {"no PIN", km_, "capi:key=pinned;store-location=machine", false},
      {"another PIN", km_, "capi:key=pinned;store-location=machine;pin-value=1235", false},
  };
  for (auto& c : cases) {
    auto signer = c.km->CreateSigner({.SigningKey = c.name});
    // Creating the signer succeeds in all three rows, even with a wrong or absent PIN. The
    // difference shows only when the key is used.
    ASSERT_TRUE(signer.ok()) << c.what << ": " << signer.error().Message();
    auto sig = (*signer)->Sign(digest, {});
    // Only the first row may sign. 1235 differs from the real PIN in its last digit alone.
    EXPECT_EQ(sig.ok(), c.signs) << c.what;
    if (sig.ok()) {
      EXPECT_TRUE(ncrypt::testing::OpenSSLVerifies(dir_ / "work", pem, digest, *sig, ""));
    } else {
      // Both refused rows must fail with the same status, which rules out a failure for some
      // unrelated reason.
      EXPECT_THAT(sig.error().Message(), HasSubstr("0x80290408")) << c.what;
    }
  }
  // The manager's PIN serves when the name has none.
  auto with_pin = New({}, {.URI = std::string("capi:provider=") + kPlatformProvider + ";pin-value=1234"});
  ASSERT_TRUE(with_pin.ok());
  auto signer = (*with_pin)->CreateSigner({.SigningKey = "capi:key=pinned;store-location=machine"});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  EXPECT_TRUE((*signer)->Sign(digest, {}).ok());

  // Neither km_ nor this name has a PIN, so deleting the key does not depend on the one it was
  // made with. The lookup after it shows that the key is really gone.
  ASSERT_TRUE(km_->DeleteKey({"capi:key=pinned;store-location=machine"}).ok());
  EXPECT_FALSE(km_->GetPublicKey({"capi:key=pinned;store-location=machine"}).ok());
}

// Certificates of TPM keys, as the TPM key manager keeps them: linked to the
// key's container in the machine scope, found through the key from a
// name whose key-scope says machine.
TEST_F(CAPIPlatformTest, CertificatesOfTPMKeys) {
  using certstore::testing::OpenSSL;
  auto resp = km_->CreateKey({"capi:key=app-k;store-location=machine"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  fs::path pub = PEM(std::get<keys::PublicKey>(resp->PublicKey));
  auto w = [&](const std::string& f) { return (dir_ / "work" / f).string(); };
  // Chains are built by matching the authority key identifier with the issuer, so both extension
  // files must ask for the key identifiers.
  std::ofstream(w("ca.ext")) << "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n"
                                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";
  std::ofstream(w("leaf.ext")) << "basicConstraints=critical,CA:FALSE\n"
                                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";
  ASSERT_TRUE(OpenSSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                      w("root.key") + " -out " + w("root.pem") + " -subj /CN=Root -days 30"));
  // The order matters: int is signed by root, and leaf is then signed by int, whose certificate
  // and key must already be on disk.
  for (const std::string& id : {std::string("int"), std::string("leaf")}) {
    std::string issuer = id == "int" ? "root" : "int";
    ASSERT_TRUE(OpenSSL("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                        w(id + ".key") + " -out " + w(id + ".csr") + " -subj /CN=" + id));
    // The TPM's private key cannot sign a request here, so the leaf's request is made with a
    // throwaway key and -force_pubkey puts the TPM's public key into the certificate. Both outputs
    // are DER in spite of their .pem names, which is the form ParseCertificate is given below.
    ASSERT_TRUE(OpenSSL("x509 -req -in " + w(id + ".csr") + " -CA " + w(issuer + ".pem") +
                        " -CAkey " + w(issuer + ".key") + " -set_serial " +
                        (id == "int" ? "2" : "3") + " -days 30 -extfile " +
                        w(id == "int" ? "ca.ext" : "leaf.ext") +
                        (id == "leaf" ? " -force_pubkey " + pub.string() : "") + " -out " +
                        w(id + ".pem") + " -outform DER"));
  }
  auto leaf = x509::ParseCertificate(certstore::testing::ReadBytes(w("leaf.pem")));
  auto inter = x509::ParseCertificate(certstore::testing::ReadBytes(w("int.pem")));
  ASSERT_TRUE(leaf.ok() && inter.ok());

  apiv1::StoreCertificateChainRequest req;
  // The key, provider and key-scope values describe the key that the leaf is linked to, while the
  // two locations send the leaf and the intermediate to machine stores. Left out,
  // intermediate-store-location would default to user.
  req.Name = uri::New("capi", uri::ValueMap{{"key", {"app-k"}},
                                            {"provider", {kPlatformProvider}},
                                            {"key-scope", {"machine"}},
                                            {"store-location", {"machine"}},
                                            {"intermediate-store-location", {"machine"}},
                                            {"description", {"kestrilon"}}})
                 .String();
  // Leaf first, then its issuer. The root is not stored.
  req.CertificateChain = {*leaf, *inter};
  ASSERT_TRUE(km_->StoreCertificateChain(req).ok());
  // This name has no key-scope. With store-location=machine the key still counts as a machine key,
  // so it matches the link written above.
  auto chain = km_->LoadCertificateChain(
      {"capi:key=app-k;store-location=machine;intermediate-store-location=machine"});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // The leaf and the intermediate: the search for further issuers ends there, as the root is not
  // in the store and a self-signed certificate would be left out anyway.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[1].Raw, inter->Raw);

  // In the user's store, the key is still looked up in the machine scope
  // that key-scope names.
  apiv1::StoreCertificateRequest user;
  // Without store-location the certificate goes to the user's store, so the same leaf is now in
  // two stores.
  user.Name = std::string("capi:key=app-k;key-scope=machine;provider=") + kPlatformProvider;
  user.Certificate = *leaf;
  ASSERT_TRUE(km_->StoreCertificate(user).ok());
  auto by_key = km_->LoadCertificate({"capi:key=app-k;key-scope=machine"});
  ASSERT_TRUE(by_key.ok()) << by_key.error().Message();
  EXPECT_EQ(by_key->Raw, leaf->Raw);

  // A signer through the certificate signs in the TPM.
  std::string sha1 =
      *fingerprint::New(leaf->Raw, keys::Hash::kSHA1, fingerprint::Encoding::kHexFingerprint);
  // The name has no key container, so the signer is reached through the certificate's key link.
  // store-location=machine selects the machine copy and also the scope in which the key is opened.
  auto signer = km_->CreateSigner({.SigningKey = "capi:store-location=machine;sha1=" + sha1});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  Bytes digest = ncrypt::testing::SHA256Of("through a TPM key's certificate");
  auto sig = (*signer)->Sign(digest, {});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_TRUE(ncrypt::testing::OpenSSLVerifies(dir_ / "work", pub, digest, *sig, ""));
  // The signer owns an open handle on the key, which is freed here before the key itself is
  // deleted.
  signer->reset();

  // Deleting the certificate with delete-key removes the TPM key too.
  ASSERT_TRUE(km_->DeleteCertificate({"capi:store-location=machine;delete-key=true;sha1=" + sha1}).ok());
  EXPECT_FALSE(km_->GetPublicKey({"capi:key=app-k;store-location=machine"}).ok());
  // Only the machine store is searched, so the copy still in the user's store does not affect the
  // result.
  auto gone = km_->LoadCertificate({"capi:store-location=machine;sha1=" + sha1});
  EXPECT_TRUE(base::Is(gone.error(), apiv1::ErrNotFound));
}

}  // namespace
}  // namespace capi_pcp_test
}  // namespace klev::capi
