// Signing through p11-kit's client module over one connection to the
// handler: C_SignInit then C_Sign over a 32-byte digest with a software
// P-256 key, against a raw OpenSSL sign with the same kind of key.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "crypto/keys/keys.h"
#include "p11kit/module_client.h"
#include "p11kit/testserver.h"

namespace klev::p11kit::testing {
namespace {

// Each setup step in the constructor returns early on failure and leaves ok false, so the
// benchmark has a single flag to test before it uses session or key.
struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<FixtureServer> server;
  ModuleClient client;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  bool ok = false;

  Bench() {
    // mkdtemp overwrites the six X characters in place, so tmpl holds the real directory name
    // afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-p11bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    auto s = FixtureServer::Start(dir);
    if (!s.ok()) return;
    server = std::move(s).value();
    // Must come before Load, because p11-kit's client module takes the server address from the
    // environment.
    setenv("P11_KIT_SERVER_ADDRESS", server->address().c_str(), 1);
    if (client.Load(ClientModulePath()) != CKR_OK) return;
    if (client->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    char label[] = "p256";
    // The label length is 4, without the terminating NUL, since PKCS#11 strings are counted. The
    // class narrows the search to the private key when other objects carry the same label.
    CK_ATTRIBUTE tmpl2[] = {{CKA_LABEL, label, 4}, {CKA_CLASS, &cls, sizeof cls}};
    CK_ULONG n = 0;
    if (client->C_FindObjectsInit(session, tmpl2, 2) != CKR_OK ||
        client->C_FindObjects(session, &key, 1, &n) != CKR_OK || n != 1)
      return;
    client->C_FindObjectsFinal(session);
    ok = true;
  }
  ~Bench() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void BM_SignThroughClientModule(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static pointer lets those runs share one server and session.
  static Bench* b = new Bench();
  if (!b->ok) {
    state.SkipWithError("fixture server or client module failed");
    return;
  }
  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  uint8_t digest[32];
  std::memset(digest, 0x42, sizeof digest);
  for (auto _ : state) {
    uint8_t sig[64];
    // C_Sign writes the signature length back, so len is reset on each pass. A P-256 signature is
    // two 32-byte numbers, hence 64.
    CK_ULONG len = sizeof sig;
    // C_Sign ends the operation, so each signature needs its own C_SignInit and an iteration
    // covers both calls.
    if (b->client->C_SignInit(b->session, &ecdsa, b->key) != CKR_OK ||
        b->client->C_Sign(b->session, digest, sizeof digest, sig, &len) != CKR_OK) {
      state.SkipWithError("signing failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used because the caller spends part of each iteration waiting for the
// server's reply, which its own CPU time would not count.
BENCHMARK(BM_SignThroughClientModule)->UseRealTime();

void BM_RawOpenSSLSign(benchmark::State& state) {
  keys::PrivateKey key(keys::EVPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")));
  uint8_t digest[32];
  std::memset(digest, 0x42, sizeof digest);
  for (auto _ : state) {
    auto sig = key.Sign(digest, {.hash = keys::Hash::kNone});
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenSSLSign);

}  // namespace
}  // namespace klev::p11kit::testing

BENCHMARK_MAIN();
