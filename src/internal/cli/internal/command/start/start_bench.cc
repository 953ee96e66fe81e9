// How long a running agent takes to stop: from the stop signal to the end
// of the process, with every task running (IPC, reload server, SSH agent,
// PKCS#11, run loop) and three endpoints issued, against the doubles and a
// software TPM. The goal is well under the exit watchdog's 30 s.
#include <benchmark/benchmark.h>

#include <chrono>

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

}  // namespace

BENCHMARK_MAIN();
