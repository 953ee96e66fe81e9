/*
 * Exercises an agent's renewal rule, its conversion of certificates into protocol records, and the
 * passes that reconcile its endpoints with a configuration. The early tests call free functions
 * directly. Those built on AgentTest get a new agent in a temporary directory, with authority
 * bootstrap, identity and manager building replaced by lambdas. A test fills cfg and the Script
 * sets, runs initialize with a context from Ctx, then reads the outcome from the validity table,
 * call counters, state file, captured log, events and pushes. Ctx copies cfg, so configuration
 * edits must come before the call that is meant to see them.
 */
#include "pkg/agent/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/keyutil/keyutil.h"
#include "pkg/agent/context.h"
#include "pkg/agent/reloader_testing.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/endpoint/vpnkeyagent.h"
#include "pkg/endpoint/testing_test.h"

namespace klev::agent {
namespace agent_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

using endpoint::testing::CapturedLog;
using endpoint::testing::ReadText;
using endpoint::testing::TempDir;
using PlainAttester = endpoint::testing::PlainAttester;
// A device attester: it can attest keys.
using DeviceTestAttester = endpoint::testing::MemoryEndpointAttester;

// Input for MakeCert. Left at its defaults it gives a P-256 certificate that is valid now. The
// tests fill it with designated initializers, which C++ requires in declaration order, so
// reordering these members breaks the calls.
struct CertSpec {
  std::string kty = "EC", crv = "P-256";
  // Modulus length in bits for RSA keys; the EC and Ed25519 cases leave it at 0.
  int size = 0;
  std::string cn = "leaf";
  // A zero time stands for "not given": MakeCert then picks one relative to the current clock.
  x509::Time notBefore, notAfter;
  std::vector<std::string> dns, email, uris;
  std::vector<std::string> ips;
};

// Builds a certificate whose subject and issuer are the same name, encodes it and parses it back.
// The round trip matters because callers compare against fields of a parsed certificate, such as
// Raw. For small RSA keys the embedded public key is not the signer's, so such a certificate does
// not verify against its own key.
x509::Certificate MakeCert(const CertSpec& s) {
  // Keys too small to sign with are certified by another key.
  const bool weak = s.kty == "RSA" && s.size < 2048;
  // For RSA with size 1024, weak is true and the signer becomes a P-256 key with size 0; for RSA
  // with size 2048 the requested key signs for itself.
  auto signer = *keyutil::GenerateSigner(weak ? "EC" : s.kty, weak ? "P-256" : s.crv, weak ? 0 : s.size);
  keys::PublicKey pub = signer->Public();
  // Replaces only the public key that goes into the certificate; the signer stays the P-256 one.
  if (weak) {
    EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(s.size));
    pub = keys::PublicKey::FromEVP(k);
    // EVP_RSA_gen hands its caller a reference, which is given back here once pub has been made
    // from it.
    EVP_PKEY_free(k);
  }
  x509::Certificate t;
  // The serial is the same for each certificate made here, so tests cannot tell two certificates
  // apart by it. FieldsAndSANOrder expects it back as the decimal text 4242.
  t.SerialNumber = x509::BigInt::FromInt64(4242);
  t.Subject.CommonName = s.cn;
  t.Issuer.CommonName = s.cn;
  // Starting an hour in the past makes the certificate valid at once. With the 90 days ahead set
  // below, it is also far from due for renewal, so a second pass keeps an identity obtained by the
  // first.
  t.NotBefore = s.notBefore.IsZero() ? x509::Time::From(std::chrono::system_clock::now() - hours(1))
                                     : s.notBefore;
  t.NotAfter = s.notAfter.IsZero() ? x509::Time::From(std::chrono::system_clock::now() + hours(24 * 90))
                                   : s.notAfter;
  t.DNSNames = s.dns;
  t.EmailAddresses = s.email;
  // The parse result is dereferenced directly, so a spec must hold well-formed addresses; the same
  // goes for the URIs on the next line.
  for (const auto& ip : s.ips) t.IPAddresses.push_back(*x509::IP::Parse(ip));
  for (const auto& u : s.uris) t.URIs.push_back(*x509::URL::Parse(u));
  // The template is passed as its own parent, which is what makes issuer and subject agree.
  auto der = x509::CreateCertificate(t, t, pub, *signer);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a certificate.
  EXPECT_TRUE(der.ok()) << der.error().Message();
  auto c = x509::ParseCertificate(*der);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// ---------------------------------------------------------------------------
// The renewal rule.

TEST(RenewalRule, Table) {
  // The table probes both sides of the moment a certificate becomes due, then the odd inputs:
  // expired, reversed dates, unset dates, and a span of thousands of years that overflows a 64-bit
  // count of nanoseconds.
  const auto t0 = x509::Time::FromCivil(2026, 1, 1, 0, 0, 0);
  const auto day = int64_t{86400};
  // Shifts by whole seconds and keeps the nanosecond part, so the boundary cases miss by exactly
  // one second and nothing less.
  auto at = [](x509::Time t, int64_t s) { return x509::Time::FromUnix(t.Unix() + s, t.Nanosecond()); };
  // 90 days after 2026-01-01 is 2026-04-01. The certificate is due from 2026-03-02 00:00:00, with
  // exactly 30 days left, and not yet at 2026-03-01 23:59:59, so the boundary itself counts as
  // due.
  const auto end = at(t0, 90 * day);
  struct Case {
    std::string name;
    x509::Time now, notBefore, notAfter;
    bool due;
  } cases[] = {
      {"90 days, 30 days and one second left", at(end, -30 * day - 1), t0, end, false},
      {"90 days, 30 days left", at(end, -30 * day), t0, end, true},
      {"fresh", t0, t0, end, false},
      {"expired", at(end, 1), t0, end, true},
      {"not before after not after", t0, end, t0, true},
      {"not before after not after, long before", at(t0, -3650 * day), end, t0, true},
      {"zero times", t0, x509::Time(), x509::Time(), true},
      {"year 1 to 9999, now in 2026", t0, x509::Time(), x509::Time::FromCivil(9999, 12, 31, 23, 59, 59),
       false},
      {"year 1 to 9999, now just short of the end", x509::Time::FromCivil(9999, 12, 31, 0, 0, 0),
       x509::Time(), x509::Time::FromCivil(9999, 12, 31, 23, 59, 59), true},
  };
  for (const auto& c : cases) {
    endpoint::LifetimeInfo info;
    info.NotBefore = c.notBefore;
    info.NotAfter = c.notAfter;
    EXPECT_EQ(shouldRenew(c.now, info), c.due) << c.name;
  }
  // No chain at all counts as due, which is how an agent without an identity comes to obtain one.
  EXPECT_TRUE(shouldRenewChain(t0, {}));
}

// Differences are in nanoseconds, and an int64 holds only about 292 years of them. Year 1 to year
// 9999 therefore clamps to the largest or smallest value instead of wrapping to the wrong sign.
// The last line is an ordinary case with a borrow: 10 s + 5 ns less 9 s + 7 ns is 1000000000 - 2 =
// 999999998.
TEST(RenewalRule, SaturatingDifference) {
  const auto hi = std::numeric_limits<int64_t>::max();
  const auto lo = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(saturatingSub(x509::Time::FromCivil(9999, 1, 1, 0, 0, 0), x509::Time()), hi);
  EXPECT_EQ(saturatingSub(x509::Time(), x509::Time::FromCivil(9999, 1, 1, 0, 0, 0)), lo);
  EXPECT_EQ(saturatingSub(x509::Time::FromUnix(10, 5), x509::Time::FromUnix(9, 7)), 999999998);
}

// ---------------------------------------------------------------------------
// x509ToCertificate.

TEST(X509ToCertificate, KeyTypes) {
  // A key type without a matching constant, here RSA with 1024 bits, still gives a record; only
  // its type stays unspecified. That row is also the one that takes MakeCert's path for small
  // keys.
  struct Case {
    std::string kty, crv;
    int size;
    ::corvane::KeyType want;
  } cases[] = {
      {"RSA", "", 1024, ::corvane::KEY_TYPE_UNSPECIFIED}, {"RSA", "", 2048, ::corvane::RSA_2048},
      {"RSA", "", 3072, ::corvane::RSA_3072},             {"EC", "P-256", 0, ::corvane::ECDSA_P256},
      {"EC", "P-384", 0, ::corvane::ECDSA_P384},          {"EC", "P-521", 0, ::corvane::ECDSA_P521},
      {"OKP", "Ed25519", 0, ::corvane::ED25519},
  };
  for (const auto& c : cases) {
    auto cert = MakeCert({.kty = c.kty, .crv = c.crv, .size = c.size});
    // Neither key info nor an attester is passed, so the type can only come from the public key in
    // the certificate.
    auto rec = x509ToCertificate(&cert, nullptr, nullptr);
    ASSERT_TRUE(rec) << c.kty << c.size;
    EXPECT_EQ(rec->key_info().type(), c.want) << c.kty << " " << c.crv << " " << c.size;
  }
}

// The alternative names come out grouped as dns, email, ip, uri, with the certificate's order kept
// inside each group. The spec lists uris before ips, so the expected list shows that the grouping
// belongs to the conversion and not to the input.
TEST(X509ToCertificate, FieldsAndSANOrder) {
  auto cert = MakeCert({.cn = "svc.example",
                        .dns = {"a.example", "b.example"},
                        .email = {"ops@example.com"},
                        .uris = {"spiffe://example/svc"},
                        .ips = {"10.0.0.1", "2001:db8::1"}});
  auto rec = x509ToCertificate(&cert, nullptr, nullptr);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type(), ::corvane::X509);
  EXPECT_EQ(rec->serial_number(), "4242");
  EXPECT_EQ(rec->common_name(), "svc.example");
  EXPECT_EQ(rec->issuer(), "svc.example");
  EXPECT_EQ(rec->not_after().seconds(), cert.NotAfter.Unix());
  EXPECT_EQ(rec->raw(), std::string(cert.Raw.begin(), cert.Raw.end()));
  std::vector<std::pair<std::string, std::string>> sans;
  for (const auto& s : rec->sans()) sans.emplace_back(s.type(), s.value());
  EXPECT_EQ(sans, (std::vector<std::pair<std::string, std::string>>{
                      {"dns", "a.example"},
                      {"dns", "b.example"},
                      {"email", "ops@example.com"},
                      {"ip", "10.0.0.1"},
                      {"ip", "2001:db8::1"},
                      {"uri", "spiffe://example/svc"}}));
  // A null certificate gives an empty result instead of a crash, so callers can test the returned
  // value.
  EXPECT_FALSE(x509ToCertificate(nullptr, nullptr, nullptr));
}

