// ListKeys over 1,000 records with two-certificate chains, with a cache
// that holds them all (warm) and with the cache off.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/storage/testcerts.h"

namespace klev::storage {
namespace {

namespace fs = std::filesystem;

// One set of records that the benchmarks only read; the destructor removes its folder.
class Records {
 public:
  Records() {
    char tmpl[] = "/tmp/dirstore-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto store = NewDirstore(dir_);
    std::vector<Certificate> chain = {testing::MakeCertificate("leaf", 1),
                                      testing::MakeCertificate("issuer", 2)};
    // Ten folders of 100 records each: i = 237 is named team7/key237. The data byte wraps at 256.
    for (int i = 0; i < 1000; ++i) {
      Key key{.Name = "team" + std::to_string(i % 10) + "/key" + std::to_string(i),
              .Data = Bytes(300, static_cast<uint8_t>(i)),
              .AttestedBy = "ak",
              .Chain = chain,
              .CreatedAt = std::chrono::system_clock::now()};
      // A set Error converts to true, so a failed add stops the run.
      if (store->AddKey(key)) abort();
    }
  }
  ~Records() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Built on the first call and shared, so the 1,000 synced writes happen once and outside the timed
// loops.
const Records& Shared() {
  static Records records;
  return records;
}

void BM_ListKeysWarmCache(benchmark::State& state) {
  auto store = NewDirstore(Shared().dir(), {WithCacheSize(64 << 20)});
  // This listing fills the cache before timing starts, and the count shows that the set is whole.
  if (store->ListKeys()->size() != 1000) abort();
  for (auto _ : state) benchmark::DoNotOptimize(store->ListKeys());
}
BENCHMARK(BM_ListKeysWarmCache)->Unit(benchmark::kMillisecond);

void BM_ListKeysNoCache(benchmark::State& state) {
  auto store = NewDirstore(Shared().dir(), {WithCacheSize(0)});
  for (auto _ : state) benchmark::DoNotOptimize(store->ListKeys());
}
BENCHMARK(BM_ListKeysNoCache)->Unit(benchmark::kMillisecond);

// Names come from the walk alone; no record is opened or decoded.
void BM_ListKeyNames(benchmark::State& state) {
  auto store = NewDirstore(Shared().dir());
  for (auto _ : state) benchmark::DoNotOptimize(store->ListKeyNames());
}
BENCHMARK(BM_ListKeyNames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klev::storage

BENCHMARK_MAIN();
