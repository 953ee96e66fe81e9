/*
 * Checks how an identity chain is obtained, stored and retried, using attesters with scripted
 * answers and a TPM attester on a software TPM that talks to a CA double. The device, its doubles
 * and the attester are built once for the fixture's tests, while faults at the CA are cleared
 * before each one. A test builds a context with ConfigContext, hands it to Certificate or
 * WaitForCertificate, and then inspects the recording manager, the captured log, the pauses or the
 * machine store.
 */
#include "pkg/agent/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509/testing.h"
#include "internal/platform/kms/kms.h"
#include "pkg/agent/identity_testing.h"
#include "pkg/config/config.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::agent {
namespace identity_test {
namespace {

using ::testing::HasSubstr;
using Chain = std::vector<x509::Certificate>;

// Records what it is asked to store.
class recordingManager final : public DeviceIdentityManager {
 public:
  base::Error StoreDeviceIdentityChain(const base::Context&, const Chain& chain) override {
    // The call is recorded before the planned error is returned, so a refused chain still counts
    // as one attempt. StoringFailures relies on this when it expects one chain from a manager that
    // refuses it.
    std::lock_guard lock(mu);
    chains.push_back(chain);
    return chainErr;
  }
  base::Error StoreRootCertificate(const apiv1::StoreCertificateRequest& req) override {
    std::lock_guard lock(mu);
    roots.push_back(req);
    return rootErr;
  }
  std::mutex mu;
  std::vector<Chain> chains;
  std::vector<apiv1::StoreCertificateRequest> roots;
  // A default error means success, so a test sets these just for the step it wants refused.
  base::Error chainErr, rootErr;
};

// The signer and the calls that no test here reaches, over a software key.
template <class Base>
class softwareKeyAttester : public Base {
 public:
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return key_->Sign(d, o);
  }
  base::Error Close() override { return {}; }
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string&, const std::vector<std::string>&,
      const std::vector<options::EndpointOption>&) override {
    // An error rather than a made-up request, so that a test which did reach this call would fail
    // visibly.
    return base::New("not used");
  }
  std::string URI() const override { return "test:software"; }

 private:
  // Made afresh for each attester object; the result is dereferenced unchecked because a test
  // cannot go on without its key.
  std::shared_ptr<keys::Signer> key_ = *keyutil::GenerateSigner("EC", "P-256", 0);
};

// A platform identity whose answers the test plans.
class plannedPlatformAttester final : public softwareKeyAttester<attester::PlatformAttester> {
 public:
  std::string PermanentIdentifier() const override { return "machine-id:test"; }
  base::Result<Chain> Identity(const base::Context&) override {
    // Atomic and outside the lock, so a test can read the count without taking mu.
    ++calls;
    std::lock_guard lock(mu);
    if (answers.empty()) return base::New("no more answers");
    auto a = answers.front();
    // The last answer stays and is repeated: planned answers A, B are given out as A, B, B, B. A
    // list left empty yields an error instead.
    if (answers.size() > 1) answers.erase(answers.begin());
    return a;
  }
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<base::Result<Chain>> answers;
};

// Neither a platform nor a device attester.
class plainAttester final : public softwareKeyAttester<attester::Attester> {
 public:
  std::string PermanentIdentifier() const override { return "x"; }
};

// Builds the two shapes a CA's refusal can take: with true the assurance type sits in a subproblem
// under a general "unauthorized", with false it is the problem's own type. Wrapping with %w makes
// the code under test look through the error chain.
base::Error AssuranceProblem(bool asSubproblem) {
  acme::Problem p;
  p.Status = 403;
  p.Type = asSubproblem ? "urn:ietf:params:acme:error:unauthorized"
                        : std::string(kAssuranceNotMetProblem);
  if (asSubproblem) p.Subproblems.push_back({std::string(kAssuranceNotMetProblem), "low"});
  return base::Errorf("order: %w", base::MakeError<acme::Problem>(std::move(p)));
}

TEST(AssuranceTest, PausesAndProblemTypes) {
  // The first step starts from zero and gives 1. After 32 the double would be 64, which the limit
  // cuts to 60, and 60 then stays 60.
  std::vector<int> want = {1, 2, 4, 8, 16, 32, 60, 60};
  base::Duration d{0};
  for (int w : want) {
    d = nextAssurancePause(d);
    EXPECT_EQ(d, std::chrono::seconds(w));
  }
  EXPECT_TRUE(isNotHighAssuranceError(AssuranceProblem(true)));
  EXPECT_FALSE(isNotHighAssuranceError(AssuranceProblem(false)));
  // An error whose text is the very problem type must not match; only a structured ACME problem
  // counts.
  EXPECT_FALSE(isNotHighAssuranceError(base::New("urn:kestrilon:acme:error:device:assuranceNotMet")));
  EXPECT_FALSE(isNotHighAssuranceError(nullptr));
}

