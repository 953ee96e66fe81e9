// Signatures per second through the built-in agent with one software P-256
// key, on one connection and on four at once, and through OpenSSH's
// ssh-agent with the same client and key type as the anchor. With --serve=<socket> the program serves
// that key on the socket until it is stopped, for outside clients.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/sshagentkms/agent.h"
#include "crypto/pemutil/pem.h"
#include "crypto/pemutil/pemutil.h"
#include "pkg/ssh/agent.h"

namespace {

namespace fs = std::filesystem;
using namespace klev;

// One agent with one P-256 key on a socket in a temporary folder: ours,
// or OpenSSH's ssh-agent with the same key added by ssh-add.
struct Served {
  std::string dir, sock;
  std::shared_ptr<ssh::Agent> agent;
  base::CancelFunc cancel;
  std::thread serve;
  pid_t openssh = -1;
  ssh::Bytes blob;
  std::string failed;

  explicit Served(bool ours) {
    dir = (fs::temp_directory_path() / "sshagent-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
      failed = "no temporary folder";
      return;
    }
    sock = dir + "/agent.sock";
    auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
    blob = sshutil::NewPublicKey(key->Public())->wire;
    if (ours) {
      agent = std::make_shared<ssh::Agent>();
      (void)agent->keyring().Add({.PrivateKey = key, .Comment = "bench"});
      auto [ctx, c] = base::WithCancel(base::Background());
      cancel = c;
      serve = std::thread([a = agent, ctx = ctx, s = sock] { (void)a->Listen(ctx, s); });
    } else {
      auto block = pemutil::SerializeOpenSSHPrivateKey(key);
      if (!block.ok()) {
        failed = block.error().Message();
        return;
      }
      std::string keyFile = dir + "/key";
      std::ofstream(keyFile) << pemutil::Encode(*block);
      ::chmod(keyFile.c_str(), 0600);
      openssh = fork();
      if (openssh == 0) {
        execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), nullptr);
        _exit(127);
      }
    }
    for (int i = 0; i < 500 && !fs::exists(sock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(sock)) {
      failed = "agent did not start";
      return;
    }
    if (!ours) {
      std::string add = "SSH_AUTH_SOCK=" + sock + " ssh-add -q " + dir + "/key 2>/dev/null";
      if (std::system(add.c_str()) != 0) failed = "ssh-add failed";
    }
  }
  ~Served() {
    if (cancel) cancel();
    if (serve.joinable()) serve.join();
    if (openssh > 0) {
      kill(openssh, SIGTERM);
      waitpid(openssh, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Signs through connections of the same client (the key manager's agent
// client), one per benchmark thread.
std::unique_ptr<Served> served;

void signLoop(benchmark::State& state, bool ours) {
  if (state.thread_index() == 0) served = std::make_unique<Served>(ours);
  // Threads start their loop together, after thread 0 set the agent up.
  std::shared_ptr<sshagentkms::AgentClient> client;
  std::string failed;
  for (auto _ : state) {
    if (!client) {
      if (!served->failed.empty()) {
        failed = served->failed;
        break;
      }
      auto c = sshagentkms::AgentClient::Dial(served->sock);
      if (!c.ok()) {
        failed = c.error().Message();
        break;
      }
      client = *c;
    }
    const uint8_t data[64] = {1, 2, 3};
    auto sig = client->Sign(served->blob, data, 0);
    if (!sig.ok()) {
      failed = sig.error().Message();
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// signatures/s here is per thread: the total of a multi-threaded run is
// items_per_second.
void BM_SignThroughOneConnection(benchmark::State& state) {
  signLoop(state, true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignThroughOneConnection)->UseRealTime();
BENCHMARK(BM_SignThroughOneConnection)->UseRealTime()->Threads(4)->Name("BM_SignThroughFourConnections");

// The anchor: OpenSSH's ssh-agent with the same client and key type.
void BM_OpenSSHAgentSignThroughOneConnection(benchmark::State& state) {
  signLoop(state, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSHAgentSignThroughOneConnection)->UseRealTime();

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
  served.reset();
  return 0;
}
