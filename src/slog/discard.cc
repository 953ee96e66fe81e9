/*
 * Drops records: every level is disabled, Handle succeeds without output, and derived handlers are
 * the same one.
 */
#include "slog/handler.h"

namespace klev::slog {

namespace {

class Discard final : public Handler {
 public:
  bool Enabled(const base::Context&, Level) const override { return false; }
  base::Error Handle(const base::Context&, const Record&) const override { return {}; }
  HandlerPtr WithAttrs(std::span<const Attr>) const override { return Self(); }
  HandlerPtr WithGroup(std::string_view) const override { return Self(); }
};

}  // namespace

HandlerPtr DiscardHandler() {
  // Allocated once and not freed, so logging during static destruction still has a handler.
  static const auto* h = new HandlerPtr(std::make_shared<Discard>());
  return *h;
}

}  // namespace klev::slog
