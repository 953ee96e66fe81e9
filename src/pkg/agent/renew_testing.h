// Test helpers of the renewal pass and the run loop: a small CA of the
// test's own, scripted endpoint managers whose certificates carry the times
// a test picks, a management-service client whose configuration stream the
// test feeds, a power monitor the test drives and a recording reloader.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/keyutil/keyutil.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/context.h"
#include "pkg/agent/reloader_testing.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/endpoint/testing_test.h"

namespace klev::agent::testing {

using namespace std::chrono_literals;

// Seconds, not a duration: it is multiplied and passed to At as a plain number, so 60 * kDay is
// 5,184,000.
inline constexpr int64_t kDay = 86400;

// Shifts by whole seconds and keeps the nanoseconds of t. A negative count goes back, so At(now,
// -kDay) is the same moment one day earlier.
inline x509::Time At(x509::Time t, int64_t seconds) {
  return x509::Time::FromUnix(t.Unix() + seconds, t.Nanosecond());
}

// Waits up to 30 s (generous: sanitizer builds on a loaded machine).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30000ms) {
  // Measured on the steady clock, so neither the fixture's fake clock nor a change of the system
  // time shortens or stretches the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit: a condition that came true during the final sleep still counts,
  // and a limit of zero still tests it once.
  return cond();
}

// A root and an intermediate; leaves are issued by the intermediate.
class TestCA {
 public:
  TestCA() {
    rootKey_ = *keyutil::GenerateSigner("EC", "P-256", 0);
    interKey_ = *keyutil::GenerateSigner("EC", "P-256", 0);
    // The issuers' validity follows the system clock, not the fixture's fake one, because an
    // external openssl run checks the chain against real time. Starting a day back leaves room for
    // clock differences.
    const auto now = x509::Time::From(std::chrono::system_clock::now());
    x509::Certificate r;
    r.SerialNumber = x509::BigInt::FromInt64(1);
    r.Subject.CommonName = r.Issuer.CommonName = "Test Root";
    r.NotBefore = At(now, -kDay);
    r.NotAfter = At(now, 3650 * kDay);
    r.BasicConstraintsValid = r.IsCA = true;
    r.KeyUsage = x509::KeyUsageCertSign | x509::KeyUsageDigitalSignature;
    // The template is its own parent and is signed with its own key, which makes it self-signed.
    // Parsing the DER back gives a certificate with its encoded form in Raw, which tests write out
    // as PEM.
    root = Parse(*x509::CreateCertificate(r, r, rootKey_->Public(), *rootKey_));
    // Copied from the template, so validity, CA flag and key usage carry over from the root; the
    // serial number and names must then be replaced.
    x509::Certificate i = r;
    i.SerialNumber = x509::BigInt::FromInt64(2);
    i.Subject.CommonName = "Test Intermediate";
    i.Issuer.CommonName = "Test Root";
    // Carries the intermediate's public key but is signed with the root's private key. Swapping
    // the two would break the chain from leaf to root.
    intermediate = Parse(*x509::CreateCertificate(i, root, interKey_->Public(), *rootKey_));
  }

  // A leaf with exactly these times (whole seconds).
  x509::Certificate Issue(const std::string& cn, x509::Time notBefore, x509::Time notAfter) {
    // A fresh key for the certificate alone. It is dropped on return, so a leaf's public key does
    // not match the signer of the manager it is issued for.
    auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
    x509::Certificate t;
    // Numbers start at 100, clear of the root's 1 and the intermediate's 2. The atomic increment
    // keeps them distinct when several threads issue at once.
    t.SerialNumber = x509::BigInt::FromInt64(serial_.fetch_add(1));
    t.Subject.CommonName = cn;
    t.DNSNames = {cn};
    t.NotBefore = notBefore;
    t.NotAfter = notAfter;
    t.KeyUsage = x509::KeyUsageDigitalSignature;
    t.ExtKeyUsage = {x509::ExtKeyUsage::kServerAuth};
    return Parse(*x509::CreateCertificate(t, intermediate, key->Public(), *interKey_));
  }

