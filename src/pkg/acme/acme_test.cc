/*
 * Tests the ACME client from its solver and helper functions up to whole orders, which run from a
 * software TPM through the attester and client to a CA double. The order tests share one TPM, one
 * attester and one set of doubles, built once for the suite, so keys, CA records and settings
 * carry over between tests. Run makes a new client, and with it a new account, for each order;
 * tests that need their own context or wait limit call New and Sign directly. Faults and settings
 * enter the CA double through its control channel and have to be undone before a later order runs.
 */
#include "pkg/acme/acme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "certificates/ca/client.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pem.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/x509/testing.h"
#include "pkg/attester/tpm.h"
#include "pkg/config/config.h"
#include "testing/cpp/doubles.h"

namespace klev::acme {
namespace {

using ::testing::HasSubstr;
using x509::testing::RunCommand;

// An attester that counts its attestations.
class CountingAttester final : public attester::DeviceAttester {
 public:
  base::Error Close() override { return nullptr; }
  // A payload needs neither a request nor a signature, so this and Sign answer with an error
  // instead of a result that could pass for a real one.
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string&, const std::vector<std::string>&,
      const std::vector<options::EndpointOption>&) override {
    return base::New("unused");
  }
  std::string PermanentIdentifier() const override { return ""; }
  std::string URI() const override { return ""; }
  keys::PublicKey Public() const override { return {}; }
  base::Result<attester::Bytes> Sign(std::span<const uint8_t>, const keys::SignerOpts&) override {
    return base::New("unused");
  }
  // Keeps the bytes it was asked to attest, so that a test can read the key authorization the
  // solver built. The fixed "obj" is the value that has to come back under "attObj".
  base::Result<std::string> Attest(const attester::Bytes& ka,
                                   const std::vector<options::EndpointOption>&) override {
    ++calls;
    last = std::string(ka.begin(), ka.end());
    return std::string("obj");
  }
  // Stays 0 until Attest is reached, which tells a refusal before the attestation from one after
  // it.
  int calls = 0;
  std::string last;
};

// Wraps DER in a CERTIFICATE block for the files the openssl commands read.
std::string Pem(const std::vector<uint8_t>& der) {
  pemutil::Block b{.type = "CERTIFICATE", .headers = {}, .bytes = base::SecretBytes(der)};
  return pemutil::Encode(b);
}

// The first call has a bare context and must fail before the attester is used. The second carries
// the thumbprint, and the attester then gets the token, a dot and the thumbprint: "tok" and
// "thumb" give "tok.thumb".
TEST(SolverTest, PayloadNeedsTheThumbprint) {
  auto a = std::make_shared<CountingAttester>();
  solver::DeviceAttestation s(a, {});
  EXPECT_EQ(s.ChallengeType(), "device-attest-01");
  solver::Challenge ch{.Type = "device-attest-01", .URL = "https://x/c", .Token = "tok"};
  auto missing = s.Payload(base::Background(), ch);
  ASSERT_FALSE(missing.ok());
  // The whole text is compared, so a change to the solver's message has to be made here as well.
  EXPECT_EQ(missing.error().Message(), "JWK thumprint is not in context");
  EXPECT_EQ(a->calls, 0);
  auto body = s.Payload(solver::WithThumbprint(base::Background(), "thumb"), ch);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, nlohmann::json({{"attObj", "obj"}}));
  EXPECT_EQ(a->last, "tok.thumb");
}

// The base path is kept and cleaned before the segments are joined. A trailing slash is not
// doubled, and "//a/./b/.." shrinks to "/a", giving "/a/acme/p/directory". In the first case
// "acme" appears twice: once as the fixed segment and once as the provisioner.
TEST(ACMEHelpersTest, DirectoryURL) {
  struct Case {
    std::string ca, prov, want;
  } cases[] = {
      {"https://ca.example:9000", "acme", "https://ca.example:9000/acme/acme/directory"},
      {"https://ca.example/base/", "dev", "https://ca.example/base/acme/dev/directory"},
      {"https://ca.example//a/./b/..", "p", "https://ca.example/a/acme/p/directory"},
  };
  for (const auto& c : cases) {
    auto u = directoryURL(c.ca, c.prov);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(*u, c.want) << c.ca;
  }
}

