// The credential store over the TPM back end: a software TPM reached as the
// platform's TPM, its keys behind the Platform Crypto Provider, their
// certificates in the certificate stores of a temporary folder, chains made
// with the openssl command line.
#include <gtest/gtest.h>

#include "crypto/tpm/key.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "internal/platform/kms/keystoresigners.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/testing_test.h"

namespace klev::platformkms {
namespace {

using apiv1::SignatureAlgorithm;
using namespace testing;

class TPMStoreTest : public PlatformTPMTest {
 protected:
  void SetUp() override {
    PlatformTPMTest::SetUp();
    pki_ = std::make_unique<PKI>(dir_ / "pki");
    auto k = New(log_.ctx, StorageURI());
    ASSERT_TRUE(k.ok()) << k.error().Message();
    store_ = *k;
  }
  // Every operation flushed what it loaded: tpm2-tools sees no transient
  // object left in the TPM.
  void TearDown() override {
    store_.reset();
    auto handles = swtpm_->TransientHandles();
    ASSERT_TRUE(handles.ok()) << handles.error().Message();
    EXPECT_TRUE(handles->empty()) << handles->size();
    PlatformTPMTest::TearDown();
  }

  // A machine-scope key of the TPM.
  keys::PublicKey Key(const std::string& name) {
    auto created = store_->CreateKey({.Name = "kms:key-scope=machine;name=" + name,
                                      .SignatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256});
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? StandardKey(created->PublicKey) : keys::PublicKey();
  }
  std::set<std::string> MachineMy() {
    return StoreThumbprints(env_->ProgramData() / "kestrilon-platform" / "certstores" / "my");
  }
  std::string Thumb(const x509::Certificate& c) { return OpenSSLThumbprint(c, dir_); }
  std::vector<std::string> KeyNames() {
    std::vector<std::string> out;
    auto keys = store_->TPM()->ListKeys(base::Background());
    EXPECT_TRUE(keys.ok()) << keys.error().Message();
    if (keys.ok())
      for (const auto& k : *keys) out.push_back(k->Name());
    std::sort(out.begin(), out.end());
    return out;
  }

  LogCapture log_;
  std::unique_ptr<PKI> pki_;
  std::shared_ptr<KMS> store_;
};

std::string EndpointStoreName(const std::string& key, const std::string& endpoint) {
  return uri::New("kms", uri::ValueMap{{"name", {key}},
                                       {"store-location", {"machine"}},
                                       {"store", {"My"}},
                                       {"enable-cng", {"true"}},
                                       {"description", {"endpoint:" + endpoint}},
                                       {"key-scope", {"machine"}},
                                       {"intermediate-store-location", {"machine"}},
                                       {"intermediate-store", {"CA"}},
                                       {"issuer", {"Test Issuing CA"}}})
      .String();
}

// An attested endpoint's chain is stored, renewed, cleaned up around and
// finally deleted with its key's certificates.
TEST_F(TPMStoreTest, EndpointChain) {
  keys::PublicKey pub = Key("web_3f2a9c10");
  std::string name = EndpointStoreName("web_3f2a9c10", "web");
  x509::Certificate first = pki_->Issue(pub, "web.example", 101);
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = name, .CertificateChain = pki_->Chain(first)}));
  EXPECT_EQ(MachineMy(), std::set<std::string>{Thumb(first)});
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = name, .CertificateChain = pki_->Chain(first)}));
  EXPECT_EQ(MachineMy(), std::set<std::string>{Thumb(first)});

  x509::Certificate renewed = pki_->Issue(pub, "web.example", 102);
  ASSERT_FALSE(store_->StoreCertificateChain({.Name = name, .CertificateChain = pki_->Chain(renewed)}));
  EXPECT_EQ(MachineMy(), std::set<std::string>{Thumb(renewed)}) << log_.Text();
  auto present = store_->HasStoredCertificate(&renewed, "machine", "My");
  ASSERT_TRUE(present.ok()) << present.error().Message();
  EXPECT_TRUE(*present);

  // The certificate is bound to the key's container and described as the
  // endpoint's: the key deletion takes it.
  auto [result, err] = store_->DeleteCertificatesForKey("web_3f2a9c10");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(result.Deleted.size(), 1u);
  EXPECT_EQ(result.Deleted[0].Thumbprint, certSHA1(renewed).second);
  EXPECT_EQ(result.Deleted[0].Description, "endpoint:web");
  EXPECT_EQ(result.Deleted[0].Subject, "web.example");
  EXPECT_TRUE(MachineMy().empty());
  EXPECT_FALSE(store_->DeleteKey({.Name = "kms:key-scope=machine;name=web_3f2a9c10"}));
}

