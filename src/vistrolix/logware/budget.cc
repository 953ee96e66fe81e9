/*
 * Limits log records with one time window per caller key and reports how many were dropped.
 * Loggers from Logger() pass a record on only if State::allow grants it; the first refusal in a
 * window arms a timer that writes the summary at its end. The windows share one map and one mutex.
 * Gates own the State jointly with the budget, while timers hold it weakly, so limiting outlives
 * the budget but a pending timer keeps nothing alive.
 */
#include "vistrolix/logware/budget.h"

#include <map>
#include <mutex>

#include "base/sync.h"
#include "vistrolix/logware/logware.h"

namespace klev::logware {

struct CallerBudget::State : std::enable_shared_from_this<State> {
  struct Window {
    std::chrono::steady_clock::time_point start;
    int64_t used = 0;
    int64_t dropped = 0;
    base::Timer due;  // writes the summary once the window ends
  };

  slog::Logger summary;
  int64_t records;
  std::chrono::milliseconds window;
  // Held while summary writes, so summary must not be gated by this same budget: its gate would
  // lock mu again.
  std::mutex mu;
  bool closed = false;
  std::map<int64_t, Window> uids;  // -1: callers without credentials

  State(slog::Logger s, int64_t r, std::chrono::milliseconds w)
      : summary(std::move(s)), records(r), window(w) {}

  // Under mu. The summary is written under the lock too, so that none
  // follows the budget's end.
  void report(int64_t key, const Window& w) {
    if (w.dropped == 0) return;
    summary.Warn("caller records suppressed", slog::Int64("uid", key),
                 slog::Int64("suppressed", w.dropped), slog::Duration("window", window));
  }

  bool allow(int64_t key) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    // Windows without drops have no timer to erase them. The sweep must precede the lookup, as it
    // may erase this key's own entry.
    if (uids.size() > 256) sweep(now);
    auto [it, fresh] = uids.try_emplace(key);
    Window& w = it->second;
    if (fresh) {
      w.start = now;
    } else if (now - w.start >= window) {
      // The window's summary, unless its timer is about to write it (the
      // timer finds the window replaced and writes nothing).
      w.due.Stop();
      if (!closed) report(key, w);
      w = Window{.start = now};
    }
    if (w.used < records) {
      ++w.used;
      return true;
    }
    // With 60 records, the 61st call arms the timer and later ones only add to the count.
    if (w.dropped++ == 0 && !closed) {
      auto left = w.start + window - now;
      w.due = base::Timer::AfterFunc(
          left, [weak = weak_from_this(), key, start = w.start] {
            if (auto st = weak.lock()) st->windowEnded(key, start);
          });
    }
    return false;
  }

  void windowEnded(int64_t key, std::chrono::steady_clock::time_point start) {
    std::lock_guard lock(mu);
    auto it = uids.find(key);
    // start tells whether the entry is still the window this timer was armed for.
    if (closed || it == uids.end() || it->second.start != start) return;
    report(key, it->second);
    uids.erase(it);
  }

  // Forgets the uids whose window ended with nothing to report.
  void sweep(std::chrono::steady_clock::time_point now) {
    std::erase_if(uids, [&](const auto& e) {
      return e.second.dropped == 0 && now - e.second.start >= window;
    });
  }

  void close() {
    std::lock_guard lock(mu);
    // Gates may still call allow after this; the flag keeps them from arming timers or writing
    // summaries.
    closed = true;
    for (auto& [key, w] : uids) {
      w.due.Stop();
      report(key, w);
      w.dropped = 0;
    }
  }
};

CallerBudget::CallerBudget(slog::Logger summary, int64_t records,
                           std::chrono::milliseconds window)
    : state_(std::make_shared<State>(summary ? std::move(summary) : Discard(), records, window)) {}

CallerBudget::~CallerBudget() { state_->close(); }

namespace {
// Where uid_t is unsigned and 32 bits wide, as on Linux, no real uid becomes -1.
int64_t Key(std::optional<uid_t> uid) { return uid ? static_cast<int64_t>(*uid) : -1; }
}  // namespace

bool CallerBudget::Allow(std::optional<uid_t> uid) { return state_->allow(Key(uid)); }

slog::Logger CallerBudget::Logger(const slog::Logger& logger, std::optional<uid_t> uid) const {
  if (!logger || IsDiscard(logger)) return logger;
  slog::Middleware gate = [st = state_, key = Key(uid)](const base::Context& ctx,
                                                       const slog::Record& r,
                                                       const slog::Handler& next) -> base::Error {
    // A dropped record returns no error, so the logging side sees success.
    if (!st->allow(key)) return {};
    return next.Handle(ctx, r);
  };
  return slog::Logger(slog::Pipe(logger.handler(), {std::move(gate)}));
}

}  // namespace klev::logware
