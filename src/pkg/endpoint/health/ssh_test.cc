#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file.h"
#include "crypto/sshutil/certificate.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/endpoint/health/health.h"
#include "pkg/endpoint/health/health_testing.h"
#include "pkg/endpoint/health/internal.h"

namespace klev::health {
namespace {

using namespace std::chrono_literals;

// Host keys and certificates made by ssh-keygen, served by sshd started as
// an unprivileged user with a configuration file of its own.
class SSHProbeTest : public ::testing::Test {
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

  // sshd serving the host key with the certificate (none for "").
  std::unique_ptr<testproc::Child> Sshd(const std::string& cert, int port) {
    std::string cfg = dir_ + "/sshd-" + std::to_string(port) + ".conf";
    std::string text = "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                       "/host\nPidFile none\nUsePAM no\nStrictModes no\nAuthorizedKeysFile none\n"
                       "PasswordAuthentication no\nTrustedUserCAKeys " + dir_ + "/ca.pub\n";
    if (!cert.empty()) text += "HostCertificate " + dir_ + "/" + cert + "\n";
    EXPECT_FALSE(base::WriteFileAtomic(cfg, text, 0644));
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", cfg};
    if (geteuid() == 0)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto child = std::make_unique<testproc::Child>(argv);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && !testing::Connectable("127.0.0.1", port))
      std::this_thread::sleep_for(20ms);
    return child;
  }

  ::corvane::EndpointHealthReport Probe(const ::corvane::Probe& p, base::Time now,
                                        const base::Context& ctx = base::Background()) {
    auto clk = std::make_shared<clock::testing::Fake>(now);
    Checker c(nullptr, nullptr, {WithClock(clk)});
    return c.Check(ctx, "ssh-1", p, {WithClock(clk)}).endpoint();
  }

  static std::string dir_;
  static base::Time validAfter_, validBefore_;
};
std::string SSHProbeTest::dir_;
base::Time SSHProbeTest::validAfter_;
base::Time SSHProbeTest::validBefore_;

std::string Local(base::Time t) { return base::FormatRFC3339(t, base::LocalOffsetSeconds(t)); }

TEST_F(SSHProbeTest, HostCertificateTable) {
  int port = testing::FreePort();
  auto sshd = Sshd("valid-cert.pub", port);
  ASSERT_TRUE(testing::Connectable("127.0.0.1", port));
  // ssh-keyscan's view of what the server presents: the certificate our
  // probe reads (serial 99 below).
  {
    std::string cmd = "ssh-keyscan -c -p " + std::to_string(port) + " 127.0.0.1 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    auto served = base::ReadFile(dir_ + "/valid-cert.pub");
    ASSERT_TRUE(served.ok());
    std::string blob = served->substr(0, served->find(' ', served->find(' ') + 1));
    EXPECT_NE(out.find(blob), std::string::npos) << out;
  }
  const auto third = (validBefore_ - validAfter_) / 3;
  const base::Time fresh = validAfter_ + 2h;
  struct Case {
    const char* name;
    std::string target, serverName, root;
    base::Time now;
    ::corvane::Status status;
    std::string reason;  // a prefix when it ends with "*"
  } cases[] = {
      {"principals a, b and server name B", "127.0.0.1:" + std::to_string(port), "B", dir_ + "/ca.pub", fresh,
       ::corvane::OK, ""},
      {"ssh URL with user and password", "ssh://probe:secret@127.0.0.1:" + std::to_string(port), "", "", fresh,
       ::corvane::OK, ""},
      {"principal missing", "127.0.0.1:" + std::to_string(port), "c", "", fresh, ::corvane::ERROR,
       "the certificate principals are not valid: expected \"c\", found [\"a\" \"b\"]"},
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
    p.set_server_name(c.serverName);
    p.set_root_file(c.root);
    auto r = Probe(p, c.now);
    EXPECT_EQ(::corvane::Status_Name(r.status()), ::corvane::Status_Name(c.status)) << c.name << ": " << r.reason();
    EXPECT_TRUE(testing::ReasonMatches(r.reason(), c.reason)) << c.name << ": " << r.reason();
    if (r.status() == ::corvane::OK) {
      EXPECT_EQ(r.certificate().type(), ::corvane::SSH_HOST);
      EXPECT_EQ(r.certificate().serial_number(), "99");
      auto d = nlohmann::json::parse(r.details());
      EXPECT_EQ(d["serverVersion"].get<std::string>().rfind("SSH-2.0-OpenSSH", 0), 0u) << d.dump();
    }
  }
}

TEST_F(SSHProbeTest, PlainHostKeyAndUserCertificate) {
  struct Case {
    const char* name;
    std::string cert;
    std::string reason;
  } cases[] = {
      {"plain host key", "", "certificate not found"},
      {"user certificate as host key", "user-cert.pub", "the certificate is not valid: not a host certificate"},
  };
  for (const auto& c : cases) {
    int port = testing::FreePort();
    auto sshd = Sshd(c.cert, port);
    ASSERT_TRUE(testing::Connectable("127.0.0.1", port)) << c.name;
    ::corvane::Probe p;
    p.set_protocol(::corvane::SSH);
    p.set_target("127.0.0.1:" + std::to_string(port));
    auto r = Probe(p, validAfter_ + 2h);
    EXPECT_EQ(r.status(), ::corvane::ERROR) << c.name;
    EXPECT_EQ(r.reason(), c.reason) << c.name;
  }
}

TEST_F(SSHProbeTest, ContextEndsBeforeTheHostKey) {
  testing::SilentListener ln;
  ASSERT_TRUE(ln.ok());
  std::string address = ln.Address();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  ::corvane::Probe p;
  p.set_protocol(::corvane::SSH);
  p.set_target(address);
  auto r = Probe(p, validAfter_ + 2h, ctx);
  EXPECT_EQ(r.status(), ::corvane::ERROR);
  EXPECT_EQ(r.reason(), "error connecting \"" + address + "\": context deadline exceeded");
}

}  // namespace
}  // namespace klev::health