// Numbers are held between 1 and 60, so "0" becomes 1 and "61" becomes 60. The limit on length
// shows in the last large values: "999999" is cut to 60, but the seven digits of "1000000" count
// as unreadable and give the default of 1, as do a negative number and an HTTP date.
TEST(ACMEHelpersTest, RetryAfterHasAFloorAndACeiling) {
  struct Case {
    std::string value;
    int want;
  } cases[] = {
      {"", 1}, {"0", 1}, {"00", 1}, {"1", 1}, {"7", 7}, {"60", 60}, {"61", 60}, {"999999", 60},
      {"1000000", 1}, {"-5", 1}, {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.value).count(), c.want) << c.value;
}

TEST(ACMEHelpersTest, ChainSkipsHeaderedAndOtherBlocks) {
  auto key = x509::testing::Key("p256");
  x509::testing::TempDir dir;
  auto keyFile = dir.Write("k.pem", x509::testing::PrivateKeyPEM(*key));
  auto made = RunCommand("openssl req -x509 -new -key " + keyFile.string() + " -subj /CN=one -days 1 -out " +
                         (dir.path() / "c.pem").string());
  ASSERT_EQ(made.status, 0) << made.output;
  std::string cert = dir.Read("c.pem");
  std::string headered = cert;
  // The header has to stand right after the BEGIN line, and the blank line ends it; the base64
  // body follows unchanged.
  headered.insert(headered.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  // Four blocks go in: a plain certificate, the same one with a header, a private key and the
  // plain one again. Two come out, which also shows that duplicates are kept.
  std::string text = cert + headered + x509::testing::PrivateKeyPEM(*key) + cert;
  auto chain = parseChain(text);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  EXPECT_EQ(chain->size(), 2u);
  // The body is valid base64 but no certificate, so the error comes from the certificate parser.
  // Such a block fails the whole call and is not skipped like a block of another type.
  auto bad = parseChain("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("failed to parse certificate: "));
}

// The whole path: a software TPM behind the TPM attester, the attestation
// CA double certifying its AK, and the CA double's ACME service verifying
// the "tpm" statement.
class ACMEOrderTest : public ::testing::Test {
 protected:
  // The order matters: the agent path is set before klevca::Init, and the attester is built last
  // because its settings need the TPM's directory and the address and root of the running
  // attestation CA double.
  static void SetUpTestSuite() {
    base_ = new x509::testing::TempDir();
    setenv("KLEV_AGENT_PATH", (base_->path() / "agent").c_str(), 1);
    klevca::Init();
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    // Ownership passes to a raw static pointer, so TearDownTestSuite decides when the TPM goes
    // away, not static destruction at exit.
    swtpm_ = std::move(*tpm).release();
    env_ = new tpmtest::PlatformEnvironment(*swtpm_, swtpm_->Dir() / "platform");
    auto suite = doubles::Suite::Start({.only = {"ca", "attca"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite).release();
    caURL_ = suite_->Info()["ca"]["url"].get<std::string>();
    // An error converts to true, so ASSERT_FALSE here means that bootstrapping worked.
    ASSERT_FALSE(klevca::Bootstrap(base::Background(), caURL_,
                                   suite_->Info()["ca"]["fingerprint"].get<std::string>()));
    uri::ValueMap v{{"name", {"klev-agent-ak"}},
                    {"ak", {"true"}},
                    {"key-scope", {"machine"}},
                    {"attestation-ca-url", {suite_->Info()["attca"]["url"].get<std::string>()}},
                    {"attestation-ca-root", {suite_->Info()["attca"]["root"].get<std::string>()}},
                    {"storage-directory", {(swtpm_->Dir() / "records").string()}}};
    auto a = attester::newTPMAttesterWithSettings({}, uri::New("kms", v).String(), false, {});
    ASSERT_TRUE(a.ok()) << a.error().Message();
    attester_ = new std::shared_ptr<attester::TPMAttester>(*a);
  }
  // Takes things down before what they were built on: the attester first, env_ before the swtpm it
  // refers to, and the temporary directory last. Pointers still null after a setup that stopped
  // early are harmless to delete.
  static void TearDownTestSuite() {
    delete attester_;
    delete suite_;
    delete env_;
    delete swtpm_;
    delete base_;
  }

  // New wants a configuration in the context even when its options name the CA and the
  // provisioner, so the contexts for orders start here. The agent names its authority by the same
  // id the authority carries.
  static base::Context ConfigContext() {
    auto cfg = std::make_shared<corvane::Configuration>();
    auto* ca = cfg->add_certificate_authorities();
    ca->set_id("ca-1");
    ca->set_url(caURL_);
    cfg->mutable_agent()->set_authority_id("ca-1");
    cfg->mutable_agent()->set_provisioner("acme");
    return config::NewContext(base::Background(), cfg);
  }

  // An order for the attester's permanent identifier; the request is the
  // attester's own, or one with extra SANs.
  class Order final : public Finalizer {
   public:
    Order(std::shared_ptr<attester::TPMAttester> a, std::vector<options::EndpointOption> opts,
          std::vector<std::string> extraSANs = {})
        : a_(std::move(a)), opts_(std::move(opts)), extra_(std::move(extraSANs)) {}
    base::Result<x509::CertificateRequest> CSR(const base::Context&) override {
      // Without extra SANs the attester builds the request itself. Otherwise it is built here with
      // the endpoint's own signer, which lets a test ask for names the order does not have.
      if (extra_.empty()) return a_->CreateCertificateRequest(a_->PermanentIdentifier(), {}, opts_);
      auto ep = options::NewEndpointOptions(opts_);
      return attester::CreateCertificateRequest(a_->PermanentIdentifier(), extra_,
                                                a_->GetEndpointSigner(ep.ID).signer, opts_);
    }
    std::vector<Identifier> Identifiers() override {
      // Names the permanent identifier alone, whatever extra SANs the request carries, so extra
      // ones make the two lists differ.
      return {{"permanent-identifier", a_->PermanentIdentifier()}};
    }

   private:
    std::shared_ptr<attester::TPMAttester> a_;
    std::vector<options::EndpointOption> opts_;
    std::vector<std::string> extra_;
  };

  base::Result<std::vector<x509::Certificate>> Run(std::vector<options::EndpointOption> opts,
                                                   std::vector<std::string> extra = {}) {
    // The solver and the order get the same options, so the key that is attested and the key in
    // the request belong to the same endpoint.
    auto s = std::make_shared<solver::DeviceAttestation>(*attester_, opts);
    KLEV_ASSIGN_OR_RETURN(auto c, New(ConfigContext(), s,
                                      {WithCAURL(caURL_), WithProvisioner("acme")}));
    Order order(*attester_, opts, std::move(extra));
    return c->Sign(ConfigContext(), order);
  }

  // Counts the CA double's records of one kind. They outlast a single test, so a caller compares
  // counts before and after. A failed query is reported with EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  static size_t Records(const std::string& kind) {
    auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", kind}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["records"].size() : 0;
  }

  // openssl verify against the CA's root, and the leaf's text.
  std::string VerifyAndRead(const std::vector<x509::Certificate>& chain) {
    x509::testing::TempDir dir;
    // The chain must hold at least the leaf, as its first element is read without a check.
    std::string leaf = Pem(chain[0].Raw);
    std::string inter;
    for (size_t i = 1; i < chain.size(); ++i)
      inter += Pem(chain[i].Raw);
    auto l = dir.Write("leaf.pem", leaf);
    auto i = dir.Write("inter.pem", inter);
    std::string root = suite_->Info()["ca"]["root"].get<std::string>();
    // Certificates given as -untrusted only help to build the path; it still has to end at the
    // root in -CAfile.
    auto v = RunCommand("openssl verify -CAfile " + root + " -untrusted " + i.string() + " " +
                        l.string());
    EXPECT_EQ(v.status, 0) << v.output;
    return RunCommand("openssl x509 -noout -text -in " + l.string()).output;
  }

  static x509::testing::TempDir* base_;
  static tpmtest::Swtpm* swtpm_;
  static tpmtest::PlatformEnvironment* env_;
  static doubles::Suite* suite_;
  static std::string caURL_;
  // A pointer to a shared_ptr: deleting it drops the suite's own reference, while solvers and
  // orders hold copies of the shared_ptr.
  static std::shared_ptr<attester::TPMAttester>* attester_;
};
x509::testing::TempDir* ACMEOrderTest::base_ = nullptr;
tpmtest::Swtpm* ACMEOrderTest::swtpm_ = nullptr;
tpmtest::PlatformEnvironment* ACMEOrderTest::env_ = nullptr;
doubles::Suite* ACMEOrderTest::suite_ = nullptr;
std::string ACMEOrderTest::caURL_;
std::shared_ptr<attester::TPMAttester>* ACMEOrderTest::attester_ = nullptr;

TEST_F(ACMEOrderTest, IdentityOrdersGiveNewTPMKeys) {
  auto first = Run({});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The leaf and at least one intermediate.
  ASSERT_GE(first->size(), 2u);
  EXPECT_TRUE((*first)[0].PublicKey.Equal((*attester_)->Public()));
  std::string text = VerifyAndRead(*first);
  EXPECT_THAT(text, HasSubstr((*attester_)->PermanentIdentifier()));

  auto second = Run({});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE((*second)[0].PublicKey.Equal((*attester_)->Public()));
  // Public() has moved on to the second key by now, so the first key is taken from its
  // certificate.
  EXPECT_FALSE((*second)[0].PublicKey.Equal((*first)[0].PublicKey));
}

TEST_F(ACMEOrderTest, EndpointOrdersReCertifyOneKey) {
  std::vector<options::EndpointOption> ep{options::WithEndpointID("7a1b2c3d-0000"),
                                          options::WithEndpointName("vpn"),
                                          options::WithEndpointKind(corvane::DEVICE)};
  // The CA answers finalize with "processing" and Retry-After: 1 once.
  auto start = std::chrono::steady_clock::now();
  auto first = Run(ep);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The lower bound is the one-second pause less 50 ms of slack for timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  auto second = Run(ep);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // The same endpoint ID leads back to the same key, unlike identity orders, which change it.
  EXPECT_TRUE((*first)[0].PublicKey.Equal((*second)[0].PublicKey));
  EXPECT_TRUE((*first)[0].PublicKey.Equal((*attester_)->GetEndpointSigner("7a1b2c3d-0000").signer->Public()));
  // The name joins the endpoint's name and the start of its ID: "vpn" and "7a1b2c3d" from
  // "7a1b2c3d-0000".
  EXPECT_EQ((*attester_)->GetEndpointSigner("7a1b2c3d-0000").key_name, "vpn_7a1b2c3d");
  VerifyAndRead(*second);
}

// A certificate answer with many alternate links: a few are fetched, not
// every one.
TEST_F(ACMEOrderTest, OnlyAFewAlternateChainsAreFetched) {
  ASSERT_TRUE(suite_->Control({{"op", "ca_settings"}, {"acme_alternates", 40}}).ok());
  // Cleared so that the count below covers this order alone.
  ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "ca"}}).ok());
  auto chain = Run({});
  // Put back before the order's result is checked, since a failed ASSERT leaves the test at once
  // and would pass the 40 links on to later tests.
  ASSERT_TRUE(suite_->Control({{"op", "ca_settings"}, {"acme_alternates", 1}}).ok());
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
  ASSERT_TRUE(r.ok());
  size_t fetched = 0;
  for (const auto& rec : (*r)["records"])
    if (rec["path"].get<std::string>().find("/alternate") != std::string::npos) ++fetched;
  EXPECT_EQ(fetched, kMaxAlternateChains) << (*r)["records"].dump();
}