// The identity certificate against the CA double: its ACME service for a
// TPM attester on a software TPM, its root for storing.
class IdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once because it starts a software TPM and servers. An ASSERT inside its constructor's
    // helper leaves only that helper, so the object exists even after a failure and the next line
    // has to ask for one.
    device_ = new testing::AttestedDevice();
    if (::testing::Test::HasFatalFailure()) return;
    // Borrowed from device_, so it is valid only until TearDownTestSuite deletes the device.
    suite_ = &device_->Suite();
    caURL_ = device_->CAURL();
    tpmAttester_ = device_->Attester();
  }
  static void TearDownTestSuite() {
    // The fixture's reference goes first, so that the attester does not outlive the software TPM
    // it runs on.
    tpmAttester_.reset();
    delete device_;
  }
  void SetUp() override {
    // Null when the suite could not be set up; each test then fails here instead of dereferencing
    // it.
    ASSERT_TRUE(suite_);
    // A fault planned with a count can outlive its test when that test ends early, so leftovers
    // are removed here.
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "ca"}}).ok());
  }

  // The agent's authority is "ca-1"; further authorities come first.
  static base::Context ConfigContext(
      std::vector<std::pair<std::string, std::string>> authorities = {},
      std::string agentAuthority = "ca-1") {
    auto cfg = std::make_shared<corvane::Configuration>();
    for (auto& [id, url] : authorities) {
      auto* ca = cfg->add_certificate_authorities();
      ca->set_id(id);
      ca->set_url(url);
    }
    // Added after the caller's entries, so a test can place another entry with the same id in
    // front of it.
    auto* ca = cfg->add_certificate_authorities();
    ca->set_id("ca-1");
    ca->set_url(caURL_);
    // May name an id that is not in the list, such as "ca-other", to test the lookup that finds
    // nothing.
    cfg->mutable_agent()->set_authority_id(agentAuthority);
    cfg->mutable_agent()->set_provisioner("acme");
    return config::NewContext(base::Background(), cfg);
  }

  static std::string RootCommonName() {
    // Reads the root that the device's bootstrap installed under the temporary agent path, so the
    // expected name comes from the CA double and not from a constant.
    auto root = klevca::LocalRoot(*klevca::GetAuthorityName(caURL_));
    EXPECT_TRUE(root.ok());
    // OpenSSL writes at most the buffer's size including the terminating zero; the zeroed buffer
    // gives an empty string if there is no common name.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(root->get()), NID_commonName, cn, sizeof cn);
    return cn;
  }

  // A self-signed certificate made by the openssl command line.
  Chain SomeChain() {
    x509::testing::TempDir dir;
    auto r = x509::testing::RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=machine-id:test -keyout " + (dir.path() / "k.pem").string() + " -out " +
        (dir.path() / "c.pem").string());
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. A
    // certificate that does not parse gives an empty chain.
    EXPECT_EQ(r.status, 0) << r.output;
    auto c = x509::ParseCertificate(x509::testing::PEMToDER(dir.Read("c.pem")));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? Chain{*c} : Chain{};
  }

  static testing::AttestedDevice* device_;
  static doubles::Suite* suite_;
  static std::string caURL_;
  static std::shared_ptr<attester::TPMAttester> tpmAttester_;
  // Belongs to the test object, not to the suite, so counts of logged warnings start at zero in
  // each test.
  std::shared_ptr<grpcware::testing::Capture> capture_ =
      std::make_shared<grpcware::testing::Capture>();
  slog::Logger log_{capture_};
};
testing::AttestedDevice* IdentityTest::device_ = nullptr;
doubles::Suite* IdentityTest::suite_ = nullptr;
std::string IdentityTest::caURL_;
std::shared_ptr<attester::TPMAttester> IdentityTest::tpmAttester_;

