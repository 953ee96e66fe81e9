// The service dispatcher: hands the agent's service handler its change
// requests and reports its status, under systemd or in a console.
//
// Under systemd (a Type=notify unit; NOTIFY_SOCKET is set) the dispatcher
// takes SIGTERM for itself and turns it into a stop request, turns logind's
// SessionNew and SessionRemoved on the system bus into session changes
// (logon, logoff), and tells the service manager each reported status over
// sd_notify. SIGINT is left to the process's root context. In the console
// (debug) runner SIGINT and SIGTERM are stop requests, and statuses are only
// logged.
//
//   class H final : public servicedispatch::Handler {
//     ExitStatus Execute(const std::vector<std::string>&, Requests& r, Statuses& s) override {
//       s.Send(ctx, {.state = State::Running, .accepts = kAcceptStop});
//       ...
//     }
//   };
//   KLEV_TRY(servicedispatch::Run("KestrilonAgent", handler, debug));
//
// Run calls Execute once, on a thread of its own, and returns when it has
// returned and every thread it started has been joined.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "slog/logger.h"

namespace klev::servicedispatch {

enum class State : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Control codes of change requests.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlSessionChange = 14;

// Accepted controls of a status.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptPauseContinue = 0x2;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptSessionChange = 0x80;

// Event types of a session change.
inline constexpr uint32_t kConsoleConnect = 1;
inline constexpr uint32_t kConsoleDisconnect = 2;
inline constexpr uint32_t kRemoteConnect = 3;
inline constexpr uint32_t kRemoteDisconnect = 4;
inline constexpr uint32_t kSessionLogon = 5;
inline constexpr uint32_t kSessionLogoff = 6;
inline constexpr uint32_t kSessionLock = 7;
inline constexpr uint32_t kSessionUnlock = 8;

// The exit code a handler returns for an end it did not ask for.
inline constexpr uint32_t kErrorServiceSpecific = 1066;

struct Status {
  State state = State::Stopped;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t waitHint = 0;  // milliseconds
  friend bool operator==(const Status&, const Status&) = default;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  // For a session change: logind's session id.
  std::string eventData;
  // The status the dispatcher last saw reported.
  Status currentStatus;
  base::Context context;
};

using Requests = base::Channel<ChangeRequest>;
using Statuses = base::Channel<Status>;

struct ExitStatus {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves the service until it ends. Statuses go to the dispatcher; a send
  // waits until it has taken the one before.
  virtual ExitStatus Execute(const std::vector<std::string>& args, Requests& requests,
                             Statuses& statuses) = 0;
};

// The end of a handler that returned a non-zero exit code.
class ExitError final : public base::ErrorValue {
 public:
  ExitError(bool serviceSpecific, uint32_t code) : serviceSpecific_(serviceSpecific), code_(code) {}
  // "service exited with service-specific exit code 0x20000001".
  std::string Message() const override;
  bool serviceSpecific() const { return serviceSpecific_; }
  uint32_t code() const { return code_; }

 private:
  bool serviceSpecific_;
  uint32_t code_;
};

inline const base::Error ErrNotUnderServiceManager =
    base::New("the process was not started by the service manager: NOTIFY_SOCKET is not set");

struct Options {
  slog::Logger logger;
  // Under the service manager: follow logind's session signals on the
  // system bus (DBUS_SYSTEM_BUS_ADDRESS, else the machine's). A bus that
  // cannot be reached is logged and the service runs without them.
  bool watchSessions = true;
};

// Runs handler under the service manager or, with debug, in the console
// runner, under name. Fails with ErrNotUnderServiceManager without debug
// when no service manager started the process, and with ExitError when
// the handler returns a non-zero exit code.
base::Error Run(const std::string& name, Handler& handler, bool debug, const Options& options = {});

// The sd_notify datagram for a status report; empty for states systemd has
// no word for.
std::string NotifyMessage(const Status& status);

}  // namespace klev::servicedispatch
