// Reuse of the chain on disk: the validity rules as a table, and whole
// loads against a local root under a temporary base path, an attester that
// resumes keys from memory and the machine store of the credential store
// over a software TPM.
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/kms/testing_test.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/testing_test.h"
#include "pkg/klev/klev.h"

namespace klev::endpoint {
namespace {

namespace fs = std::filesystem;
namespace pt = platformkms::testing;
using testing::CapturedLog;
using testing::MemoryEndpointAttester;
using testing::ScopedEnv;
using testing::WriteText;

TEST(CheckReusableTest, LifetimeRules) {
  using std::chrono::hours;
  // The quarter second on top lets the table notice if the current time were no longer truncated:
  // the row with exactly a third left would then be refused.
  base::Time now = x509::Time::FromCivil(2030, 6, 1, 12, 0, 0, 250000000).ToBase();
  x509::Time t = x509::Time::From(now).Truncate();
  // Offsets count from the truncated time, so each bound falls on a whole second, as in a real
  // certificate.
  auto days = [&](int d) { return x509::Time::FromUnix(t.Unix() + int64_t(d) * 86400); };
  struct Case {
    std::string name;
    int notBefore, notAfter;  // days from now
    bool allowExpired, offline;
    std::string want;  // empty: reusable
  };
  // All lifetimes but the expired ones span 90 days, which puts the renewal limit at 30 days left.
  // Being offline lifts that limit and nothing else, while a stale load accepts leaves on both
  // sides of their validity.
  const Case cases[] = {
      {"31 of 90 days left", -59, 31, false, false, ""},
      {"29 of 90 days left", -61, 29, false, false, "certificate will expire soon"},
      {"29 of 90 days left while offline", -61, 29, false, true, ""},
      {"exactly a third left", -60, 30, false, false, ""},
      {"expired", -90, -1, false, false, "certificate is expired"},
      {"expired while offline", -90, -1, false, true, "certificate is expired"},
      {"not yet valid", 1, 91, false, false, "certificate is not yet valid"},
      {"expired, stale load", -90, -1, true, false, ""},
      {"not yet valid, stale load", 1, 91, true, false, ""},
  };
  for (const auto& c : cases) {
    x509::Certificate leaf;
    leaf.NotBefore = days(c.notBefore);
    leaf.NotAfter = days(c.notAfter);
    base::Error err = checkReusable(leaf, c.allowExpired, c.offline, now);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.want) << c.name;
      // The kind matters as well as the text, because signing uses it to tell "no chain to reuse"
      // from other failures.
      EXPECT_TRUE(base::Is(err, apiv1::ErrNotFound)) << c.name;
    }
  }
}

