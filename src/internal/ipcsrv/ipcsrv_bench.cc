// The IPC server over its socket.
//
// BM_GetManagedEndpointStatuses: an agent of 1000 endpoints spread over 3
// runtimes; each call selects, sorts, stamps key locations and sends them.
//
// BM_Ping and BM_GetDefaultPath: the small unary calls of the command line
// and the session helpers, with one client and with four, against the
// server in a process of its own (as the agent is for its clients).
// BM_SyncServerAnchor is the same call on a synchronous gRPC server with the
// same ware in a process of its own: the ceiling the server had before, and
// the anchor for the ratios on a loaded machine.
//
// BM_BareQueue and BM_BareFourQueues: the same call on a completion queue
// without any ware, served by one queue with one thread and by four queues
// with a thread each: what the runtime and the clients allow at all, and
// what more queue threads give (their threads take turns reading the
// sockets, so most calls are read on one thread and answered on another).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/server_posix.h>

#include <filesystem>
#include <thread>

#include "internal/ipcsrv/ipcsrv.h"
#include "internal/ipcsrv/ipcsrv_testing.h"
#include "internal/socket/socket.h"
#include "memslog/memslog.h"
#include "vistrolix/grpcware/grpcware.h"
#include "vistrolix/logware/logware.h"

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

std::string& BenchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/klev-ipcsrv-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}
std::string ServiceSocket() { return BenchDir() + "/ipc.sock"; }
std::string AnchorSocket() { return BenchDir() + "/anchor.sock"; }

// GetDefaultPath and Ping served the synchronous way.
class SyncAnchor final : public corvane::UnimplementedAgentIPCServer {
 public:
  grpc::Status GetDefaultPath(grpc::ServerContext*, const ::corvane::GetDefaultPathRequest*,
                              ::corvane::GetDefaultPathResponse* resp) override {
    resp->set_path("/srv/endpoints");
    return grpc::Status::OK;
  }
};

// GetDefaultPath from completion queues, with nothing around it.
class BarePath final : public ::corvane::AgentIPC::WithAsyncMethod_GetDefaultPath<
                           corvane::UnimplementedAgentIPCServer> {};

struct BareCall {
  grpc::ServerContext sc;
  ::corvane::GetDefaultPathRequest req;
  ::corvane::GetDefaultPathResponse resp;
  grpc::ServerAsyncResponseWriter<::corvane::GetDefaultPathResponse> writer{&sc};
  bool answered = false;
};

void RequestBare(BarePath& svc, grpc::ServerCompletionQueue* cq) {
  auto* c = new BareCall();
  svc.RequestGetDefaultPath(&c->sc, &c->req, &c->writer, cq, cq, c);
}

// Serves n queues with a thread each until the process ends.
void ServeBare(const base::Context& ctx, const std::string& socket, int n) {
  auto ln = localsocket::Listen(ctx, socket);
  if (!ln.ok()) return;
  static BarePath svc;
  grpc::ServerBuilder b;
  b.RegisterService(&svc);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  for (int i = 0; i < n; ++i) cqs.push_back(b.AddCompletionQueue());
  static auto server = b.BuildAndStart();
  for (auto& owned : cqs) {
    auto* cq = owned.release();  // lives as long as the process
    RequestBare(svc, cq);
    std::thread([cq] {
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) {
        auto* c = static_cast<BareCall*>(tag);
        if (c->answered || !ok) {
          delete c;
          continue;
        }
        RequestBare(svc, cq);
        c->resp.set_path("/srv/endpoints");
        c->answered = true;
        c->writer.Finish(c->resp, grpc::Status::OK, c);
      }
    }).detach();
  }
  while (true) {
    auto conn = (*ln)->Accept();
    if (!conn.ok()) return;
    int fd = conn->fd.Release();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(server.get(), fd);
  }
}

std::string BareSocket(int queues) {
  return BenchDir() + "/bare" + std::to_string(queues) + ".sock";
}

