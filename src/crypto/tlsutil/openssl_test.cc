#include "crypto/tlsutil/openssl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <thread>

#include "crypto/tlsutil/fakeclock_test.h"
#include "crypto/tlsutil/peer_test.h"
#include "crypto/tlsutil/renewer.h"
#include "crypto/tlsutil/testpki_test.h"

namespace klev::tlsutil {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Process;
using testing::TempDir;

struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;

// A peer that closes mid-write must fail the write, not end the test.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// An openssl s_server on a loopback port that requires a client certificate
// issued by the CA and answers each request with a page that shows the
// client certificate it saw.
class OpenSSLServer {
 public:
  OpenSSLServer(const TempDir& dir, const testpki::CA& ca) {
    auto server = ca.IssueFor("localhost", 1h, 24h, true);
    auto cert = dir.Write("server.pem", server.cert_pem);
    auto key = dir.Write("server.key", server.key_pem);
    auto roots = dir.Write("ca.pem", ca.pem());
    process_ = Process::Start(
        {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.string(), "-key",
         key.string(), "-CAfile", roots.string(), "-Verify", "2", "-verify_return_error", "-www"},
        (dir.path() / "s_server.log").string());
    // The server names the port it bound: "ACCEPT 127.0.0.1:40123".
    while (process_) {
      auto line = process_->ReadLine();
      if (!line) break;
      if (line->rfind("ACCEPT ", 0) == 0) {
        port_ = std::atoi(line->substr(line->rfind(':') + 1).c_str());
        break;
      }
    }
  }
  bool ok() const { return process_ != nullptr && port_ > 0; }

  // Connects with the context and returns the common name of the client
  // certificate the server saw, "" for none, or the failure.
  std::string ClientSeen(SSL_CTX* ctx, const Config& config) {
    Fd fd(ConnectLoopback(port_));
    if (fd.get() < 0) return "connect failed";
    SSLPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd.get());
    if (auto err = PrepareClient(ssl.get(), config, "localhost")) return err.Message();
    // Under TLS 1.3 a server that refuses the client's certificate says so
    // after the client has finished its side of the handshake.
    if (SSL_connect(ssl.get()) != 1) return "rejected: " + keys::OpenSSLError();
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    if (SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) <= 0)
      return "rejected: " + keys::OpenSSLError();
    std::string page;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) page.append(buf, n);
    if (page.empty()) return "rejected: " + keys::OpenSSLError();
    ERR_clear_error();
    if (page.find("no client certificate available") != std::string::npos) return "";
    auto pos = page.find("Client certificate");
    if (pos == std::string::npos) return "no report: " + page.substr(0, 200);
    auto certs = ParseCertificatesPEM(page.substr(pos));
    if (!certs.ok()) return certs.error().Message();
    return testpki::CommonName((*certs)[0].get());
  }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

class OpenSSLAdapterTest : public ::testing::Test {
 protected:
  OpenSSLAdapterTest()
      : ca_(testpki::CA::Root("adapter test CA")),
        server_(dir_, ca_),
        clock_(std::make_shared<FakeClock>(std::chrono::system_clock::now())) {}

  std::shared_ptr<Config> ClientConfig() {
    auto config = std::make_shared<Config>();
    config->root_cas = ca_.Pool();
    return config;
  }

