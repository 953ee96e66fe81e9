// The IPC server over its socket.
//
// BM_GetManagedEndpointStatuses: an agent of 1000 endpoints spread over 3
// runtimes; each call selects, sorts, stamps key locations and sends them.
//
// BM_Ping and BM_GetDefaultPath: the small unary calls of the command line
// and the session helpers against the server in a process of its own that
// polls as klev-agent does (gRPC's "poll" engine, the socket's connections
// shared out over several servers), with one and four client threads in one
// process, and with four client processes (...FourProcesses: four command
// lines or session helpers). BM_PingOneServer is the same server under
// gRPC's default engine, where it serves from one queue.
// BM_SyncServerAnchor is the same call on a synchronous gRPC server with the
// same ware: the ceiling the server had before, and the anchor for the
// ratios on a loaded machine.
//
// The bare baselines serve GetDefaultPath without any ware: from one queue
// with one thread (BM_BareQueue), four queues with a thread each
// (BM_BareFourQueues: their threads take turns reading the sockets, so most
// calls are read on one thread and answered on another), gRPC's callback
// API (BM_BareCallback), and four servers with a queue and a thread each,
// connections given to each in turn (BM_BareFourServers); ...Poll under the
// "poll" engine, where a connection is polled by its own server's thread.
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

// Answers the queue's calls on a thread of its own, for the process's life.
void RunBareQueue(BarePath* svc, grpc::ServerCompletionQueue* cq) {
  RequestBare(*svc, cq);
  std::thread([svc, cq] {
    void* tag;
    bool ok;
    while (cq->Next(&tag, &ok)) {
      auto* c = static_cast<BareCall*>(tag);
      if (c->answered || !ok) {
        delete c;
        continue;
      }
      RequestBare(*svc, cq);
      c->resp.set_path("/srv/endpoints");
      c->answered = true;
      c->writer.Finish(c->resp, grpc::Status::OK, c);
    }
  }).detach();
}

// Hands the listener's connections to the servers in turn until it fails.
void AcceptInto(const base::ListenerPtr& ln, const std::vector<grpc::Server*>& servers) {
  for (size_t next = 0;; ++next) {
    auto conn = ln->Accept();
    if (!conn.ok()) return;
    int fd = conn->fd.Release();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(servers[next % servers.size()], fd);
  }
}

// Serves n queues with a thread each until the process ends.
void ServeBare(const base::Context& ctx, const std::string& socket, int n) {
  auto ln = localsocket::Listen(ctx, socket);
  if (!ln.ok()) return;
  static BarePath svc;
  grpc::ServerBuilder b;
  b.RegisterService(&svc);
  std::vector<grpc::ServerCompletionQueue*> cqs;  // live as long as the process
  for (int i = 0; i < n; ++i) cqs.push_back(b.AddCompletionQueue().release());
  static auto server = b.BuildAndStart();
  for (auto* cq : cqs) RunBareQueue(&svc, cq);
  AcceptInto(*ln, {server.get()});
}

