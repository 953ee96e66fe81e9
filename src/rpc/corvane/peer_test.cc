// The services against a real peer: Python's gRPC, with stubs generated
// from the same schema files, over UNIX sockets in a temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rpc/corvane/service.h"
#include "rpc/memslog/service.h"
#include "rpc/schema/reflection.h"
#include "testing/cpp/child.h"
#include "internal/testenv/paths.h"


namespace {

namespace fs = std::filesystem;

// KLEV_SOURCE_DIR is a string macro set from outside the code, so the paths do not depend on the
// working directory.
const std::string kProtoRoot = (std::string(KLEV_SOURCE_DIR) + "/src/rpc/proto");
const std::string kPeer = (std::string(KLEV_SOURCE_DIR) + "/src/rpc/corvane/testdata/ipc_peer.py");
// Paths are relative to kProtoRoot. Generated Python modules import the modules of the schemas
// they depend on, so a new import in one of these files may need an entry here too.
const char* const kSchemaFiles[] = {
    "buf/validate/validate.proto", "pagination/pagination.proto", "inventory/platforms.proto",
    "inventory/inventory.proto",   "corvane/config.proto",        "corvane/corvane.proto",
    "corvane/admin.proto",         "corvane/ipc.proto",           "memslog/memslog.proto"};

using klev::testproc::Child;

// Records the full method path of every call a server accepts.
class MethodRecorder : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // Lets each batch of operations through untouched. Proceed is required: without it the
  // intercepted call would hang.
  class Pass : public grpc::experimental::Interceptor {
   public:
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      methods->Proceed();
    }
  };

  // Borrows both pointers, so the list and the mutex must outlive the server that holds this
  // factory.
  explicit MethodRecorder(std::vector<std::string>* seen, std::mutex* mu) : seen_(seen), mu_(mu) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // Calls can start on several server threads at once, so the append needs the lock that Methods
    // also takes.
    std::lock_guard lock(*mu_);
    seen_->push_back(info->method());
    // gRPC takes ownership of the interceptor and deletes it with the call.
    return new Pass;
  }

 private:
  std::vector<std::string>* seen_;
  std::mutex* mu_;
};

// Implements a few AgentIPC methods and leaves the rest to the default.
class Agent final : public klev::corvane::UnimplementedAgentIPCServer {
 public:
  grpc::Status Ping(grpc::ServerContext*, const corvane::PingRequest*,
                    corvane::PingResponse* response) override {
    // The server runs inside the test process, so the Python client must report this very pid.
    response->set_pid(getpid());
    response->set_version("v1.2.3");
    return grpc::Status::OK;
  }
  grpc::Status StreamEvents(grpc::ServerContext*, const corvane::StreamEventsRequest*,
                            grpc::ServerWriter<corvane::Event>* writer) override {
    corvane::Event event;
    event.set_kind(corvane::Event::CONFIGURATION_UPDATED);
    event.mutable_configuration()->set_host_id("h");
    writer->Write(event);
    event.Clear();
    // A number without a name in the enum. Proto3 enums are open, so it must travel unchanged, and
    // the client is expected to report it as "42".
    event.set_kind(static_cast<corvane::Event_Kind>(42));
    writer->Write(event);
    return grpc::Status::OK;
  }
  // Joins the data frames and answers each line as one frame.
  grpc::Status ProxyMCP(grpc::ServerContext*,
                        grpc::ServerReaderWriter<corvane::ProxyMCPResponse,
                                                 corvane::ProxyMCPRequest>* stream) override {
    corvane::ProxyMCPRequest frame;
    // The opening frame only starts the session; any data in it is not added to pending.
    if (!stream->Read(&frame) || !frame.has_open())
      return {grpc::StatusCode::INVALID_ARGUMENT, "first ProxyMCP frame must set open"};
    std::string pending;
    while (stream->Read(&frame)) {
      pending += frame.data();
      // One frame may hold several lines, and a line may span frames. With "a\nb" pending, "a\n"
      // is answered and "b" waits for more data; a rest without a newline at the end of the stream
      // gets no answer.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        corvane::ProxyMCPResponse out;
        // Should a data frame still claim to have open set, the answer is empty and the comparison
        // in the test fails.
        out.set_data(frame.has_open() ? "" : pending.substr(0, nl + 1));
        stream->Write(out);
        pending.erase(0, nl + 1);
      }
    }
    return grpc::Status::OK;
  }
};

