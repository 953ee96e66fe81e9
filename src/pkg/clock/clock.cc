/*
 * Supplies the production clock, a stateless wrapper around the system clock whose backdated time
 * comes from a single reading.
 */
#include "pkg/clock/clock.h"

#include <chrono>

namespace klev::clock {

namespace {

class SystemClock final : public Clock {
 public:
  base::Time Now() const override { return std::chrono::system_clock::now(); }
  base::Time Backdate() const override { return Now() - std::chrono::minutes(1); }
};

}  // namespace

std::shared_ptr<const Clock> New() { return std::make_shared<SystemClock>(); }

}  // namespace klev::clock
