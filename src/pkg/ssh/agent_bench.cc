// Signatures per second through the built-in agent with one software P-256
// key, on one connection and on four at once, and through OpenSSH's
// ssh-agent with the same client and key type as the anchor; the keyring's
// own signatures in process, on one thread and on four, apart from the
// socket. Beside the rate, each reports the CPU time of a signature
// (microseconds) in the clients, in this process and in OpenSSH's agent,
// and the CPUs they kept busy, so that a run shows whether the machine had
// the cores for four. The allocator is set up as the agent sets it up at start. With
// --serve=<socket> the program serves that key on the socket until it is
// stopped, for outside clients.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/sshagentkms/agent.h"
#include "crypto/pemutil/pem.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/connserve/connserve.h"
#include "internal/connserve/testing.h"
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

// CPU seconds: this thread's, and another process's (OpenSSH's agent, from
// /proc, in clock ticks).
double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double otherProcessCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU a benchmark's signatures took, per signature: each thread's own
// (a client's; summed over the threads, all the clients'), this process's
// (the clients' and, for the built-in agent, the agent's), and OpenSSH's
// agent's; and the CPUs this process and OpenSSH's agent kept busy, and
// those this process's threads waited for.
class CPUCounters {
 public:
  explicit CPUCounters(benchmark::State& state, pid_t agent = -1)
      : state_(state), agent_(agent), thread0_(state.thread_index() == 0) {
    if (thread0_) {
      process0_ = connserve::testing::CPUSeconds();
      queued0_ = connserve::testing::RunQueueSeconds();
      if (agent_ > 0) agent0_ = otherProcessCPU(agent_);
      wall0_ = std::chrono::steady_clock::now();
    }
    thread0cpu_ = threadCPU();
  }
  // After the timed loop.
  void Report() {
    double signs = static_cast<double>(state_.iterations()) * state_.threads();
    if (signs == 0) return;
    state_.counters["client_us_per_sign"] = (threadCPU() - thread0cpu_) / signs * 1e6;
    if (!thread0_) return;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    double process = connserve::testing::CPUSeconds() - process0_;
    state_.counters["process_us_per_sign"] = process / signs * 1e6;
    state_.counters["process_cpus"] = process / wall;
    // The CPUs this process's runnable threads waited for, on top.
    state_.counters["process_waiting_cpus"] =
        (connserve::testing::RunQueueSeconds() - queued0_) / wall;
    if (agent_ > 0) {
      double agent = otherProcessCPU(agent_) - agent0_;
      state_.counters["openssh_agent_us_per_sign"] = agent / signs * 1e6;
      state_.counters["openssh_agent_cpus"] = agent / wall;
    }
  }

 private:
  benchmark::State& state_;
  pid_t agent_;
  bool thread0_;
  double process0_ = 0, queued0_ = 0, agent0_ = 0, thread0cpu_ = 0;
  std::chrono::steady_clock::time_point wall0_;
};

// Signs through connections of the same client (the key manager's agent
// client), one per benchmark thread.
std::unique_ptr<Served> served;

void signLoop(benchmark::State& state, bool ours) {
  if (state.thread_index() == 0) served = std::make_unique<Served>(ours);
  // Threads start their loop together, after thread 0 set the agent up.
  std::shared_ptr<sshagentkms::AgentClient> client;
  std::string failed;
  CPUCounters cpu(state, ours || !served ? -1 : served->openssh);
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
  cpu.Report();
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

// The keyring's signatures without the socket, on one thread and on four
// sharing the one key: what the connections' signatures cost at the least.
std::shared_ptr<ssh::Keyring> inProcess;
ssh::Bytes inProcessBlob;

void BM_KeyringSignInProcess(benchmark::State& state) {
  if (state.thread_index() == 0) {
    inProcess = std::make_shared<ssh::Keyring>();
    auto key = *keyutil::GenerateSigner("EC", "P-256", 0);
    inProcessBlob = sshutil::NewPublicKey(key->Public())->wire;
    (void)inProcess->Add({.PrivateKey = key, .Comment = "bench"});
  }
  CPUCounters cpu(state);
  const uint8_t data[64] = {1, 2, 3};
  for (auto _ : state) {
    auto sig = inProcess->Sign(inProcessBlob, data, 0);
    if (!sig.ok()) {
      state.SkipWithError(sig.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  cpu.Report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyringSignInProcess)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  klev::connserve::LimitMallocArenas();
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
  inProcess.reset();
  return 0;
}
