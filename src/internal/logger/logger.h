// The logger of a long-running agent process: the console (with any extra
// handlers, such as the in-memory log store), the unit's log file in the
// log folder, rotated at 10 MiB into zip archives of which the newest 20
// are kept, and the event-log mirror of error records, joined into one.
//
//   auto [log, close] = logger::New(ctx, {logger::WithLogDir(dir),
//                                         logger::WithUnit(logger::Unit::System),
//                                         logger::WithLogLevel(level),
//                                         logger::WithHandlers({store})});
//   ...
//   close();  // when the process winds down; writes out what is queued
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "internal/getenv/getenv.h"
#include "internal/logger/files.h"
#include "internal/logger/rotator.h"
#include "internal/platform/eventlog/eventlog.h"
#include "slog/slog.h"

namespace klev::logger {

struct Options {
  std::string dir;                   // empty: no log file and no clean-up
  std::optional<slog::Level> level;  // LOG_LEVEL when missing
  std::vector<slog::HandlerPtr> handlers;
  Unit unit = Unit::User;

  // Where things go; the defaults are the process's own. Tests point them
  // at their own folders and sockets.
  slog::WriterPtr console;  // standard error when missing
  std::string temp_dir;     // the system's temporary folder when empty
  RotatorConfig rotation;
  int keep = 20;
  eventlog::Config eventlog;
  const getenv::Setting<bool>* ignore_platform_logger = nullptr;
};

using Option = std::function<void(Options&)>;

Option WithLogDir(std::string dir);
Option WithLogLevel(slog::Level level);
Option WithHandlers(std::vector<slog::HandlerPtr> handlers);
Option WithUnit(Unit unit);
Option WithConsole(slog::WriterPtr writer);
Option WithTempDir(std::string dir);
Option WithRotation(RotatorConfig config);
Option WithEventLog(eventlog::Config config, const getenv::Setting<bool>* ignore = nullptr);

using CloseFunc = std::function<void()>;

// Builds the agent's logger; ctx bounds the file writer task and is the base
// of the close function's deadline. Run the close function once, last.
std::pair<slog::Logger, CloseFunc> New(const base::Context& ctx,
                                       const std::vector<Option>& options);

// One logger over the handlers of the given ones, the discard logger left
// out and fan-outs opened one level; the discard logger for none.
slog::Logger Join(const std::vector<slog::Logger>& loggers);

}  // namespace klev::logger
