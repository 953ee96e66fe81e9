// The boot of the real agent against its software TPM: what a dead run left
// in the TPM, and a TPM that comes up after the agent.
#include <gtest/gtest.h>

#include <chrono>

#include "testing/agent/agent.h"

namespace boot_agent_test {
namespace {

using klev::agenttest::Agent;
using klev::agenttest::Sh;

int RenewAll(const Agent& agent, std::string* out) {
  return Sh(agent.Command("renew --all --ipc '" + agent.IPCSocket().string() + "' 2>&1"), out);
}

// A killed run's keys fill the software TPM's three object slots: the next
// start flushes them, issues and renews every endpoint (the vpn key is a
// TPM key) and leaves nothing loaded.
TEST(BootAgainstTheTPM, FlushesWhatAKilledRunLeftLoaded) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  agent.Kill();
  // tpm2-tools leave what they load loaded, as a killed process does.
  for (int i = 0; i < 3; ++i) {
    auto r = agent.TPM().Tool(
        {"tpm2_createprimary", "-G", "ecc", "-c", (agent.Dir() / "left.ctx").string()});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  ASSERT_EQ(agent.TPM().TransientHandles()->size(), 3u);
  const size_t before = agent.Stderr().size();
  ASSERT_FALSE(agent.Restart()) << agent.Stderr().substr(before);
  EXPECT_NE(agent.Stderr().find("flushed 3 transient objects and 0 sessions that another run left",
                                before),
            std::string::npos)
      << agent.Stderr().substr(before);
  std::string out;
  EXPECT_EQ(RenewAll(agent, &out), 0) << out << agent.Stderr().substr(before);
  auto handles = agent.TPM().TransientHandles();
  ASSERT_TRUE(handles.ok()) << handles.error().Message();
  EXPECT_TRUE(handles->empty()) << handles->front();
  EXPECT_EQ(agent.Stderr().find("out of memory for object contexts", before), std::string::npos)
      << agent.Stderr().substr(before);
}

// The TPM's socket appears a second after the agent starts: the agent
// waits for it, makes its attester and key manager on it and serves every
// endpoint.
TEST(BootAgainstTheTPM, WaitsForAConfiguredTPMThatComesUpLate) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .derivedURIs = true,
                               .tpmDelayMs = 1000});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  EXPECT_NE(agent.Stderr().find("waiting for the configured TPM device"), std::string::npos)
      << agent.Stderr();
  std::string out;
  EXPECT_EQ(RenewAll(agent, &out), 0) << out << agent.Stderr();
}

// A configured TPM that comes up only after more than a minute is waited
// for (a record when the wait begins, another a minute later), and the
// agent then serves every endpoint as with a TPM that was there.
TEST(BootAgainstTheTPM, WaitsForAConfiguredTPMAsLongAsItTakes) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .startTimeoutSeconds = 240,
                               .derivedURIs = true,
                               .tpmDelayMs = 75000});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const std::string log = agent.Stderr();
  const size_t began = log.find("waiting for the configured TPM device until it answers");
  const size_t still = log.find("still waiting for the configured TPM device");
  const size_t answers = log.find("the configured TPM device answers");
  ASSERT_NE(began, std::string::npos) << log;
  ASSERT_NE(still, std::string::npos) << log;
  ASSERT_NE(answers, std::string::npos) << log;
  EXPECT_LT(began, still);
  EXPECT_LT(still, answers);
  EXPECT_EQ(log.find("no TPM available"), std::string::npos) << log;
  std::string out;
  EXPECT_EQ(RenewAll(agent, &out), 0) << out << agent.Stderr();
}

// The TPM named by --tpm-device alone, without KLEV_PLATFORM_TPM_DEVICE:
// the attester, the key manager and the key storage under the credential
// store all reach it, whether the key manager's address is given without
// a device or built from the flags, and every endpoint is served.
TEST(BootAgainstTheTPM, TheFlagAloneNamesTheTPMOfEveryLayer) {
  for (bool derived : {false, true}) {
    SCOPED_TRACE(derived ? "addresses built from the flags" : "addresses given");
    auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                                 .derivedURIs = derived,
                                 .tpmVariable = false});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    Agent& agent = **started;
    std::string out;
    EXPECT_EQ(RenewAll(agent, &out), 0) << out << agent.Stderr();
    EXPECT_EQ(agent.Stderr().find("NCryptOpenStorageProvider"), std::string::npos)
        << agent.Stderr();
  }
}

}  // namespace
}  // namespace boot_agent_test
