// stop against a whole running agent: a PID file that is not a small
// regular file is refused at once, and a slow client of the agent's
// profiling server does not hold the stop.
#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/net.h"
#include "testing/agent/agent.h"

namespace {

using klev::agenttest::Agent;
using klev::agenttest::Sh;
using namespace std::chrono_literals;

// A stop with nothing in flight: within a second, or three in the
// sanitized tree, whose agent runs several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kStopLimit = 3s;
#else
constexpr auto kStopLimit = 1s;
#endif

// Whether the process has ended (a zombie not yet reaped counts).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST(StopAgainstTheAgent, ASlowProfilingClientDoesNotHoldTheStop) {
  klev::agenttest::ProfilingPortLock port;
  auto started = Agent::Start({.extraArgs = {"--pprof"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const std::string pidfile = (agent.Dir() / "run" / "klev-agent.pid").string();
  ASSERT_TRUE(std::filesystem::exists(pidfile));

  klev::base::UniqueFd client;
  for (int i = 0; i < 100 && client.get() < 0; ++i) {
    auto fd = klev::base::DialTCP("127.0.0.1:6060");
    if (fd.ok())
      client = std::move(*fd);
    else
      std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(client.get(), 0) << "the profiling server never listened\n" << agent.Stderr();
  // A request line that comes a byte every 3 s.
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    const std::string request = "GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n";
    for (size_t i = 0; i < request.size() && !done; ++i) {
      if (::send(client.get(), request.data() + i, 1, MSG_NOSIGNAL) != 1) return;
      for (int t = 0; t < 30 && !done; ++t) std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile a PID file that is a device that never ends, a FIFO no one
  // writes or a 200 KB file fails at once with one short line and exit
  // code 2.
  ASSERT_EQ(::mkfifo((agent.Dir() / "fifo").c_str(), 0600), 0);
  std::ofstream(agent.Dir() / "big") << std::string(200 * 1000, '7');
  for (const std::string& path : {std::string("/dev/zero"), (agent.Dir() / "fifo").string(),
                                  (agent.Dir() / "big").string()}) {
    auto start = std::chrono::steady_clock::now();
    std::string out;
    int rc = Sh(agent.Command("stop --pidfile " + path + " 2>&1"), &out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << path;
    EXPECT_EQ(rc, 2) << path << ": " << out.substr(0, 400);
    EXPECT_LT(out.size(), 200u) << path << ": " << out.substr(0, 400);
    EXPECT_NE(out.find("failed reading pid file at \"" + path + "\""), std::string::npos) << out;
  }
  std::this_thread::sleep_for(4s);  // at least two bytes sent

  auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(Sh(agent.Command("stop --pidfile " + pidfile + " 2>&1"), &out), 0) << out;
  while (!Ended(agent.Pid()) && std::chrono::steady_clock::now() - start < 40s)
    std::this_thread::sleep_for(50ms);
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  dribble.join();
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 10s) << agent.Stderr();
  // stop interrupts the agent, which ends with 2 as after any interrupt;
  // the exit watchdog's 17 would mean the shutdown was held.
  EXPECT_EQ(agent.Stop(), 2) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("cause=\"received signal: interrupt\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pidfile));
}

// A requested stop with nothing in flight ends within a second of the
// request, whether `stop` (an interrupt) or SIGTERM asked for it; the exit
// code stays the 2 of a foreground agent with the reload server.
TEST(StopAgainstTheAgent, ARequestedStopEndsWithinASecond) {
  auto started = Agent::Start({.endpoints = klev::agenttest::SampleEndpoints(),
                               .extraArgs = {"--log-level", "debug"}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Agent& agent = **started;
  const std::string pidfile = (agent.Dir() / "run" / "klev-agent.pid").string();
  const std::string ipc = " --ipc " + agent.IPCSocket().string();
  for (bool term : {false, true}) {
    // Every endpoint served: nothing is in flight any more.
    for (const char* name : {"web", "ssh-user", "vpn"}) {
      std::string out;
      ASSERT_EQ(Sh(agent.Command(std::string("wait --wait 120s --name ") + name + ipc + " 2>&1"), &out), 0)
          << name << ": " << out << agent.Stderr();
    }
    auto start = std::chrono::steady_clock::now();
    if (term) {
      ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
    } else {
      std::string out;
      ASSERT_EQ(Sh(agent.Command("stop --pidfile " + pidfile + " 2>&1"), &out), 0) << out;
    }
    while (!Ended(agent.Pid()) && std::chrono::steady_clock::now() - start < 40s)
      std::this_thread::sleep_for(10ms);
    auto took = std::chrono::steady_clock::now() - start;
    RecordProperty(term ? "sigterm_ms" : "stop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, kStopLimit) << (term ? "SIGTERM" : "stop") << "\n" << agent.Stderr();
    EXPECT_EQ(agent.Stop(), 2) << agent.Stderr();
    if (!term) {
      ASSERT_FALSE(agent.Restart()) << agent.Stderr();
    }
  }
}

}  // namespace
