// A whole klev-agent against the management service, CA and attestation CA
// doubles on a software TPM: certificates of a short lifetime are renewed
// at a third of it, tick after tick; the CA sees the agent's user agent;
// restarts after a crash, a clean stop and an outage come back without a
// new token, and after the AK certificate expired with the attestation CA
// on the CA's host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "internal/buildinfo/buildinfo.h"
#include "testing/agent/agent.h"

namespace run_e2e_test {
namespace {

using klev::agenttest::Agent;
using klev::agenttest::LinesWith;
using klev::agenttest::SerialLine;
using nlohmann::json;

// The management double's records of a method that succeeded.
size_t SucceededCalls(const Agent& agent, const std::string& method) {
  auto r = agent.Doubles().Control({{"op", "records"}, {"server", "mgmt"}, {"kind", "mgmt"}});
  if (!r.ok()) return 0;
  size_t n = 0;
  for (const auto& e : (*r)["records"])
    if (e.value("method", "") == method && e.value("status", "") == "OK") ++n;
  return n;
}

TEST(RunLoopEndToEnd, RenewsShortLivedCertificatesAtAThird) {
  auto endpoints = klev::agenttest::SampleEndpoints();
  // web (x5c, software key) lives 45 s; the TPM-attested vpn gives the
  // readiness gate its usable key.
  endpoints[0]["certificateInfo"]["duration"] = "45s";
  auto started = Agent::Start({.endpoints = endpoints,
                               .extraEnv = {"KLEV_AGENT_TICKER_DURATION=1s"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  const auto file = agent->CertificateFile("web");
  const std::string first = SerialLine(file);
  ASSERT_FALSE(first.empty());

  // 45 s of lifetime: due with 15 s left, so within about 30 s; allow much
  // more on a loaded machine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::string now = first;
  while (now == first && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    now = SerialLine(file);
    if (now.empty()) now = first;  // being replaced
  }
  EXPECT_NE(now, first) << klev::agenttest::ReadFile(agent->Dir() / "stderr");
  const std::string logs = klev::agenttest::ReadFile(agent->Dir() / "stderr");
  std::string out;
  EXPECT_EQ(klev::agenttest::Sh("grep -rh 'certificate renewed' '" + (agent->Dir() / "logs").string() +
                                    "' | head -1",
                                &out),
            0);
  EXPECT_NE(out.find("certificate renewed"), std::string::npos) << out;
}

// The user agent is set when the process starts: the CA's REST calls (root
// bootstrap, token signing) and its ACME orders (the identity and the
// attested endpoint) all carry it.
TEST(StartEndToEnd, CAAndACMERequestsCarryTheAgentsUserAgent) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  auto records = agent->Doubles().Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
  ASSERT_TRUE(records.ok()) << records.error().Message();
  const std::string want =
      klev::base::Sprintf("klev-agent-plugin/%s (linux/%s)", klev::buildinfo::Version(),
                          klev::buildinfo::kArch);
  int rest = 0, acme = 0;
  for (const auto& r : (*records)["records"]) {
    const std::string path = r["path"];
    (path.rfind("/acme/", 0) == 0 ? acme : rest)++;
    EXPECT_EQ(r["user_agent"], want) << r["method"] << " " << path;
  }
  EXPECT_GT(rest, 0);
  EXPECT_GT(acme, 0);
}

// The bootstrap token went into the first enrolment: a restart after a
// crash and after a clean stop boots from the identity and the cache the
// agent holds, and keeps serving, instead of ending on "token not found".
TEST(RunLoopEndToEnd, RestartsWithTheSpentTokenBootFromTheCache) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .extraEnv = {"KLEV_AGENT_TICKER_DURATION=2s"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  const auto web = agent->CertificateFile("web");
  const std::string serial = SerialLine(web);
  ASSERT_FALSE(serial.empty());

  for (const char* how : {"kill -9", "stop"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "stop") {
      EXPECT_EQ(agent->Stop(), 2);
    } else {
      agent->Kill();
    }
    const size_t before = agent->Stderr().size();
    ASSERT_FALSE(agent->Restart()) << agent->Stderr().substr(before);
    const std::string log = agent->Stderr().substr(before);
    EXPECT_EQ(LinesWith(log, "the control plane does not know the bootstrap token"), 1u) << log;
    EXPECT_EQ(LinesWith(log, "continuing with the cached configuration"), 1u) << log;
    EXPECT_FALSE(SerialLine(web).empty());
    std::string out;
    EXPECT_EQ(klev::agenttest::Sh(agent->Command("wait --name web --wait 30s --ipc '" +
                                                 agent->IPCSocket().string() + "' 2>&1"),
                                  &out),
              0)
        << out;
    // The spent token is refused on the retries too: refused, not unreachable.
    EXPECT_FALSE(agent->WaitFor("the control plane rejected this device", 60).empty());
    EXPECT_EQ(LinesWith(agent->Stderr().substr(before), "still unreachable"), 0u);
  }
}

// A restart while the management service is down boots from the cache;
// the login retries send the token the flags name (these flags can mint
// none), so the agent is back once the service is.
TEST(RunLoopEndToEnd, ChecksInAgainWhenTheServiceIsBack) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .extraArgs = {"--team", "local"},
                               .extraEnv = {"KLEV_AGENT_TICKER_DURATION=2s"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  agent->Kill();
  // The operator's fresh token for the next start.
  auto token = agent->Doubles().Control({{"op", "mint_token"}});
  ASSERT_TRUE(token.ok());
  {
    std::ofstream f(agent->Dir() / "token", std::ios::trunc);
    f << (*token)["token"].get<std::string>();
  }
  ASSERT_TRUE(agent->Doubles().Control({{"op", "stop"}, {"server", "mgmt"}}).ok());
  const size_t before = agent->Stderr().size();
  ASSERT_FALSE(agent->Restart()) << agent->Stderr().substr(before);
  // Two retries meet the stopped service.
  ASSERT_FALSE(agent->WaitFor("control plane still unreachable", 60).empty());
  ASSERT_TRUE(agent->Doubles().Control({{"op", "clear_records"}, {"server", "mgmt"}}).ok());
  ASSERT_TRUE(agent->Doubles().Control({{"op", "restart"}, {"server", "mgmt"}}).ok());

  EXPECT_FALSE(
      agent->WaitFor("logged in to the control plane after booting from the cached configuration", 60)
          .empty())
      << agent->Stderr().substr(before);
  EXPECT_EQ(SucceededCalls(*agent, "Login"), 1u);
  // The configuration poll runs over the new connection a tick later.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (SucceededCalls(*agent, "GetConfiguration") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(SucceededCalls(*agent, "GetConfiguration"), 0u);
  const std::string log = agent->Stderr().substr(before);
  EXPECT_EQ(LinesWith(log, "failed generating bootstrap token"), 0u) << log;
  EXPECT_EQ(LinesWith(log, "the control plane rejected this device"), 0u) << log;
}

// Every file under dir, by its path relative to dir, with its bytes.
std::map<std::string, std::string> Files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec))
    if (it->is_regular_file())
      out[std::filesystem::relative(it->path(), dir).string()] =
          klev::agenttest::ReadFile(it->path());
  return out;
}

json Status(const Agent& agent) {
  std::string out;
  klev::agenttest::Sh(
      agent.Command("status --json --ipc '" + agent.IPCSocket().string() + "' 2>/dev/null"), &out);
  return json::parse(out, nullptr, false);
}

int Wait(const Agent& agent, const std::string& name, const std::string& wait, std::string* out) {
  return klev::agenttest::Sh(agent.Command("wait --name " + name + " --wait " + wait + " --ipc '" +
                                           agent.IPCSocket().string() + "' 2>&1"),
                             out);
}

// A restart while the CA is down: the TPM-attested vpn is served from its
// certificate on disk, the files of the software-key endpoints (which are
// not resumed) stay byte for byte what they were, and the device is the
// same one; once the CA is back, every endpoint is issued again.
TEST(RunLoopEndToEnd, RestartDuringACAOutageServesWhatIsOnDisk) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .extraEnv = {"KLEV_AGENT_TICKER_DURATION=2s"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  const auto certificates = agent->AgentPath() / "certificates";
  const auto web = Files(certificates / "web");
  const auto ssh = Files(certificates / "ssh-user");
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE(ssh.empty());
  const std::string vpn = SerialLine(agent->CertificateFile("vpn"));
  ASSERT_FALSE(vpn.empty());
  const json before = Status(*agent);
  ASSERT_TRUE(before.is_object());
  const std::string device = before["certificates"]["device"].value("commonName", "");
  ASSERT_FALSE(device.empty()) << before.dump();

  EXPECT_EQ(agent->Stop(), 2);
  ASSERT_TRUE(agent->Doubles().Control({{"op", "stop"}, {"server", "ca"}}).ok());
  const size_t from = agent->Stderr().size();
  ASSERT_FALSE(agent->Restart()) << agent->Stderr().substr(from);

  std::string out;
  EXPECT_EQ(Wait(*agent, "vpn", "60s", &out), 0) << out << agent->Stderr().substr(from);
  EXPECT_FALSE(agent->WaitFor("reusing existing attested key", 30).empty())
      << agent->Stderr().substr(from);
  // A few ticks meet the stopped CA.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(SerialLine(agent->CertificateFile("vpn")), vpn);
  EXPECT_TRUE(Files(certificates / "web") == web);
  EXPECT_TRUE(Files(certificates / "ssh-user") == ssh);
  const json during = Status(*agent);
  ASSERT_TRUE(during.is_object());
  bool served = false;
  for (const auto& e : during["certificates"]["endpoints"])
    if (e["name"] == "vpn") served = e.value("state", "") == "ok";
  EXPECT_TRUE(served) << during.dump();
  EXPECT_EQ(agent->Stderr().substr(from).find("failed creating attester"), std::string::npos);

  ASSERT_TRUE(agent->Doubles().Control({{"op", "restart"}, {"server", "ca"}}).ok());
  for (const char* name : {"web", "ssh-user", "vpn"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Wait(*agent, name, "120s", &out), 0) << out << agent->Stderr().substr(from);
  }
  const json after = Status(*agent);
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["certificates"]["device"].value("commonName", ""), device) << after.dump();
}

