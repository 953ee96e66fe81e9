// CallerBudget bounds the records that outside callers cause: each caller
// uid may have a number of records per window; past it that uid's records
// are dropped and counted, and when the window ends one warning says how
// many ("caller records suppressed", with "uid" and "suppressed"). A
// caller that loops on a socket therefore cannot rotate the log files away
// or push the agent's own records out of the in-memory store. Records the
// agent causes itself go to ungated loggers and are never limited.
//
//   logware::CallerBudget budget(log);                    // one per server
//   slog::Logger connLog = budget.Logger(log, uid);       // per connection
//   connLog.Debug("client connected");                    // spends budget
//
// Only records that the logger writes spend budget: a record below the
// logger's level costs nothing. Callers without credentials (no uid) share
// one budget.
//
// Thread safety: any thread may use a budget and its loggers. Destroying
// the budget writes the summaries still due; its loggers may outlive it and
// stay limited, with no summaries after that.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "slog/slog.h"

namespace klev::logware {

class CallerBudget {
 public:
  // Records one uid may have per window.
  static constexpr int64_t kRecords = 60;
  static constexpr std::chrono::milliseconds kWindow{10000};

  // Summaries go to summary (the server's own logger).
  explicit CallerBudget(slog::Logger summary, int64_t records = kRecords,
                        std::chrono::milliseconds window = kWindow);
  ~CallerBudget();
  CallerBudget(const CallerBudget&) = delete;
  CallerBudget& operator=(const CallerBudget&) = delete;

  // Whether one more record of this caller may be written now; false spends
  // nothing but counts the record for the window's summary.
  bool Allow(std::optional<uid_t> uid);

  // logger, with every record it writes spending uid's budget (and its
  // derived loggers alike).
  slog::Logger Logger(const slog::Logger& logger, std::optional<uid_t> uid) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace klev::logware
