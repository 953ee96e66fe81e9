// Deleting one key's certificates from a machine store of 1,000, ten of
// them the key's, with a fresh credential store each time (so the
// descriptions are read once per location in every run).
#include <benchmark/benchmark.h>

#include <atomic>

#include "crypto/kms/capi/capi.h"
#include "crypto/kms/platform/platform.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/kms/kms.h"

namespace klev::platformkms {
namespace {

// Holds the certificates both benchmarks work on. The constructor stores the 990 that belong to
// others and only prepares the key's ten, because each deleting run removes those and PutOurs has
// to store them again.
class Stores {
 public:
  Stores() {
    auto cng = capi::New(base::Background(), {.Type = apiv1::kCAPIKMS});
    cng_ = *cng;
    // The 990 are spread over 50 containers, 19 or 20 in each, and every third one, 330 in all,
    // has a description.
    for (int i = 0; i < 990; ++i)
      Put(certstore::testing::QuickCert(10000 + i, "other-" + std::to_string(i)),
          "app-other_" + std::to_string(i % 50), i % 3 == 0 ? "endpoint:other" : "");
    for (int i = 0; i < 10; ++i) ours_.push_back(certstore::testing::QuickCert(i + 1, "web"));
  }
  void PutOurs() {
    // Five of the ten get a description and five get none, so a run covers both cases of the
    // description check.
    for (size_t i = 0; i < ours_.size(); ++i)
      Put(ours_[i], "app-web_3f2a9c10", i % 2 == 0 ? "endpoint:web" : "");
  }

 private:
  void Put(const std::vector<uint8_t>& der, const std::string& container, const std::string& desc) {
    auto cert = x509::ParseCertificate(der);
    uri::ValueMap v{{"store-location", {"machine"}}, {"store", {"My"}},
                    {"skip-find-certificate-key", {"true"}}, {"key", {container}}};
    // The description is left out of the URI when empty, instead of being passed as an empty
    // value.
    if (!desc.empty()) v["description"] = {desc};
    (void)cng_->StoreCertificate({.Name = uri::New("capi", v).String(), .Certificate = *cert});
  }

  certstore::testing::TempFolders folders_;
  std::shared_ptr<capi::CAPIKMS> cng_;
  std::vector<std::vector<uint8_t>> ours_;
};

void BM_DeleteCertificatesForKey(benchmark::State& state) {
  Stores stores;
  auto km = kmsplatform::New(base::Background(), {.URI = "kms:backend=capi"});
  std::atomic<int> reads = 0;
  size_t deleted = 0;
  for (auto _ : state) {
    // Storing the ten certificates and building the credential store are set-up, so they are kept
    // out of the measured time.
    state.PauseTiming();
    stores.PutOurs();
    auto k = KMS::FromBackend(base::Background(), "kms:backend=capi", wrapPlatformKMS(*km));
    (*k)->setDescriptionReaderForTesting([&](std::string_view location, std::string_view store) {
      // Counts the calls and then does the real read, so the measured time still includes it.
      ++reads;
      return readDescriptions(location, store);
    });
    state.ResumeTiming();
    auto [result, err] = (*k)->DeleteCertificatesForKey("web_3f2a9c10");
    if (err) state.SkipWithError(err.Message().c_str());
    deleted += result.Deleted.size();
  }
  // Ten deleted per run shows that the key's certificates were all found and none was spared. A
  // lower figure means the timing covers less work than intended.
  state.counters["deleted/op"] = static_cast<double>(deleted) / static_cast<double>(state.iterations());
  state.counters["reads/op"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DeleteCertificatesForKey)->Unit(benchmark::kMillisecond);

// The parts: one search of the store through the key manager (which parses
// every certificate), and one read of the descriptions.
void BM_Parts(benchmark::State& state) {
  // Nothing is deleted here, so the ten certificates are stored once and each pass sees the same
  // 1,000.
  Stores stores;
  stores.PutOurs();
  auto km = kmsplatform::New(base::Background(), {.URI = "kms:backend=capi"});
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto r = (*km)->SearchCertificates({.Name = "kms:store=My;store-location=machine"});
      benchmark::DoNotOptimize(r);
    } else {
      benchmark::DoNotOptimize(readDescriptions("machine", "My"));
    }
  }
}
// Argument 0 measures the search and argument 1 the read of the descriptions.
BENCHMARK(BM_Parts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klev::platformkms

BENCHMARK_MAIN();
