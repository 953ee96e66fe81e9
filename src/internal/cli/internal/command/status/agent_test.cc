// status against a whole running agent on a software TPM, its files read
// by openssl and ssh-keygen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "testing/agent/agent.h"

namespace {

using klev::agenttest::Agent;
using klev::agenttest::OpenSSLSerial;
using klev::agenttest::Sh;
using nlohmann::json;

const json* Endpoint(const json& report, const std::string& name) {
  for (const auto& e : report["certificates"]["endpoints"])
    if (e["name"] == name) return &e;
  return nullptr;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(StatusAgainstTheAgent, ReportsMatchTheFilesForEveryCallerAndAStoppedAgent) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints()});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const std::string ipc = " --ipc " + agent.IPCSocket().string();
  const std::string errFile = (agent.Dir() / "status.err").string();
  std::string out;

  // The human report: the device line first, the endpoints sorted by
  // their whole line; the TPM key signed for real.
  ASSERT_EQ(Sh(agent.Command("status" + ipc + " 2>" + errFile), &out), 0);
  EXPECT_EQ(klev::agenttest::ReadFile(errFile), "");
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 8u) << out;
  EXPECT_EQ(lines[0], "Status: \u2714 (Connected)");
  EXPECT_EQ(lines[1].rfind("Agent version: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3], "Certificates:");
  EXPECT_EQ(lines[4].rfind("\tDevice: \u2714 (CN=urn:ek:sha256:", 0), 0u) << lines[4];
  // The software keys' endpoints are served by the agent's own reload
  // server: root's, not another session's.
  const std::string own =
      " \u2714 (key check skipped: key is in the user's certificate store, out of reach of the "
      "agent service)";
  EXPECT_EQ(lines[5], "\t (ssh-user)" + own);
  EXPECT_EQ(lines[6], "\t (vpn) \u2714");
  EXPECT_EQ(lines[7], "\t (web)" + own);
  EXPECT_EQ(out.find("belongs to another user session"), std::string::npos) << out;

  // JSON under a zone east of UTC: X.509 times stay in UTC, the SSH
  // window is local, as ssh-keygen shows it.
  const std::string tz = "TZ=Asia/Kolkata";
  ASSERT_EQ(Sh(agent.Command("status --json" + ipc + " 2>" + errFile, tz), &out), 0);
  EXPECT_EQ(klev::agenttest::ReadFile(errFile), "");
  json report = json::parse(out);
  EXPECT_EQ(report["connected"], true);
  EXPECT_EQ(report["workloads"], json::array());
  EXPECT_TRUE(report["certificates"]["device"]["commonName"].get<std::string>().rfind(
                  "urn:ek:sha256:", 0) == 0);
  ASSERT_EQ(report["certificates"]["endpoints"].size(), 3u) << out;
  for (const char* name : {"web", "vpn"}) {
    SCOPED_TRACE(name);
    const json* e = Endpoint(report, name);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["state"], "ok");
    EXPECT_EQ((*e)["serialNumber"], OpenSSLSerial(agent.CertificateFile(name).string()));
    std::string end;
    ASSERT_EQ(Sh("openssl x509 -noout -enddate -dateopt iso_8601 -in '" +
                     agent.CertificateFile(name).string() + "'",
                 &end),
              0);
    // "notAfter=2026-12-17 01:27:35Z"
    std::string iso = end.substr(end.find('=') + 1);
    while (!iso.empty() && iso.back() == '\n') iso.pop_back();
    iso[10] = 'T';
    EXPECT_EQ((*e)["notAfter"], iso);
  }
  EXPECT_EQ((*Endpoint(report, "vpn"))["keyCheck"], "ok");
  EXPECT_FALSE(Endpoint(report, "vpn")->contains("unattributed"));
  for (const char* name : {"web", "ssh-user"})
    EXPECT_FALSE(Endpoint(report, name)->contains("unattributed")) << name;

  const json* ssh = Endpoint(report, "ssh-user");
  ASSERT_TRUE(ssh);
  ASSERT_EQ(Sh("env -i " + tz + " ssh-keygen -L -f '" +
                   agent.CertificateFile("ssh-user", true).string() + "'",
               &out),
            0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Valid: from (\\S+) to (\\S+)"))) << out;
  EXPECT_EQ((*ssh)["notBefore"], m[1].str() + "+05:30");
  EXPECT_EQ((*ssh)["notAfter"], m[2].str() + "+05:30");
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Serial: (\\d+)"))) << out;
  EXPECT_EQ((*ssh)["serialNumber"], m[1].str());
  EXPECT_EQ((*ssh)["state"], "ok");

  // Another user: the agent's files under its 0700 folders cannot be
  // read, which is no failure; the TPM key still signs.
  if (::geteuid() == 0) {
    const std::string nobody = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
    ASSERT_EQ(Sh(nobody + agent.Command("status --json" + ipc + " 2>" + errFile), &out), 0);
    EXPECT_EQ(klev::agenttest::ReadFile(errFile), "");
    report = json::parse(out);
    const json* vpn = Endpoint(report, "vpn");
    ASSERT_TRUE(vpn) << out;
    EXPECT_EQ((*vpn)["state"], "unreadable");
    EXPECT_EQ((*vpn)["message"],
              "certificate is not readable by this account, so it was not checked");
    EXPECT_EQ((*vpn)["ok"], true);
    EXPECT_FALSE(vpn->contains("serialNumber"));
    EXPECT_NE((*vpn)["keyCheck"], "failed");
    ASSERT_EQ(Sh(nobody + agent.Command("status" + ipc + " 2>" + errFile), &out), 0);
    EXPECT_NE(out.find("\t (vpn) \u2714 (certificate is not readable by this account, so it was "
                       "not checked)\n"),
              std::string::npos)
        << out;
  }

  // The agent stopped: every call fails with the IPC text, still exit 0
  // and nothing on standard error.
  agent.Stop();
  ASSERT_EQ(Sh(agent.Command("status" + ipc + " 2>" + errFile), &out), 0);
  EXPECT_EQ(klev::agenttest::ReadFile(errFile), "");
  lines = Lines(out);
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0].rfind("Status: \u274c (the agent is not running (", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("Agent version: \u274c (", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Device Identifier: \u274c (", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("Certificates: \u274c (", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "\tDevice: \u274c (no device status available)");
}

}  // namespace

namespace {

// A workload of the agent's configuration: its endpoint from the agent,
// and an endpoint the agent does not know, which makes it unhealthy with
// the IPC error.
TEST(StatusAgainstTheAgentWithAWorkload, ReportsEachWorkloadEndpoint) {
  const std::string unknown = "0a1b2c3d-0000-4000-8000-0000000000ff";
  json workload = {
      {"workload",
       {{"id", "0a1b2c3d-0000-4000-8000-0000000000a1"}, {"name", "shop"}, {"type", "web"}}},
      {"managedWorkloadEndpoints",
       {{{"managedEndpointId", klev::agenttest::kWebID}}, {{"managedEndpointId", unknown}}}}};
  auto started =
      Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(), .workloads = {workload}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  std::string out;
  ASSERT_EQ(Sh(agent.Command("status --json --skip-key-check --ipc " + agent.IPCSocket().string() +
                             " 2>/dev/null"),
               &out),
            0);
  json report = json::parse(out);
  ASSERT_EQ(report["workloads"].size(), 1u) << out;
  const json& w = report["workloads"][0];
  EXPECT_EQ(w["name"], "shop");
  EXPECT_EQ(w["type"], "web");
  EXPECT_EQ(w["isHealthy"], false);
  ASSERT_EQ(w["endpointsHealth"].size(), 2u) << out;
  EXPECT_EQ(w["endpointsHealth"][0]["id"], klev::agenttest::kWebID);
  EXPECT_EQ(w["endpointsHealth"][0]["name"], "web");
  EXPECT_EQ(w["endpointsHealth"][1]["id"], unknown);
  EXPECT_EQ(w["endpointsHealth"][1]["isHealthy"], false);
  EXPECT_EQ(w["endpointsHealth"][1]["error"].get<std::string>().rfind("rpc error: code = ", 0), 0u)
      << out;
  for (const auto& e : report["certificates"]["endpoints"]) EXPECT_EQ(e["keyCheck"], "skipped");

  // The human report: the workload's line, then its endpoints two tabs deep.
  ASSERT_EQ(Sh(agent.Command("status --skip-key-check --ipc " + agent.IPCSocket().string() +
                             " 2>/dev/null"),
               &out),
            0);
  EXPECT_NE(out.find("Workloads:\n\tshop (web) \u274c\n\t\t"), std::string::npos) << out;
  EXPECT_NE(out.find("\t\tManagedEndpoint:" + unknown + " \u274c (rpc error: code = "),
            std::string::npos)
      << out;
}

}  // namespace
