// The SSH probe's transport (sshtransport.cc, sshkex.cc), driven through
// the probe, its one caller, against sshd restricted to one algorithm set
// at a time: key exchanges, ciphers, MACs and host-key types, each
// confirmed by sshd's own log.
#include <gtest/gtest.h>

#include "pkg/endpoint/health/health_testing.h"
#include "pkg/endpoint/health/ssh_testing.h"

namespace klev::health {
namespace {

using namespace std::chrono_literals;

class SSHTransportTest : public testing::SSHServerTest {};

// A server that allows only the MAC over the clear text (with a cipher
// that takes a MAC).
TEST_F(SSHTransportTest, MACOverTheClearText) {
  int port = testing::FreePort();
  auto sshd = Sshd("valid-cert.pub", port, "127.0.0.1", "Ciphers aes128-ctr\nMACs hmac-sha2-256\n");
  ASSERT_TRUE(testing::Connectable("127.0.0.1", port));
  ::corvane::Probe p;
  p.set_protocol(::corvane::SSH);
  p.set_target("ssh://" + User() + "@127.0.0.1:" + std::to_string(port));
  p.set_crt_file(dir_ + "/client.pub");
  p.set_key_file(dir_ + "/client");
  auto r = Probe(p, validAfter_ + 2h);
  EXPECT_EQ(r.status(), ::corvane::OK) << r.reason();
  EXPECT_FALSE(r.details().empty());
  EXPECT_TRUE(Logged(port, "client->server cipher: aes128-ctr MAC: hmac-sha2-256 compression: none"));
  EXPECT_TRUE(Logged(port, "Accepted publickey for " + User()));
}

// Servers that allow one key exchange, one cipher and one MAC each (a
// FIPS-mode server allows only the NIST curves and AES, for one): the
// probe agrees on each, authenticates and reports OK.
TEST_F(SSHTransportTest, EachCommonAlgorithmSet) {
  struct Case {
    std::string kex, cipher, mac, loggedMAC;
  } cases[] = {
      {"ecdh-sha2-nistp256", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256"},
      {"ecdh-sha2-nistp384", "aes256-gcm@openssh.com", "hmac-sha2-256", "<implicit>"},
      {"ecdh-sha2-nistp521", "aes128-gcm@openssh.com", "hmac-sha2-512", "<implicit>"},
      {"diffie-hellman-group14-sha256", "aes256-ctr", "hmac-sha2-512", "hmac-sha2-512"},
      {"diffie-hellman-group16-sha512", "aes128-ctr", "hmac-sha2-512-etm@openssh.com",
       "hmac-sha2-512-etm@openssh.com"},
      {"curve25519-sha256@libssh.org", "aes256-ctr", "hmac-sha2-256-etm@openssh.com",
       "hmac-sha2-256-etm@openssh.com"},
      {"curve25519-sha256", "chacha20-poly1305@openssh.com", "hmac-sha2-256", "<implicit>"},
  };
  for (const auto& c : cases) {
    int port = testing::FreePort();
    auto sshd = Sshd("valid-cert.pub", port, "127.0.0.1",
                     "KexAlgorithms " + c.kex + "\nCiphers " + c.cipher + "\nMACs " + c.mac + "\n");
    ASSERT_TRUE(testing::Connectable("127.0.0.1", port)) << c.kex;
    ::corvane::Probe p;
    p.set_protocol(::corvane::SSH);
    p.set_target("ssh://" + User() + "@127.0.0.1:" + std::to_string(port));
    p.set_root_file(dir_ + "/ca.pub");
    p.set_crt_file(dir_ + "/client.pub");
    p.set_key_file(dir_ + "/client");
    auto r = Probe(p, validAfter_ + 2h);
    EXPECT_EQ(r.status(), ::corvane::OK) << c.kex << " " << c.cipher << " " << c.mac << ": " << r.reason();
    EXPECT_TRUE(Logged(port, "kex: algorithm: " + c.kex)) << c.kex;
    EXPECT_TRUE(Logged(port, "client->server cipher: " + c.cipher + " MAC: " + c.loggedMAC)) << c.cipher;
    EXPECT_TRUE(Logged(port, "server->client cipher: " + c.cipher + " MAC: " + c.loggedMAC)) << c.cipher;
    EXPECT_TRUE(Logged(port, "Accepted publickey for " + User())) << c.kex;
  }
}

// RSA and ECDSA host certificates: the exchange hash signed with
// rsa-sha2-512 and ecdsa-sha2-nistp384.
TEST_F(SSHTransportTest, HostKeyTypes) {
  for (std::string key : {"host-rsa", "host-ecdsa"}) {
    int port = testing::FreePort();
    auto sshd = Sshd(key + "-cert.pub", port, "127.0.0.1", "", key);
    ASSERT_TRUE(testing::Connectable("127.0.0.1", port)) << key;
    ::corvane::Probe p;
    p.set_protocol(::corvane::SSH);
    p.set_target("ssh://" + User() + "@127.0.0.1:" + std::to_string(port));
    p.set_server_name("a");
    p.set_root_file(dir_ + "/ca.pub");
    p.set_crt_file(dir_ + "/client.pub");
    p.set_key_file(dir_ + "/client");
    auto r = Probe(p, validAfter_ + 2h);
    EXPECT_EQ(r.status(), ::corvane::OK) << key << ": " << r.reason();
    EXPECT_FALSE(r.details().empty()) << key;
    EXPECT_TRUE(Logged(port, key == "host-rsa" ? "host key algorithm: rsa-sha2-512-cert-v01@openssh.com"
                                               : "host key algorithm: ecdsa-sha2-nistp384-cert-v01@openssh.com"))
        << key;
  }
}

}  // namespace
}  // namespace klev::health