// The AK certificates the attestation CA double issued.
size_t AKCertificatesIssued(const Agent& agent) {
  auto r = agent.Doubles().Control({{"op", "records"}, {"server", "attca"}, {"kind", "attca"}});
  if (!r.ok()) return 0;
  size_t n = 0;
  for (const auto& e : (*r)["records"])
    if (e.value("path", "").ends_with("/secret") && e.value("status", 0) == 200) ++n;
  return n;
}

// The CA and the attestation CA on one host (127.0.0.1, two ports), the
// attestation CA trusted by the root kept in the host's folder as an
// earlier install and scripts/run-local kept it: the CA's root bootstrap
// must leave it alone. The double dates an AK certificate 30 s back; one
// of 100 s wants a new one 10 s after it is issued (a minute before its
// end), so a restart after that attests the AK again over TLS to the
// attestation CA and serves, and so does the running agent's next
// attestation of its TPM key, for a renewal of vpn.
TEST(RunLoopEndToEnd, ARestartAfterTheAKCertificateExpiredAttestsAgain) {
  constexpr auto kStale = std::chrono::seconds(12);
  auto started = Agent::Start(
      {.endpoints = klev::agenttest::SampleEndpoints(),
       .prepare = [](const std::filesystem::path& dir,
                     const klev::doubles::Suite& doubles) -> klev::base::Error {
         const auto certs =
             klev::agenttest::StateDir(dir) / "authorities" / "127.0.0.1" / "certs";
         std::filesystem::create_directories(certs);
         std::filesystem::copy_file(doubles.Info()["attca"]["root"].get<std::string>(),
                                    certs / "root_ca.crt");
         return doubles.Control({{"op", "attca_settings"}, {"ak_lifetime", 100}}).error();
       },
       .attesterFromFlags = true});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  const size_t issued = AKCertificatesIssued(*agent);
  ASSERT_GE(issued, 1u);
  std::this_thread::sleep_for(kStale);

  EXPECT_EQ(agent->Stop(), 2);
  const size_t before = agent->Stderr().size();
  ASSERT_FALSE(agent->Restart()) << agent->Stderr().substr(before);
  const auto restarted = std::chrono::steady_clock::now();
  const size_t again = AKCertificatesIssued(*agent);
  EXPECT_GT(again, issued) << agent->Stderr().substr(before);
  for (const char* name : {"vpn", "web"}) {
    std::string out;
    EXPECT_EQ(klev::agenttest::Sh(agent->Command(std::string("wait --name ") + name +
                                                 " --wait 60s --ipc '" +
                                                 agent->IPCSocket().string() + "' 2>&1"),
                                  &out),
              0)
        << name << ": " << out << agent->Stderr().substr(before);
  }

  std::this_thread::sleep_until(restarted + kStale);
  std::string renewed;
  EXPECT_EQ(klev::agenttest::Sh(agent->Command("renew vpn --ipc '" + agent->IPCSocket().string() +
                                               "' 2>&1"),
                                &renewed),
            0)
      << renewed << agent->Stderr().substr(before);
  EXPECT_GT(AKCertificatesIssued(*agent), again);
  EXPECT_EQ(LinesWith(agent->Stderr().substr(before), "SSL peer certificate"), 0u);
}

}  // namespace
}  // namespace run_e2e_test
