// A whole klev-agent started again while a peer it needs is down or slow:
// the CA stopped, the CA and the management service stopped, the CA's
// ACME orders held at "pending", the identity certificate expired while
// the agent was stopped, and an on-demand renewal that waits on a pending
// CA while the configuration changes. Each time the agent stays up, serves
// what is valid on disk (a PKCS#11 signature with vpn, `ssh-add -l`,
// `wait`), keeps the same identity, and renews once the peer is back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/agent/agent.h"

namespace restart_e2e_test {
namespace {

namespace fs = std::filesystem;
using klev::agenttest::Agent;
using klev::agenttest::SerialLine;
using klev::agenttest::Sh;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kP11Module[] = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Every file under dir, by its path relative to dir, with its bytes.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file())
      out[fs::relative(it->path(), dir).string()] = klev::agenttest::ReadFile(it->path());
  return out;
}

std::string IPC(const Agent& agent) { return " --ipc '" + agent.IPCSocket().string() + "'"; }

json Status(const Agent& agent) {
  std::string out;
  Sh(agent.Command("status --json" + IPC(agent) + " 2>/dev/null"), &out);
  return json::parse(out, nullptr, false);
}

std::string DeviceName(const Agent& agent) {
  const json s = Status(agent);
  if (!s.is_object()) return {};
  return s["certificates"]["device"].value("commonName", "");
}

// What a restart serves, and when: seconds after the start at which each
// check first passed (-1: not within the bound).
struct Served {
  double web = -1, ssh = -1, vpn = -1, pkcs11 = -1, sshAgent = -1;
  std::string failures;
};