// The child: serves until its standard input closes.
int ServeChild(std::string_view kind) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serve([c = ctx, kind] {
    if (kind == "bare1" || kind == "bare4") {
      int n = kind == "bare1" ? 1 : 4;
      ServeBare(c, BareSocket(n), n);
    } else if (kind == "service") {
      auto logs = memslog::New({memslog::WithMaxRecords(1000)});
      Dependencies deps;
      deps.default_path = [] { return std::string("/srv/endpoints"); };
      auto service = Service::New("urn:bench", logware::Discard(), nullptr, logs, deps);
      service->SetAgent(std::make_shared<testing::FakeAgent>());
      (void)service->Serve(c, ServiceSocket());
    } else {
      auto ln = localsocket::Listen(c, AnchorSocket());
      if (!ln.ok()) return;
      static SyncAnchor svc;
      grpc::ServerBuilder b;
      b.RegisterService(&svc);
      auto server = grpcware::Server::Build(b, {grpcware::WithLogger(logware::Discard())});
      (void)grpcware::Serve(c, *ln, *server);
    }
  });
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

template <class Call>
void Calls(benchmark::State& state, const std::string& socket, Call call) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per client
  auto stub = corvane::NewAgentIPCClient(grpc::CreateCustomChannel(
      "unix:" + socket, grpc::InsecureChannelCredentials(), args));
  for (auto _ : state) {
    grpc::ClientContext cc;
    auto st = call(*stub, cc);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

grpc::Status DefaultPath(corvane::AgentIPCClient& stub, grpc::ClientContext& cc) {
  ::corvane::GetDefaultPathResponse resp;
  return stub.GetDefaultPath(&cc, {}, &resp);
}

void BM_Ping(benchmark::State& state) {
  Calls(state, ServiceSocket(), [](corvane::AgentIPCClient& stub, grpc::ClientContext& cc) {
    ::corvane::PingResponse resp;
    return stub.Ping(&cc, {}, &resp);
  });
}
BENCHMARK(BM_Ping)->UseRealTime()->Threads(1)->Threads(4);

void BM_GetDefaultPath(benchmark::State& state) { Calls(state, ServiceSocket(), DefaultPath); }
BENCHMARK(BM_GetDefaultPath)->UseRealTime()->Threads(1)->Threads(4);

void BM_SyncServerAnchor(benchmark::State& state) { Calls(state, AnchorSocket(), DefaultPath); }
BENCHMARK(BM_SyncServerAnchor)->UseRealTime()->Threads(1)->Threads(4);

void BM_BareQueue(benchmark::State& state) { Calls(state, BareSocket(1), DefaultPath); }
BENCHMARK(BM_BareQueue)->UseRealTime()->Threads(1)->Threads(4);

void BM_BareFourQueues(benchmark::State& state) { Calls(state, BareSocket(4), DefaultPath); }
BENCHMARK(BM_BareFourQueues)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
}  // namespace klev::ipcsrv

int main(int argc, char** argv) {
  using namespace klev::ipcsrv;
  // As klev-agent's main does, for its clients and its servers alike.
  klev::grpcware::DisableLockOrderChecks();
  if (argc == 4 && std::string_view(argv[1]) == "--serve") {
    BenchDir() = argv[3];
    return ServeChild(argv[2]);
  }
  std::string dir = BenchDir();
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 1;
  std::vector<pid_t> children;
  for (const char* kind : {"service", "anchor", "bare1", "bare4"}) {
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(in[0], 0);
      ::execl("/proc/self/exe", argv[0], "--serve", kind, dir.c_str(), nullptr);
      std::_Exit(127);
    }
    children.push_back(child);
  }
  ::close(in[0]);
  for (const auto& s : {ServiceSocket(), AnchorSocket(), BareSocket(1), BareSocket(4)})
    for (int i = 0; i < 500 && !std::filesystem::exists(s); ++i) std::this_thread::sleep_for(10ms);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(in[1]);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
