#include "internal/relaytunnel/relaytunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include "internal/relaytunnel/relay_testing.h"
#include "internal/testenv/testenv.h"

namespace klev::relaytunnel {
namespace {

using relaytesting::Relay;

// A relay that hangs up while a tunnel writes must fail the write, not end
// the test; the agent ignores SIGPIPE at its entry the same way.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

class RelayTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new Relay();
    ASSERT_TRUE(relay_->ready()) << "nghttpx or tinyproxy did not start";
    echo_ = relay_->Echo();
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  static Transport TrustingTransport(bool with_cert = true) {
    auto config = std::make_shared<tlsutil::Config>();
    auto pool = std::make_shared<tlsutil::CertPool>();
    pool->AppendCertsFromPEM(relay_->CA());
    config->root_cas = pool;
    if (with_cert) {
      auto cert = tlsutil::Certificate::FromPEM(relay_->ClientCert(), relay_->ClientKey());
      EXPECT_TRUE(cert.ok()) << cert.error().Message();
      config->certificates.push_back(*cert);
    }
    Transport t;
    t.tls = config;
    return t;
  }
  static x509::URL RelayURL(const std::string& text) { return *x509::URL::Parse(text); }
  static std::string Target(int port) { return "127.0.0.1:" + std::to_string(port); }

  static std::string ReadN(Conn& c, size_t n) {
    std::string got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < n) {
      auto r = c.Read(buf);
      if (!r.ok() || *r == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
    return got;
  }
  static std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  static Relay* relay_;
  static int echo_;
};
Relay* RelayTunnelTest::relay_ = nullptr;
int RelayTunnelTest::echo_ = 0;

TEST_F(RelayTunnelTest, EchoesOverHTTP2AndSharesOneConnection) {
  auto client = Client::New(TrustingTransport());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto ctx = base::Background();
  auto a = (*client)->Connect(ctx, RelayURL(relay_->URL()), Target(echo_));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = (*client)->Connect(ctx, RelayURL(relay_->URL()), Target(echo_));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ((*client)->SharedConnections(), 1u);

  ASSERT_FALSE((*a)->Write(Bytes("hello a\n")));
  ASSERT_FALSE((*b)->Write(Bytes("hello b\n")));
  EXPECT_EQ(ReadN(**b, 8), "hello b\n");
  EXPECT_EQ(ReadN(**a, 8), "hello a\n");
  EXPECT_EQ((*a)->RemoteAddr().address, ":0");
}

TEST_F(RelayTunnelTest, CarriesMegabytesBothWays) {
  auto client = Client::New(TrustingTransport());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto conn = (*client)->Connect(base::Background(), RelayURL(relay_->URL()), Target(echo_));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 100000) {
      ASSERT_FALSE((*conn)->Write(Bytes(data.substr(off, 100000))));
    }
  });
  std::string got = ReadN(**conn, data.size());
  writer.join();
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

TEST_F(RelayTunnelTest, ReadingGoesOnAfterTheRequestBodyEnds) {
  auto client = Client::New(TrustingTransport());
  ASSERT_TRUE(client.ok());
  auto conn = (*client)->Connect(base::Background(), RelayURL(relay_->URL()), Target(echo_));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE((*conn)->Write(Bytes("last words")));
  ASSERT_FALSE((*conn)->CloseWrite());
  EXPECT_EQ(ReadN(**conn, 10), "last words");
  EXPECT_TRUE(base::Is((*conn)->Write(Bytes("more")), ErrClosedPipe));
}

TEST_F(RelayTunnelTest, UnknownRelayCertificateFails) {
  Transport t = TrustingTransport();
  auto config = std::make_shared<tlsutil::Config>(*t.tls);
  config->root_cas = std::make_shared<tlsutil::CertPool>();  // trusts nothing
  auto strict = std::make_shared<tlsutil::Config>(*config);
  strict->root_cas.reset();  // the system's roots, which do not know the test CA
  t.tls = strict;
  auto client = Client::New(t);
  ASSERT_TRUE(client.ok());
  auto conn = (*client)->Connect(base::Background(), RelayURL(relay_->URL()), Target(echo_));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Message().find("failed to send CONNECT request: "), std::string::npos);
  EXPECT_NE(conn.error().Message().find("certificate"), std::string::npos) << conn.error().Message();

  t.insecure = true;
  auto lax = Client::New(t);
  ASSERT_TRUE(lax.ok());
  auto ok = (*lax)->Connect(base::Background(), RelayURL(relay_->URL()), Target(echo_));
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
}

TEST_F(RelayTunnelTest, RelayWithoutClientCertificateRefusesTheTunnel) {
  auto client = Client::New(TrustingTransport(false));
  ASSERT_TRUE(client.ok());
  // A relay that neither answers nor hangs up fails the case here, not at
  // ctest's timeout.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto conn = (*client)->Connect(ctx, RelayURL(relay_->URL()), Target(echo_));
  cancel();
  if (conn.ok()) {
    // TLS 1.3 reports the refused certificate only on the first read.
    std::vector<uint8_t> buf(16);
    (void)(*conn)->Write(Bytes("x"));
    base::Event read_done;
    std::atomic<bool> timed_out = false;
    std::thread watchdog([&] {
      if (read_done.WaitFor(std::chrono::seconds(60))) return;
      timed_out = true;
      (*conn)->Close();
    });
    auto r = (*conn)->Read(buf);
    read_done.Set();
    watchdog.join();
    EXPECT_FALSE(timed_out) << "the refused tunnel neither failed nor ended";
    EXPECT_FALSE(r.ok() && *r > 0);
  }
}

