// Synchronisation primitives shared by every component: a one-shot Event
// ("closed once"), waits on several sources at once, timers and tickers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace klev::base {

using SteadyTime = std::chrono::steady_clock::time_point;

// Callbacks to run when a source changes state. Callbacks run outside the
// list's lock and must not block.
class WaitList {
 public:
  uint64_t Add(std::function<void()> fn);
  void Remove(uint64_t id);
  void NotifyAll();

 private:
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> fns_;
};

// Something that can be waited on together with other sources.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual uint64_t Subscribe(std::function<void()> fn) const = 0;
  virtual void Unsubscribe(uint64_t id) const = 0;
};

// A one-shot signal: once set it stays set. Copies share one signal.
class Event final : public Waitable {
 public:
  Event();
  void Set() const;
  bool IsSet() const;
  void Wait() const;
  // True when the event was set before the time ran out.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime deadline) const;
  // fn runs once when the event is set (at once when it already is).
  uint64_t Subscribe(std::function<void()> fn) const override;
  void Unsubscribe(uint64_t id) const override;

  friend bool operator==(const Event& a, const Event& b) { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Wakes a waiter when any of the sources it watches changes. The waiter
// reads Generation() before checking its conditions and waits for a change
// from it, so that no wake-up between check and wait is lost.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The source must outlive the notifier; events are copied and need not.
  void Watch(const Waitable& source);
  void Watch(const Event& event);
  uint64_t Generation() const;
  // False when the deadline passed without a change.
  bool WaitChange(uint64_t generation, std::optional<SteadyTime> deadline = std::nullopt) const;
  void Wake() const;

 private:
  struct State;
  std::function<void()> Waker() const;
  std::shared_ptr<State> state_;
  std::vector<std::function<void()>> unsubscribe_;
};

// Runs fn on the timer thread after d unless stopped first. fn must not block.
class Timer {
 public:
  Timer() = default;
  static Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);
  // True when the call stopped the timer before it fired.
  bool Stop();
  explicit operator bool() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// Runs fn when the scope ends (Go's defer).
template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (armed_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  void Cancel() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace klev::base
