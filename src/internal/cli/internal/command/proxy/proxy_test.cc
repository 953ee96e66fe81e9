/*
 * Tests the proxy command inside the test process, by building it with New and executing it with
 * arguments. Flag errors and SSH targets are compared with fixed texts. The tunnel tests run the
 * command on a second thread as a SOCKS5 service, send "ping" through it and the relay to an echo
 * server, then cancel the context to end the service. The relay and the echo port are shared by
 * the tests of the ProxyRelay suite.
 */
#include "internal/cli/internal/command/proxy/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/net.h"
#include "internal/relaytunnel/relay_testing.h"

namespace klev::proxycmd {
namespace {

// Builds a new command for each run, so no flag values or loaded certificates carry over. The
// default context is never cancelled, so it suits runs that end by themselves.
base::Error RunProxy(std::vector<std::string> args, const base::Context& ctx = base::Background()) {
  auto cmd = New();
  return cmd->Execute(ctx, args);
}

// The cases in the table fail inside parseFlags, before a tunnel is tried. Several of them break
// more than one rule, so the expected text also fixes the order of the checks.
TEST(ProxyFlags, ChecksInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "flag --relay is required"},
      {{"--relay", "https://r", "--bind", ""}, "flag --bind is required"},
      {{"--relay", "https://r", "--cert", "c"}, "flag --key is required"},
      {{"--relay", "https://r", "--key", "k"}, "flag --cert is required"},
      {{"--relay", "https://r", "--cert", "c", "--key", "k", "--workload-id", "w"},
       "flags --cert, --workload-id are incompatible"},
      {{"--relay", "https://r", "--cert", "c", "--key", "k", "--workload-name", "w"},
       "flags --cert, --workload-name are incompatible"},
      // The key's pairs come after the certificate's, which --key needs.
      {{"--relay", "https://r", "--cert", "c", "--key", "k", "--workload-id", "a", "--workload-name", "b"},
       "flags --cert, --workload-id are incompatible"},
      {{"--relay", "https://r", "--workload-id", "a", "--workload-name", "b"},
       "flags --workload-id, --workload-name are incompatible"},
      {{"--relay", "https://r", "--root", "r.pem", "--system-roots"},
       "flags --root, --system-roots are incompatible"},
      {{"--relay", "https://r", "--cert", "pkcs11:x", "--key", "k"},
       "the KMS \"pkcs11\" is not currently supported for certificates"},
      // A drive-letter path that does not exist reads as a scheme.
      {{"--relay", "https://r", "--cert", "C:\\certs\\c.pem", "--key", "k"},
       "the KMS \"c\" is not currently supported for certificates"},
  };
  for (const auto& c : cases) {
    auto err = RunProxy(c.args);
    EXPECT_EQ(err.Message(), c.want) << testing::PrintToString(c.args);
  }
  // With --ssh an empty --bind is accepted (the run then fails on the relay).
  auto err = RunProxy({"--relay", "https://127.0.0.1:1", "--ssh", "h", "--bind", ""});
  // An error from the CONNECT step shows that the flag checks were passed and the tunnel was
  // attempted.
  EXPECT_NE(err.Message().find("failed to send CONNECT request"), std::string::npos) << err.Message();
}

// Covers names, IPv4 and IPv6, with and without a port. A bare "::1" must not be read as a host
// with port 1.
TEST(ProxyFlags, SSHTargets) {
  struct Case {
    std::string in, want;
  } cases[] = {{"host", "host:22"},        {"host:2222", "host:2222"}, {"[::1]:2200", "[::1]:2200"},
               {"::1", "[::1]:22"},        {"[fe80::1]", "[fe80::1]:22"}, {"10.0.0.1:22", "10.0.0.1:22"},
              };
  for (const auto& c : cases) EXPECT_EQ(SSHTarget(c.in), c.want) << c.in;
}

class ProxyRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new relaytesting::Relay();
    ASSERT_TRUE(relay_->ready());
    echo_ = relay_->Echo();
    // The same certificate in DER form, for the test that loads both encodings.
    relaytesting::Run("openssl x509 -in " + relay_->Path("client.pem") + " -outform DER -out " +
                      relay_->Path("client.der"));
  }
  static void TearDownTestSuite() { delete relay_; }

  // Runs proxy as a SOCKS5 service and asks it for one tunnel to the
  // echo target; the reply code, or -1.
  static int Tunnel(std::vector<std::string> args) {
    // A fresh port for each call lets the services of successive calls start without sharing an
    // address.
    int port = relaytesting::FreePort();
    args.insert(args.end(), {"--relay", relay_->URL(), "--bind", "127.0.0.1:" + std::to_string(port)});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error result;
    std::atomic<bool> done{false};
    // ctx is a structured binding, which a C++17 lambda cannot capture by name, so it is captured
    // through an initialiser.
    std::thread t([&, ctx = ctx] {
      result = RunProxy(args, ctx);
      done = true;
    });
    int code = -1;
    // Stops early when the command has ended, since the port would then never open.
    for (int i = 0; i < 400 && !done && code < 0; i++) {
      if (relaytesting::WaitPort(port, std::chrono::seconds(1))) {
        code = Ping(port);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The service runs until its context is cancelled, so the join would block without this call.
    cancel();
    t.join();
    // After the join the result can be read without a race. A code still below 0 means that the
    // port never answered, so the command's own error is reported.
    if (done && code < 0) ADD_FAILURE() << "proxy ended: " << (result ? result.Message() : "no error");
    return code;
  }
  // A SOCKS5 CONNECT to the echo target and one round trip: 0 when
  // "ping" comes back, else 1.
  static int Ping(int port) {
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    // Without a receive timeout a stalled tunnel would hang the test; now recv fails after 60
    // seconds and Ping returns 1.
    timeval tv{60, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(echo_ >> 8),
                     static_cast<uint8_t>(echo_ & 0xff)};
    send(fd.get(), req, sizeof req, 0);
    uint8_t reply[12];
    // Twelve bytes are the 2-byte method reply and the 10-byte CONNECT reply. Index 3 is thus the
    // second byte of the latter, its reply code, where 0 means success.
    if (recv(fd.get(), reply, 12, MSG_WAITALL) != 12 || reply[3] != 0) return 1;
    send(fd.get(), "ping", 4, 0);
    char buf[4];
    if (recv(fd.get(), buf, 4, MSG_WAITALL) != 4) return 1;
    return std::string(buf, 4) == "ping" ? 0 : 1;
  }
  static relaytesting::Relay* relay_;
  static int echo_;
};
relaytesting::Relay* ProxyRelay::relay_;
int ProxyRelay::echo_;

TEST_F(ProxyRelay, TunnelsWithPEMAndDERCertificates) {
  EXPECT_EQ(Tunnel({"--root", relay_->Path("ca.pem"), "--cert", relay_->Path("client.pem"), "--key",
                    relay_->Path("client.key")}),
            0);
  // Same key and roots, so only the certificate's encoding differs from the run above.
  EXPECT_EQ(Tunnel({"--root", relay_->Path("ca.pem"), "--cert", relay_->Path("client.der"), "--key",
                    relay_->Path("client.key")}),
            0);
  // Without the relay's root the handshake fails, unless --insecure.
  EXPECT_EQ(Tunnel({"--cert", relay_->Path("client.pem"), "--key", relay_->Path("client.key")}), 1);
  // The roots are absent here as well, so success comes from skipping the check of the relay's
  // certificate.
  EXPECT_EQ(Tunnel({"--insecure", "--cert", relay_->Path("client.pem"), "--key", relay_->Path("client.key")}),
            0);
}

// A key of the credential store ("kms:" through the software back end)
// signs the handshake the relay checks.
TEST_F(ProxyRelay, TunnelsWithACredentialStoreKey) {
  // The certificate is still a file while the key is a "kms:" reference, so the two loaders take
  // different paths in one run.
  EXPECT_EQ(Tunnel({"--root", relay_->Path("ca.pem"), "--cert", relay_->Path("client.pem"), "--key",
                    "kms:backend=softkms;path=" + relay_->Path("client.key")}),
            0);
  // --ssh makes the command end by itself, so no thread or cancelling is needed. loadSigner is
  // expected to fail on the missing key file, before run is reached.
  auto err = RunProxy({"--relay", relay_->URL(), "--ssh", "h", "--root", relay_->Path("ca.pem"), "--cert",
                       relay_->Path("client.pem"), "--key", "kms:backend=softkms;path=" + relay_->Path("none.key")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("failed to send CONNECT request"), std::string::npos)
      << "a missing key must fail before any tunnel: " << err.Message();
}

}  // namespace
}  // namespace klev::proxycmd
