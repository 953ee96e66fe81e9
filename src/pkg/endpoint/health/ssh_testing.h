// The SSH probe's and transport's tests' server: host and client keys and
// certificates made by ssh-keygen in a folder of the test suite, and sshd
// processes on loopback ports that log what they negotiated.
//
//   class SSHProbeTest : public testing::SSHServerTest {};
//   TEST_F(SSHProbeTest, X) { auto sshd = Sshd("valid-cert.pub", port); ... Logged(port, "...") }
//
// Thread-safety: the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "crypto/sshutil/certificate.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/health_testing.h"
#include "pkg/endpoint/health/internal.h"

namespace klev::health::testing {

// Host keys and certificates made by ssh-keygen, served by sshd started as
// an unprivileged user with a configuration file of its own.
class SSHServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/klev-health-ssh-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    std::vector<std::string> steps = {
        "ssh-keygen -q -t ed25519 -N '' -f host",
        "ssh-keygen -q -t ed25519 -N '' -f ca",
        "ssh-keygen -q -t ed25519 -N '' -f other-ca",
        "cp host.pub valid.pub && ssh-keygen -q -s ca -I host -h -n a,b -z 99 -V -1h:+3d valid.pub",
        "cp host.pub user.pub && ssh-keygen -q -s ca -I user -n a,b -V -1h:+3d user.pub",
        "ssh-keygen -q -t rsa -b 2048 -N '' -f host-rsa && ssh-keygen -q -s ca -I rsa -h -n a -V -1h:+3d host-rsa.pub",
        "ssh-keygen -q -t ecdsa -b 384 -N '' -f host-ecdsa && "
        "ssh-keygen -q -s ca -I ecdsa -h -n a -V -1h:+3d host-ecdsa.pub",
        // The CA key as an authorized-keys line with options, after a comment.
        "(echo '# the host CA'; printf 'cert-authority,principals=\"a b\" '; cat ca.pub) > ca-options.pub",
        // Client keys: accepted through the authorized keys, refused, and
        // certified by the trusted CA for the login user.
        "ssh-keygen -q -t ed25519 -N '' -f client",
        "ssh-keygen -q -t rsa -b 2048 -N '' -f client-rsa",
        "ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f client-ecdsa",
        "ssh-keygen -q -t ed25519 -N '' -f refused",
        "ssh-keygen -q -t ed25519 -N '' -f certified",
        "cat client.pub client-rsa.pub client-ecdsa.pub > authorized_keys",
        "ssh-keygen -q -s ca -I certified-id -n " + User() + " -z 5 -V -1h:+3d certified.pub",
        "cp client-rsa.pub certified-rsa.pub && ssh-keygen -q -s ca -I certified-rsa -n " + User() +
            " -z 6 -V -1h:+3d certified-rsa.pub",
        // A certificate of the authorized key by a CA the server does not
        // trust: refused, so the key alone must be tried next.
        "cp client.pub client-other.pub && ssh-keygen -q -s other-ca -I other -n " + User() +
            " -V -1h:+3d client-other.pub",
    };
    for (const auto& s : steps) ASSERT_EQ(testing::Run(dir_, s), 0) << s;
    if (geteuid() == 0) {
      ASSERT_EQ(testing::Run(dir_, "chown -R 65534:65534 ."), 0);
    }
    auto text = base::ReadFile(dir_ + "/valid-cert.pub");
    ASSERT_TRUE(text.ok());
    std::string line = text->substr(0, text->find('\n'));
    size_t sp = line.find(' ');
    auto wire = base::Base64Decode(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1));
    ASSERT_TRUE(wire.ok());
    auto cert = sshutil::ParseCertificateWire(*wire);
    ASSERT_TRUE(cert.ok());
    validAfter_ = TimeFromSeconds(static_cast<int64_t>(cert->valid_after));
    validBefore_ = TimeFromSeconds(static_cast<int64_t>(cert->valid_before));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // The user sshd runs as, the only one it can let in.
  static std::string User() {
    passwd* pw = getpwuid(geteuid() == 0 ? 65534 : geteuid());
    return pw ? pw->pw_name : "nobody";
  }
  static std::string LogPath(int port) { return dir_ + "/sshd-" + std::to_string(port) + ".log"; }
  // Waits (generously) until sshd logged the text.
  static bool Logged(int port, const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto log = base::ReadFile(LogPath(port));
      if (log.ok() && log->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // sshd serving a host key with its certificate (none for ""), logging to
  // its own file. Passwords go through PAM, which refuses them: the test
  // knows no account password.
  std::unique_ptr<testproc::Child> Sshd(const std::string& cert, int port, const std::string& ip = "127.0.0.1",
                                        const std::string& extra = "", const std::string& hostKey = "host") {
    std::string cfg = dir_ + "/sshd-" + std::to_string(port) + ".conf";
    std::string text = "Port " + std::to_string(port) + "\nListenAddress " + ip + "\nHostKey " + dir_ + "/" + hostKey + "\nPidFile none\nUsePAM yes\nStrictModes no\nAuthorizedKeysFile " + dir_ +
                       "/authorized_keys\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                       "TrustedUserCAKeys " + dir_ + "/ca.pub\n";
    if (!cert.empty()) text += "HostCertificate " + dir_ + "/" + cert + "\n";
    // Debug lines name the negotiated algorithms.
    text += "LogLevel DEBUG1\n" + extra;
    EXPECT_FALSE(base::WriteFileAtomic(cfg, text, 0644));
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-E", LogPath(port), "-f", cfg};
    if (geteuid() == 0)
      // Only the right to bind a low port is kept.
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"});
    auto child = std::make_unique<testproc::Child>(argv);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !testing::Connectable(ip, port))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return child;
  }

  ::corvane::EndpointHealthReport Probe(const ::corvane::Probe& p, base::Time now,
                                        const base::Context& ctx = base::Background()) {
    auto clk = std::make_shared<clock::testing::Fake>(now);
    Checker c(nullptr, nullptr, {WithClock(clk)});
    return c.Check(ctx, "ssh-1", p, {WithClock(clk)}).endpoint();
  }

  inline static std::string dir_;
  inline static base::Time validAfter_, validBefore_;
};

}  // namespace klev::health::testing
