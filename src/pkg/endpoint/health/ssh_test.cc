// The SSH probe against sshd: host certificates, targets, authentication
// and the preparation of its files.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/health_testing.h"
#include "pkg/endpoint/health/ssh_testing.h"

namespace klev::health {
namespace {

using namespace std::chrono_literals;

// Runs the SSH probe against live sshd processes and compares status, reason, details and, for
// authentication, the server's own log. Most tests are tables: each row fills a Probe message, and
// the time handed to Probe moves a certificate through its lifetime without waiting. The host
// certificate table covers validation without credentials, and the authentication table keeps that
// certificate fixed and varies the client side. The remaining tests cover the default port, IPv6
// targets, unsuitable host keys and a peer that never speaks.
class SSHProbeTest : public testing::SSHServerTest {};

// Reasons show times in the machine's zone, so the expected text has to be built with the same
// offset and not in UTC.
std::string Local(base::Time t) { return base::FormatRFC3339(t, base::LocalOffsetSeconds(t)); }

TEST_F(SSHProbeTest, HostCertificateTable) {
  int port = testing::FreePort();
  auto sshd = Sshd("valid-cert.pub", port);
  ASSERT_TRUE(testing::Connectable("127.0.0.1", port));
  // ssh-keyscan's view of what the server presents: the certificate our
  // probe reads (serial 99 below).
  {
    // With -c, ssh-keyscan asks for certificates instead of plain host keys. This gives a view of
    // the server that does not depend on the probe's own code.
    std::string cmd = "ssh-keyscan -c -p " + std::to_string(port) + " 127.0.0.1 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    auto served = base::ReadFile(dir_ + "/valid-cert.pub");
    ASSERT_TRUE(served.ok());
    // Keeps the key type and the base64 blob, that is, everything up to the second blank, and
    // drops the comment. The scan output puts the host in front of them, hence the substring
    // search below.
    std::string blob = served->substr(0, served->find(' ', served->find(' ') + 1));
    EXPECT_NE(out.find(blob), std::string::npos) << out;
  }
  // Integer division rounds down, so a time of validBefore_ - third leaves no more than a third of
  // the lifetime, and that row lands on the warning side of the rule.
  const auto third = (validBefore_ - validAfter_) / 3;
  // Has to be well clear of the warning: after 2 hours more than a third of the lifetime must
  // remain, which holds when the certificate is valid for longer than 3 hours.
  const base::Time fresh = validAfter_ + 2h;
  // The date rows sit one second outside the window because the bounds themselves still pass.
  // Server name "B" against the principal "b" shows that case is ignored. The missing CA file, the
  // file that is no key and the URL without a host fail before a connection is made, so their
  // reasons carry no connection error.
  struct Case {
    const char* name;
    std::string target, serverName, root;
    // The moment at which the probe is to judge the certificate.
    base::Time now;
    ::corvane::Status status;
    std::string reason;  // a prefix when it ends with "*"
  } cases[] = {
      {"principals a, b and server name B", "127.0.0.1:" + std::to_string(port), "B", dir_ + "/ca.pub", fresh,
       ::corvane::OK, ""},
      {"ssh URL with a user and no credentials", "ssh://" + User() + "@127.0.0.1:" + std::to_string(port), "", "",
       fresh, ::corvane::OK, ""},
      {"principal missing", "127.0.0.1:" + std::to_string(port), "c", "", fresh, ::corvane::ERROR,
       "the certificate principals are not valid: expected \"c\", found [\"a\" \"b\"]"},
      {"CA line with options", "127.0.0.1:" + std::to_string(port), "", dir_ + "/ca-options.pub", fresh,
       ::corvane::OK, ""},
      {"other CA", "127.0.0.1:" + std::to_string(port), "", dir_ + "/other-ca.pub", fresh, ::corvane::ERROR,
       "the certificate is not valid: *"},
      {"expired", "127.0.0.1:" + std::to_string(port), "", "", validBefore_ + 1s, ::corvane::ERROR,
       "the certificate is expired: notAfter is " + Local(validBefore_)},
      {"not yet valid", "127.0.0.1:" + std::to_string(port), "", "", validAfter_ - 1s, ::corvane::ERROR,
       "the certificate is not valid: notBefore is " + Local(validAfter_)},
      {"a third left", "127.0.0.1:" + std::to_string(port), "", dir_ + "/ca.pub", validBefore_ - third,
       ::corvane::WARNING, "the certificate will expire soon: expires in " + base::FormatDuration(third) + ", notAfter is " + Local(validBefore_)},
      {"missing CA file", "127.0.0.1:" + std::to_string(port), "", dir_ + "/missing.pub", fresh, ::corvane::ERROR,
       "failed reading CA public key file at \"" + dir_ + "/missing.pub\": *"},
      {"CA file that is no key", "127.0.0.1:" + std::to_string(port), "", dir_ + "/sshd-" + std::to_string(port) + ".conf",
       fresh, ::corvane::ERROR, "failed parsing CA public key file at *"},
      {"ssh URL without host", "ssh://probe:secret@", "", "", fresh, ::corvane::ERROR,
       "error parsing \"ssh://probe:xxxxx@\": host is empty"},
  };
  for (const auto& c : cases) {
    ::corvane::Probe p;
    p.set_protocol(::corvane::SSH);
    p.set_target(c.target);
    // An empty name or root file leaves the matching check out, so one loop serves the rows with
    // and without them.
    p.set_server_name(c.serverName);
    p.set_root_file(c.root);
    auto r = Probe(p, c.now);
    // Comparing the names and not the numbers makes a failure readable.
    EXPECT_EQ(::corvane::Status_Name(r.status()), ::corvane::Status_Name(c.status)) << c.name << ": " << r.reason();
    EXPECT_TRUE(testing::ReasonMatches(r.reason(), c.reason)) << c.name << ": " << r.reason();
    // An OK here still comes from a refused login: no method was offered, so checkSSH ignores the
    // authentication error.
    if (r.status() == ::corvane::OK) {
      EXPECT_EQ(r.certificate().type(), ::corvane::SSH_HOST);
      EXPECT_EQ(r.certificate().serial_number(), "99");
      // Without credentials the handshake never completes.
      EXPECT_EQ(r.details(), "") << c.name;
    }
  }
}

// Client authentication against the same sshd: what it accepts and refuses
// is its own judgement, and its log confirms which method got in.
TEST_F(SSHProbeTest, AuthenticationTable) {
  // One sshd serves the whole table, and the log checks after the loop read what its connections
  // left behind.
  int port = testing::FreePort();
  auto sshd = Sshd("valid-cert.pub", port);
  ASSERT_TRUE(testing::Connectable("127.0.0.1", port));
  // Begins with the "@", so a user alone or user:password can be put in front of it.
  const std::string at = "@127.0.0.1:" + std::to_string(port);
  const std::string target = "ssh://" + User() + at;
  const base::Time fresh = validAfter_ + 2h;
  const auto third = (validBefore_ - validAfter_) / 3;
  // Captures nothing, which works only because dir_ is a static member of the fixture.
  auto path = [](const std::string& name) { return dir_ + "/" + name; };
  // Rows differ in how far they get. Unreadable or malformed files stop in checkSSH, and a
  // certificate of another key stops in Signers, both before dialing. The refused ones reach sshd.
  // The row with a refused certificate passes because the bare key is offered after it, and
  // "wrong%20one" sends a password through percent decoding.
  struct Case {
    const char* name;
    std::string target, crt, key;
    base::Time now;
    ::corvane::Status status;
    std::string reason;  // a prefix when it ends with "*"
    std::string logged;  // what sshd logs for it, if anything
  } cases[] = {
      {"authorized ed25519 key", target, path("client.pub"), path("client"), fresh, ::corvane::OK, "",
       "Accepted publickey for " + User() + " from 127.0.0.1 port"},
      {"authorized RSA key (rsa-sha2-256)", target, path("client-rsa.pub"), path("client-rsa"), fresh,
       ::corvane::OK, "", "ssh2: RSA SHA256:"},
      {"authorized ECDSA key in a PEM file", target, path("client-ecdsa.pub"), path("client-ecdsa"), fresh,
       ::corvane::OK, "", "ssh2: ECDSA SHA256:"},
      {"user certificate of the trusted CA", target, path("certified-cert.pub"), path("certified"), fresh,
       ::corvane::OK, "", "ID certified-id (serial 5) CA ED25519"},
      {"RSA user certificate (rsa-sha2-256-cert-v01)", target, path("certified-rsa-cert.pub"), path("client-rsa"),
       fresh, ::corvane::OK, "", "ID certified-rsa (serial 6) CA ED25519"},
      {"certificate refused, then the key alone", target, path("client-other-cert.pub"), path("client"), fresh,
       ::corvane::OK, "", ""},
      {"refused client key", target, path("refused.pub"), path("refused"), fresh, ::corvane::ERROR,
       "authentication failed", ""},
      {"refused client key with a due host certificate", target, path("refused.pub"), path("refused"),
       validBefore_ - third, ::corvane::WARNING, "the certificate will expire soon: *", ""},
      {"refused password", "ssh://" + User() + ":wrong%20one" + at, "", "", fresh, ::corvane::ERROR,
       "authentication failed", "Failed password for " + User()},
      {"password refused, key accepted", "ssh://" + User() + ":wrong" + at, path("client.pub"), path("client"),
       fresh, ::corvane::OK, "", ""},
      {"certificate of another key", target, path("certified-cert.pub"), path("client"), fresh, ::corvane::ERROR,
       "error creating signer: ssh: signer and cert have different public key", ""},
      {"missing public key file", target, path("missing.pub"), path("client"), fresh, ::corvane::ERROR,
       "failed reading public key file at \"" + path("missing.pub") + "\": *", ""},
      {"public key file that is no key", target, path("client"), path("client"), fresh, ::corvane::ERROR,
       "failed parsing public key file at \"" + path("client") + "\": *", ""},
      {"missing private key file", target, path("client.pub"), path("missing"), fresh, ::corvane::ERROR,
       "failed reading private key file at \"" + path("missing") + "\": *", ""},
      {"private key file that is no key", target, path("client.pub"), path("client.pub"), fresh, ::corvane::ERROR,
       "failed parsing private key file at \"" + path("client.pub") + "\": *", ""},
  };
  for (const auto& c : cases) {
    ::corvane::Probe p;
    p.set_protocol(::corvane::SSH);
    p.set_target(c.target);
    // Set for every row, so the host certificate's signature is verified before any credential is
    // offered.
    p.set_root_file(dir_ + "/ca.pub");
    // The password-only row leaves both paths empty, and the probe then loads no client key.
    p.set_crt_file(c.crt);
    p.set_key_file(c.key);
    auto r = Probe(p, c.now);
    EXPECT_EQ(::corvane::Status_Name(r.status()), ::corvane::Status_Name(c.status)) << c.name << ": " << r.reason();
    EXPECT_TRUE(testing::ReasonMatches(r.reason(), c.reason)) << c.name << ": " << r.reason();
    if (r.status() == ::corvane::OK) {
      // A completed handshake: the server's identification is known.
      EXPECT_EQ(r.certificate().serial_number(), "99") << c.name;
      // Empty details are replaced by an empty object, so a missing version shows up as a failed
      // expectation below and not as a parse exception.
      auto d = nlohmann::json::parse(r.details().empty() ? "{}" : r.details());
      // Searching backwards from position 0 is a prefix test: the result is 0 only if the text
      // starts with it.
      EXPECT_EQ(d.value("serverVersion", "").rfind("SSH-2.0-OpenSSH", 0), 0u) << c.name << ": " << d.dump();
    } else {
      // Holds for the warning row too: its login was refused, and the version is recorded only
      // after a successful one.
      EXPECT_EQ(r.details(), "") << c.name;
    }
    // An empty string means that the row makes no claim about the log.
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(port, c.logged)) << c.name << ": " << c.logged;
    }
  }
  // The transport the probe negotiates with a current sshd: its first
  // choice, which is OpenSSH's too.
  EXPECT_TRUE(Logged(port, "kex: algorithm: curve25519-sha256"));
  // The MAC is implicit because this cipher authenticates its packets itself, so no separate
  // algorithm is negotiated. Both directions are checked, as they are agreed separately.
  EXPECT_TRUE(Logged(port, "client->server cipher: chacha20-poly1305@openssh.com MAC: <implicit>"));
  EXPECT_TRUE(Logged(port, "server->client cipher: chacha20-poly1305@openssh.com MAC: <implicit>"));
  // The strict key exchange: sshd resets its counters at NEWKEYS, so our
  // MACs only verify because the probe resets its own too.
  EXPECT_TRUE(Logged(port, "resetting send seqnr"));
  EXPECT_TRUE(Logged(port, "resetting read seqnr"));
}

