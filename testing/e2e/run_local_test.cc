// scripts/run-local, the script `make run` runs, against the built agent:
// the whole enrolment on the doubles and a software TPM, its failure when
// the management service is down, and what it leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/agent/agent.h"
#include "internal/testenv/paths.h"

extern char** environ;

namespace klev {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using agenttest::ReadFile;

// Runs a shell command line; its exit code, its output (both streams).
int Sh(const std::string& command, std::string* out) {
  return agenttest::Sh("{ " + command + "; } 2>&1", out);
}

// The command lines of the processes still running that name path.
std::vector<std::string> ProcessesNaming(const fs::path& path) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(path.string()) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

std::vector<fs::path> Children(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RunLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Runs the script as `make run` does, its temporary folder under tmp_.
  int Run(const std::string& env, std::string* out) {
    return Sh("cd " + std::string(KLEV_SOURCE_DIR) + " && env TMPDIR=" + tmp_.string() + " " +
                  env + (std::string(" ") + KLEV_RUN_LOCAL + " " + KLEV_AGENT + " </dev/null"),
              out);
  }

  // The run's own folder, the one entry of tmp_.
  fs::path RunFolder() {
    auto entries = Children(tmp_);
    return entries.size() == 1 ? entries[0] : fs::path();
  }

  fs::path tmp_;
};

TEST_F(RunLocal, EnrolsIssuesTheEndpointAndEndsCleanly) {
  std::string out;
  ASSERT_EQ(Run("KEEP=1", &out), 0) << out;

  // Eight headings in order, then the summary.
  size_t at = 0;
  for (int i = 1; i <= 8; ++i) {
    size_t next = out.find("==> [" + std::to_string(i) + "/8] ", at);
    ASSERT_NE(next, std::string::npos) << "phase " << i << " in\n" << out;
    at = next;
  }
  EXPECT_NE(out.find("run-local: OK: ", at), std::string::npos) << out;

  fs::path dir = RunFolder();
  ASSERT_FALSE(dir.empty()) << out;
  EXPECT_THAT(out, HasSubstr("The folder is kept: " + dir.string()));
  fs::path agent = dir / "agent";

  // The boot's record: its attributes in order, the identity from the TPM.
  std::istringstream lines(out);
  std::string complete;
  for (std::string l; std::getline(lines, l);)
    if (l.find("agent boot complete") != std::string::npos) complete = l;
  ASSERT_FALSE(complete.empty()) << out;
  at = 0;
  for (const std::string& k :
       {std::string(" service.instance.id="), std::string(" kms="), std::string(" attester="),
        std::string(" permanentIdentifer=\"urn:ek:sha256:"), std::string(" attester=PlatformKMS"),
        " stateFile=" + (agent / "state.json").string(), " klevPath=" + agent.string()}) {
    size_t next = complete.find(k, at);
    EXPECT_NE(next, std::string::npos) << k << " in " << complete;
    if (next != std::string::npos) at = next + 1;
  }

  // The status report: connected, the identity certificate named by the
  // EK, the endpoint marked.
  EXPECT_THAT(out, HasSubstr("Status: \u2714 (Connected)\n"));
  EXPECT_THAT(out, HasSubstr("\tDevice: \u2714 (CN=urn:ek:sha256:"));
  EXPECT_THAT(out, HasSubstr("\tWeb (web) \u2714 ("));
  EXPECT_THAT(out, HasSubstr("subject=CN = web.example\n"));
  EXPECT_THAT(out, HasSubstr("openssl verify: OK\n"));
  // A stopped foreground agent ends with exit 2.
  EXPECT_THAT(out, HasSubstr("the agent ended (exit 2, \"Error: "));
  // Started again with the same flags file, whose token is spent, it
  // boots from what it holds and serves "web" again.
  EXPECT_THAT(out, HasSubstr("the control plane does not know the bootstrap token"));
  EXPECT_THAT(out, HasSubstr("ready, from the identity and the cached configuration"));
  EXPECT_THAT(ReadFile(dir / "logs" / "klev-agent-restart.stderr"),
              Not(HasSubstr("token not found\nError: ")));

  // What the agent stored, checked here on its own against the CA's root.
  fs::path crt = agent / "certificates" / "web" / "service.crt";
  ASSERT_TRUE(fs::exists(crt)) << out;
  EXPECT_TRUE(fs::exists(agent / "certificates" / "web" / "root_ca.crt"));
  EXPECT_TRUE(fs::exists(agent / "state.json"));
  EXPECT_TRUE(fs::exists(agent / "configuration.json"));
  std::string verify;
  EXPECT_EQ(Sh("openssl verify -CAfile " + (dir / "doubles" / "ca-root.crt").string() +
                   " -untrusted " + crt.string() + " " + crt.string(),
               &verify),
            0)
      << verify;
  std::string subject;
  EXPECT_EQ(Sh("openssl x509 -in " + crt.string() + " -noout -ext subjectAltName", &subject), 0);
  EXPECT_THAT(subject, HasSubstr("DNS:web.example"));

  // The agent cleaned up after itself: no pidfile, no sockets.
  EXPECT_FALSE(fs::exists(dir / "run" / "klev-agent.pid"));
  for (const char* sock :
       {"ipc.sock", "reloader.sock", "pkcs11.sock", "ssh-agent.sock", "vpn-keys.sock"})
    EXPECT_FALSE(fs::exists(dir / "run" / sock)) << sock;

  // Secrets: the folder is the user's alone, the token and the doubles'
  // keys are 0600, and the token is in no output or log.
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "token"), 0600u);
  for (const auto& p : Children(dir / "doubles"))
    if (p.extension() == ".key") {
      EXPECT_EQ(Mode(p), 0600u) << p;
    }
  std::string token = ReadFile(dir / "token");
  ASSERT_GT(token.size(), 40u);
  EXPECT_THAT(out, Not(HasSubstr(token.substr(0, 40))));
  for (const auto& p : Children(dir / "logs"))
    EXPECT_THAT(ReadFile(p), Not(HasSubstr(token.substr(0, 40)))) << p;

  EXPECT_THAT(ProcessesNaming(tmp_), ::testing::IsEmpty());
}