// The recorded protection is what was really achieved, not what was asked for.
// HARDWARE_ATTESTED_WITH_FALLBACK becomes HARDWARE_ATTESTED with an attester that can attest keys,
// and NONE with a plain one. Without an attester even a plain HARDWARE request is recorded as
// NONE, while an unspecified request stays unspecified.
TEST(X509ToCertificate, Protection) {
  auto cert = MakeCert({});
  PlainAttester plain;
  DeviceTestAttester device;
  struct Case {
    // An absent value means that no key info is passed at all, which differs from key info whose
    // protection is unspecified: the first gives NONE, the second KEY_PROTECTION_UNSPECIFIED.
    std::optional<::corvane::KeyProtection> given;
    const attester::Attester* att;
    ::corvane::KeyProtection want;
  } cases[] = {
      {::corvane::HARDWARE_ATTESTED_WITH_FALLBACK, &device, ::corvane::HARDWARE_ATTESTED},
      {::corvane::HARDWARE_ATTESTED_WITH_FALLBACK, &plain, ::corvane::NONE},
      {::corvane::HARDWARE_WITH_FALLBACK, &device, ::corvane::HARDWARE},
      {::corvane::HARDWARE, &device, ::corvane::HARDWARE},
      {::corvane::KEY_PROTECTION_UNSPECIFIED, &device, ::corvane::KEY_PROTECTION_UNSPECIFIED},
      {std::nullopt, &device, ::corvane::NONE},
      {::corvane::HARDWARE, nullptr, ::corvane::NONE},
  };
  for (const auto& c : cases) {
    ::corvane::KeyInfo ki;
    if (c.given) ki.set_protection(*c.given);
    // Passes a null pointer for the absent case; the empty ki built above would otherwise read as
    // unspecified.
    auto rec = x509ToCertificate(&cert, c.given ? &ki : nullptr, c.att);
    EXPECT_EQ(rec->key_info().protection(), c.want)
        << (c.given ? ::corvane::KeyProtection_Name(*c.given) : "none");
  }
}

// ---------------------------------------------------------------------------
// Agents with scripted managers.

using FakeReloader = testing::AnsweringReloader<>;

// A management-service client that records its pushes.
class RecordingClient final : public client::Client {
 public:
  base::Result<::corvane::DeviceData> GetDeviceData(const base::Context&) override {
    return ::corvane::DeviceData();
  }
  // Success is returned for each push, which is what lets the agent move its last check-in. The
  // lock covers pushes made from other threads; the tests read the list without it, but only after
  // initialize has returned.
  base::Error PushStatus(const base::Context&, const ::corvane::PushStatusRequest& req) override {
    std::lock_guard l(mu);
    pushes.push_back(req);
    return {};
  }
  // Configuration reaches the agent through the context in these tests, so both ways of fetching
  // it from the service answer with an error.
  base::Result<::corvane::Configuration> GetConfiguration(const base::Context&) override {
    return base::New("not here");
  }
  base::Result<std::shared_ptr<client::ConfigurationChannel>> GetConfigurationCh(
      const base::Context&, base::Duration, std::vector<client::ErrorCallback>) override {
    return base::New("not here");
  }
  base::Error PushHealth(const base::Context&, const ::corvane::PushHealthRequest&) override {
    return {};
  }
  base::Error Login(const base::Context&, const std::string&, const ::corvane::Registration*,
                    base::Time) override {
    return {};
  }
  base::Error Ping(const base::Context&) override { return {}; }
  base::Error Register(const base::Context&, const std::string&, const ::corvane::Registration&,
                       base::Time) override {
    return {};
  }
  std::mutex mu;
  std::vector<::corvane::PushStatusRequest> pushes;
};

// Stores events from all three severities in one list. The severity itself is dropped, so tests
// tell events apart by id and text.
class RecordingWriter final : public osevent::Writer {
 public:
  base::Error Close() override { return {}; }
  void Error(osevent::ID id, std::string_view text) override { Add(id, text); }
  void Info(osevent::ID id, std::string_view text) override { Add(id, text); }
  void Warning(osevent::ID id, std::string_view text) override { Add(id, text); }
  // Empties the list while returning it, under the lock, so an event is handed out once and a
  // later call sees just what came after.
  std::vector<std::pair<osevent::ID, std::string>> Take() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }

 private:
  void Add(osevent::ID id, std::string_view text) {
    std::lock_guard l(mu);
    events.emplace_back(id, std::string(text));
  }
  std::mutex mu;
  std::vector<std::pair<osevent::ID, std::string>> events;
};

// Steers the scripted managers and counts what the agent does with them. The sets and maps are
// keyed by endpoint id. The counters and the failure sets are used under mu during a signing, but
// the stale and reused sets are read after mu is released, so a test must change them only between
// passes.
struct Script {
  // These shape the outcome of a signing. stale serves a certificate that is still valid,
  // staleExpired one that has run out, reused marks the certificate as kept, and noIdentity makes
  // the signing fail for want of an identity.
  std::set<std::string> stale, staleExpired, reused, noIdentity;
  // Served stale because the agent had no identity to sign with.
  std::set<std::string> staleNoIdentity;
  std::mutex mu;
  // Counted before the scripted failures are checked, so an attempt that fails is counted too.
  // signs counts calls of a manager's sign function, renews calls of its renew function.
  std::map<std::string, int> built, signs, renews;
  // failSign and failBuild return errors. noSigner lets the signing succeed but leaves the manager
  // without a key, which is how a test gets an initialised endpoint that cannot serve.
  std::set<std::string> failSign, failBuild, noSigner;
  std::function<void(const std::string&)> onSign;  // may block
  // Per signing: "machine" or "user" (a manager with a folder of a user's
  // session), and whether the context carried an SSH agent.
  std::vector<std::string> sshAgents;
};

// An SSH agent that takes everything and holds nothing.
class NullSSHAgent final : public endpoint::SSHAgent {
 public:
  base::Error AddCertificate(const base::Context&, const sshutil::SSHCertificate&,
                             std::shared_ptr<keys::Signer>, const std::string&) override {
    return {};
  }
  base::Error Remove(const sshutil::PublicKey&) override { return {}; }
  base::Error Remove(const sshutil::SSHCertificate&) override { return {}; }
  base::Result<bool> Holds(const sshutil::SSHCertificate&) override { return true; }
};

// Reports success for each call and keeps nothing. The tests only ask whether such an agent is
// present in the signing context.
class NullVPNKeyAgent final : public endpoint::VPNKeyAgent {
 public:
  base::Result<bool> AddKey(const base::Context&, const ::corvane::Endpoint&,
                            const x509::Certificate&, std::shared_ptr<keys::Signer>) override {
    return true;
  }
  base::Error RemoveKey(const keys::PublicKey&) override { return {}; }
  base::Result<bool> HoldsKey(const keys::PublicKey&) override { return true; }
};

// Whose session a signing was ("machine" or "user") and which of root's
// SSH agents its context carried.
std::string AgentsSeen(const endpoint::Manager& m, const base::Context& ctx) {
  // A manager with an empty defaultPath belongs to the machine. A root signing with both agents in
  // its context reads "machine ssh vpn", and a user's signing with neither reads "user - -".
  return std::string(m.defaultPath.empty() ? "machine" : "user") +
         (endpoint::SSHAgentFromContext(ctx) ? " ssh" : " -") +
         (endpoint::VPNKeyAgentFromContext(ctx) ? " vpn" : " -");
}

