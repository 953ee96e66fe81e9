// Name checks against 1,000 DNS constraints, half of them excluded.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "certificates/policy/engine.h"

namespace {

using klev::policy::New;

std::shared_ptr<klev::policy::NamePolicyEngine> Engine() {
  std::vector<std::string> permitted, excluded;
  for (int i = 0; i < 500; ++i) {
    permitted.push_back((i % 2 ? "*.team" : "svc") + std::to_string(i) + ".example.com");
    excluded.push_back((i % 2 ? "*.old" : "legacy") + std::to_string(i) + ".example.com");
  }
  auto e = New({klev::policy::WithPermittedDNSDomains(permitted),
                klev::policy::WithExcludedDNSDomains(excluded)});
  return *e;
}

void BM_IsDNSAllowed(benchmark::State& state) {
  auto engine = Engine();
  // Allowed names (found late and early in the allow list), excluded
  // names and names that match nothing.
  const std::vector<std::string> names = {
      "host.team499.example.com", "svc0.example.com",    "a.old1.example.com",
      "legacy498.example.com",    "nowhere.example.org", "HOST.Team251.Example.com",
  };
  size_t i = 0, refused = 0;
  for (auto _ : state) {
    if (engine->IsDNSAllowed(names[i++ % names.size()])) ++refused;
  }
  benchmark::DoNotOptimize(refused);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsDNSAllowed);

}  // namespace

BENCHMARK_MAIN();
