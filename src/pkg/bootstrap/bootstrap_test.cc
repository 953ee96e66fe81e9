/*
 * Drives the bootstrap client against a CA double and an HTTPS token service on the loopback
 * address. The fixture starts both once and shares them through static pointers, so tests compare
 * request counts before and after a call instead of relying on totals. JWKCertificate supplies the
 * certificate for most of the flow: the X5C test uses it as the held credential and the token
 * endpoint test presents it. The service keeps its last answer between tests, so a test that calls
 * Token sets status and body first, under the service's mutex.
 */
#include "pkg/bootstrap/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file.h"
#include "crypto/pemutil/pem.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/tpm.h"
#include "crypto/x509/testing.h"
#include "pkg/agent/identity_testing.h"
#include "pkg/klev/klev.h"
#include "pkg/token/jwk/jwk.h"

namespace klev::bootstrap {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Writing to a connection the peer has closed raises SIGPIPE, which ends the process by default.
// The variable exists so that the lambda runs during static initialisation, before the tests start
// their server threads.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// 36 characters long, so that the URN comes to 19 + 36 = 55, the length the client checks for.
constexpr char kHostID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The management API's token endpoint: HTTPS that requires a client
// certificate of the CA double and answers what the test chose.
class tokenService {
 public:
  tokenService(const std::filesystem::path& dir, const std::string& clientRoots) {
    auto r = x509::testing::RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=api -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir / "api.key").string() + " -out " + (dir / "api.pem").string());
    EXPECT_EQ(r.status, 0) << r.output;
    root_ = (dir / "api.pem").string();
    server_ = std::make_unique<httplib::SSLServer>(root_.c_str(), (dir / "api.key").c_str(),
                                                   clientRoots.c_str());
    // The pattern takes any path, so a request to a wrong one is recorded and shows up in the
    // test's path check instead of ending as a 404.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while tests set the answer and read the requests, so
      // both sides take this lock.
      std::lock_guard lock(mu);
      requests.push_back({req.path, req.body, req.get_header_value("Content-Type"),
                          req.get_header_value("User-Agent"), req.get_header_value("X-Request-Id"),
                          req.ssl && SSL_get0_peer_certificate(req.ssl) != nullptr});
      res.status = status;
      res.set_content(body, "application/json");
    });
    // The system picks a free port. Binding before the thread starts means port_ is known when URL
    // is first called.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop, so it gets its own thread. The wait that follows keeps
    // the constructor from returning before the server runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~tokenService() {
    // Stop must come before join, which would otherwise wait for ever; and a thread that is still
    // joinable at its destruction ends the process.
    server_->stop();
    thread_.join();
  }
  std::string URL(const std::string& rest = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + rest;
  }
  std::shared_ptr<const tlsutil::CertPool> Roots() const {
    auto pool = std::make_shared<tlsutil::CertPool>();
    auto pem = base::ReadFile(root_);
    EXPECT_TRUE(pem.ok() && pool->AppendCertsFromPEM(*pem));
    return pool;
  }

  // The handler fills this by position, so the order of the members must match the list in its
  // push_back.
  struct Seen {
    std::string path, body, contentType, userAgent, requestID;
    bool clientCertificate;
  };
  // Guards status, body and requests below.
  std::mutex mu;
  int status = 201;
  std::string body = R"({"token":"tok"})";
  std::vector<Seen> requests;

 private:
  std::string root_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

class BootstrapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_ = new agent::testing::AttestedDevice();
    // A fatal failure while the device is set up leaves suite_ null; SetUp then fails each test at
    // its first check, before the pointer is used.
    if (::testing::Test::HasFatalFailure()) return;
    suite_ = &device_->Suite();
    // Client certificates chain to the CA double's root through its
    // intermediate, which the client sends.
    api_ = new tokenService(apiDir_.path(), suite_->Info()["ca"]["root"].get<std::string>());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation. After an early return from the set-up api_ is still null, which
    // delete accepts.
    delete api_;
    delete device_;
  }
  void SetUp() override {
    ASSERT_TRUE(suite_);
    // Faults live in the shared CA double, so one left unused by an earlier test would otherwise
    // hit the next.
    ASSERT_TRUE(suite_->Control({{"op", "clear_faults"}, {"server", "ca"}}).ok());
  }

  static std::string CAURL() { return suite_->Info()["ca"]["url"]; }
  static std::string Fingerprint() { return suite_->Info()["ca"]["fingerprint"]; }
  static base::SecretBytes Password() {
    auto pw = base::ReadFile(suite_->Info()["ca"]["jwk_password"].get<std::string>());
    EXPECT_TRUE(pw.ok());
    // After a failed read the password is empty, so the unreadable result is not dereferenced and
    // the expectation above reports the cause.
    return base::SecretBytes(std::string_view(pw.ok() ? *pw : ""));
  }
  static std::shared_ptr<Client> NewClient(const std::string& provisioner,
                                           const std::string& api = "") {
    // An empty api stands for the shared token service. Its self-signed certificate has to be
    // passed as a root, or Token could not connect.
    auto c = New(api.empty() ? api_->URL() : api, CAURL(), Fingerprint(), provisioner,
                 {WithRootCAs(api_->Roots())});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
  // Counts by prefix, so longer paths that begin with the argument are included. Requests of
  // earlier tests may be in the records too, so callers compare two counts.
  static size_t Records(const std::string& path) {
    auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
    EXPECT_TRUE(r.ok());
    size_t n = 0;
    if (r.ok())
      for (const auto& e : (*r)["records"])
        if (e["path"].get<std::string>().starts_with(path)) ++n;
    return n;
  }
  static std::shared_ptr<const tlsutil::Certificate> JWKCertificate() {
    // A new client on each call, so its bootstrap runs afresh and does not depend on what another
    // test did.
    auto c = NewClient("jwk");
    auto cert = c->Certificate(base::Background(), {WithHostID(kHostID), WithPassword(Password())});
    EXPECT_TRUE(cert.ok()) << cert.error().Message();
    return cert.ok() ? *cert : nullptr;
  }
  static std::vector<x509::Certificate> Parsed(const tlsutil::Certificate& c) {
    std::vector<x509::Certificate> out;
    for (const auto& der : c.Chain()) out.push_back(*x509::ParseCertificate(der));
    return out;
  }

  static agent::testing::AttestedDevice* device_;
  static inline x509::testing::TempDir apiDir_;
  static doubles::Suite* suite_;
  static tokenService* api_;
};
agent::testing::AttestedDevice* BootstrapTest::device_ = nullptr;
doubles::Suite* BootstrapTest::suite_ = nullptr;
tokenService* BootstrapTest::api_ = nullptr;

TEST_F(BootstrapTest, JWKProvisionerKeyUnlockedWithThePassword) {
  auto cert = JWKCertificate();
  ASSERT_TRUE(cert);
  auto chain = Parsed(*cert);
  // At least the leaf and one issuer, since the leaf alone would not lead a server to the root.
  // The leaf is expected first.
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0].Subject.CommonName, "klev-agent");
  ASSERT_EQ(chain[0].URIs.size(), 1u);
  EXPECT_EQ(chain[0].URIs[0].String(), std::string(kHostURNPrefix) + kHostID);
  EXPECT_FALSE(cert->PrivateKey() == nullptr);

  struct Case {
    std::string name;
    std::vector<TokenOptionPtr> opts;
    std::string error;
  };
  // The last case drops one character from the id, which gives a URN of 54. The CA is asked to
  // sign before that is noticed, so its name does not start with "no " and the count of sign
  // requests is not checked for it.
  std::vector<Case> cases = {
      {"no host id", {WithPassword(Password())},
       "error creating a bootstrap certificate: host-id is required"},
      {"no password", {WithHostID(kHostID)},
       "error creating a bootstrap certificate: password is required"},
      {"wrong password", {WithHostID(kHostID), WithPassword(base::SecretBytes(std::string_view("x")))},
       "error decrypting encrypted key: "},
      {"host id of 35 characters",
       {WithHostID(std::string(kHostID).substr(1)), WithPassword(Password())},
       "error creating a bootstrap certificate: host-id is required"},
  };
  // One client serves the whole table: Certificate keeps its options in a local, so nothing
  // carries over from one case to the next.
  auto c = NewClient("jwk");
  for (const auto& k : cases) {
    size_t signs = Records("/sign");
    auto r = c->Certificate(base::Background(), k.opts);
    ASSERT_FALSE(r.ok()) << k.name;
    // A prefix is compared because the decryption error goes on with text from the library
    // underneath.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(k.error)) << k.name;
    // Missing options are found before the CA is asked to sign.
    if (k.name.starts_with("no ")) {
      EXPECT_EQ(Records("/sign"), signs) << k.name;
    }
  }
}

