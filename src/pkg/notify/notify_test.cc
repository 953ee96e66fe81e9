/*
 * Plays the service manager on a real datagram socket and checks the text, order and sender of
 * what the notifier sends. ServiceManager binds the address first, since a datagram to an address
 * with no socket fails; the notifier then sends, and Receive takes the queued messages one by one.
 * EnvGuard sets or clears the variable that New reads, and Capture collects the log entries, so a
 * test can also tell silence from a logged failure.
 */
#include "pkg/notify/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "internal/platform/platform_testing.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::notify {
namespace {

using platform::testing::TempDir;
using Capture = grpcware::testing::Capture;

// The service manager's side: a datagram socket that reads each
// notification with the sender's credentials, as systemd does.
class ServiceManager {
 public:
  explicit ServiceManager(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    if (address[0] == '@') addr.sun_path[0] = '\0';
    // The address is built the same way as the notifier builds it, as both must give the same
    // length for an abstract name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    // Makes the kernel attach the sender's pid to each datagram; set before bind, so none can
    // arrive without it.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("bind notify socket");
  }
  ~ServiceManager() { ::close(fd_); }

  struct Message {
    std::string text;
    // Stays 0 when no credentials came with the message.
    pid_t pid = 0;
  };
  // Waits at most wait_ms and gives nothing on a timeout or an error, so a lost notification fails
  // a test instead of hanging it.
  std::optional<Message> Receive(int wait_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    char buf[4096];
    iovec iov{buf, sizeof buf};
    // Room for one credentials record, aligned because the CMSG macros read headers in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    Message m{std::string(buf, static_cast<size_t>(n))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        m.pid = cred.pid;
      }
    }
    return m;
  }

 private:
  int fd_ = -1;
};

class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    if (value)
      ::setenv("NOTIFY_SOCKET", value, 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
  }
  // Leaves the variable unset whatever it held before, so a later test starts without a socket.
  ~EnvGuard() { ::unsetenv("NOTIFY_SOCKET"); }
};

// The run loop's sequence, as systemd receives it.
TEST(Notify, LoopSequenceOverNotifySocket) {
  TempDir dir;
  std::string path = dir.Path("notify");
  ServiceManager manager(path);
  EnvGuard env(path.c_str());
  auto capture = std::make_shared<Capture>();
  auto n = New(slog::Logger(capture));
  ASSERT_NE(n, Noop());

  n->Status("requesting agent identity certificate");
  n->ExtendTimeout(std::chrono::seconds(300));
  n->Notify(State::Ready);
  n->Status("ready 1.2.3");
  n->Notify(State::Reloading);
  n->Notify(State::Ready);
  n->Notify(State::Stopping);
  n->Notify(static_cast<State>(7));  // sends nothing
  n->Run(base::Background());        // returns at once

  const char* want[] = {"STATUS=requesting agent identity certificate",
                        "EXTEND_TIMEOUT_USEC=300000000",
                        "READY=1",
                        "STATUS=ready 1.2.3",
                        "RELOADING=1\nMONOTONIC_USEC=",
                        "READY=1",
                        "STOPPING=1"};
  // All seven messages are already queued; a Unix datagram socket keeps their order and borders.
  for (const char* w : want) {
    auto m = manager.Receive();
    ASSERT_TRUE(m) << "waiting for " << w;
    // The time differs from run to run, so only the prefix and the digits after it are checked.
    if (std::string_view(w).starts_with("RELOADING")) {
      EXPECT_TRUE(m->text.starts_with(w)) << m->text;
      std::string usec = m->text.substr(std::strlen(w));
      ASSERT_FALSE(usec.empty());
      EXPECT_EQ(usec.find_first_not_of("0123456789"), std::string::npos) << usec;
    } else {
      EXPECT_EQ(m->text, w);
    }
    // systemd accepts notifications from the service's own process.
    EXPECT_EQ(m->pid, ::getpid());
  }
  // Nothing is left, which also shows that state 7 sent no datagram.
  EXPECT_FALSE(manager.Receive(50));
  EXPECT_TRUE(capture->Entries().empty());
}

TEST(Notify, AbstractSocketAndTexts) {
  // Abstract names have no folder to keep them apart; the pid does it for runs side by side.
  std::string address = "@klev-notify-test-" + std::to_string(::getpid());
  ServiceManager manager(address);
  auto n = NewSystemd(address);
  // A line break in a status cannot smuggle in another assignment.
  n->Status("ready\nSTOPPING=1");
  n->ExtendTimeout(std::chrono::milliseconds(1500));
  n->ExtendTimeout(-std::chrono::seconds(1));
  for (const char* w : {"STATUS=ready STOPPING=1", "EXTEND_TIMEOUT_USEC=1500000",
                        "EXTEND_TIMEOUT_USEC=0"}) {
    auto m = manager.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, w);
  }
}

TEST(Notify, WithoutNotifySocketIsNoop) {
  {
    EnvGuard env(nullptr);
    EXPECT_EQ(New(), Noop());
  }
  {
    EnvGuard env("");
    EXPECT_EQ(New(), Noop());
  }
  auto n = Noop();
  n->Status("x");
  n->ExtendTimeout(std::chrono::seconds(1));
  n->Notify(State::Ready);
  n->Run(base::Background());
}

// A socket that is gone, a bad address and a manager that never reads:
// every call returns at once and only the first failure is logged.
TEST(Notify, FailuresAreLoggedOnce) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string address;
  } cases[] = {{"missing socket", dir.Path("gone")}, {"relative address", "notify.sock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<Capture>();
    auto n = NewSystemd(c.address, slog::Logger(capture));
    n->Notify(State::Ready);
    n->Status("ready");
    n->Notify(State::Stopping);
    // Three sends fail, in the first case at sendto and in the second already at set-up, yet each
    // case leaves one entry.
    auto logged = capture->Entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message,
              "failed sending a notification to the service manager; further failures will not "
              "be logged");
    EXPECT_EQ(logged[0].level, 4);
    EXPECT_NE(logged[0].Get("error"), "<none>");
  }

  std::string path = dir.Path("stuck");
  ServiceManager stuck(path);
  auto capture = std::make_shared<Capture>();
  auto n = NewSystemd(path, slog::Logger(capture));
  auto start = std::chrono::steady_clock::now();
  // Nobody reads yet, so the queue fills and later sends fail at once; a blocking socket would
  // stop this loop.
  for (int i = 0; i < 5000; ++i) n->Status("status line " + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(capture->Entries().size(), 1u);
  auto first = stuck.Receive();
  ASSERT_TRUE(first);
  // What is dropped is the new message, not the queued one, so the oldest is still there.
  EXPECT_EQ(first->text, "STATUS=status line 0");
}

}  // namespace
}  // namespace klev::notify
