// Sleep and wake of the machine, as events for the agent's run loop, which
// re-establishes its identities after a wake.
//
//   auto mon = pwrmon::New(logger);
//   group.Go([&](const base::Context& ctx) { return mon->Start(ctx); });
//   auto ev = mon->Events()->Receive(ctx);
//
// This platform reports no power events: the monitor here logs that once,
// waits for its context and closes the channel without sending anything.
// The interface lets another monitor (a test's own) take its place.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "slog/logger.h"

namespace klev::pwrmon {

enum class Event : int { Sleep = 1, Wake = 2 };

// "sleep", "wake", or "unknown(%d)" with the number.
std::string String(Event e);

// What the agent requires of a power monitor: sleep and wake events on the
// channel in the order they happen, and Start running until its context
// ends (or failing, which ends only the monitor), closing the channel when
// it returns. Events may be called from any thread; Start runs once.
class PowerMonitor {
 public:
  virtual ~PowerMonitor() = default;
  // The receive side of the event channel.
  virtual std::shared_ptr<base::Channel<Event>> Events() = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
};

inline constexpr size_t kEventCapacity = 10;

// The platform's monitor, with a channel of kEventCapacity. Its records
// carry "logger"="pwrmon"; a missing logger means a default one.
std::unique_ptr<PowerMonitor> New(const slog::Logger& logger = {});

}  // namespace klev::pwrmon