// Per-issuance keys of an endpoint. The store's look-up for the prior
// certificate falls back to the issuer and description, so the endpoint's
// certificate on an earlier key is replaced at once; one stored without
// the description stays until the superseded clean-up.
TEST_F(TPMStoreTest, SupersededKeys) {
  x509::Certificate first = pki_->Issue(Key("vpn-0a1b2c3d"), "vpn.example", 201);
  x509::Certificate undescribed = pki_->Issue(Key("vpn-22222222"), "vpn.example", 202);
  x509::Certificate current = pki_->Issue(Key("vpn-11111111"), "vpn.example", 203);
  ASSERT_FALSE(store_->StoreCertificateChain(
      {.Name = EndpointStoreName("vpn-0a1b2c3d", "vpn"), .CertificateChain = pki_->Chain(first)}));
  ASSERT_FALSE(store_->StoreCertificateChain(
      {.Name = "kms:key-scope=machine;name=vpn-22222222;store=My;store-location=machine",
       .CertificateChain = pki_->Chain(undescribed)}));
  ASSERT_FALSE(store_->StoreCertificateChain(
      {.Name = EndpointStoreName("vpn-11111111", "vpn"), .CertificateChain = pki_->Chain(current)}));
  EXPECT_EQ(MachineMy(), (std::set<std::string>{Thumb(undescribed), Thumb(current)}));

  auto r = store_->CleanupSupersededEndpointCertificates("vpn", "vpn-11111111", "machine", "My");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Unreadable.empty());
  EXPECT_EQ(r.Removed, std::vector<std::string>{certSHA1(undescribed).second});
  EXPECT_EQ(MachineMy(), std::set<std::string>{Thumb(current)});
}

