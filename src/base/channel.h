// A bounded queue between tasks: Send blocks while the queue is full and
// gives up when the context ends; TrySend drops the value when it is full.
// Receivers drain what is queued after Close, then get ErrClosedChannel.
// Channels are shared by reference or shared pointer; they do not copy.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace klev::base {

inline const Error ErrClosedChannel = New("channel closed");

template <class T>
class Channel final : public Waitable {
 public:
  // A capacity of zero is taken as one: every channel here is buffered.
  explicit Channel(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Error Send(const Context& ctx, T value) {
    Notifier n;
    n.Watch(*this);
    n.Watch(ctx.Done());
    while (true) {
      uint64_t g = n.Generation();
      {
        std::lock_guard lock(mu_);
        if (closed_) return ErrClosedChannel;
        if (queue_.size() < capacity_) {
          queue_.push_back(std::move(value));
          break;
        }
      }
      if (ctx.IsDone()) return ctx.Err();
      n.WaitChange(g);
    }
    waiters_.NotifyAll();
    return {};
  }

  // False when the channel is full or closed; the value is dropped.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
    }
    waiters_.NotifyAll();
    return true;
  }

  Result<T> Receive(const Context& ctx) {
    Notifier n;
    n.Watch(*this);
    n.Watch(ctx.Done());
    while (true) {
      uint64_t g = n.Generation();
      bool closed = false;
      if (auto v = TryReceive(&closed)) return std::move(*v);
      if (closed) return ErrClosedChannel;
      if (ctx.IsDone()) return ctx.Err();
      n.WaitChange(g);
    }
  }

  // A queued value, if any; *closed tells whether the channel is closed and
  // drained.
  std::optional<T> TryReceive(bool* closed = nullptr) {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        if (closed) *closed = closed_;
        return std::nullopt;
      }
      v = std::move(queue_.front());
      queue_.pop_front();
      if (closed) *closed = false;
    }
    waiters_.NotifyAll();
    return v;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    waiters_.NotifyAll();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

  uint64_t Subscribe(std::function<void()> fn) const override { return waiters_.Add(std::move(fn)); }
  void Unsubscribe(uint64_t id) const override { waiters_.Remove(id); }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> queue_;
  bool closed_ = false;
  mutable WaitList waiters_;
};

// Delivers the time on a channel of one every period; a tick that finds the
// channel full is dropped, so a slow reader sees one tick, not a backlog.
// A period that is not positive never ticks.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<SteadyTime>& C() { return *state_->ch; }
  void Reset(std::chrono::nanoseconds period);
  void Stop();

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<Channel<SteadyTime>> ch = std::make_shared<Channel<SteadyTime>>(1);
    std::chrono::nanoseconds period{0};
    uint64_t epoch = 0;
    Timer timer;
  };
  static void Arm(const std::shared_ptr<State>& s, uint64_t epoch);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace klev::base
