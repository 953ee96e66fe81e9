// The mcp proxy pump against an in-process ProxyMCP stream: bytes written
// into the pump's input until the server has received them all.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/cli/internal/command/mcp/mcp.h"

namespace klev::mcpcmd {
namespace {

// Counts the data of every frame after the open frame.
class Sink final : public corvane::UnimplementedAgentIPCServer {
 public:
  std::atomic<size_t> received{0};
  grpc::Status ProxyMCP(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<::corvane::ProxyMCPResponse, ::corvane::ProxyMCPRequest>* stream) override {
    ::corvane::ProxyMCPRequest req;
    while (stream->Read(&req)) {
      if (req.has_open()) continue;
      received += req.data().size();
    }
    return grpc::Status::OK;
  }
};

void BM_PumpUpstream(benchmark::State& state) {
  Sink sink;
  grpc::ServerBuilder builder;
  builder.RegisterService(&sink);
  auto server = builder.BuildAndStart();
  auto client = corvane::NewAgentIPCClient(server->InProcessChannel({}));
  // 64 << 20 is 67,108,864 bytes, a whole multiple of the 1 << 20 byte chunk, so the writer makes
  // 64 passes and sends exactly this much. With a total that is no multiple, the last chunk would
  // overshoot and the reported throughput would be too low.
  const size_t total = 64 << 20;
  std::vector<char> chunk(1 << 20, 'x');
  for (auto _ : state) {
    // The sink outlives the iterations, so its count must go back to zero before the next call
    // opens. Otherwise the wait below would be satisfied by the bytes of the iteration before.
    sink.received = 0;
    ::corvane::ProxyMCPOpen open;
    open.set_upstream("bench");
    auto call = Call::Open(base::Background(), *client, open);
    if (!call.ok()) {
      state.SkipWithError(call.error().Message().c_str());
      break;
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    // Pump occupies the benchmark's own thread and a pipe holds far less than the total, so the
    // input has to be written from a second thread. Closing in[1] after the last chunk is the end
    // of input that lets Pump finish.
    std::thread writer([&] {
      for (size_t sent = 0; sent < total; sent += chunk.size()) {
        size_t off = 0;
        while (off < chunk.size()) {
          ssize_t n = write(in[1], chunk.data() + off, chunk.size() - off);
          if (n <= 0) std::abort();
          off += static_cast<size_t>(n);
        }
      }
      close(in[1]);
    });
    base::Error err = Pump(*call, in[0], out[1]);
    writer.join();
    while (sink.received < total) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (err) state.SkipWithError(err.Message().c_str());
    (*call)->Cancel();
    close(in[0]);
    close(out[0]);
    close(out[1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  server->Shutdown();
}
BENCHMARK(BM_PumpUpstream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace klev::mcpcmd

BENCHMARK_MAIN();
