// GetManagedEndpointStatuses over the server's socket, with an agent of
// 1000 endpoints spread over 3 runtimes; each call selects, sorts, stamps
// key locations and sends them all.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "internal/ipcsrv/ipcsrv.h"
#include "internal/ipcsrv/ipcsrv_testing.h"
#include "memslog/memslog.h"

namespace klev::ipcsrv {
namespace {

using namespace std::chrono_literals;

void BM_GetManagedEndpointStatuses(benchmark::State& state) {
  char tmpl[] = "/tmp/klev-ipcsrv-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string socket = dir + "/ipc.sock";
  auto logs = memslog::New({memslog::WithMaxRecords(1000)});
  auto service = Service::New("urn:bench", slog::Logger(), nullptr, logs, {});
  auto agent = std::make_shared<testing::FakeAgent>();
  const char* runtimes[] = {"*device*", "alice", "bob"};
  for (int i = 0; i < 1000; ++i) {
    ::corvane::ManagedEndpointStatus st;
    auto* e = st.mutable_endpoint();
    e->set_id("id-" + std::to_string(i));
    e->set_name("endpoint-" + std::to_string(999 - i));
    e->mutable_key_info()->set_protection(i % 3 == 0 ? ::corvane::HARDWARE_ATTESTED
                                                     : ::corvane::NONE);
    e->mutable_x509_certificate()->set_common_name(e->name() + ".example.com");
    st.mutable_last_status_report()->set_id(e->id());
    agent->statuses[runtimes[i % 3]].push_back(st);
  }
  service->SetAgent(agent);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serve([&, c = ctx] { (void)service->Serve(c, socket); });
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(10ms);
  auto stub = corvane::NewAgentIPCClient(
      grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
  size_t count = 0;
  for (auto _ : state) {
    grpc::ClientContext cc;
    ::corvane::ManagedEndpointStatuses out;
    auto st = stub->GetManagedEndpointStatuses(&cc, {}, &out);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    count = size_t(out.managed_endpoint_statuses_size());
  }
  state.counters["endpoints"] = double(count);
  cancel();
  serve.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetManagedEndpointStatuses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace klev::ipcsrv

BENCHMARK_MAIN();