// Polls until web, ssh-user and vpn are served (wait), vpn signs over
// PKCS#11 and the SSH agent lists ssh-user's identity, or seconds pass.
Served WaitServed(const Agent& agent, Clock::time_point start, int seconds) {
  Served s;
  const fs::path digest = agent.Dir() / "digest";
  std::ofstream(digest, std::ios::binary) << std::string(32, '\x5a');
  const auto end = start + std::chrono::seconds(seconds);
  std::string last;
  while (Clock::now() < end) {
    std::string out;
    auto waitFor = [&](const char* name, double* at) {
      if (*at >= 0) return;
      if (Sh(agent.Command(std::string("wait --name ") + name + " --wait 1s" + IPC(agent) + " 2>&1"),
             &out) == 0)
        *at = Since(start);
      else
        last = std::string(name) + ": " + out;
    };
    waitFor("web", &s.web);
    waitFor("ssh-user", &s.ssh);
    waitFor("vpn", &s.vpn);
    if (s.pkcs11 < 0) {
      if (Sh("P11_KIT_SERVER_ADDRESS=unix:path=" + (agent.Dir() / "p11.sock").string() +
                 " timeout 10 pkcs11-tool --module " + kP11Module +
                 " --token-label Endpoints --label vpn --sign -m ECDSA -i " + digest.string() +
                 " -o " + (agent.Dir() / "sig").string() + " 2>&1",
             &out) == 0)
        s.pkcs11 = Since(start);
      else
        last = "pkcs11: " + out;
    }
    if (s.sshAgent < 0) {
      if (Sh("SSH_AUTH_SOCK=" + (agent.Dir() / "ssh.sock").string() + " timeout 10 ssh-add -l 2>&1",
             &out) == 0 &&
          out.find("ssh-user (ECDSA-CERT)") != std::string::npos)
        s.sshAgent = Since(start);
      else
        last = "ssh-add -l: " + out;
    }
    if (s.web >= 0 && s.ssh >= 0 && s.vpn >= 0 && s.pkcs11 >= 0 && s.sshAgent >= 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  s.failures = last;
  return s;
}

void ExpectServed(const Served& s, int seconds, const std::string& log) {
  EXPECT_TRUE(s.web >= 0 && s.ssh >= 0 && s.vpn >= 0 && s.pkcs11 >= 0 && s.sshAgent >= 0)
      << "not everything was served within " << seconds << " s: web " << s.web << ", ssh-user "
      << s.ssh << ", vpn " << s.vpn << ", PKCS#11 " << s.pkcs11 << ", ssh-add " << s.sshAgent
      << "; last failure: " << s.failures << "\n"
      << log;
  std::printf("[figures] served after the start: web %.1f s, ssh-user %.1f s, vpn %.1f s, PKCS#11 "
              "signature %.1f s, ssh-add -l %.1f s\n",
              s.web, s.ssh, s.vpn, s.pkcs11, s.sshAgent);
}

// The agent has not ended: it answers status and never logged its end.
void ExpectRunning(const Agent& agent, size_t from) {
  const std::string log = agent.Stderr().substr(from);
  EXPECT_EQ(log.find("runner exited with error"), std::string::npos) << log;
  EXPECT_TRUE(Status(agent).is_object()) << log;
}

// Renews each endpoint on request and checks that its certificate changed.
void ExpectRenewed(const Agent& agent, size_t from) {
  const std::string web = SerialLine(agent.CertificateFile("web"));
  const std::string vpn = SerialLine(agent.CertificateFile("vpn"));
  const std::string ssh = klev::agenttest::ReadFile(agent.CertificateFile("ssh-user", true));
  for (const char* name : {"web", "ssh-user", "vpn"}) {
    SCOPED_TRACE(name);
    std::string out;
    // The first try may meet a tick's pass that still waits on the CA;
    // it gives way and is asked again.
    int rc = -1;
    for (int i = 0; i < 3 && rc != 0; ++i)
      rc = Sh(agent.Command(std::string("renew ") + name + IPC(agent) + " 2>&1"), &out);
    EXPECT_EQ(rc, 0) << out << agent.Stderr().substr(from);
  }
  EXPECT_NE(SerialLine(agent.CertificateFile("web")), web);
  EXPECT_NE(SerialLine(agent.CertificateFile("vpn")), vpn);
  EXPECT_NE(klev::agenttest::ReadFile(agent.CertificateFile("ssh-user", true)), ssh);
}

struct Outage {
  std::string name;
  // Whether the CA's REST API answers, so that web may be signed anew.
  bool signs = false;
  // Puts the peers down (or slow) with the agent stopped; brings them back.
  std::function<void(const Agent&)> down, up;
};

// A clean stop, then a restart with a peer down: everything on disk is
// served within 30 s, web's files stay byte for byte, the device keeps its
// identity (its key survived the boot's clean-up), a few ticks later the
// agent still runs, and once the peer is back each endpoint renews.
TEST(RestartEndToEnd, ServesWhatIsOnDiskWhilePeersAreDownOrSlow) {
  auto control = [](const Agent& a, json request) {
    auto r = a.Doubles().Control(std::move(request));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  };
  const std::vector<Outage> outages = {
      {"the CA down", false,
       [&](const Agent& a) { control(a, {{"op", "stop"}, {"server", "ca"}}); },
       [&](const Agent& a) { control(a, {{"op", "restart"}, {"server", "ca"}}); }},
      {"the CA and the management service down", false,
       [&](const Agent& a) {
         control(a, {{"op", "stop"}, {"server", "ca"}});
         control(a, {{"op", "stop"}, {"server", "mgmt"}});
       },
       [&](const Agent& a) {
         control(a, {{"op", "restart"}, {"server", "mgmt"}});
         control(a, {{"op", "restart"}, {"server", "ca"}});
       }},
      {"ACME pending", true,
       [&](const Agent& a) {
         control(a, {{"op", "fault"}, {"server", "ca"}, {"name", "acme_pending"},
                     {"value", true}, {"count", 0}});
       },
       [&](const Agent& a) {
         control(a, {{"op", "clear_faults"}, {"server", "ca"}, {"name", "acme_pending"}});
       }},
  };
  for (const auto& outage : outages) {
    SCOPED_TRACE(outage.name);
    auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                                 .extraEnv = {"KLEV_AGENT_TICKER_DURATION=2s"}});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    Agent& agent = **started;
    const fs::path certificates = agent.AgentPath() / "certificates";
    const auto web = Files(certificates / "web");
    ASSERT_FALSE(web.empty());
    const std::string ssh = klev::agenttest::ReadFile(agent.CertificateFile("ssh-user", true));
    ASSERT_FALSE(ssh.empty());
    const std::string device = DeviceName(agent);
    ASSERT_FALSE(device.empty());

    EXPECT_EQ(agent.Stop(), 2);
    outage.down(agent);
    const size_t from = agent.Stderr().size();
    const auto start = Clock::now();
    ASSERT_FALSE(agent.Launch());
    const Served served = WaitServed(agent, start, 30);
    std::printf("[figures] restart with %s:\n", outage.name.c_str());
    ExpectServed(served, 30, agent.Stderr().substr(from));
    if (!outage.signs) {
      EXPECT_TRUE(Files(certificates / "web") == web);
    }
    EXPECT_EQ(DeviceName(agent), device);
    // Ticks that meet the peer down.
    const std::string log = agent.Stderr().substr(from);
    EXPECT_NE(log.find("resuming the stored agent identity certificate"), std::string::npos) << log;
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ExpectRunning(agent, from);

    outage.up(agent);
    if (!outage.signs) {
      // What was served stale is renewed by the agent's own passes.
      const auto end = Clock::now() + std::chrono::seconds(60);
      bool renewed = false;
      while (!renewed && Clock::now() < end) {
        renewed = Files(certificates / "web") != web &&
                  klev::agenttest::ReadFile(agent.CertificateFile("ssh-user", true)) != ssh;
        if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      EXPECT_TRUE(renewed) << agent.Stderr().substr(from);
    }
    ExpectRenewed(agent, from);
    EXPECT_EQ(DeviceName(agent), device);
    ExpectRunning(agent, from);
  }
}

// The identity certificate (90 s here, where a real one lives a day)
// expired while the agent was stopped, and the token in the token file
// went into the first enrolment. The restart boots from the cached
// configuration, serves vpn (valid for a day), says in status and the log
// what happened and what to do, and logs in again once a fresh token is
// written to the token file.
TEST(RestartEndToEnd, StartsAfterTheIdentityExpiredWhileStopped) {
  auto started = Agent::Start(
      {.endpoints = klev::agenttest::SampleEndpoints(),
       .extraEnv = {"KLEV_AGENT_TICKER_DURATION=2s"},
       .prepare = [](const fs::path&, const klev::doubles::Suite& doubles) -> klev::base::Error {
         // The identity and vpn are the first ACME orders: 90 s from issue.
         return doubles.Control({{"op", "ca_settings"}, {"acme_validity", {0, 90}}}).error();
       }});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const auto issued = Clock::now();
  // vpn again, for a day; the identity (not due until 60 s) stays short.
  ASSERT_TRUE(agent.Doubles().Control({{"op", "ca_settings"}, {"acme_validity", nullptr}}).ok());
  std::string out;
  ASSERT_EQ(Sh(agent.Command("renew vpn" + IPC(agent) + " 2>&1"), &out), 0)
      << out << agent.Stderr();
  EXPECT_EQ(agent.Stop(), 2);
  ASSERT_LT(Since(issued), 55) << "the identity became due before the stop";
  const std::string vpn = SerialLine(agent.CertificateFile("vpn"));
  std::this_thread::sleep_until(issued + std::chrono::seconds(95));

  const size_t from = agent.Stderr().size();
  const auto start = Clock::now();
  ASSERT_FALSE(agent.Launch());
  const Served served = WaitServed(agent, start, 60);
  std::printf("[figures] restart after the identity expired:\n");
  ExpectServed(served, 60, agent.Stderr().substr(from));
  EXPECT_EQ(SerialLine(agent.CertificateFile("vpn")), vpn);
  ASSERT_FALSE(agent.WaitFor("the control plane rejected this device", 60).empty())
      << agent.Stderr().substr(from);
  std::string log = agent.Stderr().substr(from);
  EXPECT_NE(log.find("the agent identity certificate expired while the agent was stopped"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("failed initializing agent context"), std::string::npos) << log;
  const json before = Status(agent);
  ASSERT_TRUE(before.is_object());
  EXPECT_NE(before.value("notice", "").find("expired while the agent was stopped"),
            std::string::npos)
      << before.dump();
  EXPECT_NE(before.value("notice", "").find("token file"), std::string::npos) << before.dump();
  EXPECT_EQ(before["certificates"]["device"].value("state", ""), "ok") << before.dump();

  auto token = agent.Doubles().Control({{"op", "mint_token"}});
  ASSERT_TRUE(token.ok());
  {
    const fs::path file = agent.Dir() / "token";
    std::ofstream f(agent.Dir() / "token.new", std::ios::trunc);
    f << (*token)["token"].get<std::string>() << "\n";
    f.close();
    fs::rename(agent.Dir() / "token.new", file);
  }
  EXPECT_FALSE(
      agent.WaitFor("logged in to the control plane after booting from the cached configuration", 90)
          .empty())
      << agent.Stderr().substr(from);
  log = agent.Stderr().substr(from);
  EXPECT_NE(log.find("the token file holds a new bootstrap token"), std::string::npos) << log;
  const json after = Status(agent);
  ASSERT_TRUE(after.is_object());
  EXPECT_FALSE(after.contains("notice")) << after.dump();
  ExpectRunning(agent, from);
}

// An on-demand renewal of vpn waits on ACME orders held at "pending"; a
// configuration that adds an endpoint, pushed meanwhile, is applied within
// a few ticks: the renewal gives way, and its caller is told so.
TEST(RestartEndToEnd, AConfigurationUpdateIsNotHeldBehindAPendingCA) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .extraEnv = {"KLEV_AGENT_TICKER_DURATION=2s"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const size_t from = agent.Stderr().size();
  ASSERT_TRUE(agent.Doubles()
                  .Control({{"op", "fault"}, {"server", "ca"}, {"name", "acme_pending"},
                            {"value", true}, {"count", 0}})
                  .ok());
  const auto renewStarted = Clock::now();
  auto renew = std::async(std::launch::async, [&] {
    std::string out;
    int rc = Sh(agent.Command("renew vpn" + IPC(agent) + " 2>&1"), &out);
    return std::make_pair(rc, out);
  });
  // The renewal is waiting on the pending order.
  ASSERT_FALSE(agent.WaitFor("renewing certificate", 30).empty()) << agent.Stderr().substr(from);
  std::this_thread::sleep_for(std::chrono::seconds(8));

  auto endpoints = klev::agenttest::SampleEndpoints();
  json extra = endpoints[0];
  extra["id"] = "0a1b2c3d-0000-4000-8000-000000000004";
  extra["name"] = "web2";
  extra["x509Certificate"] = {{"commonName", "web2.example"}, {"sans", {"web2.example"}}};
  endpoints.push_back(extra);
  ASSERT_FALSE(agent.SetEndpoints(endpoints));
  const auto pushed = Clock::now();
  std::string out;
  const int rc = Sh(agent.Command("wait --name web2 --wait 30s" + IPC(agent) + " 2>&1"), &out);
  const double applied = Since(pushed);
  EXPECT_EQ(rc, 0) << out << agent.Stderr().substr(from);
  std::printf("[figures] a configuration update pushed %.1f s into a pending renewal was served "
              "after %.1f s\n",
              std::chrono::duration<double>(pushed - renewStarted).count(), applied);
  EXPECT_LT(applied, 30);

  ASSERT_EQ(renew.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [renewRC, renewOut] = renew.get();
  EXPECT_NE(renewRC, 0) << renewOut;
  EXPECT_NE(renewOut.find("gave way to another reconcile pass"), std::string::npos) << renewOut;

  ASSERT_TRUE(
      agent.Doubles().Control({{"op", "clear_faults"}, {"server", "ca"}, {"name", "acme_pending"}}).ok());
  const std::string vpn = SerialLine(agent.CertificateFile("vpn"));
  int again = -1;
  for (int i = 0; i < 3 && again != 0; ++i)
    again = Sh(agent.Command("renew vpn" + IPC(agent) + " 2>&1"), &out);
  EXPECT_EQ(again, 0) << out << agent.Stderr().substr(from);
  EXPECT_NE(SerialLine(agent.CertificateFile("vpn")), vpn);
  ExpectRunning(agent, from);
}

}  // namespace
}  // namespace restart_e2e_test
