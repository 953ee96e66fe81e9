// What the wares need from the logging layer: the library logger by name,
// the "error" attribute, the logger and the request id in a context.
// These stand in until the logging packages offer them; every ware goes
// through here, so the switch is made in one place.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "slog/logger.h"
#include "slog/value.h"

namespace klev::logconv {

// A logger named name (logger=name ahead of the record's attributes) that
// writes text lines to standard error at info level.
slog::Logger LibraryLogger(std::string_view name);
// A logger that drops every record.
slog::Logger DiscardLogger();
// "error" = the error.
slog::Attr ErrorAttr(const base::Error& err);

base::Context ContextWithLogger(const base::Context& ctx, slog::Logger logger);
// The context's logger, or the fallback.
slog::Logger LoggerFromContext(const base::Context& ctx, const slog::Logger& fallback);

base::Context ContextWithRequestID(const base::Context& ctx, std::string id);
std::string RequestIDFromContext(const base::Context& ctx);
// A random version-4 UUID.
std::string NewRequestID();

}  // namespace klev::logconv
