// The mcp command against the agent's real IPC server (its MCP relay
// included) over a local socket, with the Python MCP gateway double behind
// it speaking Streamable HTTP over mutual TLS.
// The agent headers first: they name ::corvane types from inside klev.
#include "internal/ipcsrv/ipcsrv_testing.h"
#include "internal/cli/internal/command/mcp/mcp.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/x509/x509.h"
#include "pkg/ipc/ipc.h"
#include "memslog/memslog.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "internal/testenv/paths.h"

namespace klev::mcpcmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ipcsrv::testing::Child;
using ipcsrv::testing::FakeAgent;
using ipcsrv::testing::FakeBroadcaster;
using namespace std::chrono_literals;

// Configuration gives this as the MCP URL of the "docs" proxy on the second endpoint, so resolving
// that key has to return it and "tools list" has to print it.
constexpr const char* kUpstream = "https://upstream.example/mcp";

// A file that can't be opened reads as an empty string; a missing key or certificate shows up only
// where its content is parsed.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test PKI is made once and shared by the whole suite, while each test gets its own directory,
// socket, agent service and serving thread. The gateway is not started by SetUp: a test that needs
// one calls StartGateway, which also points the agent's configuration at it. Commands and calls
// then reach the service through socket_, and the service reaches the gateway with the "e-mcp"
// certificate and key.
class MCPCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/klev-mcpcmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    pki_ = new std::string(tmpl);
    const std::string script =
        "set -e; cd " + *pki_ +
        "; ec='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'"
        "; openssl req -x509 $ec -keyout ca.key -out ca.crt -subj '/CN=Test CA' -days 2 2>/dev/null"
        "; openssl req $ec -keyout srv.key -out srv.csr -subj '/CN=gateway' 2>/dev/null"
        "; printf 'subjectAltName=IP:127.0.0.1,DNS:localhost' > srv.ext"
        "; openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt "
        "-days 2 -extfile srv.ext 2>/dev/null"
        "; openssl req $ec -keyout cli.key -out cli.csr -subj '/CN=device' 2>/dev/null"
        "; openssl x509 -req -in cli.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out cli.crt "
        "-days 2 2>/dev/null"
        "; openssl x509 -in cli.crt -outform DER -out cli.der"
        "; openssl x509 -in ca.crt -outform DER -out ca.der";
    Child pki({"/bin/sh", "-c", script});
    pki.CloseInput();
    pki.ReadAll();
    ASSERT_EQ(pki.Wait(), 0) << "making the test PKI failed";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*pki_);
    delete pki_;
  }

  // The order matters: the service first listens on the socket, then the fake agent is filled with
  // configuration, certificates and signer, and only then is it handed over with SetAgent. No
  // request can therefore meet a half-filled agent.
  void SetUp() override {
    char tmpl[] = "/tmp/klev-mcpcmd-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/ipc.sock";
    ipcsrv::Dependencies deps;
    deps.default_path = [] { return std::string("/srv/endpoints"); };
    deps.host_info = [] { return base::Result<ipcsrv::HostInfo>(ipcsrv::HostInfo{}); };
    deps.certificate_info = [](const ::corvane::Endpoint& e) { return e.certificate_info(); };
    auto roots = std::make_shared<tlsutil::CertPool>();
    // The gateway presents srv.crt, which this CA signed. No system root would vouch for it, so
    // the pool has to be given to the service.
    roots->AppendCertsFromPEM(ReadFile(*pki_ + "/ca.crt"));
    deps.mcp_root_cas = roots;
    deps.quit = [] { return base::Error(); };
    service_ = ipcsrv::Service::New("urn:test:device", slog::Logger(slog::NewTextHandler(
                                                           std::make_shared<slog::BufferWriter>(), {})),
                                    std::make_shared<FakeBroadcaster>(),
                                    memslog::New({memslog::WithMaxRecords(100)}), deps);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The thread takes its own copy of the context, since the local one is gone when SetUp returns
    // while Serve still runs.
    serve_ = std::thread([this, c = ctx] { (void)service_->Serve(c, socket_); });
    // Serve creates the socket on the other thread, so its file may not exist yet. The loop gives
    // it up to 500 × 10 ms, about 5 seconds; a client that came earlier would be told that the
    // agent is not running.
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket_));
    agent_ = std::make_shared<FakeAgent>();
    agent_->config = Configuration("127.0.0.1:1");
    auto der = ReadFile(*pki_ + "/cli.der");
    auto leaf = x509::ParseCertificate(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
    ASSERT_TRUE(leaf.ok());
    auto ca_der = ReadFile(*pki_ + "/ca.der");
    auto ca = x509::ParseCertificate(std::span(reinterpret_cast<const uint8_t*>(ca_der.data()), ca_der.size()));
    ASSERT_TRUE(ca.ok());
    // The map key is the endpoint's id from Configuration, and the signer below is stored under
    // the same id. Both must stay in step with it, and with each other: cli.key is the key that
    // cli.crt was made for. The other two endpoints have neither.
    agent_->certificates["e-mcp"] = {std::make_shared<x509::Certificate>(*leaf),
                                     {std::make_shared<x509::Certificate>(*ca)}};
    BIO* bio = BIO_new_file((*pki_ + "/cli.key").c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    agent_->signers["e-mcp"] = keys::PrivateKey::FromEVP(key);
    EVP_PKEY_free(key);
    service_->SetAgent(agent_);
  }
  // The context must be cancelled before the join, because Serve runs until then and the join
  // would wait for it. The directory goes last, when the service no longer uses the socket in it.
  // A gateway that the test has already stopped is null here and is skipped.
  void TearDown() override {
    if (gateway_) StopGateway();
    cancel_();
    if (serve_.joinable()) serve_.join();
    fs::remove_all(dir_);
  }

  // The first endpoint has a proxy integration of another type naming the
  // same upstream; the MCP proxy is on the second. The third's name is the
  // id of the MCP proxy's endpoint.
  static config::ConfigurationPtr Configuration(const std::string& gateway) {
    auto cfg = std::make_shared<::corvane::Configuration>();
    auto* first = cfg->add_endpoints();
    first->set_id("e-first");
    first->set_name("first");
    auto* other = first->add_host_integrations();
    // This entry comes first and names "docs" too, but its type is PROXY. A lookup that compared
    // only the upstream key would pick it and return the wrong.example URL with endpoint
    // "e-first".
    other->set_type(::corvane::HostIntegration::PROXY);
    other->mutable_mcp_proxy()->set_upstream("docs");
    other->mutable_mcp_proxy()->set_remote_address("127.0.0.1:9");
    other->mutable_mcp_proxy()->set_mcp_url("https://wrong.example/mcp");
    auto* ep = cfg->add_endpoints();
    ep->set_id("e-mcp");
    ep->set_name("mcp-ep");
    auto* hi = ep->add_host_integrations();
    hi->set_type(::corvane::HostIntegration::MCP_PROXY);
    hi->mutable_mcp_proxy()->set_upstream("docs");
    hi->mutable_mcp_proxy()->set_remote_address(gateway);
    hi->mutable_mcp_proxy()->set_mcp_url(kUpstream);
    // The MCP URL is left unset on purpose of the "nourl" case: the key is found, yet ResolveOpen
    // has to refuse it with an error that differs from the one for an unknown key.
    auto* nourl = ep->add_host_integrations();
    nourl->set_type(::corvane::HostIntegration::MCP_PROXY);
    nourl->mutable_mcp_proxy()->set_upstream("nourl");
    nourl->mutable_mcp_proxy()->set_remote_address(gateway);
    auto* third = cfg->add_endpoints();
    third->set_id("e-third");
    third->set_name("e-mcp");
    return cfg;
  }

  // Starts the Python gateway in the given mode and returns once it has reported its port, so a
  // test can connect right away. A null server leaves out the description file and its argument.
  // Calling it again after StopGateway gives a new process and a new address.
  void StartGateway(const std::string& mode, const json& server = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (std::string(KLEV_SOURCE_DIR) + "/src/internal/ipcsrv/testdata/mcp_gateway.py"),
                                     *pki_ + "/srv.crt", *pki_ + "/srv.key", *pki_ + "/ca.crt", mode};
    if (!server.is_null()) {
      // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
      // and closed before the child process that reads it is started.
      std::ofstream(dir_ + "/server.json") << server.dump();
      argv.push_back(dir_ + "/server.json");
    }
    gateway_ = std::make_unique<Child>(argv);
    auto line = gateway_->ReadLine();
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    // The line keeps its newline, hence the 7: six characters of "ready " plus one at the end. For
    // "ready 8443\n", 11 characters long, substr(6, 4) gives "8443".
    address_ = "127.0.0.1:" + line.substr(6, line.size() - 7);
    // The service may read the agent's configuration on its own threads, so it is swapped under
    // the agent's lock, and only now that the port is known.
    std::lock_guard lock(agent_->mu);
    agent_->config = Configuration(address_);
  }
  // Ends the gateway's input, upon which it prints the requests it recorded as one line of JSON,
  // and reads that line before waiting for the exit. Parsing doesn't throw: output that isn't JSON
  // gives a discarded value, which is why callers check is_array first. The reset keeps TearDown
  // from stopping the same gateway twice.
  json StopGateway() {
    gateway_->CloseInput();
    auto got = json::parse(gateway_->ReadLine(), nullptr, false);
    gateway_->Wait();
    gateway_.reset();
    return got;
  }

  // A ProxyMCP call to the "docs" upstream with its open frame sent, over
  // a client of its own that the caller keeps; null on failure.
  std::shared_ptr<Call> OpenDocs(std::unique_ptr<corvane::AgentIPCClient>& client) {
    auto c = ipc::NewClient(socket_);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    client = std::move(*c);
    auto open = ResolveOpen(base::Background(), *client, "docs", "", "");
    EXPECT_TRUE(open.ok()) << open.error().Message();
    if (!open.ok()) return nullptr;
    auto call = Call::Open(base::Background(), *client, *open);
    EXPECT_TRUE(call.ok()) << call.error().Message();
    return call.ok() ? *call : nullptr;
  }

  struct Result {
    base::Error err;
    std::string out;
  };
  // Runs the command inside the test process, so a failure comes back as the error Execute
  // returned and not as an exit code. The socket flag is appended to every call, so the test cases
  // list only the flags they are about. What the command writes to its error stream is captured
  // but not returned.
  Result Run(std::vector<std::string> args) {
    auto cmd = New();
    std::ostringstream out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    args.push_back("--ipc");
    args.push_back(socket_);
    Result r;
    r.err = cmd->Execute(base::Background(), args);
    r.out = out.str();
    return r;
  }

  static std::string* pki_;
  std::string dir_, socket_, address_;
  std::shared_ptr<ipcsrv::Service> service_;
  std::shared_ptr<FakeAgent> agent_;
  std::function<void()> cancel_;
  std::thread serve_;
  std::unique_ptr<Child> gateway_;
};
std::string* MCPCommandTest::pki_;

