// The TLS settings of the CA's options against the openssl command line:
// s_client against a server context built from them, and s_server asking a
// client built from them to renegotiate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "certificates/authority/config/tls.h"
#include "crypto/tlsutil/openssl.h"
#include "crypto/tlsutil/peer_test.h"
#include "internal/testenv/shell.h"

namespace klev::caconfig {
namespace {

using tlsutil::testing::Process;
using tlsutil::testing::TempDir;

struct Run {
  int status;
  std::string output;
};
// Joins stderr to stdout, so the checks on output also see what openssl prints as diagnostics.
Run Shell(const std::string& cmd) {
  auto r = testenv::RunShell(cmd + " 2>&1");
  return {r.code, std::move(r.out)};
}

// An ECDSA server certificate made by openssl.
struct ServerCert {
  // The PEM files live in this directory, and s_server later opens them by path, so the object
  // must outlive every process started with them.
  TempDir dir;
  std::shared_ptr<const tlsutil::Certificate> cert;
  std::string cert_path, key_path;
  ServerCert() {
    cert_path = (dir.path() / "c.pem").string();
    key_path = (dir.path() / "k.pem").string();
    auto r = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
                   key_path + " -out " + cert_path);
    EXPECT_EQ(r.status, 0) << r.output;
    auto read = [](const std::string& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto c = tlsutil::Certificate::FromPEM(read(cert_path), read(key_path));
    // Fatal assertions cannot be used in a constructor, so a failure is recorded and cert stays
    // null.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) cert = *c;
  }
};

// Made on first use and shared by the tests. It is never deleted, so its directory is not torn
// down while the process runs.
const ServerCert& Cert() {
  static ServerCert* c = new ServerCert();
  return *c;
}

// Accepts connections on a loopback port with the context until destroyed.
class Server {
 public:
  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns.
  explicit Server(tlsutil::SSLCtxPtr ctx) : ctx_(std::move(ctx)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Serves one connection at a time; a later client waits in the listen backlog.
      while (!stop_) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        SSL* ssl = SSL_new(ctx_.get());
        SSL_set_fd(ssl, c);
        // A failed handshake is a normal outcome here, since some tests expect refusal, so the
        // loop goes on to the next client.
        if (SSL_accept(ssl) == 1) {
          SSL_write(ssl, "hello\n", 6);
          SSL_shutdown(ssl);
        }
        // The OpenSSL error queue belongs to the thread; entries left by a refused handshake could
        // confuse the next connection.
        ERR_clear_error();
        SSL_free(ssl);
        close(c);
      }
    });
  }
  // The thread may be blocked in accept4. Shutting down the listening socket makes that call fail,
  // which ends the loop, and only then can join return.
  ~Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  tlsutil::SSLCtxPtr ctx_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destroying thread sets it while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a running server from the options, adding the test certificate because TLSConfig sets
// none. Returns null when the context cannot be built, so callers assert on the pointer before
// using it.
std::unique_ptr<Server> StartServer(const TLSOptions& o, std::vector<std::string>* changes = nullptr,
                                    bool security_level_zero = false) {
  auto r = o.TLSConfig();
  if (changes) *changes = r.changes;
  r.config->certificates = {Cert().cert};
  auto ctx = tlsutil::NewServerContext(r.config);
  EXPECT_TRUE(ctx.ok()) << ctx.error().Message();
  if (!ctx.ok()) return nullptr;
  // Lets OpenSSL offer what its defaults forbid, so that only our settings
  // refuse it.
  if (security_level_zero) SSL_CTX_set_security_level(ctx->get(), 0);
  return std::make_unique<Server>(std::move(*ctx));
}

// Empty input makes s_client quit after the handshake instead of waiting for typing, and its exit
// status then tells whether the handshake succeeded.
Run Client(const Server& s, const std::string& args) {
  return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(s.port()) + " " + args +
               " </dev/null");
}

