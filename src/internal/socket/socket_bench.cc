// A small unary IPC call over a pipe socket, with one client and with four
// (the agent's command line and session traffic), served by the
// synchronous server and by the callback API.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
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

// The same method answered on the thread that read the request.
class CallbackPath final : public ::corvane::AgentIPC::WithCallbackMethod_GetDefaultPath<
                               klev::corvane::UnimplementedAgentIPCServer> {
 public:
  grpc::ServerUnaryReactor* GetDefaultPath(grpc::CallbackServerContext* sc,
                                           const ::corvane::GetDefaultPathRequest*,
                                           ::corvane::GetDefaultPathResponse* resp) override {
    resp->set_path("/var/lib/Kestrilon/endpoints");
    auto* r = sc->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// The same method on a completion queue; its thread answers the calls on
// the stack that read them.
class QueuePath final : public ::corvane::AgentIPC::WithAsyncMethod_GetDefaultPath<
                            klev::corvane::UnimplementedAgentIPCServer> {};
// The same beside a method of the callback API, whose threads then read the
// sockets too and hand each call across.
class QueuePathBesideCallback final
    : public ::corvane::AgentIPC::WithAsyncMethod_GetDefaultPath<
          ::corvane::AgentIPC::WithCallbackMethod_ProxyMCP<klev::corvane::UnimplementedAgentIPCServer>> {
};

struct QueueCall {
  grpc::ServerContext sc;
  ::corvane::GetDefaultPathRequest req;
  ::corvane::GetDefaultPathResponse resp;
  grpc::ServerAsyncResponseWriter<::corvane::GetDefaultPathResponse> writer{&sc};
  bool answered = false;
};

template <class Q>
void RequestPath(Q* svc, grpc::ServerCompletionQueue* cq) {
  auto* c = new QueueCall();
  svc->RequestGetDefaultPath(&c->sc, &c->req, &c->writer, cq, cq, c);
}

template <class Q>
void DrainQueue(Q* svc, grpc::ServerCompletionQueue* cq) {
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) {
    auto* c = static_cast<QueueCall*>(tag);
    if (c->answered || !ok) {
      delete c;
      continue;
    }
    RequestPath(svc, cq);
    c->resp.set_path("/var/lib/Kestrilon/endpoints");
    c->answered = true;
    c->writer.Finish(c->resp, grpc::Status::OK, c);
  }
}

template <class Q>
base::Error ServeQueues(const base::Context& ctx, const std::string& address, int n) {
  auto ln = localsocket::Listen(base::Background(), address);
  if (!ln.ok()) return ln.error();
  static Q svc;
  grpc::ServerBuilder b;
  b.RegisterService(&svc);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  cqs.push_back(b.AddCompletionQueue());
  static auto server = grpcware::Server::Build(b, {grpcware::WithLogger(logware::Discard())});
  std::vector<std::thread> threads;
  for (auto& cq : cqs) {
    RequestPath(&svc, cq.get());
    for (int i = 0; i < n; ++i)
      threads.emplace_back([cq = cq.get()] { DrainQueue(&svc, cq); });
  }
  auto err = grpcware::Serve(ctx, *ln, *server);
  for (auto& t : threads) t.detach();
  return err;
}

// The servers run in a child process of their own, as the agent does for
// its clients: in one process the runtime's pollers would read the
// client's socket too and hand its replies across threads.
std::string& BenchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/klev-socket-bench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    return d;
  }();
  return dir;
}

template <class Svc>
base::Error ServeOn(const base::Context& ctx, const std::string& address) {
  auto ln = localsocket::Listen(base::Background(), address);
  if (!ln.ok()) return ln.error();
  static Svc svc;
  grpc::ServerBuilder b;
  b.RegisterService(&svc);
  static auto server = grpcware::Server::Build(b, {grpcware::WithLogger(logware::Discard())});
  return grpcware::Serve(ctx, *ln, *server);
}

// Serves one kind until its standard input closes; each kind has a process
// of its own so that no other server's pollers touch its connections.
int ServeChild(std::string_view kind, const std::string& dir) {
  localsocket::SetPipeFolders({dir + "/pipes", dir + "/system"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serve([c = ctx, kind] {
    base::Error err;
    if (kind == "sync") err = ServeOn<Path>(c, "@klev-bench-sync");
    if (kind == "callback") err = ServeOn<CallbackPath>(c, "@klev-bench-callback");
    if (kind == "queue") err = ServeQueues<QueuePath>(c, "@klev-bench-queue", 1);
    if (kind == "queue4") err = ServeQueues<QueuePath>(c, "@klev-bench-queue4", 4);
    if (kind == "beside-callback")
      err = ServeQueues<QueuePathBesideCallback>(c, "@klev-bench-beside-callback", 1);
    if (kind == "beside-sync") {
      // Reflection is a synchronous service.
      grpc::reflection::InitProtoReflectionServerBuilderPlugin();
      err = ServeQueues<QueuePath>(c, "@klev-bench-beside-sync", 1);
    }
    if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  });
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

void UnaryOverPipe(benchmark::State& state, const char* address) {
  auto client = ipc::NewClient(address);
  if (!client.ok()) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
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
}

void BM_UnaryCallOverPipe(benchmark::State& state) {
  UnaryOverPipe(state, "@klev-bench-sync");
}
BENCHMARK(BM_UnaryCallOverPipe)->UseRealTime()->Threads(1)->Threads(4);

void BM_UnaryCallOverPipeCallback(benchmark::State& state) {
  UnaryOverPipe(state, "@klev-bench-callback");
}
BENCHMARK(BM_UnaryCallOverPipeCallback)->UseRealTime()->Threads(1)->Threads(4);

void BM_UnaryCallOverPipeQueue(benchmark::State& state) {
  UnaryOverPipe(state, "@klev-bench-queue");
}
BENCHMARK(BM_UnaryCallOverPipeQueue)->UseRealTime()->Threads(1)->Threads(4);

// Four threads on the queue: whichever reads a call is seldom the one the
// queue hands it to.
void BM_UnaryCallOverPipeQueue4(benchmark::State& state) {
  UnaryOverPipe(state, "@klev-bench-queue4");
}
BENCHMARK(BM_UnaryCallOverPipeQueue4)->UseRealTime()->Threads(1)->Threads(4);

void BM_UnaryCallOverPipeQueueBesideCallback(benchmark::State& state) {
  UnaryOverPipe(state, "@klev-bench-beside-callback");
}
BENCHMARK(BM_UnaryCallOverPipeQueueBesideCallback)->UseRealTime()->Threads(1)->Threads(4);

void BM_UnaryCallOverPipeQueueBesideSync(benchmark::State& state) {
  UnaryOverPipe(state, "@klev-bench-beside-sync");
}
BENCHMARK(BM_UnaryCallOverPipeQueueBesideSync)->UseRealTime()->Threads(1)->Threads(4);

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

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve") return ServeChild(argv[2], argv[3]);
  std::string dir = BenchDir();
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 1;
  const char* kinds[] = {"sync", "callback", "queue", "queue4", "beside-callback", "beside-sync"};
  std::vector<pid_t> children;
  for (const char* kind : kinds) {
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(in[0], 0);
      ::execl("/proc/self/exe", argv[0], "--serve", kind, dir.c_str(), nullptr);
      std::_Exit(127);
    }
    children.push_back(child);
  }
  ::close(in[0]);
  localsocket::SetPipeFolders({dir + "/pipes", dir + "/system"});
  for (const char* kind : kinds) {
    for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/pipes/klev-bench-" + kind); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(in[1]);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
