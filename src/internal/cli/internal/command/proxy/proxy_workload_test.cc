// The proxy command presenting a workload's credentials, looked up by id or
// name from the agent's IPC server over its local socket.
// The agent headers first: they name ::corvane types from inside klev.
#include "internal/ipcsrv/ipcsrv_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/cli/internal/command/proxy/proxy.h"
#include "internal/relaytunnel/relay_testing.h"
#include "memslog/memslog.h"

namespace klev::proxycmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own relay and an IPC service on a socket in a temporary directory. A fake
// agent behind the service holds three endpoints: one with files, one with a key URI and one
// without certificate information.
class ProxyWorkload : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<relaytesting::Relay>();
    ASSERT_TRUE(relay_->ready());
    char tmpl[] = "/tmp/proxy-workload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/ipc.sock";
    ipcsrv::Dependencies deps;
    deps.default_path = [] { return std::string("/srv/endpoints"); };
    deps.host_info = [] { return base::Result<ipcsrv::HostInfo>(ipcsrv::HostInfo{}); };
    // Returns the information set on the endpoint itself, so what the command receives is what
    // SetUp configured below.
    deps.certificate_info = [](const ::corvane::Endpoint& e) { return e.certificate_info(); };
    deps.quit = [] { return base::Error(); };
    service_ = ipcsrv::Service::New("urn:test:device", slog::Logger(), std::make_shared<ipcsrv::testing::FakeBroadcaster>(),
                                    memslog::New({memslog::WithMaxRecords(100)}), deps);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // Serve blocks, so it has a thread of its own; TearDown cancels its context and joins it.
    serve_ = std::thread([this, c = ctx] { (void)service_->Serve(c, socket_); });
    // Waits up to 5 seconds, 500 rounds of 10 ms, for the socket file, which the command needs in
    // order to connect.
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket_));
    auto agent = std::make_shared<ipcsrv::testing::FakeAgent>();
    auto cfg = std::make_shared<::corvane::Configuration>();
    auto* files = cfg->add_endpoints();
    files->set_id("w-files");
    files->set_name("web");
    // This endpoint is complete: certificate, key and root all exist, so it works without further
    // flags.
    files->mutable_certificate_info()->set_crt_file(relay_->Path("client.pem"));
    files->mutable_certificate_info()->set_key_file(relay_->Path("client.key"));
    files->mutable_certificate_info()->set_root_file(relay_->Path("ca.pem"));
    // The key URI is taken before the key file, which does not exist.
    auto* uri = cfg->add_endpoints();
    uri->set_id("w-uri");
    uri->set_name("api");
    uri->mutable_certificate_info()->set_crt_file(relay_->Path("client.pem"));
    uri->mutable_certificate_info()->set_key_uri("kms:backend=softkms;path=" + relay_->Path("client.key"));
    uri->mutable_certificate_info()->set_key_file(relay_->Path("missing.key"));
    // Missing on purpose: the endpoint works only when --root replaces this file, and a run
    // without --root must name it in the error.
    uri->mutable_certificate_info()->set_root_file(relay_->Path("missing-root.pem"));
    // Without certificate information, so the lookup succeeds but parseFlags refuses the endpoint.
    auto* bare = cfg->add_endpoints();
    bare->set_id("w-bare");
    bare->set_name("bare");
    agent->config = cfg;
    // The configuration is attached first, so the service never sees the agent without its
    // endpoints.
    service_->SetAgent(agent);
  }
  void TearDown() override {
    // Cancelling must come before the join, which would otherwise wait for Serve without end. The
    // directory is removed after that, once the socket is no longer served.
    cancel_();
    if (serve_.joinable()) serve_.join();
    fs::remove_all(dir_);
  }

  // A SOCKS5 service with the arguments, and one CONNECT through it: the
  // reply code (0 for success), or -1 when the command ended first (its
  // error in *err).
  int Tunnel(std::vector<std::string> args, base::Error* err = nullptr) {
    int port = relaytesting::FreePort();
    // --ipc points the command at this test's own socket.
    args.insert(args.end(), {"--relay", relay_->URL(), "--bind", "127.0.0.1:" + std::to_string(port), "--ipc", socket_});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error result;
    std::atomic<bool> done{false};
    std::thread t([&, ctx = ctx] {
      result = New()->Execute(ctx, args);
      done = true;
    });
    int code = -1;
    auto end = std::chrono::steady_clock::now() + 60s;
    // WaitPort can take up to a second per round, so the loop needs no sleep. It ends when the
    // port answers, the command ends or 60 seconds have passed.
    while (!done && std::chrono::steady_clock::now() < end) {
      if (relaytesting::WaitPort(port, 1s)) {
        code = Connect(port);
        break;
      }
    }
    cancel();
    t.join();
    // Copied after the join, when the command's thread can no longer write it. It is set on
    // success too, so callers judge by the returned code first.
    if (err != nullptr) *err = result;
    return code;
  }
  // Asks for one CONNECT and stops at the reply, without sending data through the tunnel. A
  // connection or read failure gives -1, which differs from the non-negative reply codes.
  int Connect(int port) {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    timeval tv{60, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The target is the port of the relay's own tinyproxy, so no separate echo server has to be
    // started.
    uint16_t target = static_cast<uint16_t>(relay_->tinyproxy_port());
    uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8),
                     static_cast<uint8_t>(target & 0xff)};
    send(fd.get(), req, sizeof req, 0);
    uint8_t reply[12];
    if (recv(fd.get(), reply, 12, MSG_WAITALL) != 12) return -1;
    // Two bytes of method reply come first, so index 3 is the CONNECT reply code; 0 means success.
    return reply[3];
  }

  std::unique_ptr<relaytesting::Relay> relay_;
  std::string dir_, socket_;
  std::shared_ptr<ipcsrv::Service> service_;
  std::function<void()> cancel_;
  std::thread serve_;
};

// Looks up the same endpoint by id and by name, then one whose key comes from its URI. That last
// run could not succeed with the key file, which does not exist.
TEST_F(ProxyWorkload, ByIdAndByNameWithItsFilesOrKeyURI) {
  base::Error err;
  EXPECT_EQ(Tunnel({"--workload-id", "w-files"}, &err), 0) << err.Message();
  EXPECT_EQ(Tunnel({"--workload-name", "web"}, &err), 0) << err.Message();
  // --root replaces the endpoint's missing root file.
  EXPECT_EQ(Tunnel({"--workload-name", "api", "--root", relay_->Path("ca.pem")}, &err), 0) << err.Message();
}

TEST_F(ProxyWorkload, Failures) {
  base::Error err;
  // parseFlags fails before the service listens, so the port never opens and the code stays -1.
  EXPECT_EQ(Tunnel({"--workload-id", "w-bare"}, &err), -1);
  EXPECT_EQ(err.Message(), "the endpoint \"w-bare\" has no certificate information");
  EXPECT_EQ(Tunnel({"--workload-name", "ghost"}, &err), -1);
  EXPECT_NE(err.Message().find("endpoint name \"ghost\" not found"), std::string::npos) << err.Message();
  // The endpoint's own root file is used without --root: here it is missing.
  EXPECT_EQ(Tunnel({"--workload-name", "api"}, &err), -1);
  // Roots are loaded before the certificate and key, so the error names the root file.
  EXPECT_NE(err.Message().find("missing-root.pem"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace klev::proxycmd