// Gives each test a local root for "ca.example", a second PKI that the root knows nothing of, a
// machine store and an attester in memory. Tests usually register a key, write a chain with
// OnDisk, add the leaf with Stored and then load through a manager from Attested.
class ReuseTest : public pt::PlatformTPMTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the directory and the storage URI used below come from it.
    PlatformTPMTest::SetUp();
    pki_ = std::make_unique<pt::PKI>(dir_ / "pki");
    other_ = std::make_unique<pt::PKI>(dir_ / "other-pki");
    auto k = platformkms::New(base::Background(), StorageURI());
    ASSERT_TRUE(k.ok()) << k.error().Message();
    store_ = *k;
    // The variable is set before klevca::Init, and TearDown resets it before calling Init again,
    // so that no later test keeps working under this test's directory.
    base_ = std::make_unique<ScopedEnv>("KLEV_AGENT_PATH", (dir_ / "agent").string());
    klevca::Init();
    fs::create_directories(fs::path(klevca::RootFile("ca.example")).parent_path());
    // Makes the root of pki_ the local root. Chains from other_ therefore fail the signature check
    // even when everything else about them is right.
    WriteText(klevca::RootFile("ca.example"), x509::EncodePEM("CERTIFICATE", pki_->Root().Raw));
    ASSERT_FALSE(SetDefaultPath((dir_ / "certificates").string()));
    key_ = *keyutil::GenerateSigner("EC", "P-256", 0);
  }
  void TearDown() override {
    store_.reset();
    base_.reset();
    klevca::Init();
    PlatformTPMTest::TearDown();
  }

  // Builds a manager by hand in the state that loading expects. Every one has the same id and
  // name, so managers within a test share one directory and see each other's chain file.
  std::shared_ptr<Manager> Attested(bool withStore = true) {
    auto m = std::make_shared<Manager>();
    m->endpoint.set_id("ep-1");
    m->endpoint.set_name("web");
    m->endpoint.mutable_certificate_info()->set_type(::corvane::X509);
    m->endpoint.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
    m->endpoint.mutable_key_info()->set_format(::corvane::DEFAULT);
    m->endpoint.mutable_x509_certificate()->set_common_name("web.example");
    m->endpoint.mutable_x509_certificate()->add_sans("web.example");
    m->attest = true;
    m->authority = "ca.example";
    m->defaultPath = DefaultPath();
    m->logger = log_.logger;
    if (withStore) m->kms = store_;
    m->acme = std::make_unique<acmeClient>();
    // The manager takes the attester that att_ holds at this moment. A test that replaces att_ has
    // to do so before calling this.
    m->acme->deviceAtt = att_;
    fs::create_directories(m->endpointDir());
    return m;
  }
  // The order of the list is the order in the file. The leaf must come first, because loading
  // takes the first certificate as the leaf and the last as the one the root signed.
  void OnDisk(const Manager& m, const std::vector<x509::Certificate>& chain) {
    std::string pem;
    for (const auto& c : chain) pem += x509::EncodePEM("CERTIFICATE", c.Raw);
    WriteText(fs::path(m.endpointDir()) / "service.crt", pem);
  }
  // Adds the leaf to the machine "My" store.
  void Stored(const x509::Certificate& cert) {
    using namespace certstore;  // NOLINT
    // This is the same machine "My" store in which confirmStoredCertificate searches.
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, cert.Raw.data(),
                                                    static_cast<uint32_t>(cert.Raw.size()));
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }

  std::unique_ptr<pt::PKI> pki_, other_;
  std::shared_ptr<platformkms::KMS> store_;
  std::unique_ptr<ScopedEnv> base_;
  std::shared_ptr<MemoryEndpointAttester> att_ = std::make_shared<MemoryEndpointAttester>();
  std::shared_ptr<keys::Signer> key_;
  CapturedLog log_;
};

