// The real agent under the common service limit of 1,024 descriptors while
// six real users hold every connection their per-user caps allow on its
// IPC and PKCS#11 sockets and try its SSH agent's (root's own), more than
// the limit in all: the agent
// refuses what passes its descriptor budget, keeps running, answers root's
// status at once, and serves everyone again once the users let go. And a
// connect flood on its IPC socket by users leaves root's status served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/platform_testing.h"
#include "testing/agent/agent.h"

namespace klev {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestUser;

constexpr int kLimit = 1024;

sockaddr_un Address(const fs::path& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
  return sun;
}

// A process of uid that connects n times to each socket, keeps its
// connections, says so with a byte on its pipe and holds them until the
// pipe's other end closes.
class Holder {
 public:
  Holder(uid_t uid, const std::vector<sockaddr_un>& sockets, int n) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the test process has threads.
      // Only its own pipes: another holder's release must reach it.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != ready[1] && fd != release[0]) ::close(fd);
      rlimit lim{8192, 8192};
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
      if (::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(3);
      for (const auto& sun : sockets)
        for (int i = 0; i < n; ++i) {
          int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          if (fd < 0) ::_exit(4);
          (void)::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun);
        }
      (void)!::write(ready[1], "r", 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
  }
  ~Holder() { Release(); }
  bool Ready() {
    char c;
    return ready_ >= 0 && ::read(ready_, &c, 1) == 1;
  }
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::close(ready_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, release_ = -1;
};

// Processes of uid that connect to the socket and close again as fast as
// they can, until the object goes.
class Flooder {
 public:
  Flooder(uid_t uid, const sockaddr_un& sun, int processes) {
    for (int i = 0; i < processes; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(3);
        for (;;) {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
          (void)::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun);
          ::close(fd);
        }
      }
      pids_.push_back(pid);
    }
  }
  ~Flooder() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Whether a client of uid that sends req on the socket gets a reply of
// n bytes whose last is last.
bool Answered(uid_t uid, const sockaddr_un& sun, std::string_view req, size_t n,
              unsigned char last) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) ::_exit(4);
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ::_exit(5);
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char resp[16];
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, resp + got, n - got);
      if (r <= 0) ::_exit(6);
      got += static_cast<size_t>(r);
    }
    ::_exit(resp[n - 1] == last ? 0 : 7);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SSH_AGENTC_REQUEST_IDENTITIES, answered by SSH_AGENT_IDENTITIES_ANSWER.
