// start managed through the built binary, as systemd runs it: a
// notification socket of the test's own, the managed settings in a
// registry under the test's folders, every other folder in a temporary one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/registry/registry.h"
#include "internal/platform/servicedispatch/notify_socket_testing.h"
#include "testing/cpp/child.h"
#include "pkg/config/managed.h"
#include "internal/testenv/paths.h"

namespace klev::managed {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kReady = "READY=1\nSTATUS=running";
const std::string kStopping = "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=90000000";

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Result {
  int code = -1;
  std::string err;
};

class Managed : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/managed-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    runDir = dir / "run" / "Kestrilon";
    sock.emplace((dir / "notify").string());
    // The agent runs as root here, so it reads the machine hive first; the
    // settings go to the user hive, which it reads when the machine has
    // none.
    auto reg = registry::Registry::New(
        {.machine = dir / "programdata" / "kestrilon-platform" / "registry",
         .user = dir / "local" / "kestrilon-platform" / "registry",
         .machine_owner = ::geteuid()});
    oldOpener = config::SetRegistryOpener(config::RegistryOpenerFor(reg));
    oldCreator = config::SetRegistryCreator(config::RegistryCreatorFor(reg));
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    config::SetRegistryOpener(oldOpener);
    config::SetRegistryCreator(oldCreator);
    sock.reset();
    fs::remove_all(dir);
  }

  void WriteSettings(const config::ManagedConfig& mc) {
    EXPECT_FALSE(config::SetManagedConfig(mc));
  }

  // The arguments every run carries, after "start managed".
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {
        "start", "managed", "--log-dir", (dir / "logs").string(), "--agent-path",
        (dir / "agent").string(), "--pidfile", (runDir / "klev-agent.pid").string(),
        "--skip-cloud", "--tpm-device", (dir / "no-tpm").string(), "--att", "softkms:", "--kms",
        "softkms:"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts klev-agent, standard error to a file, with no signal blocked.
  void Spawn(const std::vector<std::string>& args, bool notify = true) {
    std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + (dir / "run").string(), "LOCALAPPDATA=" + (dir / "local").string(),
        "PROGRAMDATA=" + (dir / "programdata").string(), "APPDATA=" + (dir / "config").string(),
        "XDG_CONFIG_DIRS=" + (dir / "xdg").string(), "HOME=" + (dir / "home").string(),
        "PATH=/usr/bin:/bin", "KLEV_TELEMETRY_DISABLED=true",
        // No system bus: the service runs without session changes.
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
    if (notify) env.push_back("NOTIFY_SOCKET=" + sock->path());
    std::vector<std::string> argv = {KLEV_AGENT};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = testproc::SpawnWithStderr(std::move(argv), std::move(env), dir / "stderr");
    ASSERT_GT(pid, 0);
  }
  Result Finish() {
    Result r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid = -1;
    r.err = ReadFile(dir / "stderr");
    return r;
  }
  Result Run(const std::vector<std::string>& args, bool notify = true) {
    Spawn(args, notify);
    return Finish();
  }
  // Waits for standard error to hold text.
  bool WaitLog(const std::string& text, std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Has(ReadFile(dir / "stderr"), text)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fs::path dir, runDir;
  std::optional<servicedispatch::testing::NotifySocket> sock;
  config::RegistryOpener oldOpener, oldCreator;
  pid_t pid = -1;
};

// The command's own failures, each with exit code 2 and its error line.
TEST_F(Managed, CommandFailures) {
  {
    SCOPED_TRACE("no service manager and no --debug");
    Result r = Run(Args(), false);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, "Error: the process was not started by the service manager: "
                           "NOTIFY_SOCKET is not set"))
        << r.err;
  }
  {
    SCOPED_TRACE("an empty --log-dir");
    Result r = Run({"start", "managed", "--log-dir="});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, "Error: flag --log-dir is required")) << r.err;
  }
  {
    SCOPED_TRACE("a second instance");
    fs::create_directories(runDir);
    int fd = ::open((runDir / "klev-agent.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Result r = Run(Args());
    ::close(fd);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, "Error: another instance is already running")) << r.err;
  }
  {
    SCOPED_TRACE("a team without certificate or fingerprint");
    WriteSettings({.Team = "acme"});
    Result r = Run(Args());
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, "Error: failed reading registry: certificate or CA fingerprint "
                           "key-value is not present"))
        << r.err;
    EXPECT_TRUE(sock->Messages().empty());
  }
}