TEST_F(ACMEOrderTest, BadNonceIsRetriedOnce) {
  // One refused nonce is absorbed by the single retry in post, so the order still succeeds.
  ASSERT_TRUE(suite_->Control({{"op", "fault"}, {"server", "ca"}, {"name", "acme_bad_nonce"},
                               {"value", true}}).ok());
  auto chain = Run({});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // With a count of 2 the retry is refused as well, and the CA's problem has to reach the caller.
  ASSERT_TRUE(suite_->Control({{"op", "fault"}, {"server", "ca"}, {"name", "acme_bad_nonce"},
                               {"value", true}, {"count", 2}}).ok());
  auto twice = Run({});
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(twice.error().Message(), HasSubstr("badNonce"));
  ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "ca"}}).ok());
}

TEST_F(ACMEOrderTest, RequestWithOtherIdentifiersIsRefusedBeforeFinalize) {
  std::vector<options::EndpointOption> ep{options::WithEndpointID("99aa0000-1"),
                                          options::WithEndpointName("web")};
  size_t before = Records("acme_orders");
  // The request asks for web.example.com, but the order names the permanent identifier only. The
  // client compares the two itself, so the double's order records must not grow.
  auto chain = Run(ep, {"web.example.com"});
  ASSERT_FALSE(chain.ok());
  EXPECT_THAT(chain.error().Message(), HasSubstr("differ from the order's"));
  EXPECT_EQ(Records("acme_orders"), before);
}