bool ListsIdentities(uid_t uid, const sockaddr_un& sun) {
  return Answered(uid, sun, std::string_view("\0\0\0\1\x0b", 5), 5, 12);
}
// The PKCS#11 provider's protocol version, answered with its own (0).
bool NegotiatesPKCS11(uid_t uid, const sockaddr_un& sun) {
  return Answered(uid, sun, std::string_view("\0", 1), 1, 0);
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool Alive(pid_t pid) {
  std::string stat = agenttest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Root's status: whether it answered connected, how long it took, and what
// it wrote.
struct Answer {
  bool ok;
  std::chrono::milliseconds took;
  std::string out;
};
Answer RootStatus(const agenttest::Agent& agent) {
  auto start = std::chrono::steady_clock::now();
  std::string out;
  int code = agenttest::Sh(agent.Command("status --ipc " + agent.IPCSocket().string()) + " 2>&1", &out);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return {code == 0 && out.rfind("Status: ✔", 0) == 0, took, out};
}

TEST(DescriptorBudgetEndToEnd, UsersFillingEverySocketUnderALowLimitLeaveRootServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  // The agent raises its soft limit to the hard one: both are set.
  std::string wrapper = "/usr/bin/prlimit --nofile=" + std::to_string(kLimit) + ":" +
                        std::to_string(kLimit);
  const char* outer = std::getenv("KLEV_AGENT_WRAPPER");
  std::string saved = outer ? outer : "";
  if (!saved.empty()) wrapper += " " + saved;
  ::setenv("KLEV_AGENT_WRAPPER", wrapper.c_str(), 1);
  auto started = agenttest::Agent::Start({});
  if (saved.empty())
    ::unsetenv("KLEV_AGENT_WRAPPER");
  else
    ::setenv("KLEV_AGENT_WRAPPER", saved.c_str(), 1);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = **started;
  const fs::path& d = agent.Dir();
  std::vector<sockaddr_un> sockets{Address(agent.IPCSocket()), Address(d / "p11.sock"),
                                   Address(d / "ssh.sock")};
  auto before = RootStatus(agent);
  ASSERT_TRUE(before.ok) << before.out;
  size_t idle = OpenDescriptors(agent.Pid());

  std::vector<std::unique_ptr<TestUser>> users;
  for (const char* prefix : {"klevtf", "klevtg", "klevtj", "klevtk", "klevtm", "klevtn"})
    users.push_back(std::make_unique<TestUser>(prefix));
  // Six users with 130 connections to each socket, past their caps of 128
  // (IPC) and 64 (PKCS#11): their caps alone add up to 1,152 descriptors.
  std::vector<std::unique_ptr<Holder>> holders;
  for (const auto& u : users) holders.push_back(std::make_unique<Holder>(u->uid(), sockets, 130));
  for (auto& h : holders) ASSERT_TRUE(h->Ready());
  // The agent takes the queued connections in.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  EXPECT_TRUE(Alive(agent.Pid())) << agent.Stderr();
  size_t full = OpenDescriptors(agent.Pid());
  EXPECT_LT(full, static_cast<size_t>(kLimit) - 128) << "the reserve stays free";
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 3; ++i) {
    auto a = RootStatus(agent);
    EXPECT_TRUE(a.ok) << a.out;
    slowest = std::max(slowest, a.took);
  }
  EXPECT_LT(slowest, std::chrono::seconds(3)) << "root's status";
  EXPECT_TRUE(ListsIdentities(0, sockets[2])) << "root's SSH client";
  EXPECT_TRUE(NegotiatesPKCS11(0, sockets[1])) << "root's PKCS#11 client";
  EXPECT_FALSE(NegotiatesPKCS11(users[0]->uid(), sockets[1])) << "a user past its cap";
  EXPECT_NE(agent.Stderr().find("refusing connection: too many connections"), std::string::npos);

  for (auto& h : holders) h->Release();
  // The budget finds the closed IPC connections when it runs short.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = NegotiatesPKCS11(users[1]->uid(), sockets[1]);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << "a user is served again once the others let go";
  auto after = RootStatus(agent);
  EXPECT_TRUE(after.ok) << after.out;
  EXPECT_TRUE(Alive(agent.Pid()));
  std::string err = agent.Stderr();
  EXPECT_EQ(err.find("Too many open files"), std::string::npos) << err;
  std::cout << "descriptors: idle " << idle << ", filled " << full << " of " << kLimit
            << "; root's slowest status while filled " << slowest.count() << " ms\n";
  EXPECT_EQ(agent.Stop(), 2) << "the end of every stopped agent, not a crash";
}

TEST(DescriptorBudgetEndToEnd, AConnectFloodLeavesRootsStatusServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  auto started = agenttest::Agent::Start({});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& agent = **started;
  TestUser a("klevtf"), b("klevtg");
  std::chrono::milliseconds slowest{0};
  int failed = 0;
  {
    Flooder fa(a.uid(), Address(agent.IPCSocket()), 2), fb(b.uid(), Address(agent.IPCSocket()), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 10; ++i) {
      auto s = RootStatus(agent);
      if (!s.ok) {
        ++failed;
        ADD_FAILURE() << s.out;
      }
      slowest = std::max(slowest, s.took);
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest, std::chrono::seconds(3));
  EXPECT_TRUE(Alive(agent.Pid()));
  std::cout << "root's slowest status during the flood " << slowest.count() << " ms\n";
  EXPECT_EQ(agent.Stop(), 2);
}

}  // namespace
}  // namespace klev
