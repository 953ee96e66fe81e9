// Inline record middlewares: a function that sees each record on its way to
// the next handler and passes it on, enriched or as it is.
#pragma once

#include <functional>

#include "slog/handler.h"

namespace klev::slog {

using Middleware =
    std::function<base::Error(const base::Context& ctx, const Record& record, const Handler& next)>;

class MiddlewareHandler final : public Handler {
 public:
  MiddlewareHandler(std::shared_ptr<const Middleware> fn, HandlerPtr next)
      : fn_(std::move(fn)), next_(std::move(next)) {}

  bool Enabled(const base::Context& ctx, Level level) const override {
    return next_->Enabled(ctx, level);
  }
  base::Error Handle(const base::Context& ctx, const Record& record) const override {
    return (*fn_)(ctx, record, *next_);
  }
  HandlerPtr WithAttrs(std::span<const Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

  const HandlerPtr& next() const { return next_; }

 private:
  std::shared_ptr<const Middleware> fn_;
  HandlerPtr next_;
};

// Wraps next in the middlewares; the first one given is the outermost, so a
// record passes them in the order given.
HandlerPtr Pipe(HandlerPtr next, std::vector<Middleware> middlewares);

}  // namespace klev::slog
