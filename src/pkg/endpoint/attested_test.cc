// A hardware-attested endpoint with real peers: a software TPM behind the
// TPM attester, the attestation CA double certifying its AK, the CA
// double's ACME service issuing the chain, the credential store's machine
// store over the same TPM; then a second manager reuses the chain on disk
// with the key the attester finds again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/x509util/certificate_request.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "pkg/attester/tpm.h"
#include "pkg/config/config.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/options/options.h"
#include "pkg/endpoint/testing_test.h"
#include "pkg/klev/klev.h"
#include "testing/cpp/doubles.h"

namespace klev::endpoint {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::Cmd;
using testing::RecordingAgent;
using testing::ScopedEnv;

// Starts the peers afresh for each test and takes them down in reverse. The software TPM and its
// platform directory come first, then the CA doubles, then the attester and the machine store,
// which share one records directory. A test builds its managers from these members, so a second
// New over the same fixture plays the agent's next start. What has to survive from one manager to
// the next is therefore in the TPM, under dir_ or with the CA double.
class AttestedTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp. gtest then skips the test body but still runs TearDown,
  // which copes with members that were not reached, since resetting a null pointer does nothing.
  void SetUp() override {
    base_ = std::make_unique<ScopedEnv>("KLEV_AGENT_PATH", (dir_ / "agent").string());
    // New looks the authority up through klevca by URL alone, so what Bootstrap registers below
    // lives outside the fixture. Init on both sides of a test keeps one test's CA from reaching
    // the next in the same process.
    klevca::Init();
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm);
    // Built on *swtpm_, so the TPM has to outlive it. TearDown resets env_ first, and the order of
    // the members gives the same result where destructors do the work.
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
    auto suite = doubles::Suite::Start({.only = {"ca", "attca"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite);
    caURL_ = suite_->Info()["ca"]["url"].get<std::string>();
    // A base::Error converts to true when it holds an error, hence ASSERT_FALSE on calls that
    // return a bare error.
    ASSERT_FALSE(klevca::Bootstrap(base::Background(), caURL_,
                                   suite_->Info()["ca"]["fingerprint"].get<std::string>()));
    // One directory for the attester and for the store opened below: the store has to find by name
    // the keys that the attester recorded.
    std::string records = (dir_ / "records").string();
    uri::ValueMap v{{"name", {"klev-agent-ak"}},
                    {"ak", {"true"}},
                    {"key-scope", {"machine"}},
                    {"attestation-ca-url", {suite_->Info()["attca"]["url"].get<std::string>()}},
                    {"attestation-ca-root", {suite_->Info()["attca"]["root"].get<std::string>()}},
                    {"storage-directory", {records}}};
    auto a = attester::newTPMAttesterWithSettings({}, uri::New("kms", v).String(), false, {});
    ASSERT_TRUE(a.ok()) << a.error().Message();
    attester_ = *a;
    auto store = platformkms::New(
        base::Background(),
        uri::New("kms", uri::ValueMap{{"storage-directory", {records}}}).String());
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
    // Has to come before the first New, which copies the default path into the manager; a later
    // change would not move managers already built.
    ASSERT_FALSE(SetDefaultPath((dir_ / "certificates").string()));

    // With X.509 and HARDWARE_ATTESTED, New takes its ACME branch: no x5c token is set up and no
    // reload service is needed for the certificate request, so the tests can pass a null reloader.
    ep_.set_id("5e6f7a8b-1111-2222");
    ep_.set_name("vpn");
    ep_.set_kind(::corvane::DEVICE);
    ep_.set_provisioner("acme");
    ep_.mutable_certificate_info()->set_type(::corvane::X509);
    ep_.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
    ep_.mutable_x509_certificate()->set_common_name("vpn.example");
    ca_.set_id("ca-1");
    ca_.set_url(caURL_);
  }
  // Users go before what they use: the store and the attester work on the TPM, so they are
  // released ahead of the environment and the TPM itself. Managers hold shared pointers to both,
  // but they are locals of the test body and gone by the time this runs.
  void TearDown() override {
    store_.reset();
    attester_.reset();
    suite_.reset();
    env_.reset();
    swtpm_.reset();
    base_.reset();
    klevca::Init();
  }

  // Makes a new Configuration on each call. The CA is copied in under the id that authority_id
  // names, so a context made earlier is not changed by a later edit of the fixture.
  base::Context ConfigContext() const {
    auto cfg = std::make_shared<::corvane::Configuration>();
    *cfg->add_certificate_authorities() = ca_;
    cfg->mutable_agent()->set_authority_id("ca-1");
    cfg->mutable_agent()->set_provisioner("acme");
    return config::NewContext(base::Background(), cfg);
  }

  // Declared first and so destroyed last: the platform directory, the key records and the
  // certificates lie under it.
  testing::TempDir dir_;
  std::unique_ptr<ScopedEnv> base_;
  std::unique_ptr<tpmtest::Swtpm> swtpm_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::unique_ptr<doubles::Suite> suite_;
  std::string caURL_;
  std::shared_ptr<attester::TPMAttester> attester_;
  std::shared_ptr<platformkms::KMS> store_;
  ::corvane::Endpoint ep_;
  ::corvane::CertificateAuthority ca_;
  // Shared by the managers of one test, so counts of a message add up over its starts. A count of
  // 1 after several starts means that the others did not log it.
  CapturedLog log_;
};

// Drives by hand the steps that make up a signing: order, machine store, files, endpoint URIs. A
// second manager over the same directories must then load what the first one left.
TEST_F(AttestedTest, OrderStoreWriteAndReuse) {
  auto built = New(ConfigContext(), ep_, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto m = *built;
  // For an X.509 endpoint the two are alternatives: attested gives an ACME client and no token,
  // unattested a token and no client.
  ASSERT_NE(m->acme, nullptr);
  EXPECT_FALSE(m->x5c.has_value());

  auto signedOrder = m->acme->Sign(ConfigContext(), ep_.id());
  ASSERT_TRUE(signedOrder.ok()) << signedOrder.error().Message();
  ASSERT_NE(signedOrder->signer, nullptr);
  // Sign takes the chain from the order and the signer from the attester in two separate calls.
  // This check ties them together: the leaf must certify the key handed back for the endpoint's
  // id.
  EXPECT_TRUE(signedOrder->chain[0].PublicKey.Equal(signedOrder->signer->Public()));
  // The issued chain alone, without the alternate chain the CA links.
  ASSERT_EQ(signedOrder->chain.size(), 2u);
  EXPECT_TRUE(signedOrder->chain[1].IsCA);
  std::string keyName = signedOrder->keyName;
  // The name comes from the attester's record of the signer, while stableKeyName works it out
  // afresh from the endpoint's name and id. They must agree, because a later start has just the
  // endpoint to go by.
  EXPECT_EQ(keyName, m->stableKeyName());

  auto root = m->fetchRoot(ConfigContext());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  base::Error storeErr = m->storeCertificateChain(ConfigContext(), keyName, signedOrder->chain, &*root);
  ASSERT_FALSE(storeErr) << storeErr.Message() << "\n" << log_.buffer->String();
  // Asks the store directly instead of relying on the manager's result: the leaf has to be in the
  // machine's My store.
  auto stored = store_->HasStoredCertificate(&signedOrder->chain[0], "machine", "My");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_TRUE(*stored);
  // New leaves the signer null for an attested endpoint. As the steps are called one by one here,
  // the test has to put the key on the manager itself.
  m->signer = signedOrder->signer;
  ASSERT_FALSE(m->writeChain(ConfigContext(), signedOrder->chain, &*root));
  m->updateEndpointURIs(keyName);
  // The key stays in the TPM, so the endpoint points to it by URI. GetCertificateInfo drops the
  // key file once key_uri is set.
  EXPECT_EQ(m->endpoint.certificate_info().key_uri(), "kms:name=" + keyName);

  std::string dir = m->endpointDir();
  // service.crt is passed twice: as the certificate to check, of which openssl reads the first in
  // the file, and as the pool from which it takes the intermediate. This works because the leaf is
  // written first.
  auto verified = Cmd({"openssl", "verify", "-CAfile", dir + "/root_ca.crt", "-untrusted",
                       dir + "/service.crt", dir + "/service.crt"});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

  // The next start: a new manager finds the chain and its TPM key again.
  auto again = New(ConfigContext(), ep_, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto chain = (*again)->loadActiveCertificateChain(ConfigContext());
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // Comparing raw bytes rules out a quiet second order: a newly issued certificate would differ,
  // in its serial number if in nothing else.
  EXPECT_EQ(chain->front().Raw, signedOrder->chain.front().Raw);
  ASSERT_NE((*again)->signer, nullptr);
  // Compared by public key and not by pointer, since two signer objects may stand for the same TPM
  // key.
  EXPECT_TRUE((*again)->signer->Public().Equal(signedOrder->chain[0].PublicKey));
  EXPECT_TRUE((*again)->keyURIResolved);
  // The key was made under the stable name, so it must not count as one left by an earlier naming
  // scheme.
  EXPECT_FALSE((*again)->resumedLegacyKey);
  // New sets no request for an attested endpoint without a pub_file, so one found here was made
  // while the chain was loaded.
  ASSERT_TRUE((*again)->csr.has_value());
  EXPECT_EQ((*again)->csr->Subject.CommonName, "vpn.example");
  EXPECT_EQ((*again)->endpoint.certificate_info().crt_uri(), "kms:name=" + keyName);
  // The log holds the records of both managers. One record means that the first, which had no
  // chain to reuse, did not claim to.
  EXPECT_EQ(log_.WithMessage("reusing existing attested key").size(), 1u);
}

// Signing runs the order itself, a second signing reuses the chain on
// disk, and renewing with the CA stopped fails without serving anything.
TEST_F(AttestedTest, SignReuseAndRenewWithTheCAStopped) {
  auto built = New(ConfigContext(), ep_, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto m = *built;
  // The empty chain and null key stand where an agent identity would go. That identity backs the
  // x5c token, which an attested X.509 endpoint does not have.
  auto first = m->SignCertificate(ConfigContext(), {}, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Message() << "\n" << log_.buffer->String();
  EXPECT_FALSE(first->Reused);
  EXPECT_FALSE(first->Stale);
  ASSERT_NE(m->signer, nullptr);
  EXPECT_EQ(m->endpoint.certificate_info().crt_uri(), "kms:name=" + m->stableKeyName());
  // One record shows that a single signing took place, and its protocol field tells the ACME path
  // from the token path.
  auto rec = log_.WithMessage("signed endpoint certificate");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["protocol"], "ACME");

  auto second = m->SignCertificate(ConfigContext(), {}, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->Reused);
  EXPECT_EQ(second->X509Certificate->Raw, first->X509Certificate->Raw);

  ASSERT_TRUE(suite_->Control({{"op", "stop"}, {"server", "ca"}}).ok());
  // SignCertificate could still answer from disk at this point, as the reuse above shows, so a
  // failure here proves that renewing goes to the CA.
  auto renewed = m->RenewCertificate(ConfigContext(), {}, nullptr);
  ASSERT_FALSE(renewed.ok()) << "renewing never serves the chain on disk";
  EXPECT_TRUE(isUnreachable(renewed.error())) << renewed.error().Message();
}

// An attested renewal whose commit is refused once the CA has issued
// (the agent's renewal pass was called off) leaves the chain on disk, the
// machine store and the manager's key as they were: the next start resumes
// the first chain with its key.
TEST_F(AttestedTest, ARenewalWhoseCommitIsRefusedChangesNothing) {
  auto built = New(ConfigContext(), ep_, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto m = *built;
  auto first = m->SignCertificate(ConfigContext(), {}, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Kept to compare the pointer afterwards, which also catches a renewal that swapped in another
  // signer object for the same key.
  const auto signer = m->signer;
  const std::string file = m->endpointDir() + "/service.crt";
  const std::string onDisk = testing::ReadText(file);
  // Counts the ACME orders the CA double has recorded. A failed query gives 999 and not 0, so it
  // cannot pass for a small count; if both queries below fail, 999 is compared with 999 + 1 and
  // the check still fails.
  auto orders = [&] {
    auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "acme_orders"}});
    return r.ok() ? (*r)["records"].size() : size_t{999};
  };
  const size_t ordered = orders();

  int asked = 0;
  size_t orderedWhenAsked = 0;
  // The guard travels in the context and is run by Commit. It notes the order count at the moment
  // it is asked, which shows afterwards how far the renewal had come.
  auto refused = m->RenewCertificate(WithCommitGuard(ConfigContext(), [&] {
                                       ++asked;
                                       orderedWhenAsked = orders();
                                       return base::New("called off");
                                     }),
                                     {}, nullptr);
  ASSERT_FALSE(refused.ok());
  // The guard's error comes back without a prefix, so a caller can recognise its own refusal.
  EXPECT_EQ(refused.error().Message(), "called off");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(orderedWhenAsked, ordered + 1) << "asked before the CA issued";
  EXPECT_EQ(m->signer, signer);
  EXPECT_EQ(testing::ReadText(file), onDisk);
  auto stored = store_->HasStoredCertificate(&*first->X509Certificate, "machine", "My");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_TRUE(*stored);

  auto again = New(ConfigContext(), ep_, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto resumed = (*again)->SignCertificate(ConfigContext(), {}, nullptr);
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  // Reuse by a new manager shows that file and TPM key still fit together; a key replaced during
  // the refused renewal would leave the old chain without its signer.
  EXPECT_TRUE(resumed->Reused);
  EXPECT_EQ(resumed->X509Certificate->Raw, first->X509Certificate->Raw);
}

// With the CA out of reach, signing serves an attested chain on disk that
// can no longer be reused (here: expired), marked stale with the warning;
// renewing serves nothing; a chain whose key the attester cannot resume
// gives the signing error; a cancelled context never serves stale.
TEST_F(AttestedTest, AnExpiredChainIsServedStaleWhileTheCAIsUnreachable) {
  // Two negative offsets put both ends of the validity in the past, so the chain arrives already
  // expired and the test need not wait for it.
  ASSERT_TRUE(
      suite_->Control({{"op", "ca_settings"}, {"acme_validity", {-7200, -3600}}}).ok());
  auto built = New(ConfigContext(), ep_, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  // The CA must still be up here: this signing is what leaves the expired chain and its key behind
  // for the next manager.
  auto first = (*built)->SignCertificate(ConfigContext(), {}, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Message() << "\n" << log_.buffer->String();
  ASSERT_LT(first->NotAfter.ToBase(), std::chrono::system_clock::now()) << "the CA issued it expired";
  const std::string crtFile = (*built)->endpointDir() + "/service.crt";

  ASSERT_TRUE(suite_->Control({{"op", "stop"}, {"server", "ca"}}).ok());
  // The next start: a new manager, the CA gone.
  auto m = New(ConfigContext(), ep_, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto stale = (*m)->SignCertificate(ConfigContext(), {}, nullptr);
  ASSERT_TRUE(stale.ok()) << stale.error().Message() << "\n" << log_.buffer->String();
  EXPECT_TRUE(stale->Stale);
  EXPECT_FALSE(stale->Reused);
  // Carries the signing error that would otherwise have been the answer, so a caller still learns
  // why no new certificate came.
  ASSERT_TRUE(stale->StaleCause);
  EXPECT_TRUE(isUnreachable(stale->StaleCause)) << stale->StaleCause.Message();
  ASSERT_TRUE(stale->X509Certificate.has_value());
  EXPECT_EQ(stale->X509Certificate->Raw, first->X509Certificate->Raw);
  EXPECT_EQ(stale->Service, *m) << "the manager serves it, on the resumed key";
  ASSERT_NE((*m)->signer, nullptr);
  EXPECT_TRUE((*m)->signer->Public().Equal(first->X509Certificate->PublicKey));
  // Looked up by its full text, so a change of wording has to be made in the manager, here and in
  // the count at the end of this test.
  auto warned = log_.WithMessage(
      "serving an expired certificate: it could not be renewed and withholding it would leave "
      "clients unable to recover");
  ASSERT_EQ(warned.size(), 1u) << log_.buffer->String();
  EXPECT_EQ(warned[0]["service"], "vpn");
  EXPECT_EQ(warned[0]["level"], "WARN");

  auto renewed = (*m)->RenewCertificate(ConfigContext(), {}, nullptr);
  EXPECT_FALSE(renewed.ok()) << "renewing never serves the chain on disk";

  auto [cancelled, cancel] = base::WithCancel(ConfigContext());
  cancel();
  // The CA is still down and the expired chain still on disk, so if cancellation were not told
  // apart from absence, this call would serve the stale chain as before.
  auto stopped = (*m)->SignCertificate(cancelled, {}, nullptr);
  EXPECT_FALSE(stopped.ok()) << "a stop is not the CA's absence";

  // A chain on disk for a key the attester does not hold.
  auto other = Cmd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", "/dev/null", "-subj",
                    "/CN=vpn.example", "-days", "1", "-out", crtFile});
  // Overwrites service.crt with a self-signed certificate of the same name, valid for a day, whose
  // private key went to /dev/null. It is neither expired nor misnamed, so what keeps it from being
  // served is the key the attester cannot find.
  ASSERT_EQ(other.exitCode, 0) << other.err;
  auto orphan = New(ConfigContext(), ep_, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
  ASSERT_TRUE(orphan.ok()) << orphan.error().Message();
  auto failed = (*orphan)->SignCertificate(ConfigContext(), {}, nullptr);
  ASSERT_FALSE(failed.ok()) << "nothing to serve without the key";
  EXPECT_TRUE(isUnreachable(failed.error())) << "the signing error itself: "
                                             << failed.error().Message();
  // Still the one earlier record: the renewal, the cancelled call and the orphaned chain must not
  // announce a certificate that was not served.
  EXPECT_EQ(log_.WithMessage("serving an expired certificate: it could not be renewed and "
                             "withholding it would leave clients unable to recover")
                .size(),
            1u);
}

// A hardware-attested SSH endpoint: a key left under an earlier naming
// scheme is resumed and moved onto the stable name by a new order; the
// next start resumes the stable key from the certificate on disk without
// an order; a certificate file holding garbage is warned about and
// signing goes on.
TEST_F(AttestedTest, SSHEndpointResumesItsKeyAndMovesItOntoTheStableName) {
  // The agent's identity, which proves the SSH sign request.
  auto idKey = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto csr = x509util::CreateCertificateRequest("device-1", {}, *idKey);
  ASSERT_TRUE(csr.ok());
  ASSERT_TRUE(suite_->Control({{"op", "register_token"}, {"token", "identity-1"},
                               {"provisioner", "jwk"}, {"sub", "device-1"}}).ok());
  auto issued = klevca::Sign(base::Background(), *klevca::GetAuthorityName(caURL_),
                             x509::EncodePEM("CERTIFICATE REQUEST", csr->Raw), "identity-1", {});
  ASSERT_TRUE(issued.ok()) << issued.error().Message();
  Chain identity;
  // klevca hands out OpenSSL certificates while the manager takes parsed ones. The order is kept,
  // so the identity's leaf stays in front.
  for (const auto& c : *issued) identity.push_back(*fromOpenSSL(c.get()));

  ::corvane::Endpoint ep;
  ep.set_id("7c6d5e4f-4444");
  ep.set_name("ssh-user");
  ep.set_kind(::corvane::DEVICE);
  // Two provisioners are at work: this one signs the SSH certificate on the strength of the
  // agent's identity, and the attestation authority's runs the ACME order for the key.
  // newAcmeClient picks the latter for SSH types.
  ep.set_provisioner("x5c");
  ep.mutable_certificate_info()->set_type(::corvane::SSH_USER);
  ep.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
  ep.mutable_ssh_certificate()->set_key_id("alice");
  ep.mutable_ssh_certificate()->add_principals("alice");
  ep.mutable_key_attestation_authority()->set_provisioner("acme");

  // An attested key of the endpoint's name without its id: the per-order
  // name an earlier scheme gave endpoint keys.
  auto legacyAttest = attester_->Attest(std::vector<uint8_t>{1, 2, 3}, {options::WithEndpointName("ssh-user")});
  ASSERT_TRUE(legacyAttest.ok()) << legacyAttest.error().Message();

  auto agent = std::make_shared<RecordingAgent>();
  // The recording agent travels in the context, so the lambda below passes the same one to New and
  // to SignCertificate.
  base::Context ctx = WithSSHAgent(ConfigContext(), agent);
  // The identity came from a token and not from an order, so the count starts at zero and the
  // expected values below are absolute.
  auto orders = [&] {
    auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "acme_orders"}});
    return r.ok() ? (*r)["records"].size() : size_t{999};
  };
  // Plays one start of the agent. ASSERT needs a function returning void, so failures are reported
  // with EXPECT and a null result, which the callers then assert on.
  auto sign = [&](const char* step) -> std::shared_ptr<Manager> {
    SCOPED_TRACE(step);
    // The same CA is passed twice, as the signing authority and as the key attestation authority
    // that New demands for an attested SSH endpoint.
    auto m = New(ctx, ep, &ca_, &ca_, attester_, store_, log_.logger, nullptr);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    if (!m.ok()) return nullptr;
    auto info = (*m)->SignCertificate(ctx, identity, idKey);
    EXPECT_TRUE(info.ok()) << info.error().Message() << "\n" << log_.buffer->String();
    if (!info.ok()) return nullptr;
    EXPECT_TRUE(info->SSHCertificate.has_value());
    return *m;
  };

  auto first = sign("legacy key");
  ASSERT_TRUE(first);
  const std::string stable = first->stableKeyName();
  EXPECT_EQ(log_.WithMessage("reusing existing attested key").size(), 1u);
  // rfind with position 0 tests for a prefix: it gives 0 if the name begins with it and npos
  // otherwise.
  EXPECT_EQ(log_.WithMessage("reusing existing attested key")[0]["key.name"].get<std::string>()
                .rfind("ssh-user-", 0),
            0u);
  EXPECT_TRUE(log_.WithMessage("failed reading stored ssh certificate").empty())
      << "no certificate on disk is nothing to warn about";
  EXPECT_EQ(orders(), 1u) << "the legacy key is moved onto the stable name by an order";
  EXPECT_EQ(first->endpoint.certificate_info().key_uri(), "kms:name=" + stable);
  ASSERT_EQ(agent->added.size(), 1u);
  auto stablePub = *sshutil::NewPublicKey(first->signer->Public());
  EXPECT_EQ(agent->added[0].cert.key, stablePub) << "the certificate is for the new key";
  EXPECT_EQ(agent->added[0].service, "ssh-user");
  auto paths = first->sshFilePaths();
  EXPECT_FALSE(fs::exists(paths.privateKey)) << "a TPM key leaves no key file";
  auto listed = Cmd({"ssh-keygen", "-L", "-f", paths.certificate});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("alice"), std::string::npos) << listed.out;
  EXPECT_TRUE(fs::exists(first->endpointDir() + "/service.crt")) << "the order's X.509 chain";
  // The legacy key was swept: only the stable key is left to resume.
  auto resumed = attester_->ResumeEndpointCredential(base::Background(), ep.id(), ep.name(), {});
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  EXPECT_EQ(resumed->key_name, stable);

  auto second = sign("next start");
  ASSERT_TRUE(second);
  EXPECT_EQ(orders(), 1u) << "the stable key is resumed without an order";
  ASSERT_EQ(agent->added.size(), 2u);
  // The recording agent is not emptied between starts, so index 1 is this start's certificate, for
  // the same key as the one at index 0.
  EXPECT_EQ(agent->added[1].cert.key, stablePub);

  // Opening truncates the good certificate, and the temporary stream closes at the end of the
  // statement, so the text is on disk before the next start reads it.
  std::ofstream(paths.certificate) << "not a certificate\n";
  auto third = sign("garbage on disk");
  ASSERT_TRUE(third);
  EXPECT_EQ(log_.WithMessage("failed reading stored ssh certificate").size(), 1u)
      << log_.buffer->String();
  EXPECT_EQ(orders(), 1u);
  EXPECT_EQ(Cmd({"ssh-keygen", "-L", "-f", paths.certificate}).exitCode, 0)
      << "a good certificate replaced the garbage";
}

// SSH keys the agent makes itself, by key protection: in the TPM (its key
// file is the key's record) and in the software key storage (no key file).
TEST_F(AttestedTest, SSHKeysByProtection) {
  // wantKeyFile says whether New should fill privateKey, which depends on whether the signer made
  // for that protection can be marshalled.
  struct Case {
    ::corvane::KeyProtection protection;
    bool wantKeyFile;
  };
  const Case cases[] = {{::corvane::HARDWARE, true}, {::corvane::NONE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::corvane::KeyProtection_Name(c.protection));
    ::corvane::Endpoint ep;
    ep.set_id("9a8b7c6d-3333");
    // The protection goes into the name, so the two cases get separate folders and keys, such as
    // ssh-HARDWARE and ssh-NONE.
    ep.set_name(std::string("ssh-") + ::corvane::KeyProtection_Name(c.protection));
    ep.set_provisioner("x5c");
    ep.mutable_certificate_info()->set_type(::corvane::SSH_HOST);
    ep.mutable_key_info()->set_protection(c.protection);
    ep.mutable_key_info()->set_type(::corvane::ECDSA_P256);
    ep.mutable_ssh_certificate()->set_key_id("host.example");
    // New is enough here: an unattested SSH endpoint gets its key while the manager is built, so
    // nothing has to be signed by the CA.
    auto m = New(ConfigContext(), ep, &ca_, nullptr, attester_, store_, log_.logger, nullptr);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_NE((*m)->signer, nullptr);
    auto want = sshutil::NewPublicKey((*m)->signer->Public());
    ASSERT_TRUE(want.ok());
    EXPECT_EQ((*m)->pub, *want);
    EXPECT_EQ(!(*m)->privateKey.empty(), c.wantKeyFile);
    // The key signs, wherever it is.
    std::vector<uint8_t> digest(32, 7);
    // The signer takes a finished digest, and 32 bytes is the length SHA-256 gives. The content
    // does not matter, as the test asks just whether signing succeeds.
    auto sig = (*m)->signer->Sign(digest, {.hash = keys::Hash::kSHA256});
    EXPECT_TRUE(sig.ok()) << sig.error().Message();
  }
}

}  // namespace
}  // namespace klev::endpoint