TEST_F(BootstrapTest, X5CWithAHeldCertificate) {
  // The certificate issued through the JWK provisioner serves as the caller's own credential here,
  // with its chain and signer passed on together.
  auto held = JWKCertificate();
  ASSERT_TRUE(held);
  auto heldChain = Parsed(*held);
  auto c = NewClient("x5c");
  auto cert = c->Certificate(base::Background(),
                             {WithHostID(kHostID), WithX5C(heldChain, held->Signer())});
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  // The key is the held one; the CA saw the token's audience and issuer.
  EXPECT_EQ(Parsed(**cert)[0].RawSubjectPublicKeyInfo, heldChain[0].RawSubjectPublicKeyInfo);

  struct Case {
    std::string name;
    std::vector<TokenOptionPtr> opts;
    std::string error;
  };
  // Each case leaves out one of the three inputs. They are checked before a request is built, so
  // the sign count must stay the same.
  std::vector<Case> cases = {
      {"no host id", {WithX5C(heldChain, held->Signer())}, "host-id is required"},
      {"no chain", {WithHostID(kHostID), WithX5C({}, held->Signer())}, "x5c-cert is required"},
      {"no key", {WithHostID(kHostID), WithX5C(heldChain, nullptr)}, "x5c-key is required"},
  };
  for (const auto& k : cases) {
    size_t signs = Records("/sign");
    auto r = c->Certificate(base::Background(), k.opts);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().Message(), "error creating a bootstrap certificate: " + k.error) << k.name;
    EXPECT_EQ(Records("/sign"), signs) << k.name;
  }
}

TEST_F(BootstrapTest, AudiencesAndBody) {
  // Has a path, a query and a fragment, so the two expectations show that the old parts go and
  // that an empty fragment leaves no "#" behind.
  auto ca = *x509::URL::Parse("https://ca.example:9000/some/path?q=1#frag");
  EXPECT_EQ(signAudience(ca, "x5c/bootstrap"), "https://ca.example:9000/1.0/sign#x5c/bootstrap");
  EXPECT_EQ(signAudience(ca, ""), "https://ca.example:9000/1.0/sign");

  // Bytes fb ff split into the six-bit values 62, 63 and 60, giving "+/8=". These bytes were worth
  // choosing since 62 and 63 are where the standard and URL-safe alphabets differ. The single byte
  // 01 gives 0 and 16, "AQ==".
  std::string body = tokenRequestBody("team-1", "a<b>&c", {{0xfb, 0xff}, {0x01}});
  EXPECT_EQ(body,
            "{\"teamID\":\"team-1\",\"teamSlug\":\"a\\u003cb\\u003e\\u0026c\",\"bundle\":"
            "[\"+/8=\",\"AQ==\"],\"audience\":\"klev-agent\"}\n");
}