TEST_F(ACMEOrderTest, WaitsEndWithTheCallersContext) {
  auto s = std::make_shared<solver::DeviceAttestation>(*attester_, std::vector<options::EndpointOption>{});
  // The client is made before the fault is set, so that creating the account is not delayed too.
  auto c = New(ConfigContext(), s, {WithCAURL(caURL_), WithProvisioner("acme")});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Every answer waits; the caller gives up long before.
  ASSERT_TRUE(suite_->Control({{"op", "fault"}, {"server", "ca"}, {"name", "path:/acme/"},
                               {"value", {{"delay", 20}}}, {"count", 0}}).ok());
  auto [ctx, cancel] = base::WithTimeout(ConfigContext(), std::chrono::milliseconds(500));
  Order order(*attester_, {});
  auto start = std::chrono::steady_clock::now();
  auto chain = (*c)->Sign(ctx, order);
  cancel();
  ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "ca"}}).ok());
  EXPECT_FALSE(chain.ok());
  // The bound lies below the fault's delay of 20, so a Sign that sat out even one answer would
  // fail, yet it leaves a slow machine ample room beyond the 500 ms timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A CA that holds the order "pending": the waits end at the order's own
// expiry, at the client's wait limit, or with the caller's context,
// whichever comes first, and the next order of the same client goes on.
TEST_F(ACMEOrderTest, HeldPendingOrderEndsAtItsExpiryTheLimitOrTheContext) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::chrono::seconds limit, context;
    const char* error;
  };
  // Each row makes a different bound the shortest: an order expiry of 3 s against 300 s and 60 s,
  // a wait limit of 2 s against 60 s, and a context of 2 s against 300 s. Expiry and limit meet in
  // one deadline and so share an error text; the context ends with its own.
  const Case cases[] = {
      {"expiry", {{"expires_in", 3}}, std::chrono::seconds(300), std::chrono::seconds(60),
       "acme: gave up waiting for the CA: the authorization is still pending after "},
      {"limit", true, std::chrono::seconds(2), std::chrono::seconds(60),
       "acme: gave up waiting for the CA: the authorization is still pending after "},
      {"context", true, std::chrono::seconds(300), std::chrono::seconds(2),
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<solver::DeviceAttestation>(*attester_,
                                                         std::vector<options::EndpointOption>{});
    auto client = New(ConfigContext(), s,
                      {WithCAURL(caURL_), WithProvisioner("acme"), WithWaitLimit(c.limit)});
    ASSERT_TRUE(client.ok()) << client.error().Message();
    // A count of 0 keeps the fault in force over any number of polls, until it is cleared.
    ASSERT_TRUE(suite_->Control({{"op", "fault"}, {"server", "ca"}, {"name", "acme_pending"},
                                 {"value", c.fault}, {"count", 0}}).ok());
    auto [ctx, cancel] = base::WithTimeout(ConfigContext(), c.context);
    Order order(*attester_, {});
    auto start = std::chrono::steady_clock::now();
    auto chain = (*client)->Sign(ctx, order);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "ca"}}).ok());
    ASSERT_FALSE(chain.ok());
    EXPECT_THAT(chain.error().Message(), HasSubstr(c.error));
    // Room for the bounds of 2 s and 3 s but far less than 60 s, so ending at the wrong bound
    // fails.
    EXPECT_LT(took, std::chrono::seconds(5));

    // The order that gave up must leave the client's lock free and its account usable. This one
    // counts its waits from its own start, under the same wait limit.
    auto next = (*client)->Sign(ConfigContext(), order);
    EXPECT_TRUE(next.ok()) << next.error().Message();
  }
}

