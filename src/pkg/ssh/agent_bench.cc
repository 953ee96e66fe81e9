// Signatures per second through one connection to the built-in agent,
// with one software P-256 key. With --serve=<socket> the program serves
// that key on the socket until it is stopped, for outside clients.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/sshagentkms/agent.h"
#include "pkg/ssh/agent.h"

namespace {

namespace fs = std::filesystem;
using namespace klev;

void BM_SignThroughOneConnection(benchmark::State& state) {
  std::string dir = (fs::temp_directory_path() / "sshagent-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string sock = dir + "/agent.sock";
  auto agent = std::make_shared<ssh::Agent>();
  auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
  (void)agent->keyring().Add({.PrivateKey = key, .Comment = "bench"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serve([agent, ctx = ctx, sock] { (void)agent->Listen(ctx, sock); });
  while (!fs::exists(sock)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto client = sshagentkms::AgentClient::Dial(sock);
  if (!client.ok()) {
    state.SkipWithError(client.error().Message().c_str());
  } else {
    auto blob = sshutil::NewPublicKey(key->Public())->wire;
    const uint8_t data[64] = {1, 2, 3};
    for (auto _ : state) {
      auto sig = (*client)->Sign(blob, data, 0);
      if (!sig.ok()) {
        state.SkipWithError(sig.error().Message().c_str());
        break;
      }
      benchmark::DoNotOptimize(sig);
    }
    state.counters["signatures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  client = base::New("closed");
  cancel();
  serve.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_SignThroughOneConnection)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--serve=", 8) == 0) {
      auto agent = std::make_shared<ssh::Agent>();
      auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
      (void)agent->keyring().Add({.PrivateKey = key, .Comment = "bench"});
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      auto [ctx, cancel] = base::WithCancel(base::Background());
      std::thread stop([&set, cancel = cancel] {
        int sig = 0;
        sigwait(&set, &sig);
        cancel();
      });
      base::Error err = agent->Listen(ctx, argv[i] + 8);
      stop.join();
      if (err && !base::Is(err, base::Canceled)) {
        std::cerr << err.Message() << "\n";
        return 1;
      }
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
