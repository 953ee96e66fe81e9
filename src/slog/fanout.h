// Fan-out: one handler over several. A record goes to every member that is
// enabled for its level, in order; a member's error or exception does not
// stop the others, and the errors are joined.
#pragma once

#include <vector>

#include "slog/handler.h"

namespace klev::slog {

class FanoutHandler final : public Handler {
 public:
  explicit FanoutHandler(std::vector<HandlerPtr> members);

  bool Enabled(const base::Context& ctx, Level level) const override;
  base::Error Handle(const base::Context& ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::span<const Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

  const std::vector<HandlerPtr>& members() const { return members_; }

 private:
  std::vector<HandlerPtr> members_;
};

// A fan-out over the handlers that are set.
HandlerPtr Fanout(std::vector<HandlerPtr> members);

}  // namespace klev::slog
