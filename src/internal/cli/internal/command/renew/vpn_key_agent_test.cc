// The SSH agent for VPN keys against a whole running agent: a machine VPN
// endpoint's RSA key in the TPM (made by the agent's own reload service) is
// served on that agent's socket alone, never on the SSH agent's, as
// OpenSSH's ssh-add lists them; after a renewal and after a start with a
// new key, the key of the endpoint's certificate is there and no other,
// and a key a client removed comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/agent/agent.h"

namespace {

namespace fs = std::filesystem;
using klev::agenttest::Agent;
using klev::agenttest::Sh;
using nlohmann::json;

constexpr char kCorpVPNID[] = "0a1b2c3d-0000-4000-8000-000000000009";

json CorpVPN() {
  return {{"id", kCorpVPNID},
          {"name", "corp-vpn"},
          {"kind", "DEVICE"},
          {"provisioner", "x5c"},
          {"certificateInfo", {{"type", "X509"}}},
          {"keyInfo", {{"protection", "HARDWARE"}, {"type", "RSA_2048"}}},
          {"x509Certificate", {{"commonName", "corp-vpn.example"}, {"sans", {"corp-vpn.example"}}}},
          {"hostIntegrations",
           {{{"type", "VPN"},
             {"vpnAccount",
              {{"connectionType", "IKE_V2_IPSEC"},
               {"remoteAddress", "gw.corp.example"},
               {"ike", {{"eap", true}}}}}}}}};
}

struct VPNKeyAgent : ::testing::Test {
  void SetUp() override {
    auto endpoints = klev::agenttest::SampleEndpoints();
    endpoints.push_back(CorpVPN());
    // A pass every two seconds: the restore is seen within a test's time.
    auto started = Agent::Start(
        {.endpoints = std::move(endpoints), .extraEnv = {"KLEV_AGENT_TICKER_DURATION=2s"}});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    agent = std::move(*started);
  }
  // ssh-add -L on a socket: its key lines.
  static std::vector<std::string> Listed(const fs::path& sock) {
    std::string out;
    Sh("SSH_AUTH_SOCK='" + sock.string() + "' ssh-add -L 2>/dev/null", &out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("ssh-") || line.starts_with("ecdsa-")) lines.push_back(line);
    return lines;
  }
  // The key the endpoint's certificate file names, as an SSH key line with
  // the endpoint's name, by openssl and ssh-keygen.
  std::string CertifiedKey() const {
    const fs::path pem = agent->Dir() / "corp-vpn.pub.pem";
    if (Sh("openssl x509 -pubkey -noout -in '" +
           agent->CertificateFile("corp-vpn").string() + "' > '" + pem.string() + "'") != 0)
      return "";
    std::string out;
    if (Sh("ssh-keygen -i -m PKCS8 -f '" + pem.string() + "'", &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out + " corp-vpn";
  }
  // The command's exit code; its output in out_.
  int Run(const std::string& args) {
    return Sh(agent->Command(args + " --ipc " + agent->IPCSocket().string() + " 2>&1"), &out_);
  }
  std::string out_;
  // The key-store files of the endpoint's TPM key that the reload service
  // made: the container "app-corp-vpn", named by the SHA-256 of its
  // UTF-16LE name (its first 16 bytes in hex).
  std::vector<fs::path> KeyFiles() const {
    std::string name;
    Sh("printf app-corp-vpn | iconv -t UTF-16LE | sha256sum | cut -c1-32", &name);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(agent->Dir()))
      if (e.path().filename() == name + ".pcpkey") out.push_back(e.path());
    return out;
  }
  std::unique_ptr<Agent> agent;
};

// Served where strongSwan looks, and nowhere an SSH client does; a
// renewal (the same key) and a start with a new key each leave exactly the
// key of the file's certificate.
TEST_F(VPNKeyAgent, TheMachinesTPMKeyIsServedApartAndFollowsRenewals) {
  const std::string boot = CertifiedKey();
  ASSERT_FALSE(boot.empty());
  EXPECT_EQ(Listed(agent->VPNKeySocket()), std::vector<std::string>{boot});
  for (const auto& line : Listed(agent->Dir() / "ssh.sock"))
    EXPECT_EQ(line.find(boot.substr(0, boot.rfind(' '))), std::string::npos)
        << "an SSH client is offered the VPN key: " << line;

  ASSERT_EQ(Run("renew corp-vpn"), 0) << out_;
  EXPECT_EQ(CertifiedKey(), boot) << "the renewal kept the key";
  EXPECT_EQ(Listed(agent->VPNKeySocket()), std::vector<std::string>{boot});

  // With the key's file gone, the next start's reload service makes a new
  // key, and its certificate's key is the one served.
  ASSERT_NE(agent->Stop(), -1) << "the agent stopped of itself";
  auto files = KeyFiles();
  ASSERT_EQ(files.size(), 1u);
  fs::remove(files[0]);
  ASSERT_FALSE(agent->Restart());
  const std::string renewed = CertifiedKey();
  EXPECT_NE(renewed, boot);
  EXPECT_EQ(Listed(agent->VPNKeySocket()), std::vector<std::string>{renewed});
}

// A key that ssh-add -D took out is back after the next pass.
TEST_F(VPNKeyAgent, AKeyAClientRemovedComesBack) {
  const std::string key = CertifiedKey();
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(Sh("SSH_AUTH_SOCK='" + agent->VPNKeySocket().string() + "' ssh-add -D >/dev/null 2>&1"),
            0);
  EXPECT_TRUE(Listed(agent->VPNKeySocket()).empty());
  std::vector<std::string> listed;
  for (int i = 0; i < 50 && listed.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listed = Listed(agent->VPNKeySocket());
  }
  EXPECT_EQ(listed, std::vector<std::string>{key});
  EXPECT_NE(agent->Stderr().find("restored VPN key missing from the SSH agent for VPN keys"),
            std::string::npos)
      << agent->Stderr();
}

}  // namespace
