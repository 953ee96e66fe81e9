// OIDC token checks with cached keys: RS256 verification plus the claim
// rules, on one thread; and key-store lookups on a fresh store, which take
// only the reader lock.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/keystore.h"
#include "certificates/authority/provisioner/oidc.h"
#include "crypto/jose/jose.h"
#include "crypto/keyutil/keyutil.h"

namespace klev::provisioner {
namespace {

using nlohmann::json;

// A provider on 127.0.0.1 with one RS256 key, and a token it signed.
struct Provider {
  // The constructor returns only when the server runs and the token is signed, so a benchmark that
  // holds the provider can call Init at once.
  Provider() {
    auto signer = keyutil::GenerateSigner("RSA", "", 2048);
    if (!signer.ok()) std::abort();
    jose::JSONWebKey pub;
    pub.key = (*signer)->Public();
    pub.key_id = "k1";
    pub.algorithm = "RS256";
    pub.use = "sig";
    json jwks = {{"keys", {*pub.ToJSON()}}};
    // The handler captures this and reads url when a request arrives, not when the route is
    // registered: the port, and with it url, is known only after bind_to_any_port.
    srv.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"issuer", "https://idp.example.com/"}, {"jwks_uri", url + "/jwks"}}.dump(),
                      "application/json");
    });
    srv.Get("/jwks", [jwks](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "public, max-age=3600");
      res.set_content(jwks.dump(), "application/json");
    });
    int port = srv.bind_to_any_port("127.0.0.1");
    url = "http://127.0.0.1:" + std::to_string(port);
    // listen_after_bind blocks until stop(), hence the thread of its own; the loop below waits
    // until the server runs, so that no client comes too early.
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The claims must fit the benchmark's record: "iss" equals the served issuer, "aud" its
    // ClientID, and the e-mail lies in its Domains. One token serves the whole run, so "exp"
    // leaves an hour.
    json claims = {{"iss", "https://idp.example.com/"}, {"sub", "1234"}, {"aud", "client-1"},
                   {"iat", now}, {"exp", now + 3600}, {"email", "jane@example.com"},
                   {"email_verified", true}, {"nonce", "n"}};
    std::string body = claims.dump();
    auto s = jose::NewSigner(jose::RS256, *signer, jose::SignerOptions().WithHeader("kid", "k1"));
    auto jws = (*s)->Sign({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    token = jws->CompactSerialize();
  }
  ~Provider() {
    // stop() lets listen_after_bind return and join() end. Without the join, destroying the
    // running thread would terminate the process.
    srv.stop();
    thread.join();
  }
  httplib::Server srv;
  std::thread thread;
  std::string url, token;
};

// Key generation and server start happen once, on the first call, and both benchmarks share the
// result.
Provider& TheProvider() {
  static Provider p;
  return p;
}

void BM_OIDCAuthorizeToken(benchmark::State& state) {
  Provider& idp = TheProvider();
  OIDC p;
  p.Type = "OIDC";
  p.Name = "idp";
  p.ClientID = "client-1";
  p.ConfigurationEndpoint = idp.url;
  p.Domains = {"example.com"};
  Config config;
  Claims& g = config.Claims;
  g.MinTLSDur = g.MinUserSSHDur = g.MinHostSSHDur = Duration(std::chrono::minutes(5));
  g.MaxTLSDur = g.DefaultTLSDur = g.MaxUserSSHDur = g.DefaultUserSSHDur =
      Duration(std::chrono::hours(24));
  g.MaxHostSSHDur = g.DefaultHostSSHDur = Duration(std::chrono::hours(720));
  g.EnableSSHCA = true;
  g.DisableRenewal = g.AllowRenewalAfterExpiry = g.DisableKestrilonExtensions = false;
  if (auto err = p.Init(config)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // Init and its HTTP requests stay outside the loop, so they are not timed.
  for (auto _ : state) {
    auto claims = p.authorizeToken(idp.token);
    if (!claims.ok()) {
      state.SkipWithError(claims.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(claims);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["write_locks"] = static_cast<double>(p.keyStore->writeLocks());
}
BENCHMARK(BM_OIDCAuthorizeToken)->Unit(benchmark::kMicrosecond);

void BM_KeyStoreGetFresh(benchmark::State& state) {
  // The static initialiser runs once even when four threads enter together, so all of them look up
  // in one store. If creation fails the store is null and each thread reports the error.
  static std::shared_ptr<keyStore> store = [] {
    auto s = newKeyStore(NewDefaultHTTPClient(), TheProvider().url + "/jwks");
    return s.ok() ? *s : nullptr;
  }();
  if (!store) {
    state.SkipWithError("no key store");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(store->Get("k1"));
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over the threads by default, so with four threads this shows four times
  // the store's own count.
  state.counters["write_locks"] = static_cast<double>(store->writeLocks());
}
BENCHMARK(BM_KeyStoreGetFresh)->Threads(1)->Threads(4);

}  // namespace
}  // namespace klev::provisioner

BENCHMARK_MAIN();
