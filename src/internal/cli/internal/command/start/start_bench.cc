// The running agent with every task (IPC, reload server, SSH agent,
// PKCS#11, run loop) and three endpoints issued, against the doubles and a
// software TPM:
//
// BM_StopRunningAgent: how long it takes to stop, from the stop signal to
// the end of the process. The goal is well under the exit watchdog's 30 s.
//
// BM_IdleAgentMemory: what the idle agent holds right after boot (resident
// memory, the anonymous part of it, and threads), and a minute after a
// burst of 500 connections to its IPC socket has closed. The rest of the
// resident memory is the shared libraries' mapped pages.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testing/agent/agent.h"

namespace {

void BM_StopRunningAgent(benchmark::State& state) {
  for (auto _ : state) {
    auto agent = klev::agenttest::Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
    if (!agent.ok()) {
      state.SkipWithError(agent.error().Message().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    int code = (*agent)->Stop();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (code != 2 && code != 0) state.SkipWithError("the agent did not stop cleanly");
  }
}
BENCHMARK(BM_StopRunningAgent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A field of /proc/<pid>/status ("VmRSS", "Threads"), its first number.
double StatusField(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return -1;
}

void BM_IdleAgentMemory(benchmark::State& state) {
  using namespace std::chrono_literals;
  for (auto _ : state) {
    auto agent = klev::agenttest::Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
    if (!agent.ok()) {
      state.SkipWithError(agent.error().Message().c_str());
      return;
    }
    for (const char* name : {"web", "vpn"})
      for (int i = 0; i < 600 && !std::filesystem::exists((*agent)->CertificateFile(name)); ++i)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(5s);  // the boot's transient work settles
    pid_t pid = (*agent)->Pid();
    state.counters["boot_rss_MiB"] = StatusField(pid, "VmRSS") / 1024;
    state.counters["boot_anon_MiB"] = StatusField(pid, "RssAnon") / 1024;
    state.counters["boot_threads"] = StatusField(pid, "Threads");

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (*agent)->IPCSocket();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fds.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    std::this_thread::sleep_for(2s);
    state.counters["burst_rss_MiB"] = StatusField(pid, "VmRSS") / 1024;
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(60s);
    state.counters["after_rss_MiB"] = StatusField(pid, "VmRSS") / 1024;
    state.counters["after_anon_MiB"] = StatusField(pid, "RssAnon") / 1024;
    state.counters["after_threads"] = StatusField(pid, "Threads");
    state.counters["connections"] = double(fds.size());
    (*agent)->Stop();
  }
}
BENCHMARK(BM_IdleAgentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
