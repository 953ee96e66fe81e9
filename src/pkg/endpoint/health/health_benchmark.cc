// One pass of 100 TLS probes against one local `openssl s_server`.
#include <benchmark/benchmark.h>

#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/health_testing.h"

namespace klev::health {
namespace {

void BM_PassOf100TLSProbes(benchmark::State& state) {
  auto pki = testing::PKI::Make();
  if (!pki) return state.SkipWithError("no test PKI");
  testing::Server server(*pki, {"-tls1_3"});
  if (!server.ok()) return state.SkipWithError("s_server did not start");
  ::corvane::Probe p;
  p.set_protocol(::corvane::TLS);
  p.set_target(server.URL("localhost"));
  p.set_server_name("localhost");
  p.set_root_file(pki->Path("root.pem"));
  Checker c(nullptr, nullptr, {WithLogger(slog::Logger())});
  for (auto _ : state) {
    int ok = 0;
    for (int i = 0; i < 100; ++i)
      ok += c.Check(base::Background(), "ep", p, {WithLogger(slog::Logger())}).endpoint().status() ==
            ::corvane::OK;
    if (ok != 100) return state.SkipWithError("a probe failed");
  }
}
BENCHMARK(BM_PassOf100TLSProbes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace klev::health

BENCHMARK_MAIN();