TEST(TLSConfig, DefaultsSpeakTLS12WithTheListAndTLS13) {
  auto r = DefaultTLSOptions().TLSConfig();
  EXPECT_TRUE(r.changes.empty());
  // These are the two default suites in their configured order: CHACHA20-POLY1305, then
  // AES-128-GCM.
  EXPECT_EQ(r.config->cipher_suites, (std::vector<uint16_t>{0xcca9, 0xc02b}));
  EXPECT_EQ(r.config->min_version, tlsutil::kVersionTLS12);
  EXPECT_EQ(r.config->max_version, tlsutil::kVersionTLS13);
  EXPECT_EQ(r.config->renegotiation, tlsutil::Renegotiation::kNever);

  auto server = StartServer(DefaultTLSOptions());
  ASSERT_TRUE(server);
  auto tls12 = Client(*server, "-tls1_2");
  EXPECT_EQ(tls12.status, 0) << tls12.output;
  EXPECT_NE(tls12.output.find("Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"), std::string::npos)
      << tls12.output;
  // The client's preference does not override the server's order.
  auto second = Client(*server, "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos);
  auto tls13 = Client(*server, "-tls1_3");
  EXPECT_EQ(tls13.status, 0) << tls13.output;
  EXPECT_NE(tls13.output.find("TLSv1.3"), std::string::npos) << tls13.output;
  // A suite outside the list is refused.
  auto other = Client(*server, "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_NE(other.status, 0) << other.output;
}

TEST(TLSConfig, RaisesOldVersionsAndDropsBrokenSuites) {
  TLSOptions o = DefaultTLSOptions();
  o.MinVersion.v = 1.0;
  // Both are appended to the two default suites, which survive, so the server can still speak TLS
  // 1.2 below.
  o.CipherSuites.names.push_back("TLS_ECDHE_ECDSA_WITH_RC4_128_SHA");
  o.CipherSuites.names.push_back("TLS_RSA_WITH_3DES_EDE_CBC_SHA");
  std::vector<std::string> changes;
  auto server = StartServer(o, &changes, true);
  ASSERT_TRUE(server);
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "dropped insecure cipher suite TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
                         "dropped insecure cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA",
                         "raised minimum TLS version from 1.0 to 1.2"}));
  // SECLEVEL=0 lets the client itself offer TLS 1.1; otherwise it might give up on its own and the
  // test would say nothing about the server.
  auto old = Client(*server, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(old.status, 0) << old.output;
  EXPECT_EQ(Client(*server, "-tls1_2").status, 0);

  // Only TLS 1.3 suites: TLS 1.3 with the first of them, no TLS 1.2.
  TLSOptions only13;
  only13.CipherSuites.names = {"TLS_CHACHA20_POLY1305_SHA256"};
  // TLS 1.2 is inside the allowed range, so the refusal at the end comes from the lack of a TLS
  // 1.2 suite, not from the version limits.
  only13.MinVersion.v = 1.2;
  only13.MaxVersion.v = 1.3;
  auto s13 = StartServer(only13);
  ASSERT_TRUE(s13);
  auto r13 = Client(*s13, "");
  EXPECT_EQ(r13.status, 0) << r13.output;
  EXPECT_NE(r13.output.find("TLS_CHACHA20_POLY1305_SHA256"), std::string::npos) << r13.output;
  EXPECT_NE(Client(*s13, "-tls1_2").status, 0);
}

TEST(TLSConfig, NothingUsableFailsTheContext) {
  TLSOptions o;
  o.CipherSuites.names = {"TLS_RSA_WITH_RC4_128_SHA"};
  o.MinVersion.v = 1.2;
  // The only suite is RC4, so the list becomes {0x0000}, which NewServerContext rejects.
  auto r = o.TLSConfig();
  auto ctx = tlsutil::NewServerContext(r.config);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().Message(), "no usable cipher suite in the TLS configuration");
  // Unknown names are dropped too.
  o.CipherSuites.names = {"TLS_AES_128_GCM_SHA256", "no-such-suite"};
  r = o.TLSConfig();
  EXPECT_EQ(r.changes, (std::vector<std::string>{"dropped unknown cipher suite no-such-suite"}));
  EXPECT_EQ(r.config->cipher_suites, (std::vector<uint16_t>{0x1301}));
}