class Logs final : public klev::memslog::UnimplementedServiceServer {
 public:
  grpc::Status Stream(grpc::ServerContext*, const memslog::StreamRequest* request,
                      grpc::ServerWriter<memslog::Record>* writer) override {
    for (auto level : {memslog::DEBUG, memslog::INFO, memslog::ERROR}) {
      // Both bounds are inclusive. With the numbers the test expects, DEBUG -1, INFO 0 and ERROR
      // 3, a range of 0 to 3 would skip DEBUG only.
      if (level < request->min_level() || level > request->max_level()) continue;
      memslog::Record record;
      record.set_level(level);
      record.set_message(memslog::Level_Name(level));
      writer->Write(record);
    }
    return grpc::Status::OK;
  }
};

// Shares one temporary folder with the generated stubs among all tests of the suite, while the
// recorded methods belong to one test, since gtest builds a new fixture object for each.
class PeerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the real path.
    char tmpl[] = "/tmp/klev-rpc-peer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    // protoc does not create its output folder, so it has to exist first.
    fs::create_directories(*dir_ / "py");
    std::vector<std::string> argv = {
        KLEV_PROTOC, "-I" + kProtoRoot, "--python_out=" + (*dir_ / "py").string(),
        "--grpc_python_out=" + (*dir_ / "py").string(),
        std::string("--plugin=protoc-gen-grpc_python=") + KLEV_GRPC_PYTHON_PLUGIN};
    for (const char* f : kSchemaFiles) argv.push_back(f);
    Child protoc(argv);
    ASSERT_TRUE(protoc.started());
    protoc.CloseInput();
    // Drains the output before waiting, as a child blocked on a full pipe would never exit.
    protoc.ReadAll();
    ASSERT_EQ(protoc.Wait(), 0) << "generating the Python stubs failed";
  }
  static void TearDownTestSuite() {
    // The pointer is still null when mkdtemp failed, and teardown runs even then.
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  // The folder is shared by the suite, so each test picks socket names of its own. Keep them
  // short: the path of a UNIX socket has a limit of about a hundred bytes.
  static std::string Socket(const char* name) { return (*dir_ / name).string(); }

  // Starts a server on a UNIX socket with the method recorder attached. The services are borrowed
  // and must outlive the result, and so must the fixture, whose list the recorder fills. A failed
  // start gives null, which callers check.
  std::unique_ptr<grpc::Server> Serve(const std::string& socket,
                                      std::vector<grpc::Service*> services) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    for (auto* s : services) builder.RegisterService(s);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<MethodRecorder>(&methods_, &mu_));
    builder.experimental().SetInterceptorCreators(std::move(creators));
    return builder.BuildAndStart();
  }

  // Returns a copy taken under the lock, so that a test can walk it while server threads may still
  // append.
  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

  static fs::path* dir_;
  std::mutex mu_;
  std::vector<std::string> methods_;
};

fs::path* PeerTest::dir_ = nullptr;