TEST_F(IdentityTest, PlatformIdentityIsStoredWithTheRoot) {
  auto a = std::make_shared<plannedPlatformAttester>();
  Chain chain = SomeChain();
  // One answer is enough for both calls below, since the last one is repeated.
  a->answers = {chain};
  recordingManager m;
  auto got = Certificate(ConfigContext(), a, &m, a->PermanentIdentifier(), {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Raw, chain[0].Raw);
  ASSERT_EQ(m.chains.size(), 1u);
  ASSERT_EQ(m.roots.size(), 1u);
  // The expected name is built with the same URI builder as other names, so characters of the
  // common name that need escaping are compared in escaped form.
  EXPECT_EQ(m.roots[0].Name, uri::New("kms", uri::ValueMap{{"name", {RootCommonName()}}}).String());
  EXPECT_THAT(m.roots[0].Name, ::testing::StartsWith("kms:name="));
  ASSERT_TRUE(m.roots[0].Certificate);
  EXPECT_EQ(m.roots[0].Certificate->Subject.CommonName, RootCommonName());

  // With the bootstrap-token option nothing is stored.
  recordingManager none;
  got = Certificate(ConfigContext(), a, &none, a->PermanentIdentifier(),
                    {options::WithBootstrapToken()});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(none.chains.empty());
  EXPECT_TRUE(none.roots.empty());
}

TEST_F(IdentityTest, StoringFailures) {
  auto a = std::make_shared<plannedPlatformAttester>();
  a->answers = {SomeChain()};
  struct Case {
    std::string name;
    base::Context ctx;
    std::function<void(recordingManager&)> edit;
    std::string error;
    size_t chains;
  };
  // An empty error text means success is expected. The last column is 1 even where no authority
  // matches, because the chain is handed over before the CA's root is looked up.
  std::vector<Case> cases = {
      {"no matching authority", ConfigContext({}, "ca-other"), [](recordingManager&) {},
       "failed to write agent certificate to certificate store: could not determine authority", 1},
      {"chain refused", ConfigContext(),
       [](recordingManager& m) { m.chainErr = base::New("no TPM available in context"); },
       "failed to write agent certificate to certificate store: no TPM available in context", 1},
      {"root refused", ConfigContext(),
       [](recordingManager& m) { m.rootErr = base::New("read-only store"); },
       "failed to write agent certificate to certificate store: failed storing root certificate: "
       "read-only store",
       1},
      // Two authorities of the agent's id on the same CA.
      {"repeated authority", ConfigContext({{"ca-1", caURL_}}),
       [](recordingManager&) {}, "", 1},
  };
  for (auto& c : cases) {
    recordingManager m;
    c.edit(m);
    auto got = Certificate(c.ctx, a, &m, a->PermanentIdentifier(), {});
    EXPECT_EQ(m.chains.size(), c.chains) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      // Fatal, because the next line reads the error of a failed result.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
  // An authority listed after the agent's with the same id and a host that
  // has no local defaults is the one that counts.
  auto cfg = std::make_shared<corvane::Configuration>(*config::FromContext(ConfigContext()));
  // Appended to a copy of the configuration, so it follows the "ca-1" entry that ConfigContext
  // added last.
  auto* late = cfg->add_certificate_authorities();
  late->set_id("ca-1");
  late->set_url("https://localhost:1");
  recordingManager m;
  auto got = Certificate(config::NewContext(base::Background(), cfg), a, &m, "machine-id:test", {});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              HasSubstr("failed to write root certificate for \"localhost:1\": "));
}

TEST_F(IdentityTest, UnsupportedAttesterAndEmptyChains) {
  recordingManager m;
  auto plain = Certificate(ConfigContext(), std::make_shared<plainAttester>(), &m, "x", {});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "unsupported attester");
  auto a = std::make_shared<plannedPlatformAttester>();
  // A successful answer holding no certificates, which differs from having no answers planned: the
  // attester reports no error, and Certificate itself must refuse the chain.
  a->answers = {Chain{}};
  auto empty = Certificate(ConfigContext(), a, &m, "x", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "the attester returned an empty identity chain");
  EXPECT_TRUE(m.chains.empty());
}

TEST_F(IdentityTest, AssuranceProblemsAreRetriedWithGrowingPauses) {
  // Three orders fail and the fourth succeeds, which is why exactly the pauses 1, 2 and 4 are
  // expected below.
  ASSERT_TRUE(suite_
                  ->Control({{"op", "fault"},
                             {"server", "ca"},
                             {"name", "acme_assurance_not_met"},
                             {"value", true},
                             {"count", 3}})
                  .ok());
  std::vector<base::Duration> pauses;
  // Returns at once without an error, so the growing delays are recorded without being waited for.
  Pause pause = [&](const base::Context&, base::Duration d) {
    pauses.push_back(d);
    return base::Error();
  };
  recordingManager m;
  std::shared_ptr<attester::Attester> a = tpmAttester_;
  auto chain = WaitForCertificate(ConfigContext(), log_, a, &m, a->PermanentIdentifier(), {}, pause);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  EXPECT_EQ(pauses, (std::vector<base::Duration>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4)}));
  // One warning per pause; its "delay" must be the pause that follows it, not the one before.
  auto warnings = capture_->Named(
      "your device does not meet the required assurance level; will try again after delay");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].Find("delay")->value.Duration(), std::chrono::seconds(1));
  EXPECT_EQ(warnings[2].Find("delay")->value.Duration(), std::chrono::seconds(4));
  // The leaf names the permanent identifier; the chain and root were stored.
  ASSERT_FALSE(chain->empty());
  EXPECT_EQ((*chain)[0].Subject.CommonName, a->PermanentIdentifier());
  // One of each after four attempts: the three refused ones stored nothing.
  EXPECT_EQ(m.chains.size(), 1u);
  EXPECT_EQ(m.roots.size(), 1u);
}

