// What strongSwan's NetworkManager plugin can do with a key that stays in
// the TPM: with "cert-source" "agent" charon-nm asks an SSH agent for the
// key of the profile's certificate. These tests run a real IKEv2 EAP-TLS
// exchange (testdata/eaptls_agent.sh: charon-nm given the connection as
// NetworkManager hands it over, against a charon responder) with the
// client's key in an SSH agent beside another key: RSA keys sign, in
// OpenSSH's agent and as a TPM key on swtpm in the agent's own SSH agent;
// ECDSA keys cannot. The last runs the profile vpn::Setup writes for a
// machine's RSA TPM key against the agent's SSH agent for VPN keys, through
// a renewal that replaces the key.
// They need root (a network namespace of their own) and skip without it
// or without strongSwan's charons.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm.h"
#include "crypto/x509/x509.h"
#include "internal/platform/platform_testing.h"
#include "internal/platform/vpn/vpn.h"
#include "internal/platform/wifi/networkmanager/testing/nm_double.h"
#include "internal/testenv/testenv.h"
#include "pkg/ssh/agent.h"
#include "internal/testenv/paths.h"

namespace klev::vpn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class EAPTLSAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* tool : {"/usr/lib/ipsec/charon-nm", "/usr/sbin/charon-systemd",
                             "/usr/sbin/swanctl", "/usr/bin/busctl", "/usr/bin/dbus-daemon"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    auto rootKey = keyutil::GenerateSigner("EC", "P-256", 0);
    ASSERT_TRUE(rootKey.ok());
    rootKey_ = *rootKey;
    root_.SerialNumber = x509::BigInt::FromInt64(1);
    root_.Subject.CommonName = "Endpoint Root";
    root_.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
    root_.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
    root_.IsCA = true;
    root_.BasicConstraintsValid = true;
    root_.KeyUsage = x509::KeyUsageCertSign;
    auto der = x509::CreateCertificate(root_, root_, rootKey_->Public(), *rootKey_);
    ASSERT_TRUE(der.ok()) << der.error().Message();
    std::ofstream(dir_.Path("root.crt")) << x509::EncodePEM("CERTIFICATE", *der);
  }

  // The endpoint's certificate for pub, under the endpoint's root (the
  // gateway's with an address), in the file named.
  x509::Certificate Issue(const keys::PublicKey& pub, const std::string& file = "service.crt",
                          std::optional<x509::IP> address = std::nullopt) {
    x509::Certificate t;
    t.SerialNumber = x509::BigInt::FromInt64(address ? 2 : ++serial_);
    t.Subject.CommonName = address ? address->String() : "laptop-7.corp.example";
    if (address) t.IPAddresses.push_back(*address);
    t.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
    t.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
    t.KeyUsage = x509::KeyUsageDigitalSignature;
    auto der = x509::CreateCertificate(t, root_, pub, *rootKey_);
    EXPECT_TRUE(der.ok()) << der.error().Message();
    if (!der.ok()) return t;
    std::ofstream(dir_.Path(file)) << x509::EncodePEM("CERTIFICATE", *der);
    return *x509::ParseCertificate(*der);
  }

  // Runs the exchange with the key behind agentSocket, or the connection of
  // a profile file (eaptls_agent.sh); true when both ends established the
  // IKE_SA.
  bool Exchange(const std::string& agentSocket, const std::string& profile = "") {
    fs::remove_all(dir_.Path("ike"));
    fs::create_directory(dir_.Path("ike"));
    std::vector<std::string> argv{"unshare", "-n", (std::string(TESTDATA) + "/eaptls_agent.sh"), dir_.Path("ike"),
                                  agentSocket, dir_.Path("service.crt"), dir_.Path("root.crt")};
    if (!profile.empty()) argv.push_back(profile);
    auto o = platform::testing::Run(argv, true);
    initiatorLog_ = ReadFile(dir_.Path("ike/initiator.log"));
    EXPECT_TRUE(WIFEXITED(o.status)) << o.out;
    EXPECT_NE(WEXITSTATUS(o.status), 2) << o.out;  // the setup itself failed
    return o.Exited0();
  }

  // OpenSSH's ssh-agent on a socket of the test's, holding another RSA
  // key and then keyFile.
  std::string OpenSSHAgent(const std::string& keyFile) {
    std::string sock = dir_.Path("openssh-agent.sock");
    agentPid_ = platform::testing::Spawn({"ssh-agent", "-D", "-a", sock});
    for (int i = 0; i < 100 && !fs::exists(sock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::setenv("SSH_AUTH_SOCK", sock.c_str(), 1), 0);
    std::string other = dir_.Path("other.key");
    EXPECT_TRUE(platform::testing::Run({"openssl", "genrsa", "-out", other}, true).Exited0());
    EXPECT_EQ(::chmod(other.c_str(), 0600), 0);
    for (const auto& key : {other, keyFile}) {
      auto added = platform::testing::Run({"ssh-add", key}, true);
      EXPECT_TRUE(added.Exited0()) << added.out;
    }
    ::unsetenv("SSH_AUTH_SOCK");
    return sock;
  }

  // A new RSA 2048 key in the test's software TPM, started at the first.
  std::shared_ptr<keys::Signer> TPMKey(const std::string& name) {
    if (!tpm_) {
      auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
      EXPECT_TRUE(swtpm.ok()) << swtpm.error().Message();
      if (!swtpm.ok()) return nullptr;
      swtpm_ = std::move(*swtpm);
      auto t = tpm::TPM::New({tpm::WithDeviceName(swtpm_->TCTI()),
                              tpm::WithStore(storage::NewDirstore(swtpm_->Dir() / "store"))});
      EXPECT_TRUE(t.ok()) << t.error().Message();
      if (!t.ok()) return nullptr;
      tpm_ = *t;
    }
    auto key = tpm_->CreateKey(base::Background(), name, {"RSA", 2048});
    EXPECT_TRUE(key.ok()) << key.error().Message();
    if (!key.ok()) return nullptr;
    auto signer = (*key)->Signer(base::Background());
    EXPECT_TRUE(signer.ok()) << signer.error().Message();
    return signer.ok() ? std::shared_ptr<keys::Signer>(*signer) : nullptr;
  }

  // Serves the agent on a socket of the test's folder until the test ends.
  std::string Serve(const std::shared_ptr<ssh::Agent>& agent, const std::string& name) {
    const std::string sock = dir_.Path(name);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stopServing_.push_back(cancel);
    servers_.emplace_back([agent, sock, ctx = ctx] { (void)agent->Listen(ctx, sock); });
    for (int i = 0; i < 200 && !fs::exists(sock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return sock;
  }

  void TearDown() override {
    for (auto& stop : stopServing_) stop();
    for (auto& t : servers_) t.join();
    stopServing_.clear();
    servers_.clear();
    if (agentPid_ > 0) {
      ::kill(agentPid_, SIGTERM);
      ::waitpid(agentPid_, nullptr, 0);
    }
    agentPid_ = -1;
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<keys::Signer> rootKey_;
  x509::Certificate root_;
  std::string initiatorLog_;
  pid_t agentPid_ = -1;
  int64_t serial_ = 6;
  std::unique_ptr<tpmtest::Swtpm> swtpm_;
  std::shared_ptr<tpm::TPM> tpm_;
  std::vector<base::CancelFunc> stopServing_;
  std::vector<std::thread> servers_;
};

// The public key of a PEM key file, by openssl.
keys::PublicKey PublicKeyOf(const std::string& keyFile) {
  auto der = platform::testing::Run({"openssl", "pkey", "-in", keyFile, "-pubout", "-outform", "DER"});
  auto pub = keys::PublicKey::ParsePKIX(
      std::span(reinterpret_cast<const uint8_t*>(der.out.data()), der.out.size()));
  EXPECT_TRUE(pub.ok()) << pub.error().Message();
  return pub.ok() ? *pub : keys::PublicKey();
}

TEST_F(EAPTLSAgentTest, OpenSSHAgentKeys) {
  struct {
    std::string name;
    std::vector<std::string> genkey;
    bool established;
    std::string log;
  } cases[] = {
      // TLS 1.2's CertificateVerify in PKCS#1 v1.5 ("rsa-sha2-256"): the
      // agent plugin has no PSS, and charon falls back.
      {"rsa", {"openssl", "genrsa", "-out"}, true, "created signature with RSA_PKCS1_SHA256"},
      // The agent plugin knows no ECDSA scheme at all.
      {"ecdsa", {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out"}, false,
       "signature scheme ECDSA_WITH_SHA256_DER not supported by ssh-agent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::string keyFile = dir_.Path(c.name + ".key");
    c.genkey.push_back(keyFile);
    ASSERT_TRUE(platform::testing::Run(c.genkey, true).Exited0());
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    Issue(PublicKeyOf(keyFile));
    EXPECT_EQ(Exchange(OpenSSHAgent(keyFile)), c.established) << initiatorLog_;
    EXPECT_THAT(initiatorLog_, HasSubstr(c.log));
  }
}

// The agent's own SSH agent serves a TPM key as its keyring holds it:
// charon's EAP-TLS signature is the TPM's.
TEST_F(EAPTLSAgentTest, TPMKeyInTheAgentsSSHAgent) {
  auto signer = TPMKey("corp-vpn");
  ASSERT_TRUE(signer);
  Issue(signer->Public());

  auto agent = std::make_shared<ssh::Agent>();
  auto other = keyutil::GenerateSigner("RSA", "", 2048);
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE(agent->keyring().Add({.PrivateKey = *other, .Comment = "web"}));
  ASSERT_FALSE(agent->keyring().Add({.PrivateKey = signer, .Comment = "corp-vpn"}));
  EXPECT_TRUE(Exchange(Serve(agent, "ssh.sock"))) << initiatorLog_;
  EXPECT_THAT(initiatorLog_, HasSubstr("created signature with RSA_PKCS1_SHA256"));
  EXPECT_THAT(initiatorLog_, HasSubstr("EAP method EAP_TLS succeeded"));
}

// The machine's RSA TPM key as the agent serves it: in the agent's SSH
// agent for VPN keys (its own socket, beside another endpoint's key), the
// connection the profile vpn::Setup writes, and charon-nm signing EAP-TLS
// with the TPM through it. A renewal's new key replaces the old one in that
// agent; the same profile then signs with the new key.
TEST_F(EAPTLSAgentTest, TheProfileOfAMachinesTPMKeySignsThroughTheSSHAgentForVPNKeys) {
  auto nm = nmtest::NetworkManagerDouble::Start();

  // The gateway, at the profile's address, chains to the endpoint's root.
  const std::string gwKey = dir_.Path("gw.key");
  ASSERT_TRUE(platform::testing::Run({"openssl", "genrsa", "-out", gwKey}, true).Exited0());
  Issue(PublicKeyOf(gwKey), "gw.crt", x509::IP::FromV4(127, 0, 0, 1));
  testenv::ScopedEnv gwCert("GATEWAY_CERT", dir_.Path("gw.crt"));
  testenv::ScopedEnv gwKeyFile("GATEWAY_KEY", gwKey);

  auto agent = std::make_shared<ssh::Agent>();
  auto other = keyutil::GenerateSigner("RSA", "", 2048);
  ASSERT_TRUE(other.ok());
  const base::Time later = std::chrono::system_clock::now() + std::chrono::hours(1);
  ASSERT_FALSE(agent->AddKey(base::Background(), *other, "web", later));
  SetKeyAgentSocket(Serve(agent, "vpn-keys.sock"));

  ::corvane::Endpoint endpoint;
  endpoint.set_name("corp-vpn");
  endpoint.set_display_name("127.0.0.1");
  endpoint.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
  endpoint.mutable_certificate_info()->set_crt_file(dir_.Path("service.crt"));
  endpoint.mutable_certificate_info()->set_root_file(dir_.Path("root.crt"));
  ::corvane::VPNAccount account;
  account.set_connection_type(::corvane::IKE_V2_IPSEC);
  account.set_remote_address("127.0.0.1");
  account.mutable_ike()->set_eap(true);

  std::vector<std::shared_ptr<keys::Signer>> served;
  for (const std::string round : {"issued", "renewed"}) {
    SCOPED_TRACE(round);
    auto signer = TPMKey("corp-vpn-" + round);
    ASSERT_TRUE(signer);
    x509::Certificate leaf = Issue(signer->Public());
    served.push_back(signer);
    ASSERT_FALSE(agent->AddKey(base::Background(), served.back(), "corp-vpn", leaf.NotAfter.ToBase()));

    ASSERT_FALSE(vpn::Setup(base::Background(), endpoint, &account));
    auto connections = nm->Connections();
    ASSERT_EQ(connections.size(), 1u);
    auto sent = nm->Sent(connections[0].path, "Update");
    auto profile = sent.empty() ? nm->Sent("/org/freedesktop/NetworkManager/Settings", "AddConnection").at(0)
                                : sent.back();
    std::ofstream lines(dir_.Path("profile.tsv"));
    for (const char* kind : {"data", "secrets"})
      for (const auto& [k, v] : std::get<std::map<std::string, std::string>>(profile["vpn"][kind]))
        lines << (kind == std::string("data") ? "data" : "secret") << '\t' << k << '\t' << v << '\n';
    lines.close();

    EXPECT_TRUE(Exchange("", dir_.Path("profile.tsv"))) << initiatorLog_;
    EXPECT_THAT(initiatorLog_, HasSubstr("created signature with RSA_PKCS1_SHA256"));
    EXPECT_THAT(initiatorLog_, HasSubstr("EAP method EAP_TLS succeeded"));
  }
  SetKeyAgentSocket("");
  auto holds = [&](const std::shared_ptr<keys::Signer>& k) {
    return *agent->keyring().Holds(sshutil::NewPublicKey(k->Public())->wire);
  };
  EXPECT_FALSE(holds(served[0])) << "the renewal's key replaced the old one";
  EXPECT_TRUE(holds(served[1]));
  EXPECT_TRUE(holds(*other)) << "another endpoint's key stays";
}

}  // namespace
}  // namespace klev::vpn
