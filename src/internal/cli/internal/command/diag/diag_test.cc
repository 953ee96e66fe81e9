// diag --text through the klev-agent executable, with no agent listening,
// an unreachable system bus, and stub loginctl and nmcli programs on PATH.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/cli/internal/command/diag/diag.h"

namespace {

namespace fs = std::filesystem;

const std::string kAgent = KLEV_AGENT;

const std::vector<std::string> kHeaders = {
    "IDENTITY",        "ENV",         "STATUS",          "DOCTOR",     "CONFIG",
    "TPM",             "TPM KEYS",    "SERVICE STATE",   "MACHINE ENV", "TPM STORAGE DIR",
    "CERT STORE",      "USER SESSIONS", "WLAN PROFILES"};

struct Result {
  int rc = -1;
  std::string out;
};

Result Sh(const std::string& command) {
  Result r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// The body of a section: the text after its header up to the next one.
std::string Section(const std::string& report, const std::string& name) {
  std::string head = "\n=== " + name + " ===\n";
  size_t at = report.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  size_t end = report.find("\n=== ", at);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class Diag : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/klev-diag-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result Diagnose(const std::string& args, const std::string& path_prefix = "") {
    std::string path = path_prefix.empty() ? "/usr/bin:/bin" : path_prefix + ":/usr/bin:/bin";
    return Sh("env -u KLEVPATH KLEV_AGENT_PATH=" + (dir_ / "base").string() +
              " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "nobus").string() + " PATH=" + path +
              " " + kAgent + " diag --text --ipc " + (dir_ / "none.sock").string() +
              " --tpm-device " + (dir_ / "notpm").string() + " " + args + " 2>" +
              (dir_ / "stderr").string());
  }

  fs::path dir_;
};

TEST_F(Diag, ReportIsCompleteWithoutAnAgent) {
  Result r = Diagnose("ignored positional");
  ASSERT_EQ(r.rc, 0) << r.out << ReadFile(dir_ / "stderr");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out[0], '\n');
  size_t at = 0;
  for (const auto& h : kHeaders) {
    size_t found = r.out.find("\n=== " + h + " ===\n", at);
    ASSERT_NE(found, std::string::npos) << h << " after " << at << ":\n" << r.out;
    at = found + 1;
  }
  EXPECT_NE(Section(r.out, "IDENTITY").find("executable: " + kAgent), std::string::npos);
  EXPECT_NE(Section(r.out, "ENV").find("KLEVPATH=\"\"\n"), std::string::npos);
  EXPECT_NE(Section(r.out, "ENV").find("KLEV_AGENT_PATH=\"" + (dir_ / "base").string() + "\"\n"),
            std::string::npos);
  EXPECT_EQ(Section(r.out, "STATUS").rfind("Status: ❌", 0), 0u) << Section(r.out, "STATUS");
  auto doctor = nlohmann::json::parse(Section(r.out, "DOCTOR"), nullptr, false);
  EXPECT_TRUE(doctor.is_object()) << Section(r.out, "DOCTOR");
  EXPECT_EQ(Section(r.out, "CONFIG").rfind("error: ", 0), 0u) << Section(r.out, "CONFIG");
  EXPECT_EQ(Section(r.out, "TPM"), "no TPM available\n");
  EXPECT_EQ(Section(r.out, "SERVICE STATE").rfind("error connecting to service manager: ", 0), 0u)
      << Section(r.out, "SERVICE STATE");
  EXPECT_NE(Section(r.out, "SERVICE STATE").find("(run elevated)\n"), std::string::npos);
  EXPECT_EQ(Section(r.out, "TPM STORAGE DIR"),
            "directory: " + (dir_ / "base/tpm").string() + "\nerror reading directory: open " +
                (dir_ / "base/tpm").string() + ": no such file or directory\n");
  EXPECT_EQ(Section(r.out, "WLAN PROFILES").rfind("error listing WLAN profiles: ", 0), 0u)
      << Section(r.out, "WLAN PROFILES");

  fs::create_directories(dir_ / "base/tpm");
  r = Diagnose("");
  EXPECT_EQ(Section(r.out, "TPM STORAGE DIR"),
            "directory: " + (dir_ / "base/tpm").string() + "\n(empty)\n");
}

TEST_F(Diag, OutFile) {
  fs::path out = dir_ / "report.txt";
  std::ofstream(out) << "old content that is longer than nothing";
  Result r = Diagnose("--out " + out.string());
  ASSERT_EQ(r.rc, 0) << ReadFile(dir_ / "stderr");
  EXPECT_EQ(r.out, "Diagnostics written to " + out.string() + "\n");
  std::string report = ReadFile(out);
  EXPECT_EQ(report.rfind("\n=== IDENTITY ===\n", 0), 0u);
  EXPECT_NE(report.find("\n=== WLAN PROFILES ===\n"), std::string::npos);
  EXPECT_EQ(report.find("old content"), std::string::npos);

  fs::remove(out);
  r = Diagnose("--out " + out.string());
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A write that fails is an error, never "written to".
  r = Diagnose("--out /dev/full");
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.out.find("Diagnostics written to"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(dir_ / "stderr").find("no space left on device"), std::string::npos)
      << ReadFile(dir_ / "stderr");

  r = Diagnose("--out " + (dir_ / "missing/report.txt").string());
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(ReadFile(dir_ / "stderr").find("failed creating output file: "), std::string::npos);
}

TEST_F(Diag, SessionAndWirelessPrograms) {
  fs::path bin = dir_ / "bin";
  WriteScript(bin / "loginctl", "echo \"sessions: $*\"\n");
  // Each argument on its own line, so the test sees how they were split.
  WriteScript(bin / "nmcli",
              "if [ \"$1\" = -t ]; then\n"
              "  printf 'Home Net:802-11-wireless\\nwired:802-3-ethernet\\nCafe\\\\:5G:802-11-wireless\\n'\n"
              "  exit 0\n"
              "fi\n"
              "for a in \"$@\"; do echo \"[$a]\"; done\n"
              "[ \"$4\" = 'Cafe:5G' ] && exit 3\n"
              "exit 0\n");
  Result r = Diagnose("", bin.string());
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(Section(r.out, "USER SESSIONS"), "sessions: list-sessions --no-pager\n");
  std::string wlan = Section(r.out, "WLAN PROFILES");
  EXPECT_NE(wlan.find("[connection]\n[show]\n[id]\n[Home Net]\n"), std::string::npos) << wlan;
  EXPECT_NE(wlan.find("error showing profile \"Cafe:5G\": exit status 3\n"), std::string::npos)
      << wlan;
  EXPECT_EQ(wlan.find("show-secrets"), std::string::npos);
  EXPECT_EQ(wlan.find("[wired]"), std::string::npos);

  // A program that fails with output shows the output; one that fails
  // without any gives the error line.
  WriteScript(bin / "loginctl", "echo 'No sessions.'\nexit 1\n");
  WriteScript(bin / "nmcli", "echo 'NetworkManager is not running.'\nexit 8\n");
  r = Diagnose("", bin.string());
  EXPECT_EQ(Section(r.out, "USER SESSIONS"), "No sessions.\n");
  EXPECT_EQ(Section(r.out, "WLAN PROFILES"),
            "error listing WLAN profiles: exit status 8\nNetworkManager is not running.\n\n");
  WriteScript(bin / "loginctl", "exit 1\n");
  r = Diagnose("", bin.string());
  EXPECT_EQ(Section(r.out, "USER SESSIONS"), "error querying user sessions: exit status 1\n");
}

TEST(ParseWLANProfileNames, TerseEscapes) {
  EXPECT_EQ(klev::diag::ParseWLANProfileNames(
                "a\\\\b:802-11-wireless\r\n:802-11-wireless\nx:vpn\nplain:802-11-wireless\n"),
            (std::vector<std::string>{"a\\b", "plain"}));
}

}  // namespace
