/*
 * Keeps the middleware on the outside when a handler is derived, and builds chains of them.
 */
#include "slog/middleware.h"

namespace klev::slog {

HandlerPtr MiddlewareHandler::WithAttrs(std::span<const Attr> attrs) const {
  if (attrs.empty()) return Self();
  return std::make_shared<MiddlewareHandler>(fn_, next_->WithAttrs(attrs));
}

HandlerPtr MiddlewareHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return Self();
  return std::make_shared<MiddlewareHandler>(fn_, next_->WithGroup(name));
}

HandlerPtr Pipe(HandlerPtr next, std::vector<Middleware> middlewares) {
  // Wraps from the back: with {a, b}, b wraps next first and a wraps that, so a sees a record
  // first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it)
    next = std::make_shared<MiddlewareHandler>(std::make_shared<const Middleware>(std::move(*it)),
                                               std::move(next));
  return next;
}

}  // namespace klev::slog
