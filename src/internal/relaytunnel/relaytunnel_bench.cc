// Tunnels through the loopback relay (nghttpx in front of tinyproxy):
// the throughput of one tunnel each way, and what an idle tunnel on the
// shared HTTP/2 connection costs in memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include "internal/relaytunnel/relay_testing.h"
#include "internal/relaytunnel/relaytunnel.h"

namespace klev::relaytunnel {
namespace {

using relaytesting::Relay;
using relaytesting::TransportFor;

// A socat target on a loopback port with the given far side.
int Target(std::vector<std::unique_ptr<testproc::Child>>& procs, const std::string& address) {
  int port = relaytesting::FreePort();
  procs.push_back(std::make_unique<testproc::Child>(std::vector<std::string>{
      "/usr/bin/socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", address}));
  relaytesting::WaitPort(port);
  return port;
}

// The heap in use: what the tunnels allocate (their state, nghttp2's and
// the buffers), whatever the allocator keeps mapped.
size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_TunnelWrite(benchmark::State& state) {
  Relay relay;
  std::vector<std::unique_ptr<testproc::Child>> procs;
  int sink = Target(procs, "SYSTEM:cat >/dev/null");
  auto client = Client::New(TransportFor(relay));
  auto conn = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL()),
                                 "127.0.0.1:" + std::to_string(sink));
  if (!conn.ok()) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  std::vector<uint8_t> chunk(1 << 20, 'x');
  for (auto _ : state) {
    if (auto err = (*conn)->Write(chunk); err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_TunnelWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_TunnelRead(benchmark::State& state) {
  Relay relay;
  std::vector<std::unique_ptr<testproc::Child>> procs;
  int source = Target(procs, "OPEN:/dev/zero");
  auto client = Client::New(TransportFor(relay));
  auto conn = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL()),
                                 "127.0.0.1:" + std::to_string(source));
  if (!conn.ok()) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = (*conn)->Read(std::span(buf.data(), buf.size() - got));
      if (!n.ok() || *n == 0) {
        state.SkipWithError("the tunnel ended");
        return;
      }
      got += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_TunnelRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// 100 tunnels to a silent target on one connection; the heap they add,
// per tunnel.
void BM_IdleTunnels(benchmark::State& state) {
  Relay relay;
  std::vector<std::unique_ptr<testproc::Child>> procs;
  int idle = Target(procs, "EXEC:/bin/sleep 600");
  auto client = Client::New(TransportFor(relay));
  const int n = 100;
  for (auto _ : state) {
    // One tunnel first, so the connection itself is not counted.
    auto first = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL()),
                                    "127.0.0.1:" + std::to_string(idle));
    if (!first.ok()) {
      state.SkipWithError(first.error().Message().c_str());
      return;
    }
    size_t before = HeapInUse();
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < n; i++) {
      auto c = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL()),
                                  "127.0.0.1:" + std::to_string(idle));
      if (!c.ok()) {
        state.SkipWithError(c.error().Message().c_str());
        return;
      }
      conns.push_back(std::move(*c));
    }
    size_t after = HeapInUse();
    state.counters["bytes_per_tunnel"] = static_cast<double>(after > before ? after - before : 0) / n;
    state.counters["connections"] = static_cast<double>((*client)->SharedConnections());
  }
}
BENCHMARK(BM_IdleTunnels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace klev::relaytunnel

BENCHMARK_MAIN();
