// Attribution of 10,000 store certificates to 100 per-issuance endpoint
// names (100 certificates each), without a key source, so that a run is
// the enumeration's results walked, counted and matched.
#include <benchmark/benchmark.h>

#include "internal/platform/certstore/testing.h"
#include "internal/platform/kms/sweep.h"

namespace klev::platformkms {
namespace {

// The benchmark builds one in-memory listing before the timed loop and hands it to the sweep on
// each iteration, so no real store or key provider is timed. Each report is checked before the
// next run, and a wrong attribution ends the benchmark with an error.
class ListedStore final : public certificateSearchDeleter {
 public:
  ListedStore() {
    auto cert = x509::ParseCertificate(certstore::testing::QuickCert(1, "web"));
    for (int i = 0; i < 10000; ++i) {
      char hex[9];
      snprintf(hex, sizeof hex, "%08x", i);
      // The remainder picks the endpoint and the hex suffix keeps containers distinct: i = 1234
      // gives "app-ep34-000004d2".
      results_.Results.push_back(
          {.Certificate = *cert, .KeyName = "app-ep" + std::to_string(i % 100) + "-" + hex});
    }
  }
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest&) override { return nullptr; }
  std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
      const apiv1::SearchCertificatesRequest&) override {
    // This copies the whole listing, so the copy is part of the measured time.
    return {results_, nullptr};
  }

 private:
  apiv1::SearchCertificatesResponse results_;
};

void BM_Attribution(benchmark::State& state) {
  ListedStore store;
  StartupSweepOptions opts{.StoreLocation = "machine"};
  for (int i = 0; i < 100; ++i) opts.Endpoints.push_back("ep" + std::to_string(i));
  for (auto _ : state) {
    auto report = startupSweep(base::Background(), store, nullptr, opts);
    benchmark::DoNotOptimize(report);
    // ep0 owns i = 0, 100, ..., 9900, which makes 100.
    if (!report.ok() || report->Endpoints.size() != 100 || report->Endpoints[0].Found != 100) {
      state.SkipWithError("wrong attribution");
      break;
    }
  }
}
BENCHMARK(BM_Attribution)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klev::platformkms

BENCHMARK_MAIN();