// Each test gets its own instance, so directory, agent, script and counters start fresh. The
// lambdas installed by SetUp capture the fixture and read its members at call time, which lets a
// test change an error or a script entry between two passes without installing anything again.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    statePath = dir.path() / "state.json";
    att = std::make_shared<DeviceTestAttester>();
    a = New("urn:ek:sha256:test", att, nullptr, statePath.string(), nullptr, log.logger,
            broadcaster, nullptr, std::make_shared<FakeReloader>(), events);
    // An empty bootstrapErr means that the bootstrap succeeded.
    a->SetAuthorityBootstrap([this](const base::Context&, const auto&) { return bootstrapErr; });
    a->SetIdentityObtainer([this](const base::Context&, bool) -> base::Result<std::vector<x509::Certificate>> {
      // Counted before the error check, so a failed attempt counts as a call as well.
      ++identityCalls;
      if (identityErr) return identityErr;
      return std::vector<x509::Certificate>{MakeCert({.cn = "urn:ek:sha256:test"})};
    });
    // Stands in for building a real manager: it gives a bare manager that holds just the endpoint,
    // plus sign and renew functions that make certificates locally. No authority is contacted.
    a->SetManagerFactory([this](const base::Context&, const ::corvane::Endpoint& ep,
                                const ::corvane::CertificateAuthority*,
                                const ::corvane::CertificateAuthority*, auto, auto, auto,
                                auto) -> base::Result<EndpointManager> {
      {
        std::lock_guard l(script.mu);
        // The count comes before the failure check, so built tells how often a build was
        // attempted, not how often it worked.
        script.built[ep.id()]++;
        if (script.failBuild.contains(ep.id())) return base::New("cannot build");
      }
      auto m = std::make_shared<endpoint::Manager>();
      m->endpoint = ep;
      EndpointManager em;
      em.manager = m;
      // Makes the sign and the renew function from one body; the flag decides only which counter
      // goes up. The closure holds the manager by shared pointer, so the manager stays alive as
      // long as the function does.
      auto sign = [this, m](bool renew) {
        return [this, m, renew](const base::Context& ctx, const endpoint::Chain&,
                                std::shared_ptr<keys::Signer>) -> base::Result<endpoint::LifetimeInfo> {
          const std::string id = m->GetId();
          std::function<void(const std::string&)> hook;
          {
            std::lock_guard l(script.mu);
            // Recorded ahead of the failure checks, so failed signings appear in the list too. The
            // entries are in signing order, which AUsersSessionSignsWithoutRootsSSHAgent compares
            // exactly.
            script.sshAgents.push_back(AgentsSeen(*m, ctx));
            (renew ? script.renews : script.signs)[id]++;
            if (script.failSign.contains(id)) return base::New("CA said no");
            // Wrapped with %w so that the agent can still recognise ErrIdentityNotYetAvailable
            // inside the message. MissingIdentityIsAWarning expects this cause to be logged as
            // WARN where other failures are logged as ERROR.
            if (script.noIdentity.contains(id))
              return base::Errorf("signing: %w", ErrIdentityNotYetAvailable);
            // The key is set on the manager itself, which is where the agent finds a usable
            // signer. An id in noSigner skips this, so the endpoint gets a certificate but does
            // not count as servable.
            if (!script.noSigner.contains(id)) m->signer = *keyutil::GenerateSigner("EC", "P-256", 0);
            // Copied under the lock and called after it is released. A hook that blocks would
            // otherwise hold mu and stall other signings, and the copy stays valid when a test
            // clears onSign while the hook is still running.
            hook = script.onSign;
          }
          if (hook) hook(id);
          // For endpoints that lack an identity the id itself picks the validity: "waiting" gets a
          // certificate that is still good, "waiting-expired" one that has run out.
          const bool expired = script.staleExpired.contains(id) ||
                               (script.staleNoIdentity.contains(id) && id.ends_with("expired"));
          // Seconds 1000000 to 2000000 fall in January 1970, so this certificate has expired
          // whatever the clock says.
          auto cert = expired ? MakeCert({.cn = m->GetName(),
                                          .notBefore = x509::Time::FromUnix(1000000),
                                          .notAfter = x509::Time::FromUnix(2000000)})
                              : MakeCert({.cn = m->GetName()});
          endpoint::LifetimeInfo info;
          const bool noIdentity = script.staleNoIdentity.contains(id);
          // Stale means that the signing did not yield a new certificate and an older one is
          // served instead. An expired certificate and a missing identity both imply it, so a test
          // need not list the id in stale as well.
          info.Stale = expired || noIdentity || script.stale.contains(id);
          // A missing identity takes precedence over the network error and is wrapped, so the
          // agent can word its event after the cause. Without staleness the cause stays empty.
          info.StaleCause = noIdentity ? base::Errorf("token: %w", ErrIdentityNotYetAvailable)
                            : info.Stale ? base::New("dial tcp: connection refused")
                                         : base::Error();
          info.Reused = script.reused.contains(id);
          info.Service = m;
          info.Type = m->endpoint.certificate_info().type();
          info.SerialNumber = cert.SerialNumber;
          info.NotBefore = cert.NotBefore;
          info.NotAfter = cert.NotAfter;
          info.X509Certificate = cert;
          return info;
        };
      };
      em.sign = sign(false);
      em.renew = sign(true);
      return em;
    });
  }

  ::corvane::Endpoint* AddEndpoint(const std::string& id,
                                   ::corvane::KeyProtection p = ::corvane::NONE) {
    // Returns a pointer into cfg, so tests can adjust the endpoint afterwards. Such a change takes
    // effect with the next Ctx call. Names are "name-" plus the id, which the log and event checks
    // rely on.
    auto* ep = cfg.add_endpoints();
    ep->set_id(id);
    ep->set_name("name-" + id);
    // Must match the id that BaseConfig gives its authority; an endpoint whose authority is not in
    // the configuration is recorded as failed and never built.
    ep->set_authority_id("ca1");
    ep->mutable_certificate_info()->set_type(::corvane::X509);
    ep->mutable_key_info()->set_protection(p);
    return ep;
  }
  void BaseConfig() {
    cfg.set_host_id("host-1");
    cfg.mutable_agent()->set_id("agent-1");
    auto* ca = cfg.add_certificate_authorities();
    ca->set_id("ca1");
    // The .invalid domain is reserved and does not resolve, so a test cannot reach an actual
    // authority by accident.
    ca->set_url("https://ca.invalid");
  }
  // Takes a copy of cfg as it is now. A test that edits cfg has to call this again, since a
  // context made earlier keeps the old configuration. The client is attached only when a test has
  // set recording; without it a pass has nowhere to push.
  base::Context Ctx() {
    auto c = config::NewContext(base::Background(), std::make_shared<::corvane::Configuration>(cfg));
    if (recording) c = client::NewContext(c, recording);
    return c;
  }
  // Renders one session's entries as short strings: the id when the entry holds a manager, "!"
  // plus the id when only the endpoint is held because it could not be built, and "-" when neither
  // is held, as for disabled endpoints or a stopped runner.
  std::vector<std::string> IDs(const std::string& session) {
    std::vector<std::string> out;
    auto table = a->snapshotValidities();
    // The table is a private snapshot, so indexing an unknown session just gives an empty list
    // here and adds nothing to the agent.
    for (const auto& v : table[session])
      out.push_back(v.Service ? v.Service->GetId() : v.Endpoint ? "!" + v.Endpoint->id() : "-");
    return out;
  }

  // Declared first and therefore destroyed last, so the directory is still there while the agent
  // is being torn down.
  TempDir dir;
  fs::path statePath;
  // Must stay ahead of broadcaster, whose initializer already uses the logger; members are
  // initialised in declaration order.
  CapturedLog log;
  std::shared_ptr<DeviceTestAttester> att;
  AgentPtr a;
  ::corvane::Configuration cfg;
  // Empty means success. Tests assign these between passes to make a step fail or recover.
  base::Error bootstrapErr, identityErr;
  // Atomic because IdentityIsObtainedOnceByRacingCallers has several threads asking for the
  // identity.
  std::atomic<int> identityCalls{0};
  Script script;
  std::shared_ptr<RecordingClient> recording;
  std::shared_ptr<RecordingWriter> events = std::make_shared<RecordingWriter>();
  // No listener unless a test adds one.
  std::shared_ptr<broadcast::Broadcaster> broadcaster =
      std::make_shared<broadcast::Broadcaster>(log.logger, base::Background());
};

// With no configuration there is no endpoint to wait for, so the gate opens at once. The second
// call finds it open and must not log that connections are being held.
TEST_F(AgentTest, GateOpensOnEmptyTableAndOnceOnly) {
  EXPECT_FALSE(a->Configuration());
  a->markReadyIfServable(base::Background());
  EXPECT_TRUE(a->IsReady());
  a->markReadyIfServable(base::Background());
  EXPECT_TRUE(log.WithMessage("holding PKCS#11 connections: no configured endpoint has a usable key yet")
                  .empty());
}

TEST_F(AgentTest, GateStaysShutWithoutSigners) {
  BaseConfig();
  AddEndpoint("e1");
  AddEndpoint("e2");
  // The signings succeed but leave no key behind, so the table holds two endpoints of which none
  // can serve. Both calls below keep the gate shut and each logs a warning that gives the number
  // of endpoints.
  script.noSigner = {"e1", "e2"};
  ASSERT_FALSE(a->initialize(Ctx()));
  a->markReadyIfServable(base::Background());
  a->markReadyIfServable(base::Background());
  EXPECT_FALSE(a->IsReady());
  auto warnings =
      log.WithMessage("holding PKCS#11 connections: no configured endpoint has a usable key yet");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["endpoints"], 2);
  // With a usable key the gate opens, and stays open.
  script.noSigner.clear();
  ASSERT_FALSE(a->initialize(Ctx()));
  a->markReadyIfServable(base::Background());
  EXPECT_TRUE(a->IsReady());
}