// GetDefaultPath from gRPC's callback API, with nothing around it: the
// handler runs on the thread that read the call.
class BareCallbackPath final : public ::corvane::AgentIPC::WithCallbackMethod_GetDefaultPath<
                                   corvane::UnimplementedAgentIPCServer> {
 public:
  grpc::ServerUnaryReactor* GetDefaultPath(grpc::CallbackServerContext* sc,
                                           const ::corvane::GetDefaultPathRequest*,
                                           ::corvane::GetDefaultPathResponse* resp) override {
    resp->set_path("/srv/endpoints");
    auto* r = sc->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

void ServeBareCallback(const base::Context& ctx, const std::string& socket) {
  auto ln = localsocket::Listen(ctx, socket);
  if (!ln.ok()) return;
  static BareCallbackPath svc;
  grpc::ServerBuilder b;
  b.RegisterService(&svc);
  static auto server = b.BuildAndStart();
  AcceptInto(*ln, {server.get()});
}

// n servers with one queue and one thread each, a connection given to one
// of them in turn; with the "poll" engine a connection is polled by its own
// server's thread alone.
void ServeBareServers(const base::Context& ctx, const std::string& socket, int n) {
  auto ln = localsocket::Listen(ctx, socket);
  if (!ln.ok()) return;
  std::vector<grpc::Server*> servers;  // live as long as the process
  for (int i = 0; i < n; ++i) {
    auto* svc = new BarePath();  // a service serves one server
    grpc::ServerBuilder b;
    b.RegisterService(svc);
    auto* cq = b.AddCompletionQueue().release();
    servers.push_back(b.BuildAndStart().release());
    RunBareQueue(svc, cq);
  }
  AcceptInto(*ln, servers);
}

// The child: serves until its standard input closes.
int ServeChild(std::string_view kind) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serve([c = ctx, kind] {
    const std::string socket = BenchDir() + "/" + std::string(kind) + ".sock";
    if (kind == "bare-queue" || kind == "bare-queue-poll") {
      ServeBare(c, socket, 1);
    } else if (kind == "bare-four-queues") {
      ServeBare(c, socket, 4);
    } else if (kind == "bare-callback") {
      ServeBareCallback(c, socket);
    } else if (kind == "bare-four-servers" || kind == "bare-four-servers-poll") {
      ServeBareServers(c, socket, 4);
    } else if (kind == "service-poll" || kind == "service") {
      auto logs = memslog::New({memslog::WithMaxRecords(1000)});
      Dependencies deps;
      deps.default_path = [] { return std::string("/srv/endpoints"); };
      auto service = Service::New("urn:bench", logware::Discard(), nullptr, logs, deps);
      service->SetAgent(std::make_shared<testing::FakeAgent>());
      (void)service->Serve(c, socket);
    } else {
      auto ln = localsocket::Listen(c, socket);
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

grpc::Status Ping(corvane::AgentIPCClient& stub, grpc::ClientContext& cc) {
  ::corvane::PingResponse resp;
  return stub.Ping(&cc, {}, &resp);
}

// Calls per client process of a FourProcesses round.
constexpr int kChildCalls = 5000;

// A client process: connects, says so on descriptor 3, waits for
// descriptor 4 to close, then makes its calls; exit status 0 when all
// succeeded.
int ClientChild(std::string_view method, const std::string& socket) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
  auto stub = corvane::NewAgentIPCClient(channel);
  auto call = method == "ping" ? Ping : DefaultPath;
  {
    grpc::ClientContext cc;
    if (!call(*stub, cc).ok()) return 1;
  }
  char c = 1;
  if (::write(3, &c, 1) != 1) return 1;
  while (::read(4, &c, 1) > 0) {
  }
  for (int i = 0; i < kChildCalls; ++i) {
    grpc::ClientContext cc;
    if (!call(*stub, cc).ok()) return 1;
  }
  return 0;
}

// Four client processes (this program again) make kChildCalls calls each
// on their own connection, as four command lines or session helpers do;
// the time runs from the moment all four are connected until the last is
// done.
void FourProcesses(benchmark::State& state, const char* method, const std::string& socket) {
  double timed = 0;
  for (auto _ : state) {
    int ready[2], start[2];
    if (::pipe(ready) != 0 || ::pipe(start) != 0) {
      state.SkipWithError("no pipes");
      break;
    }
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        ::close(start[1]);
        ::dup2(ready[1], 3);
        ::dup2(start[0], 4);
        ::execl("/proc/self/exe", "internal_ipcsrv_bench", "--client", method, socket.c_str(), nullptr);
        std::_Exit(127);
      }
      kids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(start[0]);
    char c;
    int up = 0;
    while (up < 4 && ::read(ready[0], &c, 1) == 1) ++up;
    auto t0 = std::chrono::steady_clock::now();
    ::close(start[1]);
    bool failed = up < 4;
    for (pid_t k : kids) {
      int st = 0;
      ::waitpid(k, &st, 0);
      failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    timed += took;
    state.SetIterationTime(took);
    ::close(ready[0]);
    if (failed) {
      state.SkipWithError("a client process failed");
      break;
    }
  }
  if (timed > 0) {
    state.counters["calls/s"] = static_cast<double>(state.iterations()) * 4 * kChildCalls / timed;
  }
}

// The servers' children, by the name of their socket; "-poll" ones poll
// with gRPC's "poll" engine, as klev-agent does.
constexpr const char* kServers[] = {"service-poll",      "service",           "anchor",
                                    "bare-queue",        "bare-queue-poll",   "bare-four-queues",
                                    "bare-callback",     "bare-four-servers", "bare-four-servers-poll"};

std::string Socket(const char* server) { return BenchDir() + "/" + server + ".sock"; }

void BM_Ping(benchmark::State& state) { Calls(state, Socket("service-poll"), Ping); }
BENCHMARK(BM_Ping)->UseRealTime()->Threads(1)->Threads(4);

void BM_PingFourProcesses(benchmark::State& state) {
  FourProcesses(state, "ping", Socket("service-poll"));
}
BENCHMARK(BM_PingFourProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetDefaultPath(benchmark::State& state) { Calls(state, Socket("service-poll"), DefaultPath); }
BENCHMARK(BM_GetDefaultPath)->UseRealTime()->Threads(1)->Threads(4);

void BM_GetDefaultPathFourProcesses(benchmark::State& state) {
  FourProcesses(state, "path", Socket("service-poll"));
}
BENCHMARK(BM_GetDefaultPathFourProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PingOneServer(benchmark::State& state) { Calls(state, Socket("service"), Ping); }
BENCHMARK(BM_PingOneServer)->UseRealTime()->Threads(1)->Threads(4);

void BM_PingOneServerFourProcesses(benchmark::State& state) {
  FourProcesses(state, "ping", Socket("service"));
}
BENCHMARK(BM_PingOneServerFourProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SyncServerAnchor(benchmark::State& state) { Calls(state, Socket("anchor"), DefaultPath); }
BENCHMARK(BM_SyncServerAnchor)->UseRealTime()->Threads(1)->Threads(4);

void BM_SyncServerAnchorFourProcesses(benchmark::State& state) {
  FourProcesses(state, "path", Socket("anchor"));
}
BENCHMARK(BM_SyncServerAnchorFourProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareQueue(benchmark::State& state) { Calls(state, Socket("bare-queue"), DefaultPath); }
BENCHMARK(BM_BareQueue)->UseRealTime()->Threads(1)->Threads(4);

void BM_BareFourQueues(benchmark::State& state) {
  Calls(state, Socket("bare-four-queues"), DefaultPath);
}
BENCHMARK(BM_BareFourQueues)->UseRealTime()->Threads(1)->Threads(4);

void BM_BareCallback(benchmark::State& state) { Calls(state, Socket("bare-callback"), DefaultPath); }
BENCHMARK(BM_BareCallback)->UseRealTime()->Threads(1)->Threads(4);

void BM_BareFourServersPoll(benchmark::State& state) {
  Calls(state, Socket("bare-four-servers-poll"), DefaultPath);
}
BENCHMARK(BM_BareFourServersPoll)->UseRealTime()->Threads(1)->Threads(4);

// Engine by servers, with four client processes.
void BM_BareQueueFourProcesses(benchmark::State& state) {
  FourProcesses(state, "path", Socket("bare-queue"));
}
BENCHMARK(BM_BareQueueFourProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareQueuePollFourProcesses(benchmark::State& state) {
  FourProcesses(state, "path", Socket("bare-queue-poll"));
}
BENCHMARK(BM_BareQueuePollFourProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareFourServersFourProcesses(benchmark::State& state) {
  FourProcesses(state, "path", Socket("bare-four-servers"));
}
BENCHMARK(BM_BareFourServersFourProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareFourServersPollFourProcesses(benchmark::State& state) {
  FourProcesses(state, "path", Socket("bare-four-servers-poll"));
}
BENCHMARK(BM_BareFourServersPollFourProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace klev::ipcsrv

int main(int argc, char** argv) {
  using namespace klev::ipcsrv;
  // As klev-agent's main does, for its clients and its servers alike.
  klev::grpcware::DisableLockOrderChecks();
  if (argc == 4 && std::string_view(argv[1]) == "--client") return ClientChild(argv[2], argv[3]);
  if (argc == 4 && std::string_view(argv[1]) == "--serve") {
    BenchDir() = argv[3];
    if (std::string_view(argv[2]).ends_with("-poll")) setenv("GRPC_POLL_STRATEGY", "poll", 1);
    return ServeChild(argv[2]);
  }
  std::string dir = BenchDir();
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 1;
  std::vector<pid_t> children;
  for (const char* kind : kServers) {
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(in[0], 0);
      ::execl("/proc/self/exe", argv[0], "--serve", kind, dir.c_str(), nullptr);
      std::_Exit(127);
    }
    children.push_back(child);
  }
  ::close(in[0]);
  for (const char* kind : kServers)
    for (int i = 0; i < 500 && !std::filesystem::exists(Socket(kind)); ++i)
      std::this_thread::sleep_for(10ms);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(in[1]);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