// s_server asks for a renegotiation (its "r" command); a client that may
// not renegotiate refuses it with a no_renegotiation alert, one that may
// sends a new ClientHello and reads on.
TEST(TLSConfig, ServerAskedRenegotiation) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    TempDir dir;
    // Port 0 again lets the kernel choose. TLS 1.2 is forced because TLS 1.3 has no renegotiation,
    // and -msg prints the handshake messages that the end of the test searches.
    auto server = Process::Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                  "-cert", Cert().cert_path, "-key", Cert().key_path, "-tls1_2", "-msg"},
                                 (dir.path() / "s_server.log").string());
    ASSERT_TRUE(server);
    int port = 0;
    while (auto line = server->ReadLine()) {
      if (line->rfind("ACCEPT ", 0) == 0) {
        port = std::atoi(line->substr(line->rfind(':') + 1).c_str());
        break;
      }
    }
    ASSERT_GT(port, 0);
    TLSOptions o = DefaultTLSOptions();
    o.Renegotiation = allowed;
    auto config = o.TLSConfig().config;
    auto roots = std::make_shared<tlsutil::CertPool>();
    // The self-signed certificate is its own issuer, so adding it to the roots is enough for
    // verification.
    roots->AddCert(Cert().cert->Certificates()[0]);
    config->root_cas = roots;
    auto ctx = tlsutil::NewClientContext(config);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL* ssl = SSL_new(ctx->get());
    SSL_set_fd(ssl, fd);
    ASSERT_FALSE(tlsutil::PrepareClient(ssl, *config, "127.0.0.1"));
    ASSERT_EQ(SSL_connect(ssl), 1) << keys::OpenSSLError();
    // Wait until s_server has the connection before typing at it.
    while (auto line = server->ReadLine(std::chrono::seconds(5)))
      if (line->find("CIPHER is") != std::string::npos || line->rfind("Secure Renegotiation", 0) == 0)
        break;
    ASSERT_TRUE(server->Write("r\n"));
    // The pause lets s_server act on the "r" command by itself before the text line arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server->Write("after\n");
    // Limits SSL_read to five seconds without data, because in the refusing case the text may
    // never arrive.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    // OpenSSL handles the pending HelloRequest inside this read, so the client's answer to it, a
    // new handshake or a refusal, is sent from here.
    int n = SSL_read(ssl, buf, sizeof buf);
    if (allowed) {
      ASSERT_GT(n, 0) << keys::OpenSSLError();
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "after\n");
      EXPECT_GT(SSL_total_renegotiations(ssl), 0);
    } else {
      EXPECT_EQ(SSL_total_renegotiations(ssl), 0);
      // The option on the connection shows that the setting came all the way from TLSOptions.
      EXPECT_TRUE(SSL_get_options(ssl) & SSL_OP_NO_RENEGOTIATION);
    }
    // What s_server saw after its request (-msg traces every record): a
    // second ClientHello when allowed, the client's refusal otherwise.
    if (!allowed) server->Write("more\n");  // s_server then reads the alert
    std::string seen;
    while (auto line = server->ReadLine(std::chrono::seconds(2))) seen += *line + "\n";
    size_t asked = seen.find("HelloRequest");
    ASSERT_NE(asked, std::string::npos) << seen;
    // Drops everything before the request, since the first handshake also holds a ClientHello and
    // would upset both checks for that name.
    std::string after = seen.substr(asked);
    if (allowed) {
      EXPECT_NE(after.find("ClientHello"), std::string::npos) << after;
      EXPECT_EQ(after.find("no_renegotiation"), std::string::npos) << after;
    } else {
      // In the -msg trace "<<<" marks what s_server received, so this alert was sent by the
      // client.
      EXPECT_NE(after.find("<<< TLS 1.2, Alert [length 0002], warning no_renegotiation"),
                std::string::npos)
          << after;
      EXPECT_EQ(after.find("ClientHello"), std::string::npos) << after;
    }
    // Clears what this pass left in the thread's error queue, so the next pass starts with an
    // empty one.
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
  }
}

}  // namespace
}  // namespace klev::caconfig
