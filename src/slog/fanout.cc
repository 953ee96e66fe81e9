/*
 * Spreads log calls over a list of handlers fixed at construction, where null ones are dropped so
 * that the loops need no checks. Deriving with attributes or a group derives each member into a
 * new fan-out and leaves this one unchanged.
 */
#include "slog/fanout.h"

#include <exception>

#include "base/format.h"

namespace klev::slog {

FanoutHandler::FanoutHandler(std::vector<HandlerPtr> members) {
  for (auto& m : members)
    if (m) members_.push_back(std::move(m));
}

HandlerPtr Fanout(std::vector<HandlerPtr> members) {
  return std::make_shared<FanoutHandler>(std::move(members));
}

bool FanoutHandler::Enabled(const base::Context& ctx, Level level) const {
  for (const auto& m : members_)
    if (m->Enabled(ctx, level)) return true;
  return false;
}

base::Error FanoutHandler::Handle(const base::Context& ctx, const Record& record) const {
  base::Error first;
  std::vector<base::Error> errs;
  for (const auto& m : members_) {
    base::Error err;
    try {
      // The fan-out's own Enabled is true when one member agrees, so each member must be asked
      // again. Exceptions from either call become errors.
      if (!m->Enabled(ctx, record.level())) continue;
      err = m->Handle(ctx, record);
    } catch (const std::exception& e) {
      err = base::Errorf("panic: %s", e.what());
    } catch (...) {
      err = base::New("panic: unknown exception");
    }
    if (err) errs.push_back(std::move(err));
  }
  if (errs.empty()) return {};
  // A lone error is returned as it is, without a join around it.
  if (errs.size() == 1) return errs[0];
  return base::Join(errs);
}

HandlerPtr FanoutHandler::WithAttrs(std::span<const Attr> attrs) const {
  // No attributes means no change, so no copy is made.
  if (attrs.empty()) return Self();
  std::vector<HandlerPtr> out;
  out.reserve(members_.size());
  for (const auto& m : members_) out.push_back(m->WithAttrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(out));
}

HandlerPtr FanoutHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return Self();
  std::vector<HandlerPtr> out;
  out.reserve(members_.size());
  for (const auto& m : members_) out.push_back(m->WithGroup(name));
  return std::make_shared<FanoutHandler>(std::move(out));
}

}  // namespace klev::slog
