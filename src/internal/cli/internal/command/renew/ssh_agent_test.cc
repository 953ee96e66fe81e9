// The built-in SSH agent against a whole running agent: every way an SSH
// endpoint is renewed leaves OpenSSH's ssh-add listing the certificate
// the endpoint's file holds, and identities a client removed come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/agent/agent.h"

namespace {

using klev::agenttest::Agent;
using klev::agenttest::Sh;
using nlohmann::json;

// The serials ssh-keygen reads in a file of certificate lines, in order.
std::vector<std::string> Serials(const std::string& file) {
  std::string out;
  std::vector<std::string> serials;
  if (Sh("ssh-keygen -L -f '" + file + "' 2>/dev/null", &out) != 0) return serials;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("Serial: ");
    if (at != std::string::npos) serials.push_back(line.substr(at + 8));
  }
  return serials;
}

struct SSHAgentAfterRenewal : ::testing::Test {
  void Boot(std::vector<json> endpoints) {
    // A pass every two seconds: the scheduled renewal and the restore
    // are seen within a test's time.
    auto started = Agent::Start(
        {.endpoints = std::move(endpoints), .extraEnv = {"KLEV_AGENT_TICKER_DURATION=2s"}});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    agent = std::move(*started);
  }
  std::string Sock() const { return (agent->Dir() / "ssh.sock").string(); }
  // ssh-add -L's certificate lines, and the serials ssh-keygen reads in them.
  std::vector<std::string> AgentSerials(std::string* listed = nullptr) const {
    std::string out;
    Sh("SSH_AUTH_SOCK='" + Sock() + "' ssh-add -L 2>&1", &out);
    if (listed) *listed = out;
    std::string certs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("-cert-v01@openssh.com ") != std::string::npos) certs += line + "\n";
    const std::string file = (agent->Dir() / "listed-cert.pub").string();
    std::ofstream(file) << certs;
    return Serials(file);
  }
  std::string FileSerial() const {
    auto s = Serials(agent->CertificateFile("ssh-user", /*ssh=*/true).string());
    return s.size() == 1 ? s[0] : "";
  }
  int Run(const std::string& args) const {
    return Sh(agent->Command(args + " --ipc " + agent->IPCSocket().string() + " >/dev/null 2>&1"));
  }
  std::unique_ptr<Agent> agent;
};

// renew, renew --all and doctor --renew each replace the certificate in
// the SSH agent with the one they wrote.
TEST_F(SSHAgentAfterRenewal, EveryOnDemandPathReplacesTheServedCertificate) {
  Boot(klev::agenttest::SampleEndpoints());
  const std::string boot = FileSerial();
  ASSERT_FALSE(boot.empty());
  std::string listed;
  ASSERT_EQ(AgentSerials(&listed), std::vector<std::string>{boot}) << listed;

  std::string previous = boot;
  const std::vector<std::string> paths = {
      "renew ssh-user", "renew --all",
      "doctor --renew --json --agent-path " + agent->AgentPath().string()};
  for (const std::string& args : paths) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run(args), 0);
    const std::string now = FileSerial();
    EXPECT_NE(now, previous);
    EXPECT_EQ(AgentSerials(&listed), std::vector<std::string>{now}) << listed;
    previous = now;
  }
}

// Identities that ssh-add -D took out are back after the next pass.
TEST_F(SSHAgentAfterRenewal, IdentitiesAClientRemovedComeBack) {
  Boot(klev::agenttest::SampleEndpoints());
  const std::string serial = FileSerial();
  ASSERT_EQ(Sh("SSH_AUTH_SOCK='" + Sock() + "' ssh-add -D >/dev/null 2>&1"), 0);
  std::string listed;
  EXPECT_TRUE(AgentSerials(&listed).empty()) << listed;
  std::vector<std::string> serials;
  for (int i = 0; i < 50 && serials.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    serials = AgentSerials(&listed);
  }
  EXPECT_EQ(serials, std::vector<std::string>{serial}) << listed;
  // The bare key is back beside its certificate, under the endpoint's name.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
  EXPECT_NE(agent->Stderr().find("restoring SSH identity missing from the SSH agent"),
            std::string::npos);
}

// The scheduled renewal of a certificate that is always due: the SSH
// agent serves the file's new certificate, never the one of the boot.
TEST_F(SSHAgentAfterRenewal, TheScheduledRenewalReplacesTheServedCertificate) {
  auto endpoints = klev::agenttest::SampleEndpoints();
  endpoints[1]["certificateInfo"]["duration"] = "20s";
  Boot(endpoints);
  const std::string boot = FileSerial();
  ASSERT_FALSE(boot.empty());
  std::string listed;
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string file = FileSerial();
    auto serials = AgentSerials(&listed);
    served = file != boot && serials == std::vector<std::string>{file};
  }
  EXPECT_TRUE(served) << listed;
}

}  // namespace
