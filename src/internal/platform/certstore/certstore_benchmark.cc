// A store of 1,000 certificates: open, find by thumbprint and close; and
// deleting 500 of them one after another.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <filesystem>

#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/testing.h"

namespace klev::certstore {
namespace {

// Both benchmarks take half of this: the search looks for certs[500], and the delete loop runs 500
// times.
constexpr int kCerts = 1000;

// Made once: writing 1,000 entries syncs 2,000 times.
struct Fixture {
  testing::TempFolders folders;
  std::vector<testing::Bytes> certs;
  std::filesystem::path pristine;

  Fixture() {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
    for (int i = 0; i < kCerts; ++i) {
      certs.push_back(testing::QuickCert(i + 1, "bench " + std::to_string(i)));
      testing::Add(s, certs.back());
    }
    CertCloseStore(s, 0);
    pristine = folders.root() / "pristine";
    std::filesystem::copy(folders.MachineStores() / "my", pristine);
  }
  // Puts the 1,000 entries back (copied, not written through the store).
  void Restore() {
    // The old folder has to go first: std::filesystem::copy without options fails on a file that
    // already exists, and a delete run leaves 500 of them.
    std::filesystem::remove_all(folders.MachineStores() / "my");
    std::filesystem::copy(pristine, folders.MachineStores() / "my");
  }
};

// Built on the first call and shared from then on. Both benchmarks call it before their loop, so
// writing the entries stays out of the timings.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_OpenFindByThumbprintClose(benchmark::State& state) {
  auto& f = fixture();
  f.Restore();
  uint8_t thumb[20];
  const auto& target = f.certs[kCerts / 2];
  SHA1(target.data(), target.size(), thumb);
  CERT_ID id{};
  id.dwIdChoice = CERT_ID_SHA1_HASH;
  id.HashId = {20, thumb};
  for (auto _ : state) {
    // Opened read-only, so an iteration leaves the entries as they were and one Restore before the
    // loop is enough.
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"My");
    PCCERT_CONTEXT c = CertFindCertificateInStore(s, 0x10001, 0, CERT_FIND_CERT_ID, &id, nullptr);
    if (!c) state.SkipWithError("not found");
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
}
BENCHMARK(BM_OpenFindByThumbprintClose)->Unit(benchmark::kMillisecond);

void BM_Delete500OneAfterAnother(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.Restore();
    state.ResumeTiming();
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"My");
    for (int i = 0; i < kCerts / 2; ++i) {
      // Passing nullptr restarts the enumeration, so each pass deletes the first entry still
      // there. The delete call also releases the context, hence no free here.
      PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
      if (!CertDeleteCertificateFromStore(c)) state.SkipWithError("delete failed");
    }
    CertCloseStore(s, 0);
  }
}
// Three iterations are three restores and 1,500 timed deletes.
BENCHMARK(BM_Delete500OneAfterAnother)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace klev::certstore

BENCHMARK_MAIN();
