// diag against a whole running agent (started on the doubles and a
// software TPM), then against the same folders with the agent stopped: the
// report shows what the agent really did, and the bundle carries its log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/cli/internal/command/diag/report_testing.h"
#include "internal/ziparchive/testing/readzip.h"
#include "testing/agent/agent.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using klev::agenttest::Agent;
using klev::agenttest::ReadFile;
using klev::agenttest::Sh;
using nlohmann::json;

using klev::diagtest::kHeaders;
using klev::diagtest::Section;

void ExpectAllHeadersInOrder(const std::string& report) {
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report[0], '\n');
  size_t at = 0;
  for (const auto& h : kHeaders) {
    size_t found = report.find("\n=== " + h + " ===\n", at);
    ASSERT_NE(found, std::string::npos) << h << ":\n" << report;
    at = found + 1;
  }
}

// The EK fingerprints the TPM section names ("urn:ek:sha256:…").
std::vector<std::string> EKURIs(const std::string& tpm) {
  std::vector<std::string> out;
  std::regex line("ek \\(([^)]+)\\): (urn:ek:sha256:\\S+) \\(certificate: false\\)");
  for (std::sregex_iterator it(tpm.begin(), tpm.end(), line), end; it != end; ++it)
    out.push_back((*it)[2].str());
  return out;
}

// An entry's bytes: readzip gives them as Latin-1 characters.
std::string Bytes(const json& entry) {
  std::string text = entry["data"], out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (i + 1 < text.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f));
    }
  }
  return out;
}

// The CERT STORE record of the certificate in file (by the serial openssl
// reads), or null.
json StoreEntry(const std::string& report, const fs::path& file) {
  std::string serial;
  if (Sh("openssl x509 -noout -serial -in '" + file.string() + "'", &serial) != 0) return nullptr;
  serial = serial.substr(serial.find('=') + 1);
  while (!serial.empty() && serial.back() == '\n') serial.pop_back();
  // The store's form has no leading zeros; openssl's keeps whole bytes.
  serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size() - 1));
  json store = json::parse(Section(report, "CERT STORE"), nullptr, false);
  if (!store.is_array()) return nullptr;
  for (const auto& c : store)
    if (c.value("serial_number", "") == serial) return c;
  return nullptr;
}

const json* Entry(const json& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e["name"] == name) return &e;
  return nullptr;
}