// Rows that expect an error leave the last three fields empty. In the successful ones the endpoint
// is given as an id even when it was asked for by name: "first" has to come back as "e-first".
// "e-mcp" is the second endpoint's id and also the third's name, and must not resolve to
// "e-third".
TEST_F(MCPCommandTest, ResolveOpenFindsTheUpstreamAndTheEndpoint) {
  auto client = ipc::NewClient(socket_);
  ASSERT_TRUE(client.ok());
  struct Case {
    std::string name, upstream, gateway, endpoint;
    std::string want_err;  // empty: success
    std::string want_upstream, want_gateway, want_endpoint;
  } cases[] = {
      {"key on the second endpoint", "docs", "", "", "", kUpstream, "127.0.0.1:1", "e-mcp"},
      {"gateway override", "docs", "gw.example:443", "", "", kUpstream, "gw.example:443", "e-mcp"},
      {"unknown key", "nope", "", "", "no MCP proxy configured for upstream \"nope\""},
      {"proxy without URL", "nourl", "", "", "the MCP proxy for upstream \"nourl\" has no MCP URL configured"},
      {"key with endpoint", "docs", "", "e-mcp", "flags --endpoint, --upstream are incompatible"},
      {"url without endpoint", "https://u.example/mcp", "gw", "", "flag --endpoint is required"},
      {"url without gateway", "https://u.example/mcp", "", "e-mcp", "flag --gateway-url is required"},
      {"id before name", "https://u.example/mcp", "gw", "e-mcp", "", "https://u.example/mcp", "gw", "e-mcp"},
      {"by name", "https://u.example/mcp", "gw", "first", "", "https://u.example/mcp", "gw", "e-first"},
      {"no endpoint", "https://u.example/mcp", "gw", "ghost", "no endpoint with id or name \"ghost\""},
  };
  for (const auto& c : cases) {
    auto got = ResolveOpen(base::Background(), **client, c.upstream, c.gateway, c.endpoint);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->upstream(), c.want_upstream) << c.name;
    EXPECT_EQ(got->gateway_url(), c.want_gateway) << c.name;
    EXPECT_EQ(got->endpoint_id(), c.want_endpoint) << c.name;
  }

  // Making a client for a socket that doesn't exist succeeds; the failure appears only with the
  // first request, here the one for the configuration, whose prefix the message carries.
  auto down = ipc::NewClient(dir_ + "/nobody-here.sock");
  ASSERT_TRUE(down.ok());
  auto err = ResolveOpen(base::Background(), **down, "docs", "", "");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "retrieving the agent configuration: the agent is not running (no "
                                   "socket at " + dir_ + "/nobody-here.sock)")
      << err.error().Message();
}

