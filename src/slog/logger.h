// Loggers: the front of the structured-logging facility. A logger is a
// cheap value over a handler; With and WithGroup derive new loggers.
//
//   log.Info("endpoint renewed", slog::String("endpoint.id", id),
//            slog::Duration("took", took));
//   log.WarnContext(ctx, "retrying", "attempt", 3, logware::Error(err));
//
// Arguments are attributes or key/value pairs: a text followed by another
// argument is a key and its value; a lone text at the end and any other
// plain value land under "!BADKEY".
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "slog/handler.h"
#include "slog/record.h"
#include "slog/value.h"

namespace klev::slog {

namespace internal {

template <class T>
concept IsAttr = std::is_same_v<std::remove_cvref_t<T>, Attr>;
template <class T>
concept IsText = !IsAttr<T> && std::is_convertible_v<T&&, std::string_view>;

template <class Sink>
void AddArgs(Sink&) {}

template <class Sink, class A, class... R>
void AddArgs(Sink& sink, A&& a, R&&... rest);

template <class Sink, class V, class... R>
void AddKeyValue(Sink& sink, std::string_view key, V&& v, R&&... rest) {
  sink.AddAttr(Attr(Text(key), AnyValue(std::forward<V>(v))));
  AddArgs(sink, std::forward<R>(rest)...);
}

template <class Sink, class A, class... R>
void AddArgs(Sink& sink, A&& a, R&&... rest) {
  if constexpr (IsAttr<A>) {
    sink.AddAttr(std::forward<A>(a));
    AddArgs(sink, std::forward<R>(rest)...);
  } else if constexpr (IsText<A>) {
    if constexpr (sizeof...(R) == 0) {
      sink.AddAttr(Attr(Text(kBadKey), AnyValue(std::forward<A>(a))));
    } else {
      std::string_view key;
      if constexpr (std::is_pointer_v<std::remove_cvref_t<A>>)
        key = a ? std::string_view(a) : std::string_view();
      else
        key = std::string_view(a);
      AddKeyValue(sink, key, std::forward<R>(rest)...);
    }
  } else {
    sink.AddAttr(Attr(Text(kBadKey), AnyValue(std::forward<A>(a))));
    AddArgs(sink, std::forward<R>(rest)...);
  }
}

struct AttrList {
  std::vector<Attr> attrs;
  void AddAttr(Attr a) { attrs.push_back(std::move(a)); }
};

const base::Context& BackgroundContext();

}  // namespace internal

// Turns log arguments into attributes with the rules above.
template <class... A>
std::vector<Attr> Attrs(A&&... args) {
  internal::AttrList list;
  list.attrs.reserve(sizeof...(A));
  internal::AddArgs(list, std::forward<A>(args)...);
  return std::move(list.attrs);
}

class Logger {
 public:
  // The missing logger: it logs nothing.
  Logger() = default;
  explicit Logger(HandlerPtr handler) : handler_(std::move(handler)) {}

  const HandlerPtr& handler() const { return handler_; }
  explicit operator bool() const { return handler_ != nullptr; }

  template <class... A>
  Logger With(A&&... args) const {
    if (!handler_) return *this;
    auto attrs = Attrs(std::forward<A>(args)...);
    return WithAttrs(attrs);
  }
  Logger WithAttrs(std::span<const Attr> attrs) const;
  Logger WithGroup(std::string_view name) const;

  bool Enabled(const base::Context& ctx, Level level) const {
    return handler_ && handler_->Enabled(ctx, level);
  }

  template <class... A>
  void Log(const base::Context& ctx, Level level, std::string_view msg, A&&... args) const {
    if (!Enabled(ctx, level)) return;
    Record r(std::chrono::system_clock::now(), level, msg);
    internal::AddArgs(r, std::forward<A>(args)...);
    Dispatch(ctx, r);
  }
  void LogAttrs(const base::Context& ctx, Level level, std::string_view msg,
                std::span<const Attr> attrs) const;
  // Hands a ready record to the handler when it is enabled for its level.
  void LogRecord(const base::Context& ctx, const Record& r) const;

  template <class... A>
  void Debug(std::string_view msg, A&&... args) const {
    Log(internal::BackgroundContext(), LevelDebug, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void Info(std::string_view msg, A&&... args) const {
    Log(internal::BackgroundContext(), LevelInfo, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void Warn(std::string_view msg, A&&... args) const {
    Log(internal::BackgroundContext(), LevelWarn, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void Error(std::string_view msg, A&&... args) const {
    Log(internal::BackgroundContext(), LevelError, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void DebugContext(const base::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelDebug, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void InfoContext(const base::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelInfo, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void WarnContext(const base::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelWarn, msg, std::forward<A>(args)...);
  }
  template <class... A>
  void ErrorContext(const base::Context& ctx, std::string_view msg, A&&... args) const {
    Log(ctx, LevelError, msg, std::forward<A>(args)...);
  }

 private:
  // Handler errors and exceptions are dropped: logging never disturbs the
  // caller.
  void Dispatch(const base::Context& ctx, const Record& r) const;

  HandlerPtr handler_;
};

}  // namespace klev::slog
