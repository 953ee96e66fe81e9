// A small unary IPC call over a pipe socket, one client: the agent's
// command line and session traffic.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "internal/socket/socket.h"
#include "pkg/ipc/ipc.h"
#include "rpc/corvane/service.h"
#include "vistrolix/grpcware/grpcware.h"
#include "vistrolix/logware/logware.h"

namespace {

using namespace klev;

class Path final : public klev::corvane::UnimplementedAgentIPCServer {
 public:
  grpc::Status GetDefaultPath(grpc::ServerContext*, const ::corvane::GetDefaultPathRequest*,
                              ::corvane::GetDefaultPathResponse* resp) override {
    resp->set_path("/var/lib/Kestrilon/endpoints");
    return grpc::Status::OK;
  }
};

void BM_UnaryCallOverPipe(benchmark::State& state) {
  char tmpl[] = "/tmp/klev-socket-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  localsocket::SetPipeFolders({dir + "/pipes", dir + "/system"});
  auto ln = localsocket::Listen(base::Background(), "@klev-agent-ipc");
  if (!ln.ok()) {
    state.SkipWithError(ln.error().Message().c_str());
    return;
  }
  Path svc;
  grpc::ServerBuilder b;
  klev::corvane::RegisterAgentIPCServer(b, &svc);
  auto server = grpcware::Server::Build(b, {grpcware::WithLogger(logware::Discard())});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serve([&, ctx = ctx] { (void)grpcware::Serve(ctx, *ln, *server); });
  auto client = ipc::NewClient("@klev-agent-ipc");
  for (auto _ : state) {
    grpc::ClientContext cc;
    ::corvane::GetDefaultPathResponse resp;
    auto st = (*client)->GetDefaultPath(&cc, {}, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  client->reset();
  cancel();
  serve.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UnaryCallOverPipe)->UseRealTime();

// The same call on the runtime's own UNIX listener without the ware: the
// floor that the machine gives.
void BM_UnaryCallPlainRuntime(benchmark::State& state) {
  char tmpl[] = "/tmp/klev-socket-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Path svc;
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + dir + "/plain.sock", grpc::InsecureServerCredentials());
  klev::corvane::RegisterAgentIPCServer(b, &svc);
  auto server = b.BuildAndStart();
  auto client = klev::corvane::NewAgentIPCClient(
      grpc::CreateChannel("unix:" + dir + "/plain.sock", grpc::InsecureChannelCredentials()));
  for (auto _ : state) {
    grpc::ClientContext cc;
    ::corvane::GetDefaultPathResponse resp;
    auto st = client->GetDefaultPath(&cc, {}, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  client.reset();
  server->Shutdown();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UnaryCallPlainRuntime)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
