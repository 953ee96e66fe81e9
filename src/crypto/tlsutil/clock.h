// The time source of the renewer: the wall clock that certificate validity
// is measured against, and one-shot timers. Tests drive a fake one.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"

namespace klev::tlsutil {

class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // True when the call stopped the timer before it fired.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Time Now() = 0;
  // Runs fn once after d on a thread of the clock's. fn must not block.
  virtual std::unique_ptr<ClockTimer> AfterFunc(base::Duration d, std::function<void()> fn) = 0;
};

// The system's wall clock with the base library's timers.
std::shared_ptr<Clock> SystemClock();

}  // namespace klev::tlsutil