  TempDir dir_;
  testpki::CA ca_;
  OpenSSLServer server_;
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(OpenSSLAdapterTest, ServerSeesRenewedClientCertificate) {
  ASSERT_TRUE(server_.ok());
  // Issued by an intermediate: the server only trusts the root, so the
  // chain must travel with the certificate.
  auto mid = ca_.Intermediate("client intermediate");
  int n = 0;
  RenewFunc renew = [&]() -> base::Result<Renewal> {
    auto next = mid.IssueFor("client-" + std::to_string(++n + 1), 1h, 24h);
    auto config = ClientConfig();
    return Renewal{next.cert, config};
  };
  auto renewer = NewRenewer(mid.IssueFor("client-1", 1h, 24h).cert, ClientConfig(), renew,
                            {WithClock(clock_)});
  ASSERT_TRUE(renewer.ok()) << renewer.error().Message();
  (*renewer)->Run();

  // One context for the life of the client.
  auto config = (*renewer)->GetConfig();
  auto ctx = NewClientContext(config);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  EXPECT_EQ(server_.ClientSeen(ctx->get(), *config), "client-1");

  clock_->Advance(17h);
  ASSERT_TRUE(clock_->WaitPending(1));
  EXPECT_EQ(server_.ClientSeen(ctx->get(), *config), "client-2");
}

TEST_F(OpenSSLAdapterTest, ExpiredCertificateIsRenewedDuringHandshake) {
  ASSERT_TRUE(server_.ok());
  int calls = 0;
  RenewFunc renew = [&]() -> base::Result<Renewal> {
    ++calls;
    return Renewal{ca_.IssueFor("client-fresh", 1h, 24h).cert, ClientConfig()};
  };
  auto renewer = NewRenewer(ca_.IssueFor("client-old", 1h, 1h).cert, ClientConfig(), renew,
                            {WithClock(clock_)});
  ASSERT_TRUE(renewer.ok());
  auto config = (*renewer)->GetConfig();
  auto ctx = NewClientContext(config);
  ASSERT_TRUE(ctx.ok());

  // The machine slept past the end of validity: the timer has not fired,
  // but the handshake finds the certificate expired and renews first.
  clock_->Set(std::chrono::system_clock::now() + 3h);
  EXPECT_EQ(server_.ClientSeen(ctx->get(), *config), "client-fresh");
  EXPECT_EQ(calls, 1);
}

TEST_F(OpenSSLAdapterTest, HandshakeFailsWithoutClientCertificateOrTrust) {
  ASSERT_TRUE(server_.ok());
  // No certificate to present: the server refuses.
  auto bare = ClientConfig();
  auto ctx = NewClientContext(bare);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(server_.ClientSeen(ctx->get(), *bare).rfind("rejected: ", 0), 0u);

  // A server certificate from a CA the client does not trust.
  auto other = testpki::CA::Root("other CA");
  auto untrusting = std::make_shared<Config>();
  untrusting->root_cas = other.Pool();
  untrusting->certificates = {ca_.IssueFor("client", 1h, 1h).cert};
  auto ctx2 = NewClientContext(untrusting);
  ASSERT_TRUE(ctx2.ok());
  EXPECT_EQ(server_.ClientSeen(ctx2->get(), *untrusting).rfind("rejected: ", 0), 0u);

  // A callback that fails aborts the handshake.
  auto failing = ClientConfig();
  failing->get_client_certificate =
      [](const CertificateRequestInfo&) -> base::Result<std::shared_ptr<const Certificate>> {
    return base::New("no key");
  };
  auto ctx3 = NewClientContext(failing);
  ASSERT_TRUE(ctx3.ok());
  EXPECT_EQ(server_.ClientSeen(ctx3->get(), *failing).rfind("rejected: ", 0), 0u);
}

TEST_F(OpenSSLAdapterTest, AcceptableCAsReachTheCallback) {
  ASSERT_TRUE(server_.ok());
  auto config = ClientConfig();
  auto cert = ca_.IssueFor("client", 1h, 1h).cert;
  CertificateRequestInfo seen;
  config->get_client_certificate =
      [&](const CertificateRequestInfo& info) -> base::Result<std::shared_ptr<const Certificate>> {
    seen = info;
    return cert;
  };
  auto ctx = NewClientContext(config);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(server_.ClientSeen(ctx->get(), *config), "client");
  ASSERT_EQ(seen.acceptable_cas.size(), 1u);
  const unsigned char* p = seen.acceptable_cas[0].data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(seen.acceptable_cas[0].size()));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(X509_NAME_cmp(name, X509_get_subject_name(ca_.cert())), 0);
  X509_NAME_free(name);
  EXPECT_GE(seen.version, TLS1_2_VERSION);
}

