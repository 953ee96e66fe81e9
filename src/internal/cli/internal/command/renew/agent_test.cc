// renew against a whole running agent on a software TPM.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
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

// The public key a certificate file certifies, PEM ("" when unreadable).
std::string CertifiedKey(const std::string& file) {
  std::string out;
  if (Sh("openssl x509 -noout -pubkey -in '" + file + "' 2>/dev/null", &out) != 0) return "";
  return out;
}

// The software key file of a container in the agent's user keyset (the
// header names the container in base64 of its UTF-16LE form).
std::filesystem::path SoftwareKeyFile(const Agent& agent, const std::string& base64Container) {
  // The user keyset, and the machine's.
  for (const char* root : {"local", "programdata"}) {
    const auto dir = agent.Dir() / root / "kestrilon-platform" / "keys" /
                     "Microsoft Software Key Storage Provider";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().extension() == ".key" &&
          klev::agenttest::ReadFile(e.path()).find("\ncontainer: " + base64Container + "\n") !=
              std::string::npos)
        return e.path();
  }
  return {};
}

// The public key an SSH certificate file certifies, as ssh-keygen reads
// it ("" when unreadable).
std::string CertifiedSSHKey(const std::string& file) {
  std::string out;
  if (Sh("ssh-keygen -L -f '" + file + "' 2>/dev/null | grep 'Public key:'", &out) != 0) return "";
  return out;
}

// A key file damaged under the running agent, web's (its key made by the
// reload server) and ssh-user's (made by the agent itself): the next
// renewal makes a new key and succeeds, the damaged file is kept once,
// owner-only; the agent's own software keys, web's and ssh-user's, are
// recorded for a reset.
TEST_F(RenewAgainstTheAgent, ADamagedKeyFileIsMadeAgainAtTheNextRenewal) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name, container;  // the container in base64 of its UTF-16LE form
    bool ssh;
  } cases[] = {
      {"web", "dwBlAGIA", false},
      {"ssh-user", "cwBzAGgALQB1AHMAZQByAA==", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cert = agent->CertificateFile(c.name, c.ssh).string();
    auto certified = [&] { return c.ssh ? CertifiedSSHKey(cert) : CertifiedKey(cert); };
    const fs::path keyFile = SoftwareKeyFile(*agent, c.container);
    ASSERT_FALSE(keyFile.empty());
    std::string lastKey = certified();
    ASSERT_FALSE(lastKey.empty());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      fs::resize_file(keyFile, fs::file_size(keyFile) / 2);
      std::string out;
      ASSERT_EQ(Renew(c.name + " --json", &out), 0) << Err() << out;
      json report = json::parse(out);
      EXPECT_EQ(report["endpoints"][0]["status"], "renewed") << out;
      const std::string now = certified();
      EXPECT_NE(now, lastKey);
      lastKey = now;
      EXPECT_EQ(Sh("openssl pkey -noout -in '" + keyFile.string() + "' 2>/dev/null"), 0);

      std::vector<fs::path> copies;
      for (const auto& e : fs::directory_iterator(keyFile.parent_path()))
        if (e.path().filename().string().starts_with(keyFile.filename().string() + ".damaged-"))
          copies.push_back(e.path());
      ASSERT_EQ(copies.size(), 1u);
      struct stat st {};
      ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    if (c.ssh) {
      // The SSH agent holds the new key's certificate: ssh-add lists the
      // certified key.
      std::string listed;
      ASSERT_EQ(Sh("SSH_AUTH_SOCK='" + (agent->Dir() / "ssh.sock").string() +
                       "' ssh-add -L 2>&1",
                   &listed),
                0)
          << listed;
      std::string pub = klev::agenttest::ReadFile(fs::path(cert).parent_path() / "service.pub");
      ASSERT_GT(pub.size(), 40u);
      EXPECT_NE(listed.find(pub.substr(pub.find(' ') + 1, 40)), std::string::npos)
          << listed << pub;
    }
  }

  std::string records;
  for (const auto& e : fs::recursive_directory_iterator(agent->Dir()))
    if (e.path().filename() == "software-keys.json") records = klev::agenttest::ReadFile(e.path());
  ASSERT_FALSE(records.empty());
  std::set<std::string> containers;
  for (const auto& r : json::parse(records)) containers.insert(r["container"].get<std::string>());
  EXPECT_EQ(containers, (std::set<std::string>{"ssh-user", "web"})) << records;
}