TEST_F(AgentTest, PassSplitsSessionsByProtection) {
  BaseConfig();
  AddEndpoint("soft");
  AddEndpoint("att", ::corvane::HARDWARE_ATTESTED);
  // Copies the first endpoint and removes its key info, to show that an endpoint that says nothing
  // about protection goes to root's session along with the software keys. Only the attested one
  // goes to the device session.
  cfg.add_endpoints()->CopyFrom(cfg.endpoints(0));
  cfg.mutable_endpoints(2)->set_id("nokey");
  cfg.mutable_endpoints(2)->clear_key_info();
  ASSERT_FALSE(a->initialize(Ctx()));
  EXPECT_EQ(IDs(kDeviceReloader), std::vector<std::string>{"att"});
  EXPECT_EQ(IDs(kRootReloader), (std::vector<std::string>{"soft", "nokey"}));
  EXPECT_TRUE(a->Configuration());
  EXPECT_TRUE(a->initialized());
  EXPECT_TRUE(a->HasIdentity());
  // The lookups differ in how they treat letter case. GetEndpoint finds "soft" under "SOFT", while
  // IsEndpointReady, GetEndpointByName and GetSigner need the exact spelling.
  EXPECT_TRUE(a->IsEndpointReady("soft"));
  EXPECT_FALSE(a->IsEndpointReady("SOFT"));
  EXPECT_TRUE(a->GetEndpoint("SOFT"));
  EXPECT_TRUE(a->GetEndpointByName("name-att"));
  EXPECT_FALSE(a->GetEndpointByName("NAME-ATT"));
  EXPECT_TRUE(a->GetSigner("att"));
  EXPECT_FALSE(a->GetSigner("ATT"));
  EXPECT_TRUE(a->GetX509Certificate("soft").leaf);
}

TEST_F(AgentTest, FailuresAndStoppedRunner) {
  BaseConfig();
  AddEndpoint("ok");
  AddEndpoint("signfail");
  AddEndpoint("buildfail");
  // Fails before any manager is built, since "missing" matches no configured authority. The
  // resulting status reason names both the authority and the endpoint.
  AddEndpoint("noca")->set_authority_id("missing");
  script.failSign = {"signfail"};
  script.failBuild = {"buildfail"};
  recording = std::make_shared<RecordingClient>();
  ASSERT_FALSE(a->initialize(Ctx()));
  // One failing endpoint does not stop the others, and the table keeps configuration order. A
  // failed signing still leaves a manager in its entry, while a failed build or a missing
  // authority leaves just the endpoint.
  EXPECT_EQ(IDs(kRootReloader),
            (std::vector<std::string>{"ok", "signfail", "!buildfail", "!noca"}));
  // Failures first in the order they arose, then the reloads.
  ASSERT_EQ(recording->pushes.size(), 2u);  // the identity, then the pass
  const auto& push = recording->pushes.back();
  EXPECT_EQ(push.host_id(), "host-1");
  EXPECT_EQ(push.agent_status().id(), "agent-1");
  // The push has a different order from the table: signfail, buildfail and noca come first
  // although "ok" leads the configuration.
  ASSERT_EQ(push.endpoint_statuses_size(), 4);
  EXPECT_EQ(push.endpoint_statuses(0).id(), "signfail");
  EXPECT_EQ(push.endpoint_statuses(0).status(), ::corvane::ERROR);
  EXPECT_EQ(push.endpoint_statuses(1).id(), "buildfail");
  EXPECT_EQ(push.endpoint_statuses(2).reason(),
            "authority \"missing\" for endpoint \"name-noca\" not found in configuration");
  EXPECT_EQ(push.endpoint_statuses(3).id(), "ok");
  EXPECT_EQ(push.endpoint_statuses(3).status(), ::corvane::OK);
  // The last check-in moved after the successful push.
  auto last = a->GetLastCheckIn();
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(*last);
  // Failed endpoints are not in the status lists and are not found.
  auto statuses = a->GetEndpointStatuses();
  ASSERT_TRUE(statuses.ok());
  EXPECT_EQ(statuses->size(), 2u);  // ok and signfail hold managers
  EXPECT_TRUE(base::Is(a->GetEndpointStatus("buildfail").error(), ErrEndpointNotFound));

  // A stopped runner: type-only entries, nothing built, no manager kept.
  ASSERT_FALSE(a->StopRunner());
  // Cleared so that an empty map after the next pass proves that the factory was not called at
  // all.
  script.built.clear();
  ASSERT_FALSE(a->initialize(Ctx()));
  EXPECT_TRUE(script.built.empty());
  EXPECT_EQ(IDs(kRootReloader), (std::vector<std::string>{"-", "-", "-", "-"}));
  EXPECT_EQ(log.WithMessage("skipping certificate issuance").size(), 4u);
  a->markReadyIfServable(base::Background());
  EXPECT_TRUE(a->IsReady());  // nothing enabled counts as servable
}

TEST_F(AgentTest, DisableAndEnable) {
  BaseConfig();
  AddEndpoint("Web");
  AddEndpoint("db");
  ASSERT_FALSE(a->initialize(Ctx()));
  // Disabling checks the id against the known endpoints, so a mistyped id is refused instead of
  // being stored.
  EXPECT_TRUE(base::Is(a->DisableEndpoint("nope"), ErrEndpointNotFound));

  // A letter-case variant is stored in the configured spelling.
  ASSERT_FALSE(a->DisableEndpoint("WEB"));
  auto st = a->state();
  EXPECT_EQ(st->DisabledEndpointIDs, std::vector<std::string>{"Web"});
  // Repeats write nothing.
  const auto before = fs::last_write_time(statePath);
  // Both contents and modification time are kept: the time also catches a rewrite that happens to
  // produce the same bytes.
  const auto text = ReadText(statePath);
  ASSERT_FALSE(a->DisableEndpoint("Web"));
  EXPECT_EQ(ReadText(statePath), text);
  EXPECT_EQ(fs::last_write_time(statePath), before);
  ASSERT_FALSE(a->EnableEndpoint(Ctx(), "db"));  // not disabled: nothing written
  EXPECT_EQ(ReadText(statePath), text);

  // After a pass the disabled endpoint holds no manager; it is enabled
  // through the configuration in force, and initialised by the enabling
  // itself, in its place of the session's list, with nothing else signed.
  ASSERT_FALSE(a->initialize(Ctx()));
  EXPECT_FALSE(a->GetLifetimeInfo("Web"));
  EXPECT_FALSE(a->IsEndpointReady("Web"));
  EXPECT_EQ(IDs(kRootReloader), (std::vector<std::string>{"-", "db"}));
  // A copy, not a reference, so the later comparisons are against the counts as they stood before
  // the endpoint was enabled.
  const auto signs = script.signs;
  ASSERT_FALSE(a->EnableEndpoint(Ctx(), "web"));
  st = a->state();
  EXPECT_TRUE(st->DisabledEndpointIDs.empty());
  // An empty list is written as null rather than as [], so anything that reads the state file has
  // to accept null there.
  EXPECT_NE(ReadText(statePath).find("\"disabled_endpoint_ids\":null"), std::string::npos);
  EXPECT_EQ(IDs(kRootReloader), (std::vector<std::string>{"Web", "db"}));
  EXPECT_TRUE(a->IsEndpointReady("Web"));
  // Exactly one more signing for Web and none for db: enabling initialises the one endpoint
  // without running a whole pass.
  EXPECT_EQ(script.signs["Web"], signs.at("Web") + 1);
  EXPECT_EQ(script.signs["db"], signs.at("db"));
  auto status = a->GetEndpointStatus("Web");
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_TRUE(status->is_enabled());
  // Enabled and initialised already: enabling again signs nothing.
  ASSERT_FALSE(a->EnableEndpoint(Ctx(), "Web"));
  EXPECT_EQ(script.signs["Web"], signs.at("Web") + 1);

  // One that cannot be built stays to be initialised: the renewal pass
  // tries again.
  ASSERT_FALSE(a->DisableEndpoint("db"));
  ASSERT_FALSE(a->initialize(Ctx()));
  // Makes the enabling fail halfway. The error is returned and the table shows "!db", yet the
  // state already has db enabled, so the request is not undone by a failed build.
  script.failBuild.insert("db");
  base::Error unbuilt = a->EnableEndpoint(Ctx(), "db");
  ASSERT_TRUE(unbuilt);
  EXPECT_NE(unbuilt.Message().find("cannot build"), std::string::npos) << unbuilt.Message();
  EXPECT_EQ(IDs(kRootReloader), (std::vector<std::string>{"Web", "!db"}));
  EXPECT_TRUE(a->state()->DisabledEndpointIDs.empty());
  script.failBuild.erase("db");

  // Duplicate ids in the file all go on one enable.
  state::State dup;
  // Written straight to the file, since disabling through the agent does not store an id twice.
  // Enabling db must drop both entries and leave Web alone; removing just the first match would
  // keep the endpoint disabled.
  dup.DisabledEndpointIDs = {"db", "Web", "db"};
  ASSERT_FALSE(a->writeState(dup));
  ASSERT_FALSE(a->EnableEndpoint(Ctx(), "db"));
  EXPECT_EQ(a->state()->DisabledEndpointIDs, std::vector<std::string>{"Web"});

  // Runner switches.
  ASSERT_FALSE(a->StartRunner());  // already running: nothing written
  ASSERT_FALSE(a->StopRunner());
  EXPECT_TRUE(*a->IsRunnerStopped());
  ASSERT_FALSE(a->StopRunner());
  ASSERT_FALSE(a->StartRunner());
  EXPECT_FALSE(*a->IsRunnerStopped());
}

