// The start command through the built binary, every folder in a temporary
// one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Whether a line of text is line (or, with part, contains it).
bool HasLine(const std::string& text, const std::string& line, bool part = false) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (part ? l.find(line) != std::string::npos : l == line) return true;
  return false;
}

struct Result {
  int code;
  std::string err;
};

struct Start : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/start-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    runDir = dir / "run" / "Kestrilon";
  }
  void TearDown() override { fs::remove_all(dir); }

  Result Run(std::vector<std::string> args) { return Finish(Spawn(std::move(args))); }

  // Starts klev-agent with the arguments, standard error to a file.
  pid_t Spawn(std::vector<std::string> args) {
    std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),   "LOCALAPPDATA=" + (dir / "local").string(),
        "PROGRAMDATA=" + (dir / "programdata").string(), "APPDATA=" + (dir / "config").string(),
        "XDG_CONFIG_DIRS=" + (dir / "xdg").string(),    "HOME=" + (dir / "home").string(),
        "PATH=/usr/bin:/bin",
    };
    std::vector<std::string> argv = {KLEV_AGENT};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    fs::path errFile = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  Result Finish(pid_t pid) {
    if (pid <= 0) return {-1, "spawn failed"};
    fs::path errFile = dir / "stderr";
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream f(errFile);
    std::stringstream ss;
    ss << f.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
  }

  // The settings every start in these tests carries.
  std::vector<std::string> Paths() const {
    return {"--log-dir", (dir / "logs").string(), "--agent-path", (dir / "agent").string(),
            "--pidfile", (runDir / "klev-agent.pid").string(), "--skip-cloud",
            "--tpm-device", (dir / "no-tpm").string()};
  }

  fs::path dir, runDir;
};

TEST_F(Start, ASecondStartFindsTheLockHeld) {
  fs::create_directories(runDir);
  int fd = ::open((runDir / "klev-agent.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::vector<std::string> args = {"start"};
  for (auto& p : Paths()) args.push_back(p);
  Result r = Run(args);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(HasLine(r.err, "Error: another instance is already running")) << r.err;
  // It got as far as its logger.
  EXPECT_TRUE(HasLine(r.err, "agent is booting", true)) << r.err;
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid")) << "the boot must not run";
  ::close(fd);
}

TEST_F(Start, TakesTheLockAndLeavesTheFileInPlace) {
  // An empty agent path fails the boot's first check, after the lock.
  std::vector<std::string> args = {"start", "ignored-word"};
  for (auto& p : Paths()) args.push_back(p);
  args.push_back("--agent-path=");
  Result r = Run(args);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(HasLine(r.err, "Error: flag --agent-path is required")) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((runDir / "klev-agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(runDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid"));
  // The unit "system" log got the boot's records.
  bool logged = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / "logs")) {
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find("flag required but not defined") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(Start, AnInterruptEndsTheWaitForABootstrapRequest) {
  std::vector<std::string> args = {"start"};
  for (auto& p : Paths()) args.push_back(p);
  fs::path sock = dir / "ipc.sock";
  args.insert(args.end(), {"--ipc", sock.string(), "--ipc-bootstrap", "--att", "softkms:", "--kms",
                           "softkms:"});
  pid_t pid = Spawn(args);
  ASSERT_GT(pid, 0);
  // The IPC server listens while the boot waits.
  for (int i = 0; i < 300 && !fs::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(sock));
  EXPECT_TRUE(fs::exists(runDir / "klev-agent.pid"));
  ::kill(pid, SIGINT);
  Result r = Finish(pid);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(HasLine(r.err, "Error: failed waiting for bootstrap: context canceled")) << r.err;
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.pid"));
  EXPECT_TRUE(fs::exists(runDir / "klev-agent.lock"));
}

TEST_F(Start, UserIsRetiredAndTakesNoLock) {
  Result r = Run({"start", "user", "--anything", "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("the per-user agent has been retired; exiting"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(runDir / "klev-agent.lock"));
}

}  // namespace
