// renew against a whole running agent on a software TPM.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/ipc/ipc.h"
#include "testing/agent/agent.h"

namespace {

using klev::agenttest::Agent;
using klev::agenttest::OpenSSLSerial;
using klev::agenttest::Sh;
using nlohmann::json;

struct RenewAgainstTheAgent : ::testing::Test {
  void SetUp() override {
    auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    agent = std::move(*started);
    ipc = " --ipc " + agent->IPCSocket().string();
    errFile = (agent->Dir() / "renew.err").string();
  }
  int Renew(const std::string& args, std::string* out) {
    return Sh(agent->Command("renew " + args + ipc + " 2>" + errFile), out);
  }
  std::string Err() const { return klev::agenttest::ReadFile(errFile); }

  std::unique_ptr<Agent> agent;
  std::string ipc, errFile;
};

// The endpoint is found in another letter case and asked for by id; an
// endpoint disabled over IPC is skipped without failing the command.
TEST_F(RenewAgainstTheAgent, MatchesAndSkipsWhatTheAgentDisabled) {
  auto client = klev::ipc::NewClient(agent->IPCSocket().string());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  {
    grpc::ClientContext cc;
    ::corvane::RequestByEndpointID req;
    req.set_id(klev::agenttest::kSSHID);
    ::corvane::ManagedEndpointStatus st;
    auto status = (*client)->DisableEndpoint(&cc, req, &st);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(st.is_enabled());
  }

  std::string out;
  EXPECT_EQ(Renew("SSH-User --json", &out), 0) << Err();
  json report = json::parse(out);
  ASSERT_EQ(report["endpoints"].size(), 1u) << out;
  EXPECT_EQ(report["endpoints"][0]["name"], "ssh-user");
  EXPECT_EQ(report["endpoints"][0]["id"], klev::agenttest::kSSHID);
  EXPECT_EQ(report["endpoints"][0]["status"], "skipped");
  EXPECT_EQ(report["endpoints"][0]["reason"], "endpoint is disabled; enable it before renewing");
  EXPECT_EQ(Err(), "");

  // --all: the disabled one is skipped, the others are asked for in the
  // agent's order, and the report is whole whatever they gave.
  int code = Renew("--all --json", &out);
  report = json::parse(out);
  ASSERT_EQ(report["endpoints"].size(), 3u) << out;
  EXPECT_EQ(report["endpoints"][0]["name"], "web");
  EXPECT_EQ(report["endpoints"][1]["name"], "ssh-user");
  EXPECT_EQ(report["endpoints"][1]["status"], "skipped");
  EXPECT_EQ(report["endpoints"][2]["name"], "vpn");
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(Err(), "");
  for (int i : {0, 2}) {
    const json& row = report["endpoints"][i];
    EXPECT_EQ(row["status"], "renewed") << row.dump();
    std::string file = agent->CertificateFile(row["name"]).string();
    EXPECT_EQ(row["certificate"]["serialNumber"], OpenSSLSerial(file)) << row.dump();
  }

  // An unknown name renews nothing.
  EXPECT_NE(Renew("nope", &out), 0);
  EXPECT_NE(Err().find("Error: "), std::string::npos) << Err();

  // The agent stopped: the report is still printed, then the failure.
  agent->Stop();
  const std::string down =
      "cannot reach the agent daemon; check that it is running with \"klev-agent status\"";
  EXPECT_EQ(Renew("--all --json", &out), 2);
  EXPECT_EQ(json::parse(out), (json{{"error", down}, {"endpoints", json::array()}}));
  EXPECT_EQ(Err(), "Error: " + down + "\n");
}

// A renewal the agent made: the new serial is the file's, the previous
// one stands before the arrow.
TEST_F(RenewAgainstTheAgent, TheNewSerialIsTheFiles) {
  const std::string file = agent->CertificateFile("web").string();
  const std::string before = OpenSSLSerial(file);
  std::string out;
  int code = Renew("WEB --json", &out);
  json report = json::parse(out);
  ASSERT_EQ(report["endpoints"].size(), 1u) << out;
  const json& row = report["endpoints"][0];
  EXPECT_EQ(row["name"], "web");
  EXPECT_EQ(code, 0) << Err();
  EXPECT_EQ(row["status"], "renewed") << out;
  const std::string after = OpenSSLSerial(file);
  EXPECT_NE(after, before);
  EXPECT_EQ(row["certificate"]["serialNumber"], after);
  EXPECT_EQ(row["certificate"]["previousSerial"], before);

  // The table shows the serials' last eight digits around the arrow.
  const std::string previous = after;
  const std::string vpnBefore = OpenSSLSerial(agent->CertificateFile("vpn").string());
  ASSERT_EQ(Renew("vpn web", &out), 0) << Err();
  const std::string vpnNow = OpenSSLSerial(agent->CertificateFile("vpn").string());
  EXPECT_NE(out.find("\u2026" + vpnBefore.substr(vpnBefore.size() - 8) + " \u2192 \u2026" +
                     vpnNow.substr(vpnNow.size() - 8)),
            std::string::npos)
      << out;
  const std::string now = OpenSSLSerial(file);
  EXPECT_NE(out.find("\u2026" + previous.substr(previous.size() - 8) + " \u2192 \u2026" +
                     now.substr(now.size() - 8)),
            std::string::npos)
      << out;
}

}  // namespace

namespace {

// A service whose reload fails (its PID file is missing): the certificate
// is renewed and stored, and the command fails naming the reload.
TEST(RenewAgainstTheAgentAlone, AFailingReloadIsReported) {
  auto endpoints = klev::agenttest::SampleEndpoints();
  endpoints[0]["reloadInfo"] = {
      {"method", "SIGNAL"}, {"signal", 1}, {"pidFile", "/nonexistent/web.pid"}};
  auto started = Agent::Start({.endpoints = endpoints});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const std::string errFile = (agent.Dir() / "renew.err").string();
  const std::string file = agent.CertificateFile("web").string();
  const std::string before = OpenSSLSerial(file);
  std::string out;
  EXPECT_EQ(
      Sh(agent.Command("renew web --ipc " + agent.IPCSocket().string() + " 2>" + errFile), &out),
      2);
  EXPECT_EQ(klev::agenttest::ReadFile(errFile), "Error: 1 of 1 endpoints failed to renew\n");
  EXPECT_NE(out.find("\u2502 web      \u2502 reload-failed \u2502"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  The new certificate was issued and stored, but the service was not "
                     "reloaded\n  and may still be using the previous one.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nweb: "), std::string::npos) << out;
  EXPECT_NE(OpenSSLSerial(file), before);
}

}  // namespace
