// Gathering the status report of 1000 endpoints without the key check, and
// rendering it for people and as JSON. The agent is the scripted service on
// an in-process channel, so the calls cost little; Render alone shows the
// cost beside them. Every endpoint reads and parses a certificate file,
// which OpenSSL's key decoder dominates.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "internal/cli/internal/command/status/status.h"
#include "internal/cli/internal/command/status/status_testing.h"

namespace klev::status {
namespace {

struct Fixture {
  testing::ScriptedAgent agent;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<corvane::AgentIPCClient> client;
  std::string dir;

  explicit Fixture(bool files = true) {
    char tmpl[] = "/tmp/klev-status-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string crt = dir + "/leaf.crt";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=leaf -days 365 -keyout " + dir + "/leaf.key -out " + crt +
                      " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    for (int i = 0; i < 1000; ++i) {
      auto* st = agent.statuses.add_managed_endpoint_statuses();
      st->set_is_enabled(i % 50 != 0);
      auto* e = st->mutable_endpoint();
      e->set_id("id-" + std::to_string(i));
      e->set_name("endpoint-" + std::to_string(999 - i));
      e->set_display_name("Endpoint " + std::to_string(i));
      e->mutable_certificate_info()->set_type(::corvane::X509);
      if (files) e->mutable_certificate_info()->set_crt_file(crt);
    }
    agent.agent_status.mutable_device_status()->mutable_certificate()->set_common_name("device");
    grpc::ServerBuilder builder;
    builder.RegisterService(&agent);
    server = builder.BuildAndStart();
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 << 20);
    client = corvane::NewAgentIPCClient(server->InProcessChannel(args));
  }
  ~Fixture() {
    server->Shutdown();
    std::filesystem::remove_all(dir);
  }
  Report Gather() {
    return status::Gather(base::Background(), *client,
                          {.skip_key_check = true, .caller_id = std::string("S-1-22-1-0")});
  }
};

void BM_GatherAndRenderBoth(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    Report r = f.Gather();
    benchmark::DoNotOptimize(HumanReport(r));
    benchmark::DoNotOptimize(JSONReport(r));
  }
}
BENCHMARK(BM_GatherAndRenderBoth)->Unit(benchmark::kMillisecond);

// The same without certificate files: what the IPC answers and the
// report's own work cost.
void BM_GatherWithoutFilesAndRenderBoth(benchmark::State& state) {
  Fixture f(false);
  for (auto _ : state) {
    Report r = f.Gather();
    benchmark::DoNotOptimize(HumanReport(r));
    benchmark::DoNotOptimize(JSONReport(r));
  }
}
BENCHMARK(BM_GatherWithoutFilesAndRenderBoth)->Unit(benchmark::kMillisecond);

void BM_RenderBoth(benchmark::State& state) {
  Fixture f;
  Report r = f.Gather();
  for (auto _ : state) {
    benchmark::DoNotOptimize(HumanReport(r));
    benchmark::DoNotOptimize(JSONReport(r));
  }
}
BENCHMARK(BM_RenderBoth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klev::status

BENCHMARK_MAIN();
