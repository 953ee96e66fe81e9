// The process's root context and its termination signals.
//
// SIGINT and SIGTERM are blocked in every thread and read by one signal
// thread, which hands each signal to every subscriber. The process entry
// calls CatchSignals before it starts any thread, so that every thread
// inherits the blocked set:
//
//   int main() {
//     platform::CatchSignals();
//     auto [ctx, stop] = platform::NewRootContext();
//     ...
//     stop();
//   }
//
// A signal that no subscriber holds gets its default action back and is
// raised again: after the root context has ended, a second Ctrl+C ends the
// process. A layer that handles a signal itself (the service entry under
// systemd does for SIGTERM) takes it with TakeSignals; while it holds the
// signal, ordinary subscribers, the root context included, no longer see it.
//
// Every call here is safe from any thread. Handlers run on the signal
// thread, one after another, and must not block.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "slog/logger.h"

namespace klev::platform {

// The termination signals, in this order: interrupt, then terminate.
inline const std::vector<int>& TerminationSignals() {
  static const std::vector<int> signals{SIGINT, SIGTERM};
  return signals;
}

// "interrupt", "terminated", and the lower-case description of any other
// signal ("hangup").
std::string SignalName(int signo);

// Blocks the termination signals in the calling thread and starts the
// signal thread. Call it first in the process entry; later calls do
// nothing. Threads that exist before the first call do not inherit the
// blocked set; a signal that lands on one of them is passed on to the
// signal thread.
void CatchSignals();

// Child processes inherit the blocked set, and a program that does not
// expect it would never end on SIGINT or SIGTERM: a forked child calls this
// before exec (it is async-signal-safe), or a spawn passes an empty signal
// mask.
void UnblockSignalsForExec();

// A handler's hold on its signals; dropping it (or Cancel) lets them go.
// After Cancel returns the handler is not called again, unless Cancel runs
// on the signal thread during a delivery that already chose it.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  ~SignalSubscription() { Cancel(); }
  SignalSubscription(SignalSubscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SignalSubscription& operator=(SignalSubscription&& other) noexcept {
    if (this != &other) {
      Cancel();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  void Cancel();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend SignalSubscription NotifySignals(const std::vector<int>&, std::function<void(int)>);
  friend SignalSubscription TakeSignals(const std::vector<int>&, std::function<void(int)>);
  explicit SignalSubscription(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Calls handler for each of the signals (from TerminationSignals) that is
// received while the subscription is held and not taken. Starts the signal
// thread when needed.
SignalSubscription NotifySignals(const std::vector<int>& signals, std::function<void(int)> handler);

// Like NotifySignals, and while held, the signals reach only the takers.
SignalSubscription TakeSignals(const std::vector<int>& signals, std::function<void(int)> handler);

// The process's root context and its stop function. The first termination
// signal cancels the context with the cause "received signal: <name>"; the
// stop function cancels it with "explicit shutdown". The first cause stays;
// once the context has ended it no longer holds any signal.
std::pair<base::Context, std::function<void()>> NewRootContext();

// Logs each termination signal received until ctx is done, at warning
// level as "signal received" with "signal"=<name>. Cancels nothing.
void MonitorSignals(const base::Context& ctx, const slog::Logger& logger);

}  // namespace klev::platform