// Ready before any settings exist; a stop while waiting exits 0 without a
// boot, with the stop-pending notification and its extended time-out.
TEST_F(Managed, StopWhileWaiting) {
  Spawn(Args());
  ASSERT_TRUE(sock->WaitFor(kReady, 30s));
  ASSERT_TRUE(WaitLog("managed config not available, waiting for registry to be populated"));
  ::kill(pid, SIGTERM);
  Result r = Finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "received service control request while waiting for managed config: stop"))
      << r.err;
  EXPECT_FALSE(Has(r.err, "preferences loaded")) << r.err;
  EXPECT_EQ(sock->Messages(200ms),
            (std::vector<std::string>{"STATUS=starting", kReady, kStopping, "STATUS=stopped"}));
}

// Settings written during the wait boot the agent within the ten-second
// poll (here it waits for a bootstrap request on its IPC socket); SIGTERM
// then stops it through the control loop with exit code 0.
TEST_F(Managed, SettingsDuringTheWaitBootItThenATermStopsIt) {
  fs::path ipc = dir / "ipc.sock";
  Spawn(Args({"--ipc", ipc.string(), "--ipc-bootstrap"}));
  ASSERT_TRUE(sock->WaitFor(kReady, 30s));
  ASSERT_TRUE(WaitLog("managed config not available, waiting for registry to be populated"));
  WriteSettings({.Team = "acme", .CAFingerprint = "abc123"});
  ASSERT_TRUE(WaitLog("managed config now available, proceeding with bootstrap", 30s));
  for (int i = 0; i < 300 && !fs::exists(ipc); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(ipc));
  ::kill(pid, SIGTERM);
  Result r = Finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "received service control request: stop")) << r.err;
  EXPECT_FALSE(Has(r.err, "runner exited without a stop request")) << r.err;
  EXPECT_FALSE(Has(r.err, "agent teardown returned an error")) << r.err;
  EXPECT_EQ(sock->Messages(200ms),
            (std::vector<std::string>{"STATUS=starting", kReady, kStopping, "STATUS=stopped"}));
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid"));
}

// A bootstrap certificate in the settings registers the device before the
// boot; a registration that fails is logged and the boot goes on.
TEST_F(Managed, AFailedRegistrationBeforeBootLetsTheBootGoOn) {
  WriteSettings({.Team = "acme", .Certificate = (dir / "missing.pem").string(),
                 .CAFingerprint = "abc123"});
  fs::path ipc = dir / "ipc.sock";
  Spawn(Args({"--ipc", ipc.string(), "--ipc-bootstrap"}));
  ASSERT_TRUE(WaitLog("failed registering device before boot; boot decides what follows"));
  for (int i = 0; i < 300 && !fs::exists(ipc); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(ipc));
  ::kill(pid, SIGTERM);
  Result r = Finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "managed config not available")) << r.err;
}

// An agent that fails by itself (its IPC address cannot be bound) ends the
// service with the service-specific code: a non-zero exit for systemd's
// Restart=on-failure.
TEST_F(Managed, AnAgentThatFailsByItselfExitsNonZero) {
  WriteSettings({.Team = "acme", .CAFingerprint = "abc123"});
  std::string tooLong = (dir / std::string(120, 'x')).string();
  Result r = Run(Args({"--ipc", tooLong, "--ipc-bootstrap"}));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(Has(r.err, "runner exited without a stop request")) << r.err;
  EXPECT_TRUE(Has(r.err, "Error: service exited with service-specific exit code 0x20000001"))
      << r.err;
  auto sent = sock->Messages(200ms);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1], kReady);
  EXPECT_EQ(sent[2], kStopping);
}

// The console runner: an interrupt stops it with exit code 0, and nothing
// goes to the notification socket.
TEST_F(Managed, DebugAndAnInterrupt) {
  Spawn(Args({"--debug"}));
  ASSERT_TRUE(WaitLog("managed config not available, waiting for registry to be populated"));
  ::kill(pid, SIGINT);
  Result r = Finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sock->Messages(200ms).empty());
}

}  // namespace
}  // namespace klev::managed
