// One Login against the management double with the login key made in a
// software TPM: the root fetch, the token connection, the TPM key and its
// request, the login call and the mutual-TLS service connection's first
// call.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>

#include "crypto/keyutil/keyutil.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/swtpm.h"
#include "pkg/client/internal.h"
#include "pkg/client/tpmkey_test.h"
#include "testing/cpp/doubles.h"

namespace klev::client {
namespace {

[[noreturn]] void Fail(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::exit(1);
}

void BM_Login(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);  // as the agent's entry does
  auto suite = doubles::Suite::Start({.only = {"mgmt"}});
  if (!suite.ok()) Fail(suite.error());
  auto sw = tpmtest::Swtpm::Start({.ekCertificates = false});
  if (!sw.ok()) Fail(sw.error());
  auto t = tpm::TPM::New({tpm::WithDeviceName((*sw)->TCTI()),
                          tpm::WithStore(storage::NewDirstore((*sw)->Dir() / "store"))});
  if (!t.ok()) Fail(t.error());
  auto identity = keyutil::GenerateSigner("EC", "P-256", 0);
  if (!identity.ok()) Fail(identity.error());
  auto attester = std::make_shared<testing::TPMKeyAttester>(*t, *identity);
  std::string address = (*suite)->Info()["mgmt"]["address"];
  std::string fingerprint = (*suite)->Info()["mgmt"]["fingerprint"];
  for (auto _ : state) {
    state.PauseTiming();
    auto token = (*suite)->Control({{"op", "mint_token"}});
    if (!token.ok()) Fail(token.error());
    auto c = New(address, fingerprint, testing::kPermanentID, attester, nullptr, slog::Logger());
    state.ResumeTiming();
    if (auto err = c->Login(base::Background(), (*token)["token"], nullptr, {})) Fail(err);
    if (auto cfg = c->GetConfiguration(base::Background()); !cfg.ok()) Fail(cfg.error());
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace klev::client

BENCHMARK_MAIN();
