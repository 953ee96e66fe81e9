// The event broadcaster: fans every agent and endpoint event out to the
// local observers registered at that moment.
//
//   broadcast::Broadcaster b(logger, runCtx);
//   auto ch = b.Listen(subscriberCtx);          // closed when either ends
//   broadcast::Broadcast(&b, [&] { return MakeStatusEvent(); });
//
// An event is built only when somebody listens, and then once for all of
// them; a producer never waits for a listener (a full queue of 8 drops the
// event for that listener only); a listener's channel is closed exactly
// once, when its own context or the broadcaster's ends.
//
// Every method is safe from any number of threads. A builder runs while
// the broadcaster's lock is held shared, so it must not call Listen.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "corvane/ipc.pb.h"
#include "slog/logger.h"

namespace klev::broadcast {

// One event value is shared by every listener: listeners never modify it.
using EventPtr = std::shared_ptr<const ::corvane::Event>;
using EventChannel = base::Channel<EventPtr>;
using EventBuilder = std::function<base::Result<EventPtr>()>;

// Room for undelivered events in each listener's queue.
inline constexpr size_t kListenerQueue = 8;

class Broadcaster {
 public:
  // ctx bounds the agent's run: when it ends every listener is closed.
  Broadcaster(slog::Logger logger, const base::Context& ctx);
  // Closes every listener and joins the watching task.
  ~Broadcaster();
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  void Broadcast(const EventBuilder& build);

  // A new listener. After the broadcaster's context has ended the channel
  // comes back already closed.
  std::shared_ptr<EventChannel> Listen(const base::Context& ctx);

  // The listeners registered now.
  size_t Listeners() const;

 private:
  struct Registration {
    base::Event done;
    uint64_t subscription;
  };
  struct Ended;

  base::Error watch(const base::Context& ctx);
  void closeLocked(std::shared_ptr<EventChannel> ch);

  std::map<std::shared_ptr<EventChannel>, Registration> listeners_;
  mutable std::shared_mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  slog::Logger logger_;
  std::shared_ptr<Ended> ended_;
  // One watching task closes the listeners whose contexts ended; it is a
  // task of the broadcaster's group and joined with it.
  base::TaskGroup group_;
};

// Broadcast on a broadcaster that may be absent: a producer need not check
// whether it was given one.
void Broadcast(Broadcaster* b, const EventBuilder& build);
inline void Broadcast(const std::shared_ptr<Broadcaster>& b, const EventBuilder& build) {
  Broadcast(b.get(), build);
}

}  // namespace klev::broadcast
