// CAPISigner.Sign with a software P-256 key against OpenSSL signing with
// the same key straight through EVP (the key file the provider wrote).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>

#include "crypto/kms/capi/capi.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/ncrypt/testing.h"

namespace klev::capi {
namespace {

// Both benchmarks sign the same digest with the same key, so the gap between their times is the
// cost of going through the key manager's signer instead of EVP. They share one fixture that is
// built on first use, before either timed loop starts, and any step that fails aborts the run.
struct Fixture {
  certstore::testing::TempFolders folders;
  std::shared_ptr<CAPIKMS> km;
  std::shared_ptr<keys::Signer> signer;
  EVP_PKEY* raw = nullptr;
  Bytes digest = ncrypt::testing::SHA256Of("bench");

  Fixture() {
    auto k = New({}, {});
    if (!k.ok()) std::abort();
    km = *k;
    auto resp = km->CreateKey({"capi:key=bench"});
    if (!resp.ok()) std::abort();
    auto s = km->CreateSigner({.SigningKey = resp->Name});
    if (!s.ok()) std::abort();
    signer = *s;
    // The provider keeps the key as a PEM PKCS #8 file: read it for EVP.
    for (const auto& e : std::filesystem::directory_iterator(ncrypt::testing::KeyFolder(folders, false))) {
      FILE* f = fopen(e.path().c_str(), "r");
      // An entry that does not open or does not parse as a private key is passed over, and the
      // first one that parses ends the search.
      if (!f) continue;
      raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      fclose(f);
      if (raw) break;
    }
    // Without this comparison a stray key file would make the two benchmarks time different keys.
    if (!raw || !EVP_PKEY_eq(raw, signer->Public().get())) std::abort();
  }
};

Fixture& F() {
  // Never deleted, so the key and its folders stay in place for both benchmarks.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_CAPISignerSignP256(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto sig = f.signer->Sign(f.digest, {keys::Hash::kSHA256});
    if (!sig.ok()) std::abort();
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_CAPISignerSignP256);

void BM_OpenSSLSignP256(benchmark::State& state) {
  Fixture& f = F();
  Bytes sig(EVP_PKEY_get_size(f.raw));
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, f.raw, nullptr);
    // EVP_PKEY_sign overwrites len with the actual DER length, which varies between ECDSA
    // signatures, so each round starts again from the full buffer size.
    size_t len = sig.size();
    if (!ctx || EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &len, f.digest.data(), f.digest.size()) != 1)
      std::abort();
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_OpenSSLSignP256);

}  // namespace
}  // namespace klev::capi

BENCHMARK_MAIN();
