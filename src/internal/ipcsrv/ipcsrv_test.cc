// The IPC server against a real client: Python's gRPC, as root and as the
// unprivileged user 65534, over the server's socket in a temporary folder,
// with a fake agent and broadcaster behind it.
#include "internal/ipcsrv/ipcsrv.h"
#include "internal/ipcsrv/access.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <openssl/pem.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <chrono>
#include <map>
#include <optional>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "slog/fanout.h"
#include "internal/buildinfo/buildinfo.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "internal/ipcsrv/ipcsrv_testing.h"
#include "internal/ipcsrv/mcp.h"
#include "internal/ipcsrv/queue.h"
#include "internal/ipcsrv/reloader_client.h"
#include "internal/platform/platform_testing.h"
#include "internal/socket/socket.h"
#include "internal/testenv/testenv.h"
#include "memslog/memslog.h"
#include "rpc/corvane/service.h"
#include "vistrolix/grpcware/grpcware.h"
#include "internal/testenv/paths.h"

namespace klev::ipcsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;
using testing::FakeAgent;
using testing::FakeBroadcaster;
using testing::PyClient;

// This uid ties three things together: the Python client runs under it, the fake agent's runtime
// "nobody" belongs to it, and the SID below is built from it.
constexpr uid_t kNobody = 65534;
// The SID is a fixed prefix with the uid at its end, the form SIDOf gives an ordinary user: uid
// 1000 becomes S-1-22-1-1000, so 65534 becomes this one. It must match kNobody.
const std::string kNobodySID = "S-1-22-1-65534";

::corvane::Endpoint MakeEndpoint(const std::string& id, const std::string& name,
                                 ::corvane::KeyProtection protection) {
  ::corvane::Endpoint e;
  e.set_id(id);
  e.set_name(name);
  e.mutable_key_info()->set_protection(protection);
  // The command carries a marker text, so a test can search a whole answer for it and see whether
  // hook commands reached a caller who may not have them.
  e.mutable_hooks()->mutable_sign()->add_before("echo secret-hook");
  return e;
}

// Binary mode matters because the tests also read DER certificates through this. A file that
// cannot be opened comes back as an empty string, so the failure shows up later, where the content
// is parsed or used.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

::corvane::ManagedEndpointStatus StatusOf(const ::corvane::Endpoint& e) {
  ::corvane::ManagedEndpointStatus st;
  st.set_is_enabled(true);
  *st.mutable_endpoint() = e;
  return st;
}

// The Python stubs and the test PKI are made once per suite, being slow to make; the folder,
// socket, service and serving thread are new for each test. The agent is filled but not handed to
// the service: a test calls SetAgent itself, so it can change the agent first or look at the time
// before there is one.
class IPCTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the name it chose into this array, so it must be a writable copy and not a
    // pointer to the literal.
    char tmpl[] = "/tmp/klev-ipcsrv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    stubs_ = new std::string(std::string(tmpl) + "/py");
    ASSERT_TRUE(testing::GeneratePythonStubs(*stubs_)) << "generating the Python stubs failed";
    // Readable for the unprivileged client.
    // A test CA, the gateway's certificate and an endpoint's client
    // certificate, made with the openssl command.
    pki_ = new std::string(std::string(tmpl) + "/pki");
    fs::create_directories(*pki_);
    const std::string script =
        "set -e; cd " + *pki_ +
        "; ec='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'"
        "; openssl req -x509 $ec -keyout ca.key -out ca.crt -subj '/CN=Test CA' -days 2 "
        "2>/dev/null"
        "; openssl req $ec -keyout srv.key -out srv.csr -subj '/CN=gateway' 2>/dev/null"
        "; printf 'subjectAltName=IP:127.0.0.1,DNS:localhost' > srv.ext"
        "; openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt "
        "-days 2 -extfile srv.ext 2>/dev/null"
        "; openssl req $ec -keyout cli.key -out cli.csr -subj '/CN=mine client' 2>/dev/null"
        "; openssl x509 -req -in cli.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out cli.crt "
        "-days 2 2>/dev/null"
        "; openssl x509 -in cli.crt -outform DER -out cli.der"
        "; openssl req $ec -keyout user.key -out user.csr -subj '/CN=nobody client' 2>/dev/null"
        "; openssl x509 -req -in user.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out user.crt "
        "-days 2 2>/dev/null"
        "; openssl x509 -in user.crt -outform DER -out user.der"
        "; openssl x509 -in ca.crt -outform DER -out ca.der";
    Child pki({"/bin/sh", "-c", script});
    pki.CloseInput();
    pki.ReadAll();
    ASSERT_EQ(pki.Wait(), 0) << "making the test PKI failed";
    // mkdtemp makes its folder with mode 0700, which would keep uid 65534 from loading the stubs.
    // The loop opens what lies inside, the line after it the folder itself.
    for (auto& p : fs::recursive_directory_iterator(tmpl)) fs::permissions(p.path(), fs::perms(0755));
    fs::permissions(tmpl, fs::perms(0755));
  }
  static void TearDownTestSuite() {
    // The stubs and the PKI lie side by side in one temporary folder, so removing the parent of
    // one removes both. It has to happen before the string that names it is deleted.
    fs::remove_all(fs::path(*stubs_).parent_path());
    delete stubs_;
    delete pki_;
  }

  // Root and three users call at once on several connections each.
  void ClientsCallingAtOnce();

  // The order counts: the dependencies are complete before Service::New, the serving thread starts
  // next, and the agent is made last and left unset. When this returns, the socket exists and
  // answers calls that need no agent.
  void SetUp() override {
    char tmpl[] = "/tmp/klev-ipcsrv-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The clients of other users must be able to pass through this folder to reach the socket,
    // which mkdtemp's mode 0700 would prevent.
    fs::permissions(dir_, fs::perms(0755));
    socket_ = dir_ + "/ipc.sock";
    // The bound of 1000 records matters to the GUI log flood test, which makes more calls than
    // that to show that they do not push older records out.
    logs_ = memslog::New({memslog::WithMaxRecords(1000)});
    broadcaster_ = std::make_shared<FakeBroadcaster>();
    Dependencies deps;
    deps.default_path = [] { return std::string("/srv/endpoints"); };
    deps.host_info = [] {
      HostInfo h;
      h.hostname = "host.example.com";
      h.computer_name = "host";
      h.ips = {"192.0.2.1"};
      h.os.type = "linux";
      h.os.major = 12;
      return base::Result<HostInfo>(h);
    };
    // The copy in ci is what gets changed, so the agent's endpoint stays as it was. An endpoint
    // without a file gets one from its name: "hw" gives /srv/endpoints/hw/service.crt.
    deps.certificate_info = [](const ::corvane::Endpoint& e) {
      auto ci = e.certificate_info();
      if (ci.crt_file().empty()) ci.set_crt_file("/srv/endpoints/" + e.name() + "/service.crt");
      return ci;
    };
    // The same for an endpoint of a user's runtime, with the session in the path: "mine" in
    // session "nobody" gives /srv/users/nobody/endpoints/mine/service.crt. The tests tell from the
    // two prefixes which of the functions the service used.
    deps.session_certificate_info = [](const ::corvane::Endpoint& e, const std::string& session) {
      auto ci = e.certificate_info();
      if (ci.crt_file().empty())
        ci.set_crt_file("/srv/users/" + session + "/endpoints/" + e.name() + "/service.crt");
      return ci;
    };
    // The MCP relay has to trust the gateway double, whose certificate the suite's own CA signed;
    // no system store knows that CA.
    auto roots = std::make_shared<tlsutil::CertPool>();
    roots->AppendCertsFromPEM(ReadFile(*pki_ + "/ca.crt"));
    deps.mcp_root_cas = roots;
    // Quit ends nothing here, it is counted. A test can thus call it often, and can show that a
    // refused call did not get this far.
    deps.quit = [this] {
      quits_++;
      return base::Error();
    };
    log_ = std::make_shared<slog::BufferWriter>();
    // The agent's store holds the server's records, as in the agent.
    service_ = Service::New(
        "urn:test:device",
        slog::Logger(slog::Fanout({slog::NewTextHandler(log_, {.no_color = true}), logs_})),
        broadcaster_, logs_, deps);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The lambda holds its own copy of the context because the local one is gone when SetUp
    // returns, while the thread runs on until TearDown.
    serve_ = std::thread([this, c = ctx] { serve_err_ = service_->Serve(c, socket_); });
    // Serve creates the socket on its own thread, so its file is awaited for up to 200 times 10
    // ms, two seconds. A client started earlier could find nothing to connect to.
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket_));
    agent_ = std::make_shared<FakeAgent>();
    Populate(*agent_);
  }
  // Cancelling makes Serve return and the join waits for it; not before then may serve_err_ be
  // read. One test stops and joins the server itself, hence the check for joinable. The folder
  // goes last, when nothing serves from it any longer.
  void TearDown() override {
    cancel_();
    if (serve_.joinable()) serve_.join();
    EXPECT_FALSE(serve_err_) << serve_err_.Message();
    fs::remove_all(dir_);
  }

  // Endpoints: a hardware-attested one, one of user 65534's runtime, one of
  // another user's, and one per key kind served by root's reloader.
  static void Populate(FakeAgent& a) {
    // The configuration gets 3 + 5 = 8 endpoints and each has one status in one runtime, the count
    // the test of GetManagedEndpointStatuses expects. A further endpoint here changes that number
    // and the sorted list in ClientsCallingAtOnce.
    auto cfg = std::make_shared<::corvane::Configuration>();
    auto hw = MakeEndpoint("e-hw", "hw", ::corvane::HARDWARE_ATTESTED);
    auto mine = MakeEndpoint("e-mine", "mine", ::corvane::NONE);
    auto other = MakeEndpoint("e-other", "other", ::corvane::NONE);
    *cfg->add_endpoints() = hw;
    *cfg->add_endpoints() = mine;
    *cfg->add_endpoints() = other;
    a.statuses["*device*"] = {StatusOf(hw)};
    a.statuses["nobody"] = {StatusOf(mine)};
    a.statuses["alice"] = {StatusOf(other)};
    // These entries join a caller to its runtime: the SID made from the caller's uid is found here
    // under the runtime's name. Clients with uid 65534 or 1000 have a runtime of their own, uid 1
    // has none.
    a.sessions = {{"nobody", kNobodySID}, {"alice", "S-1-22-1-1000"}};
    // Id and name differ on purpose, "k-rsa" against "key-rsa", so that a mix-up of the two shows
    // in an answer.
    for (const char* kind : {"ed25519", "P-256", "P-384", "P-521", "rsa"}) {
      auto e = MakeEndpoint(std::string("k-") + kind, std::string("key-") + kind,
                            ::corvane::HARDWARE);
      *cfg->add_endpoints() = e;
      a.statuses["root"].push_back(StatusOf(e));
      a.signers[e.id()] = testing::NewKey(kind);
    }
    // These are the machine's keys, by endpoint id. That e-mine has one here and another in its
    // session below is what lets a test prove which of the two signed.
    a.signers["e-hw"] = testing::NewKey("P-256");
    a.signers["e-mine"] = testing::NewKey("P-256");
    a.signers["e-other"] = testing::NewKey("P-256");
    // Each runtime holds a key of its own for its endpoint.
    a.session_signers["nobody"]["e-mine"] = testing::NewKey("P-256");
    a.session_signers["alice"]["e-other"] = testing::NewKey("P-256");
    // The workload has a hook as well, so GetManagedWorkload can be checked for leaving it out of
    // an ordinary user's answer.
    auto* w = cfg->add_workloads();
    w->mutable_workload()->set_id("w1");
    w->mutable_workload()->mutable_hooks()->mutable_renew()->add_after("echo workload-hook");
    a.config = cfg;
  }

  // Without a uid the client stays the user of this process, which the tests take to be root. The
  // check is EXPECT and not ASSERT because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  std::unique_ptr<PyClient> Client(std::optional<uid_t> as = {}) {
    auto c = std::make_unique<PyClient>(*stubs_, socket_, as);
    EXPECT_TRUE(c->started());
    return c;
  }

  // Both belong to the suite: made in SetUpTestSuite and deleted in TearDownTestSuite. The derived
  // fixtures share these members and set them anew, which works because suites run one after
  // another.
  static std::string* stubs_;
  static std::string* pki_;
  std::string dir_, socket_;
  memslog::DBPtr logs_;
  std::shared_ptr<slog::BufferWriter> log_;
  std::shared_ptr<FakeBroadcaster> broadcaster_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<FakeAgent> agent_;
  base::CancelFunc cancel_;
  std::thread serve_;
  // Written by the serving thread without a lock, so it may be read once that thread has been
  // joined and not sooner.
  base::Error serve_err_;
  // Atomic because the service calls the quit function on a thread of its own while the test's
  // thread reads the count.
  std::atomic<int> quits_{0};
};

std::string* IPCTest::stubs_ = nullptr;
std::string* IPCTest::pki_ = nullptr;