TEST_F(ReuseTest, ReusedChainPreparesTheManager) {
  // The name equals the manager's stable key name, which is why the legacy flag is expected to
  // stay unset further down.
  att_->Register("ep-1", key_, "app-web-stable");
  x509::Certificate leaf = pki_->Issue(key_->Public(), "web.example", 40);
  auto m = Attested();
  OnDisk(*m, pki_->Chain(leaf));
  Stored(leaf);
  auto chain = m->loadActiveCertificateChain(base::Background());
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // The leaf and its issuing CA; the signature on the latter is what ties the file to the local
  // root.
  EXPECT_EQ(chain->size(), 2u);
  EXPECT_EQ(m->signer, key_);
  // The request was not on disk. It is rebuilt from the endpoint's X.509 details and signed with
  // the resumed key.
  ASSERT_TRUE(m->csr.has_value());
  EXPECT_EQ(m->csr->Subject.CommonName, "web.example");
  EXPECT_TRUE(m->csr->PublicKey.Equal(key_->Public()));
  // An in-memory key is written out again; the key URI stays with the file.
  std::string pem(reinterpret_cast<const char*>(m->privateKey.data()), m->privateKey.size());
  EXPECT_NE(pem.find("PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(m->endpoint.certificate_info().crt_uri(), "kms:name=app-web-stable");
  EXPECT_EQ(m->endpoint.certificate_info().key_uri(), "");
  EXPECT_TRUE(m->keyURIResolved);
  EXPECT_FALSE(m->resumedLegacyKey);
  EXPECT_EQ(log_.WithMessage("reusing existing attested key").size(), 1u);

  // A key under an earlier naming scheme is marked legacy.
  att_->Register("ep-1", key_, "web-1a2b3c4d");
  // A new manager reads the same chain file; only the name under which the key was registered
  // differs from the first load.
  auto legacy = Attested();
  ASSERT_TRUE(legacy->loadActiveCertificateChain(base::Background()).ok());
  EXPECT_TRUE(legacy->resumedLegacyKey);
}

// Each case breaks one condition and, where it needs to, meets the ones that are checked earlier,
// so the message shows which check refused. The cases follow the order of the checks only roughly.
TEST_F(ReuseTest, Refusals) {
  auto other = *keyutil::GenerateSigner("EC", "P-256", 0);
  x509::Certificate leaf = pki_->Issue(key_->Public(), "web.example", 41);
  // Issued for the same key as the good leaf, so the comparison with the signer passes and only
  // the root can be the reason for refusal.
  x509::Certificate foreign = other_->Issue(key_->Public(), "web.example", 42);
  // Both leaves are in the machine store, which rules it out as the cause in the cases that use
  // them.
  Stored(leaf);
  Stored(foreign);

  struct Case {
    std::string name;
    std::function<void(Manager&)> setup;
    // Only the start is compared, since paths and underlying causes follow it in several messages.
    std::string want;  // prefix
    bool notImplemented = false;
  };
  const std::vector<Case> cases = {
      {"no chain on disk", [&](Manager&) {}, "no certificate at \""},
      {"not certificates",
       [&](Manager& m) { WriteText(fs::path(m.endpointDir()) / "service.crt", "hello\n"); },
       "cannot read \""},
      {"an empty file",
       [&](Manager& m) { WriteText(fs::path(m.endpointDir()) / "service.crt", ""); },
       "no certificates in \""},
      {"no resumable key",
       [&](Manager& m) { OnDisk(m, pki_->Chain(leaf)); },
       "no resumable attested key"},
      {"a key that differs",
       [&](Manager& m) {
         // The lookup by endpoint succeeds here, but it yields a key that the certificate on disk
         // was not issued for.
         att_->Register("ep-1", other, "app-web-stable");
         OnDisk(m, pki_->Chain(leaf));
       },
       "certificate public key and signer do not match"},
      {"a chain from another root",
       [&](Manager& m) {
         att_->Register("ep-1", key_, "app-web-stable");
         OnDisk(m, other_->Chain(foreign));
       },
       "certificate does not chain to the local root: "},
      {"no local root",
       [&](Manager& m) {
         att_->Register("ep-1", key_, "app-web-stable");
         OnDisk(m, pki_->Chain(leaf));
         // The key and chain are the good ones; only the authority has no root on disk.
         m.authority = "unknown.example";
       },
       "no local root for \"unknown.example\": "},
      {"no longer in the machine store",
       [&](Manager& m) {
         att_->Register("ep-1", key_, "app-web-stable");
         // A further certificate for the right key, never added to the store. It passes every
         // earlier check and fails at the last one.
         x509::Certificate fresh = pki_->Issue(key_->Public(), "web.example", 43);
         OnDisk(m, pki_->Chain(fresh));
       },
       "certificate is no longer in the machine store"},
      {"a token endpoint is never resumed",
       [&](Manager& m) {
         // The chain is readable, so the refusal comes from the attest flag and is of the other
         // kind.
         m.attest = false;
         OnDisk(m, pki_->Chain(leaf));
       },
       "the daemon does not resume reloader-store endpoints", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced for each case, so a key registered by one does not make the next succeed.
    att_ = std::make_shared<MemoryEndpointAttester>();
    auto m = Attested();
    // The cases share one directory, so the chain written by the case before has to go. Removing a
    // file that is not there does no harm.
    fs::remove(fs::path(m->endpointDir()) / "service.crt");
    c.setup(*m);
    auto got = m->loadActiveCertificateChain(base::Background());
    ASSERT_FALSE(got.ok());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << got.error().Message();
    EXPECT_EQ(base::Is(got.error(), apiv1::ErrNotFound), !c.notImplemented);
    EXPECT_EQ(base::Is(got.error(), apiv1::ErrNotImplemented), c.notImplemented);
    // A refusal must leave the manager's key URI state and the endpoint's certificate URI
    // untouched.
    EXPECT_FALSE(m->keyURIResolved);
    EXPECT_EQ(m->endpoint.certificate_info().crt_uri(), "");
  }
  EXPECT_FALSE(log_.WithMessage("no resumable attested key, running a device-attestation order").empty());

  // A lookup that fails for another reason is logged as a warning.
  att_ = std::make_shared<MemoryEndpointAttester>();
  // Any error other than ErrNoResumableEndpointKey takes the warning branch. The load itself still
  // ends as a plain refusal.
  att_->resumeError = base::New("tpm busy");
  auto m = Attested();
  OnDisk(*m, pki_->Chain(leaf));
  EXPECT_FALSE(m->loadActiveCertificateChain(base::Background()).ok());
  auto warned = log_.WithMessage("attested key lookup failed, running a device-attestation order");
  // The log is shared with all the cases above, so a count of one also shows that none of them
  // logged this warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "tpm busy");
}

TEST_F(ReuseTest, LeafOnlyAndStaleChains) {
  // A chain file with only the leaf is accepted when the leaf itself is
  // signed by the local root: here the issuing CA is the local root.
  WriteText(klevca::RootFile("ca.example"), x509::EncodePEM("CERTIFICATE", pki_->Issuing().Raw));
  // The root file was replaced just before this, so from here on the last certificate on disk must
  // be signed by the issuing CA and not by the old root.
  att_->Register("ep-1", key_, "app-web-stable");
  x509::Certificate leaf = pki_->Issue(key_->Public(), "web.example", 50);
  Stored(leaf);
  auto m = Attested();
  OnDisk(*m, {leaf});
  auto chain = m->loadActiveCertificateChain(base::Background());
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  EXPECT_EQ(chain->size(), 1u);

  // An expired leaf is never active, but it is served as stale.
  x509::Certificate expired = pki_->IssueExpired(key_->Public(), "web.example", 51);
  // Stored like the first leaf, because a stale load skips the dates but still asks the machine
  // store.
  Stored(expired);
  auto s = Attested();
  // Overwrites the chain of the first manager, as both use the same directory.
  OnDisk(*s, {expired});
  auto active = s->loadActiveCertificateChain(base::Background());
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().Message(), "certificate is expired");
  // The same manager is used again: the refused active load has left nothing behind that would
  // stop the stale one.
  auto stale = s->loadStaleCertificateChain(base::Background());
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  EXPECT_TRUE(s->keyURIResolved);
}

TEST_F(ReuseTest, TokenEndpointIsConfirmedWithoutLooking) {
  auto m = Attested();
  m->attest = false;
  // With neither a store nor attestation, confirmation has to return before it would open a store.
  // The leaf below is never stored, and yet no error is expected.
  m->kms = nullptr;
  x509::Certificate leaf = pki_->Issue(key_->Public(), "web.example", 60);
  EXPECT_FALSE(m->confirmStoredCertificate(base::Background(), leaf));
  // Refused at once, without a lookup, and with the kind that marks an endpoint that cannot be
  // resumed at all.
  auto r = m->resumeEndpointSigner(base::Background(), leaf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), apiv1::ErrNotImplemented));
}

}  // namespace
}  // namespace klev::endpoint
