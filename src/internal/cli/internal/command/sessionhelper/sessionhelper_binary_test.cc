// The session helper through the klev-agent executable, as the service
// runs it: a socketpair as standard input and output, gRPC over the
// test's end. Every folder the helper may touch is in the test's folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/ipc.grpc.pb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SessionHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("session-helper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_ = {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CONFIG_DIRS", (dir_ / "cd").string()},
            {"PROGRAMDATA", (dir_ / "pd").string()},
            {"LOCALAPPDATA", (dir_ / "lad").string()},
            {"APPDATA", (dir_ / "ad").string()},
            {"KLEV_AGENT_PATH", (dir_ / "agent").string()},
            {"HOME", dir_.string()}};
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the helper with one end of a socketpair as descriptors 0 and 1;
  // returns the test's end.
  int Start(std::vector<std::string> args) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    args.insert(args.begin(), {KLEV_AGENT, "session-helper"});
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    errPath_ = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      return -1;
    }
    return sv[0];
  }

  // The exit code, or -1 when the helper is still running after the limit.
  int Wait(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  fs::path dir_, errPath_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

TEST_F(SessionHelperTest, ServesOverTheStreamWithoutIPCAndEndsWhenTheServiceCloses) {
  auto started = Clock::now();
  int fd = Start({"--ipc", (dir_ / "nobody-listens.sock").string(), "--team", "blue",
                  "--attestation-ca-url", "https://attestation.example", "--log-dir",
                  (dir_ / "logs").string(), "--kms", "kms:backend=softkms"});
  ASSERT_GE(fd, 0);
  {
    auto channel = grpc::CreateInsecureChannelFromFd("session-helper", fd);
    auto stub = ::corvane::EndpointReloader::NewStub(channel);
    // The sweep waits about ten seconds for a configuration first; the
    // call waits in the stream meanwhile.
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::corvane::RequestByEndpointID req;
    req.set_id("endpoint");
    ::corvane::EndpointHealthReportsResponse resp;
    grpc::Status s = stub->Check(&cc, req, &resp);
    auto answered = Clock::now() - started;
    // Answered by the server over the stream, not a transport failure.
    EXPECT_NE(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
    EXPECT_NE(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
    EXPECT_GE(answered, std::chrono::seconds(9));
  }
  // The channel owned the descriptor; its end closes the stream.
  EXPECT_EQ(Wait(std::chrono::seconds(60)), 0);
  std::string err = ReadFile(errPath_);
  size_t skip = err.find("skipping endpoint certificate sweep: no configuration available");
  size_t serving = err.find("serving the service's user-scope requests");
  size_t exiting = err.find("session helper exiting");
  EXPECT_NE(skip, std::string::npos) << err;
  EXPECT_NE(serving, std::string::npos) << err;
  EXPECT_LT(skip, serving) << err;
  ASSERT_NE(exiting, std::string::npos) << err;
  EXPECT_NE(err.find("error=\"\"", exiting), std::string::npos) << err;
}

TEST_F(SessionHelperTest, RequiredFlagsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--ipc", ""}, "Error: flag --ipc is required\n"},
      {{"--ipc", "x"}, "Error: flag --team is required\n"},
      {{"--ipc", "x", "--team", "blue", "--attestation-ca-url", ""},
       "Error: flag --attestation-ca-url is required\n"},
      {{"--ipc", "x", "--team", "blue", "--attestation-ca-url", "https://a", "--log-dir", ""},
       "Error: flag --log-dir is required\n"},
  };
  for (const auto& c : cases) {
    int fd = Start(c.args);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Wait(std::chrono::seconds(30)), 2);
    // Nothing reached the stream: the message went to standard error.
    char buf[64];
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
    EXPECT_EQ(ReadFile(errPath_), c.err);
  }
}

}  // namespace