// Port 22 is the default, for bare targets and ssh URLs alike; the server
// has a loopback address of its own.
TEST_F(SSHProbeTest, DefaultPort22) {
  // Binding a port this low normally takes root, so other users skip the test instead of failing
  // it.
  if (geteuid() != 0) GTEST_SKIP() << "port 22 needs root";
  auto sshd = Sshd("valid-cert.pub", 22, "127.0.45.1");
  ASSERT_TRUE(testing::Connectable("127.0.45.1", 22));
  for (std::string target : {std::string("127.0.45.1"), "ssh://" + User() + "@127.0.45.1"}) {
    ::corvane::Probe p;
    p.set_protocol(::corvane::SSH);
    p.set_target(target);
    // Both targets get the same key. Without credentials the bare target would be reported as OK,
    // because a refusal counts only when a method was offered.
    p.set_crt_file(dir_ + "/client.pub");
    p.set_key_file(dir_ + "/client");
    auto r = Probe(p, validAfter_ + 2h);
    // The bare target has no user, whom the server refuses.
    bool bare = target.find('@') == std::string::npos;
    // An empty reason stands for success: for the URL the key is accepted and the version appears
    // in the details, for the bare target neither happens.
    EXPECT_EQ(r.reason(), bare ? "authentication failed" : "") << target;
    EXPECT_EQ(r.details().empty(), bare) << target;
  }
}

