// The profiling endpoint of --pprof: a few pages of the process's own
// state under "/debug/pprof/" on 127.0.0.1:6060, never the command line or
// the environment (they may carry a token).
//
//   auto profiler = boot::StartProfiling(log);   // stopped when dropped
//
// A failure to listen or serve is only logged: the agent runs on without
// it.
#pragma once

#include <memory>
#include <string>

#include "slog/logger.h"

namespace klev::boot {

inline constexpr const char* kProfilingAddress = "127.0.0.1:6060";

class Profiler {
 public:
  virtual ~Profiler() = default;
};

// Serves the pages on a task of its own until the returned value is
// dropped.
std::unique_ptr<Profiler> StartProfiling(const slog::Logger& log,
                                         const std::string& address = kProfilingAddress);

// The pages' bodies, read afresh on each call.
std::string ProfilingIndex();
// One line a thread: its id, name and state, from /proc/self/task.
std::string ThreadsPage();
// The memory lines of /proc/self/status, then malloc_info's report.
std::string MemoryPage();

}  // namespace klev::boot