TEST_F(AgentTest, MalformedStateIsBackedUpPrivately) {
  {
    // The inner scope closes the stream, so the bytes are on disk before the agent reads the file.
    std::ofstream f(statePath);
    f << "{not json";
  }
  // The mode is set to 0644 on purpose: the check for 0600 below then shows that the backup gets
  // its own mode instead of inheriting the original's.
  ASSERT_EQ(::chmod(statePath.c_str(), 0644), 0);
  auto st = a->state();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // Unreadable JSON is no error for the caller. It gets a default state, and the damaged bytes
  // survive in the .bak file.
  EXPECT_EQ(*st, state::State());
  const auto bak = fs::path(statePath.string() + ".bak");
  EXPECT_EQ(ReadText(bak), "{not json");
  struct stat sb {};
  ASSERT_EQ(::stat(bak.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(log.WithMessage("state file is malformed, resetting state").size(), 1u);
  auto last = a->GetLastCheckIn();
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(*last);
}

// The umask is the whole process's: a backup that narrowed it for a moment
// would give the files and sockets other threads make meanwhile its mode.
// A watcher reads the umask the kernel reports while backups are made over
// and over.
TEST_F(AgentTest, StateBackupLeavesTheProcessUmaskAlone) {
  // Linux reports the umask in /proc/self/status, and reading it there changes nothing, whereas
  // the umask call can only read the value by setting another. A line such as "Umask:" followed by
  // a tab and 0022 is cut after six characters and parsed as octal, giving 18. When the line is
  // absent the result is -1, and the assertion below stops the test.
  auto umaskNow = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
    return -1;
  };
  const int before = umaskNow();
  ASSERT_GE(before, 0);
  std::atomic<bool> done{false};
  // seen starts at the normal value and changes only when a different one is read; reads counts
  // the samples.
  std::atomic<int> seen{before}, reads{0};
  std::thread watcher([&] {
    while (!done) {
      int now = umaskNow();
      ++reads;
      // Stores just deviations. Storing each reading would let the next normal one cover up a
      // brief change.
      if (now != before) seen = now;
    }
  });
  const auto bak = fs::path(statePath.string() + ".bak");
  // Many rounds give the watcher many chances to catch a short change, and the loop ends early
  // once it has.
  for (int i = 0; i < 200 && seen == before; ++i) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before state() reads it. The counter makes each text different, so the check below
    // proves that the backup was made anew in this round.
    std::ofstream(statePath, std::ios::trunc) << "{not json " << i;
    ASSERT_TRUE(a->state().ok());
    ASSERT_EQ(ReadText(bak), "{not json " + std::to_string(i));
  }
  done = true;
  watcher.join();
  // Without a single reading the umask comparison would pass without having tested anything.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(seen.load(), before) << "the umask was " << std::oct << seen.load() << " for a while";
  struct stat sb {};
  ASSERT_EQ(::stat(bak.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A state file cut short (a full disk, a copy of half of it) falls back to
// the last good copy that every save writes beside it; only when that is
// damaged too is the state reset.
TEST_F(AgentTest, MalformedStateFallsBackToTheLastGoodCopy) {
  // Saves a state with recognisable contents, so that a restored state cannot be mistaken for the
  // default one.
  state::State saved;
  saved.DisableEndpoint("e1");
  saved.LastCheckIn = "2026-12-18T07:00:00Z";
  ASSERT_FALSE(a->writeState(saved));
  const auto copy = state::LastGoodPath(statePath);
  EXPECT_EQ(ReadText(copy), state::Encode(saved));
  struct stat sb {};
  ASSERT_EQ(::stat(copy.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  const std::string whole = ReadText(statePath);
  // Half of a JSON object has no closing brace, so it cannot parse. Cutting the main file leaves
  // the copy beside it whole.
  ASSERT_EQ(::truncate(statePath.c_str(), static_cast<off_t>(whole.size() / 2)), 0);
  auto st = a->state();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, saved);
  EXPECT_EQ(ReadText(statePath), whole);  // mended on disk too
  // The damaged half is still kept as .bak, so restoring loses no evidence of what was on disk.
  EXPECT_EQ(ReadText(fs::path(statePath.string() + ".bak")), whole.substr(0, whole.size() / 2));
  EXPECT_EQ(log.WithMessage("state file is malformed, restoring the last good state").size(), 1u);
  EXPECT_TRUE(log.WithMessage("state file is malformed, resetting state").empty());

  // Both damaged: reset, as before.
  ASSERT_EQ(::truncate(statePath.c_str(), 3), 0);
  // Damages the copy as well, so that neither source parses and the reset remains the only way
  // out.
  ASSERT_EQ(::truncate(copy.c_str(), 3), 0);
  st = a->state();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, state::State());
  EXPECT_EQ(log.WithMessage("state file is malformed, resetting state").size(), 1u);
}

TEST_F(AgentTest, ConcurrentStateChangesKeepEachOther) {
  BaseConfig();
  for (int i = 0; i < 8; ++i) AddEndpoint("e" + std::to_string(i));
  ASSERT_FALSE(a->initialize(Ctx()));
  // Each disabling reads the state, adds an id and writes it back. If two of them could overlap,
  // one would overwrite the other's id and fewer than eight would be left.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { EXPECT_FALSE(a->DisableEndpoint("e" + std::to_string(i))); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(a->state()->DisabledEndpointIDs.size(), 8u);
}

TEST_F(AgentTest, ForcedRenewal) {
  BaseConfig();
  auto* ep = AddEndpoint("e1");
  // Sets the endpoint's update time and runs a pass with a new context, since Ctx copies cfg. The
  // checks follow the renew counter: a newer time forces one renewal, compared in whole seconds,
  // so 100.9 is not newer than 100 but 101 is.
  auto pass = [&](int64_t secs, int32_t nanos = 0) {
    ep->mutable_updated_at()->set_seconds(secs);
    ep->mutable_updated_at()->set_nanos(nanos);
    ASSERT_FALSE(a->initialize(Ctx()));
  };
  pass(100);  // first sight: issued, not forced
  EXPECT_EQ(script.renews["e1"], 0);
  pass(100, 900000000);  // a fraction newer: not forced
  EXPECT_EQ(script.renews["e1"], 0);
  pass(101);  // newer: forced once
  EXPECT_EQ(script.renews["e1"], 1);
  pass(101);  // equal: not again
  EXPECT_EQ(script.renews["e1"], 1);
  // A renewal that fails must not use up the request. The attempt at 102 raises the counter to 2
  // and fails; the next pass, with the same time, tries again and reaches 3; the one after that
  // leaves it at 3.
  script.failSign = {"e1"};
  pass(102);  // forced, fails: the timestamp stays
  EXPECT_EQ(script.renews["e1"], 2);
  script.failSign.clear();
  pass(102);  // forced again
  EXPECT_EQ(script.renews["e1"], 3);
  pass(102);
  EXPECT_EQ(script.renews["e1"], 3);
  pass(50);  // older never forces
  EXPECT_EQ(script.renews["e1"], 3);
}

TEST_F(AgentTest, IdentityAndBootstrapBranches) {
  BaseConfig();
  AddEndpoint("e1");
  // Online, failed bootstrap: warned, nothing cached, the pass goes on
  // with the roots on disk (a CA that is down is no reason to stop).
  bootstrapErr = base::New("CA unreachable");
  ASSERT_FALSE(a->initialize(Ctx()));
  // The cache file sits in the state file's directory, as CacheFileFor derives it. Its absence
  // shows that a configuration is not cached when its authorities could not be bootstrapped.
  EXPECT_FALSE(fs::exists(dir.path() / "configuration.json"));
  EXPECT_EQ(log.WithMessage("could not bootstrap every certificate authority; continuing with the "
                            "roots already on disk")
                .size(),
            1u);
  EXPECT_EQ(identityCalls, 1);
  EXPECT_EQ(IDs(kRootReloader), std::vector<std::string>{"e1"});
  // Offline: warned, not cached, the pass goes on.
  a->setOffline(true);
  ASSERT_FALSE(a->initialize(Ctx()));
  EXPECT_EQ(log.WithMessage("could not bootstrap every certificate authority while offline; "
                            "continuing with the roots already on disk")
                .size(),
            1u);
  EXPECT_FALSE(fs::exists(dir.path() / "configuration.json"));
  // No attempt to write the cache was made either: a failed attempt would have left this message.
  EXPECT_TRUE(log.WithMessage("failed caching configuration").empty());
  EXPECT_EQ(IDs(kRootReloader), std::vector<std::string>{"e1"});
  // A good bootstrap writes the cache.
  bootstrapErr = {};
  a->setOffline(false);
  ASSERT_FALSE(a->initialize(Ctx()));
  // The cache is written only after a good bootstrap (this configuration
  // is too thin for the cache's validation, which refuses it).
  EXPECT_EQ(log.WithMessage("failed caching configuration").size() +
                log.WithMessage("cached configuration").size(),
            1u);
  EXPECT_EQ(identityCalls, 1);  // the chain is still good
}

// A failed identity step, online or offline, never ends the pass: the
// endpoints are initialised with what is on disk, and the ERROR report
// stands until an identity is had.
TEST_F(AgentTest, IdentityFailureGoesOnWithTheEndpoints) {
  BaseConfig();
  AddEndpoint("e1");
  identityErr = base::New("no identity for you");
  recording = std::make_shared<RecordingClient>();
  // Both rounds run on one agent, so counts add up: e1 is built once after the first pass and
  // twice after the second.
  for (bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    a->setOffline(offline);
    const size_t before = recording->pushes.size();
    ASSERT_FALSE(a->initialize(Ctx()));
    EXPECT_EQ(script.built["e1"], offline ? 2 : 1);
    EXPECT_FALSE(a->HasIdentity());
    // The identity's ERROR report, then the pass's push, which leaves it
    // standing.
    ASSERT_EQ(recording->pushes.size(), before + 2);
    EXPECT_EQ(recording->pushes[before].agent_status().status(), ::corvane::ERROR);
    EXPECT_EQ(recording->pushes[before].agent_status().reason(), "no identity for you");
    // The pass's own push carries no agent status, so it does not replace the ERROR report sent
    // just before it.
    EXPECT_FALSE(recording->pushes[before + 1].has_agent_status());
    EXPECT_EQ(a->GetAgentCertificateStatusReport().status(), ::corvane::ERROR);
  }
  // Once the identity is had, the pass reports it OK.
  identityErr = {};
  ASSERT_FALSE(a->initialize(Ctx()));
  // Three passes with two pushes each. Index 5 is thus the last push of the pass that succeeded.
  ASSERT_EQ(recording->pushes.size(), 6u);
  EXPECT_EQ(recording->pushes[5].agent_status().status(), ::corvane::OK);
  EXPECT_FALSE(recording->pushes[5].agent_status().certificate().serial_number().empty());
  EXPECT_EQ(a->GetAgentCertificateStatusReport().status(), ::corvane::OK);
}

TEST_F(AgentTest, PushWithoutClientKeepsReports) {
  BaseConfig();
  AddEndpoint("e1");
  // recording is unset, so the context has no client. The pass still succeeds and its reports are
  // kept in the agent, where the status calls below find them.
  ASSERT_FALSE(a->initialize(Ctx()));
  auto r = a->GetAgentCertificateStatusReport();
  EXPECT_EQ(r.id(), "agent-1");
  EXPECT_EQ(r.status(), ::corvane::OK);
  EXPECT_FALSE(r.certificate().serial_number().empty());
  auto last = a->GetLastCheckIn();
  // Only a successful push moves the last check-in, so without a client it stays unset.
  EXPECT_FALSE(*last);
  EXPECT_TRUE(base::Is(a->GetDeviceData(base::Background()).error(), ErrClientNotAvailable));
  auto status = a->GetEndpointStatus("e1");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->is_enabled());
  EXPECT_EQ(status->last_status_report().status(), ::corvane::OK);
  EXPECT_EQ(status->certificate().common_name(), "name-e1");
  auto agentStatus = a->GetAgentStatus();
  ASSERT_TRUE(agentStatus.ok());
  EXPECT_TRUE(agentStatus->is_running());
  EXPECT_EQ(agentStatus->device_status().certificate().key_info().protection(),
            ::corvane::HARDWARE_ATTESTED);
}

TEST_F(AgentTest, StatusAnswersWhileAPassHoldsAManager) {
  BaseConfig();
  AddEndpoint("e1");
  AddEndpoint("slow");
  ASSERT_FALSE(a->initialize(Ctx()));
  // Two signals pin the order of events: entered tells the test that the pass is inside a signing,
  // and release lets that signing go on.
  std::promise<void> entered, release;
  // Shared because std::function needs a callable that can be copied, and a plain future cannot
  // be.
  auto releaseF = release.get_future().share();
  script.onSign = [&, releaseF](const std::string& id) {
    // Only one endpoint blocks. A promise can be set just once, so signalling for both endpoints
    // would throw.
    if (id != "slow") return;
    entered.set_value();
    releaseF.wait();
  };
  auto pass = std::async(std::launch::async, [&] { return a->initialize(Ctx()); });
  entered.get_future().wait();
  // The pass sits inside a manager: the views must not wait for it.
  auto quick = std::async(std::launch::async, [&] {
    EXPECT_TRUE(a->GetEndpointStatuses().ok());
    EXPECT_TRUE(a->GetAgentStatus().ok());
    EXPECT_TRUE(a->HasIdentity());
    (void)a->GetSigner("e1");
  });
  // A status call that waited for the pass would never finish, as the pass is released only
  // further down; the time limit turns that into a failed check. EXPECT lets the test go on to the
  // release, which the async futures need because their destructors wait for the tasks.
  EXPECT_EQ(quick.wait_for(seconds(30)), std::future_status::ready);
  // The signing in progress runs its own copy of the hook, so clearing this one does not disturb
  // it.
  script.onSign = nullptr;
  release.set_value();
  EXPECT_FALSE(pass.get());
}

TEST_F(AgentTest, WorkloadSignHooks) {
  BaseConfig();
  AddEndpoint("good");
  AddEndpoint("bad");
  AddEndpoint("off");
  script.failSign = {"bad"};
  const auto out = dir.path() / "hooks.txt";
  // Gives a workload before, after and on-error commands that append their name to one file, so
  // the file shows which hooks ran and how often.
  auto addWorkload = [&](const std::string& name, std::vector<std::string> members) {
    auto* mw = cfg.add_workloads();
    mw->mutable_workload()->set_id("w-" + name);
    mw->mutable_workload()->set_name(name);
    auto* h = mw->mutable_workload()->mutable_hooks()->mutable_sign();
    h->set_shell("/bin/sh");
    h->add_before("echo " + name + "-before >> " + out.string());
    h->add_after("echo " + name + "-after >> " + out.string());
    h->add_on_error("echo " + name + "-error >> " + out.string());
    for (const auto& m : members) mw->add_managed_workload_endpoints()->set_managed_endpoint_id(m);
  };
  addWorkload("mixed", {"good", "bad"});
  addWorkload("fine", {"good"});
  addWorkload("disabled", {"off"});
  ASSERT_FALSE(a->initialize(Ctx()));
  ASSERT_FALSE(a->DisableEndpoint("off"));
  // Drops what the first pass wrote. That pass had to come first, with "off" still enabled,
  // because an endpoint must be known before it can be disabled.
  fs::remove(out);
  ASSERT_FALSE(a->initialize(Ctx()));
  // The on-error commands run on a task of their own; wait for them.
  for (int i = 0; i < 300 && ReadText(out).find("mixed-error") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto text = ReadText(out);
  // Each session (root and the device runtime) runs the hooks once.
  auto count = [&](const std::string& s) {
    // Counts occurrences by searching again from one character past each match.
    size_t n = 0;
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
    return n;
  };
  // The after commands run for "mixed" even though one of its members failed; the on-error
  // commands come in addition to them, not in their place.
  EXPECT_EQ(count("mixed-before"), 2u);
  EXPECT_EQ(count("mixed-after"), 2u);
  EXPECT_EQ(count("fine-after"), 2u);
  EXPECT_EQ(count("fine-error"), 0u);
  // Bounded only from below, because the on-error commands run on their own task and may not all
  // have written by the time the file is read.
  EXPECT_GE(count("mixed-error"), 1u);
  // The trailing dash covers the before, after and error lines at once: a workload whose only
  // endpoint is disabled runs no hooks.
  EXPECT_EQ(count("disabled-"), 0u);
}

// A pass waits for the gate only as long as its context lasts, and the
// tick's try does not wait at all.
TEST_F(AgentTest, GateWaitEndsWithTheContext) {
  // On success the result holds a function that ends the pass, and the gate stays taken until it
  // is called.
  auto held = a->beginReconcile(base::Background(), "renew-endpoint");
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(a->tryBeginReconcile(base::Background(), "renewal"));

  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto waited = a->beginReconcile(ctx, "initialization");
  cancel();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(base::Is(waited.error(), base::DeadlineExceeded)) << waited.error().Message();
  // The limit is far above the 200 ms timeout, to tolerate a slow machine while still catching a
  // wait that ignores its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A waiter that outlives the pass enters once it ends.
  std::thread later([&] {
    auto entered = a->beginReconcile(base::Background(), "login");
    ASSERT_TRUE(entered.ok());
    (*entered)();
  });
  // Gives the thread time to start waiting. Should it start later, it finds the gate free and
  // enters at once, so the outcome does not depend on the sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*held)();
  later.join();
  // The gate can be taken again after the waiter has left it, which shows that the timed-out
  // attempt did not keep a claim on it.
  auto tried = a->tryBeginReconcile(base::Background(), "renewal");
  ASSERT_TRUE(tried);
  (*tried)();
}

TEST_F(AgentTest, GateRecordsAndReachability) {
  auto end = a->beginReconcile(base::Background(), "renew-endpoint",
                               {slog::String("endpointID", "e1")});
  ASSERT_TRUE(end.ok());
  (*end)();
  auto started = log.WithMessage("reconcile pass started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["pass"], "renew-endpoint");
  EXPECT_EQ(started[0]["endpointID"], "e1");
  EXPECT_EQ(log.WithMessage("reconcile pass finished").size(), 1u);
  // The gate was free, so the message about waiting must not appear; it would suggest contention
  // where there was none.
  EXPECT_TRUE(log.WithMessage("waited for another reconcile pass to finish").empty());

  a->noteConfigurationPoll(base::Background(), base::New("unreachable"));
  // A repeated failure keeps the agent offline without logging again; messages mark changes of
  // state only.
  a->noteConfigurationPoll(base::Background(), base::New("unreachable"));
  EXPECT_TRUE(a->offline());
  a->noteConfigurationPoll(base::Background(), {});
  // A cancelled poll and a login that cannot succeed do not show that the service is unreachable,
  // so neither puts the agent back offline.
  a->noteConfigurationPoll(base::Background(), base::Canceled);
  a->noteConfigurationPoll(base::Background(), ErrLoginCannotSucceed);
  EXPECT_FALSE(a->offline());
  EXPECT_EQ(log.WithMessage("the control plane is unreachable; serving what is already held until "
                            "it answers")
                .size(),
            1u);
  EXPECT_EQ(log.WithMessage("the control plane answered again").size(), 1u);
}

TEST_F(AgentTest, EndpointEvents) {
  BaseConfig();
  AddEndpoint("new");
  AddEndpoint("kept");
  AddEndpoint("stale");
  AddEndpoint("gone");
  AddEndpoint("failing");
  AddEndpoint("waiting");
  AddEndpoint("waiting-expired");
  script.reused = {"kept"};
  script.stale = {"stale"};
  script.staleExpired = {"gone"};
  script.failSign = {"failing"};
  script.staleNoIdentity = {"waiting", "waiting-expired"};
  ASSERT_FALSE(a->initialize(Ctx()));
  std::map<std::string, std::pair<osevent::ID, std::string>> byName;
  // Longer names have to come before their prefixes, because the loop takes the first match and
  // "name-waiting" is also found in "name-waiting-expired".
  const char* names[] = {"new", "kept", "stale", "gone", "failing", "waiting-expired", "waiting"};
  for (auto& [id, text] : events->Take())
    for (const char* n : names)
      if (text.find(std::string("name-") + n) != std::string::npos &&
          (id == osevent::ID::CertificateIssued || id == osevent::ID::CertificateIssueFailed)) {
        byName[n] = {id, text};
        break;  // "waiting" is a prefix of "waiting-expired"
      }
  EXPECT_EQ(byName["new"].first, osevent::ID::CertificateIssued);
  // Keeping a certificate that is still good is not an issuance, so it leaves no event. The log
  // below still records it, with certificateReused set.
  EXPECT_FALSE(byName.contains("kept"));
  EXPECT_EQ(byName["stale"].first, osevent::ID::CertificateIssueFailed);
  EXPECT_NE(byName["stale"].second.find("which is still valid"), std::string::npos)
      << byName["stale"].second;
  EXPECT_EQ(byName["gone"].first, osevent::ID::CertificateIssueFailed);
  EXPECT_NE(byName["gone"].second.find("which has expired"), std::string::npos)
      << byName["gone"].second;
  EXPECT_NE(byName["failing"].second.find("CA said no"), std::string::npos);
  // Without an identity the event says so, and words the validity as it is.
  EXPECT_EQ(byName["waiting"].first, osevent::ID::CertificateIssueFailed);
  EXPECT_NE(byName["waiting"].second.find("the agent has no identity certificate yet; serving the "
                                          "certificate already on disk, which is still valid"),
            std::string::npos)
      << byName["waiting"].second;
  EXPECT_EQ(byName["waiting-expired"].first, osevent::ID::CertificateIssueFailed);
  EXPECT_NE(byName["waiting-expired"].second.find(
                "the agent has no identity certificate yet; serving the certificate already on "
                "disk, which has expired"),
            std::string::npos)
      << byName["waiting-expired"].second;
  EXPECT_EQ(byName["stale"].second.find("no identity"), std::string::npos);
  auto inited = log.WithMessage("endpoint initialized");
  // Seven endpoints less the one whose signing failed. Serving a stale certificate counts as
  // initialised, even an expired one.
  ASSERT_EQ(inited.size(), 6u);
  EXPECT_EQ(inited[1]["endpointID"], "kept");
  EXPECT_EQ(inited[1]["certificateReused"], true);
}

TEST_F(AgentTest, MissingIdentityIsAWarning) {
  BaseConfig();
  AddEndpoint("waiting");
  AddEndpoint("broken");
  script.noIdentity = {"waiting"};
  script.failSign = {"broken"};
  ASSERT_FALSE(a->initialize(Ctx()));
  // The records follow configuration order, so index 0 is the endpoint that waits for an identity
  // and index 1 the one that was refused.
  auto failed = log.WithMessage("certificate issuance failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["service"], "name-waiting");
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[1]["level"], "ERROR");
}

TEST_F(AgentTest, UserSessionAndJoinedStatuses) {
  BaseConfig();
  ASSERT_FALSE(endpoint::SetDefaultPath((dir.path() / "certs").string()));
  AddEndpoint("soft");
  AddEndpoint("att", ::corvane::HARDWARE_ATTESTED);
  // No pass has run yet, so the agent has no identity and turns the login away with an error that
  // callers can recognise.
  EXPECT_TRUE(base::Is(a->AddReloader(base::Background(), "alice", std::make_shared<FakeReloader>()),
                       ErrAgentNotReady));
  ASSERT_FALSE(a->initialize(Ctx()));
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", std::make_shared<FakeReloader>()));
  // The attested endpoint is left out: it belongs to the device session, whoever logs in.
  EXPECT_EQ(IDs("alice"), std::vector<std::string>{"soft"});
  auto bySession = a->GetEndpointStatusesBySession();
  ASSERT_TRUE(bySession.ok());
  // The sessions are root, the device runtime and alice.
  EXPECT_EQ(bySession->size(), 3u);
  EXPECT_EQ((*bySession)[kDeviceReloader].at(0).endpoint().id(), "att");
  auto all = a->GetEndpointStatuses();
  ASSERT_TRUE(all.ok());
  int soft = 0;
  for (const auto& s : *all) soft += s.endpoint().id() == "soft";
  EXPECT_EQ(soft, 2);  // served by root and by alice: listed twice
  // The completed certificate information is in the status, not in the
  // manager's record.
  const auto& st = (*bySession)[kRootReloader].at(0);
  // The status shows a certificate file path that the configuration did not give. The next check
  // makes sure that this completion was done on a copy, so the endpoint the agent holds stays as
  // configured.
  EXPECT_FALSE(st.endpoint().certificate_info().crt_file().empty());
  EXPECT_TRUE(a->GetEndpoint("soft")->certificate_info().crt_file().empty());
  a->DeleteReloader("alice");
  EXPECT_FALSE(a->snapshotValidities().contains("alice"));
}

// The built-in SSH agent and the SSH agent for VPN keys are root's: the
// machine's reloaders sign with them, a user's session signs without
// them, at its login and at its renewals, and the user's login pass has
// nothing to take out of them (no warning).
TEST_F(AgentTest, AUsersSessionSignsWithoutRootsSSHAgent) {
  BaseConfig();
  ASSERT_FALSE(endpoint::SetDefaultPath((dir.path() / "certs").string()));
  AddEndpoint("soft");
  // Puts both agents into the one context that root's pass and alice's login share, so any
  // difference between the recorded signings comes from the agent and not from the test.
  const base::Context ctx = endpoint::WithVPNKeyAgent(
      endpoint::WithSSHAgent(Ctx(), std::make_shared<NullSSHAgent>()),
      std::make_shared<NullVPNKeyAgent>());
  ASSERT_FALSE(a->initialize(ctx));
  ASSERT_FALSE(a->AddReloader(ctx, "alice", std::make_shared<FakeReloader>()));
  // Renewals of a single endpoint go through this function instead of the scripted managers, so it
  // has to record what it sees in the same list.
  a->SetEndpointRenewer([this](const base::Context& c, const std::shared_ptr<endpoint::Manager>& m,
                               const endpoint::Chain&, std::shared_ptr<keys::Signer>)
                            -> base::Result<endpoint::LifetimeInfo> {
    {
      std::lock_guard l(script.mu);
      script.sshAgents.push_back(AgentsSeen(*m, c));
    }
    auto cert = MakeCert({.cn = m->GetName()});
    endpoint::LifetimeInfo info;
    info.Service = m;
    info.Type = ::corvane::X509;
    info.NotBefore = cert.NotBefore;
    info.NotAfter = cert.NotAfter;
    info.X509Certificate = cert;
    return info;
  });
  for (const char* session : {"alice", kRootReloader}) {
    auto renewed = a->RenewSessionEndpoint(ctx, cfg.endpoints(0), {session});
    ASSERT_TRUE(renewed.ok()) << session << ": " << renewed.error().Message();
  }
  {
    std::lock_guard l(script.mu);
    // In order: root's pass, alice's login, alice's renewal, root's renewal. The agents are
    // dropped for the user both times and are still there for root afterwards.
    EXPECT_EQ(script.sshAgents, (std::vector<std::string>{"machine ssh vpn", "user - -",
                                                          "user - -", "machine ssh vpn"}));
  }
  EXPECT_TRUE(log.WithMessage("failed to remove SSH identities").empty());
}

TEST_F(AgentTest, ReloaderGateAndRefusalLog) {
  BaseConfig();
  ASSERT_FALSE(endpoint::SetDefaultPath((dir.path() / "certs").string()));
  AddEndpoint("soft");
  const std::string refused =
      "refusing reloader login until the agent can initialize endpoints; the reloader retries";
  // The device session's name is refused before the readiness check, with an error of its own and
  // without the refusal message.
  auto err = a->AddReloader(Ctx(), kDeviceReloader, std::make_shared<FakeReloader>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "\"*device*\" is reserved for the device runtime");
  EXPECT_TRUE(log.WithMessage(refused).empty());

  // Online without an identity: every attempt refused, one line per name.
  for (int i = 0; i < 3; ++i) {
    // Reloaders keep retrying, so the refusal is logged once per name: three attempts by alice and
    // one by bob make two lines.
    EXPECT_TRUE(base::Is(a->AddReloader(Ctx(), "alice", std::make_shared<FakeReloader>()),
                         ErrAgentNotReady));
  }
  EXPECT_TRUE(base::Is(a->AddReloader(Ctx(), "bob", std::make_shared<FakeReloader>()),
                       ErrAgentNotReady));
  auto lines = log.WithMessage(refused);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["reloader"], "alice");
  EXPECT_EQ(lines[0]["reason"], "no identity certificate yet, and the control plane is reachable");
  // A refused login leaves no empty session behind.
  EXPECT_FALSE(a->snapshotValidities().contains("alice"));

  // This pass obtains the identity, which is the condition the logins were refused for.
  ASSERT_FALSE(a->initialize(Ctx()));
  // Without a configuration in the context: an error, nothing registered.
  EXPECT_TRUE(a->AddReloader(base::Background(), "alice", std::make_shared<FakeReloader>()));
  EXPECT_EQ(a->getReloader("alice"), nullptr);

  auto first = std::make_shared<FakeReloader>();
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", first));
  EXPECT_NE(a->getReloader("alice"), nullptr);
  auto admitted = log.WithMessage("admitting reloader login after refusing it");
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0]["reloader"], "alice");
  auto opened = log.WithMessage(
      "the gate that refused this reloader has opened; a later refusal is logged again");
  // alice's login shows that the gate is open, so bob's remembered refusal is cleared too,
  // although bob has not returned. If he is refused later, that is logged afresh.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["reloader"], "bob");
  EXPECT_EQ(opened[0]["admitted"], "alice");
  EXPECT_EQ(log.WithMessage("completed adding reloader").size(), 1u);

  // A second login replaces the client and the list, never adds to them.
  auto second = std::make_shared<FakeReloader>();
  ASSERT_FALSE(a->AddReloader(Ctx(), "alice", second));
  EXPECT_EQ(IDs("alice"), std::vector<std::string>{"soft"});
  EXPECT_EQ(first->closed.load(), 1);  // released once nothing holds it
  EXPECT_EQ(second->closed.load(), 0);
  // Still one: the refusal was forgotten at the first admission, so the second login is an
  // ordinary one.
  EXPECT_EQ(log.WithMessage("admitting reloader login after refusing it").size(), 1u);

  // The device session cannot be removed this way, and removing a name that is not registered does
  // nothing.
  a->DeleteReloader(kDeviceReloader);
  EXPECT_TRUE(a->snapshotValidities().contains(kDeviceReloader));
  a->DeleteReloader("nobody");
  a->DeleteReloader("alice");
  EXPECT_EQ(a->getReloader("alice"), nullptr);
  EXPECT_EQ(second->closed.load(), 1);
  EXPECT_FALSE(a->snapshotValidities().contains("alice"));
}

TEST_F(AgentTest, WakeRestoreSkips) {
  BaseConfig();
  AddEndpoint("ssh")->mutable_certificate_info()->set_type(::corvane::SSH_USER);
  AddEndpoint("off");
  AddEndpoint("gone");
  // Its certificate is served although it has expired, so the restore finds an entry to look at
  // and has to skip it for its dates.
  script.staleExpired = {"gone"};
  ASSERT_FALSE(a->initialize(Ctx()));
  // No pass follows, so the endpoint still holds its manager; the restore must read the stored
  // state to know that it is disabled.
  ASSERT_FALSE(a->DisableEndpoint("off"));
  a->restoreEndpointsIdentities(base::Background());
  EXPECT_EQ(log.WithMessage("skipping endpoint identities restore: endpoint disabled").size(), 1u);
  auto ssh = log.WithMessage("skipping endpoint identities restore: not an X509 endpoint");
  ASSERT_EQ(ssh.size(), 1u);
  EXPECT_EQ(ssh[0]["type"], "SSH_USER");
  EXPECT_EQ(log.WithMessage("skipping endpoint identities restore: certificate expired").size(), 1u);
  // The restore reaches its end although each of the three endpoints was skipped, for three
  // different reasons.
  EXPECT_EQ(log.WithMessage("completed endpoints identities restore").size(), 1u);
}

TEST_F(AgentTest, ConfigurationUpdateBroadcasts) {
  BaseConfig();
  AddEndpoint("new");
  AddEndpoint("kept");
  AddEndpoint("failing");
  script.reused = {"kept"};
  script.failSign = {"failing"};
  auto [listenCtx, cancel] = base::WithCancel(base::Background());
  // Listening starts before the configuration is applied, so that its first event is not missed.
  auto ch = broadcaster->Listen(listenCtx);
  a->applyConfiguration(Ctx());
  std::vector<std::pair<::corvane::Event::Kind, std::string>> got;
  // TryReceive does not wait, so the loop ends once the queue is empty. Events of other kinds are
  // dropped.
  while (auto ev = ch->TryReceive()) {
    const auto& e = **ev;
    if (e.kind() == ::corvane::Event::CONFIGURATION_UPDATED)
      got.emplace_back(e.kind(), e.configuration().host_id());
    else if (e.kind() == ::corvane::Event::ENDPOINT_CERTIFICATE_RENEWED)
      got.emplace_back(e.kind(), e.certificate_status_report().id() + " " +
                                     ::corvane::Status_Name(e.certificate_status_report().status()));
  }
  cancel();
  // The configuration first; then every success, the kept certificate too,
  // and nothing for the failure.
  EXPECT_EQ(got, (std::vector<std::pair<::corvane::Event::Kind, std::string>>{
                     {::corvane::Event::CONFIGURATION_UPDATED, "host-1"},
                     {::corvane::Event::ENDPOINT_CERTIFICATE_RENEWED, "new OK"},
                     {::corvane::Event::ENDPOINT_CERTIFICATE_RENEWED, "kept OK"}}));
  EXPECT_EQ(log.WithMessage("updating configuration").size(), 1u);
  EXPECT_EQ(log.WithMessage("agent configuration updated").size(), 1u);
  EXPECT_TRUE(log.WithMessage("failed to reinitialize agent with fresh configuration").empty());

  // A pass that fails only logs: here the state file cannot be read (a
  // CA that is down no longer fails a pass).
  fs::remove(statePath);
  // A directory in place of the state file makes reading it fail in a way that is not malformed
  // JSON, so the fallback to a default state does not apply. create_directory returns true only
  // when it made the directory, which confirms that the old file was gone.
  ASSERT_TRUE(fs::create_directory(statePath));
  a->applyConfiguration(Ctx());
  auto failed = log.WithMessage("failed to reinitialize agent with fresh configuration");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0]["error"].empty());
}