TEST_F(ACMEOrderTest, NewTakesTheAgentsAuthorityAndContacts) {
  auto s = std::make_shared<solver::DeviceAttestation>(*attester_, std::vector<options::EndpointOption>{});
  auto ctx = WithContacts(ConfigContext(), {"mailto:ops@example.com"});
  // No options are given, so the CA URL and the provisioner can come only from the configuration
  // in the context.
  auto c = New(ctx, s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE((*c)->Thumbprint().empty());
  // A JWK thumbprint is written in base64url without padding, and it goes into the key
  // authorization in that form.
  EXPECT_EQ((*c)->Thumbprint().find('='), std::string::npos);
  EXPECT_EQ((*c)->account().contacts, std::vector<std::string>{"mailto:ops@example.com"});
  // Every request carries the CA client's user agent and a request id.
  auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
  ASSERT_TRUE(r.ok());
  size_t acmeRequests = 0;
  for (const auto& e : (*r)["records"]) {
    // The double also records requests outside ACME, which this check passes over.
    if (!e["path"].get<std::string>().starts_with("/acme/")) continue;
    ++acmeRequests;
    EXPECT_EQ(e["user_agent"], ca::UserAgent());
    EXPECT_TRUE(e["request_id"].is_string());
  }
  // Without this the loop would pass on an empty list.
  EXPECT_GT(acmeRequests, 0u);
  // Naming both the CA and the provisioner does not replace the configuration: a bare context is
  // still refused.
  auto noConfig = New(base::Background(), s, {WithCAURL(caURL_), WithProvisioner("acme")});
  EXPECT_FALSE(noConfig.ok());
}

}  // namespace
}  // namespace klev::acme
