/*
 * Derives loggers by asking the handler for a derived handler, and sends records on in two steps:
 * the Enabled check, then Dispatch, which swallows errors and exceptions.
 */
#include "slog/logger.h"

namespace klev::slog {

namespace internal {

// The context is built on first use and never destroyed, so logging from destructors at program
// exit still finds it alive.
const base::Context& BackgroundContext() {
  static const base::Context* ctx = new base::Context(base::Background());
  return *ctx;
}

}  // namespace internal

Logger Logger::WithAttrs(std::span<const Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

void Logger::LogAttrs(const base::Context& ctx, Level level, std::string_view msg,
                      std::span<const Attr> attrs) const {
  if (!Enabled(ctx, level)) return;
  Record r(std::chrono::system_clock::now(), level, msg);
  r.AddAttrs(attrs);
  Dispatch(ctx, r);
}

void Logger::LogRecord(const base::Context& ctx, const Record& r) const {
  if (!Enabled(ctx, r.level())) return;
  Dispatch(ctx, r);
}

void Logger::Dispatch(const base::Context& ctx, const Record& r) const {
  try {
    (void)handler_->Handle(ctx, r);
  } catch (...) {
  }
}

}  // namespace klev::slog
