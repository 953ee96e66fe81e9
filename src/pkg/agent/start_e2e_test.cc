// A whole klev-agent against the management service, CA and attestation CA
// doubles on a software TPM, started again over what an earlier run left:
// an endpoint disabled then and enabled now, a certificate on disk past its
// renewal point, a temporary a kill left in a user's folder, and login
// retries the service refuses. The ticks are an hour apart where the test
// waits for something, so that what it sees is the start's own doing.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/ipc/ipc.h"
#include "testing/agent/agent.h"

namespace start_e2e_test {
namespace {

namespace fs = std::filesystem;
using klev::agenttest::Agent;
using klev::agenttest::LinesWith;
using klev::agenttest::SerialLine;
using klev::agenttest::Sh;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The certificate's lifetime in seconds, by openssl (-1 when unreadable).
long Lifetime(const fs::path& file) {
  std::string out;
  if (Sh("openssl x509 -noout -startdate -enddate -in '" + file.string() +
             "' 2>/dev/null | sed 's/^[a-zA-Z]*=//' | while read -r d; do date -d \"$d\" +%s; done",
         &out) != 0)
    return -1;
  long from = 0, to = 0;
  if (std::sscanf(out.c_str(), "%ld\n%ld", &from, &to) != 2) return -1;
  return to - from;
}

int Wait(const Agent& agent, const std::string& name, const std::string& wait, std::string* out) {
  return Sh(agent.Command("wait --name " + name + " --wait " + wait + " --ipc '" +
                          agent.IPCSocket().string() + "' 2>&1"),
            out);
}

// Polls pred every 200 ms for up to limit.
template <class Pred>
bool Within(std::chrono::seconds limit, Pred pred) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return pred();
}

// DisableEndpoint or EnableEndpoint over IPC, as the tray calls them.
grpc::Status Toggle(const Agent& agent, bool enable, const std::string& id,
                    ::corvane::ManagedEndpointStatus* st) {
  auto client = klev::ipc::NewClient(agent.IPCSocket().string());
  if (!client.ok()) return {grpc::StatusCode::UNAVAILABLE, client.error().Message()};
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  ::corvane::RequestByEndpointID req;
  req.set_id(id);
  return enable ? (*client)->EnableEndpoint(&cc, req, st) : (*client)->DisableEndpoint(&cc, req, st);
}

const std::vector<std::string> kHourTicks = {"KLEV_AGENT_TICKER_DURATION=1h"};

// Disabled, restarted, enabled: the call answers the endpoint's status and
// the endpoint is served again at once.
TEST(StartEndToEnd, AnEndpointDisabledBeforeARestartComesBackWhenEnabled) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(), .extraEnv = kHourTicks});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  ::corvane::ManagedEndpointStatus st;
  auto disabled = Toggle(*agent, false, klev::agenttest::kWebID, &st);
  ASSERT_TRUE(disabled.ok()) << disabled.error_message();
  EXPECT_FALSE(st.is_enabled());

  for (const std::string how : {"stop", "kill"}) {
    SCOPED_TRACE(how);
    if (how == "stop") {
      EXPECT_EQ(agent->Stop(), 2);
    } else {
      agent->Kill();
    }
    const size_t from = agent->Stderr().size();
    ASSERT_FALSE(agent->Restart()) << agent->Stderr().substr(from);
    std::string out;
    ASSERT_EQ(Wait(*agent, "vpn", "60s", &out), 0) << out;
    // Disabled: not served.
    EXPECT_NE(Wait(*agent, "web", "2s", &out), 0) << out;

    const auto asked = Clock::now();
    ::corvane::ManagedEndpointStatus enabled;
    auto answer = Toggle(*agent, true, klev::agenttest::kWebID, &enabled);
    ASSERT_TRUE(answer.ok()) << answer.error_message() << agent->Stderr().substr(from);
    EXPECT_TRUE(enabled.is_enabled());
    EXPECT_EQ(enabled.endpoint().name(), "web");
    EXPECT_TRUE(enabled.has_certificate()) << enabled.DebugString();
    EXPECT_EQ(Wait(*agent, "web", "30s", &out), 0) << out << agent->Stderr().substr(from);
    const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    EXPECT_FALSE(SerialLine(agent->CertificateFile("web")).empty());
    json state = json::parse(klev::agenttest::ReadFile(agent->AgentPath() / "state.json"));
    EXPECT_TRUE(state["disabled_endpoint_ids"].is_null()) << state;
    RecordProperty("enabledServedSeconds_" + how, std::to_string(seconds));
    std::printf("start e2e: web enabled after a %s and a restart, served %.2fs after the call\n",
                how.c_str(), seconds);
    // Disabled again for the next round.
    ASSERT_TRUE(Toggle(*agent, false, klev::agenttest::kWebID, &st).ok());
  }
}