  x509::Certificate root, intermediate;
  // Signs SSH certificates, apart from the X.509 keys. It is Ed25519 while the managers' own keys
  // are P-256, and a certificate line is named after the certified key, hence the ecdsa prefix
  // tests look for.
  std::shared_ptr<keys::Signer> sshKey = *keyutil::GenerateSigner("OKP", "Ed25519", 0);

 private:
  static x509::Certificate Parse(const x509::Bytes& der) {
    auto c = x509::ParseCertificate(der);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  std::shared_ptr<keys::Signer> rootKey_, interKey_;
  std::atomic<int64_t> serial_{100};
};

// An endpoint reloader that answers every call and records workload
// reloads.
class RecordingReloader final : public AnsweringReloader<> {
 public:
  grpc::Status Reload(const base::Context&, const ::corvane::RequestByEndpointID& req,
                      ::corvane::ReloadResponse*) override {
    std::lock_guard l(mu);
    // Recorded before the failure check, so failed attempts count too: one failure at
    // initialization and one at a retry leave two entries.
    reloads.push_back(req.id());
    if (failReload) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "consumer is down");
    return grpc::Status::OK;
  }
  grpc::Status ReloadWorkload(const base::Context& ctx, const ::corvane::ReloadWorkloadRequest& req,
                              ::corvane::ReloadWorkloadResponse*) override {
    std::lock_guard l(mu);
    workloads.push_back(req.workload_id());
    // Stores the time left at the moment of the call, so a test can compare it with a timeout
    // directly; it comes out slightly below the full timeout. A call without a deadline adds no
    // entry, so this list can be shorter than workloads.
    if (auto d = ctx.Deadline()) deadlines.push_back(*d - std::chrono::steady_clock::now());
    return grpc::Status::OK;
  }
  std::vector<std::string> Workloads() {
    std::lock_guard l(mu);
    return workloads;
  }

  // Guards the three lists below. A test that reads reloads or deadlines directly while a pass may
  // still be running must hold it; failReload is atomic and can be flipped without it.
  std::mutex mu;
  std::vector<std::string> reloads, workloads;
  std::vector<std::chrono::steady_clock::duration> deadlines;
  std::atomic<bool> failReload{false};
};

// The system event log, recorded.
class EventRecorder final : public osevent::Writer {
 public:
  base::Error Close() override { return {}; }
  // The severity is dropped: Error, Info and Warning all store just the id and the text, so tests
  // tell events apart by id.
  void Error(osevent::ID id, std::string_view text) override { Add(id, text); }
  void Info(osevent::ID id, std::string_view text) override { Add(id, text); }
  void Warning(osevent::ID id, std::string_view text) override { Add(id, text); }
  // Hands over the events and leaves the list empty, so a second call returns what came after the
  // first. Tests call it after initialization to discard the startup events.
  std::vector<std::pair<int, std::string>> Take() {
    std::lock_guard l(mu_);
    return std::exchange(events_, {});
  }

 private:
  void Add(osevent::ID id, std::string_view text) {
    std::lock_guard l(mu_);
    events_.emplace_back(static_cast<int>(id), std::string(text));
  }
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> events_;
};

