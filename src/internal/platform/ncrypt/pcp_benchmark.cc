// A P-256 signature through NCryptSignHash on a software TPM, against the
// same load, sign and flush sent straight through tpm2-tss on one open
// connection.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <tss2/tss2_mu.h>

#include <cstdlib>
#include <memory>

#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm2/commands.h"
#include "crypto/tpm/tpm2/tcti.h"
#include "crypto/tpm/tpm2/templates.h"
#include "internal/platform/ncrypt/ncrypt.h"

namespace klev::ncrypt {
namespace {

// Times one P-256 signature by two routes over the same key. The fixture makes the key through
// NCrypt, exports it, and splits the blob into the public and private areas that the direct route
// loads itself. Both benchmarks sign the same digest, so what differs is the path to the TPM.
// Setup stays ahead of the state loops and is not timed.
struct Fixture {
  std::unique_ptr<tpmtest::Swtpm> tpm;
  std::unique_ptr<tpmtest::PlatformEnvironment> env;
  NCRYPT_PROV_HANDLE prov = 0;
  NCRYPT_KEY_HANDLE key = 0;
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
  uint8_t digest[32];

  Fixture() {
    auto t = tpmtest::Swtpm::Start({.ekCertificates = false});
    if (!t.ok()) std::abort();
    tpm = std::move(*t);
    env = std::make_unique<tpmtest::PlatformEnvironment>(*tpm, tpm->Dir() / "platform");
    if (NCryptOpenStorageProvider(&prov, MS_PLATFORM_CRYPTO_PROVIDER, 0) ||
        NCryptCreatePersistedKey(prov, &key, u"ECDSA_P256", u"bench", 0, 0) ||
        NCryptFinalizeKey(key, 0))
      std::abort();
    uint8_t blob[4096];
    uint32_t size = 0;
    if (NCryptExportKey(key, 0, NCRYPT_OPAQUETRANSPORT_BLOB, nullptr, blob, sizeof blob, &size, 0))
      std::abort();
    // The public area starts behind the 52-byte header. Unmarshalling moves off past it, so the
    // private area is read from where the public one ended.
    size_t off = 52;
    Tss2_MU_TPM2B_PUBLIC_Unmarshal(blob, size, &off, &pub);
    Tss2_MU_TPM2B_PRIVATE_Unmarshal(blob, size, &off, &priv);
    SHA256(reinterpret_cast<const uint8_t*>("bench"), 5, digest);
  }
};

Fixture& F() {
  // Built on the first call and shared by both benchmarks, so the TPM is started and the key made
  // once, however often a benchmark is rerun.
  static auto* f = new Fixture();
  return *f;
}

void BM_NCryptSignHashP256(benchmark::State& state) {
  Fixture& f = F();
  uint8_t sig[64];
  uint32_t size = 0;
  for (auto _ : state) {
    if (NCryptSignHash(f.key, nullptr, f.digest, 32, sig, sizeof sig, &size, 0)) {
      state.SkipWithError("NCryptSignHash failed");
      break;
    }
  }
}
BENCHMARK(BM_NCryptSignHashP256)->Unit(benchmark::kMillisecond);

void BM_Tss2LoadSignFlushP256(benchmark::State& state) {
  Fixture& f = F();
  auto conn = tpm2::OpenTCTI(f.tpm->TCTI());
  if (!conn.ok()) {
    state.SkipWithError("no TCTI");
    return;
  }
  tpm2::Commands tpm(**conn);
  TPM2B_DIGEST d{};
  d.size = 32;
  std::copy(f.digest, f.digest + 32, d.buffer);
  TPMT_SIG_SCHEME scheme{};
  // A null scheme leaves the choice to the key's own scheme.
  scheme.scheme = TPM2_ALG_NULL;
  TPMT_TK_HASHCHECK ticket{};
  ticket.tag = TPM2_ST_HASHCHECK;
  // The null ticket says that the TPM did not compute this digest itself.
  ticket.hierarchy = TPM2_RH_NULL;
  for (auto _ : state) {
    auto h = tpm.Load(tpm2::kSRKHandle, f.priv, f.pub);
    if (!h.ok()) {
      state.SkipWithError("Load failed");
      break;
    }
    // The result is checked only after the flush, so a failed signature does not leave the loaded
    // key behind in the TPM.
    auto sig = tpm.Sign(*h, d, scheme, ticket);
    (void)tpm.FlushContext(*h);
    if (!sig.ok()) {
      state.SkipWithError("Sign failed");
      break;
    }
  }
  (*conn)->Close();
}
BENCHMARK(BM_Tss2LoadSignFlushP256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klev::ncrypt

BENCHMARK_MAIN();
