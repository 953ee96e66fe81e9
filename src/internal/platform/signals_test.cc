/*
 * Sends real SIGINT and SIGTERM to the test process and checks how they end root contexts, reach
 * subscribers and get logged. The signals are blocked before main starts, so the runner's threads
 * inherit the mask and delivery goes through the signal thread. Handlers therefore run on another
 * thread, and the tests wait with time limits before checking results. The case in which a signal
 * kills the process runs in a child, a second copy of this binary chosen by an environment
 * variable, which reports its progress over stdout.
 */
#include "internal/platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/platform/platform_testing.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::platform {
namespace {

using namespace std::chrono_literals;

// Re-run as a child by the tests below: stops on the first SIGINT, then
// takes its time shutting down, as an agent does.
void ChildMain() {
  CatchSignals();
  auto [ctx, stop] = NewRootContext();
  // Printed only once the root context holds the signals, so a parent that waits for this line
  // cannot send SIGINT too early. The flush is needed because stdout to a pipe is fully buffered.
  std::printf("ready\n");
  std::fflush(stdout);
  ctx.Done().Wait();
  std::printf("%s\n", base::Cause(ctx).Message().c_str());
  std::fflush(stdout);
  // Longer than the 5 s the parent allows, so running out this sleep and exiting with 0 cannot
  // pass for death by the second signal.
  std::this_thread::sleep_for(10s);
  std::_Exit(0);
}

// Before main, so before any thread of the test runner starts.
[[maybe_unused]] const bool caught = [] {
  // ChildMain ends in _Exit, so the child never gets as far as running tests.
  if (std::getenv("KLEV_PLATFORM_SIGNAL_CHILD")) ChildMain();
  CatchSignals();
  return true;
}();

std::string CauseText(const base::Context& ctx) { return base::Cause(ctx).Message(); }

TEST(RootContext, ExplicitStop) {
  auto [ctx, stop] = NewRootContext();
  EXPECT_FALSE(ctx.IsDone());
  stop();
  ASSERT_TRUE(ctx.IsDone());
  EXPECT_EQ(CauseText(ctx), "explicit shutdown");
  EXPECT_TRUE(base::Is(ctx.Err(), base::Canceled));
}

TEST(RootContext, FirstSignalStays) {
  struct Case {
    int signo;
    const char* cause;
  } cases[] = {{SIGINT, "received signal: interrupt"}, {SIGTERM, "received signal: terminated"}};
  for (const auto& c : cases) {
    auto [ctx, stop] = NewRootContext();
    ASSERT_EQ(::kill(::getpid(), c.signo), 0);
    ASSERT_TRUE(ctx.Done().WaitFor(5s));
    EXPECT_EQ(CauseText(ctx), c.cause);
    stop();
    EXPECT_EQ(CauseText(ctx), c.cause);
  }
}

TEST(RootContext, EverySubscriberSeesTheSignal) {
  auto [a, stop_a] = NewRootContext();
  auto [b, stop_b] = NewRootContext();
  // Holds the signal for the whole test, so that a signal sent before the
  // monitor subscribes does not end the test process.
  auto guard = NotifySignals(TerminationSignals(), [](int) {});
  auto capture = std::make_shared<grpcware::testing::Capture>();
  slog::Logger log(capture);
  auto [mctx, mcancel] = base::WithCancel(base::Background());
  std::thread monitor([&, mctx = mctx] { MonitorSignals(mctx, log); });
  // The monitor subscribes at an unknown moment on its own thread, so SIGTERM is repeated until a
  // line is logged, for about 5 s at most (500 rounds of 10 ms).
  for (int i = 0; i < 500 && capture->Named("signal received").empty(); ++i) {
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(a.Done().WaitFor(5s));
  ASSERT_TRUE(b.Done().WaitFor(5s));
  EXPECT_EQ(CauseText(a), "received signal: terminated");
  EXPECT_EQ(CauseText(b), "received signal: terminated");
  mcancel();
  monitor.join();
  auto logged = capture->Named("signal received");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].level, 4);
  EXPECT_EQ(logged[0].Get("signal"), "terminated");
  stop_a();
  stop_b();
}

TEST(RootContext, TakenSignalDoesNotEndIt) {
  auto [ctx, stop] = NewRootContext();
  std::atomic<int> taken{0};
  auto sub = TakeSignals({SIGTERM}, [&](int signo) {
    if (signo == SIGTERM) taken++;
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Deliver picks takers or ordinary subscribers, not both, so once the count is 1 this signal can
  // no longer reach ctx.
  for (int i = 0; i < 500 && taken == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(taken, 1);
  EXPECT_FALSE(ctx.IsDone());
  // SIGINT is not taken.
  sub.Cancel();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(ctx.Done().WaitFor(5s));
  EXPECT_EQ(CauseText(ctx), "received signal: interrupt");
  EXPECT_EQ(taken, 1);
}

TEST(RootContext, SignalNames) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
}

// Reads one line from the child within a few seconds.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each byte. A timeout marks the partial line so that it matches no
    // expected text, while end of file returns what was read.
    if (::poll(&p, 1, 5000) <= 0) return line + "<timeout>";
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

TEST(RootContext, SecondInterruptEndsTheProcess) {
  ::setenv("KLEV_PLATFORM_SIGNAL_CHILD", "1", 1);
  int out = -1;
  pid_t pid = testing::Spawn({"/proc/self/exe"}, &out);
  ::unsetenv("KLEV_PLATFORM_SIGNAL_CHILD");
  ASSERT_EQ(ReadLine(out), "ready");
  std::string p = std::to_string(pid);
  ASSERT_TRUE(testing::Run({"kill", "-INT", p}).Exited0());
  // Waiting for the cause proves the first SIGINT was delivered. Two sent back to back could merge
  // into one pending signal.
  EXPECT_EQ(ReadLine(out), "received signal: interrupt");
  ASSERT_TRUE(testing::Run({"kill", "-INT", p}).Exited0());
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  ::close(out);
}

}  // namespace
}  // namespace klev::platform