TEST_F(MCPCommandTest, ToolsListPrintsTheServerAndItsTools) {
  StartGateway("normal", {{"serverInfo", {{"name", "docs-server"}, {"title", " Docs "}, {"version", "2.1"}}},
                          {"tools", {{{"name", "search"}}, {{"name", "fetch"}}}}});
  auto r = Run({"tools", "list", "--upstream", "docs"});
  ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.out;
  // The title is preferred to the name "docs-server". Its padding shows how the line is built: "
  // Docs ", a space and "2.1" are joined first and the ends trimmed afterwards, so the leading
  // space goes while two spaces remain before the version.
  EXPECT_EQ(r.out, std::string("→ opening an MCP session to ") + kUpstream + " via " + address_ +
                       " (device-cert mTLS via the agent daemon)…\n"
                       "✓ device certificate accepted; MCP session established through the gateway\n"
                       "  upstream server: Docs  2.1\n"
                       "  protocol version: 2025-03-26\n"
                       "✓ 2 tool(s) available from the upstream:\n"
                       "    • search\n"
                       "    • fetch\n");
  // The gateway must be stopped to obtain its records. Only POST bodies are taken, since in
  // Streamable HTTP those carry the client's messages; other methods have no JSON-RPC message to
  // parse.
  auto records = StopGateway();
  ASSERT_TRUE(records.is_array()) << records;
  std::vector<json> bodies;
  for (const auto& rec : records) {
    if (rec["method"] == "POST") bodies.push_back(json::parse(rec["body"].get<std::string>()));
  }
  // Guards the fixed indexes below: the handshake's two messages, the listing and the reply to the
  // server's ping make four.
  ASSERT_GE(bodies.size(), 4u) << records;
  EXPECT_EQ(bodies[0]["method"], "initialize");
  EXPECT_EQ(bodies[0]["params"]["clientInfo"]["name"], "klev-agent-mcp-tools-list");
  EXPECT_FALSE(bodies[0]["params"]["clientInfo"]["version"].get<std::string>().empty());
  EXPECT_EQ(bodies[1]["method"], "notifications/initialized");
  EXPECT_EQ(bodies[2]["method"], "tools/list");
  EXPECT_FALSE(bodies[2]["params"].contains("cursor"));
  // The server's ping inside the tools/list answer was answered.
  EXPECT_EQ(bodies[3], (json{{"jsonrpc", "2.0"}, {"id", "srv-ping-1"}, {"result", json::object()}})) << records;
  // The answer names no further page, so a second tools/list would mean that the paging loop
  // doesn't stop. The default in value() is needed because the ping reply has no method.
  int lists = 0;
  for (const auto& b : bodies) lists += b.value("method", "") == "tools/list";
  EXPECT_EQ(lists, 1) << "one page only";
}