// vpn's certificate on disk is 70 % through its lifetime when the agent
// starts again (on its spent token, so it counts itself offline and keeps
// what is valid): it is served at once and renewed by the pass that
// follows the start's, long before the hour's tick.
TEST(StartEndToEnd, ACertificatePastItsRenewalPointIsRenewedAtStart) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(), .extraEnv = kHourTicks});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  const fs::path vpn = agent->CertificateFile("vpn");
  // 1000 s of lifetime, 700 of them gone when it is issued.
  ASSERT_TRUE(
      agent->Doubles().Control({{"op", "ca_settings"}, {"acme_validity", {-700, 300}}}).ok());
  std::string out;
  ASSERT_EQ(Sh(agent->Command("renew vpn --ipc '" + agent->IPCSocket().string() + "' 2>&1"), &out), 0)
      << out;
  ASSERT_TRUE(agent->Doubles().Control({{"op", "ca_settings"}, {"acme_validity", nullptr}}).ok());
  const std::string old = SerialLine(vpn);
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(Lifetime(vpn), 1000);

  EXPECT_EQ(agent->Stop(), 2);
  const size_t from = agent->Stderr().size();
  const auto restarted = Clock::now();
  ASSERT_FALSE(agent->Restart()) << agent->Stderr().substr(from);
  ASSERT_EQ(Wait(*agent, "vpn", "60s", &out), 0) << out;
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    const std::string now = SerialLine(vpn);
    return !now.empty() && now != old;
  })) << agent->Stderr().substr(from);
  const double seconds = std::chrono::duration<double>(Clock::now() - restarted).count();
  EXPECT_GT(Lifetime(vpn), 3600);
  EXPECT_EQ(Wait(*agent, "vpn", "30s", &out), 0) << out;
  // Kept at the start and renewed by the pass after it (offline on the
  // spent token), or not kept at all: either way once.
  const std::string log = agent->Stderr().substr(from);
  EXPECT_LE(LinesWith(log, "the certificate on disk is past its renewal point"), 1u) << log;
  RecordProperty("renewedAfterStartSeconds", std::to_string(seconds));
  std::printf("start e2e: vpn at 70%% of its lifetime renewed %.2fs after the restart\n", seconds);
}

// A kill during a user's login left a temporary in the user's folder; the
// next start removes it, as it does the machine's.
TEST(StartEndToEnd, TheStartSweepsTheUsersFolders) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(), .extraEnv = kHourTicks});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  agent->Kill();
  const fs::path user = agent->AgentPath() / "users" / "alice" / "certificates" / "ssh-user";
  fs::create_directories(user);
  const fs::path left = user / ".service.pub.tmp-0123abcd";
  const fs::path kept = user / "service.pub";
  std::ofstream(left) << "half a key";
  std::ofstream(kept) << "a file of its own";
  const size_t from = agent->Stderr().size();
  ASSERT_FALSE(agent->Restart()) << agent->Stderr().substr(from);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_NE(agent->Stderr().substr(from).find("removed files an interrupted run left"),
            std::string::npos);
}

// The TPM key records the management logins made ("klev-agent-mc-…").
size_t LoginKeyRecords(const Agent& agent) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(agent.Dir(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("key-klev-agent-mc-") && name.ends_with(".tpmobj")) ++n;
  }
  return n;
}

// Restarted on its spent token, the agent's logins are refused again and
// again: none leaves a TPM key behind.
TEST(StartEndToEnd, RefusedLoginRetriesLeaveNoKeys) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .extraEnv = {"KLEV_AGENT_TICKER_DURATION=1s"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = *started;
  EXPECT_EQ(agent->Stop(), 2);
  const size_t from = agent->Stderr().size();
  ASSERT_FALSE(agent->Restart()) << agent->Stderr().substr(from);
  // Counted once the boot's own login has been refused (its key is gone
  // by the time it says so).
  ASSERT_FALSE(agent->WaitFor("the control plane does not know the bootstrap token", 60).empty());
  const size_t atStart = LoginKeyRecords(*agent);
  // The retries back off, 2, 4 and 8 s: three refusals within half a minute.
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return LinesWith(agent->Stderr().substr(from), "the control plane rejected this device") >= 3;
  })) << agent->Stderr().substr(from);
  EXPECT_EQ(LoginKeyRecords(*agent), atStart);
  EXPECT_EQ(LinesWith(agent->Stderr().substr(from), "failed deleting an unused login key"), 0u);
}

}  // namespace
}  // namespace start_e2e_test
