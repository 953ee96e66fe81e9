// A component's logger: the one the context carries, named after the
// component ("logger"=name on every record).
//
//   auto log = logctx::FromContext(ctx, "agent");
#pragma once

#include <string_view>

#include "base/context.h"
#include "slog/logger.h"

namespace klev::logctx {

// The context's logger with "logger"=name added; a new default logger
// (standard error, LOG_LEVEL, LOG_FORMAT) when the context carries none or
// the discard logger.
slog::Logger FromContext(const base::Context& ctx, std::string_view name);

}  // namespace klev::logctx