// IPv6 literals in brackets, bare and in an ssh URL.
TEST_F(SSHProbeTest, IPv6Literal) {
  {
    // Tries to bind ::1 on a port of the kernel's choice, because a machine may lack an IPv6
    // loopback even when such sockets can be created. The block closes the descriptor before it
    // decides to skip.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool v6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback";
  }
  int port = testing::FreePort();
  auto sshd = Sshd("valid-cert.pub", port, "::1");
  ASSERT_TRUE(testing::Connectable("::1", port));
  const std::string hostPort = "[::1]:" + std::to_string(port);
  // Both rows expect OK, but only the one with credentials completes a login and so has details.
  struct Case {
    std::string target;
    bool credentials;
    bool details;
  } cases[] = {{hostPort, false, false}, {"ssh://" + User() + "@" + hostPort, true, true}};
  for (const auto& c : cases) {
    ::corvane::Probe p;
    p.set_protocol(::corvane::SSH);
    p.set_target(c.target);
    if (c.credentials) {
      p.set_crt_file(dir_ + "/client.pub");
      p.set_key_file(dir_ + "/client");
    }
    auto r = Probe(p, validAfter_ + 2h);
    EXPECT_EQ(r.status(), ::corvane::OK) << c.target << ": " << r.reason();
    EXPECT_EQ(!r.details().empty(), c.details) << c.target;
  }
  // Nothing listens on port 1: the dial error names the bracketed address.
  ::corvane::Probe p;
  p.set_protocol(::corvane::SSH);
  // The expected reason holds the address as dialSSH rebuilds it from host and port, so this
  // checks the brackets on the way in and on the way out.
  p.set_target("[::1]:1");
  auto r = Probe(p, validAfter_ + 2h);
  EXPECT_TRUE(testing::ReasonMatches(r.reason(), "error dialing \"[::1]:1\": *")) << r.reason();
}