// Without a title the name is printed, and an empty list is a success with a count of 0. Checking
// the end of the output also proves that no tool line follows the count.
TEST_F(MCPCommandTest, ToolsListWithoutTitleOrTools) {
  StartGateway("normal", {{"serverInfo", {{"name", "bare"}, {"version", "0.1"}}}, {"tools", json::array()}});
  auto r = Run({"tools", "list", "--upstream", "docs"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(r.out.find("\n  upstream server: bare 0.1\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("✓ 0 tool(s) available from the upstream:\n")) << r.out;
  StopGateway();

  // With neither title, name nor version the joined text trims to nothing, so the line ends right
  // after its label instead of the command failing.
  StartGateway("normal", {{"serverInfo", json::object()}, {"tools", json::array()}});
  r = Run({"tools", "list", "--upstream", "docs"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(r.out.find("\n  upstream server: \n"), std::string::npos) << r.out;
}

TEST_F(MCPCommandTest, ToolsListFailuresCarryTheirHints) {
  // Listing refused after the handshake: the "!" line, and success.
  StartGateway("consent");
  auto r = Run({"tools", "list", "--upstream", "docs"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(r.out.find("\n! session established, but listing tools failed: "), std::string::npos) << r.out;
  StopGateway();

  // Here the refusal already hits the handshake, so the command fails, unlike in the case above.
  // The error has three parts to keep: the step that failed, the upstream's own text with the
  // consent link, and the hint at the very end.
  StartGateway("consent-all");
  r = Run({"tools", "list", "--upstream", "docs"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("establishing MCP session: ", 0), 0u) << r.err.Message();
  EXPECT_NE(r.err.Message().find("consent required: open https://consent.example/grant?u=1"), std::string::npos)
      << r.err.Message();
  EXPECT_TRUE(r.err.Message().ends_with(
      "\n       hint: the device authenticated, but the token broker needs OAuth consent for this upstream; "
      "complete consent for this tenant/upstream and retry"))
      << r.err.Message();
  StopGateway();

  // The key fails to resolve before any session is opened. That is why no gateway needs to run
  // here and why not even the "opening" line is printed.
  r = Run({"tools", "list", "--upstream", "ghost"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "no MCP proxy configured for upstream \"ghost\"\n       hint: no MCP proxy is configured for this "
            "upstream; add an MCP proxy host integration for it in corvane and retry");
  EXPECT_EQ(r.out, "");

  StartGateway("silent");
  auto start = std::chrono::steady_clock::now();
  // The gateway accepts but never answers, so only the 2 second limit can end the command. The
  // lower bound shows that it really waited and didn't fail early for another reason; the upper
  // one leaves ample room for a slow machine.
  r = Run({"tools", "list", "--upstream", "docs", "--timeout", "2s"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().ends_with(
      "\n       hint: timed out. The gateway may be unreachable, or the device→gateway handshake stalled"))
      << r.err.Message();
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);
}

// A deadline ends the session from either side: the command's own timer,
// or gRPC's timer, which may fire a moment before it.
TEST(MCPTimedOutTest, EitherSideOfTheDeadline) {
  // One context has an hour left and can't expire during the test; the other has a nanosecond and
  // is waited for, so it has surely passed before any case looks at it.
  auto [running, stop] = base::WithTimeout(base::Background(), std::chrono::hours(1));
  auto [passed, stopPassed] = base::WithTimeout(base::Background(), std::chrono::nanoseconds(1));
  passed.Done().Wait();
  // The status is wrapped twice, as the command wraps it in use, so TimedOut has to search the
  // chain of causes and not just look at the outermost error.
  auto grpcDeadline = base::Errorf(
      "establishing MCP session: %w",
      base::Errorf("calling %q: %w", "initialize",
                   base::MakeError<command::RPCError>(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")));
  auto unavailable = base::MakeError<command::RPCError>(grpc::StatusCode::UNAVAILABLE, "down");
  struct Case {
    const char* name;
    base::Context ctx;
    base::Error err;
    bool want;
  } cases[] = {
      {"gRPC's timer first", running, grpcDeadline, true},
      {"the command's timer", passed, unavailable, true},
      {"another failure in time", running, unavailable, false},
      {"no deadline at all", base::Background(), base::New("consent required"), false},
  };
  // The unavailable error appears with both contexts: the passed deadline makes it a timeout, the
  // running one doesn't. So the context decides when the error itself says nothing about a
  // deadline.
  for (const auto& c : cases) {
    EXPECT_EQ(TimedOut(c.ctx, c.err), c.want) << c.name;
    if (c.want) {
      EXPECT_TRUE(ClassifySessionError(c.err, TimedOut(c.ctx, c.err)).Message().ends_with(
          "\n       hint: timed out. The gateway may be unreachable, or the device→gateway handshake stalled"))
          << c.name;
    }
  }
  stop();
  stopPassed();
}

// Answers are kept only for requests that wait: one for an id never sent,
// a late one after its request gave up and a repeat after it was taken
// are dropped, so nothing piles up over a long session.
TEST(MCPAnswersTest, KeepsOnlyAwaitedAnswers) {
  Answers a;
  EXPECT_FALSE(a.Deliver(7, {{"id", 7}}));
  a.Expect(1);
  a.Expect(2);
  // Nothing has arrived yet, so Take returns nothing, and the id stays awaited: the deliveries
  // that follow are still accepted.
  EXPECT_FALSE(a.Take(1));
  EXPECT_TRUE(a.Deliver(1, {{"id", 1}, {"result", 1}}));
  EXPECT_TRUE(a.Deliver(1, {{"id", 1}, {"result", 2}}));
  EXPECT_EQ(a.Kept(), 1u);
  auto got = a.Take(1);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["result"], 2);
  // Take ended the wait for id 1, so the same answer that was accepted before is now dropped.
  EXPECT_FALSE(a.Deliver(1, {{"id", 1}}));
  a.Forget(2);
  EXPECT_FALSE(a.Deliver(2, {{"id", 2}}));
  EXPECT_EQ(a.Kept(), 0u);
  EXPECT_EQ(a.Waiting(), 0u);

  // A server that floods answers to ids of its own keeps nothing.
  a.Expect(100);
  // Of the ids 0 to 9999 just 100 is awaited; the other 9,999 answers must leave no trace, which
  // the count of one confirms.
  for (int64_t id = 0; id < 10000; ++id) (void)a.Deliver(id, {{"id", id}});
  EXPECT_EQ(a.Kept(), 1u);
  EXPECT_EQ((*a.Take(100))["id"], 100);
  EXPECT_EQ(a.Kept(), 0u);
}

TEST(MCPFrameTest, Kinds) {
  struct Case {
    std::string line;
    Frame::Kind kind;
    int64_t id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", Frame::Kind::kAnswer, 3},
      {R"({"jsonrpc":"2.0","id":-9,"error":{"code":1}})", Frame::Kind::kAnswer, -9},
      {R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})", Frame::Kind::kRequest, 0},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", Frame::Kind::kIgnored, 0},
      {R"({"jsonrpc":"2.0","id":"text","result":{}})", Frame::Kind::kIgnored, 0},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", Frame::Kind::kIgnored, 0},
      {R"([1,2])", Frame::Kind::kIgnored, 0},
      {"not json", Frame::Kind::kIgnored, 0},
  };
  // A method together with an id makes a request, whatever the id's type. Without a method only an
  // integer id counts, negative ones included; "text" and 1.5 are ignored, as are arrays and lines
  // that aren't JSON. The id field is filled for answers alone and stays 0 otherwise, even for a
  // request.
  for (const auto& c : cases) {
    Frame f = ParseFrame(c.line);
    EXPECT_EQ(f.kind, c.kind) << c.line;
    EXPECT_EQ(f.id, c.id) << c.line;
  }
  // The reply must carry the request's id unchanged, here a string, or the server couldn't match
  // it to its ping.
  EXPECT_EQ(ReplyTo(ParseFrame(R"({"id":"p","method":"ping"})").message),
            (json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", json::object()}}));
  // -32601 is JSON-RPC's code for "Method not found", the reply to any request other than ping.
  EXPECT_EQ(ReplyTo(ParseFrame(R"({"id":4,"method":"sampling/createMessage"})").message)["error"]["code"], -32601);
}

TEST_F(MCPCommandTest, FlagRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"tools", "list"}, "flag --upstream is required"},
      {{"tools", "list", "--upstream", "https://u.example/mcp"},
       "the URL form of --upstream is only supported by \"mcp proxy\"; pass a configured upstream key"},
      {{"proxy"}, "flag --upstream is required"},
      {{"proxy", "--upstream", "https://u.example/mcp", "--gateway-url", "gw"}, "flag --endpoint is required"},
      {{"proxy", "--upstream", "https://u.example/mcp", "--endpoint", "e-mcp"}, "flag --gateway-url is required"},
      {{"proxy", "--upstream", "docs", "--endpoint", "e-mcp"}, "flags --endpoint, --upstream are incompatible"},
  };
  // The messages are compared whole, so these errors must come without a hint. No gateway is
  // started, since each combination has to be refused before a session is opened. "tools list"
  // turns down the URL form altogether, while "proxy" accepts it only together with both
  // --endpoint and --gateway-url.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    ASSERT_TRUE(r.err) << c.args[0];
    EXPECT_EQ(r.err.Message(), c.want);
  }
}

// The command is hidden from its parent's listing but must still describe itself when asked. The
// flags are expected as upstream, timeout, ipc, the reverse of alphabetical order, so a listing
// that sorted them would fail here.
TEST_F(MCPCommandTest, HelpListsProxyAndTools) {
  auto cmd = New();
  EXPECT_TRUE(cmd->hidden);
  std::string usage = cmd->UsageString();
  EXPECT_NE(usage.find("\n  proxy "), std::string::npos) << usage;
  EXPECT_NE(usage.find("\n  tools "), std::string::npos) << usage;
  auto* list = cmd->Find({"tools", "list"});
  ASSERT_NE(list, nullptr);
  std::string lusage = list->UsageString();
  EXPECT_LT(lusage.find("--upstream"), lusage.find("--timeout")) << lusage;
  EXPECT_LT(lusage.find("--timeout"), lusage.find("--ipc")) << lusage;
}

// The pump between pipes and a session: a large message crossing frames
// and the answers in order; the end of input ends it without error.
TEST_F(MCPCommandTest, PumpRelaysBothWaysAndEndsAtEndOfInput) {
  StartGateway("normal");
  std::unique_ptr<corvane::AgentIPCClient> client;
  auto call = OpenDocs(client);
  ASSERT_TRUE(call);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  base::Error result;
  std::atomic<bool> done{false};
  // Pump blocks until the session ends, so it needs its own thread while the test plays the
  // client. The thread holds its own reference to the call. result is a plain variable, written
  // before done is set and read only after the join.
  std::thread pump([&, c = call] {
    result = Pump(c, in[0], out[1]);
    done = true;
  });
  // Messages are framed by the newline, which dump() never emits inside one. The pipe is blocking,
  // so a message larger than its buffer makes write wait until the pump has read enough, and still
  // returns the full length.
  auto send = [&](const json& msg) {
    std::string line = msg.dump() + "\n";
    ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  std::string pending;
  // One read may bring part of a message or several at once, so the bytes collect in pending and
  // only the first full line is taken; the rest serves the next call. Polling for one second at a
  // time lets the 60 second limit be checked even when nothing arrives. At the limit or the end of
  // output the result is null.
  auto next = [&]() -> json {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (pending.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    auto nl = pending.find('\n');
    if (nl == std::string::npos) return nullptr;
    json msg = json::parse(pending.substr(0, nl), nullptr, false);
    pending.erase(0, nl + 1);
    return msg;
  };
  send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-03-26"}}}});
  EXPECT_EQ(next()["result"]["protocolVersion"], "2025-03-26");
  // 200 × 1024 is 204,800 bytes, more than a default Linux pipe holds, so the message can't pass
  // through the pump in a single read.
  std::string big(200 * 1024, 'x');
  send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "t"}, {"blob", big}}}});
  json answer;
  // The server may send notifications before the answer. They have no id, so up to two of them are
  // passed over.
  for (int i = 0; i < 3; i++) {
    answer = next();
    if (answer.contains("id")) break;
  }
  EXPECT_EQ(answer["id"], 2);
  EXPECT_EQ(answer["result"]["params"]["blob"].get<std::string>().size(), big.size());
  close(in[1]);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(done.load()) << "the end of input did not end the pump";
  // After the join the other thread's write to result is visible here. No error is expected,
  // because the end of input led to a clean end of the call.
  pump.join();
  EXPECT_FALSE(result) << result.Message();
  call->Cancel();
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

TEST_F(MCPCommandTest, PumpWithInputClosedAtOnceSendsOpenAndEnds) {
  StartGateway("normal");
  std::unique_ptr<corvane::AgentIPCClient> client;
  auto call = OpenDocs(client);
  ASSERT_TRUE(call);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // The write end is closed before the pump starts, so its first read already reports the end of
  // input and nothing is sent after the open frame. Pump can then run on the test's own thread, as
  // nobody has to feed it.
  close(in[1]);
  EXPECT_FALSE(Pump(call, in[0], out[1]));
  call->Cancel();
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

// Whichever direction ends first, the pump returns with neither direction
// left holding the call: the end of input while the session is open, and
// the call ending while input stays open.
TEST_F(MCPCommandTest, PumpLeavesNothingHoldingTheCall) {
  StartGateway("normal");
  for (bool end_of_input : {true, false}) {
    SCOPED_TRACE(end_of_input ? "end of input" : "call ended");
    // Watches the call without keeping it alive. Once every known owner has let go, it can still
    // be locked only if some thread of the pump kept a reference.
    std::weak_ptr<Call> weak;
    base::Error result;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    {
      auto client = ipc::NewClient(socket_);
      ASSERT_TRUE(client.ok());
      auto open = ResolveOpen(base::Background(), **client, "docs", "", "");
      ASSERT_TRUE(open.ok()) << open.error().Message();
      auto call = Call::Open(base::Background(), **client, *open);
      ASSERT_TRUE(call.ok()) << call.error().Message();
      // Moving the pointer out leaves the Result without a share in the call; c and the copy
      // captured by the ender thread are then the owners on the test's side.
      std::shared_ptr<Call> c = std::move(*call);
      weak = c;
      std::string line = json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                               {"params", {{"protocolVersion", "2025-03-26"}}}})
                             .dump() +
                         "\n";
      // Written before the pump runs, which works because this short line fits into the pipe's
      // buffer and doesn't block.
      ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
      // Polls for output without reading it, so in both rounds the session has answered before it
      // is ended. Then it either closes the input or cancels the call while the input stays open,
      // which makes the pump's other direction the one that is still blocked.
      std::thread ender([&, c] {
        pollfd p{out[0], POLLIN, 0};
        (void)poll(&p, 1, 60000);  // the answer is on its way
        if (end_of_input) {
          close(in[1]);
          // Marks the descriptor as closed, so the clean-up loop doesn't close a number that may
          // by then belong to something else.
          in[1] = -1;
        } else {
          c->Cancel();
        }
      });
      result = Pump(c, in[0], out[1]);
      // The ender's own reference is gone only when its thread has finished, so the join has to
      // come before the check of weak.
      ender.join();
      c.reset();
      // The client (and its channel) goes here, as at the end of the command.
    }
    // The two rounds differ in their result: the end of input is a clean finish, while a call
    // cancelled with its input still open has to return an error.
    EXPECT_TRUE(weak.expired()) << "a pump direction still holds the call";
    if (end_of_input) EXPECT_FALSE(result) << result.Message();
    else EXPECT_TRUE(result);
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
  }
}

// The binary's "mcp proxy" as the stdio server of a Python MCP client.
TEST_F(MCPCommandTest, BinaryProxyServesAPythonMCPClient) {
  StartGateway("normal");
  auto run = [&](const std::string& mode) {
    // What follows "--" is the command line the Python client starts as its server. The client
    // sums up the session in one line of JSON, with the proxy's exit code among its fields.
    Child py({"/usr/bin/python3", (std::string(KLEV_SOURCE_DIR) + "/src/internal/cli/internal/command/mcp/testdata/mcp_client.py"), mode,
              "--", KLEV_AGENT, "mcp", "proxy", "--upstream", "docs", "--ipc", socket_});
    py.CloseInput();
    return json::parse(py.ReadLine(), nullptr, false);
  };
  auto got = run("session");
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["code"], 0) << got;
  ASSERT_EQ(got["answers"].size(), 2u) << got;
  EXPECT_EQ(got["answers"][0]["result"]["protocolVersion"], "2025-03-26") << got;
  EXPECT_EQ(got["answers"][1]["result"]["echo"], "tools/list") << got;
  EXPECT_EQ(got["blob_back"], 200 * 1024) << "the large message crossed frames intact";

  // Input closed at once: the open frame goes out, and the command ends well.
  got = run("close");
  EXPECT_EQ(got["code"], 0) << got;
}

// What a client writes just before it closes its input still goes out, and
// the answers come back before the command ends: a request piped in, and a
// notification with no pause before the close.
TEST_F(MCPCommandTest, BinaryProxyDeliversWhatCameJustBeforeTheEndOfInput) {
  StartGateway("normal");
  const std::string request =
      json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
            {"params", {{"protocolVersion", "2025-03-26"}}}})
          .dump();
  const std::string notification =
      json({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 9}}}})
          .dump();
  auto run = [&](const std::string& lines) {
    // printf applies its format once per argument, so two quoted messages become two lines, and
    // its exit closes the pipe right after them. The status of a pipeline is that of its last
    // command, so rc is the proxy's and not printf's. Error output is merged in so that a failed
    // check shows it.
    Child c({"/bin/sh", "-c",
             "printf '%s\\n' " + lines + " | " + std::string(KLEV_AGENT) +
                 " mcp proxy --upstream docs --ipc " + socket_ + " 2>&1; echo rc=$?"});
    c.CloseInput();
    std::string out = c.ReadAll();
    c.Wait();
    return out;
  };
  // Single quotes keep the shell from touching the JSON. This holds because neither message
  // contains a single quote.
  auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  std::string out = run(quoted(request));
  // The answer has to be the first line of the output and the status the last, which shows that
  // the proxy waited for the answer before it ended.
  json answer = json::parse(out.substr(0, out.find('\n')), nullptr, false);
  EXPECT_EQ(answer["result"]["protocolVersion"], "2025-03-26") << out;
  EXPECT_TRUE(out.ends_with("rc=0\n")) << out;
  out = run(quoted(request) + " " + quoted(notification));
  EXPECT_TRUE(out.ends_with("rc=0\n")) << out;
  auto records = StopGateway();
  ASSERT_TRUE(records.is_array()) << records;
  int initializes = 0, notifications = 0;
  for (const auto& rec : records) {
    if (rec["method"] != "POST") continue;
    json body = json::parse(rec["body"].get<std::string>(), nullptr, false);
    if (body.value("method", "") == "initialize") ++initializes;
    if (body.value("method", "") == "notifications/cancelled") ++notifications;
  }
  // Both runs sent the request and only the second the notification, so the one gateway that
  // served both must have seen two and one. A message lost at the close of the input would lower a
  // count.
  EXPECT_EQ(initializes, 2) << records;
  EXPECT_EQ(notifications, 1) << records;
}