// Identity runs the identity step outside the reconcile gate: callers and a
// pass racing for a missing identity obtain it once, one at a time.
TEST_F(AgentTest, IdentityIsObtainedOnceByRacingCallers) {
  BaseConfig();
  AddEndpoint("e1");
  // inside counts the calls running right now, and most keeps the highest value seen.
  std::atomic<int> inside{0}, most{0};
  a->SetIdentityObtainer(
      [&](const base::Context&, bool) -> base::Result<std::vector<x509::Certificate>> {
        const int now = ++inside;
        // Raises most to now without a lock. When another thread gets in between,
        // compare_exchange_weak reloads m, and the loop ends as soon as m is at least now.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        ++identityCalls;
        // Long enough for the other threads to arrive while the first call is still running; an
        // instant answer could hide a missing guard.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --inside;
        return std::vector<x509::Certificate>{MakeCert({.cn = "urn:ek:sha256:test"})};
      });
  // Made once before the threads start, so that they share a finished context instead of each
  // reading cfg.
  const base::Context ctx = Ctx();
  std::vector<std::thread> callers;
  std::atomic<int> empty{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      if (a->Identity(ctx).chain.empty()) ++empty;
    });
  callers.emplace_back([&] { EXPECT_FALSE(a->initialize(ctx)); });
  for (auto& t : callers) t.join();
  // Six callers and one pass want the identity, yet it is obtained once. Those that waited must
  // find the chain already there instead of asking again, and none may return with an empty one.
  EXPECT_EQ(identityCalls.load(), 1);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(empty.load(), 0);
  EXPECT_TRUE(a->IsEndpointReady("e1"));
}

// The cache is a file with a fixed name in the state file's directory, so moving the state file
// moves the cache with it.
TEST(CacheFileFor, Paths) {
  EXPECT_EQ(CacheFileFor(""), "");
  EXPECT_EQ(CacheFileFor("/var/lib/klev/state.json"), "/var/lib/klev/configuration.json");
}

}  // namespace
}  // namespace agent_test
}  // namespace klev::agent