// The environment's HTTPS proxy is asked to reach a relay by name; a
// loopback relay and the names NO_PROXY lists are dialled directly.
TEST_F(RelayTunnelTest, EnvironmentProxyReachesNamedRelays) {
  testenv::ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", std::nullopt),
      c("NO_PROXY", std::nullopt), d("no_proxy", std::nullopt);
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(relay_->tinyproxy_port())).c_str(), 1);
  auto client = Client::New(TrustingTransport());
  ASSERT_TRUE(client.ok());
  // tinyproxy cannot resolve the name: the refusal comes from the proxy.
  auto named = (*client)->Connect(base::Background(), RelayURL("https://relay.invalid:8443"), Target(echo_));
  ASSERT_FALSE(named.ok());
  EXPECT_NE(named.error().Message().find("proxyconnect tcp: "), std::string::npos) << named.error().Message();
  // Listed in NO_PROXY: dialled here, where the name does not resolve.
  setenv("NO_PROXY", "example.com, .invalid", 1);
  auto direct = (*client)->Connect(base::Background(), RelayURL("https://relay.invalid:8443"), Target(echo_));
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().Message().find("lookup relay.invalid"), std::string::npos) << direct.error().Message();
  unsetenv("NO_PROXY");
  // A loopback relay never goes through the proxy.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  auto loop = (*client)->Connect(base::Background(), RelayURL(relay_->URL()), Target(echo_));
  EXPECT_TRUE(loop.ok()) << loop.error().Message();
  // Nor do the other loopback forms, though NO_PROXY does not list them:
  // the dead proxy would fail them with "proxyconnect tcp". The relay
  // listens on 127.0.0.1 alone, so IPv6 loopback fails in the dial.
  auto port = RelayURL(relay_->URL()).Port();
  for (std::string host : {"localhost", "127.0.0.2"}) {
    auto other = (*client)->Connect(base::Background(), RelayURL("https://" + host + ":" + port), Target(echo_));
    if (!other.ok()) {
      EXPECT_EQ(other.error().Message().find("proxyconnect"), std::string::npos)
          << host << ": " << other.error().Message();
    }
  }
  auto v6 = (*client)->Connect(base::Background(), RelayURL("https://[::1]:" + port), Target(echo_));
  ASSERT_FALSE(v6.ok());
  EXPECT_NE(v6.error().Message().find("dial tcp ::1:" + port + ": connect: "), std::string::npos) << v6.error().Message();
}

TEST_F(RelayTunnelTest, HTTP11RelayCarriesTheTunnel) {
  // tinyproxy alone speaks HTTP/1.1 in the clear.
  auto client = Client::New(TrustingTransport());
  ASSERT_TRUE(client.ok());
  auto url = RelayURL("http://127.0.0.1:" + std::to_string(relay_->tinyproxy_port()));
  auto conn = (*client)->Connect(base::Background(), url, Target(echo_));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ((*client)->SharedConnections(), 0u);
  ASSERT_FALSE((*conn)->Write(Bytes("over http/1.1")));
  EXPECT_EQ(ReadN(**conn, 13), "over http/1.1");
}

TEST(RelayTunnelRefusals, StatusAndDialErrors) {
  // tinyproxy allows one port only: the others are refused through the
  // HTTP/2 relay and directly over HTTP/1.1.
  Relay relay(/*allowed_port=*/1);
  ASSERT_TRUE(relay.ready());
  int echo = relay.Echo();
  auto client = Client::New(relaytesting::TransportFor(relay));
  ASSERT_TRUE(client.ok());
  std::string target = "127.0.0.1:" + std::to_string(echo);

  auto h2 = (*client)->Connect(base::Background(), *x509::URL::Parse(relay.URL()), target);
  ASSERT_FALSE(h2.ok());
  EXPECT_EQ(h2.error().Message(), "CONNECT failed with status: 403 Forbidden");
  // The refused stream is gone; the connection serves the next tunnel.
  EXPECT_EQ((*client)->SharedConnections(), 1u);

  auto h1 = (*client)->Connect(
      base::Background(), *x509::URL::Parse("http://127.0.0.1:" + std::to_string(relay.tinyproxy_port())),
      target);
  ASSERT_FALSE(h1.ok());
  EXPECT_EQ(h1.error().Message().rfind("CONNECT failed with status: 403", 0), 0u) << h1.error().Message();

  int closed = relaytesting::FreePort();
  auto down = (*client)->Connect(base::Background(),
                                 *x509::URL::Parse("https://127.0.0.1:" + std::to_string(closed)), target);
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().Message().find("connection refused"), std::string::npos) << down.error().Message();
}

TEST(RelayTunnelText, StatusTextAndRedaction) {
  EXPECT_EQ(StatusText(407), "407 Proxy Authentication Required");
  EXPECT_EQ(StatusText(403), "403 Forbidden");
  EXPECT_EQ(StatusText(599), "599");
  EXPECT_EQ(Redacted(*x509::URL::Parse("https://user:secret@relay.example:8443/path")),
            "https://user:xxxxx@relay.example:8443/path");
  EXPECT_EQ(Redacted(*x509::URL::Parse("https://relay.example")), "https://relay.example");
}

}  // namespace
}  // namespace klev::relaytunnel
