// start managed as systemd runs it, all the way through an enrolment: the
// built binary under a notification socket of the test's own, the managed
// settings in the machine's policy key of the registry stand-in, pointing
// at the management service and CA doubles, and a software TPM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/registry/registry.h"
#include "internal/platform/servicedispatch/notify_socket_testing.h"
#include "pkg/config/managed.h"
#include "testing/agent/agent.h"

namespace klev::managed {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kReady = "READY=1\nSTATUS=running";
const std::string kStopping = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=90000000";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The policy a fleet's administrator sets for the service: the team, the
// CA and its fingerprint, written where the agent's registry stand-in
// keeps the machine's hive under the agent's folder.
base::Error WritePolicy(const fs::path& dir, const doubles::Suite& suite) {
  auto reg = registry::Registry::New(
      {.machine = dir / "programdata" / "kestrilon-platform" / "registry",
       .user = dir / "local" / "kestrilon-platform" / "registry",
       .machine_owner = ::geteuid()});
  auto key = reg->CreateKey(registry::Hive::kLocalMachine, config::kPolicyKeyPath,
                            registry::kSetValue | registry::kCreateSubKey);
  if (!key.ok()) return key.error();
  const json& ca = suite.Info()["ca"];
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"TeamSlug", "acme"},
           {"CAURL", ca["url"].get<std::string>()},
           {"CAFingerprint", ca["fingerprint"].get<std::string>()},
           {"LogLevel", "debug"}}) {
    if (base::Error err = key->SetStringValue(name, value)) return err;
  }
  return {};
}

// READY=1 first; the boot completes and the agent enrols, so status over
// its IPC socket answers with the device and the endpoint the CA double
// issued; SIGTERM then goes through the control loop: STOPPING=1 with the
// extended time-out, and exit code 0.
TEST(ManagedAgent, EnrolsUnderTheServiceManagerAndStopsOnTerm) {
  char tmpl[] = "/tmp/managed-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path notifyDir = tmpl;
  std::optional<servicedispatch::testing::NotifySocket> sock;
  sock.emplace((notifyDir / "notify").string());

  // The device's own endpoint: an X.509 certificate over a TPM key that
  // ACME device attestation proves to the CA double. (The users' endpoints
  // belong to their sessions' helpers under the service.)
  std::vector<json> endpoints = {agenttest::SampleEndpoints()[2]};
  auto started = agenttest::Agent::Start(
      {.endpoints = endpoints,
       .subcommand = {"managed"},
       .extraEnv = {"NOTIFY_SOCKET=" + sock->path(),
                    // No system bus: the service runs without session changes.
                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (notifyDir / "no-bus").string()},
       .prepare = WritePolicy});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  agenttest::Agent& agent = **started;

  EXPECT_TRUE(sock->WaitFor(kReady, 30s));
  std::string err = agent.Stderr();
  EXPECT_FALSE(Has(err, "managed config not available")) << err;
  EXPECT_TRUE(Has(err, "preferences loaded")) << err;
  EXPECT_FALSE(agent.WaitFor("agent boot complete", 60).empty()) << agent.Stderr();

  // The endpoint's certificate as the agent reports it, and on disk.
  std::string out;
  ASSERT_EQ(agenttest::Sh(agent.Command("status --json --ipc " + agent.IPCSocket().string() +
                                        " 2>/dev/null"),
                          &out),
            0)
      << out << agent.Stderr();
  json report = json::parse(out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << out;
  EXPECT_EQ(report["connected"], true) << out;
  EXPECT_TRUE(report["certificates"]["device"]["commonName"].get<std::string>().rfind(
                  "urn:ek:sha256:", 0) == 0)
      << out;
  ASSERT_EQ(report["certificates"]["endpoints"].size(), 1u) << out;
  const json& vpn = report["certificates"]["endpoints"][0];
  EXPECT_EQ(vpn["name"], "vpn") << out;
  EXPECT_EQ(vpn["state"], "ok") << out;
  EXPECT_EQ(vpn["keyCheck"], "ok") << out;
  // The serial the agent reports is the one of the file it stored.
  const std::string file = agent.CertificateFile("vpn").string();
  std::string hex;
  ASSERT_EQ(agenttest::Sh("openssl x509 -noout -serial -in '" + file + "'", &hex), 0) << file;
  hex = hex.substr(hex.find('=') + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  std::string serial;
  ASSERT_EQ(agenttest::Sh("python3 -c 'print(int(\"" + hex + "\", 16), end=\"\")'", &serial),
            0);
  EXPECT_EQ(vpn["serialNumber"], serial) << out;

  // The stop goes through the service manager's path, not the root
  // context's watchdog.
  EXPECT_EQ(agent.Stop(), 0) << agent.Stderr();
  err = agent.Stderr();
  EXPECT_TRUE(Has(err, "received service control request: stop")) << err;
  EXPECT_FALSE(Has(err, "runner exited without a stop request")) << err;
  EXPECT_FALSE(Has(err, "agent teardown returned an error")) << err;
  EXPECT_EQ(sock->Messages(200ms),
            (std::vector<std::string>{"STATUS=starting", kReady, kStopping, "STATUS=stopped"}));

  sock.reset();
  fs::remove_all(notifyDir);
}

}  // namespace
}  // namespace klev::managed