// Three identity keys made one right after the other: the chain lands on
// the one that holds its public key, whatever the creation times say, and
// the other two go with their certificates.
TEST_F(TPMStoreTest, DeviceIdentityChain) {
  keys::PublicKey k1 = Key("klev-agent-00000001");
  keys::PublicKey k2 = Key("klev-agent-00000002");
  keys::PublicKey k3 = Key("klev-agent-00000003");
  Key("web_1");
  // An older identity certificate on the third key.
  x509::Certificate older = pki_->Issue(k3, "klev-agent", 301);
  ASSERT_FALSE(store_->StoreCertificateChain(
      {.Name = "kms:description=klev-agent-id;issuer=Test+Issuing+CA;key-scope=machine;"
               "name=klev-agent-00000003;store-location=machine",
       .CertificateChain = pki_->Chain(older)}));
  ASSERT_EQ(MachineMy(), std::set<std::string>{Thumb(older)});

  // A chain for no identity key fails before anything is touched.
  x509::Certificate stray = pki_->Issue(Key("web_2"), "klev-agent", 302);
  base::Error none = store_->StoreDeviceIdentityChain(log_.ctx, pki_->Chain(stray));
  EXPECT_EQ(none.Message(), "could not determine agent identity key name");
  EXPECT_EQ(MachineMy(), std::set<std::string>{Thumb(older)});
  EXPECT_EQ(KeyNames().size(), 5u);

  // The middle key holds the issued key: neither the newest nor the first
  // of keys made in one second.
  x509::Certificate leaf = pki_->Issue(k2, "klev-agent", 303);
  ASSERT_FALSE(store_->StoreDeviceIdentityChain(log_.ctx, pki_->Chain(leaf))) << log_.Text();
  EXPECT_EQ(MachineMy(), std::set<std::string>{Thumb(leaf)});
  EXPECT_EQ(KeyNames(), (std::vector<std::string>{"klev-agent-00000002", "web_1", "web_2"}));
  auto loaded = store_->LoadCertificateChain(
      {.Name = "kms:key-scope=machine;name=klev-agent-00000002;store-location=machine"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->front().Raw, leaf.Raw);
  (void)k1;

  // With one identity key left, a renewal deletes no key.
  x509::Certificate renewed = pki_->Issue(k2, "klev-agent", 304);
  ASSERT_FALSE(store_->StoreDeviceIdentityChain(log_.ctx, pki_->Chain(renewed)));
  EXPECT_EQ(MachineMy(), std::set<std::string>{Thumb(renewed)});
  EXPECT_EQ(KeyNames(), (std::vector<std::string>{"klev-agent-00000002", "web_1", "web_2"}));

  EXPECT_EQ(store_->StoreDeviceIdentityChain(log_.ctx, {}).Message(), "chain must not be empty");
  auto capi = New(base::Background(), "kms:backend=capi");
  ASSERT_TRUE(capi.ok());
  EXPECT_EQ((*capi)->StoreDeviceIdentityChain(log_.ctx, pki_->Chain(leaf)).Message(),
            "no TPM available in context");
}

// Expired certificates of the identity's issuer and subject go with their
// keys before the new chain is stored, whichever key holds them; an expired
// one of another subject stays.
TEST_F(TPMStoreTest, DeviceIdentityChainCleansExpired) {
  keys::PublicKey current = Key("klev-agent-0000000a");
  keys::PublicKey expiredKey = Key("web_2");
  keys::PublicKey otherKey = Key("web_1");
  x509::Certificate expired = pki_->IssueExpired(expiredKey, "klev-agent", 401);
  x509::Certificate otherSubject = pki_->IssueExpired(otherKey, "web.example", 402);
  for (auto [key, cert] : {std::pair{"web_2", &expired}, std::pair{"web_1", &otherSubject}}) {
    ASSERT_FALSE(store_->StoreCertificateChain(
        {.Name = uri::New("kms", uri::ValueMap{{"key-scope", {"machine"}},
                                               {"name", {key}},
                                               {"store-location", {"machine"}}})
                     .String(),
         .CertificateChain = {*cert}}));
  }
  ASSERT_EQ(MachineMy(), (std::set<std::string>{Thumb(expired), Thumb(otherSubject)}));

  x509::Certificate leaf = pki_->Issue(current, "klev-agent", 403);
  ASSERT_FALSE(store_->StoreDeviceIdentityChain(log_.ctx, pki_->Chain(leaf))) << log_.Text();
  EXPECT_EQ(MachineMy(), (std::set<std::string>{Thumb(leaf), Thumb(otherSubject)}));
  EXPECT_EQ(KeyNames(), (std::vector<std::string>{"klev-agent-0000000a", "web_1"}));
}

TEST_F(TPMStoreTest, DeviceIdentityChainRefusals) {
  x509::Certificate leaf = pki_->Issue(Key("web_9"), "klev-agent", 501);
  EXPECT_EQ(store_->StoreDeviceIdentityChain(log_.ctx, pki_->Chain(leaf)).Message(),
            "could not determine agent identity key name");
}

// The provider's lookup of keys that a reload service made in the key
// store: by the endpoint's name, in the scope its record gives, only while
// the key is the leaf's; the signer found is kept while it is.
TEST_F(TPMStoreTest, KeyStoreSignersFindTheEndpointsKeyOfTheLeaf) {
  KeyStoreSigners signers(store_);
  struct {
    std::string name, scope;
  } cases[] = {{"corp-wifi", "user"}, {"corp-lan", "machine"}};
  for (const auto& c : cases) {
    auto created = store_->CreateKey({.Name = "kms:key-scope=" + c.scope + ";name=" + c.name,
                                      .SignatureAlgorithm = SignatureAlgorithm::kECDSAWithSHA256});
    ASSERT_TRUE(created.ok()) << created.error().Message();
    auto leaf = pki_->Issue(StandardKey(created->PublicKey), c.name + ".corp.example", 4001);
    ::corvane::Endpoint ep;
    ep.set_name(c.name);
    auto found = signers.Find(ep, leaf);
    ASSERT_TRUE(found) << c.scope;
    EXPECT_TRUE(found->Public().Equal(leaf.PublicKey)) << c.scope;
    EXPECT_EQ(signers.Find(ep, leaf), found) << c.scope;
    ep.mutable_key_info()->set_protection(::corvane::NONE);
    EXPECT_FALSE(signers.Find(ep, leaf)) << "a software key is named by its file";
    ep.clear_key_info();

    // Another key's leaf under that name, and a name that holds no key.
    auto other = pki_->Issue(Key("other-" + c.name), c.name + ".corp.example", 4002);
    EXPECT_FALSE(signers.Find(ep, other)) << c.scope;
    ep.set_name("nothing-" + c.name);
    EXPECT_FALSE(signers.Find(ep, leaf)) << c.scope;
  }
}

}  // namespace
}  // namespace klev::platformkms