TEST_F(BootstrapTest, TokenEndpointAnswers) {
  auto cert = JWKCertificate();
  ASSERT_TRUE(cert);
  struct Case {
    int status;
    std::string body;
    std::string token, error;
  };
  // The rows pin the order of the checks: the 403 has a message but is reported by status, the 202
  // is reported by its message, and the 200 is refused although it carries a token.
  std::vector<Case> cases = {
      {201, R"({"token":"tok-1"})", "tok-1", ""},
      {200, R"({"token":"tok-2"})", "", "failed to create token: 200"},
      {403, R"({"message":"not in this team"})", "", "token endpoint returned status 403"},
      {202, R"({"message":"waiting for approval"})", "", "waiting for approval"},
      {500, "oops", "", "token endpoint returned status 500"},
      {201, "not json", "", "error decoding token response"},
  };
  // A path of the API URL is not used: the endpoint is at its root.
  auto c = NewClient("jwk", api_->URL("/console/teams?x=1"));
  for (const auto& k : cases) {
    {
      // The lock must be released before Token is called. The handler takes the same mutex, so
      // holding it here would leave the client waiting for an answer that cannot be sent.
      std::lock_guard lock(api_->mu);
      api_->status = k.status;
      api_->body = k.body;
      api_->requests.clear();
    }
    auto r = c->Token(base::Background(), cert, "team-1", "slug");
    if (k.error.empty()) {
      ASSERT_TRUE(r.ok()) << k.status << ": " << r.error().Message();
      EXPECT_EQ(*r, k.token);
    } else {
      ASSERT_FALSE(r.ok()) << k.status;
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(k.error)) << k.status;
    }
    std::lock_guard lock(api_->mu);
    // The list was cleared for this case, so a size of one also shows that the client did not
    // retry after a 500 or a body it could not decode.
    ASSERT_EQ(api_->requests.size(), 1u);
    const auto& seen = api_->requests[0];
    EXPECT_EQ(seen.path, "/api/auth");
    EXPECT_EQ(seen.contentType, "application/json");
    EXPECT_TRUE(seen.clientCertificate);
    EXPECT_FALSE(seen.requestID.empty());
    EXPECT_THAT(seen.userAgent, ::testing::StartsWith("klev-agent-plugin"));
    // Built from the certificate's whole chain, so a request that sent the leaf alone would fail
    // here.
    EXPECT_EQ(seen.body, tokenRequestBody("team-1", "slug", cert->Chain()));
  }
  // Without the API's root the server is not trusted.
  auto untrusted = New(api_->URL(), CAURL(), Fingerprint(), "jwk");
  // New just parses the URLs and succeeds; it is the connection made by Token that must fail.
  ASSERT_TRUE(untrusted.ok());
  EXPECT_FALSE((*untrusted)->Token(base::Background(), cert, "team-1", "slug").ok());
}

// The client key of the token call held in the TPM: a certificate for it
// from the CA double's sign endpoint with a token of the JWK provisioner,
// presented over TLS through the signer-backed OpenSSL key.
TEST_F(BootstrapTest, TokenWithATPMHeldKey) {
  // The key store lies inside the suite's temporary directory, apart from the files of the token
  // service.
  auto t = tpm::TPM::New({tpm::WithDeviceName(device_->TCTI()),
                          tpm::WithStore(storage::NewDirstore(apiDir_.path() / "tpm-keys"))});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_TRUE((*t)->CreateKey(base::Background(), "bootstrap-client", {"ECDSA", 256}).ok());
  auto s = (*t)->GetSigner(base::Background(), "bootstrap-client");
  ASSERT_TRUE(s.ok());
  std::shared_ptr<keys::Signer> signer = *s;

  // The request and the token are made by hand because Certificate generates its own key on the
  // JWK route and has no option to take one from the TPM.
  std::string urn = std::string(kHostURNPrefix) + kHostID;
  x509::CertificateRequest tmpl;
  tmpl.Subject.CommonName = "klev-agent";
  tmpl.URIs.push_back(*x509::URL::Parse(urn));
  auto csr = x509::CreateCertificateRequest(tmpl, *signer);
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  pemutil::Block b;
  b.type = "CERTIFICATE REQUEST";
  b.bytes = base::SecretBytes(std::span<const uint8_t>(*csr));
  auto provisionerKey = base::ReadFile(suite_->Info()["ca"]["jwk_key"].get<std::string>());
  ASSERT_TRUE(provisionerKey.ok());
  auto key = pemutil::ParseKey(*provisionerKey);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // Issuer is the provisioner's name, and the audience is what signAudience gives without a
  // fragment. The token is signed with the provisioner's key read from a file, not with the TPM
  // key.
  jwk::Token tok{.Issuer = "jwk", .Subject = "klev-agent", .Audience = CAURL() + "/1.0/sign"};
  auto ott = tok.GenerateX509Token({urn}, std::get<std::shared_ptr<keys::Signer>>(*key));
  ASSERT_TRUE(ott.ok()) << ott.error().Message();
  auto chain = klevca::Sign(base::Background(), *klevca::GetAuthorityName(CAURL()),
                            pemutil::Encode(b), *ott);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  std::vector<keys::Bytes> der;
  // Keeps the order of the CA's answer, as Client::sign does, so the leaf stays in front.
  for (const auto& c : *chain) der.push_back(*tlsutil::CertificateDER(c.get()));
  auto cert = tlsutil::Certificate::New(der, signer);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  ASSERT_TRUE((*cert)->HeldKey());

  {
    std::lock_guard lock(api_->mu);
    api_->status = 201;
    api_->body = R"({"token":"tpm-token"})";
    api_->requests.clear();
  }
  // This client has not been bootstrapped, and need not be: Token works from the certificate it is
  // given and the API URL.
  auto r = NewClient("jwk")->Token(base::Background(), *cert, "team-1", "slug");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "tpm-token");
  std::lock_guard lock(api_->mu);
  ASSERT_EQ(api_->requests.size(), 1u);
  EXPECT_TRUE(api_->requests[0].clientCertificate);
}

