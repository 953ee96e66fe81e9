#include "internal/platform/servicedispatch/servicedispatch.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "internal/platform/signals.h"

namespace klev::servicedispatch {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// What the dispatcher shares with its signal and bus threads: the request
// channel and the status it last saw.
struct Shared {
  slog::Logger logger;
  Requests requests{16};
  std::mutex mu;
  Status current;

  Status Current() {
    std::lock_guard lock(mu);
    return current;
  }
  void SetCurrent(const Status& s) {
    std::lock_guard lock(mu);
    current = s;
  }
  // Never waits: signal and bus threads must not block. A full queue drops
  // the request; the handler has sixteen to answer first.
  void Push(uint32_t cmd, uint32_t eventType = 0, std::string data = {}) {
    ChangeRequest r;
    r.cmd = cmd;
    r.eventType = eventType;
    r.eventData = std::move(data);
    r.currentStatus = Current();
    if (!requests.TrySend(std::move(r)))
      logger.Warn("dropped service control request: queue full", "cmd", static_cast<int64_t>(cmd));
  }
};

// logind's session signals as session changes, on the bus connection's own
// thread. Destroying it stops and joins that thread.
class SessionWatch {
 public:
  static std::unique_ptr<SessionWatch> Start(Shared& shared) {
    try {
      auto w = std::unique_ptr<SessionWatch>(new SessionWatch());
      w->proxy_ = sdbus::createProxy(sdbus::createSystemBusConnection(), kLogindService,
                                     kLogindPath);
      auto on = [&shared](uint32_t type) {
        return [&shared, type](sdbus::Signal& signal) {
          std::string id;
          try {
            sdbus::ObjectPath path;
            signal >> id >> path;
          } catch (const std::exception&) {
          }
          shared.Push(kControlSessionChange, type, id);
        };
      };
      w->proxy_->registerSignalHandler(kLogindManager, "SessionNew", on(kSessionLogon));
      w->proxy_->registerSignalHandler(kLogindManager, "SessionRemoved", on(kSessionLogoff));
      w->proxy_->finishRegistration();
      return w;
    } catch (const std::exception& e) {
      shared.logger.Warn("failed watching logind sessions; session changes will not be seen",
                         "error", e.what());
      return nullptr;
    }
  }
  ~SessionWatch() {
    try {
      proxy_.reset();
    } catch (...) {
    }
  }

 private:
  SessionWatch() = default;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

const char* StateName(State s) {
  switch (s) {
    case State::Stopped: return "stopped";
    case State::StartPending: return "start pending";
    case State::StopPending: return "stop pending";
    case State::Running: return "running";
    case State::ContinuePending: return "continue pending";
    case State::PausePending: return "pause pending";
    case State::Paused: return "paused";
  }
  return "unknown";
}

}  // namespace

std::string ExitError::Message() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "service exited with %sexit code 0x%08x",
                serviceSpecific_ ? "service-specific " : "", code_);
  return buf;
}

std::string NotifyMessage(const Status& status) {
  switch (status.state) {
    case State::StartPending: return "STATUS=starting";
    case State::Running: return "READY=1\nSTATUS=running";
    case State::Paused: return "STATUS=paused";
    case State::StopPending: {
      std::string m = "STOPPING=1\nSTATUS=stopping";
      if (status.waitHint > 0)
        m += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000);
      return m;
    }
    case State::Stopped: return "STATUS=stopped";
    default: return "";
  }
}

base::Error Run(const std::string& name, Handler& handler, bool debug, const Options& options) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const bool managed = socket && *socket;
  if (!debug && !managed) return ErrNotUnderServiceManager;
  // Under the console runner a notification would reach whatever unit
  // started the console, so none is sent.
  const bool notifying = managed && !debug;

  Shared shared;
  shared.logger = options.logger.With("service", name);
  shared.current.state = State::StartPending;

  // In the console both signals are stops, and the root context still sees
  // them. Under systemd SIGTERM is the service manager's stop: taken here,
  // so that it goes through the handler's stop instead of ending the root
  // context.
  platform::SignalSubscription sub =
      debug ? platform::NotifySignals({SIGINT, SIGTERM},
                                      [&shared](int) { shared.Push(kControlStop); })
            : platform::TakeSignals({SIGTERM}, [&shared](int) { shared.Push(kControlStop); });
  std::unique_ptr<SessionWatch> sessions;
  if (!debug && options.watchSessions) sessions = SessionWatch::Start(shared);

  Statuses statuses(1);
  ExitStatus result;
  std::thread worker([&] {
    try {
      result = handler.Execute({name}, shared.requests, statuses);
    } catch (const std::exception& e) {
      shared.logger.Error("service handler crashed", "error", e.what());
      result = {true, 1};
    }
    statuses.Close();
  });

  bool warned = false;
  while (true) {
    auto s = statuses.Receive(base::Background());
    if (!s.ok()) break;
    shared.SetCurrent(*s);
    shared.logger.Debug("service status", "state", StateName(s->state));
    if (!notifying) continue;
    std::string msg = NotifyMessage(*s);
    if (msg.empty()) continue;
    int rc = sd_notify(0, msg.c_str());
    if (rc < 0 && !warned) {
      warned = true;
      shared.logger.Warn("failed notifying the service manager", "error", std::strerror(-rc));
    }
  }
  worker.join();

  sessions.reset();
  sub.Cancel();
  shared.SetCurrent({});
  if (notifying) (void)sd_notify(0, NotifyMessage(Status{}).c_str());
  if (result.exitCode != 0)
    return base::MakeError<ExitError>(result.serviceSpecific, result.exitCode);
  return {};
}

}  // namespace klev::servicedispatch
