// The SSH probe's transport (sshtransport.cc, sshkex.cc): driven through
// the probe, its one caller, against sshd restricted to one algorithm set
// at a time (key exchanges, ciphers, MACs and host-key types, each
// confirmed by sshd's own log); and directly against a scripted server
// whose faults end the exchange with their own error.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/net.h"
#include "pkg/endpoint/health/health_testing.h"
#include "pkg/endpoint/health/internal.h"
#include "pkg/endpoint/health/ssh_testing.h"
#include "pkg/endpoint/health/sshkex.h"
#include "pkg/endpoint/health/sshtransport.h"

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

// A packet in the clear: the padding to a multiple of 8, at least 4 bytes
// unless pad says otherwise.
sshclient::Bytes ClearPacket(const sshclient::Bytes& payload, int pad = -1) {
  if (pad < 0) {
    pad = static_cast<int>(8 - (payload.size() + 5) % 8);
    if (pad < 4) pad += 8;
  }
  sshclient::Bytes p;
  sshclient::PutU32(p, static_cast<uint32_t>(payload.size() + static_cast<size_t>(pad) + 1));
  p.push_back(static_cast<uint8_t>(pad));
  p.insert(p.end(), payload.begin(), payload.end());
  p.resize(p.size() + static_cast<size_t>(pad), 0);
  return p;
}

sshclient::Bytes ServerKexInit(const std::string& kex) {
  sshclient::Bytes b{sshclient::kMsgKexInit};
  b.resize(17);
  for (std::string list : {kex, std::string("ssh-ed25519"), std::string("aes128-ctr"), std::string("aes128-ctr"),
                           std::string("hmac-sha2-256"), std::string("hmac-sha2-256"), std::string("none"),
                           std::string("none"), std::string(), std::string()})
    sshclient::PutString(b, list);
  b.push_back(0);
  sshclient::PutU32(b, 0);
  return b;
}

sshclient::Bytes Text(const std::string& s) { return sshclient::Bytes(s.begin(), s.end()); }

sshclient::Bytes Cat(std::initializer_list<sshclient::Bytes> parts) {
  sshclient::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the server sends before it stops writing, and the error the client's
// key exchange ends with.
TEST(SSHClientTest, ServerFaultsEndTheExchange) {
  const sshclient::Bytes id = Text("SSH-2.0-scripted\r\n");
  sshclient::Bytes disconnect{sshclient::kMsgDisconnect};
  sshclient::PutU32(disconnect, 2);
  sshclient::PutString(disconnect, std::string_view("bye"));
  sshclient::PutString(disconnect, std::string_view());
  std::string junk;
  for (int i = 0; i < 64; ++i) junk += "not yet\r\n";
  struct Case {
    const char* name;
    sshclient::Bytes script;
    std::string err;
  } cases[] = {
      {"end after the identification", id, "EOF"},
      {"no identification in 64 lines", Text(junk + "SSH-2.0-late\r\n"), "ssh: no identification line"},
      {"identification line without end", Text(std::string(9000, 'x')), "ssh: identification line too long"},
      {"disconnect", Cat({id, ClearPacket(disconnect)}), "ssh: disconnect, reason 2: bye"},
      {"huge packet length", Cat({id, {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0}}), "ssh: bad packet length"},
      {"padding under 4 bytes", Cat({id, ClearPacket({sshclient::kMsgKexInit}, 2)}), "ssh: bad padding"},
      {"no common key exchange", Cat({id, ClearPacket(ServerKexInit("diffie-hellman-group1-sha1"))}),
       "ssh: no common key exchange algorithm"},
      // The prefix-truncation guard: a strict server's init must be its
      // first packet.
      {"strict init after an ignore message",
       Cat({id, ClearPacket({sshclient::kMsgIgnore, 0, 0, 0, 0}),
            ClearPacket(ServerKexInit("curve25519-sha256,kex-strict-s-v00@openssh.com"))}),
       "ssh: strict key exchange: the init was not the first message"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    base::UniqueFd client(sv[0]), server(sv[1]);
    ASSERT_EQ(send(server.get(), c.script.data(), c.script.size(), 0), static_cast<ssize_t>(c.script.size()))
        << c.name;
    // The client's own writes still land; only the server's reads end.
    ASSERT_EQ(shutdown(server.get(), SHUT_WR), 0);
    auto ctx = base::Background();
    Waker waker(ctx);
    sshclient::Transport t(ctx, client.get(), waker.fd());
    sshclient::Exchanged ex;
    base::Error err = sshclient::Exchange(t, ex);
    EXPECT_EQ(err ? err.Message() : "no error", c.err) << c.name;
    EXPECT_FALSE(ex.hostKey) << c.name;
  }
}

}  // namespace
}  // namespace klev::health
