// The session helper in process: the flags it presets from the managed
// settings (a registry in the test's folder), and the capture of the
// standard streams in a child process whose standard input and output are
// a socketpair, as the service starts it.
#include "internal/cli/internal/command/sessionhelper/sessionhelper.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/registry/registry.h"
#include "pkg/config/managed.h"

namespace klev::sessionhelper {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class PresetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("session-helper-presets-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto reg = registry::Registry::New(
        {.machine = dir_ / "machine", .user = dir_ / "user", .machine_owner = ::geteuid()});
    oldOpener_ = config::SetRegistryOpener(config::RegistryOpenerFor(reg));
    oldCreator_ = config::SetRegistryCreator(config::RegistryCreatorFor(reg));
  }
  void TearDown() override {
    config::SetRegistryOpener(oldOpener_);
    config::SetRegistryCreator(oldCreator_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  config::RegistryOpener oldOpener_, oldCreator_;
};

TEST_F(PresetTest, ManagedSettingsPresetTheFlags) {
  struct Case {
    std::string name;
    config::ManagedConfig managed;
    std::vector<std::pair<std::string, std::string>> commandLine;
    std::string team, slug, url, level;
  } cases[] = {
      {"team and its slug", {.Team = "blue"}, {}, "blue", "blueattestationca", "", "info"},
      {"the command line's team wins, the preset slug stays",
       {.Team = "blue"},
       {{"team", "red"}},
       "red",
       "blueattestationca",
       "",
       "info"},
      {"both given on the command line",
       {.Team = "blue"},
       {{"team", "red"}, {"attestation-ca-slug", "redca"}},
       "red",
       "redca",
       "",
       "info"},
      {"attestation CA address",
       {.AttestationCAURL = "https://attestation.example"},
       {},
       "",
       "",
       "https://attestation.example",
       "info"},
      {"a level name in other letter case", {.LogLevel = "Warn"}, {}, "", "", "", "warn"},
      {"ERROR", {.LogLevel = "ERROR"}, {}, "", "", "", "error"},
      {"no level name: the default stays", {.LogLevel = "verbose"}, {}, "", "", "", "info"},
      {"warning is not a level name", {.LogLevel = "warning"}, {}, "", "", "", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(config::SetManagedConfig(c.managed));
    auto cmd = New();
    auto& f = cmd->Flags();
    std::string defaultURL = f.Lookup("attestation-ca-url")->defValue;
    for (const auto& [name, value] : c.commandLine) ASSERT_FALSE(f.Set(name, value));
    EXPECT_EQ(f.GetString("team"), c.team);
    EXPECT_EQ(f.GetString("attestation-ca-slug"), c.slug);
    EXPECT_EQ(f.GetString("attestation-ca-url"), c.url.empty() ? defaultURL : c.url);
    EXPECT_EQ(f.GetString("log-level"), c.level);
  }
}

TEST_F(PresetTest, NoManagedSettingsInADevelopmentBuildPresetsNothing) {
  // No key at all: the read fails, which a development build does not
  // report; the flags keep their defaults.
  auto cmd = New();
  EXPECT_EQ(cmd->Flags().GetString("team"), "");
  EXPECT_EQ(cmd->Flags().GetString("attestation-ca-slug"), "");
  EXPECT_FALSE(cmd->Flags().Changed("team"));
}

// Runs the command in a child whose standard input and output are a
// socketpair and whose standard error is a pipe, as the service starts the
// helper; the child then writes the command's error to descriptor 1.
// Returns what reached the stream and what reached standard error.
std::pair<std::string, std::string> RunInChild(bool report, std::vector<std::string> args) {
  int sv[2], errPipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {"", "no socketpair"};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return {"", "no pipe"};
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(sv[1], 0);
    ::dup2(sv[1], 1);
    ::dup2(errPipe[1], 2);
    auto cmd = NewReportingManagedConfigErrors(report);
    base::Error err = cmd->Execute(base::Background(), args);
    std::string line = (err ? err.Message() : std::string("no error")) + "\n";
    (void)!::write(1, line.data(), line.size());
    ::_exit(0);
  }
  ::close(sv[1]);
  ::close(errPipe[1]);
  std::string stream = ReadAll(sv[0]);
  std::string err = ReadAll(errPipe[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  ::close(sv[0]);
  ::close(errPipe[0]);
  return {stream, err};
}

TEST_F(PresetTest, AnUnreadableManagedConfigurationFailsOnlyAReleaseBuild) {
  config::SetRegistryOpener([](registry::Hive, std::string_view, uint32_t)
                                -> base::Result<std::unique_ptr<config::RegistryReader>> {
    return registry::ErrAccessDenied;
  });
  // Every flag given: the held-back error comes first, after the capture
  // (the child's report went to standard error), and nothing reached the
  // stream.
  auto [stream, err] = RunInChild(
      true, {"--ipc", "/nonexistent/ipc.sock", "--team", "blue", "--attestation-ca-url",
             "https://attestation.example", "--log-dir", "/nonexistent/logs"});
  EXPECT_EQ(stream, "");
  EXPECT_EQ(err, "failed reading managed config: failed to read registry: " +
                     registry::ErrAccessDenied.Message() + "\n");
  // A development build drops the error: the flags are checked.
  std::tie(stream, err) = RunInChild(false, {});
  EXPECT_EQ(stream, "");
  EXPECT_EQ(err, "flag --team is required\n");
}

TEST_F(PresetTest, HelpGoesToStandardError) {
  // The command's output writer is standard error: standard output, the
  // gRPC stream, carries nothing but the child's own closing line.
  auto [stream, err] = RunInChild(false, {"--help"});
  EXPECT_EQ(stream, "no error\n");
  EXPECT_NE(err.find("Usage:\n  session-helper [flags]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nFlags:\n"), std::string::npos) << err;
}

// The child's standard input and output are one end of a socketpair and
// its standard error a pipe; it writes before and after the capture in
// every way a part of the program might, and one frame through the stream.
TEST(CaptureStandardStreamsTest, StrayWritesLandOnStandardError) {
  int sv[2], errPipe[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(sv[1], 0);
    ::dup2(sv[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(sv[0]);
    ::close(errPipe[0]);
    // Buffered, not yet written: the capture flushes it to where it was
    // meant to go.
    std::printf("pending-c|");
    std::cout << "pending-cpp|";
    auto conn = CaptureStandardStreams();
    if (!conn.ok()) ::_exit(3);
    std::printf("stray-c\n");
    std::fflush(stdout);
    std::cout << "stray-cpp" << std::endl;
    (void)!::write(1, "stray-fd\n", 9);
    const std::string frame = "frame";
    auto wrote = (*conn)->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    if (!wrote.ok()) ::_exit(4);
    (void)(*conn)->Close();
    ::close(0);
    ::close(1);
    ::close(2);
    ::_exit(0);
  }
  ::close(sv[1]);
  ::close(errPipe[1]);
  std::string stream = ReadAll(sv[0]);
  std::string err = ReadAll(errPipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(sv[0]);
  ::close(errPipe[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stream, "pending-c|pending-cpp|frame");
  EXPECT_EQ(err, "stray-c\nstray-cpp\nstray-fd\n");
}

}  // namespace
}  // namespace klev::sessionhelper
