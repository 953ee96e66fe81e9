/*
 * Keeps a Ticker going with one-shot timers that arm their own successor, each bound to the epoch
 * it was armed in.
 */
#include "base/channel.h"

namespace klev::base {

Ticker::Ticker(std::chrono::nanoseconds period) { Reset(period); }

Ticker::~Ticker() { Stop(); }

// The caller must hold s->mu. The callback keeps only a weak pointer, since the state owns the
// timer.
void Ticker::Arm(const std::shared_ptr<State>& s, uint64_t epoch) {
  std::weak_ptr<State> weak = s;
  s->timer = Timer::AfterFunc(s->period, [weak, epoch] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    // Reset or Stop ran while this callback waited for the lock, so it must neither tick nor arm
    // again.
    if (st->epoch != epoch) return;
    st->ch->TrySend(std::chrono::steady_clock::now());
    Arm(st, epoch);
  });
}

void Ticker::Reset(std::chrono::nanoseconds period) {
  std::lock_guard lock(state_->mu);
  state_->timer.Stop();
  ++state_->epoch;
  state_->period = period;
  if (period.count() > 0) Arm(state_, state_->epoch);
}

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->timer.Stop();
  ++state_->epoch;
}

}  // namespace klev::base