// A management-service client: pushes are recorded, the configuration
// stream is the test's channel, GetConfiguration answers `current`.
class ControlClient final : public client::Client {
 public:
  base::Result<::corvane::DeviceData> GetDeviceData(const base::Context&) override {
    return ::corvane::DeviceData();
  }
  base::Error PushStatus(const base::Context&, const ::corvane::PushStatusRequest& req) override {
    std::lock_guard l(mu);
    pushes.push_back(req);
    return {};
  }
  base::Result<::corvane::Configuration> GetConfiguration(const base::Context&) override {
    std::lock_guard l(mu);
    return current;
  }
  base::Result<std::shared_ptr<client::ConfigurationChannel>> GetConfigurationCh(
      const base::Context&, base::Duration interval, std::vector<client::ErrorCallback> cbs) override {
    // The count and the poll interval are stored before subscribeErr is looked at, so a refused
    // subscription is counted as well. Successful calls all return the same channel, so a later
    // subscriber goes on reading where an earlier one stopped.
    std::lock_guard l(mu);
    ++subscriptions;
    pollInterval = interval;
    // Not kept: the observers hold the context, which holds this client.
    observers = cbs.size();
    if (subscribeErr) return subscribeErr;
    return updates;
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
  // Returns a copy made under the lock, so a test can walk it while the agent keeps pushing.
  std::vector<::corvane::PushStatusRequest> Pushes() {
    std::lock_guard l(mu);
    return pushes;
  }
  size_t PushCount() {
    std::lock_guard l(mu);
    return pushes.size();
  }
  int Subscriptions() {
    std::lock_guard l(mu);
    return subscriptions;
  }

  // Guards the fields below. The methods read current and subscribeErr under it, so a test that
  // changes them while the agent is running must take it too.
  std::mutex mu;
  std::vector<::corvane::PushStatusRequest> pushes;
  ::corvane::Configuration current;
  std::shared_ptr<client::ConfigurationChannel> updates =
      std::make_shared<client::ConfigurationChannel>(1);
  size_t observers = 0;
  base::Duration pollInterval{};
  base::Error subscribeErr;
  int subscriptions = 0;
};

// A power monitor whose events the test sends.
class TestPowerMonitor final : public pwrmon::PowerMonitor {
 public:
  std::shared_ptr<base::Channel<pwrmon::Event>> Events() override { return events; }
  // Blocks until the context ends, so it needs a thread of its own. The flag is raised before the
  // wait, to let a test see that the monitor is up, and closing the channel afterwards tells its
  // readers that no more events come.
  base::Error Start(const base::Context& ctx) override {
    started = true;
    ctx.Done().Wait();
    events->Close();
    return {};
  }
  std::shared_ptr<base::Channel<pwrmon::Event>> events =
      std::make_shared<base::Channel<pwrmon::Event>>(pwrmon::kEventCapacity);
  std::atomic<bool> started{false};
};

// What the scripted managers do: the times of each endpoint's first
// certificate, renewals that fail, and the record of every renewal.
struct Script {
  // The managers copy the hooks out under this lock and call them after releasing it. A hook that
  // blocks therefore does not stop a test from calling Renewed(), and a hook may take the lock
  // itself.
  std::mutex mu;
  // An id without an entry gets t0 to t0 plus 90 days.
  std::map<std::string, std::pair<x509::Time, x509::Time>> times;  // id -> first NotBefore, NotAfter
  // failRenew makes the renewer return an error, failBuild makes the manager factory fail, and
  // legacy marks the record of a first signing as having a legacy key. They are looked up at each
  // call, so clearing failBuild lets the next retry succeed.
  std::set<std::string> failRenew, failBuild, legacy;
  // Holds attempts, not successes: the id is added before the renewal can fail or be called off.
  std::vector<std::string> renewed;  // in order
  std::vector<std::optional<base::SteadyTime>> renewDeadlines;  // of each renewal
  base::Duration lifetime = std::chrono::hours(24 * 90);
  std::function<void(const std::string&)> onRenew;  // may block
  // What the CA does with each renewal, given the renewal's context; may
  // block (a CA that does not answer). An ended context is no answer.
  std::function<void(const base::Context&, const std::string&)> onRenewCA;
  // Each initialization signing, with its context; may block.
  std::function<void(const base::Context&, const std::string&)> onSign;
};

// An agent with scripted identity, authorities and endpoint managers, a
// fake clock and a recording reloader registered as "root".
class RenewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed start keeps due times the same whatever day the tests run. A test that needs real
    // time replaces t0 and sets the clock before it initializes.
    t0 = x509::Time::FromCivil(2026, 1, 1, 0, 0, 0);
    clk = std::make_shared<clock::testing::Fake>(t0.ToBase());
    statePath = dir.path() / "state.json";
    att = std::make_shared<endpoint::testing::MemoryEndpointAttester>();
    a = New("urn:ek:sha256:test", att, nullptr, statePath.string(), nullptr, log.logger, nullptr,
            nullptr, root, events);
    a->SetClock(clk);
    // Reports success without contacting an authority, so the URL in BaseConfig does not have to
    // resolve.
    a->SetAuthorityBootstrap([](const base::Context&, const auto&) { return base::Error(); });
    a->SetIdentityObtainer([this](const base::Context&, bool) -> base::Result<std::vector<x509::Certificate>> {
      // Counts failed attempts too, as it comes before the identityErr check.
      ++identityCalls;
      if (identityErr) return identityErr;
      const auto now = x509::Time::From(clk->Now());
      return std::vector<x509::Certificate>{ca.Issue("urn:ek:sha256:test", At(now, -3600), At(now, 90 * kDay))};
    });
    a->SetManagerFactory([this](const base::Context&, const ::corvane::Endpoint& ep,
                                const ::corvane::CertificateAuthority*,
                                const ::corvane::CertificateAuthority*, auto, auto, auto,
                                std::shared_ptr<endpoint::ReloaderClient> reloader)
                                    -> base::Result<EndpointManager> {
      {
        // Held for the lookup alone; key generation below runs without it.
        std::lock_guard l(script.mu);
        if (script.failBuild.contains(ep.id())) return base::New("cannot build");
      }
      auto m = std::make_shared<endpoint::Manager>();
      m->endpoint = ep;
      m->reloader = std::move(reloader);
      m->signer = *keyutil::GenerateSigner("EC", "P-256", 0);
      EndpointManager em;
      em.manager = m;
      // The closure shares ownership of the manager, so the manager lives at least as long as the
      // function does. The manager does not hold the closure, so there is no ownership cycle.
      em.sign = [this, m](const base::Context& ctx, const endpoint::Chain&,
                          std::shared_ptr<keys::Signer>) -> base::Result<endpoint::LifetimeInfo> {
        // Counted from t0, not from the fake clock: signing again after SetNow gives the same
        // window. The renewer below is what issues from the current time.
        x509::Time nb = t0, na = At(t0, 90 * kDay);
        bool legacy = false;
        std::function<void(const base::Context&, const std::string&)> onSign;
        {
          std::lock_guard l(script.mu);
          if (auto it = script.times.find(m->GetId()); it != script.times.end())
            std::tie(nb, na) = it->second;
          legacy = script.legacy.contains(m->GetId());
          onSign = script.onSign;
        }
        if (onSign) {
          onSign(ctx, m->GetId());
          // A hook that returned because the context ended stands for a CA that gave no answer, so
          // no certificate is issued and the context's error goes back to the caller.
          if (base::Error err = ctx.Err()) return err;
        }
        auto info = Record(m, nb, na);
        info.LegacyKey = legacy;
        return info;
      };
      em.renew = em.sign;
      return em;
    });
    a->SetEndpointRenewer([this](const base::Context& ctx, const std::shared_ptr<endpoint::Manager>& m,
                                 const endpoint::Chain&,
                                 std::shared_ptr<keys::Signer>) -> base::Result<endpoint::LifetimeInfo> {
      std::function<void(const std::string&)> hook;
      std::function<void(const base::Context&, const std::string&)> caHook;
      base::Duration lifetime;
      {
        std::lock_guard l(script.mu);
        // Recorded ahead of the failRenew check and the hooks, so a test sees renewals that fail
        // or are still blocked.
        script.renewed.push_back(m->GetId());
        script.renewDeadlines.push_back(ctx.Deadline());
        if (script.failRenew.contains(m->GetId())) return base::New("CA said no");
        hook = script.onRenew;
        caHook = script.onRenewCA;
        lifetime = script.lifetime;
      }
      if (hook) hook(m->GetId());
      if (caHook) {
        caHook(ctx, m->GetId());
        if (base::Error err = ctx.Err()) return err;
      }
      // The CA answered: as a manager does, ask before keeping anything.
      if (base::Error err = endpoint::Commit(ctx)) return err;
      // Read after the hooks and the commit, so a clock moved while a hook was blocking sets the
      // new NotBefore. The default lifetime of 2160 hours becomes 7,776,000 seconds; any fraction
      // of a second is cut off.
      const auto now = x509::Time::From(clk->Now());
      return Record(m, now, At(now, std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()));
    });
  }

  // Takes no lock, and a type other than X.509 or SSH yields a record with times but no
  // certificate.
  endpoint::LifetimeInfo Record(const std::shared_ptr<endpoint::Manager>& m, x509::Time nb, x509::Time na) {
    endpoint::LifetimeInfo info;
    info.Service = m;
    info.Type = m->endpoint.certificate_info().type();
    if (info.Type == ::corvane::X509) {
      auto cert = ca.Issue(m->GetName(), nb, na);
      info.SerialNumber = cert.SerialNumber;
      info.X509Certificate = cert;
      // Ordered from the leaf upwards, intermediate before root. With the leaf this makes the
      // three PEM blocks an on-demand renewal returns.
      info.Issuers = {ca.intermediate, ca.root};
    } else if (info.Type == ::corvane::SSH_USER || info.Type == ::corvane::SSH_HOST) {
      sshutil::SSHCertificate c;
      c.key = *sshutil::NewPublicKey(m->signer->Public());
      c.serial = 7;
      // The SSH certificate format uses 1 for a user certificate and 2 for a host certificate.
      c.cert_type = info.Type == ::corvane::SSH_USER ? 1 : 2;
      c.key_id = m->GetName();
      c.valid_principals = {"alice"};
      c.valid_after = static_cast<uint64_t>(nb.Unix());
      c.valid_before = static_cast<uint64_t>(na.Unix());
      // Has to come after the fields are filled, since the signature covers them. It returns an
      // error, so false means success.
      EXPECT_FALSE(c.SignCert(*ca.sshKey));
      info.SSHCertificate = c;
    }
    info.NotBefore = nb;
    info.NotAfter = na;
    return info;
  }

  ::corvane::Endpoint* AddEndpoint(const std::string& id,
                                   ::corvane::KeyProtection p = ::corvane::NONE) {
    // The pointer refers to the entry inside cfg, so a caller can go on to set hooks or another
    // certificate type. Contexts already made by Ctx() do not see such changes. Ids are not
    // checked for duplicates.
    auto* ep = cfg.add_endpoints();
    ep->set_id(id);
    ep->set_name("name-" + id);
    ep->set_authority_id("ca1");
    ep->mutable_certificate_info()->set_type(::corvane::X509);
    ep->mutable_key_info()->set_protection(p);
    return ep;
  }
  void BaseConfig() {
    cfg.set_host_id("host-1");
    cfg.mutable_agent()->set_id("agent-1");
    // Its id must match the authority id AddEndpoint writes. A second call would add a second
    // entry.
    auto* ca1 = cfg.add_certificate_authorities();
    ca1->set_id("ca1");
    ca1->set_url("https://ca.invalid");
  }
  base::Context Ctx() {
    // Copies cfg, so each context keeps the configuration as it was at the call.
    auto c = config::NewContext(base::Background(), std::make_shared<::corvane::Configuration>(cfg));
    // Without a client set, the context simply carries none.
    if (control) c = client::NewContext(c, control);
    return c;
  }
  std::vector<std::string> Renewed() {
    std::lock_guard l(script.mu);
    return script.renewed;
  }
  void ClearRenewed() {
    std::lock_guard l(script.mu);
    script.renewed.clear();
  }
  void SetNow(x509::Time t) { clk->Set(t.ToBase()); }

  endpoint::testing::TempDir dir;
  std::filesystem::path statePath;
  endpoint::testing::CapturedLog log;
  std::shared_ptr<endpoint::testing::MemoryEndpointAttester> att;
  std::shared_ptr<RecordingReloader> root = std::make_shared<RecordingReloader>();
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<clock::testing::Fake> clk;
  x509::Time t0;
  TestCA ca;
  AgentPtr a;
  ::corvane::Configuration cfg;
  // Empty means the identity is issued; once set, it is returned for each request until it is
  // reset.
  base::Error identityErr;
  std::atomic<int> identityCalls{0};
  Script script;
  // Null until a derived SetUp or a test assigns it, which has to happen before Ctx() for pushes
  // to be recorded.
  std::shared_ptr<ControlClient> control;
};

}  // namespace klev::agent::testing
