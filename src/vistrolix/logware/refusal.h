// The warning of a server that refuses connections at one of its bounds
// ("refusing connection: too many connections", with "uid" and "refused",
// the number refused since the last line): at most one line a second, so
// that a client that keeps connecting cannot flood the log.
//
//   logware::RefusalLog refusals;                 // one per server
//   if (!admitted) refusals.Refused(logger, uid);
//
// Thread safety: Refused may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "slog/logger.h"

namespace klev::logware {

class RefusalLog {
 public:
  void Refused(const slog::Logger& logger, std::optional<uid_t> uid);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  int64_t since_ = 0;
};

}  // namespace klev::logware
