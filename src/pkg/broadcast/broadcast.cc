#include "pkg/broadcast/broadcast.h"

namespace klev::broadcast {

// Listener channels whose contexts ended, handed from the contexts'
// callbacks (which must not block) to the watching task.
struct Broadcaster::Ended {
  std::mutex mu;
  std::vector<std::shared_ptr<EventChannel>> channels;
  base::Channel<bool> wake{1};

  void Add(std::shared_ptr<EventChannel> ch) {
    {
      std::lock_guard lock(mu);
      channels.push_back(std::move(ch));
    }
    wake.TrySend(true);
  }
  std::vector<std::shared_ptr<EventChannel>> Take() {
    std::lock_guard lock(mu);
    return std::exchange(channels, {});
  }
};

Broadcaster::Broadcaster(slog::Logger logger, const base::Context& ctx)
    : logger_(std::move(logger)), ended_(std::make_shared<Ended>()), group_(ctx) {
  group_.Go([this](const base::Context& gctx) { return watch(gctx); });
}

Broadcaster::~Broadcaster() {
  group_.Cancel();
  (void)group_.Wait();
}

base::Error Broadcaster::watch(const base::Context& ctx) {
  while (true) {
    auto woke = ended_->wake.Receive(ctx);
    auto ended = ended_->Take();
    std::unique_lock lock(mu_);
    for (const auto& ch : ended) closeLocked(ch);
    if (!woke.ok()) {
      // The run is over: no listener outlives it.
      while (!listeners_.empty()) closeLocked(listeners_.begin()->first);
      stopped_ = true;
      return {};
    }
  }
}

void Broadcaster::closeLocked(std::shared_ptr<EventChannel> ch) {
  auto it = listeners_.find(ch);
  if (it == listeners_.end()) return;  // already closed
  it->second.done.Unsubscribe(it->second.subscription);
  // ch is our own reference: the key it may have come from goes here.
  listeners_.erase(it);
  ch->Close();
}

std::shared_ptr<EventChannel> Broadcaster::Listen(const base::Context& ctx) {
  auto ch = std::make_shared<EventChannel>(kListenerQueue);
  std::unique_lock lock(mu_);
  if (stopped_) {
    ch->Close();
    return ch;
  }
  base::Event done = ctx.Done();
  auto& reg = listeners_[ch];
  reg.done = done;
  // Runs at once when the context has already ended; it only queues the
  // channel, so holding mu_ here cannot deadlock.
  std::weak_ptr<Ended> ended = ended_;
  std::weak_ptr<EventChannel> weak = ch;
  reg.subscription = done.Subscribe([ended, weak] {
    auto e = ended.lock();
    auto c = weak.lock();
    if (e && c) e->Add(std::move(c));
  });
  return ch;
}

size_t Broadcaster::Listeners() const {
  std::shared_lock lock(mu_);
  return listeners_.size();
}

void Broadcaster::Broadcast(const EventBuilder& build) {
  std::shared_lock lock(mu_);
  if (listeners_.empty()) return;
  auto event = build();
  if (!event.ok() || !*event) {
    base::Error err = event.ok() ? base::New("no event") : event.error();
    logger_.Warn("failed to get event", "err", err);
    return;
  }
  const EventPtr& e = *event;
  for (const auto& [ch, reg] : listeners_) {
    if (!ch->TrySend(e))
      logger_.Warn("dropping event to blocked listener", "kind", corvane::Event::Kind_Name(e->kind()));
  }
}

void Broadcast(Broadcaster* b, const EventBuilder& build) {
  if (b) b->Broadcast(build);
}

}  // namespace klev::broadcast
