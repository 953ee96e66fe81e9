/*
 * Counts refusals under a lock and logs the total after releasing it, so threads whose refusals
 * are merely counted need not wait for the log writer.
 */
#include "vistrolix/logware/refusal.h"

namespace klev::logware {

void RefusalLog::Refused(const slog::Logger& logger, std::optional<uid_t> uid) {
  auto now = std::chrono::steady_clock::now();
  int64_t n = 0;
  {
    std::lock_guard lock(mu_);
    ++since_;
    // A zero last_ means no line yet, so the first refusal is logged at once with refused=1.
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1))
      return;
    last_ = now;
    n = since_;
    since_ = 0;
  }
  logger.Warn("refusing connection: too many connections",
              slog::Int64("uid", uid ? static_cast<int64_t>(*uid) : -1), slog::Int64("refused", n));
}

}  // namespace klev::logware