TEST_F(SSHProbeTest, PlainHostKeyAndUserCertificate) {
  // Both servers are refused by the judge, yet the dial hands their key back, which lets checkSSH
  // name the actual cause.
  struct Case {
    const char* name;
    std::string cert;
    std::string reason;
  } cases[] = {
      {"plain host key", "", "certificate not found"},
      {"user certificate as host key", "user-cert.pub", "the certificate is not valid: not a host certificate"},
  };
  for (const auto& c : cases) {
    // The host key is chosen when sshd starts, so each row needs a server and a port of its own.
    int port = testing::FreePort();
    auto sshd = Sshd(c.cert, port);
    ASSERT_TRUE(testing::Connectable("127.0.0.1", port)) << c.name;
    ::corvane::Probe p;
    p.set_protocol(::corvane::SSH);
    p.set_target("127.0.0.1:" + std::to_string(port));
    // The time has to lie inside the user certificate's validity: dates are checked before the
    // type, and an expired one would give another reason.
    auto r = Probe(p, validAfter_ + 2h);
    EXPECT_EQ(r.status(), ::corvane::ERROR) << c.name;
    EXPECT_EQ(r.reason(), c.reason) << c.name;
  }
}

TEST_F(SSHProbeTest, ContextEndsBeforeTheHostKey) {
  // The connection succeeds through the backlog, so the probe gets past ConnectTCP and waits in
  // the key exchange for an identification that never comes.
  testing::SilentListener ln;
  ASSERT_TRUE(ln.ok());
  std::string address = ln.Address();
  // Short enough to keep the test quick, and the only thing that ends this probe.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  ::corvane::Probe p;
  p.set_protocol(::corvane::SSH);
  p.set_target(address);
  auto r = Probe(p, validAfter_ + 2h, ctx);
  EXPECT_EQ(r.status(), ::corvane::ERROR);
  // "connecting" and not "dialing" shows that the TCP connection stood when time ran out. The text
  // after the address is the context's own error, which replaces whatever the interrupted exchange
  // returned.
  EXPECT_EQ(r.reason(), "error connecting \"" + address + "\": context deadline exceeded");
}

}  // namespace
}  // namespace klev::health
