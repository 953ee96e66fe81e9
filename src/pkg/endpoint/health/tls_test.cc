/*
 * Runs Checker::Check against live TLS servers and compares the reported status, reason and
 * certificate fields. The fixture starts its servers once and reads the leaf's own validity dates;
 * its tests then set a fake clock relative to those dates, so the expiry cases do not depend on
 * the day they run. Two tests stand apart from the fixture: one shows that a lookup without an
 * answer ends with the context or with Stop, the other calls Due with fixed times.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/health_testing.h"
#include "pkg/endpoint/health/internal.h"
#include "internal/resolver/testing.h"

namespace klev::health {
namespace {

using namespace std::chrono_literals;

// Shares one PKI and three servers among its tests, so starting them is paid for once. The statics
// are raw pointers set in SetUpTestSuite and deleted in TearDownTestSuite; a test must leave them
// unchanged, because later tests read the same ones.
class TLSProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = testing::PKI::Make().release();
    ASSERT_TRUE(pki_);
    auto pem = base::ReadFile(pki_->Path("leaf.pem"));
    ASSERT_TRUE(pem.ok());
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(x);
    // Follows the same steps as AsTime in the probe, so expected and reported times agree to the
    // second.
    auto at = [](const ASN1_TIME* t) {
      struct tm tm {};
      ASN1_TIME_to_tm(t, &tm);
      return std::chrono::system_clock::from_time_t(timegm(&tm));
    };
    notBefore_ = at(X509_get0_notBefore(x));
    notAfter_ = at(X509_get0_notAfter(x));
    X509_free(x);
    tls13_ = new testing::Server(*pki_, {"-tls1_3"});
    tls12_ = new testing::Server(*pki_, {"-tls1_2"});
    // Kept to TLS 1.2 because there the server checks the client's certificate before the
    // handshake ends. Under TLS 1.3 SSL_connect can succeed before the server refuses, and the
    // missing certificate would not appear as a dial error.
    mtls_ = new testing::Server(*pki_, {"-tls1_2", "-Verify", "1", "-CAfile", pki_->Path("root.pem")});
  }
  static void TearDownTestSuite() {
    delete tls13_;
    delete tls12_;
    delete mtls_;
    delete pki_;
  }

  ::corvane::EndpointHealthReport Probe(const ::corvane::Probe& p, base::Time now) {
    // The clock goes both to the Checker and to the single check, and created_at shows below that
    // the check took its time from it.
    auto clk = std::make_shared<clock::testing::Fake>(now);
    Checker c(nullptr, nullptr, {WithClock(clk)});
    auto h = c.Check(base::Background(), "ep-1", p, {WithClock(clk)});
    EXPECT_EQ(h.created_at().seconds(), std::chrono::system_clock::to_time_t(now));
    return h.endpoint();
  }

  static testing::PKI* pki_;
  static testing::Server* tls13_;
  static testing::Server* tls12_;
  static testing::Server* mtls_;
  static base::Time notBefore_, notAfter_;
};
testing::PKI* TLSProbeTest::pki_;
testing::Server* TLSProbeTest::tls13_;
testing::Server* TLSProbeTest::tls12_;
testing::Server* TLSProbeTest::mtls_;
base::Time TLSProbeTest::notBefore_;
base::Time TLSProbeTest::notAfter_;

std::string UTC(base::Time t) { return base::FormatRFC3339(t); }

TEST_F(TLSProbeTest, Table) {
  ASSERT_TRUE(tls13_->ok() && tls12_->ok() && mtls_->ok());
  // The expected reasons fix the scale: a third is 24 h, so the leaf lives for 72 h. At due
  // exactly 24h0m0s remain, and an hour later 23h0m0s.
  const auto third = (notAfter_ - notBefore_) / 3;
  // One hour in, 71 h are left, well above the 24 h limit, so failures at this time come from
  // something other than the dates.
  const base::Time fresh = notBefore_ + 1h;
  const base::Time due = notAfter_ - third;
  const int closed = testing::FreePort();
  // Empty fields are set on the probe as empty strings, which checkTLS treats as not given. Rows
  // with a root file go through Verify, rows with a name alone through CheckHost, which is why the
  // two wrong-name rows expect different texts.
  struct Case {
    const char* name;
    std::string target, serverName, root, crt, key;
    base::Time now;
    ::corvane::Status status;
    std::string reason;  // a prefix when it ends with "*"
  } cases[] = {
      {"no root and no name checks expiry only", tls13_->URL(), "", "", "", "", fresh, ::corvane::OK, ""},
      {"root and name with the served intermediate", tls13_->URL("localhost"), "localhost",
       pki_->Path("root.pem"), "", "", fresh, ::corvane::OK, ""},
      {"wrong name against the root", tls13_->URL(), "other.example", pki_->Path("root.pem"), "", "", fresh,
       ::corvane::ERROR, "the certificate verification failed: x509: *"},
      {"wrong name without root", tls13_->URL(), "other.example", "", "", "", fresh, ::corvane::ERROR,
       "the certificate verification failed: x509: certificate is not valid for \"other.example\""},
      {"name without root", tls12_->URL(), "localhost", "", "", "", fresh, ::corvane::OK, ""},
      {"root file without certificates", tls13_->URL(), "", pki_->Path("empty.pem"), "", "", fresh,
       ::corvane::ERROR, "the certificate verification failed: x509: *"},
      {"not yet valid", tls13_->URL(), "", pki_->Path("root.pem"), "", "", notBefore_ - 1s, ::corvane::ERROR,
       "the certificate is not valid: notBefore is " + UTC(notBefore_)},
      {"expired", tls13_->URL(), "", "", "", "", notAfter_ + 1s, ::corvane::ERROR,
       "the certificate is expired: notAfter is " + UTC(notAfter_)},
      {"exactly a third left", tls13_->URL(), "", "", "", "", due, ::corvane::WARNING,
       "the certificate will expire soon: expires in 24h0m0s, notAfter is " + UTC(notAfter_) + " "},
      {"one second more than a third", tls13_->URL(), "", "", "", "", due - 1s, ::corvane::OK, ""},
      {"due but verified", tls13_->URL(), "localhost", pki_->Path("root.pem"), "", "", due + 1h,
       ::corvane::WARNING, "the certificate will expire soon: expires in 23h0m0s, notAfter is *"},
      {"no scheme", "localhost", "", "", "", "", fresh, ::corvane::ERROR,
       "error parsing \"localhost\": scheme is empty"},
      {"host:port reads as a scheme", "localhost:8443", "", "", "", "", fresh, ::corvane::ERROR,
       "error parsing \"localhost:8443\": host is empty"},
      {"password masked", "https://probe:secret@", "", "", "", "", fresh, ::corvane::ERROR,
       "error parsing \"https://probe:xxxxx@\": host is empty"},
      {"nothing listening", "https://127.0.0.1:" + std::to_string(closed), "", "", "", "", fresh,
       ::corvane::ERROR, "error dialing \"127.0.0.1:" + std::to_string(closed) + "\": *"},
      {"missing root file", tls13_->URL(), "", pki_->Path("missing.pem"), "", "", fresh, ::corvane::ERROR,
       "failed reading root file at \"" + pki_->Path("missing.pem") + "\": *"},
      {"key of another certificate", tls13_->URL(), "", "", pki_->Path("leaf.pem"), pki_->Path("client.key"),
       fresh, ::corvane::ERROR,
       "failed reading key pair at (\"" + pki_->Path("leaf.pem") + "\", \"" + pki_->Path("client.key") + "\"): *"},
      {"client certificate required and missing", mtls_->URL(), "", "", "", "", fresh, ::corvane::ERROR,
       "error dialing \"127.0.0.1:" + std::to_string(mtls_->port()) + "\": *"},
      {"client certificate required and offered", mtls_->URL(), "localhost", pki_->Path("root.pem"),
       pki_->Path("client.pem"), pki_->Path("client.key"), fresh, ::corvane::OK, ""},
  };
  for (const auto& c : cases) {
    ::corvane::Probe p;
    p.set_protocol(::corvane::TLS);
    p.set_target(c.target);
    p.set_server_name(c.serverName);
    p.set_root_file(c.root);
    p.set_crt_file(c.crt);
    p.set_key_file(c.key);
    auto r = Probe(p, c.now);
    EXPECT_EQ(r.id(), "ep-1") << c.name;
    EXPECT_EQ(r.protocol(), ::corvane::TLS) << c.name;
    EXPECT_EQ(::corvane::Status_Name(r.status()), ::corvane::Status_Name(c.status))
        << c.name << ": " << r.reason();
    EXPECT_TRUE(testing::ReasonMatches(r.reason(), c.reason)) << c.name << ": " << r.reason();
  }
}

TEST_F(TLSProbeTest, ReportsVersionCipherAndLeaf) {
  // 772 is 0x0304 and 771 is 0x0303, the protocol's own numbers for TLS 1.3 and 1.2, as
  // SSL_version returns them.
  struct Case {
    testing::Server* server;
    uint32_t version;
    std::string name;
  } cases[] = {{tls13_, 772, "TLS 1.3"}, {tls12_, 771, "TLS 1.2"}};
  for (const auto& c : cases) {
    ::corvane::Probe p;
    p.set_protocol(::corvane::TLS);
    p.set_target(c.server->URL());
    auto r = Probe(p, notBefore_ + 1h);
    ASSERT_EQ(r.status(), ::corvane::OK) << r.reason();
    EXPECT_EQ(r.tls_version(), c.version);
    auto d = nlohmann::json::parse(r.details());
    EXPECT_EQ(d["tlsVersion"], c.name);
    // The standard cipher names begin with TLS_ for both versions, while OpenSSL's own names for
    // TLS 1.2 ciphers do not, so this tells which of the two was reported.
    EXPECT_TRUE(d["cipherSuite"].get<std::string>().rfind("TLS_", 0) == 0) << d.dump();
    EXPECT_EQ(r.certificate().type(), ::corvane::X509);
    EXPECT_EQ(r.certificate().serial_number(), "4242");
    EXPECT_EQ(r.certificate().not_before().seconds(), std::chrono::system_clock::to_time_t(notBefore_));
    EXPECT_EQ(r.certificate().not_after().seconds(), std::chrono::system_clock::to_time_t(notAfter_));
  }
}

// Port 443 is the default; the server has a loopback address of its own so
// that no other test's port 443 is in the way.
TEST_F(TLSProbeTest, DefaultPort443) {
  if (geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
  testing::Server s(*pki_, {"-tls1_3"}, "127.0.45.1", 443);
  ASSERT_TRUE(s.ok());
  ::corvane::Probe p;
  p.set_protocol(::corvane::TLS);
  p.set_target("https://127.0.45.1");
  // An address as server name takes the address branch of Verify and is not sent as SNI. The
  // target has no port, so reaching this server shows that 443 was filled in.
  p.set_server_name("127.0.45.1");
  p.set_root_file(pki_->Path("root.pem"));
  auto r = Probe(p, notBefore_ + 1h);
  EXPECT_EQ(r.status(), ::corvane::OK) << r.reason();
}

// A name server that never answers holds a probe no longer than the
// check's context (getaddrinfo held it past the check's limit and a stop).
TEST(ProbeLookupTest, ANameServerThatNeverAnswersEndsWithTheCheck) {
  resolver::testing::NameServer silent(false);
  Checker c(nullptr, nullptr, {});
  for (auto [protocol, target] : {std::pair{::corvane::TLS, "https://hangs.example.test:8443"},
                                  std::pair{::corvane::SSH, "ssh://hangs.example.test:2222"}}) {
    ::corvane::Probe p;
    p.set_protocol(protocol);
    p.set_target(target);
    // The limit is 500 ms and the assertion allows 2 s, which leaves slack for a slow machine yet
    // still catches a lookup that ignores the context.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 500ms);
    auto start = std::chrono::steady_clock::now();
    auto h = c.Check(ctx, "ep-1", p, {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << target;
    EXPECT_NE(h.endpoint().status(), ::corvane::OK) << target;
  }
  // Without this the probes could have failed before any lookup, and the timing above would prove
  // nothing.
  EXPECT_GT(silent.queries(), 0);

  // A pass held in the lookup ends with Stop.
  auto cfg = std::make_shared<::corvane::Configuration>();
  auto* ep = cfg->add_endpoints();
  ep->set_id("ep-1");
  ep->add_probes()->set_target("https://hangs.example.test:8443");
  ep->mutable_probes(0)->set_protocol(::corvane::TLS);
  Checker running(nullptr, cfg, {});
  std::thread run([&] { running.Run(); });
  const int asked = silent.queries();
  // Waits up to 200 times 10 ms, 2 s in all, for a new query, so that Stop is called while the
  // lookup is pending and not before the pass has begun.
  for (int i = 0; i < 200 && silent.queries() == asked; ++i) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  running.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  run.join();
}

TEST(ExpiryRuleTest, Table) {
  base::Time t0 = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    const char* name;
    base::Time nb, na, now;
    bool due;
  } cases[] = {
      {"a third left", t0, t0 + 3h, t0 + 2h, true},
      {"a second more", t0, t0 + 3h, t0 + 2h - 1s, false},
      {"expired", t0, t0 + 3h, t0 + 4h, true},
      {"year 9999 leaf", t0, TimeFromSeconds(253402300799), t0 + 1h, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Due(c.nb, c.na, c.now), c.due) << c.name;
}

}  // namespace
}  // namespace klev::health
