#include "internal/platform/servicedispatch/servicedispatch.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/platform/platform_testing.h"
#include "internal/platform/servicedispatch/notify_socket_testing.h"
#include "internal/platform/signals.h"
#include "pkg/dbus/testing/private_bus.h"

namespace klev::servicedispatch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] const bool caught = [] {
  platform::CatchSignals();
  return true;
}();

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/klev-servicedispatch-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name(name) {
    if (const char* old = std::getenv(name)) prev = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (prev) ::setenv(name, prev->c_str(), 1);
    else ::unsetenv(name);
  }
  const char* name;
  std::optional<std::string> prev;
};

// Reports start pending and running, hands each request to onRequest until
// it says stop, reports stop pending and returns the given exit status.
class Scripted final : public Handler {
 public:
  std::function<bool(const ChangeRequest&)> onRequest;
  std::function<void()> onRunning;
  ExitStatus exit;
  std::vector<ChangeRequest> seen;

  ExitStatus Execute(const std::vector<std::string>& args, Requests& r, Statuses& s) override {
    EXPECT_EQ(args, std::vector<std::string>{"KestrilonAgent"});
    auto ctx = base::Background();
    s.Send(ctx, {.state = State::StartPending});
    s.Send(ctx, {.state = State::Running, .accepts = 0x87});
    if (onRunning) onRunning();
    auto [deadline, cancel] = base::WithTimeout(ctx, 30s);
    while (true) {
      auto req = r.Receive(deadline);
      if (!req.ok()) break;
      seen.push_back(*req);
      if (!onRequest || onRequest(*req)) break;
    }
    cancel();
    s.Send(ctx, {.state = State::StopPending, .waitHint = 90000});
    return exit;
  }
};

TEST(NotifyMessage, States) {
  struct Case {
    Status status;
    std::string want;
  } cases[] = {
      {{.state = State::StartPending}, "STATUS=starting"},
      {{.state = State::Running, .accepts = 0x87}, "READY=1\nSTATUS=running"},
      {{.state = State::Paused, .accepts = 0x87}, "STATUS=paused"},
      {{.state = State::StopPending, .waitHint = 90000},
       "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=90000000"},
      {{.state = State::StopPending}, "STOPPING=1\nSTATUS=stopping"},
      {{.state = State::Stopped}, "STATUS=stopped"},
      {{.state = State::PausePending}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NotifyMessage(c.status), c.want);
}

TEST(Run, NeedsTheServiceManagerOrDebug) {
  ::unsetenv("NOTIFY_SOCKET");
  Scripted h;
  base::Error err = servicedispatch::Run("KestrilonAgent", h, false);
  EXPECT_TRUE(base::Is(err, ErrNotUnderServiceManager)) << err.Message();
  EXPECT_TRUE(h.seen.empty());
}

// Under systemd: every status is a notification, SIGTERM is a stop request
// that the root context does not see, and a service-specific end is the
// run's error.
TEST(Run, UnderSystemdTermIsAStop) {
  TempDir dir;
  testing::NotifySocket sock(dir.path + "/notify");
  ScopedEnv env("NOTIFY_SOCKET", sock.path());
  auto [root, stop] = platform::NewRootContext();
  Scripted h;
  // The stop goes in once the dispatcher has taken the running report, so
  // that the request carries it.
  h.onRunning = [&] {
    ASSERT_TRUE(sock.WaitFor("READY=1\nSTATUS=running", 10s));
    ::kill(::getpid(), SIGTERM);
  };
  h.exit = {true, 0x20000001};
  base::Error err = servicedispatch::Run("KestrilonAgent", h, false, {.watchSessions = false});
  auto* exit = base::As<ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->code(), 0x20000001u);
  EXPECT_EQ(err.Message(), "service exited with service-specific exit code 0x20000001");
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(h.seen[0].cmd, kControlStop);
  EXPECT_EQ(h.seen[0].currentStatus, (Status{.state = State::Running, .accepts = 0x87}));
  EXPECT_FALSE(root.IsDone());
  EXPECT_EQ(sock.Messages(200ms),
            (std::vector<std::string>{"STATUS=starting", "READY=1\nSTATUS=running",
                                      "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=90000000",
                                      "STATUS=stopped"}));
  stop();
}

// The console runner: SIGINT is a stop, the root context ends too, nothing
// is sent to a notification socket, and a clean end is no error.
TEST(Run, DebugInterruptIsAStop) {
  TempDir dir;
  testing::NotifySocket sock(dir.path + "/notify");
  ScopedEnv env("NOTIFY_SOCKET", sock.path());
  auto [root, stop] = platform::NewRootContext();
  Scripted h;
  h.onRunning = [] { ::kill(::getpid(), SIGINT); };
  base::Error err = servicedispatch::Run("KestrilonAgent", h, true);
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(h.seen[0].cmd, kControlStop);
  EXPECT_TRUE(root.Done().WaitFor(10s));
  EXPECT_TRUE(sock.Messages(200ms).empty());
  stop();
}

// logind on a private system bus (python-dbusmock's template): a new and a
// removed session become a logon and a logoff with the session's id.
TEST(Run, LogindSessionsAreSessionChanges) {
  TempDir dir;
  testing::NotifySocket sock(dir.path + "/notify");
  ScopedEnv env("NOTIFY_SOCKET", sock.path());
  dbustest::PrivateBus bus(dir.path);
  ScopedEnv busEnv("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  pid_t mock = platform::testing::Spawn(
      {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
  auto conn = bus.Connect();
  auto proxy = sdbus::createProxy(*conn, "org.freedesktop.login1", "/org/freedesktop/login1");
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    try {
      proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
      up = true;
    } catch (const sdbus::Error&) {
      std::this_thread::sleep_for(25ms);
    }
  }
  ASSERT_TRUE(up) << "logind mock did not come up";

  auto emit = [&](const std::string& name, const std::string& id) {
    std::vector<sdbus::Variant> args{sdbus::Variant(id),
                                     sdbus::Variant(sdbus::ObjectPath("/org/freedesktop/login1/session/_3" + id))};
    proxy->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.freedesktop.login1.Manager"), name, std::string("so"), args);
  };
  Scripted h;
  h.onRunning = [&] {
    // The match is in place before Execute starts; emit from another
    // thread so the handler keeps reading.
    std::thread([&] {
      emit("SessionNew", "7");
      emit("SessionRemoved", "7");
    }).join();
  };
  h.onRequest = [](const ChangeRequest& r) { return r.eventType == kSessionLogoff; };
  base::Error err = servicedispatch::Run("KestrilonAgent", h, false);
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(h.seen.size(), 2u);
  EXPECT_EQ(h.seen[0].cmd, kControlSessionChange);
  EXPECT_EQ(h.seen[0].eventType, kSessionLogon);
  EXPECT_EQ(h.seen[0].eventData, "7");
  EXPECT_EQ(h.seen[1].eventType, kSessionLogoff);
  proxy.reset();
  conn.reset();
  dbustest::StopChild(mock);
}

}  // namespace
}  // namespace klev::servicedispatch
