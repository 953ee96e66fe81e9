// The renewal pass over many endpoints with scripted managers: the CPU of
// one pass with none due, per reloader count, and how long a reader of the
// validity table waits meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "crypto/keyutil/keyutil.h"
#include "pkg/agent/agent.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/agent/renew_testing.h"
#include "pkg/endpoint/testing_test.h"

namespace klev::agent {
namespace {

using namespace std::chrono_literals;

// Builds an agent whose CA-facing steps are scripted: the authority bootstrap, the identity, the
// endpoint managers and the renewer all answer from memory, so a timed pass measures the agent's
// own work. Members go in reverse order, so the reference to the agent is dropped before dir,
// which holds its state.json, is destroyed.
struct Setup {
  endpoint::testing::TempDir dir;
  AgentPtr agent;
  std::shared_ptr<clock::testing::Fake> clk;
  base::Context ctx;
  x509::Time t0 = x509::Time::FromCivil(2026, 1, 1, 0, 0, 0);

  // Every scripted piece is set before initialize runs. The clock stands at t0 during
  // initialization and moves only afterwards, and only when due is set.
  Setup(int endpoints, int reloaders, bool due) {
    ::corvane::Configuration cfg;
    cfg.set_host_id("host");
    cfg.mutable_agent()->set_id("agent");
    auto* ca = cfg.add_certificate_authorities();
    ca->set_id("ca");
    ca->set_url("https://ca.invalid");
    for (int i = 0; i < endpoints; ++i) {
      auto* ep = cfg.add_endpoints();
      ep->set_id("endpoint-" + std::to_string(i));
      ep->set_name("name-" + std::to_string(i));
      ep->set_authority_id("ca");
      ep->mutable_certificate_info()->set_type(::corvane::X509);
    }
    clk = std::make_shared<clock::testing::Fake>(t0.ToBase());
    auto att = std::make_shared<endpoint::testing::MemoryEndpointAttester>();
    agent = New("urn:ek:bench", att, nullptr, (dir.path() / "state.json").string(), nullptr,
                slog::Logger(), nullptr, nullptr, std::make_shared<testing::RecordingReloader>(), nullptr);
    agent->SetClock(clk);
    agent->SetAuthorityBootstrap([](const base::Context&, const auto&) { return base::Error(); });
    auto identity = *keyutil::GenerateSigner("EC", "P-256", 0);
    x509::Certificate t;
    t.SerialNumber = x509::BigInt::FromInt64(1);
    t.Subject.CommonName = t.Issuer.CommonName = "urn:ek:bench";
    t.NotBefore = t0;
    t.NotAfter = x509::Time::FromCivil(2099, 1, 1, 0, 0, 0);
    // The template is its own parent, so the certificate is self-signed; parsing the created DER
    // gives the chain a complete certificate.
    auto chain = std::vector<x509::Certificate>{
        *x509::ParseCertificate(*x509::CreateCertificate(t, t, identity->Public(), *identity))};
    agent->SetIdentityObtainer(
        [chain](const base::Context&, bool) -> base::Result<std::vector<x509::Certificate>> {
          return chain;
        });
    auto signer = *keyutil::GenerateSigner("EC", "P-256", 0);
    // Reads t0 through this, and the agent keeps copies of the lambda, so a Setup must stay where
    // it was constructed. The validity is fixed at t0 to day 90 whatever the clock says: a renewed
    // record expires no later than the one it replaces.
    auto record = [this](const std::shared_ptr<endpoint::Manager>& m) {
      endpoint::LifetimeInfo info;
      info.Service = m;
      info.Type = ::corvane::X509;
      info.SerialNumber = x509::BigInt::FromInt64(7);
      info.NotBefore = t0;
      info.NotAfter = x509::Time::FromUnix(t0.Unix() + 90 * 86400);
      return info;
    };
    agent->SetManagerFactory([signer, record](const base::Context&, const ::corvane::Endpoint& ep,
                                              const ::corvane::CertificateAuthority*,
                                              const ::corvane::CertificateAuthority*, auto, auto,
                                              auto, auto) -> base::Result<EndpointManager> {
      auto m = std::make_shared<endpoint::Manager>();
      // The pass takes an entry's id, name and hooks from its manager's endpoint.
      m->endpoint = ep;
      m->signer = signer;
      EndpointManager em;
      em.manager = m;
      em.sign = [m, record](const base::Context&, const endpoint::Chain&,
                            std::shared_ptr<keys::Signer>) -> base::Result<endpoint::LifetimeInfo> {
        return record(m);
      };
      em.renew = em.sign;
      return em;
    });
    agent->SetEndpointRenewer([record](const base::Context&, const std::shared_ptr<endpoint::Manager>& m,
                                       const endpoint::Chain&, std::shared_ptr<keys::Signer>) {
      return base::Result<endpoint::LifetimeInfo>(record(m));
    });
    ctx = config::NewContext(base::Background(), std::make_shared<::corvane::Configuration>(cfg));
    if (agent->initialize(ctx)) std::abort();
    // Starts at 1 because New was already given the first reloader: a count of 3 adds user-1 and
    // user-2.
    for (int r = 1; r < reloaders; ++r)
      if (agent->AddReloader(ctx, "user-" + std::to_string(r), std::make_shared<testing::RecordingReloader>()))
        std::abort();
    // Day 80 of 90 leaves the records made at t0 ten days to live.
    if (due) clk->Set(x509::Time::FromUnix(t0.Unix() + 80 * 86400).ToBase());
  }
};

// One pass, none due: args are (endpoints, reloaders).
void BM_RenewalPassNoneDue(benchmark::State& state) {
  Setup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false);
  for (auto _ : state) {
    if (s.agent->renewCertificates(s.ctx)) state.SkipWithError("pass failed");
  }
  // Counts each endpoint once per reloader: {1000, 3} and {3000, 1} both give 3000, so the two
  // runs compare the same load split differently.
  state.counters["entries"] = static_cast<double>(state.range(0) * state.range(1));
  // The rate is entries times iterations over time, and inverting it gives seconds per entry: a 2
  // ms pass over 1000 entries shows as 2 us.
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(state.range(0) * state.range(1)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenewalPassNoneDue)->Args({1000, 1})->Args({3000, 1})->Args({1000, 2})->Args({1000, 3})->Unit(benchmark::kMillisecond);

// Readers of the table while passes run: the longest wait of a status view
// and of a bare lookup under rw. due=1 makes every pass renew (and write)
// every entry.
void BM_ReaderWaitDuringPass(benchmark::State& state) {
  const bool due = state.range(0) != 0;
  Setup s(1000, 1, due);
  std::atomic<bool> run{true};
  // Each probe's call times; the machine's own preemptions show in the
  // maximum, so the 99th and 99.9th percentiles are given too.
  std::vector<int64_t> lookup, statuses;
  auto probe = [&](std::vector<int64_t>& out, auto&& call) {
    while (run) {
      const auto start = std::chrono::steady_clock::now();
      call();
      // The end time is taken before push_back runs, so growth of the vector is not counted. Waits
      // below a microsecond are truncated to 0.
      out.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
    }
  };
  // No endpoint in Setup has this id or name, so the lookup finds nothing.
  std::thread t1([&] { probe(lookup, [&] { (void)s.agent->GetSigner("absent"); }); });
  std::thread t2([&] { probe(statuses, [&] { (void)s.agent->GetEndpointStatuses(); }); });
  for (auto _ : state) {
    // The first pass runs at day 160, already beyond the fixed NotAfter of day 90, so entries are
    // due again right after being renewed.
    if (due) s.clk->Advance(std::chrono::hours(24 * 80));
    if (s.agent->renewCertificates(s.ctx)) state.SkipWithError("pass failed");
  }
  // Must come before the joins: the probes loop until they see it.
  run = false;
  t1.join();
  t2.join();
  auto report = [&](const std::string& name, std::vector<int64_t>& v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    // The index stays below the size: 2000 samples give 1980 here and 1998 for p999. With 1000
    // samples or fewer, p999 is the maximum itself.
    state.counters[name + "_p99_us"] = static_cast<double>(v[v.size() * 99 / 100]);
    state.counters[name + "_p999_us"] = static_cast<double>(v[v.size() * 999 / 1000]);
    state.counters[name + "_max_us"] = static_cast<double>(v.back());
  };
  report("lookup", lookup);
  report("statuses", statuses);
}
// Real time makes the two-second minimum run on the wall clock, which is also what the probes
// measure.
BENCHMARK(BM_ReaderWaitDuringPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace klev::agent

BENCHMARK_MAIN();
