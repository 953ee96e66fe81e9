/*
 * Runs Process against real children: a second copy of this test binary acting as an agent, a
 * sleep running another executable, and a true that ends at once. An environment variable turns
 * the copy into the agent inside a static initializer, so it exits there and gtest never starts in
 * it. The tests follow its progress through the lines it prints.
 */
#include "internal/platform/terminate/terminate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/platform/platform_testing.h"
#include "internal/platform/signals.h"

namespace klev::terminate {
namespace {

// A copy of this program run as a child: an agent that stops on its root
// context and prints the cause.
[[maybe_unused]] const bool child = [] {
  if (!std::getenv("KLEV_TERMINATE_CHILD")) return false;
  platform::CatchSignals();
  auto [ctx, stop] = platform::NewRootContext();
  std::printf("ready\n");
  std::fflush(stdout);
  ctx.Done().Wait();
  std::printf("%s\n", base::Cause(ctx).Message().c_str());
  std::fflush(stdout);
  std::_Exit(0);
  return true;
}();

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds of silence return a marker, so a child that hangs fails the comparison instead
    // of blocking the run.
    if (::poll(&p, 1, 5000) <= 0) return line + "<timeout>";
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

TEST(Terminate, StopsALiveAgent) {
  ::setenv("KLEV_TERMINATE_CHILD", "1", 1);
  int out = -1;
  pid_t pid = platform::testing::Spawn({"/proc/self/exe"}, &out);
  ::unsetenv("KLEV_TERMINATE_CHILD");
  // The child prints this after CatchSignals and NewRootContext have returned, so the SIGINT below
  // cannot come before them.
  ASSERT_EQ(ReadLine(out), "ready");
  EXPECT_FALSE(Process(pid));
  EXPECT_EQ(ReadLine(out), "received signal: interrupt");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out);
}

TEST(Terminate, RefusesAnotherProgram) {
  pid_t pid = platform::testing::Spawn({"sleep", "30"});
  // Let the exec happen.
  for (int i = 0; i < 200; ++i) {
    // Before the exec a forked child still shows this test binary as its executable, and Process
    // would take it for an agent and signal it.
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
    if (exe.find("sleep") != std::string::npos) break;
    ::usleep(10000);
  }
  base::Error err = Process(pid);
  EXPECT_TRUE(base::Is(err, ErrNotAgent)) << err.Message();
  // Still alive.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

TEST(Terminate, GoneIsSuccess) {
  pid_t pid = platform::testing::Spawn({"true"});
  int status = 0;
  // A zombie first, then reaped.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    if (s.find(") Z") != std::string::npos) break;
    ::usleep(10000);
  }
  // The unreaped child still has its id but no executable, which is the IsZombie path; after
  // waitpid the id itself is gone and opening the pidfd fails.
  EXPECT_FALSE(Process(pid));
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(Process(pid));
  EXPECT_TRUE(Process(0));
  EXPECT_TRUE(Process(-1));
}

}  // namespace
}  // namespace klev::terminate