TEST_F(PeerTest, PythonClientCallsOurServers) {
  // Comes before the first ServerBuilder, because gRPC's builder plugins reach only builders
  // constructed after they were added.
  klev::schema::EnableServerReflection();
  Agent agent;
  Logs logs;
  klev::corvane::UnimplementedEndpointReloaderServer reloader;
  klev::memslog::UnimplementedServiceServer no_logs;
  klev::corvane::UnimplementedAgentIPCServer no_agent;

  // This builder is never started; the agent is served by the one inside Serve.
  grpc::ServerBuilder unused;  // registration goes through the helpers too
  klev::corvane::RegisterAgentIPCServer(unused, &agent);

  auto agent_server = Serve(Socket("agent.sock"), {&agent, &logs});
  ASSERT_NE(agent_server, nullptr);
  // The second server offers the default answers only, including those for the two services that
  // the first one implements, so the client can ask for both behaviours.
  auto reloader_server = Serve(Socket("reloader.sock"), {&reloader, &no_logs, &no_agent});
  ASSERT_NE(reloader_server, nullptr);

  Child peer({"/usr/bin/python3", kPeer, "client", (*dir_ / "py").string(), Socket("agent.sock"),
              Socket("reloader.sock")});
  ASSERT_TRUE(peer.started());
  peer.CloseInput();
  const std::string output = peer.ReadAll();
  ASSERT_EQ(peer.Wait(), 0) << output;
  // With exceptions off, bad JSON gives a discarded value, and the assertion below can then print
  // the raw output.
  const auto got = nlohmann::json::parse(output, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << output;

  EXPECT_EQ(got["ping"]["pid"], getpid());
  EXPECT_EQ(got["ping"]["version"], "v1.2.3");
  EXPECT_EQ(got["GetDevice"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(got["GetDevice"]["details"], "method GetDevice not implemented");
  EXPECT_EQ(got["Quit"]["details"], "method Quit not implemented");
  EXPECT_EQ(got["events"], nlohmann::json::parse(R"(["CONFIGURATION_UPDATED","42"])"));
  EXPECT_EQ(got["proxy"], nlohmann::json::parse(R"(["{\"jsonrpc\":\"2.0\"}\n"])"));
  EXPECT_EQ(got["records"],
            nlohmann::json::parse(R"([{"level":-1,"message":"DEBUG"},{"level":0,"message":"INFO"},)"
                                  R"({"level":3,"message":"ERROR"}])"));
  EXPECT_EQ(got["Check"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(got["Check"]["details"], "method Check not implemented");
  // Logs implements Stream on the agent socket, so this answer can only come from no_logs on the
  // other one.
  EXPECT_EQ(got["Stream"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(got["Stream"]["details"], "method Stream not implemented");

  // One entry for each method of UnimplementedAgentIPCServer, the streaming ones included. The
  // number must follow the schema.
  ASSERT_EQ(got["unimplemented"].size(), 23u);
  for (const auto& [name, answer] : got["unimplemented"].items()) {
    EXPECT_EQ(answer["code"], "UNIMPLEMENTED") << name;
    // Comparing with the key catches a method that answers under another method's name.
    EXPECT_EQ(answer["details"], "method " + name + " not implemented");
  }

  // Reflection names the served services only, but hands out every file.
  const auto& reflection = got["reflection"];
  // The list fits the agent server: its two services and reflection itself. EndpointReloader is
  // registered on the other server and must not appear.
  EXPECT_EQ(
      reflection["services"],
      nlohmann::json::parse(
          R"(["corvane.AgentIPC","grpc.reflection.v1alpha.ServerReflection","memslog.Service"])"));
  // Files such as corvane/admin.proto must be found although CorvaneAdmin is not among the
  // services listed above.
  for (const char* file : {"corvane/ipc.proto", "corvane/admin.proto", "corvane/config.proto",
                           "inventory/inventory.proto", "pagination/pagination.proto",
                           "buf/validate/validate.proto"}) {
    EXPECT_TRUE(std::find(reflection["files"].begin(), reflection["files"].end(), file) !=
                reflection["files"].end())
        << file << " in " << reflection["files"];
  }
  // These method counts come from the schemas handed out by reflection and change whenever a
  // method is added or removed.
  EXPECT_EQ(reflection["methods:CorvaneAdmin"], 46);
  EXPECT_EQ(reflection["methods:AgentIPC"], 23);
  EXPECT_EQ(reflection["methods:InventoryService"], 57);
  EXPECT_EQ(reflection["symbol_file"], "inventory/inventory.proto");

  // The interceptors saw full method paths.
  const auto methods = Methods();
  for (const char* path : {"/corvane.AgentIPC/Ping", "/corvane.AgentIPC/GetDevice",
                           "/corvane.AgentIPC/StreamEvents", "/corvane.AgentIPC/ProxyMCP",
                           "/memslog.Service/Stream", "/corvane.EndpointReloader/Check"}) {
    EXPECT_TRUE(std::find(methods.begin(), methods.end(), path) != methods.end()) << path;
  }

  // The service objects were declared before the servers, so they are destroyed after them, also
  // when an assertion returns early.
  agent_server->Shutdown();
  reloader_server->Shutdown();
}

TEST_F(PeerTest, OurClientsCallAPythonServer) {
  Child peer({"/usr/bin/python3", kPeer, "serve", (*dir_ / "py").string(), Socket("py.sock")});
  ASSERT_TRUE(peer.started());
  // Connecting before this line arrives could race with the start of the peer.
  ASSERT_EQ(peer.ReadLine(), "ready\n");
  auto channel =
      grpc::CreateChannel("unix:" + Socket("py.sock"), grpc::InsecureChannelCredentials());
  // A ClientContext serves one call only, so every call gets a fresh one. The ten seconds keep a
  // stuck peer from hanging the test. In the unary calls the temporary lives until the statement
  // ends, which is long enough.
  auto deadline = [] {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  };

  auto ipc = klev::corvane::NewAgentIPCClient(channel);
  corvane::PingResponse pong;
  auto status = ipc->Ping(deadline().get(), corvane::PingRequest(), &pong);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(pong.version(), "python");
  EXPECT_GT(pong.pid(), 0);

  corvane::Device device;
  status = ipc->GetDevice(deadline().get(), corvane::GetDeviceRequest(), &device);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // A stream uses its context until Finish, so the context needs a variable here instead of a
  // temporary.
  auto events_ctx = deadline();
  auto events = ipc->StreamEvents(events_ctx.get(), corvane::StreamEventsRequest());
  std::vector<std::string> kinds;
  // Read returns false at the end of the stream, and only then does Finish give the final status.
  for (corvane::Event e; events->Read(&e);)
    kinds.push_back(
        corvane::Event_Kind_Name(e.kind()) + ":" +
        (e.has_configuration() ? e.configuration().host_id() : e.endpoint_reload().message()));
  EXPECT_TRUE(events->Finish().ok());
  EXPECT_EQ(kinds, (std::vector<std::string>{"AGENT_BOOTSTRAPPED:h", "ENDPOINT_RELOADED:Success"}));

  auto proxy_ctx = deadline();
  auto proxy = ipc->ProxyMCP(proxy_ctx.get());
  corvane::ProxyMCPRequest frame;
  frame.mutable_open()->set_upstream("u");
  ASSERT_TRUE(proxy->Write(frame));
  frame.set_data("abc");
  ASSERT_TRUE(proxy->Write(frame));
  // Closes the sending side, so the peer sees the end of the input while answers can still be
  // read.
  ASSERT_TRUE(proxy->WritesDone());
  std::vector<std::string> answers;
  for (corvane::ProxyMCPResponse r; proxy->Read(&r);) answers.push_back(r.data());
  EXPECT_TRUE(proxy->Finish().ok());
  // The single answer belongs to the data frame; the opening frame gets none.
  EXPECT_EQ(answers, std::vector<std::string>{"ABC"});

  // An explicit zero duration arrives as present; an absent one does not.
  auto corvane_client = klev::corvane::NewCorvaneClient(channel);
  corvane::LoginRequest login;
  corvane::LoginResponse answer;
  ASSERT_TRUE(corvane_client->Login(deadline().get(), login, &answer).ok());
  EXPECT_EQ(answer.pem_certificate(), "duration=False/0 registration=False");
  // The mutable accessors make a submessage present even if no field in it is set, hence True with
  // a duration of 0.
  login.mutable_certificate_duration();
  login.mutable_registration();
  ASSERT_TRUE(corvane_client->Login(deadline().get(), login, &answer).ok());
  EXPECT_EQ(answer.pem_certificate(), "duration=True/0 registration=True");

  // The end of its input is the peer's cue to exit; waiting without it could block.
  peer.CloseInput();
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(PeerTest, ReloaderClientGetsTheDefaultAnswer) {
  klev::corvane::UnimplementedEndpointReloaderServer reloader;
  auto server = Serve(Socket("r2.sock"), {&reloader});
  ASSERT_NE(server, nullptr);
  auto client = klev::corvane::NewEndpointReloaderClient(
      grpc::CreateChannel("unix:" + Socket("r2.sock"), grpc::InsecureChannelCredentials()));
  struct Case {
    std::string method;
    grpc::Status status;
  };
  grpc::ClientContext c1, c2, c3, c4, c5;
  corvane::ReloadResponse reload;
  corvane::EndpointHealthReportsResponse reports;
  corvane::CreateCertificateRequestResponse csr;
  corvane::StoreCertificateResponse stored;
  corvane::ReloadWorkloadResponse workload;
  // The calls run while this array is being initialised. Entries in braces are evaluated from left
  // to right and each call blocks until answered, so the recorded order below is fixed.
  const Case cases[] = {
      {"Reload", client->Reload(&c1, corvane::RequestByEndpointID(), &reload)},
      {"Check", client->Check(&c2, corvane::RequestByEndpointID(), &reports)},
      {"CreateCertificateRequest",
       client->CreateCertificateRequest(&c3, corvane::CreateCertificateRequestRequest(), &csr)},
      {"StoreCertificate",
       client->StoreCertificate(&c4, corvane::StoreCertificateRequest(), &stored)},
      {"ReloadWorkload", client->ReloadWorkload(&c5, corvane::ReloadWorkloadRequest(), &workload)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(c.status.error_message(), "method " + c.method + " not implemented");
  }
  // An exact match is possible because the fixture starts with an empty list and this test makes
  // no other calls.
  EXPECT_EQ(Methods(), (std::vector<std::string>{
                           "/corvane.EndpointReloader/Reload", "/corvane.EndpointReloader/Check",
                           "/corvane.EndpointReloader/CreateCertificateRequest",
                           "/corvane.EndpointReloader/StoreCertificate",
                           "/corvane.EndpointReloader/ReloadWorkload"}));
  server->Shutdown();
}

}  // namespace
