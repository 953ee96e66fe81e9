// doctor against a whole running agent on a software TPM: the sign check
// verifies real TPM signatures, the certificate-store check reads what
// the agent stored, and the agent's stop and state are seen as the agent
// writes them. (The network rows are tested with peers of their own on
// port 443 in doctor_test.)
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/flags/flags.h"
#include "pkg/ipc/ipc.h"
#include "testing/agent/agent.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using klev::agenttest::Agent;
using klev::agenttest::Sh;
using nlohmann::json;

struct DoctorAgainstTheAgent : ::testing::Test {
  void SetUp() override {
    auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    agent = std::move(*started);
    errFile = (agent->Dir() / "doctor.err").string();
  }
  // The doctor's JSON map; every run exits 0.
  nlohmann::ordered_json Doctor(const std::string& args = "") {
    std::string out;
    EXPECT_EQ(
        Sh(agent->Command("doctor --json --agent-path " + agent->AgentPath().string() + " --ipc " +
                          agent->IPCSocket().string() + " " + args + " 2>" + errFile),
           &out),
        0)
        << klev::agenttest::ReadFile(errFile);
    return nlohmann::ordered_json::parse(out);
  }
  static std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  std::unique_ptr<Agent> agent;
  std::string errFile;
};

const std::vector<std::string> kAgentRows = {"preflight",    "ping", "authorities",
                                             "certificates", "sign", "certstore"};

TEST_F(DoctorAgainstTheAgent, EveryAgentRowPassesOnWhatTheAgentMade) {
  size_t signsBefore = 0;
  for (size_t at = 0; (at = agent->Stderr().find("method=Sign ", at)) != std::string::npos; ++at)
    ++signsBefore;
  auto j = Doctor();
  auto keys = Keys(j);
  EXPECT_EQ(keys.size(), 11u) << j.dump(1);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << j.dump(1);
  for (const auto& key : kAgentRows) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(j.contains(key)) << j.dump(1);
    EXPECT_EQ(j[key]["State"], "PASS") << j[key]["Description"];
  }
  EXPECT_FALSE(j.contains("renew"));
  // A row whose host (or pinned root) this build does not name has nothing
  // to reach: SKIP, naming the setting.
  auto hosts = klev::flags::DoctorHosts();
  const std::pair<const char*, bool> net[] = {
      {"net-web", hosts.dashboard.empty()},
      {"net-attestation", hosts.attestation.empty()},
      {"net-gateway", hosts.gateway.empty()},
      {"net-control", hosts.controlPlane.empty() || hosts.controlPlaneFingerprint.empty()},
      {"net-telemetry", hosts.telemetry.empty()}};
  for (const auto& [key, unnamed] : net) {
    if (!unnamed) continue;
    EXPECT_EQ(j[key]["State"], "SKIP") << key << ": " << j[key]["Description"];
    EXPECT_NE(j[key]["Description"].get<std::string>().find(" is not set"), std::string::npos)
        << key << ": " << j[key]["Description"];
  }
  // The sign check asked the agent: the TPM key of "vpn" signed, and the
  // signature verified against its certificate.
  size_t signsAfter = 0;
  for (size_t at = 0; (at = agent->Stderr().find("method=Sign ", at)) != std::string::npos; ++at)
    ++signsAfter;
  EXPECT_GT(signsAfter, signsBefore);

  // --renew adds its row: every endpoint renewed by the agent.
  j = Doctor("--renew");
  EXPECT_EQ(Keys(j).size(), 12u) << j.dump(1);
  ASSERT_TRUE(j.contains("renew"));
  EXPECT_EQ(j["renew"]["State"], "PASS") << j["renew"]["Description"];
  // The certificates renewed on disk still pass the file and store rows.
  for (const auto& key : kAgentRows) EXPECT_EQ(j[key]["State"], "PASS") << key;

  // The machine store emptied behind the agent's back: the TPM endpoint's
  // certificate is missing there.
  fs::path programData = agent->Dir() / "programdata";
  ASSERT_TRUE(fs::exists(programData));
  std::vector<fs::path> stored;
  for (const auto& e : fs::recursive_directory_iterator(programData))
    if (e.is_regular_file() && e.path().parent_path().filename() == "my" &&
        e.path().filename() != ".lock")
      stored.push_back(e.path());
  ASSERT_FALSE(stored.empty()) << "the agent stored nothing in the machine store";
  for (const auto& p : stored) fs::remove(p);
  j = Doctor();
  EXPECT_EQ(j["certstore"]["State"], "FAIL");
  EXPECT_EQ(j["certstore"]["Description"],
            "certificate for \"vpn\" is not in the machine's certificate store");
}

// An agent whose TPM is named by its socket keeps its TPM keys as records
// of its storage folder, while the machine store's key link names the
// key's container: the check opens the record as the agent does, with the
// doctor's TPM device and storage folder.
TEST(DoctorAgainstASocketTPMAgent, TheStoresTPMKeyIsTheAgentsRecord) {
  auto started = Agent::Start(
      {.endpoints = klev::agenttest::SampleEndpoints(), .kmsOverTPMSocket = true});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  std::string out;
  std::string errFile = (agent->Dir() / "doctor.err").string();
  ASSERT_EQ(Sh(agent->Command("doctor --json --agent-path " + agent->AgentPath().string() +
                              " --ipc " + agent->IPCSocket().string() + " --tpm-device " +
                              agent->TPM().SocketPath().string() + " --tpm-storage-directory " +
                              agent->Records().string() + " 2>" + errFile),
               &out),
            0)
      << klev::agenttest::ReadFile(errFile);
  auto j = nlohmann::ordered_json::parse(out);
  for (const char* key : {"sign", "certstore"})
    EXPECT_EQ(j[key]["State"], "PASS") << key << ": " << j[key]["Description"];
}

TEST_F(DoctorAgainstTheAgent, AStoppedRunnerAndAStoppedAgent) {
  // The runner stopped over IPC: the agent writes "is_stopped", and the
  // endpoint checks consider no endpoint.
  auto client = klev::ipc::NewClient(agent->IPCSocket().string());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  {
    grpc::ClientContext cc;
    ::corvane::StopRunnerRequest req;
    ::corvane::AgentStatus st;
    auto status = (*client)->StopRunner(&cc, req, &st);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  json state = json::parse(klev::agenttest::ReadFile(agent->AgentPath() / "state.json"));
  ASSERT_EQ(state["is_stopped"], true) << state.dump();
  auto j = Doctor("--renew");
  for (const char* key : {"renew", "certificates", "sign"}) {
    EXPECT_EQ(j[key]["State"], "PASS") << key << ": " << j[key]["Description"];
    EXPECT_EQ(j[key]["Description"], "") << key;
  }
  EXPECT_EQ(j["certstore"]["State"], "SKIP");
  EXPECT_EQ(j["certstore"]["Description"], "no endpoints to verify");
  EXPECT_EQ(j["ping"]["State"], "PASS");

  // The agent gone: ping fails with the IPC client's text, every row is
  // still written, and the command exits 0.
  agent->Stop();
  j = Doctor();
  EXPECT_EQ(Keys(j).size(), 11u) << j.dump(1);
  EXPECT_EQ(j["ping"]["State"], "FAIL");
  EXPECT_EQ(
      j["ping"]["Description"].get<std::string>().rfind("the agent is not running (", 0),
      0u)
      << j["ping"]["Description"];
  EXPECT_EQ(j["preflight"]["State"], "PASS") << j["preflight"]["Description"];
}

}  // namespace
}  // namespace agent_test