// An endpoint disabled over IPC stays disabled through a restart over a
// state file cut short: the last good copy beside it stands in.
TEST_F(RenewAgainstTheAgent, ADisabledEndpointStaysDisabledThroughADamagedStateFile) {
  auto client = klev::ipc::NewClient(agent->IPCSocket().string());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  {
    grpc::ClientContext cc;
    ::corvane::RequestByEndpointID req;
    req.set_id(klev::agenttest::kSSHID);
    ::corvane::ManagedEndpointStatus st;
    auto status = (*client)->DisableEndpoint(&cc, req, &st);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  agent->Stop();
  const auto stateFile = agent->AgentPath() / "state.json";
  const std::string whole = klev::agenttest::ReadFile(stateFile);
  ASSERT_NE(whole.find(klev::agenttest::kSSHID), std::string::npos) << whole;
  std::filesystem::resize_file(stateFile, whole.size() / 2);
  klev::base::Error err = agent->Restart();
  ASSERT_FALSE(err) << err.Message();

  std::string out;
  EXPECT_EQ(Renew("ssh-user --json", &out), 0) << Err();
  json report = json::parse(out);
  ASSERT_EQ(report["endpoints"].size(), 1u) << out;
  EXPECT_EQ(report["endpoints"][0]["status"], "skipped") << out;
  json state = json::parse(klev::agenttest::ReadFile(stateFile));
  EXPECT_EQ(state["disabled_endpoint_ids"], json::array({klev::agenttest::kSSHID})) << state;
}


// The CA's challenges that the acme_pending fault holds.
size_t HeldChallenges(const Agent& agent) {
  auto r = agent.Doubles().Control(
      {{"op", "records"}, {"server", "ca"}, {"kind", "acme_challenges"}});
  if (!r.ok()) return 0;
  size_t n = 0;
  for (const auto& c : (*r)["records"])
    if (c.value("reason", "") == "held pending") ++n;
  return n;
}

bool WaitForHeld(const Agent& agent, size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (HeldChallenges(agent) < n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return HeldChallenges(agent) >= n;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A CA that answers "pending" for ever: the renewal ends with the command
// that gave up, or at the order's expiry with a clear error; the next one
// starts an order of its own; status answers meanwhile; and a stop during
// the wait ends at once, not by the watchdog.
TEST_F(RenewAgainstTheAgent, ACAThatAnswersPendingForEverWedgesNothing) {
  auto hold = [&](const json& value) {
    auto r = agent->Doubles().Control(
        {{"op", "fault"}, {"server", "ca"}, {"name", "acme_pending"}, {"value", value}, {"count", 0}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  };
  hold(true);

  // The command gives up at its own limit, and status answers while the
  // order is held.
  std::string out;
  int code = -1;
  double took = 0;
  std::thread renew([&] {
    const auto start = std::chrono::steady_clock::now();
    code = Renew("vpn --timeout 6s --json", &out);
    took = Seconds(start);
  });
  ASSERT_TRUE(WaitForHeld(*agent, 1));
  const auto asked = std::chrono::steady_clock::now();
  std::string status;
  EXPECT_EQ(Sh(agent->Command("status --json" + ipc + " 2>/dev/null"), &status), 0);
  EXPECT_LT(Seconds(asked), 5.0);
  EXPECT_TRUE(json::parse(status, nullptr, false).is_object()) << status;
  renew.join();
  EXPECT_EQ(code, 2) << out << Err();
  EXPECT_LT(took, 20.0);
  json report = json::parse(out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << out;
  ASSERT_EQ(report["endpoints"].size(), 1u) << out;
  EXPECT_EQ(report["endpoints"][0]["status"], "failed");
  EXPECT_NE(report["endpoints"][0]["reason"].get<std::string>().find("deadline exceeded"),
            std::string::npos)
      << out;

  // The next renewal runs an order of its own; held to a short expiry,
  // the agent gives up on it and says why.
  hold({{"expires_in", 3}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Renew("vpn --json", &out), 2) << out << Err();
  EXPECT_LT(Seconds(start), 30.0);
  EXPECT_EQ(HeldChallenges(*agent), 2u);
  report = json::parse(out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << out;
  EXPECT_NE(report["endpoints"][0]["reason"].get<std::string>().find(
                "acme: gave up waiting for the CA: the authorization is still pending after "),
            std::string::npos)
      << out;

  // A stop while a renewal waits on the held order.
  hold(true);
  std::thread waiting([&] { Renew("vpn", nullptr); });
  ASSERT_TRUE(WaitForHeld(*agent, 3));
  const auto stopping = std::chrono::steady_clock::now();
  const int exit = agent->Stop();
  const double stopTook = Seconds(stopping);
  waiting.join();
  EXPECT_NE(exit, 17) << agent->Stderr();
  EXPECT_NE(exit, -1) << agent->Stderr();
  EXPECT_LT(stopTook, 10.0) << agent->Stderr();
}

// The CA's answer to every ACME challenge: "pending" while value holds
// (true, or {"expires_in": seconds} for orders that expire), as it should
// once value is false.
void HoldACME(const Agent& agent, const json& value) {
  auto r = agent.Doubles().Control(
      {{"op", "fault"}, {"server", "ca"}, {"name", "acme_pending"}, {"value", value}, {"count", 0}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
}

// The run loop's own renewal, waiting on a CA that answers "pending", holds
// up nothing: an on-demand renewal of another endpoint, and a configuration
// update that removes the waiting endpoint and adds another, complete at
// once. The renewal they called off writes nothing: the removed endpoint's
// certificate stays as it was after the CA answers again.
TEST(RenewAgainstTheAgentAlone, ARenewalWaitingOnAPendingCAHoldsUpNothing) {
  auto endpoints = klev::agenttest::SampleEndpoints();
  auto started = Agent::Start({.endpoints = endpoints, .extraEnv = {"KLEV_AGENT_TICKER_DURATION=1s"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const std::string ipc = " --ipc " + agent.IPCSocket().string();
  const std::string errFile = (agent.Dir() / "renew.err").string();
  auto renew = [&](const std::string& args, std::string* out) {
    return Sh(agent.Command("renew " + args + ipc + " 2>" + errFile), out);
  };

  // vpn's certificates have 40 s of their 140 left: each is due at the
  // next tick, and still good while the test runs.
  ASSERT_TRUE(agent.Doubles().Control({{"op", "ca_settings"}, {"acme_validity", {-100, 40}}}).ok());
  std::string out;
  ASSERT_EQ(renew("vpn", &out), 0) << klev::agenttest::ReadFile(errFile);
  HoldACME(agent, true);
  ASSERT_TRUE(WaitForHeld(agent, 1)) << "the tick's renewal of vpn never ordered";
  const auto vpnFile = agent.CertificateFile("vpn");
  const std::string vpn = klev::agenttest::ReadFile(vpnFile);

  // An on-demand renewal of another endpoint.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(renew("web --timeout 60s", &out), 0) << klev::agenttest::ReadFile(errFile);
  const double renewTook = Seconds(asked);
  EXPECT_LT(renewTook, 15.0);

  // The next tick orders again; then the configuration drops vpn and adds
  // web2.
  ASSERT_TRUE(WaitForHeld(agent, 2)) << "the next tick's renewal of vpn never ordered";
  auto web2 = endpoints[0];
  web2["id"] = "0a1b2c3d-0000-4000-8000-000000000004";
  web2["name"] = "web2";
  web2["x509Certificate"] = {{"commonName", "web2.example"}, {"sans", {"web2.example"}}};
  ASSERT_FALSE(agent.SetEndpoints({endpoints[0], endpoints[1], web2}));
  const auto updated = std::chrono::steady_clock::now();
  const auto web2File = agent.CertificateFile("web2");
  while (!std::filesystem::exists(web2File) && Seconds(updated) < 300)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double updateTook = Seconds(updated);
  EXPECT_LT(updateTook, 15.0);
  std::cout << "on-demand renewal beside the waiting renewal: " << renewTook
            << " s; configuration update applied after " << updateTook << " s\n";
  std::string status;
  ASSERT_EQ(Sh(agent.Command("status --json" + ipc + " 2>/dev/null"), &status), 0);
  EXPECT_EQ(status.find("\"vpn\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"web2\""), std::string::npos) << status;
  EXPECT_NE(agent.WaitFor("certificate renewal called off", 5), "");

  // The CA answers again: nothing of the called-off renewal lands.
  HoldACME(agent, false);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(klev::agenttest::ReadFile(vpnFile), vpn);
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
