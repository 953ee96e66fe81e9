// The log lines of the libraries the agent links, protobuf and gRPC,
// through the agent's own logger: its level, its format and its outputs,
// instead of lines of their own on standard error. Under systemd standard
// error is the journal, whose per-unit rate limit would then drop the
// agent's own records once any local user made a library log in a loop
// (a request with a string field that is not UTF-8 costs one line each).
//
//   liblog::Install();                    // the process entry, before any thread
//   liblog::Route route(agentLogger);     // while the agent's logger lives
//
// Lines that a caller causes (protobuf's parse failures of what a peer
// sent) are logged at debug level: the call's answer already reports them.
// Every line of a library spends that library's budget (a few lines a
// minute); past it lines are dropped and counted, and the window's end
// brings one warning "library log lines suppressed" with "library" and
// "suppressed". Without a route, the libraries' own default output stands.
//
// Thread safety: Install once, before threads start; routes may be made
// and dropped on any thread, and the libraries log from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "slog/logger.h"

namespace klev::liblog {

// Lines one library may write per window.
inline constexpr int64_t kLines = 10;
inline constexpr std::chrono::milliseconds kWindow{60000};

// Sets protobuf's log handler once (protobuf's setter is not safe while
// other threads may log). gRPC's log function is set by the routes.
void Install();

struct RouteOptions {
  int64_t lines = kLines;
  std::chrono::milliseconds window = kWindow;
};

// While it lives, the libraries' lines go to logger; the newest route
// wins, and ending it brings back the one it replaced (or the default).
// Ending it writes the summaries still due.
class Route {
 public:
  explicit Route(slog::Logger logger, RouteOptions options = {});
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What the libraries logged since the process started.
struct Counts {
  uint64_t lines = 0;         // every line the hooks saw
  uint64_t callerCaused = 0;  // of them, demoted to debug as a caller's
  uint64_t suppressed = 0;    // dropped past a library's budget
};
Counts Seen();

// Whether a protobuf line reports what a peer sent (exposed for tests).
bool CallerCaused(std::string_view protobufMessage);

}  // namespace klev::liblog
