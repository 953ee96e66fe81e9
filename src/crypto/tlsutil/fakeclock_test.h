// A clock for the tests: time moves only when the test advances it, and
// timers fire (on the advancing thread) when their time has come.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/tlsutil/clock.h"

namespace klev::tlsutil::testing {

class FakeClock final : public Clock, public std::enable_shared_from_this<FakeClock> {
 public:
  explicit FakeClock(base::Time start) : now_(start) {}

  base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::unique_ptr<ClockTimer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    timers_.emplace(id, Entry{now_ + d, d, std::move(fn)});
    cv_.notify_all();
    return std::make_unique<Timer>(shared_from_this(), id);
  }

  // Moves time forward and runs the timers that are due, in time order.
  void Advance(base::Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      std::vector<std::pair<base::Time, uint64_t>> order;
      for (auto& [id, e] : timers_)
        if (e.when <= now_) order.emplace_back(e.when, id);
      std::sort(order.begin(), order.end());
      for (auto& [when, id] : order) {
        due.push_back(std::move(timers_[id].fn));
        timers_.erase(id);
      }
      cv_.notify_all();
    }
    for (auto& fn : due) fn();
  }

  void Set(base::Time t) {
    base::Duration d = t - Now();
    Advance(d);
  }

  // The delays with which the pending timers were armed.
  std::vector<base::Duration> Pending() {
    std::lock_guard lock(mu_);
    std::vector<base::Duration> out;
    for (auto& [id, e] : timers_) out.push_back(e.delay);
    return out;
  }

  // Waits until exactly n timers are pending; false on time-out.
  bool WaitPending(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return timers_.size() == n; });
  }

 private:
  struct Entry {
    base::Time when;
    base::Duration delay;
    std::function<void()> fn;
  };

  class Timer final : public ClockTimer {
   public:
    Timer(std::shared_ptr<FakeClock> clock, uint64_t id) : clock_(std::move(clock)), id_(id) {}
    bool Stop() override {
      std::lock_guard lock(clock_->mu_);
      bool pending = clock_->timers_.erase(id_) > 0;
      clock_->cv_.notify_all();
      return pending;
    }

   private:
    std::shared_ptr<FakeClock> clock_;
    uint64_t id_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  base::Time now_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> timers_;
};

}  // namespace klev::tlsutil::testing