TEST_F(BootstrapTest, BootstrapFailureIsFinal) {
  // The fault applies once, so a second request would succeed. Seeing the same error again
  // therefore shows that the stored result was returned and the CA was not asked.
  ASSERT_TRUE(suite_
                  ->Control({{"op", "fault"},
                             {"server", "ca"},
                             {"name", "path:/provisioners"},
                             {"value", {{"status", 503}}},
                             {"count", 1}})
                  .ok());
  auto c = NewClient("jwk");
  auto first = c->Bootstrap(base::Background());
  // An Error tests true when it holds a failure, so this asserts that the bootstrap failed.
  ASSERT_TRUE(first);
  size_t asked = Records("/provisioners");
  auto second = c->Certificate(base::Background(), {WithHostID(kHostID), WithPassword(Password())});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), first);
  EXPECT_EQ(Records("/provisioners"), asked);
  EXPECT_EQ(c->Provisioner(base::Background()).error(), first);

  // A new client has its own once flag, and the fault is used up, so this one gets as far as
  // looking for the name and fails there.
  auto missing = NewClient("nope")->Provisioner(base::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "provisioner \"nope\" not found");
}

TEST_F(BootstrapTest, ConcurrentBootstrapsRunOnce) {
  auto c = NewClient("jwk");
  // Taken before the threads start, so that the difference covers their requests alone.
  size_t before = Records("/provisioners");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_FALSE(c->Bootstrap(base::Background())); });
  // The count is meaningful only after the threads have finished; the first caller may still be
  // asking for pages until then.
  for (auto& t : threads) t.join();
  size_t pages = Records("/provisioners") - before;
  // One walk of the pages (two provisioners per page).
  EXPECT_GE(pages, 1u);
  EXPECT_LE(pages, 4u);
  // A call after the threads are done must find the stored result and add no request.
  EXPECT_FALSE(c->Bootstrap(base::Background()));
  EXPECT_EQ(Records("/provisioners") - before, pages);
}

// The attestation kinds through the device attester on a software TPM.
TEST_F(BootstrapTest, AttestationThroughTheDeviceAttester) {
  auto c = NewClient("acme");
  // The host id is given, so the refusal comes from the missing attester alone.
  auto none = c->Certificate(base::Background(), {WithHostID(kHostID)});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "error creating a bootstrap certificate: attester is required");

  std::shared_ptr<attester::Attester> att = device_->Attester();
  ASSERT_TRUE(suite_
                  ->Control({{"op", "fault"},
                             {"server", "ca"},
                             {"name", "acme_assurance_not_met"},
                             {"value", true},
                             {"count", 1}})
                  .ok());
  // Read after the fault is set and before the call, so the difference of 2 is the refused order
  // plus its retry.
  size_t orders = Records("/acme/acme/new-order");
  auto r = c->Certificate(base::Background(), {WithHostID(kHostID), WithAttester(att)});
  // The order is retried once past the assurance problem and then issued:
  // the request is signed by the attested bootstrap key, which the CA binds
  // the order to. The double's device certificates name no host URN, so no
  // bootstrap certificate comes of it.
  ASSERT_FALSE(r.ok());
  // The host id was passed in, so this text comes from the check of the issued leaf at the end of
  // Certificate, not from a missing option.
  EXPECT_EQ(r.error().Message(), "error creating a bootstrap certificate: host-id is required");
  EXPECT_EQ(Records("/acme/acme/new-order") - orders, 2u);
}

}  // namespace
}  // namespace klev::bootstrap