// The script started as from a terminal: a process group of its own,
// SIGINT and SIGTERM at their defaults, its output in a file.
class Held {
 public:
  Held(const fs::path& tmp, const fs::path& out) : out_(out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("TMPDIR=" + tmp.string());
    env.push_back("HOLD=1");
    std::vector<std::string> argv = {KLEV_RUN_LOCAL, KLEV_AGENT};
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, av[0], &actions, &attr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Held() {
    // A test that failed half-way: the script's trap stops what it started.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Wait(60);
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  std::string Output() const { return ReadFile(out_); }
  bool WaitFor(const std::string& text, int seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Ctrl-C: SIGINT to the whole group, as a terminal sends it.
  void Interrupt() const { ::kill(-pid_, SIGINT); }
  // The exit code (-1 when it did not end in time or was killed).
  int Wait(int seconds) {
    for (int i = 0; i < seconds * 10 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

TEST_F(RunLocal, HoldKeepsTheAgentForThePrintedCommandsUntilCtrlC) {
  fs::path outFile = tmp_.parent_path() / (tmp_.filename().string() + ".out");
  Held run(tmp_, outFile);
  ASSERT_TRUE(run.WaitFor("Ctrl-C stops everything.", 300)) << run.Output();
  std::string out = run.Output();
  fs::path dir = RunFolder();
  ASSERT_FALSE(dir.empty()) << out;

  // The printed commands, run as printed after sourcing the environment.
  std::vector<std::string> commands;
  std::istringstream lines(out.substr(out.find("In another shell:")));
  std::string source;
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("    . ")) source = l.substr(4);
    else if (l.starts_with((std::string("    ") + KLEV_AGENT + " "))) commands.push_back(l.substr(4));
  }
  ASSERT_EQ(source, ". " + (dir / "env.sh").string()) << out;
  const std::string ipc = " --ipc " + (dir / "run" / "ipc.sock").string();
  ASSERT_EQ(commands, (std::vector<std::string>{(std::string(KLEV_AGENT) + " status") + ipc, (std::string(KLEV_AGENT) + " config") + ipc,
                                                (std::string(KLEV_AGENT) + " wait --name web") + ipc,
                                                (std::string(KLEV_AGENT) + " env")}))
      << out;
  std::vector<std::string> expected = {"\tWeb (web) \u2714 (", "\"commonName\": \"web.example\"", "",
                                       "RUNTIME_DIRECTORY=\"" + (dir / "run" / "Kestrilon").string() + "\""};
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string got;
    EXPECT_EQ(Sh("cd / && " + source + " && " + commands[i], &got), 0) << commands[i] << "\n" << got;
    EXPECT_THAT(got, HasSubstr(expected[i])) << commands[i];
  }
  // OpenSSH's client reaches the agent's SSH agent (no identities: exit 1).
  std::string got;
  EXPECT_EQ(Sh("SSH_AUTH_SOCK=" + (dir / "run" / "ssh-agent.sock").string() + " ssh-add -l", &got),
            1);
  EXPECT_THAT(got, HasSubstr("The agent has no identities."));

  run.Interrupt();
  EXPECT_EQ(run.Wait(120), 0) << run.Output();
  out = run.Output();
  EXPECT_THAT(out, HasSubstr("==> [8/8] "));
  EXPECT_THAT(out, HasSubstr("run-local: OK: "));
  // Without KEEP the folder goes, and every process with it.
  EXPECT_FALSE(fs::exists(dir)) << out;
  EXPECT_THAT(ProcessesNaming(tmp_), ::testing::IsEmpty());
  fs::remove(outFile);
}

TEST_F(RunLocal, TheManagementServiceDownFailsAndKeepsTheFolder) {
  std::string out;
  int code = Run("RUN_LOCAL_FAULT=mgmt-down", &out);
  EXPECT_NE(code, 0) << out;
  fs::path dir = RunFolder();
  ASSERT_FALSE(dir.empty()) << out;
  // Kept without KEEP, its path and the agent's log named, the cause shown.
  EXPECT_THAT(out, HasSubstr("run-local: FAILED in phase 5; the folder is kept: " + dir.string()));
  fs::path log = dir / "logs" / "klev-agent.stderr";
  EXPECT_THAT(out, HasSubstr("run-local: the agent log: " + log.string()));
  EXPECT_THAT(ReadFile(log), HasSubstr("error getting root certificate"));
  EXPECT_THAT(out, HasSubstr("Connection refused"));
  EXPECT_THAT(out, Not(HasSubstr("==> [6/8]")));
  EXPECT_FALSE(fs::exists(dir / "agent" / "certificates" / "web" / "service.crt"));
  EXPECT_THAT(ProcessesNaming(tmp_), ::testing::IsEmpty());
}

TEST(RunLocalScript, PassesShellcheck) {
  std::string out;
  EXPECT_EQ(
      Sh((std::string("shellcheck ") + KLEV_RUN_LOCAL + " " + KLEV_SOURCE_DIR + "/scripts/install-deps " + KLEV_SOURCE_DIR + "/scripts/fuzz " + KLEV_SOURCE_DIR + "/scripts/boot-profile"),
         &out),
      0)
      << out;
}

TEST(RunLocalScript, MakeRunRunsTheScriptUnlessGivenArguments) {
  // -o build: the recipes of run alone, nothing built.
  const std::string make = (std::string("make -s -n -o build -C ") + KLEV_SOURCE_DIR + " run");
  std::string out;
  ASSERT_EQ(Sh(make, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("scripts/run-local build/release/src/main/klev-agent\n"));
  ASSERT_EQ(Sh(make + " RUN_ARGS=version", &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("build/release/src/main/klev-agent version\n"));
  EXPECT_THAT(out, Not(HasSubstr("run-local")));
}

}  // namespace
}  // namespace klev