TEST(DiagAgainstTheAgent, ReportAndBundleShowTheRunningAgentThenTheStoppedOne) {
  // The agent logs in the folder the bundle looks in: the user's data
  // folder as diag sees it (XDG_DATA_HOME below).
  char tmpl[] = "/tmp/klev-diag-agent-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path work = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{work};
  const fs::path logs = work / "data/Kestrilon/logs";

  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .extraArgs = {"--log-dir", logs.string()}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;

  const std::string env = "XDG_DATA_HOME=" + (work / "data").string() +
                          " TMPDIR=" + work.string() +
                          " KLEV_MACHINE_ENVIRONMENT_FILE=" + (work / "environment").string() +
                          " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (work / "nobus").string();
  const std::string flags = " --ipc " + agent.IPCSocket().string() + " --agent-path " +
                            agent.AgentPath().string() + " --tpm-storage-directory " +
                            agent.Records().string();
  const std::string errFile = (work / "diag.err").string();
  auto diag = [&](const std::string& args, std::string* out) {
    return Sh("cd " + work.string() + " && " + agent.Command("diag" + flags + " " + args, env) +
                  " 2>" + errFile,
              out);
  };

  // Running: STATUS and CONFIG come from the agent over IPC, the TPM
  // section from the TPM the agent uses, and the device's identity is the
  // EK the TPM section names.
  std::string report;
  ASSERT_EQ(diag("--text", &report), 0) << ReadFile(errFile);
  ExpectAllHeadersInOrder(report);
  const std::string status = Section(report, "STATUS");
  EXPECT_EQ(status.rfind("Status: \u2714 (Connected)\n", 0), 0u) << status;
  for (const char* name : {"(ssh-user)", "(vpn) \u2714", "(web)"})
    EXPECT_NE(status.find(std::string("\t ") + name), std::string::npos) << name << "\n" << status;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, std::regex("Device: \u2714 \\(CN=(urn:ek:sha256:[^)\\s]+)")))
      << status;
  const std::string deviceCN = m[1].str();

  json doctor = json::parse(Section(report, "DOCTOR"), nullptr, false);
  EXPECT_TRUE(doctor.is_object()) << Section(report, "DOCTOR");

  json config = json::parse(Section(report, "CONFIG"), nullptr, false);
  ASSERT_TRUE(config.is_object()) << Section(report, "CONFIG");
  std::vector<std::string> names;
  for (const auto& e : config.value("endpoints", json::array())) names.push_back(e.value("name", ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ssh-user", "vpn", "web"})) << config.dump(2);
  // The default certificate paths are the agent's own folder.
  EXPECT_NE(config.dump().find(agent.CertificateFile("web").string()), std::string::npos)
      << config.dump(2);

  const std::string tpm = Section(report, "TPM");
  EXPECT_EQ(tpm.rfind("version: TPM 2.0\n", 0), 0u) << tpm;
  EXPECT_NE(tpm.find("\nmanufacturer: IBM "), std::string::npos) << tpm;
  auto eks = EKURIs(tpm);
  EXPECT_FALSE(eks.empty()) << tpm;
  EXPECT_NE(std::find(eks.begin(), eks.end(), deviceCN), eks.end())
      << deviceCN << " not among\n" << tpm;

  // The keys the agent made in the TPM, each re-opened: the attestation
  // key, and the attested key of the TPM endpoint, which signs.
  const std::string keys = Section(report, "TPM KEYS");
  EXPECT_NE(keys.find("TPM storage: " + agent.Records().string() + "\n"), std::string::npos) << keys;
  EXPECT_TRUE(std::regex_search(keys, std::regex("\\| ak +\\| klev-agent-ak +\\|.*\\| ok \\(opened\\) +\\|")))
      << keys;
  EXPECT_TRUE(std::regex_search(
      keys, std::regex("\\| key +\\| vpn_" + std::string(klev::agenttest::kVPNID).substr(0, 8) +
                       " +\\| machine +\\| klev-agent-ak +\\|.*\\| ok \\(signed\\) +\\|")))
      << keys;
  EXPECT_EQ(keys.find("FAIL"), std::string::npos) << keys;

  // The machine store holds the TPM endpoint's certificate, the one on
  // disk as openssl reads it, tied to the agent's key container.
  json vpnCert = StoreEntry(report, agent.CertificateFile("vpn"));
  ASSERT_TRUE(vpnCert.is_object()) << Section(report, "CERT STORE");
  EXPECT_EQ(vpnCert["store_location"], "machine");
  EXPECT_EQ(vpnCert["prov_info"]["container_name"],
            "app-vpn_" + std::string(klev::agenttest::kVPNID).substr(0, 8));
  // The software-key endpoint's certificate sits in the user's store.
  EXPECT_EQ(StoreEntry(report, agent.CertificateFile("web")).value("store_location", ""), "user")
      << Section(report, "CERT STORE");

  EXPECT_EQ(ReadFile(errFile), "");

  // The bundle of the running agent: its own log file, and the report.
  const fs::path bundle = work / "running.zip";
  std::string out;
  ASSERT_EQ(diag("--out " + bundle.string(), &out), 0) << ReadFile(errFile);
  EXPECT_EQ(out, "Support bundle written to " + bundle.string() + "\n");
  json entries = klev::ziptest::ReadEntries(bundle.string());

  ASSERT_TRUE(entries.is_array()) << bundle;
  std::vector<std::string> logEntries;
  for (const auto& e : entries)
    if (e["name"].get<std::string>().rfind("logs/", 0) == 0) logEntries.push_back(e["name"]);
  ASSERT_FALSE(logEntries.empty()) << entries.dump(1);
  for (const auto& name : logEntries) {
    const fs::path file = logs / name.substr(5);
    ASSERT_TRUE(fs::exists(file)) << name;
  }
  std::string logged;
  for (const auto& name : logEntries) logged += Bytes(*Entry(entries, name));
  EXPECT_NE(logged.find("endpoints initialized; accepting connections"), std::string::npos)
      << logged;
  const json* text = Entry(entries, "diagnostics.txt");
  ASSERT_TRUE(text);
  const std::string bundled = Bytes(*text);
  ExpectAllHeadersInOrder(bundled);
  EXPECT_EQ(Section(bundled, "STATUS").rfind("Status: \u2714 (Connected)\n", 0), 0u)
      << Section(bundled, "STATUS");
  EXPECT_TRUE(json::parse(Section(bundled, "CONFIG"), nullptr, false).is_object());

  // Stopped: the report is still whole; the IPC sections say why, the TPM
  // still answers, and the log is still collected.
  agent.Stop();
  ASSERT_EQ(diag("--text", &report), 0) << ReadFile(errFile);
  ExpectAllHeadersInOrder(report);
  EXPECT_EQ(Section(report, "STATUS").rfind("Status: \u274c (", 0), 0u) << Section(report, "STATUS");
  EXPECT_EQ(Section(report, "CONFIG").rfind("error: failed retrieving configuration: ", 0), 0u)
      << Section(report, "CONFIG");
  EXPECT_TRUE(json::parse(Section(report, "DOCTOR"), nullptr, false).is_object());
  EXPECT_EQ(EKURIs(Section(report, "TPM")), eks) << Section(report, "TPM");

  const fs::path stopped = work / "stopped.zip";
  ASSERT_EQ(diag("--out " + stopped.string(), &out), 0) << ReadFile(errFile);
  entries = klev::ziptest::ReadEntries(stopped.string());
  ASSERT_TRUE(entries.is_array()) << stopped;
  for (const auto& name : logEntries) {
    const json* e = Entry(entries, name);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(Bytes(*e), ReadFile(logs / name.substr(5))) << name;
  }
  text = Entry(entries, "diagnostics.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(Section(Bytes(*text), "STATUS").rfind("Status: \u274c (", 0), 0u);
}

}  // namespace
}  // namespace agent_test
