/*
 * Implements the Clock interface on std::chrono::system_clock and base::Timer, wrapping each
 * library timer in a SystemTimer whose Stop passes on the library's answer.
 */
#include "crypto/tlsutil/clock.h"

#include "base/sync.h"

namespace klev::tlsutil {

namespace {

class SystemTimer final : public ClockTimer {
 public:
  explicit SystemTimer(base::Timer t) : timer_(t) {}
  ~SystemTimer() override = default;
  bool Stop() override { return timer_.Stop(); }

 private:
  base::Timer timer_;
};

class SystemClockImpl final : public Clock {
 public:
  base::Time Now() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<ClockTimer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(base::Timer::AfterFunc(d, std::move(fn)));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Built on the first call, with concurrent first callers waiting for it; later calls return the
  // same object.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

}  // namespace klev::tlsutil
