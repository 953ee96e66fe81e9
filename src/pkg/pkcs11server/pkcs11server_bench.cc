// Signing through the provider and p11-kit's client module with a software
// P-256 endpoint: on one connection, and on four connections from four
// client processes, each with the CPU time of a signature (microseconds) in
// the provider and in the clients and the CPUs they kept busy (on one
// connection also those the process's runnable threads waited for; the
// four clients' connection threads end before that could be read), so that
// a run shows whether the machine had the cores for four; the time to a connection's first reply with 500 X.509
// endpoints (the slots are built per connection); and the threads and
// memory of a burst of 500 connections, open and after they left.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/net.h"
#include "internal/connserve/connserve.h"
#include "internal/connserve/testing.h"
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

using connserve::testing::CPUSeconds;
using connserve::testing::RunQueueSeconds;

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
  double cpu0 = CPUSeconds(), queued0 = RunQueueSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!s->Sign()) {
      state.SkipWithError("signing failed");
      break;
    }
  double cpu = CPUSeconds() - cpu0, queued = RunQueueSeconds() - queued0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (state.iterations() > 0) {
    state.counters["process_us_per_sign"] = cpu / static_cast<double>(state.iterations()) * 1e6;
    state.counters["process_cpus"] = cpu / wall;
    state.counters["process_waiting_cpus"] = queued / wall;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignOneConnection)->UseRealTime();

// Four client processes (this program again, as a child) sign kChildSigns
// times each on their own connection. The time runs from the moment all
// four have their session open (each writes a byte to the ready pipe and
// waits for the start pipe to close) until the last one is done, so that
// starting processes is not counted as signing.
void BM_SignFourProcesses(benchmark::State& state) {
  static Served* served = Keep(Served::Start(1));
  if (!served) {
    state.SkipWithError("provider failed");
    return;
  }
  double provider = 0, clients = 0, timed = 0;
  for (auto _ : state) {
    int ready[2], start[2];
    if (pipe(ready) != 0 || pipe(start) != 0) {
      state.SkipWithError("no pipes");
      break;
    }
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        ::close(ready[0]);
        ::close(start[1]);
        dup2(ready[1], 3);
        dup2(start[0], 4);
        setenv("P11_KIT_SERVER_ADDRESS", served->address().c_str(), 1);
        setenv("KLEV_PKCS11_BENCH_CHILD", "1", 1);
        execl("/proc/self/exe", "pkcs11server_bench", nullptr);
        _exit(127);
      }
      kids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(start[0]);
    char c;
    int up = 0;
    while (up < 4 && ::read(ready[0], &c, 1) == 1) ++up;
    // The children's CPU counts from their start, which is small beside
    // their signatures; the provider's from the moment they sign.
    double self0 = CPUSeconds(), children0 = CPUSeconds(true);
    auto t0 = std::chrono::steady_clock::now();
    ::close(start[1]);
    bool failed = up < 4;
    for (pid_t k : kids) {
      int st = 0;
      waitpid(k, &st, 0);
      failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    provider += CPUSeconds() - self0;
    clients += CPUSeconds(true) - children0;
    timed += took;
    state.SetIterationTime(took);
    ::close(ready[0]);
    if (failed) {
      state.SkipWithError("a client process failed");
      break;
    }
  }
  double signs = static_cast<double>(state.iterations()) * 4 * kChildSigns;
  if (signs > 0 && timed > 0) {
    state.counters["provider_us_per_sign"] = provider / signs * 1e6;
    state.counters["clients_us_per_sign"] = clients / signs * 1e6;
    state.counters["provider_cpus"] = provider / timed;
    state.counters["clients_cpus"] = clients / timed;
  }
  state.SetItemsProcessed(state.iterations() * 4 * kChildSigns);
}
BENCHMARK(BM_SignFourProcesses)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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

// A field of /proc/self/status ("VmRSS", "Threads") as a number.
double procStatus(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atof(line.c_str() + n + 1);
  return 0;
}

// 500 clients connect and get their first reply, stay, then all leave:
// the threads and resident memory (KiB) of this process with them open and
// once they are gone.
void BM_Burst500Connections(benchmark::State& state) {
  static Served* served = Keep(Served::Start(500));
  if (!served) {
    state.SkipWithError("provider failed");
    return;
  }
  double rssBefore = procStatus("VmRSS"), threadsOpen = 0, rssOpen = 0, rssAfter = 0,
         threadsAfter = 0;
  for (auto _ : state) {
    std::vector<base::UniqueFd> conns;
    for (int i = 0; i < 500; ++i) {
      auto fd = base::DialUnix(served->socketPath());
      uint8_t v = 0;
      if (!fd.ok() || ::send(fd->get(), &v, 1, MSG_NOSIGNAL) != 1 || ::read(fd->get(), &v, 1) != 1) {
        state.SkipWithError("no reply");
        return;
      }
      conns.push_back(std::move(*fd));
    }
    threadsOpen = procStatus("Threads");
    rssOpen = procStatus("VmRSS");
    conns.clear();
    // Their threads end once they see the clients go.
    for (int i = 0; i < 500 && procStatus("Threads") > threadsOpen - 490; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    threadsAfter = procStatus("Threads");
    rssAfter = procStatus("VmRSS");
  }
  state.counters["rss_before_kib"] = rssBefore;
  state.counters["threads_open"] = threadsOpen;
  state.counters["rss_open_kib"] = rssOpen;
  state.counters["threads_after"] = threadsAfter;
  state.counters["rss_after_kib"] = rssAfter;
}
BENCHMARK(BM_Burst500Connections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// A client of BM_SignFourProcesses: descriptor 3 is its ready pipe, 4 the
// start pipe.
int RunChild() {
  Session s;
  if (!s.Open()) return 1;
  char c = 1;
  if (::write(3, &c, 1) != 1) return 3;
  ::close(3);
  while (::read(4, &c, 1) > 0) {
  }
  for (int i = 0; i < kChildSigns; ++i)
    if (!s.Sign()) return 2;
  return 0;
}

}  // namespace
}  // namespace klev::pkcs11server

int main(int argc, char** argv) {
  if (getenv("KLEV_PKCS11_BENCH_CHILD")) return klev::pkcs11server::RunChild();
  klev::connserve::LimitMallocArenas();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  klev::pkcs11server::EndAll();
  return 0;
}
