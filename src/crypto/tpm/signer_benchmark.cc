// Signatures per second through GetSigner on both routes of one software
// TPM, for P-256 and RSA-2048, with the parts of a signature timed on their
// own: the store read, the open and close of the TPM, the key load and the
// signature itself (Sign less OpenLoadClose).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"

namespace klev::tpm {
namespace {

// One software TPM for the whole run, a handle per route and one key per
// route and algorithm.
class Fixture {
 public:
  // Route 0 is the socket and route 1 the platform; algorithm 0 is P-256 and 1 is RSA-2048. The
  // benchmarks' arguments use the same numbers as indexes.
  Fixture() {
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    if (!tpm.ok()) Fail(tpm.error());
    swtpm_ = std::move(*tpm);
    // Has to exist before the loop makes the handle for route 1, which has an empty device name
    // and so reaches the TPM through the platform's services.
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, swtpm_->Dir() / "platform");
    for (int route = 0; route < 2; ++route) {
      // Each route has its own directory, so the same key names can be used on both without
      // clashing.
      stores_[route] = storage::NewDirstore(swtpm_->Dir() / ("store" + std::to_string(route)));
      auto t = TPM::New({WithDeviceName(route == 0 ? swtpm_->TCTI() : ""),
                         WithStore(stores_[route])});
      if (!t.ok()) Fail(t.error());
      handles_[route] = *t;
      for (int alg = 0; alg < 2; ++alg) {
        auto key = handles_[route]->CreateKey(
            base::Background(), KeyName(alg),
            {.Algorithm = alg == 0 ? "ECDSA" : "RSA", .Size = alg == 0 ? 256 : 2048});
        if (!key.ok()) Fail(key.error());
        keys_[route][alg] = *key;
      }
    }
  }

  static std::string KeyName(int alg) { return alg == 0 ? "p256" : "rsa2048"; }
  std::shared_ptr<TPM> Handle(int route) const { return handles_[route]; }
  std::shared_ptr<Key> GetKey(int route, int alg) const { return keys_[route][alg]; }
  storage::TPMStore& Store(int route) const { return *stores_[route]; }

 private:
  // Ends the process, since no benchmark can run without the fixture; this also lets the
  // constructor use each result right after its check.
  [[noreturn]] static void Fail(const base::Error& err) {
    std::fprintf(stderr, "fixture: %s\n", err.Message().c_str());
    std::exit(1);
  }

  // Members are destroyed in reverse order, so keys and handles go first, then the stores and the
  // environment, and the software TPM they depend on goes last. Keep it declared first.
  std::unique_ptr<tpmtest::Swtpm> swtpm_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::shared_ptr<storage::Dirstore> stores_[2];
  std::shared_ptr<TPM> handles_[2];
  std::shared_ptr<Key> keys_[2][2];
};

// Made on first use; main deletes it after the run, which stops the
// software TPM.
Fixture*& SharedSlot() {
  // Returned by reference so that Shared can fill the slot and main can delete what is in it.
  static Fixture* f = nullptr;
  return f;
}

Fixture& Shared() {
  Fixture*& f = SharedSlot();
  // There is no lock here: the benchmarks below are registered without extra threads, so one
  // thread makes the first call.
  if (!f) f = new Fixture();
  return *f;
}

void Label(benchmark::State& state) {
  std::string label = state.range(0) == 0 ? "socket" : "platform";
  // A second argument of -1 means the benchmark has no algorithm: {0, -1} is labelled "socket",
  // while {1, 1} becomes "platform/RSA-2048".
  if (state.range(1) >= 0) label += state.range(1) == 0 ? "/P-256" : "/RSA-2048";
  state.SetLabel(label);
}

void BM_Sign(benchmark::State& state) {
  int route = static_cast<int>(state.range(0)), alg = static_cast<int>(state.range(1));
  // Made before the loop, so the fixture's start-up, the store read and the key check in GetSigner
  // stay out of the measured time.
  auto s = Shared().Handle(route)->GetSigner(base::Background(), Fixture::KeyName(alg));
  if (!s.ok()) return state.SkipWithError(s.error().Message().c_str());
  // 32 bytes, the length of a SHA-256 digest, to match the hash named in Sign.
  Bytes digest(32, 0x42);
  for (auto _ : state) {
    auto sig = (*s)->Sign(digest, {.hash = keys::Hash::kSHA256});
    if (!sig.ok()) return state.SkipWithError(sig.error().Message().c_str());
  }
  Label(state);
  // A rate counter is divided by the elapsed time: 500 iterations in 2 seconds show as 250
  // signatures per second.
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StoreRead(benchmark::State& state) {
  int route = static_cast<int>(state.range(0));
  storage::TPMStore& store = Shared().Store(route);
  for (auto _ : state) {
    // Load and GetKey are timed together because GetSigner does both on each call.
    base::Error err = store.Load();
    auto key = store.GetKey("p256");
    if (err || !key.ok()) return state.SkipWithError("store read failed");
  }
  Label(state);
}

void BM_OpenClose(benchmark::State& state) {
  int route = static_cast<int>(state.range(0));
  auto t = Shared().Handle(route);
  for (auto _ : state) {
    // The empty callback leaves only the cost of taking the handle, opening the TPM and closing
    // it.
    base::Error err = t->RunAttest(base::Background(), false,
                                   [](const base::Context&, attest::TPM&) { return base::Error{}; });
    if (err) return state.SkipWithError(err.Message().c_str());
  }
  Label(state);
}

void BM_OpenLoadClose(benchmark::State& state) {
  int route = static_cast<int>(state.range(0)), alg = static_cast<int>(state.range(1));
  auto t = Shared().Handle(route);
  // Fetched once outside the loop, so that only loading the blob is timed and not getting it.
  Bytes data = Shared().GetKey(route, alg)->Data();
  for (auto _ : state) {
    base::Error err =
        t->RunAttest(base::Background(), false, [&](const base::Context&, attest::TPM& tpm) {
          KLEV_ASSIGN_OR_RETURN(auto key, tpm.LoadKey(data));
          // Returning the close error stops the benchmark if a key is not released, instead of
          // timing a TPM that fills up with loaded keys.
          return key->Close();
        });
    if (err) return state.SkipWithError(err.Message().c_str());
  }
  Label(state);
}

// Runs all four pairs of route and algorithm. Wall time is used because waiting for the TPM to
// answer takes no CPU time in this process.
BENCHMARK(BM_Sign)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
// The -1 fills the algorithm place that Label reads; without it, range(1) would have no argument
// to return.
BENCHMARK(BM_StoreRead)->Args({0, -1})->Args({1, -1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenClose)->Args({0, -1})->Args({1, -1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenLoadClose)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace klev::tpm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The slot is still null when no benchmark used the fixture, and deleting null does nothing.
  delete klev::tpm::SharedSlot();
  return 0;
}