// Both ends in this process: a server context fed by a renewer and a
// client that checks the server's name.
std::string ServerSeen(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const Config& client_config,
                       const std::string& host) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair failed";
  Fd a(sv[0]), b(sv[1]);
  std::thread server([&] {
    SSLPtr ssl(SSL_new(server_ctx));
    SSL_set_fd(ssl.get(), b.get());
    if (SSL_accept(ssl.get()) == 1)
      SSL_shutdown(ssl.get());
    else
      fprintf(stderr, "server: %s\n", keys::OpenSSLError().c_str());
    shutdown(b.get(), SHUT_RDWR);
  });
  SSLPtr ssl(SSL_new(client_ctx));
  SSL_set_fd(ssl.get(), a.get());
  std::string result;
  if (auto err = PrepareClient(ssl.get(), client_config, host)) {
    result = err.Message();
  } else if (SSL_connect(ssl.get()) != 1) {
    result = "handshake failed";
    ERR_clear_error();
  } else {
    result = testpki::CommonName(SSL_get0_peer_certificate(ssl.get()));
  }
  shutdown(a.get(), SHUT_RDWR);
  server.join();
  return result;
}

TEST_F(OpenSSLAdapterTest, ServerPresentsRenewedCertificate) {
  int n = 1;
  RenewFunc renew = [&]() -> base::Result<Renewal> {
    ++n;
    return Renewal{ca_.IssueFor("server-" + std::to_string(n), 1h, 24h, true).cert,
                   std::make_shared<Config>()};
  };
  auto renewer = NewRenewer(ca_.IssueFor("server-1", 1h, 24h, true).cert,
                            std::make_shared<Config>(), renew, {WithClock(clock_)});
  ASSERT_TRUE(renewer.ok());
  (*renewer)->Run();
  auto server_ctx = NewServerContext((*renewer)->GetConfig());
  ASSERT_TRUE(server_ctx.ok());
  auto client_config = ClientConfig();
  auto client_ctx = NewClientContext(client_config);
  ASSERT_TRUE(client_ctx.ok());

  EXPECT_EQ(ServerSeen(server_ctx->get(), client_ctx->get(), *client_config, "localhost"),
            "server-1");
  clock_->Advance(17h);
  ASSERT_TRUE(clock_->WaitPending(1));
  EXPECT_EQ(ServerSeen(server_ctx->get(), client_ctx->get(), *client_config, "localhost"),
            "server-2");
  // The address dialled is checked too: by name and by IP SAN.
  EXPECT_EQ(ServerSeen(server_ctx->get(), client_ctx->get(), *client_config, "127.0.0.1"),
            "server-2");
  EXPECT_EQ(ServerSeen(server_ctx->get(), client_ctx->get(), *client_config, "corvane.example"),
            "handshake failed");
  // The configured server name wins over the address.
  auto named = ClientConfig();
  named->server_name = "localhost";
  auto named_ctx = NewClientContext(named);
  ASSERT_TRUE(named_ctx.ok());
  EXPECT_EQ(ServerSeen(server_ctx->get(), named_ctx->get(), *named, "10.1.2.3"), "server-2");
}

TEST_F(OpenSSLAdapterTest, MinimumVersion) {
  auto server_config = std::make_shared<Config>();
  server_config->certificates = {ca_.IssueFor("server", 1h, 1h, true).cert};
  auto server_ctx = NewServerContext(server_config);
  ASSERT_TRUE(server_ctx.ok());
  SSL_CTX_set_max_proto_version(server_ctx->get(), TLS1_2_VERSION);

  auto client_config = ClientConfig();
  client_config->min_version = kVersionTLS13;
  auto client_ctx = NewClientContext(client_config);
  ASSERT_TRUE(client_ctx.ok());
  EXPECT_EQ(ServerSeen(server_ctx->get(), client_ctx->get(), *client_config, "localhost"),
            "handshake failed");
  client_config->min_version = kVersionTLS12;
  auto client_ctx12 = NewClientContext(client_config);
  ASSERT_TRUE(client_ctx12.ok());
  EXPECT_EQ(ServerSeen(server_ctx->get(), client_ctx12->get(), *client_config, "localhost"),
            "server");
}

}  // namespace
}  // namespace klev::tlsutil
