// A clock for tests: it stands still until the test sets or advances it.
// Header-only. Safe to use from several threads at once.
//
//   auto c = std::make_shared<clock::testing::Fake>(*base::ParseRFC3339("2024-05-01T10:00:00Z"));
//   c->Advance(std::chrono::minutes(20));
#pragma once

#include <chrono>
#include <mutex>

#include "pkg/clock/clock.h"

namespace klev::clock::testing {

class Fake final : public Clock {
 public:
  explicit Fake(base::Time start = {}) : now_(start) {}

  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Time Backdate() const override { return Now() - std::chrono::minutes(1); }

  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<base::Time::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

}  // namespace klev::clock::testing
