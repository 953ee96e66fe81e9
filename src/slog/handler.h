// Handlers turn records into output. A handler is immutable once built:
// WithAttrs and WithGroup return a new handler, and Handle may be called
// from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "slog/level.h"
#include "slog/record.h"
#include "slog/value.h"

namespace klev::slog {

class Handler;
using HandlerPtr = std::shared_ptr<const Handler>;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  // Whether a record of this level would be handled; checked before the
  // record is built.
  virtual bool Enabled(const base::Context& ctx, Level level) const = 0;
  virtual base::Error Handle(const base::Context& ctx, const Record& record) const = 0;
  // A handler whose records carry these attributes ahead of their own.
  virtual HandlerPtr WithAttrs(std::span<const Attr> attrs) const = 0;
  // A handler whose later attributes sit inside the group; an empty name
  // returns this handler.
  virtual HandlerPtr WithGroup(std::string_view name) const = 0;

 protected:
  HandlerPtr Self() const { return shared_from_this(); }
};

// Rewrites an attribute before it is written; the groups are the open
// group names, outermost first (empty for the record's time, level and
// message). Returning an attribute with an empty key removes it.
using ReplaceAttrFunc = std::function<Attr(std::span<const std::string> groups, const Attr& a)>;

struct HandlerOptions {
  // The minimum level; info when missing.
  LevelerPtr level;
  ReplaceAttrFunc replace_attr;
};

// The built-in keys that ReplaceAttr sees.
inline constexpr std::string_view kTimeKey = "time";
inline constexpr std::string_view kLevelKey = "level";
inline constexpr std::string_view kMessageKey = "msg";

// A handler that drops every record and is enabled for none.
HandlerPtr DiscardHandler();

}  // namespace klev::slog
