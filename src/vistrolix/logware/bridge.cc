// The bridge into the process's log provider. Durations and times become
// text on the way, as the log interface carries no such kinds.
#include <optional>

#include "vistrolix/logware/logware.h"

namespace klev::logware {

namespace internal {

namespace {

// The attribute with durations and times as text; null when it is unchanged.
std::optional<slog::Attr> HumanizeAttr(const slog::Attr& a) {
  const slog::Value& v = a.value;
  switch (v.kind()) {
    case slog::Kind::Duration:
      return slog::Attr(a.key, slog::StringValue(base::FormatDuration(v.Duration())));
    case slog::Kind::Time:
      return slog::Attr(a.key, slog::StringValue(base::FormatRFC3339Nano(
                                   v.Time(), base::LocalOffsetSeconds(v.Time()))));
    case slog::Kind::Any: {
      // A reference to a duration or time is treated the same way.
      if (const slog::Object* o = v.Obj()) {
        if (const auto* d = o->As<const base::Duration*>()) {
          if (!*d) return slog::Attr(a.key, slog::StringValue(""));
          return HumanizeAttr(slog::Attr(a.key, slog::DurationValue(**d)));
        }
        if (const auto* t = o->As<const base::Time*>()) {
          if (!*t) return slog::Attr(a.key, slog::StringValue(""));
          return HumanizeAttr(slog::Attr(a.key, slog::TimeValue(**t)));
        }
      }
      return std::nullopt;
    }
    case slog::Kind::Group: {
      const auto& members = v.Group();
      std::vector<slog::Attr> out;
      bool changed = false;
      out.reserve(members.size());
      for (const auto& m : members) {
        if (auto h = HumanizeAttr(m)) {
          out.push_back(std::move(*h));
          changed = true;
        } else {
          out.push_back(m);
        }
      }
      if (!changed) return std::nullopt;
      return slog::Attr(a.key, slog::GroupValue(std::move(out)));
    }
    default:
      return std::nullopt;
  }
}

class Bridge final : public slog::Handler {
 public:
  Bridge(LoggerProviderPtr provider, Scope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  bool Enabled(const base::Context& ctx, slog::Level level) const override {
    return provider_ && provider_->Enabled(ctx, level, scope_);
  }

  base::Error Handle(const base::Context& ctx, const slog::Record& r) const override {
    if (!provider_) return {};
    slog::Record h = HumanizeAttrs(r);
    if (attrs_.empty() && groups_.empty()) {
      provider_->Emit(ctx, h, scope_);
      return {};
    }
    // The handler's attributes and groups, applied the way the text and
    // JSON handlers apply them.
    std::vector<slog::Attr> own;
    h.Attrs([&](const slog::Attr& a) {
      own.push_back(a);
      return true;
    });
    slog::Record out(h.time(), h.level(), h.message());
    for (const auto& a : attrs_) out.AddAttr(a);
    if (groups_.empty()) {
      for (auto& a : own) out.AddAttr(std::move(a));
    } else {
      out.AddAttr(Nest(0, std::move(own)));
    }
    provider_->Emit(ctx, out, scope_);
    return {};
  }

  slog::HandlerPtr WithAttrs(std::span<const slog::Attr> attrs) const override {
    if (attrs.empty()) return Self();
    auto b = std::make_shared<Bridge>(*this);
    std::vector<slog::Attr> add;
    for (const auto& a : attrs) {
      auto h = HumanizeAttr(a);
      add.push_back(h ? std::move(*h) : a);
    }
    if (b->groups_.empty()) {
      b->attrs_.insert(b->attrs_.end(), add.begin(), add.end());
    } else {
      b->groups_.back().second.insert(b->groups_.back().second.end(), add.begin(), add.end());
    }
    return b;
  }

  slog::HandlerPtr WithGroup(std::string_view name) const override {
    if (name.empty()) return Self();
    auto b = std::make_shared<Bridge>(*this);
    b->groups_.emplace_back(std::string(name), std::vector<slog::Attr>{});
    return b;
  }

 private:
  // The record's attributes inside the open groups from level i inward,
  // each group holding the handler attributes added while it was the
  // innermost one.
  slog::Attr Nest(size_t i, std::vector<slog::Attr> own) const {
    std::vector<slog::Attr> members = groups_[i].second;
    if (i + 1 == groups_.size())
      members.insert(members.end(), own.begin(), own.end());
    else
      members.push_back(Nest(i + 1, std::move(own)));
    return slog::GroupAttrs(groups_[i].first, std::move(members));
  }

  LoggerProviderPtr provider_;
  Scope scope_;
  std::vector<slog::Attr> attrs_;
  std::vector<std::pair<std::string, std::vector<slog::Attr>>> groups_;
};

}  // namespace

slog::Record HumanizeAttrs(const slog::Record& r) {
  if (r.NumAttrs() == 0) return r;
  slog::Record out(r.time(), r.level(), r.message());
  r.Attrs([&](const slog::Attr& a) {
    auto h = HumanizeAttr(a);
    out.AddAttr(h ? std::move(*h) : a);
    return true;
  });
  return out;
}

slog::HandlerPtr BridgeHandler(LoggerProviderPtr provider, Scope scope) {
  return std::make_shared<Bridge>(std::move(provider), std::move(scope));
}

}  // namespace internal

}  // namespace klev::logware