// The whole road: ACME device attestation on the software TPM, the chain
// stored on the TPM identity key in the machine store and the CA's root
// in the machine's Root store, through the credential store.
TEST_F(IdentityTest, AttestedIdentityIsStoredInTheMachineStore) {
  // Opened on the folder where the attester keeps its key records, so that the store can find the
  // key the certificate belongs to.
  auto store = platformkms::New(
      base::Background(),
      uri::New("kms", uri::ValueMap{{"storage-directory", {device_->Records().string()}}})
          .String());
  ASSERT_TRUE(store.ok()) << store.error().Message();
  std::shared_ptr<attester::Attester> a = tpmAttester_;
  auto chain = WaitForCertificate(ConfigContext(), log_, a, *store, a->PermanentIdentifier(), {});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // The primary chain alone: leaf and intermediate, not the alternate.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_NE((*chain)[1].Raw, (*chain)[0].Raw);
  auto stored = (*store)->HasStoredCertificate(&(*chain)[0], "machine", "My");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_TRUE(*stored);
  auto root = klevca::LocalRoot(*klevca::GetAuthorityName(caURL_));
  ASSERT_TRUE(root.ok());
  // The local root is an OpenSSL object; it goes through DER because the store's lookup takes a
  // parsed certificate of the project's own type.
  auto der = tlsutil::CertificateDER(root->get());
  ASSERT_TRUE(der.ok());
  auto rootCert = x509::ParseCertificate(*der);
  ASSERT_TRUE(rootCert.ok());
  auto trusted = (*store)->HasStoredCertificate(&*rootCert, "machine", "Root");
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_TRUE(*trusted);
}

TEST_F(IdentityTest, OtherFailuresAreNotRetried) {
  // The fault hits one order only, so a second attempt would succeed; the failed result below
  // therefore shows that none was made.
  ASSERT_TRUE(suite_
                  ->Control({{"op", "fault"},
                             {"server", "ca"},
                             {"name", "acme_device_not_found"},
                             {"value", true},
                             {"count", 1}})
                  .ok());
  std::shared_ptr<attester::Attester> tpm = tpmAttester_;
  int paused = 0;
  Pause pause = [&](const base::Context&, base::Duration) {
    ++paused;
    return base::Error();
  };
  // The manager may be null here because the bootstrap-token option turns storing off.
  auto r = WaitForCertificate(ConfigContext(), log_, tpm, nullptr, tpm->PermanentIdentifier(),
                              {options::WithBootstrapToken()}, pause);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(acme::HasSubproblem(r.error(), "urn:kestrilon:acme:error:device:notFound"));
  // A problem of the assurance type without the subproblem is final too.
  auto a = std::make_shared<plannedPlatformAttester>();
  // The attester would repeat this answer for as long as it was asked, so the single call counted
  // below shows that the first one ended the wait.
  a->answers = {AssuranceProblem(false)};
  r = WaitForCertificate(ConfigContext(), log_, a, nullptr, "x", {options::WithBootstrapToken()},
                         pause);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(a->calls.load(), 1);
  EXPECT_EQ(paused, 0);
}

TEST_F(IdentityTest, CancellationEndsAPauseAtOnce) {
  auto a = std::make_shared<plannedPlatformAttester>();
  // Repeated for each attempt, so only the cancellation can end the loop.
  a->answers = {AssuranceProblem(true)};
  auto [ctx, cancel] = base::WithCancel(ConfigContext());
  // Runs beside the wait: attempts fall at 0 s and 1 s, and the cancel at 1.2 s lands in the
  // second pause, which would otherwise last until 3 s.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // No pause function is given, so the real wait is tested.
  auto r = WaitForCertificate(ctx, log_, a, nullptr, "x", {options::WithBootstrapToken()});
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, since leaving the test with a joinable thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().Message();
  // Cancelled during the 2-second pause that began at 1 s.
  EXPECT_EQ(a->calls.load(), 2);
  // Just under the 3 s at which an uninterrupted second pause would end, which leaves a slow
  // machine about 1.7 s after the cancel.
  EXPECT_LT(took, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace identity_test
}  // namespace klev::agent
