// Signing through the provider and p11-kit's client module with a software
// P-256 endpoint: on one connection, and on four connections from four
// client processes; and the time to a connection's first reply with 500
// X.509 endpoints (the slots are built per connection).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "base/net.h"
#include "p11kit/module_client.h"
#include "p11kit/testserver.h"
#include "pkg/pkcs11server/bench_served.h"

namespace klev::pkcs11server {
namespace {

using p11kit::testing::ModuleClient;

constexpr int kChildSigns = 5000;

// The providers and the client session the benchmarks share; main ends
// them before the process exits, so no server thread runs during exit.
std::vector<std::unique_ptr<Served>>& providers() {
  static auto* all = new std::vector<std::unique_ptr<Served>>();
  return *all;
}
Served* Keep(std::unique_ptr<Served> s) {
  if (!s) return nullptr;
  providers().push_back(std::move(s));
  return providers().back().get();
}

// A session on slot 1 and the handle of the "bench" private key.
struct Session {
  ModuleClient client;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;

  bool Open() {
    if (client.Load(p11kit::testing::ClientModulePath()) != CKR_OK) return false;
    if (client->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
      return false;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    char label[] = "bench";
    CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, label, 5}, {CKA_CLASS, &cls, sizeof cls}};
    CK_ULONG n = 0;
    if (client->C_FindObjectsInit(session, tmpl, 2) != CKR_OK ||
        client->C_FindObjects(session, &key, 1, &n) != CKR_OK || n != 1)
      return false;
    client->C_FindObjectsFinal(session);
    return true;
  }
  bool Sign() {
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    uint8_t digest[32];
    std::memset(digest, 0x42, sizeof digest);
    uint8_t sig[64];
    CK_ULONG len = sizeof sig;
    return client->C_SignInit(session, &ecdsa, key) == CKR_OK &&
           client->C_Sign(session, digest, sizeof digest, sig, &len) == CKR_OK;
  }
};

Session* oneSession = nullptr;

void BM_SignOneConnection(benchmark::State& state) {
  static Served* served = Keep(Served::Start(1));
  Session*& s = oneSession;
  if (!s && served) {
    setenv("P11_KIT_SERVER_ADDRESS", served->address().c_str(), 1);
    s = new Session();
    if (!s->Open()) {
      delete s;
      s = nullptr;
    }
  }
  if (!s) {
    state.SkipWithError("provider or client module failed");
    return;
  }
  for (auto _ : state)
    if (!s->Sign()) {
      state.SkipWithError("signing failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignOneConnection)->UseRealTime();

// Four client processes (this program again, as a child) sign kChildSigns
// times each on their own connection.
void BM_SignFourProcesses(benchmark::State& state) {
  static Served* served = Keep(Served::Start(1));
  if (!served) {
    state.SkipWithError("provider failed");
    return;
  }
  for (auto _ : state) {
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        setenv("P11_KIT_SERVER_ADDRESS", served->address().c_str(), 1);
        setenv("KLEV_PKCS11_BENCH_CHILD", "1", 1);
        execl("/proc/self/exe", "pkcs11server_bench", nullptr);
        _exit(127);
      }
      kids.push_back(pid);
    }
    bool failed = false;
    for (pid_t k : kids) {
      int st = 0;
      waitpid(k, &st, 0);
      failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    if (failed) {
      state.SkipWithError("a client process failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 4 * kChildSigns);
}
BENCHMARK(BM_SignFourProcesses)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Connect and wait for the version byte: the slots of 500 endpoints are
// built before the first reply.
void BM_FirstReply500Endpoints(benchmark::State& state) {
  static Served* served = Keep(Served::Start(500));
  if (!served) {
    state.SkipWithError("provider failed");
    return;
  }
  for (auto _ : state) {
    auto fd = base::DialUnix(served->socketPath());
    uint8_t v = 0;
    if (!fd.ok() || ::send(fd->get(), &v, 1, MSG_NOSIGNAL) != 1 || ::read(fd->get(), &v, 1) != 1) {
      state.SkipWithError("no reply");
      break;
    }
  }
}
BENCHMARK(BM_FirstReply500Endpoints)->UseRealTime()->Unit(benchmark::kMillisecond);

void EndAll() {
  delete oneSession;
  oneSession = nullptr;
  providers().clear();
}

// The same slots built in process, without the socket and the scheduler.
void BM_Slots500Endpoints(benchmark::State& state) {
  static Served* served = Keep(Served::Start(500));
  if (!served) {
    state.SkipWithError("provider failed");
    return;
  }
  for (auto _ : state)
    if (!served->BuildSlots()) {
      state.SkipWithError("slots failed");
      break;
    }
}
BENCHMARK(BM_Slots500Endpoints)->Unit(benchmark::kMillisecond);

int RunChild() {
  Session s;
  if (!s.Open()) return 1;
  for (int i = 0; i < kChildSigns; ++i)
    if (!s.Sign()) return 2;
  return 0;
}

}  // namespace
}  // namespace klev::pkcs11server

int main(int argc, char** argv) {
  if (getenv("KLEV_PKCS11_BENCH_CHILD")) return klev::pkcs11server::RunChild();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  klev::pkcs11server::EndAll();
  return 0;
}