// One client stays connected through the whole test, so it also shows that SetAgent takes effect
// for a connection that was there before it.
TEST_F(IPCTest, CallsBeforeAndAfterTheAgentIsSet) {
  auto py = Client();
  struct Row {
    std::string method;
    json req;
    std::string before_code, before_details;
  };
  // The rows fix the order of the checks. A request that lacks its id is refused for that even
  // while no agent is set: GetManagedEndpointStatus says "Id is required" when empty and "agent is
  // not ready" with an id. The calls that need no agent answer OK from the start.
  const Row rows[] = {
      {"GetConfiguration", json::object(), "FAILED_PRECONDITION", "agent is not ready"},
      {"GetAgentStatus", json::object(), "FAILED_PRECONDITION", "agent is not ready"},
      {"GetManagedEndpointStatuses", json::object(), "FAILED_PRECONDITION", "agent is not ready"},
      {"GetManagedEndpointStatus", {{"id", "e-hw"}}, "FAILED_PRECONDITION", "agent is not ready"},
      {"GetManagedEndpointStatus", json::object(), "INVALID_ARGUMENT", "Id is required"},
      {"GetEndpoint", json::object(), "INVALID_ARGUMENT", "identifier is required"},
      {"GetEndpoint", {{"id", "e-hw"}}, "FAILED_PRECONDITION", "agent is not ready"},
      {"Sign", json::object(), "INVALID_ARGUMENT", "endpointId is required"},
      {"RenewEndpoint", json::object(), "INVALID_ARGUMENT", "endpointId is required"},
      {"Wait", json::object(), "FAILED_PRECONDITION", "agent is not ready"},
      {"GetManagedWorkload", {{"id", "w1"}}, "FAILED_PRECONDITION", "agent is not ready"},
      {"GetDevice", json::object(), "FAILED_PRECONDITION", "agent is not ready"},
      {"StopRunner", json::object(), "FAILED_PRECONDITION", "agent is not ready"},
      {"Ping", json::object(), "OK", ""},
      {"GetDefaultPath", json::object(), "OK", ""},
      {"ReportGUILog", {{"level", "WARN"}, {"message", "hello"}}, "OK", ""},
  };
  for (const auto& r : rows) {
    auto got = py->Call(r.method, r.req);
    EXPECT_EQ(got["code"], r.before_code) << r.method << " " << got;
    EXPECT_EQ(got["details"], r.before_details) << r.method;
  }
  auto ping = py->Call("Ping");
  // The server runs inside the test's own process, so the pid it reports is the one getpid gives
  // here.
  EXPECT_EQ(ping["resp"]["pid"], getpid());
  EXPECT_FALSE(ping["resp"]["version"].get<std::string>().empty());
  EXPECT_EQ(py->Call("GetDefaultPath")["resp"]["path"], "/srv/endpoints");

  service_->SetAgent(agent_);
  auto cfg = py->Call("GetConfiguration");
  ASSERT_EQ(cfg["code"], "OK") << cfg;
  // Index 0 is "hw", the first endpoint Populate adds. Its file comes from the certificate_info
  // dependency, as the configuration itself names none.
  EXPECT_EQ(cfg["resp"]["endpoints"][0]["certificate_info"]["crt_file"],
            "/srv/endpoints/hw/service.crt");
  EXPECT_EQ(cfg["resp"]["endpoints"][0]["hooks"]["sign"]["before"][0], "echo secret-hook")
      << "an administrator sees the hooks";
  EXPECT_EQ(agent_->config->endpoints(0).certificate_info().crt_file(), "")
      << "the agent's own configuration is left alone";

  auto device = py->Call("GetDevice");
  ASSERT_EQ(device["code"], "OK") << device;
  // The answer is put together from several sources: the system and host come from the host_info
  // dependency, the architecture from the build, the identifier from the first argument of
  // Service::New.
  EXPECT_EQ(device["resp"]["os"], "linux");
  EXPECT_EQ(device["resp"]["arch"], std::string(buildinfo::kArch));
  EXPECT_EQ(device["resp"]["permanent_identifier"], "urn:test:device");
  EXPECT_EQ(device["resp"]["system_info"]["hostname"], "host.example.com");
  EXPECT_EQ(device["resp"]["os_info"]["major"], 12);

  // A missing endpoint and an empty name are told apart: the first is looked up and not found, the
  // second is refused as a name.
  EXPECT_EQ(py->Call("GetEndpoint", {{"id", "nope"}})["details"], "endpoint id \"nope\" not found");
  EXPECT_EQ(py->Call("GetEndpoint", {{"name", ""}})["details"], "endpoint name cannot be empty");
  EXPECT_EQ(py->Call("GetEndpoint", {{"name", "mine"}})["resp"]["id"], "e-mine");
  EXPECT_EQ(py->Call("GetManagedWorkload", {{"id", "w2"}})["details"], "workload \"w2\" not found");
  EXPECT_EQ(py->Call("GetManagedWorkload", {{"id", "w1"}})["code"], "OK");

  auto one = py->Call("GetManagedEndpointStatus", {{"id", "e-hw"}});
  EXPECT_EQ(one["resp"]["key_location"], "System Keychain / Platform Crypto Provider");
  auto missing = py->Call("GetManagedEndpointStatus", {{"id", "nope"}});
  // An administrator gets UNKNOWN for a missing id here. An ordinary user who asks for another
  // user's endpoint gets NOT_FOUND, as AnUnprivilegedCallerIsHeldToItsOwnEndpoints expects, so the
  // two codes must not be taken for one.
  EXPECT_EQ(missing["code"], "UNKNOWN");
  EXPECT_EQ(missing["details"], "endpoint not found");

  EXPECT_EQ(py->Call("DisableEndpoint", {{"id", "nope"}})["code"], "NOT_FOUND");
  EXPECT_EQ(py->Call("DisableEndpoint", {{"id", "e-mine"}})["resp"]["endpoint"]["id"], "e-mine");
  // A field that is false may be absent from the JSON form of the message, so its absence is read
  // as false.
  EXPECT_EQ(py->Call("StopRunner")["resp"].value("is_running", false), false);
  EXPECT_EQ(py->Call("StartRunner")["resp"]["is_running"], true);
  EXPECT_EQ(py->Call("Quit")["code"], "OK");
  EXPECT_EQ(quits_.load(), 1);

  // Every listed endpoint of every runtime, the hardware-attested once.
  auto all = py->Call("GetManagedEndpointStatuses");
  ASSERT_EQ(all["code"], "OK");
  EXPECT_EQ(all["resp"]["managed_endpoint_statuses"].size(), 8u);
}

// A Bootstrap call succeeds while a WaitBootstrap is waiting for it and is refused at other times.
// The same call is therefore tried before the wait, during it and after the handover.
TEST_F(IPCTest, BootstrapIsARendezvous) {
  auto py = Client();
  EXPECT_EQ(py->Call("Bootstrap", {{"team", "t"}})["details"], "not awaiting bootstrap");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The waiter's thread fills this in and the test reads it after the join, so it needs no lock.
  // While it is empty, no wait has returned.
  std::optional<base::Result<::corvane::BootstrapRequest>> got;
  std::thread waiter([&, c = ctx] { got = service_->WaitBootstrap(c); });
  // The boot waits: an empty team is still refused.
  std::this_thread::sleep_for(200ms);
  // The pause before this call gives the waiter time to start. A refused request must leave the
  // wait in place, or the good request that follows would find nobody waiting.
  EXPECT_EQ(py->Call("Bootstrap", {{"team", ""}})["details"], "team is required");
  auto handed = py->Call("Bootstrap", {{"team", "t1"}, {"token", "secret"}});
  EXPECT_EQ(handed["code"], "OK") << handed;
  waiter.join();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->team(), "t1");
  EXPECT_EQ((*got)->token(), "secret");
  // One wait takes one request. With it handed over, the service is back where it began and
  // refuses the next team.
  EXPECT_EQ(py->Call("Bootstrap", {{"team", "t2"}})["details"], "not awaiting bootstrap");

  // A wait that ends gives its context's error.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  // Cancelled before the wait begins, so WaitBootstrap has to notice a context that is already
  // over and not block on it.
  cancel2();
  auto ended = service_->WaitBootstrap(ctx2);
  EXPECT_TRUE(base::Is(ended.error(), base::Canceled));
  cancel();
}

TEST_F(IPCTest, WaitEndsAtTheDeadlineOrSoonAfterTheEndpointIsReady) {
  service_->SetAgent(agent_);
  auto py = Client();
  EXPECT_EQ(py->Call("Wait", json::object())["details"], "id or name are required");
  // Nothing marks e-mine as ready yet, so the 1.5 s deadline is the one thing that can end this
  // call.
  auto late = py->Call("Wait", {{"endpoint_id", "e-mine"}}, json::array(), 1.5);
  EXPECT_EQ(late["code"], "DEADLINE_EXCEEDED") << late;

  // The endpoint becomes ready half a second into the call below. The agent's mutex is taken
  // because the server reads the set on other threads.
  std::thread later([&] {
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(agent_->mu);
    agent_->ready.insert("e-mine");
  });
  auto start = std::chrono::steady_clock::now();
  // This wait goes by name, the one above by id. The 5 s bound below lies far from both the 0.5 s
  // of the wake-up and the 10 s limit, so a slow machine does not blur which of them ended the
  // call.
  auto ok = py->Call("Wait", {{"endpoint_name", "mine"}}, json::array(), 10);
  auto took = std::chrono::steady_clock::now() - start;
  later.join();
  EXPECT_EQ(ok["code"], "OK") << ok;
  EXPECT_LT(took, 5s) << "woken when the endpoint became ready, not at the 10 s limit";
  // Names are matched exactly.
  EXPECT_EQ(py->Call("Wait", {{"endpoint_name", "MINE"}}, json::array(), 1.2)["code"],
            "DEADLINE_EXCEEDED");
}

