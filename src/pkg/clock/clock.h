// The agent's time source. Every time-dependent rule of the agent core
// reads a Clock instead of the system clock, so that tests drive a fake
// one (clock/clock_testing.h).
//
//   auto c = clock::New();
//   base::Time now = c->Now();  // UTC wall-clock time
//
// Clocks are safe to use from several threads at once.
#pragma once

#include <memory>

#include "base/time.h"

namespace klev::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time. base::Time carries no monotonic reading,
  // so times compare and print as wall-clock times in UTC.
  virtual base::Time Now() const = 0;
  // Now less one minute, from one reading.
  virtual base::Time Backdate() const = 0;
};

// The system clock.
std::shared_ptr<const Clock> New();

}  // namespace klev::clock
