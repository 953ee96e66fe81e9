// A whole klev-agent against the management service, CA and attestation CA
// doubles on a software TPM: certificates of a short lifetime are renewed
// at a third of it, tick after tick; the CA sees the agent's user agent.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "internal/buildinfo/buildinfo.h"
#include "testing/agent/agent.h"

namespace {

using klev::agenttest::Agent;

std::string Serial(const std::filesystem::path& file) {
  std::string out;
  if (klev::agenttest::Sh("openssl x509 -noout -serial -in '" + file.string() + "' 2>/dev/null", &out) != 0)
    return {};
  return out;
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
  const std::string first = Serial(file);
  ASSERT_FALSE(first.empty());

  // 45 s of lifetime: due with 15 s left, so within about 30 s; allow much
  // more on a loaded machine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::string now = first;
  while (now == first && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    now = Serial(file);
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

}  // namespace