// The signatures are checked by another implementation, with the public half of the key the agent
// holds. An error made alike in signing and verifying here would otherwise pass unseen.
TEST_F(IPCTest, SignWithEveryKeyKindVerifiesWithPythonCryptography) {
  service_->SetAgent(agent_);
  auto py = Client();
  const std::string message = "message to sign";
  // The message is a bytes field, which the JSON form of a protobuf message carries as base64.
  const std::string msg64 = base::Base64Encode(
      std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  // Each key kind goes with the hash its signature is made over, so the verifier can be told the
  // same one. Ed25519 takes the message itself, hence no hash name.
  const std::pair<const char*, const char*> kinds[] = {
      {"ed25519", ""}, {"P-256", "sha256"}, {"P-384", "sha384"}, {"P-521", "sha512"},
      {"rsa", "sha256"}};
  for (auto [kind, alg] : kinds) {
    std::string id = std::string("k-") + kind;
    auto got = py->Call("Sign", {{"endpoint_id", id}, {"message", msg64}});
    ASSERT_EQ(got["code"], "OK") << kind << got;
    auto v = py->Do({{"verify",
                      {{"pub", testing::PublicPEM(*agent_->signers[id])},
                       {"sig", got["resp"]["signature"]},
                       {"msg", msg64},
                       {"alg", alg}}}});
    EXPECT_EQ(v["ok"], true) << kind << v;
  }
  auto missing = py->Call("Sign", {{"endpoint_id", "nope"}});
  EXPECT_EQ(missing["code"], "NOT_FOUND");
  EXPECT_EQ(missing["details"], "signer for endpointId \"nope\" was not found");
  agent_->Locked([&] { agent_->signers["x"] = testing::NewKey("P-256"); });
  {
    // An X25519 key signs nothing.
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    agent_->Locked([&] { agent_->signers["x"] = keys::PrivateKey::FromEVP(k); });
    EVP_PKEY_free(k);
  }
  // X25519 is a key agreement key and has no signature operation. The endpoint is found, so the
  // answer is UNIMPLEMENTED with the key's type and not NOT_FOUND.
  auto x = py->Call("Sign", {{"endpoint_id", "x"}});
  EXPECT_EQ(x["code"], "UNIMPLEMENTED");
  EXPECT_EQ(x["details"], "key type X25519 is not supported");
}

// Ids of any length are answered with their codes and texts, the id cut
// to its first 256 bytes (at a character boundary) and "…": a 1 MB id no
// longer makes the client fail on the answer's metadata.
TEST_F(IPCTest, HugeIdsAreQuotedCutInTheAnswers) {
  service_->SetAgent(agent_);
  auto py = Client();
  const std::string huge(1 << 20, 'a');
  // The ellipsis comes on top of the 256 bytes kept from the id, so it does not count towards the
  // cut.
  const std::string cut = std::string(256, 'a') + "\u2026";
  // The leading "a" makes the byte count odd on purpose, as each accented letter takes two bytes.
  // 1 + 2 * 127 = 255 bytes fit, and the 128th letter would take bytes 256 and 257. The cut must
  // step back to 255, or the text would end in half a character and not be valid UTF-8.
  std::string accented = "a";
  for (int i = 0; i < 200; ++i) accented += "\u00e9";
  std::string accentedCut = "a";
  for (int i = 0; i < 127; ++i) accentedCut += "\u00e9";
  accentedCut += "\u2026";
  // The last row also shows that Login holds root to its own uid: this client is root and is
  // refused for naming another.
  struct Case {
    std::string method;
    json req;
    std::string code, details;
  } cases[] = {
      {"GetEndpoint", {{"id", huge}}, "NOT_FOUND", "endpoint id \"" + cut + "\" not found"},
      {"GetEndpoint", {{"name", huge}}, "NOT_FOUND", "endpoint name \"" + cut + "\" not found"},
      {"GetEndpoint", {{"id", accented}}, "NOT_FOUND",
       "endpoint id \"" + accentedCut + "\" not found"},
      {"GetManagedWorkload", {{"id", huge}}, "NOT_FOUND", "workload \"" + cut + "\" not found"},
      {"Sign", {{"endpoint_id", huge}}, "NOT_FOUND",
       "signer for endpointId \"" + cut + "\" was not found"},
      {"RenewEndpoint", {{"endpoint_id", huge}}, "NOT_FOUND",
       "endpoint \"" + cut + "\" not found"},
      {"Login", {{"uid", huge}, {"username", "root"}}, "PERMISSION_DENIED",
       "uid \"" + cut + "\" is not the user of the calling process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto got = py->Call(c.method, c.req);
    // The dump is shortened so that a failure does not print an answer with a megabyte id in it.
    EXPECT_EQ(got["code"], c.code) << got.dump().substr(0, 400);
    EXPECT_EQ(got["details"], c.details);
  }
  // Short ones stay whole.
  EXPECT_EQ(py->Call("GetEndpoint", {{"id", std::string(256, 'b')}})["details"],
            "endpoint id \"" + std::string(256, 'b') + "\" not found");
}

TEST_F(IPCTest, RenewEndpointFoldsCaseAndMapsErrors) {
  service_->SetAgent(agent_);
  auto py = Client();
  // The id is found without regard to case, but the agent is given the configured spelling:
  // "E-MINE" goes in and "e-mine" is what was renewed.
  auto ok = py->Call("RenewEndpoint", {{"endpoint_id", "E-MINE"}});
  ASSERT_EQ(ok["code"], "OK") << ok;
  EXPECT_EQ(ok["resp"]["x509_certificate_chain"], "chain of e-mine");
  EXPECT_EQ(agent_->Locked([&] { return agent_->renewed; }), std::vector<std::string>{"e-mine"});
  // Root renews the machine's certificate of it.
  EXPECT_EQ(agent_->Locked([&] { return agent_->renewed_in; }), std::vector<std::vector<std::string>>{{"root"}});
  EXPECT_EQ(py->Call("RenewEndpoint", {{"endpoint_id", "nope"}})["details"],
            "endpoint \"nope\" not found");
  struct Case {
    base::Error err;
    std::string code;
  };
  // The wrapped errors show that the code is chosen by the cause underneath and not by the outer
  // text. An error that matches none of the known causes becomes INTERNAL.
  const Case cases[] = {
      {base::Wrap(agent::ErrEndpointNotFound, "renewing"), "NOT_FOUND"},
      {agent::ErrEndpointDisabled, "FAILED_PRECONDITION"},
      {agent::ErrEndpointNotInitialized, "FAILED_PRECONDITION"},
      {agent::ErrAgentStopped, "FAILED_PRECONDITION"},
      {base::Wrap(agent::ErrCalledOff, "gave way"), "ABORTED"},
      {base::New("ca down"), "INTERNAL"},
  };
  for (const auto& c : cases) {
    agent_->Locked([&] { agent_->renew_error = c.err; });
    auto got = py->Call("RenewEndpoint", {{"endpoint_id", "E-Mine"}});
    EXPECT_EQ(got["code"], c.code) << c.err.Message();
    // The name comes from the configuration and the id in brackets is the caller's own spelling,
    // "E-Mine" and not "e-mine". The agent's message follows whole, with its wrapping.
    EXPECT_EQ(got["details"], "error renewing certificate for endpoint \"mine\" (E-Mine): " +
                                  c.err.Message());
  }
  // With an agent but no configuration the renewal is refused with a text of its own, different
  // from the one for a missing agent.
  agent_->Locked([&] { agent_->config = nullptr; });
  EXPECT_EQ(py->Call("RenewEndpoint", {{"endpoint_id", "e-mine"}})["details"],
            "agent configuration is not yet available");
}

TEST_F(IPCTest, ReflectionNamesTheServedServices) {
  auto py = Client();
  auto got = py->Do({{"reflect", true}});
  // The raw strings are adjacent literals, which the compiler joins into one JSON array. The
  // comparison covers order too, so a newly served service has to be added in its sorted place.
  EXPECT_EQ(got["services"], json::parse(R"(["corvane.AgentIPC",)"
                                         R"("grpc.reflection.v1alpha.ServerReflection",)"
                                         R"("memslog.Service"])"));
}

// Reflection answers from the schemas linked into the process, as gRPC's
// own reflection service does: a file with the files it depends on, the
// file of a symbol, a type's extensions, and an error for what is missing.
TEST_F(IPCTest, ReflectionAnswersFromTheLinkedSchemas) {
  // The client is the unprivileged user, so this also shows that reflection is not reserved to
  // administrators.
  auto py = Client(kNobody);
  auto file = py->Do({{"reflect", {{"file", "corvane/ipc.proto"}}}});
  ASSERT_TRUE(file.contains("files")) << file;
  // The file asked for comes first and those it depends on follow. The set below is smaller than
  // the list as soon as one of them is sent twice.
  EXPECT_EQ(file["files"][0], "corvane/ipc.proto");
  EXPECT_EQ(file["original"], true);
  std::set<std::string> files(file["files"].begin(), file["files"].end());
  EXPECT_EQ(files.size(), file["files"].size()) << "a file sent twice: " << file;
  EXPECT_TRUE(files.count("corvane/config.proto")) << file;
  auto symbol = py->Do({{"reflect", {{"symbol", "corvane.AgentIPC"}}}});
  ASSERT_TRUE(symbol.contains("files")) << symbol;
  EXPECT_EQ(symbol["files"][0], "corvane/ipc.proto");
  // An error is a pair of code and text; 5 is gRPC's number for NOT_FOUND.
  EXPECT_EQ(py->Do({{"reflect", {{"file", "no/such.proto"}}}})["error"],
            json::parse(R"([5, "File not found."])"));
  EXPECT_EQ(py->Do({{"reflect", {{"symbol", "no.Such"}}}})["error"],
            json::parse(R"([5, "Symbol not found."])"));
  EXPECT_EQ(py->Do({{"reflect", {{"extensions", "no.Such"}}}})["error"],
            json::parse(R"([5, "Type not found."])"));
  auto exts = py->Do({{"reflect", {{"extensions", "google.protobuf.FieldOptions"}}}});
  EXPECT_EQ(exts["base"], "google.protobuf.FieldOptions") << exts;
  EXPECT_TRUE(exts.contains("numbers")) << exts;
}

// The threads of this process, which serves the socket.
int Threads() {
  // Linux lists each thread of a process as one entry in this folder, which counts those gRPC
  // starts as well as the server's own.
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A user's reflection streams are long calls of its share, held without a
// thread each: 200 on one connection leave 16 open and are otherwise
// refused, and root is still answered.
TEST_F(IPCTest, AUsersReflectionStreamsAreBoundedByItsShareWithoutAThreadEach) {
  // Counted before the client exists, with the server already running, so that a later difference
  // comes from the streams.
  const int before = Threads();
  auto nobody = Client(kNobody);
  auto got = nobody->Do({{"reflect_hold", 200}});
  EXPECT_EQ(got["answered"], kMaxLongCallsPerUser) << got;
  // What the share does not cover is refused at once: with a share of 16 that makes 200 - 16 = 184
  // refusals, all with the same code.
  EXPECT_EQ(got["ended"], json({{"RESOURCE_EXHAUSTED", 200 - kMaxLongCallsPerUser}})) << got;
  // The slack of 4 allows for threads the runtime starts by itself. A thread for each of the held
  // streams would go well beyond it.
  EXPECT_LE(Threads(), before + 4);
  auto root = Client();
  EXPECT_EQ(root->Do({{"reflect", true}})["services"].size(), 3u);
  nobody->Do({{"drop_reflect", true}});
  // The streams' places are free again.
  json again;
  // The client's drop returns before the server has seen the streams end, so a new stream may be
  // refused for a moment. It is tried for up to 100 times 50 ms, five seconds.
  for (int i = 0; i < 100; ++i) {
    again = nobody->Do({{"reflect", true}});
    if (again.contains("services")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again["services"].size(), 3u) << again;
}

// The server bounds what one connection may have open at once.
TEST_F(IPCTest, TheServerBoundsTheCallsOfOneConnection) {
  auto py = Client(kNobody);
  auto got = py->Do({{"settings", true}});
  // The client reads the limit from the settings the server announces on the connection, so what
  // is checked is the number peers are told.
  EXPECT_EQ(got["settings"]["3"], kMaxStreamsPerConn) << got;  // SETTINGS_MAX_CONCURRENT_STREAMS
}

// A key that holds its signatures until released, counting those it holds.
class HeldSigner final : public keys::Signer {
 public:
  // The real key does the signing, so the answers stay valid signatures; this class adds the
  // waiting and the counting. It keeps the key alive for as long as a call may use it.
  explicit HeldSigner(std::shared_ptr<keys::Signer> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    {
      // The wait gives up the mutex while it blocks, so further calls can come in and be counted.
      // The block ends before the real signature is made, so released calls do not queue behind
      // one another for it.
      std::unique_lock lock(mu_);
      // The count goes up and the maximum is taken under one lock, so no peak between the two is
      // missed.
      most_ = std::max(most_, ++holding_);
      cv_.wait(lock, [&] { return released_; });
      --holding_;
    }
    return key_->Sign(digest, opts);
  }
  // A release is for good: calls that come later find released_ set and go straight through, which
  // lets the rest of a flood drain.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::shared_ptr<keys::Signer> key_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int holding_ = 0, most_ = 0;
};

// 300 calls of a user in flight on one connection, each waiting on its
// key: they hold two of the workers at most, and root's calls and another
// user's are answered at once meanwhile.
TEST_F(IPCTest, AUsersCallsInFlightHoldNeitherRootsNorAnotherUsersCalls) {
  // The held key is put in before the agent is handed to the service, so the very first Sign of
  // e-mine by nobody already waits on it.
  auto held = std::make_shared<HeldSigner>(testing::NewKey("P-256"));
  agent_->Locked([&] { agent_->session_signers["nobody"]["e-mine"] = held; });
  service_->SetAgent(agent_);
  auto nobody = Client(kNobody);
  json flood;
  // The flood returns when its last call has ended, so it needs a thread of its own. Its result is
  // read after the join.
  std::thread flooder([&] {
    flood = nobody->Do({{"inflight", 300},
                        {"m", "Sign"},
                        {"req", {{"endpoint_id", "e-mine"}, {"message", "aGk="}}},
                        {"timeout", 60}});
  });
  // The ASSERT below may leave the test early. Without this the calls would stay held and the
  // thread would be destroyed while joinable, which ends the process. At the end of the test the
  // same steps are done by hand and this is cancelled, as a thread cannot be joined twice.
  base::Defer release([&] {
    held->Release();
    flooder.join();
  });
  // Waits up to ten seconds until the user's share of workers is really blocked; timing the other
  // callers sooner would prove nothing.
  for (int i = 0; i < 1000 && held->Holding() < kWorkersPerUser; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held->Holding(), kWorkersPerUser);

  auto root = Client();
  auto daemon = Client(1);
  // The call may take five seconds but is expected within one, so a call that is held up shows as
  // slow and does not hang the test.
  auto timed = [](PyClient& py, const std::string& method, const json& req) {
    const auto start = std::chrono::steady_clock::now();
    auto got = py.Call(method, req, json::array(), 5);
    return std::pair(got, std::chrono::steady_clock::now() - start);
  };
  // The calls mix signing, a change to an endpoint and a plain query, and root with a second
  // ordinary user. They run while the flood still holds its workers.
  const std::vector<std::tuple<PyClient*, std::string, json>> calls = {
      {root.get(), "Sign", {{"endpoint_id", "e-other"}, {"message", "aGk="}}},
      {root.get(), "DisableEndpoint", {{"id", "e-other"}}},
      {root.get(), "GetDevice", json::object()},
      {daemon.get(), "GetDevice", json::object()}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& [who, method, req] : calls) {
      auto [got, took] = timed(*who, method, req);
      EXPECT_EQ(got["code"], "OK") << method << ": " << got;
      EXPECT_LT(took, 1s) << method;
    }
  }
  // Checked before the release: 300 calls were in flight, yet no more than the user's share ever
  // reached the key at once.
  EXPECT_LE(held->Most(), kWorkersPerUser);
  held->Release();
  flooder.join();
  release.Cancel();
  // After the release the whole flood succeeds, so the calls beyond the share were queued and not
  // refused.
  EXPECT_EQ(flood["codes"], json({{"OK", 300}})) << flood;
}

TEST_F(IPCTest, StreamEventsSendsWhatTheCallerMaySee) {
  service_->SetAgent(agent_);
  auto admin = Client();
  auto user = Client(kNobody);
  // Publishing waits until both streams listen, or one of them could miss the first event. The
  // wait of at most 750 times 20 ms, 15 s, stays below the 20 s the two readers allow.
  std::thread publisher([&] {
    // Python may start slowly on a loaded machine.
    for (int i = 0; i < 750 && broadcaster_->Listeners() < 2; ++i) std::this_thread::sleep_for(20ms);
    // The event the user may not see comes first. If it were let through, it would take the place
    // of e-mine as the user's first event and the checks below would fail.
    for (const char* id : {"e-other", "e-mine", "e-hw"}) {
      ::corvane::Event e;
      e.set_kind(::corvane::Event::ENDPOINT_STATUS_CHANGED);
      *e.mutable_managed_endpoint_status() = agent_->GetEndpointStatus(id).value();
      broadcaster_->Publish(e);
    }
  });
  // Both streams have to be open at the same time, because the publisher waits for two listeners.
  // The administrator's is therefore read on another thread.
  std::thread admin_reader([&] {
    auto got = admin->Do({{"m", "StreamEvents"}, {"count", 3}, {"timeout", 20}});
    EXPECT_EQ(got["events"].size(), 3u) << got;
  });
  auto got = user->Do({{"m", "StreamEvents"}, {"count", 2}, {"timeout", 20}});
  publisher.join();
  admin_reader.join();
  ASSERT_EQ(got["events"].size(), 2u) << got;
  EXPECT_EQ(got["events"][0]["managed_endpoint_status"]["endpoint"]["id"], "e-mine");
  EXPECT_FALSE(got["events"][0]["managed_endpoint_status"]["endpoint"].contains("hooks"));
  EXPECT_EQ(got["events"][1]["managed_endpoint_status"]["endpoint"]["id"], "e-hw");
  // The listeners go away with their calls.
  for (int i = 0; i < 500 && broadcaster_->Listeners() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(broadcaster_->Listeners(), 0);
}

// Every row of the authorisation rules, as user 65534.
// The access table names every method of the service once, and nothing
// else: a method added to the service without an entry fails here.
TEST(AccessTable, HasOneEntryForEveryMethodOfTheService) {
  // The list of methods comes from the schema linked into the program, so a method added there is
  // covered here without a change to this test.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      ::corvane::AgentIPC::service_full_name());
  ASSERT_NE(service, nullptr);
  std::set<std::string> methods;
  for (int i = 0; i < service->method_count(); ++i) {
    std::string name(service->method(i)->name());
    methods.insert(name);
    EXPECT_NE(AccessOf(name), nullptr) << name << " has no entry in the access table";
  }
  std::set<std::string> entries;
  for (const auto& e : AccessTable()) {
    EXPECT_TRUE(entries.insert(std::string(e.method)).second) << e.method << " twice";
    EXPECT_TRUE(methods.count(std::string(e.method))) << e.method << " is not a method";
    // The text for other users and the rule must agree: it is empty exactly for the methods that
    // are reserved to administrators.
    EXPECT_EQ(e.others.empty(), e.who == Who::kAdministrators) << e.method;
  }
  // A method without an entry counts as reserved. An ordinary caller is refused by default and an
  // administrator is let through, as the last check shows.
  EXPECT_EQ(Refusal("NoSuchMethod", false)->error_message(),
            "NoSuchMethod is reserved to administrators");
  EXPECT_FALSE(Refusal("NoSuchMethod", true));
}

// Every unary method answers an unprivileged caller as its entry says: the
// administrators' refuse it before anything is done, the others do not.
TEST_F(IPCTest, EveryMethodRefusesAnUnprivilegedCallerAsTheTableSays) {
  service_->SetAgent(agent_);
  auto user = Client(kNobody);
  auto root = Client();
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      ::corvane::AgentIPC::service_full_name());
  ASSERT_NE(service, nullptr);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    // Call makes unary calls; the streaming methods have tests of their own.
    if (m->client_streaming() || m->server_streaming()) continue;
    std::string name(m->name());
    const auto* entry = AccessOf(name);
    ASSERT_NE(entry, nullptr) << name;
    const std::string reserved = name + " is reserved to administrators";
    // The request is empty, so a method that is open to users may still fail over its arguments.
    // That is why the other branch compares the refusal's text and not the code.
    auto got = user->Call(name);
    if (entry->who == Who::kAdministrators) {
      EXPECT_EQ(got["code"], "PERMISSION_DENIED") << name << got;
      EXPECT_EQ(got["details"], reserved) << name;
      // Root really makes these calls, among them Quit, StopRunner and StartRunner. The checks
      // after the loop count on exactly one of each, so calling a reserved method twice here would
      // break them.
      EXPECT_NE(root->Call(name)["details"], reserved) << name;
    } else {
      EXPECT_NE(got["details"], reserved) << name << got;
    }
  }
  // Only root's calls reached the agent.
  EXPECT_EQ(quits_.load(), 1);
  std::lock_guard lock(agent_->mu);
  // A multiset compares what was called and how often, but not in which order, since that follows
  // the schema. The other reserved methods, called with empty requests, left no entry.
  EXPECT_EQ(std::multiset<std::string>(agent_->calls.begin(), agent_->calls.end()),
            (std::multiset<std::string>{"StopRunner", "StartRunner"}));
}

TEST_F(IPCTest, AnUnprivilegedCallerIsHeldToItsOwnEndpoints) {
  service_->SetAgent(agent_);
  auto py = Client(kNobody);
  for (const char* m : {"Quit", "StopRunner", "StartRunner"}) {
    auto got = py->Call(m);
    EXPECT_EQ(got["code"], "PERMISSION_DENIED") << m << got;
  }
  for (const char* m : {"DisableEndpoint", "EnableEndpoint"})
    EXPECT_EQ(py->Call(m, {{"id", "e-mine"}})["code"], "PERMISSION_DENIED") << m;
  EXPECT_EQ(py->Call("Bootstrap", {{"team", "evil"}})["code"], "PERMISSION_DENIED");
  EXPECT_EQ(quits_.load(), 0);
  EXPECT_TRUE(agent_->Locked([&] { return agent_->calls.empty(); }));

  // Statuses: the hardware-attested endpoint and its own runtime's only,
  // with or without its own caller id; another id is refused.
  for (json md : {json::array(), json::array({json::array({"x-klev-agent-caller-id", kNobodySID})})}) {
    auto got = py->Call("GetManagedEndpointStatuses", json::object(), md);
    ASSERT_EQ(got["code"], "OK") << got;
    // The order is part of the check: the ids are compared as they arrive, not sorted first.
    std::vector<std::string> ids;
    for (const auto& st : got["resp"]["managed_endpoint_statuses"]) {
      ids.push_back(st["endpoint"]["id"]);
      EXPECT_FALSE(st["endpoint"].contains("hooks"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"e-hw", "e-mine"})) << md;
  }
  // S-1-5-18 is the SID that stands for root. The header is compared with the user the socket
  // reports, so naming a stronger identity is refused and does not widen the answer.
  auto forged = py->Call("GetManagedEndpointStatuses", json::object(),
                         json::array({json::array({"x-klev-agent-caller-id", "S-1-5-18"})}));
  EXPECT_EQ(forged["code"], "PERMISSION_DENIED");
  // Without a runtime of its own it sees only the machine's endpoint, not
  // every runtime's.
  {
    // The lock ends with the block, ahead of the next call. That call is served on another thread,
    // which reads the same agent and could otherwise wait on the test for ever.
    std::lock_guard lock(agent_->mu);
    agent_->sessions.erase("nobody");
  }
  auto alone = py->Call("GetManagedEndpointStatuses");
  ASSERT_EQ(alone["resp"]["managed_endpoint_statuses"].size(), 1u) << alone;
  EXPECT_EQ(alone["resp"]["managed_endpoint_statuses"][0]["endpoint"]["id"], "e-hw");
  {
    std::lock_guard lock(agent_->mu);
    agent_->sessions["nobody"] = kNobodySID;
  }
  // The answer is NOT_FOUND and not PERMISSION_DENIED, so it does not tell the caller that another
  // user's endpoint exists.
  EXPECT_EQ(py->Call("GetManagedEndpointStatus", {{"id", "e-other"}})["code"], "NOT_FOUND");
  EXPECT_EQ(py->Call("GetManagedEndpointStatus", {{"id", "e-mine"}})["code"], "OK");

  // Configurations come without hook commands, and with the user's own
  // files for its own endpoint; the machine's for the others.
  auto cfg = py->Call("GetConfiguration");
  ASSERT_EQ(cfg["code"], "OK");
  for (const auto& e : cfg["resp"]["endpoints"]) EXPECT_FALSE(e.contains("hooks")) << e;
  // Files by endpoint id, so each path can be checked without relying on the order of the list.
  // The part after /srv/ shows whether the session's function or the machine's made it.
  std::map<std::string, std::string> files;
  for (const auto& e : cfg["resp"]["endpoints"])
    files[e["id"]] = e["certificate_info"].value("crt_file", "");
  EXPECT_EQ(files["e-mine"], "/srv/users/nobody/endpoints/mine/service.crt");
  EXPECT_EQ(files["e-hw"], "/srv/endpoints/hw/service.crt");
  EXPECT_EQ(files["e-other"], "/srv/endpoints/other/service.crt");
  EXPECT_EQ(files["k-rsa"], "/srv/endpoints/key-rsa/service.crt");
  // Searching the whole dump also finds a hook command that slipped out in some field the loops
  // above do not look at.
  EXPECT_FALSE(cfg.dump().find("secret-hook") != std::string::npos);
  for (const char* m : {"GetAgentStatus"})
    EXPECT_EQ(py->Call(m).dump().find("hook"), std::string::npos) << m;
  EXPECT_EQ(py->Call("GetEndpoint", {{"id", "e-mine"}}).dump().find("hook"), std::string::npos);
  EXPECT_EQ(py->Call("GetManagedWorkload", {{"id", "w1"}}).dump().find("hook"), std::string::npos);

  // Signing: its own endpoint signs anything; the machine's only the
  // self-test texts; another user's nothing.
  auto b64 = [](const std::string& s) {
    return base::Base64Encode(
        std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  auto mine = py->Call("Sign", {{"endpoint_id", "e-mine"}, {"message", b64("anything")}});
  ASSERT_EQ(mine["code"], "OK") << mine;
  // With its own runtime's key, not with the machine's copy of the endpoint.
  auto verify = [&](const std::shared_ptr<keys::Signer>& key) {
    return py->Do({{"verify",
                    {{"pub", testing::PublicPEM(*key)},
                     {"sig", mine["resp"]["signature"]},
                     {"msg", b64("anything")},
                     {"alg", "sha256"}}}})["ok"];
  };
  EXPECT_EQ(verify(agent_->session_signers["nobody"]["e-mine"]), true);
  EXPECT_EQ(verify(agent_->signers["e-mine"]), false);
  EXPECT_EQ(py->Call("Sign", {{"endpoint_id", "e-hw"}, {"message", b64("TLS handshake")}})["code"],
            "PERMISSION_DENIED");
  for (const char* text : {"klev-agent status key check", "Hello World!"})
    EXPECT_EQ(py->Call("Sign", {{"endpoint_id", "e-hw"}, {"message", b64(text)}})["code"], "OK")
        << text;
  // The self-test text that passes for the machine's endpoint does not help with another user's:
  // the endpoint is checked as well as the text.
  EXPECT_EQ(py->Call("Sign", {{"endpoint_id", "e-other"}, {"message", b64("Hello World!")}})["code"],
            "PERMISSION_DENIED");
  EXPECT_EQ(py->Call("Sign", {{"endpoint_id", "k-P-256"}, {"message", b64("x")}})["code"],
            "PERMISSION_DENIED");

  // Renewal: its own runtime's endpoints only.
  EXPECT_EQ(py->Call("RenewEndpoint", {{"endpoint_id", "e-mine"}})["code"], "OK");
  EXPECT_EQ(py->Call("RenewEndpoint", {{"endpoint_id", "e-other"}})["code"], "PERMISSION_DENIED");
  EXPECT_EQ(py->Call("RenewEndpoint", {{"endpoint_id", "e-hw"}})["code"], "PERMISSION_DENIED");
  // The refused renewals left no trace in the agent: its list has e-mine alone, and renewed in the
  // caller's own runtime.
  EXPECT_EQ(agent_->Locked([&] { return agent_->renewed; }), std::vector<std::string>{"e-mine"});
  EXPECT_EQ(agent_->Locked([&] { return agent_->renewed_in; }), std::vector<std::vector<std::string>>{{"nobody"}});

  // The unprivileged calls still work.
  EXPECT_EQ(py->Call("Ping")["code"], "OK");
  // The message has an escape character and a line break in it. Both are missing from the record,
  // which reads a[31mbc, so a user's text cannot colour a terminal or start a log line of its own.
  // The uid beside it is the caller's.
  EXPECT_EQ(py->Call("ReportGUILog", {{"message", "a\x1b[31mb\nc"}})["code"], "OK");
  auto logged = log_->String();
  EXPECT_NE(logged.find("GUI log received logger=gui message=a[31mbc uid=65534"),
            std::string::npos)
      << logged;
}

// Users with different credentials call at once, each on several
// connections of its own: every answer is the one its own caller gets alone,
// and each caller is authorised as itself (root, the user of a runtime, the
// user of another runtime, a user with none).
void IPCTest::ClientsCallingAtOnce() {
  service_->SetAgent(agent_);
  auto b64 = [](const std::string& s) {
    return base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // The checks below find these calls by position: 0 statuses, 1 configuration, 2 Sign, 3 Quit, 4
  // Ping. A new one belongs at the end. Sign is compared by code alone, because an ECDSA signature
  // may differ each time for the same message.
  const json calls = json::array({
      {{"m", "GetManagedEndpointStatuses"}},
      {{"m", "GetConfiguration"}},
      {{"m", "Sign"},
       {"req", {{"endpoint_id", "e-mine"}, {"message", b64("anything")}}},
       {"only_code", true}},
      {{"m", "Quit"}},
      {{"m", "Ping"}},
  });
  struct User {
    std::optional<uid_t> uid;
    std::vector<std::string> sees;  // the endpoints of its statuses
    std::string own_files;          // the session folder of its own endpoint's files
    const char* signs;              // Sign of e-mine
    const char* quits;
  };
  // Sorted by bytes, as std::sort leaves the ids below. Capitals come before small letters, so
  // "k-P-521" stands ahead of "k-ed25519".
  const std::vector<std::string> all = {"e-hw",    "e-mine",  "e-other",   "k-P-256",
                                        "k-P-384", "k-P-521", "k-ed25519", "k-rsa"};
  // The four cases are an administrator, the user of e-mine's runtime, the user of e-other's
  // runtime and a user without one. Uid 1000 is "alice" through the SID in Populate.
  std::vector<User> users = {
      {std::nullopt, all, "", "OK", "OK"},
      {kNobody, {"e-hw", "e-mine"}, "/srv/users/nobody/", "OK", "PERMISSION_DENIED"},
      {uid_t(1000),
       {"e-hw", "e-other"},
       "/srv/users/alice/",
       "PERMISSION_DENIED",
       "PERMISSION_DENIED"},
      {uid_t(1), {"e-hw"}, "", "PERMISSION_DENIED", "PERMISSION_DENIED"},
  };
  // What each gets alone, to compare the answers under load with.
  std::vector<std::unique_ptr<PyClient>> clients;
  std::vector<json> alone;
  for (const auto& u : users) {
    // The client is kept and used again for the run under load, so the two answers differ by the
    // load and not by the process that asked.
    clients.push_back(Client(u.uid));
    alone.push_back(clients.back()->Do({{"repeat", 1}, {"channels", 1}, {"calls", calls}}));
  }
  // Taken after the runs alone, because root's run has already called Quit once there.
  int quits = quits_.load();
  // Each call is made 25 * 4 = 100 times per user. The same product is what the counts below
  // expect.
  constexpr int kRounds = 25, kChannels = 4;
  // The vector has its full size before the threads start and each writes its own element, so they
  // need no lock between them.
  std::vector<json> got(users.size());
  std::vector<std::thread> at_once;
  for (size_t i = 0; i < users.size(); ++i)
    at_once.emplace_back([&, i] {
      got[i] = clients[i]->Do({{"repeat", kRounds}, {"channels", kChannels}, {"calls", calls}});
    });
  for (auto& t : at_once) t.join();

  for (size_t i = 0; i < users.size(); ++i) {
    const auto& u = users[i];
    SCOPED_TRACE(u.uid ? std::to_string(*u.uid) : std::string("root"));
    ASSERT_EQ(got[i]["calls"].size(), calls.size()) << got[i].dump();
    for (size_t c = 0; c < calls.size(); ++c) {
      const auto& call = got[i]["calls"][c];
      // A single code for all hundred calls means no caller was taken for another even once; one
      // mistaken identity would add a second code.
      ASSERT_EQ(call["codes"].size(), 1u) << calls[c]["m"] << ": " << call.dump();
      EXPECT_EQ(call["codes"].begin().value(), kRounds * kChannels) << calls[c]["m"];
      // A run of one call and a run of a hundred give the same list, so it holds the different
      // answers and not one per call. An answer that belonged to another user would lengthen it.
      EXPECT_EQ(call["answers"], alone[i]["calls"][c]["answers"]) << calls[c]["m"];
    }
    std::vector<std::string> ids;
    for (const auto& st : got[i]["calls"][0]["answers"][0]["resp"]["managed_endpoint_statuses"])
      ids.push_back(st["endpoint"]["id"]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, u.sees);
    std::string own;
    for (const auto& e : got[i]["calls"][1]["answers"][0]["resp"]["endpoints"]) {
      std::string crt = e["certificate_info"].value("crt_file", "");
      // "/srv/users/" is 11 characters long, so the search from there finds the slash after the
      // session's name. "/srv/users/nobody/endpoints/..." is cut to "/srv/users/nobody/".
      if (crt.rfind("/srv/users/", 0) == 0) own = crt.substr(0, crt.find('/', 11) + 1);
      EXPECT_EQ(e.contains("hooks"), !u.uid) << e;
    }
    EXPECT_EQ(own, u.own_files);
    EXPECT_EQ(got[i]["calls"][2]["codes"].begin().key(), u.signs);
    EXPECT_EQ(got[i]["calls"][3]["codes"].begin().key(), u.quits);
    EXPECT_EQ(got[i]["calls"][4]["codes"].begin().key(), "OK");
  }
  // Of the four users only root's hundred calls arrived. A refused Quit that still ran would show
  // here even though its caller saw the right code.
  EXPECT_EQ(quits_.load() - quits, kRounds * kChannels);
}

TEST_F(IPCTest, ClientsCallingAtOnceEachGetTheirOwnAnswers) { ClientsCallingAtOnce(); }

// The same with klev-agent's gRPC engine, under which the socket's
// connections are shared out over several servers.
class IPCSeveralServersTest : public IPCTest {
 protected:
  void SetUp() override {
    // The engine has to be chosen before the base class starts the server, and the variable is put
    // back in TearDown after that server has stopped.
    engine_.emplace("GRPC_POLL_STRATEGY", "poll");
    IPCTest::SetUp();
  }
  void TearDown() override {
    IPCTest::TearDown();
    engine_.reset();
  }
  // Optional so that the setting can begin in SetUp and end in TearDown, and not with the fixture
  // object itself.
  std::optional<testenv::ScopedEnv> engine_;
};

TEST_F(IPCSeveralServersTest, ClientsCallingAtOnceEachGetTheirOwnAnswers) {
  ClientsCallingAtOnce();
}

// Binds a UNIX socket at path as the given user (a child process), so that
// the socket file is owned by that user.
class UserReloader {
 public:
  UserReloader(const std::string& stubs, const std::string& path, uid_t uid)
      : child_(PyClient::Argv(stubs, {"reloader", path}, uid)) {
    // The child prints "ready" when its socket is there, so after the constructor the path can be
    // used. Any other first line, or none, leaves ready() false, and callers must ask.
    ready_ = child_.ReadLine() == "ready\n";
  }
  bool ready() const { return ready_; }

 private:
  Child child_;
  bool ready_ = false;
};

// nobody's reload server on a socket in its own folder under dir.
std::unique_ptr<UserReloader> NobodysReloader(const std::string& stubs, const std::string& dir,
                                              std::string* socket) {
  // The test's own folder belongs to root and is closed to writing by others, so nobody could not
  // bind a socket in it. It gets a folder of its own, which takes root's rights to hand over. A
  // null result means that the folder or the server could not be made.
  const std::string home = dir + "/nobody";
  fs::create_directory(home);
  if (::chown(home.c_str(), kNobody, kNobody) != 0) return nullptr;
  *socket = home + "/reloader.sock";
  auto r = std::make_unique<UserReloader>(stubs, *socket, kNobody);
  return r->ready() ? std::move(r) : nullptr;
}

// The refusals come first, each with one thing wrong, and the agent's list of reloaders is checked
// to be empty after them. The same user with its own uid, name and socket is accepted next.
TEST_F(IPCTest, LoginChecksTheCallerTheNameAndTheSocket) {
  service_->SetAgent(agent_);
  auto py = Client(kNobody);
  std::string mine;
  auto reloader = NobodysReloader(*stubs_, dir_, &mine);
  ASSERT_TRUE(reloader);

  auto login = [&](const std::string& uid, const std::string& name, const std::string& path) {
    return py->Call("Login", {{"uid", uid}, {"username", name}, {"reloader", path}});
  };
  // Another user's SID, another account name, the reserved names.
  EXPECT_EQ(login("S-1-22-1-1000", "nobody", mine)["code"], "PERMISSION_DENIED");
  EXPECT_EQ(login("S-1-5-18", "nobody", mine)["code"], "PERMISSION_DENIED");
  EXPECT_EQ(login(kNobodySID, "alice", mine)["code"], "PERMISSION_DENIED");
  EXPECT_EQ(login(kNobodySID, "root", mine)["code"], "PERMISSION_DENIED");
  EXPECT_EQ(login(kNobodySID, "*device*", mine)["code"], "PERMISSION_DENIED");

  // A socket of root's, and a symbolic link to the user's own socket.
  auto root_ln = localsocket::Listen(base::Background(), dir_ + "/root.sock",
                                     {localsocket::WithPublic(true)});
  ASSERT_TRUE(root_ln.ok());
  auto foreign = login(kNobodySID, "nobody", dir_ + "/root.sock");
  EXPECT_EQ(foreign["code"], "PERMISSION_DENIED") << foreign;
  // The link points to the very socket the user may log in with, and is refused all the same. What
  // counts is the path named in the request, not where it leads.
  fs::create_symlink(mine, dir_ + "/link.sock");
  auto link = login(kNobodySID, "nobody", dir_ + "/link.sock");
  EXPECT_EQ(link["code"], "PERMISSION_DENIED");
  EXPECT_EQ(link["details"], base::Sprintf("%q is not a reloader socket of the calling user",
                                           dir_ + "/link.sock"))
      << link;
  EXPECT_TRUE(agent_->Locked([&] { return agent_->reloaders.empty(); }));

  // Its own socket: the agent gets a client that reaches the reloader.
  auto ok = login(kNobodySID, "nobody", mine);
  ASSERT_EQ(ok["code"], "OK") << ok;
  ASSERT_EQ(agent_->Locked([&] { return agent_->reloaders.count("nobody"); }), 1u);
  ::corvane::ReloadResponse resp;
  ::corvane::RequestByEndpointID req;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  // The lock covers fetching the client and not the call through it: Locked returns the pointer
  // first and Reload runs afterwards, bounded by the 5 s context.
  auto st = agent_->Locked([&] { return agent_->reloaders["nobody"]; })->Reload(ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  cancel();

  // Logout: not another user's name; its own.
  auto admin = Client();
  auto root_reloader = dir_ + "/root.sock";
  // Nothing accepts connections on this socket, it merely listens. Login succeeds nonetheless, so
  // it does not wait for an answer from the reloader.
  EXPECT_EQ(admin->Call("Login", {{"uid", "S-1-5-18"}, {"username", "root"},
                                  {"reloader", root_reloader}})["code"],
            "OK");
  EXPECT_EQ(py->Call("Logout", {{"username", "root"}})["code"], "PERMISSION_DENIED");
  EXPECT_EQ(py->Call("Logout", {{"username", "*device*"}})["code"], "PERMISSION_DENIED");
  // Logging out a name that has no login is no error, so a logout can be repeated. The reserved
  // names above are refused before that.
  EXPECT_EQ(py->Call("Logout", {{"username", "never-logged-in"}})["code"], "OK");
  EXPECT_EQ(py->Call("Logout", {{"username", "nobody"}})["code"], "OK");
  EXPECT_EQ(agent_->Locked([&] { return agent_->reloaders.count("nobody"); }), 0u);
  EXPECT_EQ(agent_->Locked([&] { return agent_->reloaders.count("root"); }), 1u);
  (*root_ln)->Close();
}

// Login looks at the reloader path with the caller's rights and answers
// every path it cannot use alike: a user learns nothing of files it could
// not see itself.
TEST_F(IPCTest, LoginRefusesEveryPathItCannotUseWithOneText) {
  service_->SetAgent(agent_);
  auto py = Client(kNobody);
  // A folder owned by the given user, so that a server running as that user can create its socket
  // there.
  auto own_folder = [&](const std::string& name, uid_t uid) {
    const std::string d = dir_ + "/" + name;
    fs::create_directory(d);
    EXPECT_EQ(::chown(d.c_str(), uid, uid), 0);
    return d;
  };
  const std::string mine = own_folder("nobody", kNobody) + "/reloader.sock";
  UserReloader reloader(*stubs_, mine, kNobody);
  ASSERT_TRUE(reloader.ready());
  const std::string daemons = own_folder("daemon", 1) + "/reloader.sock";
  UserReloader daemon(*stubs_, daemons, 1);
  ASSERT_TRUE(daemon.ready());
  // Root's own folder, closed to others, with the user's very socket in it
  // (a hard link): the agent could reach it, the user cannot.
  const std::string closed = dir_ + "/closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms(0700));
  // A hard link is the same socket with the same owner under another name. The closed folder on
  // the way is thus the only difference from the path that is accepted at the end.
  ASSERT_EQ(::link(mine.c_str(), (closed + "/reloader.sock").c_str()), 0);
  std::ofstream(closed + "/file") << "x";
  std::ofstream(dir_ + "/file") << "x";
  auto root_ln = localsocket::Listen(base::Background(), dir_ + "/root.sock",
                                     {localsocket::WithPublic(true)});
  ASSERT_TRUE(root_ln.ok());

  // The paths fail for different reasons: behind a closed folder, missing, a plain file, a socket
  // of root's, a socket of another user's with a live server, and a name of 200 bytes, more than
  // the 108 a UNIX socket address holds on Linux. The answers must not differ by reason.
  for (const std::string& path :
       {closed + "/reloader.sock", closed + "/file", closed + "/missing", dir_ + "/missing",
        dir_ + "/file", dir_ + "/root.sock", daemons, std::string(200, 'x')}) {
    auto got = py->Call("Login", {{"uid", kNobodySID}, {"username", "nobody"}, {"reloader", path}});
    EXPECT_EQ(got["code"], "PERMISSION_DENIED") << path << ": " << got.dump();
    EXPECT_EQ(got["details"], base::Sprintf("%q is not a reloader socket of the calling user", path))
        << path;
  }
  EXPECT_TRUE(agent_->Locked([&] { return agent_->reloaders.empty(); }));
  // The counter-check: the same user, name and server pass with the right path, so the refusals
  // above came from the paths.
  auto ok = py->Call("Login", {{"uid", kNobodySID}, {"username", "nobody"}, {"reloader", mine}});
  EXPECT_EQ(ok["code"], "OK") << ok.dump();
  (*root_ln)->Close();
}

TEST_F(IPCTest, AReplacedOrLoggedOutReloaderIsClosed) {
  service_->SetAgent(agent_);
  // A bare socket that records when its peers hang up.
  const std::string path = dir_ + "/bare.sock";
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field is copied and the structure starts zeroed, so the path ends in a
  // zero however long it is.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ln, 8), 0);
  std::atomic<int> accepted{0}, hung_up{0};
  std::vector<std::thread> peers;
  // Three connections are awaited: those of the two accepted logins and of the first refused one.
  // The thread then ends by itself, so a missing login would leave the join at the end waiting. It
  // alone adds to peers, which the test reads after joining it.
  std::thread acceptor([&] {
    for (int i = 0; i < 3; ++i) {
      int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted++;
      peers.emplace_back([&, fd] {
        char buf[4096];
        // The read returns 0 when the other side closes, which is how this end notices that the
        // agent has let go of a client.
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        hung_up++;
        ::close(fd);
      });
    }
  });
  auto py = Client();
  auto login = [&] {
    return py->Call("Login", {{"uid", "S-1-5-18"}, {"username", "root"}, {"reloader", path}});
  };
  // Waits at most 300 times 10 ms, three seconds, and returns the count it then sees. One hang-up
  // too many therefore fails the comparison just as one too few does.
  auto hung_up_reaches = [&](int n) {
    for (int i = 0; i < 300 && hung_up < n; ++i) std::this_thread::sleep_for(10ms);
    return hung_up.load();
  };
  ASSERT_EQ(login()["code"], "OK");
  ASSERT_EQ(login()["code"], "OK");  // replaces the first
  EXPECT_EQ(hung_up_reaches(1), 1);
  ASSERT_EQ(py->Call("Logout", {{"username", "root"}})["code"], "OK");
  EXPECT_EQ(hung_up_reaches(2), 2);

  // A refused admission closes the new client and names the cause.
  agent_->Locked([&] { agent_->add_reloader_error = base::Wrap(agent::ErrAgentNotReady, "admission"); });
  // The cause under the wrapping is known, so it decides the code and its text is passed on as it
  // stands. The unknown error further down becomes INTERNAL and gets a prefix.
  auto refused = login();
  EXPECT_EQ(refused["code"], "FAILED_PRECONDITION") << refused;
  EXPECT_EQ(refused["details"], "admission: agent is not yet ready to initialize endpoints");
  EXPECT_EQ(hung_up_reaches(3), 3);
  agent_->Locked([&] { agent_->add_reloader_error = base::New("registry full"); });
  auto other = login();
  EXPECT_EQ(other["code"], "INTERNAL");
  EXPECT_EQ(other["details"], "failed adding reloader: registry full");
  acceptor.join();
  for (auto& t : peers) t.join();
  ::close(ln);
  EXPECT_EQ(accepted.load(), 3);
}

// The agent's passes behind Login and RenewEndpoint may wait for the
// reconcile gate and on the CA: each ends with its call, at the caller's
// deadline, when the caller cancels it (as a client that goes away does),
// and when the server stops.
TEST_F(IPCTest, ThePassesOfLoginAndRenewEndpointEndWithTheirCall) {
  service_->SetAgent(agent_);
  // From here on the fake agent's passes do not finish by themselves; they wait until their
  // context ends and note its error in pass_ended.
  agent_->passes_wait = true;
  auto reloader = localsocket::Listen(base::Background(), dir_ + "/root.sock",
                                      {localsocket::WithPublic(true)});
  ASSERT_TRUE(reloader.ok());
  // A C++ client is used because the test needs to cancel a call from another thread through its
  // ClientContext.
  auto stub = ::corvane::AgentIPC::NewStub(
      grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials()));
  ::corvane::LocalUserLoginRequest login;
  login.set_uid("S-1-5-18");
  login.set_username("root");
  login.set_reloader(dir_ + "/root.sock");
  ::corvane::RenewEndpointRequest renew;
  renew.set_endpoint_id("e-hw");
  auto call = [&](const std::string& method, grpc::ClientContext* cc) {
    if (method == "Login") {
      ::corvane::LocalUserLoginResponse resp;
      return stub->Login(cc, login, &resp);
    }
    ::corvane::RenewEndpointResponse resp;
    return stub->RenewEndpoint(cc, renew, &resp);
  };
  // A case without an end function is ended by its deadline. The set holds the context errors the
  // agent's pass may have seen, since the status the client gets does not show that the pass
  // itself stopped.
  struct Case {
    std::string name;
    std::function<void(grpc::ClientContext&)> end;  // once the pass waits
    std::set<std::string> ended;
  } cases[] = {
      // gRPC also cancels a call whose deadline passed, and either may come
      // first.
      {"the caller's deadline", nullptr, {"context deadline exceeded", "context canceled"}},
      {"the caller cancels", [](grpc::ClientContext& cc) { cc.TryCancel(); }, {"context canceled"}},
      {"the server stops", [this](grpc::ClientContext&) { cancel_(); }, {"context canceled"}},
  };
  for (const auto& c : cases) {
    // The server stops once, for the last method.
    for (const std::string method : {"RenewEndpoint", "Login"}) {
      // This case comes last and Login is the last method, because nothing can be called once the
      // server has stopped.
      if (c.name == "the server stops" && method != "Login") continue;
      SCOPED_TRACE(method + ", " + c.name);
      // A new event for each round, since one that is already set would let the next round cancel
      // its call before the pass had begun.
      base::Event entered;
      agent_->Locked([&] {
        agent_->pass_entered = entered;
        agent_->pass_ended.clear();
      });
      grpc::ClientContext cc;
      // One second if the deadline is to end the call, otherwise thirty. The whole round must take
      // less than ten, so a pass that ignored the cancelling could not succeed by running into its
      // deadline.
      cc.set_deadline(std::chrono::system_clock::now() + (c.end ? 30s : 1s));
      // The call is ended after the pass has begun to wait, not before. An earlier cancel might
      // stop the call on its way in and would say nothing about the pass.
      std::thread ender([&] {
        if (entered.WaitFor(10s) && c.end) c.end(cc);
      });
      const auto start = std::chrono::steady_clock::now();
      auto status = call(method, &cc);
      ender.join();
      EXPECT_FALSE(status.ok());
      EXPECT_TRUE(entered.IsSet()) << status.error_message();
      std::string ended;
      // The client has its status as soon as the call is cancelled, perhaps before the server's
      // pass has noticed. The note is awaited for up to 500 times 10 ms, five seconds.
      for (int i = 0; i < 500 && ended.empty(); ++i) {
        ended = agent_->Locked([&] { return agent_->pass_ended; });
        if (ended.empty()) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(c.ended.contains(ended)) << ended;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
  }
  (*reloader)->Close();
}

// A user's logins issue certificates: a few, then ResourceExhausted; and a
// user's Login and Logout run one at a time. An administrator's are never
// held back.
TEST_F(IPCTest, AUsersLoginsHaveABudgetAndRunOneAtATime) {
  service_->SetAgent(agent_);
  std::string mine;
  auto reloader = NobodysReloader(*stubs_, dir_, &mine);
  ASSERT_TRUE(reloader);
  const json login = {{"uid", kNobodySID}, {"username", "nobody"}, {"reloader", mine}};

  // A login whose pass waits: the user's next Login and Logout are refused
  // while it runs. Both clients are started first, and the waiting call
  // outlasts the two refusals however slowly a loaded machine makes them.
  agent_->passes_wait = true;
  base::Event entered;
  agent_->Locked([&] { agent_->pass_entered = entered; });
  auto waiting = Client(kNobody);
  auto nobody = Client(kNobody);
  json first;
  // The call blocks until its 8 s deadline, so it runs on its own thread while the test makes the
  // two calls that must be refused.
  std::thread t([&] { first = waiting->Call("Login", login, json::array(), 8); });
  // The result is kept and checked with EXPECT, and the loop below is left if it is false. An
  // ASSERT would return with the thread still running, which ends the process.
  const bool in = entered.WaitFor(20s);
  EXPECT_TRUE(in);
  for (const char* m : {"Login", "Logout"}) {
    if (!in) break;
    auto got = nobody->Call(m, m == std::string("Login") ? login : json({{"username", "nobody"}}));
    EXPECT_EQ(got["code"], "RESOURCE_EXHAUSTED") << m << ": " << got;
    EXPECT_EQ(got["details"], "a login or logout of this user is running; try again later");
  }
  t.join();
  EXPECT_EQ(first["code"], "DEADLINE_EXCEEDED") << first;
  agent_->passes_wait = false;
  // The caller's deadline ends its call before the server has ended the
  // login's pass and let go of the user's turn: a Logout, which issues
  // nothing and spends no budget, tells when it has.
  for (int i = 0; i < 200; ++i) {
    if (nobody->Call("Logout", {{"username", "nobody"}})["code"] != "RESOURCE_EXHAUSTED") break;
    std::this_thread::sleep_for(100ms);
  }

  // Then a few more logins, however many are asked for.
  std::map<std::string, int> codes;
  // The logout after each login must succeed although the logins run out, which shows that it
  // draws nothing from their budget.
  for (int i = 0; i < 10; ++i) {
    auto got = nobody->Call("Login", login);
    codes[got["code"]]++;
    if (got["code"] != "OK") {
      EXPECT_EQ(got["details"], "too many logins; try again later") << got;
    }
    EXPECT_EQ(nobody->Call("Logout", {{"username", "nobody"}})["code"], "OK");
  }
  // Three at once, the waiting one among them, then one every 20 s: a slow
  // run may see one more.
  EXPECT_GE(codes["OK"], int(kLoginBurst) - 1);
  EXPECT_LE(codes["OK"], int(kLoginBurst));
  EXPECT_EQ(codes["OK"] + codes["RESOURCE_EXHAUSTED"], 10);

  // Ten logins in a row are far beyond a user's budget, so one refusal here would mean that root
  // is counted too.
  auto root = Client();
  auto root_ln = localsocket::Listen(base::Background(), dir_ + "/root.sock",
                                     {localsocket::WithPublic(true)});
  ASSERT_TRUE(root_ln.ok());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(root->Call("Login", {{"uid", "S-1-5-18"}, {"username", "root"},
                                   {"reloader", dir_ + "/root.sock"}})["code"],
              "OK");
    EXPECT_EQ(root->Call("Logout", {{"username", "root"}})["code"], "OK");
  }
  (*root_ln)->Close();
}

TEST_F(IPCTest, LoginAndLogoutAreRefusedWhenRuntimesComeFromSessions) {
  // No agent is set, the requests are empty and the caller is root. The refusal comes all the
  // same, so this setting is checked ahead of the arguments and the agent.
  service_->RegisterUsersFromSessions();
  auto py = Client();
  for (const char* m : {"Login", "Logout"}) {
    auto got = py->Call(m);
    EXPECT_EQ(got["code"], "UNIMPLEMENTED");
    EXPECT_EQ(got["details"],
              "user runtimes are registered by the agent from the users logged on to this machine");
  }
}

TEST_F(IPCTest, AFloodOfWaitingCallsIsBoundedAndPingStillAnswers) {
  service_->SetAgent(agent_);
  auto channel = grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials());
  auto stub = corvane::NewAgentIPCClient(channel);
  // The contexts are kept outside the threads that use them, as the test cancels the calls through
  // them. They must outlive the calls, so they are declared before the threads and cleared by
  // neither.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> waiters;
  std::atomic<int> exhausted{0}, cancelled{0};
  // Four more than the limit on long calls in the whole server, so exactly four must be refused.
  // The caller is this process itself, which shows that the total holds for an administrator too.
  for (int i = 0; i < kMaxLongCalls + 4; ++i) {
    auto cc = std::make_unique<grpc::ClientContext>();
    cc->set_deadline(std::chrono::system_clock::now() + 20s);
    auto* raw = cc.get();
    // The pointer was taken before the move and stays good: moving a unique_ptr, or growing the
    // vector, does not move the context it owns.
    contexts.push_back(std::move(cc));
    waiters.emplace_back([&, raw] {
      ::corvane::WaitRequest req;
      req.set_endpoint_id("e-mine");
      ::corvane::WaitResponse resp;
      auto st = stub->Wait(raw, req, &resp);
      if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) exhausted++;
      if (st.error_code() == grpc::StatusCode::CANCELLED) cancelled++;
    });
  }
  for (int i = 0; i < 500 && exhausted < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exhausted.load(), 4);
  grpc::ClientContext ping_cc;
  ping_cc.set_deadline(std::chrono::system_clock::now() + 5s);
  ::corvane::PingResponse pong;
  // All places for long calls are taken at this point, so an answer within the 5 s means that
  // short calls do not need one.
  EXPECT_TRUE(stub->Ping(&ping_cc, ::corvane::PingRequest(), &pong).ok());
  for (auto& cc : contexts) cc->TryCancel();
  for (auto& t : waiters) t.join();
  // Together with the four refusals this accounts for each call: those that were let in stayed
  // open until they were cancelled here.
  EXPECT_EQ(cancelled.load(), kMaxLongCalls);
}


// Each ordinary user has a share of long calls of its own, and other users'
// calls never refuse root's: four users (nobody, daemon, bin and a test
// account) fill their shares, and root still waits, streams and relays.
TEST_F(IPCTest, EveryUserHasItsOwnShareOfWaitingCalls) {
  service_->SetAgent(agent_);
  // An account made for this test, as a fourth ordinary user beside the three with fixed uids.
  platform::testing::TestUser account;
  std::vector<std::unique_ptr<PyClient>> users;
  // One wait more than the share. Exactly one refusal per user shows that the share is full and
  // that the users before it took nothing away.
  json wait = {{"waits", kMaxLongCallsPerUser + 1}, {"req", {{"endpoint_id", "e-mine"}}},
               {"timeout", 30}};
  // The clients stay in the vector, so their waits are still open when the next user and finally
  // root make theirs.
  for (uid_t uid : {kNobody, uid_t(1), uid_t(2), account.uid()}) {
    users.push_back(Client(uid));
    auto got = users.back()->Do(wait);
    EXPECT_EQ(got["ended"], json({{"RESOURCE_EXHAUSTED", 1}})) << uid << ": " << got.dump();
  }

  auto root = Client();
  // Running into the 1 s deadline is the good outcome: the call was let in and waited, where a
  // full server would have refused it at once.
  auto got = root->Call("Wait", {{"endpoint_id", "e-mine"}}, json::array(), 1);
  EXPECT_EQ(got["code"], "DEADLINE_EXCEEDED") << got.dump();
  got = root->Do({{"m", "StreamEvents"}, {"count", 1}, {"timeout", 1}});
  EXPECT_NE(got["code"], "RESOURCE_EXHAUSTED") << got.dump();
  // The first frame carries data and no open, which the relay refuses as a bad argument. That
  // answer shows the call got past the limit on long calls.
  got = root->Do({{"m", "ProxyMCP"}, {"frames", {{{"data", "{}\n"}}}}, {"timeout", 5}});
  EXPECT_EQ(got["code"], "INVALID_ARGUMENT") << got.dump();
}

// GUI messages are taken at a bounded rate from each user, and their call
// records stay below info level.
TEST_F(IPCTest, GUILogMessagesAreRateLimitedPerUser) {
  auto nobody = Client(kNobody);
  auto root = Client();
  int ok = 0, exhausted = 0;
  std::vector<int> refused;
  for (int i = 0; i < int(kGUILogBurst) + 20; ++i) {
    auto got = nobody->Call("ReportGUILog", {{"message", "flood " + std::to_string(i)}});
    if (got["code"] == "OK") ok++;
    if (got["code"] == "RESOURCE_EXHAUSTED") {
      exhausted++;
      refused.push_back(i);
    }
  }
  // The burst is the least that must pass. Up to four more may, because the bucket refills while
  // the loop runs; the total check after it rules out a third kind of answer.
  EXPECT_GE(ok, int(kGUILogBurst));
  EXPECT_LE(ok, int(kGUILogBurst) + 4);
  EXPECT_EQ(ok + exhausted, int(kGUILogBurst) + 20);
  EXPECT_EQ(root->Call("ReportGUILog", {{"message", "mine"}})["code"], "OK");
  EXPECT_EQ(root->Call("GetDefaultPath")["code"], "OK");
  auto logged = log_->String();
  EXPECT_NE(logged.find("message=mine"), std::string::npos);
  // A slow run refills the bucket between calls, so the refused ones need
  // not be the last: none of them is logged, whichever they are.
  ASSERT_FALSE(refused.empty());
  for (int i : refused)
    EXPECT_EQ(logged.find("message=\"flood " + std::to_string(i) + "\""), std::string::npos) << i;
  // GetDefaultPath above did leave such a record, so the missing ReportGUILog below is due to its
  // lower level and not to call records being off.
  EXPECT_NE(logged.find("rpc finished"), std::string::npos);
  EXPECT_EQ(logged.find("method=ReportGUILog"), std::string::npos) << logged;
}

// A user's log streams are long calls of its share: a flood of them is
// refused without a thread or a descriptor for each, and root still
// streams and calls.
TEST_F(IPCTest, AUsersLogStreamsAreBoundedByItsShare) {
  service_->SetAgent(agent_);
  auto entries = [](const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  };
  auto root = Client();
  // The call opens root's connection, so that its descriptor and the threads it brings are part of
  // the counts taken next.
  ASSERT_EQ(root->Call("Ping")["code"], "OK");
  const size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  // gRPC's own pool grows under a burst and shrinks later: a bounded few,
  // where a thread per stream would be thousands.
  constexpr size_t kRuntimeThreads = 32;
  auto nobody = Client(kNobody);
  constexpr int kStreams = 3000, kConnections = 10;
  auto got = nobody->Do(
      {{"logs", kStreams}, {"channels", kConnections}, {"settle", kMaxLongCallsPerUser}});
  // With a share of 16 this means 3000 - 16 = 2984 refusals. The client waits until just the share
  // is still open before it reports.
  EXPECT_EQ(got["ended"], json({{"RESOURCE_EXHAUSTED", kStreams - kMaxLongCallsPerUser}}))
      << got.dump();
  EXPECT_EQ(got["open"], kMaxLongCallsPerUser);
  EXPECT_LE(entries("/proc/self/task"), threads + kMaxLongCallsPerUser + kRuntimeThreads);
  EXPECT_LE(entries("/proc/self/fd"), fds + kConnections + 16);

  // Written straight to the store, so root's stream has at least one record to send and its first
  // message proves that it works beside the flood.
  slog::Logger(logs_).Info("a record for root");
  got = root->Do({{"logs", 1}, {"first", 1}, {"wait", 0.5}});
  EXPECT_EQ(got["open"], 1) << got.dump();
  EXPECT_EQ(got["messages"].size(), 1u) << got.dump();
  EXPECT_EQ(root->Call("GetAgentStatus")["code"], "OK");

  // Their threads end with them.
  nobody->Do({{"drop_logs", true}});
  root->Do({{"drop_logs", true}});
  auto streams_ended = [&] {
    return entries("/proc/self/task") <= threads + kRuntimeThreads;
  };
  for (int i = 0; i < 500 && !streams_ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(streams_ended()) << entries("/proc/self/task") << " threads, " << threads
                               << " before";
  // The share is free again, once the server has seen each dropped stream
  // end (on a loaded machine that comes after the client's drop): until
  // then a new stream is refused, after it one opens.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    got = nobody->Do({{"logs", 1}, {"wait", 0.2}});
    nobody->Do({{"drop_logs", true}});
    if (got["open"] == 1) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(got["open"], 1) << got.dump();
}

// A log stream sends the records the store holds, then the live ones,
// within the request's levels (a level between two wire levels goes as the
// lower one); a request without levels gets INFO alone.
TEST_F(IPCTest, ALogStreamSendsHeldThenLiveRecordsWithinItsLevels) {
  // This logger writes to the store directly. The server's own call records go to the same store,
  // so the streams carry them as well and the test has to sort them out.
  slog::Logger app(logs_);
  app.Debug("held debug", "k", 1);
  app.Info("held info", "k", 2);
  app.Error("held error");
  app.Log(base::Background(), slog::Level(2), "held info plus two");
  // The first case takes four levels and the second none. Without bounds the debug and error
  // records are left out, and so is the live warning, which is why live2 expects its info record.
  struct Case {
    std::string live;  // the marker of this stream's live records
    json bounds;
    std::vector<std::string> want;
  } cases[] = {
      {"live1",
       {{"min_level", "DEBUG"}, {"max_level", "ERROR"}},
       {"DEBUG held debug k", "INFO held info k", "ERROR held error ", "INFO held info plus two ",
        "WARN live1 warn w"}},
      {"live2", json::object(), {"INFO held info k", "INFO held info plus two ", "INFO live2 info "}},
  };
  auto root = Client();
  for (const auto& c : cases) {
    // The client reads until a message with this round's marker arrives. For live1 that is the
    // warning, which is written first; for live2 the warning is filtered out and the info record
    // ends it.
    json cmd = {{"logs", 1}, {"first", 1000}, {"wait", 0.2}, {"until", c.live}, {"levels", true}};
    cmd.update(c.bounds);
    json got;
    std::atomic<bool> done{false};
    // The reader blocks until a live record comes, so it runs beside the loop that writes them.
    // done is atomic because both threads use it; got is read after the join.
    std::thread reader([&] {
      got = root->Do(cmd);
      done = true;
    });
    // Live records until the client has read one.
    for (int i = 0; i < 1000 && !done; ++i) {
      app.Warn(c.live + " warn", "w", true);
      app.Info(c.live + " info");
      std::this_thread::sleep_for(10ms);
    }
    reader.join();
    std::vector<std::string> ours;
    for (const auto& m : got["messages"]) {
      std::string text = m.get<std::string>();
      // The level is the word before the first space. Records of the server's calls, and live ones
      // left in the store by the earlier round, start with neither text and are dropped here.
      size_t sp = text.find(' ');
      std::string_view message = std::string_view(text).substr(sp + 1);
      if (message.starts_with("held") || message.starts_with(c.live)) ours.push_back(text);
    }
    EXPECT_EQ(ours, c.want) << got.dump();
    root->Do({{"drop_logs", true}});
  }
}

// An open log stream ends with the server: it never holds the stop.
TEST_F(IPCTest, AnOpenLogStreamEndsWithTheServer) {
  auto root = Client();
  auto got = root->Do({{"logs", 1}, {"wait", 0.5}});
  ASSERT_EQ(got["open"], 1) << got.dump();
  auto start = std::chrono::steady_clock::now();
  // The test stops the server itself to measure how long it takes. TearDown later finds the thread
  // already joined and skips that step.
  cancel_();
  serve_.join();
  // A stream that held the server back would use up the whole time allowed for a graceful stop, so
  // staying below it shows that the stream was ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, grpcware::kGracefulStopTimeout);
}

// A refused flood of GUI messages leaves no record per call: the store
// keeps what it held, and the refusals make one record.
TEST_F(IPCTest, ARefusedGUILogFloodLeavesTheStoresRecords) {
  slog::Logger(logs_).Info("the agent's own record");
  auto nobody = Client(kNobody);
  // 1200 calls against a store of 1000 records: if each call left one, the agent's own record
  // would be pushed out.
  auto got = nobody->Do(
      {{"repeat", 1200},
       {"calls", {{{"m", "ReportGUILog"}, {"req", {{"message", "flood"}}}, {"only_code", true}}}}});
  EXPECT_GT(got["calls"][0]["codes"]["RESOURCE_EXHAUSTED"].get<int>(), 1000) << got.dump();
  // Closing the store first lets the stream below end after the held records, with no live ones to
  // wait for.
  logs_->Close();
  int own = 0, summaries = 0;
  logs_->RPCStream(base::Background(), {memslog::MinLevel(slog::LevelDebug.value())})(
      [&](const memslog::RPCRecord& r) {
        // Each comparison adds 0 or 1, so the two sums count the records with that text. Returning
        // true asks for the next record.
        own += r->message() == "the agent's own record";
        summaries += r->message() == "GUI log messages refused";
        return true;
      });
  EXPECT_EQ(own, 1);
  EXPECT_EQ(summaries, 1);
}

// A user other than the administrators renews within a budget; an
// administrator's renewals are never held back.
TEST_F(IPCTest, AUsersRenewalsHaveABudgetAndAnAdministratorsDoNot) {
  service_->SetAgent(agent_);
  auto nobody = Client(kNobody);
  auto root = Client();
  // Both users renew the same endpoint in turn, so a budget kept per endpoint and not per user
  // would show as refusals of root.
  std::map<std::string, int> users, admins;
  for (int i = 0; i < 10; ++i) {
    auto got = nobody->Call("RenewEndpoint", {{"endpoint_id", "e-mine"}});
    users[got["code"]]++;
    if (got["code"] != "OK") {
      EXPECT_EQ(got["details"], "too many renewals; try again later") << got.dump();
    }
    admins[root->Call("RenewEndpoint", {{"endpoint_id", "e-mine"}})["code"]]++;
  }
  EXPECT_EQ(admins, (std::map<std::string, int>{{"OK", 10}}));
  // Three at once, then one every 20 s: a slow run may see a fourth.
  EXPECT_GE(users["OK"], int(kRenewBurst));
  EXPECT_LE(users["OK"], int(kRenewBurst) + 1);
  EXPECT_EQ(users["OK"] + users["RESOURCE_EXHAUSTED"], 10);
  std::lock_guard lock(agent_->mu);
  // Root's ten and the user's accepted ones: a refused renewal never got as far as the agent.
  EXPECT_EQ(agent_->renewed.size(), size_t(10 + users["OK"]));
}

// A method that throws answers Internal, its text logged, and the server
// goes on: on the queue's thread and on the workers' alike.
TEST_F(IPCTest, AThrowingHandlerAnswersInternalAndTheServerGoesOn) {
  service_->SetAgent(agent_);
  auto root = Client();
  struct Case {
    const char* method;
    json req;
  };
  for (const auto& c : {Case{"GetAgentStatus", json::object()},
                        Case{"RenewEndpoint", {{"endpoint_id", "e-mine"}}}}) {
    agent_->SetThrow(std::string("exploded in ") + c.method);
    auto got = root->Call(c.method, c.req);
    EXPECT_EQ(got["code"], "INTERNAL") << c.method << ": " << got.dump();
    // The caller gets a bare "Internal". The text of the exception may hold details of the server
    // and is found in the log instead.
    EXPECT_EQ(got["details"], "Internal") << c.method;
    auto logged = log_->String();
    // The second search starts at this position, so the exception's text must stand in or after
    // the panic's record and not somewhere before it.
    auto at = logged.find("rpc triggered a panic");
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_NE(logged.find(std::string("exploded in ") + c.method, at), std::string::npos)
        << logged;
    agent_->SetThrow("");
    EXPECT_EQ(root->Call(c.method, c.req)["code"], "OK") << c.method;
  }
  EXPECT_EQ(root->Call("Ping")["code"], "OK");
}

// An ordinary user's connections beyond its bound are closed at once; the
// agent's own are not bounded.
TEST_F(IPCTest, AUsersConnectionsAreBounded) {
  service_->SetAgent(agent_);
  auto nobody = Client(kNobody);
  // Exactly the 20 beyond the bound are closed. The same flood as root below is greeted whole, so
  // the number is tied to the user and not to the server.
  auto got = nobody->Do({{"flood", kMaxConnsPerUser + 20}});
  EXPECT_EQ(got, json({{"closed", 20}, {"greeted", kMaxConnsPerUser}})) << got.dump();
  auto root = Client();
  got = root->Do({{"flood", kMaxConnsPerUser + 20}});
  EXPECT_EQ(got, json({{"closed", 0}, {"greeted", kMaxConnsPerUser + 20}})) << got.dump();
  EXPECT_EQ(root->Call("Ping")["code"], "OK");
  // Closed connections make room again.
  nobody->Do({{"drop", true}});
  // The server needs a moment to see the dropped connections close before it counts them out.
  std::this_thread::sleep_for(500ms);
  got = nobody->Do({{"flood", 4}});
  EXPECT_EQ(got, json({{"closed", 0}, {"greeted", 4}})) << got.dump();
}

// Running out of file descriptors on accept holds the server back until
// descriptors are free again; it never ends serving.
TEST_F(IPCTest, RunningOutOfDescriptorsDoesNotEndTheServer) {
  service_->SetAgent(agent_);
  auto nobody = Client(kNobody);
  // Both clients are started and root is connected before the limit drops, because starting a
  // child and its pipes needs descriptors itself.
  auto root = Client();
  EXPECT_EQ(root->Call("Ping")["code"], "OK");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit low = saved;
  // Sixteen spare descriptors against a flood of 64 connections, each of which costs the server
  // one. The limit is that of this process, where the server runs; the Python clients that are
  // already running keep theirs.
  low.rlim_cur = open + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto got = nobody->Do({{"flood", 64}});
  EXPECT_LT(got["greeted"].get<int>(), 64) << got.dump();
  // The connections go away before the limit is put back, which gives the server free descriptors
  // again.
  nobody->Do({{"drop", true}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The 20 s leave room for the pause the server makes between its attempts to accept.
  got = root->Call("Ping", json::object(), json::array(), 20);
  EXPECT_EQ(got["code"], "OK") << got.dump();
  EXPECT_NE(log_->String().find("accept failed; retrying"), std::string::npos);
  EXPECT_EQ(log_->String().find("stopped serving"), std::string::npos);
}

// The MCP relay against a gateway double over TLS that requires the
// endpoint's client certificate.
class MCPTest : public IPCTest {
 protected:
  void SetUp() override {
    // The base comes first because it makes the agent whose certificates and keys are replaced
    // below.
    IPCTest::SetUp();
    // e-mine presents the client certificate of the caller's session: the
    // machine's "mine client", nobody's runtime "nobody client". Its
    // configuration names the gateway and upstream that its users may reach.
    auto ca_der = ReadFile(*pki_ + "/ca.der");
    auto ca = x509::ParseCertificate(
        std::span(reinterpret_cast<const uint8_t*>(ca_der.data()), ca_der.size()));
    ASSERT_TRUE(ca.ok());
    // Loads one identity: the certificate with the CA behind it as its chain, and the private key
    // that belongs to it. The two must come from the same name, or the client's side of the TLS
    // handshake would fail.
    auto identity = [&](const std::string& name, agent::X509Certificate* cert,
                        std::shared_ptr<keys::Signer>* signer) {
      auto der = ReadFile(*pki_ + "/" + name + ".der");
      auto leaf = x509::ParseCertificate(
          std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
      ASSERT_TRUE(leaf.ok());
      *cert = {std::make_shared<x509::Certificate>(*leaf), {std::make_shared<x509::Certificate>(*ca)}};
      BIO* bio = BIO_new_file((*pki_ + "/" + name + ".key").c_str(), "r");
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      ASSERT_NE(key, nullptr);
      *signer = keys::PrivateKey::FromEVP(key);
      EVP_PKEY_free(key);
    };
    // These take the place of the unrelated keys from Populate, which match no certificate. One
    // endpoint now has two identities, and the common name the gateway records tells which was
    // used.
    identity("cli", &agent_->certificates["e-mine"], &agent_->signers["e-mine"]);
    identity("user", &agent_->session_certificates["nobody"]["e-mine"],
             &agent_->session_signers["nobody"]["e-mine"]);
  }

  // Starts the double in the mode and names its address in e-mine's MCP
  // proxy integration.
  void StartGateway(const std::string& mode) {
    gateway_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", (std::string(KLEV_SOURCE_DIR) + "/src/internal/ipcsrv/testdata/mcp_gateway.py"),
        *pki_ + "/srv.crt", *pki_ + "/srv.key", *pki_ + "/ca.crt", mode});
    auto line = gateway_->ReadLine();
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    // The line is "ready ", the port and a line break, so 6 + 1 = 7 characters are not the port:
    // "ready 8443\n" has 11, and the 4 from position 6 are 8443.
    address_ = "127.0.0.1:" + line.substr(6, line.size() - 7);
    // The configuration is copied, changed and swapped in whole. The service may already hold the
    // old one through its shared pointer, and that must not change under it.
    auto cfg = std::make_shared<::corvane::Configuration>(*agent_->config);
    for (auto& e : *cfg->mutable_endpoints()) {
      if (e.id() != "e-mine") continue;
      auto* hi = e.add_host_integrations();
      hi->set_type(::corvane::HostIntegration::MCP_PROXY);
      hi->mutable_mcp_proxy()->set_upstream("docs");
      hi->mutable_mcp_proxy()->set_remote_address(address_);
      hi->mutable_mcp_proxy()->set_mcp_url(kUpstream);
    }
    std::lock_guard lock(agent_->mu);
    agent_->config = cfg;
  }
  // What the double saw.
  json GatewayRecords() {
    // The end of its input tells the double to print its records as one line and finish. It can
    // therefore be asked once per StartGateway.
    gateway_->CloseInput();
    // Parsing without exceptions turns a broken line into a discarded value, which fails the
    // callers' check for an array and does not throw out of the test.
    auto got = json::parse(gateway_->ReadLine(), nullptr, false);
    gateway_->Wait();
    return got;
  }
  // The opening frame, which must come first in a ProxyMCP call. The upstream is passed to the
  // gateway as a name; nothing here connects to it.
  json Open(const std::string& gateway, const std::string& endpoint = "e-mine") {
    return {{"open", {{"upstream", kUpstream}, {"gateway_url", gateway}, {"endpoint_id", endpoint}}}};
  }

  static constexpr const char* kUpstream = "https://upstream.example/mcp";
  std::unique_ptr<Child> gateway_;
  std::string address_;
};

// The two requests have an id and are answered under it. The notification between them has none
// and gets no answer, which is why three messages do not simply mean three replies.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kToolCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search"}})";

TEST_F(MCPTest, ASessionReachesTheGatewayWithTheEndpointsCertificate) {
  service_->SetAgent(agent_);
  StartGateway("normal");
  auto py = Client();
  // The first message split over two frames, the next two in one frame.
  auto got = py->Do({{"m", "ProxyMCP"},
                     {"frames",
                      {Open(address_),
                       {{"data", kInitialize.substr(0, 20)}},
                       {{"data", kInitialize.substr(20) + "\n"}, {"pause", 0.5}},
                       {{"data", kInitialized + "\n" + kToolCall + "\r\n"}}}},
                     {"hold", 2.0},
                     {"timeout", 15}});
  ASSERT_EQ(got["code"], "OK") << got;
  std::vector<json> answers;
  for (const auto& d : got["data"]) {
    auto text = d.get<std::string>();
    ASSERT_EQ(text.back(), '\n') << "each frame is one message and its newline";
    answers.push_back(json::parse(text));
  }
  // Three messages come back: the answer to initialize, the answer to the tool call and a
  // notification from the gateway. The last two may arrive in either order, so they are compared
  // as a set.
  ASSERT_EQ(answers.size(), 3u) << got;
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-03-26");
  std::set<std::string> rest;
  for (size_t i = 1; i < answers.size(); ++i)
    rest.insert(answers[i].contains("method") ? answers[i]["method"].get<std::string>()
                                              : answers[i]["result"]["echo"].get<std::string>());
  EXPECT_EQ(rest, (std::set<std::string>{"notifications/message", "tools/call"}));

  auto records = GatewayRecords();
  ASSERT_TRUE(records.is_array()) << records;
  std::vector<std::string> seen;
  for (const auto& r : records) {
    std::string what = r["method"].get<std::string>();
    // A POST is labelled with the method inside its body, such as "POST initialize", so the order
    // and number of the requests can be checked by these labels.
    if (r["method"] == "POST") what += " " + json::parse(r["body"].get<std::string>())["method"].get<std::string>();
    seen.push_back(what);
    EXPECT_EQ(r["upstream"], kUpstream) << what;
    EXPECT_EQ(r["cn"], "mine client") << what;
    EXPECT_EQ(r["path"], "/mcp");
    // The session id and the protocol version come from the answer to initialize, so that first
    // request cannot carry them and each later one must.
    if (what != "POST initialize") {
      EXPECT_EQ(r["session"], "sess-1") << what;
      EXPECT_EQ(r["version"], "2025-03-26") << what;
    }
  }
  // The least there can be: three POSTs, one GET for the gateway's own messages and the DELETE
  // that ends the session.
  ASSERT_GE(seen.size(), 5u) << records;
  // The order is fixed for the first two only. The tool call and the GET may overtake each other
  // and are counted instead, and the DELETE must be last.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
            (std::vector<std::string>{"POST initialize", "POST notifications/initialized"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST tools/call"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET"), 1);
  EXPECT_EQ(seen.back(), "DELETE");
  EXPECT_NE(log_->String().find("mcp tool call logger=ipcsrv tool=search"), std::string::npos)
      << log_->String();
}

TEST_F(MCPTest, AConsentRefusalEndsTheCallWithTheConsentAddress) {
  service_->SetAgent(agent_);
  // The double answers initialize in both modes and refuses the tool call. Only a refusal that
  // carries a consent address becomes FAILED_PRECONDITION with that address in the text; a plain
  // one stays a general error that names the status 403.
  for (const char* mode : {"consent", "forbid"}) {
    StartGateway(mode);
    auto py = Client();
    auto got = py->Do({{"m", "ProxyMCP"},
                       {"frames",
                        {Open(address_), {{"data", kInitialize + "\n"}, {"pause", 0.3}},
                         {{"data", kToolCall + "\n"}}}},
                       {"hold", 3.0},
                       {"timeout", 15}});
    if (std::string(mode) == "consent") {
      EXPECT_EQ(got["code"], "FAILED_PRECONDITION") << got;
      EXPECT_EQ(got["details"],
                "consent required: open https://consent.example/grant?u=1 to authorize this "
                "upstream");
    } else {
      EXPECT_EQ(got["code"], "UNKNOWN") << got;
      EXPECT_NE(got["details"].get<std::string>().find("403"), std::string::npos) << got;
    }
    EXPECT_EQ(got["data"].size(), 1u) << "the initialize answer came through: " << got;
    // The records are not looked at; the call ends this double before the next round starts
    // another.
    GatewayRecords();
  }
}

TEST_F(MCPTest, OpeningChecksComeInOrder) {
  auto py = Client();
  // The frames as a list of their own: a braced list of one json would
  // be that json itself under some compilers.
  auto proxy = [&](std::vector<json> frames) {
    return py->Do({{"m", "ProxyMCP"}, {"frames", frames}, {"timeout", 10}});
  };
  // No agent is set yet. The kind of the first frame is checked before that, as this answer shows,
  // while a proper opening frame gets "agent is not ready".
  auto first = proxy({{{"data", kInitialize + "\n"}}});
  EXPECT_EQ(first["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(first["details"], "first ProxyMCP frame must set open");
  EXPECT_EQ(proxy({Open("g")})["details"], "agent is not ready");
  service_->SetAgent(agent_);
  struct Row {
    json open;
    std::string code, details;
  };
  // Each row gets one step further than the one before: the three fields in their order, then the
  // endpoint's existence, then its certificate. The gateway's address is never contacted, so a
  // name that does not resolve will do.
  const Row rows[] = {
      {{{"open", json::object()}}, "INVALID_ARGUMENT", "open.upstream is required"},
      {{{"open", {{"upstream", "u"}}}}, "INVALID_ARGUMENT", "open.endpoint_id is required"},
      {{{"open", {{"upstream", "u"}, {"endpoint_id", "e"}}}},
       "INVALID_ARGUMENT",
       "open.gateway_url is required"},
      {Open("gw.example", "nope"), "NOT_FOUND", "no endpoint with id \"nope\""},
      {Open("gw.example", "e-other"), "FAILED_PRECONDITION",
       "endpoint \"e-other\" has no usable certificate"},
  };
  for (const auto& r : rows) {
    auto got = proxy({r.open});
    EXPECT_EQ(got["code"], r.code) << r.open;
    EXPECT_EQ(got["details"], r.details) << r.open;
  }
}

TEST_F(MCPTest, AnUnprivilegedCallerReachesOnlyTheConfiguredGateway) {
  service_->SetAgent(agent_);
  StartGateway("normal");
  auto py = Client(kNobody);
  auto foreign = py->Do({{"m", "ProxyMCP"}, {"frames", {Open("127.0.0.1:1")}}, {"timeout", 10}});
  EXPECT_EQ(foreign["code"], "PERMISSION_DENIED") << foreign;
  json other_upstream = Open(address_);
  // The gateway is the configured one and just the upstream differs, so each half of the pair is
  // shown to be checked by itself.
  other_upstream["open"]["upstream"] = "https://elsewhere.example/mcp";
  EXPECT_EQ(py->Do({{"m", "ProxyMCP"}, {"frames", {other_upstream}}})["code"],
            "PERMISSION_DENIED");
  // Without a certificate of its own session the machine's is not
  // presented for it.
  agent::X509Certificate own;
  {
    std::lock_guard lock(agent_->mu);
    // Takes the session's certificate out and leaves an empty one in its place. The machine still
    // has its own for the same endpoint, and the call below must fail and not fall back on it.
    own = std::exchange(agent_->session_certificates["nobody"]["e-mine"], {});
  }
  auto none = py->Do({{"m", "ProxyMCP"}, {"frames", {Open(address_)}}, {"timeout", 10}});
  EXPECT_EQ(none["code"], "FAILED_PRECONDITION") << none;
  EXPECT_EQ(none["details"], "endpoint \"e-mine\" has no usable certificate") << none;
  {
    std::lock_guard lock(agent_->mu);
    agent_->session_certificates["nobody"]["e-mine"] = own;
  }
  // The configured pair works, the gateway given in another spelling.
  auto ok = py->Do({{"m", "ProxyMCP"},
                    {"frames", {Open("https://" + address_ + "/"), {{"data", kInitialize + "\n"}}}},
                    {"hold", 1.0},
                    {"timeout", 15}});
  EXPECT_EQ(ok["code"], "OK") << ok;
  EXPECT_EQ(ok["data"].size(), 1u) << ok;
  // With its own session's certificate, not the machine's.
  auto records = GatewayRecords();
  // An empty list would let the loop below pass without comparing anything, so it is ruled out
  // first.
  ASSERT_TRUE(records.is_array() && !records.empty()) << records;
  for (const auto& r : records) EXPECT_EQ(r["cn"], "nobody client") << r;
}

TEST_F(MCPTest, TrailingDataAfterAMessageEndsTheSession) {
  service_->SetAgent(agent_);
  StartGateway("normal");
  auto py = Client();
  auto got = py->Do({{"m", "ProxyMCP"},
                     {"frames", {Open(address_), {{"data", kInitialized + " junk\n"}}}},
                     {"hold", 1.0},
                     {"timeout", 15}});
  // The valid notification in front of the junk does not save the session: the rest of the line is
  // part of the check of that message.
  EXPECT_EQ(got["code"], "UNKNOWN");
  EXPECT_EQ(got["details"], "invalid trailing data at the end of stream");
  GatewayRecords();
}

TEST(GatewayMCPURL, SchemeAndPathDefaults) {
  // A missing scheme becomes https and a missing or bare "/" path becomes /mcp. A scheme, port or
  // path that is given stays, so plain http is kept too.
  const std::pair<std::string, std::string> cases[] = {
      {"gw.example.com", "https://gw.example.com/mcp"},
      {"gw.example.com:8443", "https://gw.example.com:8443/mcp"},
      {"https://gw.example.com/", "https://gw.example.com/mcp"},
      {"http://gw.example.com/custom/path", "http://gw.example.com/custom/path"},
  };
  for (const auto& [in, want] : cases) {
    auto got = mcp::GatewayMCPURL(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_EQ(mcp::GatewayMCPURL("").error().Message(), "gateway remote address is empty");
  // The port is not a number. The error quotes the address as it was given, which the check
  // compares up to the cause that follows.
  auto bad = mcp::GatewayMCPURL("https://gw.example.com:port/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("invalid gateway address \"https://gw.example.com:port/\": ", 0), 0u)
      << bad.error().Message();
}

TEST(StreamDecoder, MessagesSpanAndShareFrames) {
  mcp::StreamDecoder d;
  // The quote is escaped, so the string is still open and the braces after it are text. A decoder
  // that counted them would take the message as finished here.
  d.Feed(R"({"a":"x\"}{)");
  // An unfinished message is no error: the result is good but empty, and more input may complete
  // it.
  EXPECT_FALSE(d.Next()->has_value());
  // The first quote closes the string left open above. The same frame then holds two more
  // messages, one ended by a carriage return and line feed, and neither ending is part of the
  // text.
  d.Feed("\"}\n[1,2]\r\n{\"b\":{}}\n");
  std::vector<std::string> got;
  while (true) {
    auto m = d.Next();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    if (!m->has_value()) break;
    got.push_back((*m)->text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":"x\"}{"})", "[1,2]", R"({"b":{}})"}));
  EXPECT_FALSE(d.Pending());

  struct Bad {
    std::string input, error;
  };
  // The second row shows that two messages need a line break between them. In the third the depth
  // is refused while the brackets are still open, so endless nesting is not stored until it ends.
  // Each row gets a new decoder, so one failure does not touch the next.
  const Bad bad[] = {
      {R"({"a":1} {"b":2})", "invalid trailing data at the end of stream"},
      {R"({"a":1}{"b":2})", "invalid trailing data at the end of stream"},
      {std::string(mcp::kMaxDepth + 1, '['), "MCP message nested too deeply"},
      {"{\"a\":tru}\n", "invalid JSON in MCP message"},
      {"42\n", "an MCP message must be a JSON object or array"},
  };
  for (const auto& b : bad) {
    mcp::StreamDecoder e;
    e.Feed(b.input);
    auto m = e.Next();
    ASSERT_FALSE(m.ok()) << b.input;
    EXPECT_EQ(m.error().Message(), b.error) << b.input;
  }
}

TEST(SSEParser, EventsAcrossChunks) {
  // The first chunk breaks off inside a data line. Nothing may come out until the blank line that
  // ends the event.
  mcp::SSEParser p;
  auto a = p.Feed("event: message\nid: 3\ndata: {\"x\":");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->empty());
  // Either kind of line ending closes an event. The block with the comment alone yields none, and
  // the two data lines of the last event are joined by a line break, which leaves two events in
  // all.
  auto b = p.Feed("1}\r\n\r\n: comment\n\ndata: a\ndata: b\n\n");
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].data, "{\"x\":1}");
  EXPECT_EQ((*b)[0].event, "message");
  EXPECT_EQ((*b)[1].data, "a\nb");
  // The second event has no id, so the one of the first is still the last seen.
  EXPECT_EQ(p.LastEventID(), "3");
}

// The workers' pool: a user's queued calls are taken in turn with the
// others', and administrators' first; users hold a bounded number of
// threads in all and each, the rest kept for administrators.
TEST(Workers, UsersAreServedInTurnAndAdministratorsKeepTheirShare) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  std::map<uid_t, int> runningOf, mostOf;
  int most = 0;
  // Makes a task that counts itself in, waits for the gate and counts itself out. The uid is
  // copied because the parameter is gone by the time the task runs; the shared counters are taken
  // by reference and changed under the mutex.
  auto gate = [&](uid_t uid) {
    return [&, uid] {
      std::unique_lock lock(mu);
      ++running;
      most = std::max(most, running);
      mostOf[uid] = std::max(mostOf[uid], ++runningOf[uid]);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      --runningOf[uid];
    };
  };
  {
    // Three users may hold two threads each, which would make six, but 6 - 2 = 4 are open to
    // users. So four tasks run and the rest are queued, and both limits are at work at once.
    queue::Workers workers({.pool = 6, .admin_share = 2, .per_uid = 2});
    for (int i = 0; i < 20; ++i) workers.Post(65534, false, gate(65534));
    for (int i = 0; i < 20; ++i) workers.Post(1, false, gate(1));
    for (int i = 0; i < 20; ++i) workers.Post(2, false, gate(2));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 4; }));
    }
    // Every user waits on its calls; an administrator's still runs.
    base::Event ran;
    // The four user tasks are still blocked at the gate, so this can run only on one of the two
    // threads kept for administrators.
    workers.Post(0, true, [&] { ran.Set(); });
    EXPECT_TRUE(ran.WaitFor(5s));
    {
      std::lock_guard lock(mu);
      // The gate opens before Stop, since tasks that wait on it could not finish while the workers
      // are being stopped.
      open = true;
      cv.notify_all();
    }
    workers.Stop();
  }
  EXPECT_EQ(most, 4);
  for (uid_t uid : {65534u, 1u, 2u}) EXPECT_LE(mostOf[uid], 2) << uid;

  // One thread: a user's hundred calls queued first delay another's by one.
  std::vector<uid_t> order;
  {
    // With a single thread the tasks run one by one, so the order they are noted in is the order
    // the pool chose.
    queue::Workers workers({.pool = 1, .admin_share = 0, .per_uid = 1});
    base::Event first;
    // Holds the only thread until everything is queued. Without it the first user's calls would
    // run as they are posted and the order would say nothing about taking turns.
    workers.Post(65534, false, [&] { (void)first.WaitFor(10s); });
    for (int i = 0; i < 100; ++i)
      workers.Post(65534, false, [&] {
        std::lock_guard lock(mu);
        order.push_back(65534);
      });
    workers.Post(1, false, [&] {
      std::lock_guard lock(mu);
      order.push_back(1);
    });
    first.Set();
    // Stop lets the queued calls run first: the 100 + 1 entries checked below are there when it
    // returns.
    workers.Stop();
  }
  ASSERT_EQ(order.size(), 101u);
  // The other user's call was posted after the hundred, yet at most one of them may run before it.
  // In a plain queue it would be at position 100.
  EXPECT_LE(std::find(order.begin(), order.end(), uid_t(1)) - order.begin(), 1);
}

TEST(SIDOf, RootIsLocalSystem) {
  // Root has the SID of Windows' LocalSystem account, not one built from uid 0, and the tests log
  // root in under it. Other uids are put behind the common prefix.
  EXPECT_EQ(SIDOf(0), "S-1-5-18");
  EXPECT_EQ(SIDOf(1000), "S-1-22-1-1000");
}

}  // namespace
}  // namespace klev::ipcsrv