// A caller that is not an administrator may not aim the endpoint's
// certificate at a gateway its configuration does not name.
TEST_F(MCPCommandTest, BinaryProxyOfAnotherUserIsHeldToTheConfiguredGateway) {
  // Only root may switch to another user id with setpriv, so the test is skipped for anyone else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  StartGateway("normal");
  {
    // Gives the user "nobody" an enabled status for endpoints(1), which is "e-mcp", and a session
    // whose identifier ends in 65534, the user id that setpriv switches to. The caller thus has
    // the endpoint, and the refusal can only concern the gateway.
    std::lock_guard lock(agent_->mu);
    ::corvane::ManagedEndpointStatus st;
    st.set_is_enabled(true);
    *st.mutable_endpoint() = agent_->config->endpoints(1);
    agent_->statuses["nobody"] = {st};
    agent_->sessions = {{"nobody", "S-1-22-1-65534"}};
  }
  // mkdtemp creates the directory with mode 0700, so the other user couldn't even reach the socket
  // and the command would fail for the wrong reason.
  fs::permissions(dir_, fs::perms(0755));
  auto run = [&](const std::string& gateway) {
    Child c({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
             std::string(KLEV_AGENT) + " mcp proxy --upstream " + kUpstream + " --endpoint e-mcp --gateway-url " +
                 gateway + " --ipc " + socket_ + " 2>&1; echo rc=$?"});
    // Input stays open: only the agent's answer can end the command.
    std::string out = c.ReadAll();
    c.CloseInput();
    c.Wait();
    return out;
  };
  // Upstream URL and endpoint match the configured proxy; only the gateway differs from the
  // address StartGateway stored. The agent has to refuse the call with PermissionDenied, and the
  // command then ends with status 2 although its input is still open.
  std::string out = run("127.0.0.1:9");
  EXPECT_NE(out.find("PermissionDenied"), std::string::npos) << out;
  EXPECT_NE(out.find("endpoint \"e-mcp\" has no MCP proxy for this upstream and gateway"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("rc=2\n")) << out;
}

}  // namespace
}  // namespace klev::mcpcmd
