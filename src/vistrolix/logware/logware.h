// logware builds every structured logger of the system:
//
//   auto log = logware::Logger(logware::WithName("health"));
//   auto log = logware::Logger(logware::WithName("register"), logware::WithLevel(level));
//   log.ErrorContext(ctx, "failed renewing", logware::Error(err));
//
// A logger writes text (the default) or JSON lines to standard error (or
// the given writer) at the level from LOG_LEVEL (or the given one), adds
// "logger"=name to every record, passes each record through the record
// middlewares (context arguments, trace and span ids, request id, the span
// event "log") and fans it out to the main output, the bridge into the
// process's log provider and any extra handlers ("pipes"), each at its own
// level.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "slog/slog.h"

namespace klev::logware {

enum class Format : int { Text = 0, Docker = 1, JSON = 2, K8s = 3 };

// A process-wide log provider that the bridge handler feeds (the log
// interface of the telemetry layer). Without one installed the bridge is
// disabled and receives nothing.
struct Scope {
  std::string name;
  std::string version;
  std::string schema_url;
};

class LoggerProvider {
 public:
  virtual ~LoggerProvider() = default;
  virtual bool Enabled(const base::Context& ctx, slog::Level level, const Scope& scope) const = 0;
  virtual void Emit(const base::Context& ctx, const slog::Record& record,
                    const Scope& scope) const = 0;
};

using LoggerProviderPtr = std::shared_ptr<const LoggerProvider>;

// Whether output on descriptor fd may be coloured: only a terminal, and
// never when NO_COLOR is set to anything but the empty text (no-color.org).
bool TerminalColor(int fd);

LoggerProviderPtr GetLoggerProvider();
void SetLoggerProvider(LoggerProviderPtr provider);

// What the options fill.
struct LoggerOptions {
  slog::WriterPtr writer;        // standard error when missing
  slog::LevelerPtr level;        // LOG_LEVEL by default
  Format format = Format::Text;  // LOG_FORMAT by default
  std::string name;
  bool no_color = false;
  std::vector<slog::HandlerPtr> pipes;
  LoggerProviderPtr logger_provider;  // the process's when the options are made
  std::string instrumentation_name;
  std::string instrumentation_version;
  std::string instrumentation_schema_url;
};

class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(LoggerOptions& o) const = 0;
};

class LevelOption final : public Option {
 public:
  explicit LevelOption(slog::LevelerPtr l) : l_(std::move(l)) {}
  void apply(LoggerOptions& o) const override { o.level = l_; }
  const slog::LevelerPtr& Leveler() const { return l_; }

 private:
  slog::LevelerPtr l_;
};

class NameOption final : public Option {
 public:
  explicit NameOption(std::string name) : name_(std::move(name)) {}
  void apply(LoggerOptions& o) const override { o.name = name_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

class FuncOption final : public Option {
 public:
  explicit FuncOption(std::function<void(LoggerOptions&)> fn) : fn_(std::move(fn)) {}
  void apply(LoggerOptions& o) const override { fn_(o); }

 private:
  std::function<void(LoggerOptions&)> fn_;
};

LevelOption WithLevel(slog::LevelerPtr level);
LevelOption WithLevel(slog::Level level);
NameOption WithName(std::string name);
FuncOption WithWriter(slog::WriterPtr writer);
// Overrides LOG_FORMAT.
FuncOption WithFormat(Format format);
FuncOption WithColor(bool color);
FuncOption WithoutColor();
// Extra handlers, appended.
FuncOption WithPipes(std::vector<slog::HandlerPtr> handlers);

// Builds a logger from options applied in order.
slog::Logger LoggerFrom(std::span<const Option* const> options);

template <class... O>
requires(std::is_base_of_v<Option, std::remove_cvref_t<O>>&&...) slog::Logger
    Logger(const O&... options) {
  const Option* list[] = {static_cast<const Option*>(&options)..., nullptr};
  return LoggerFrom(std::span<const Option* const>(list, sizeof...(O)));
}

// The format LOG_FORMAT names: "json", "docker", "k8s" or "kubernetes" in
// any letter case; text otherwise.
Format FormatFromEnv();
Format ParseFormat(std::string_view text);

// The replacer of the docker and k8s formats: removes a top-level "time".
slog::Attr DropTime(std::span<const std::string> groups, const slog::Attr& a);

// The attribute under which every error is logged: "error" with the error's
// message, taken when the record is written (empty for no error).
slog::Attr Error(const base::Error& err);

// A value written as the text fn returns, computed only when a handler
// writes the record.
slog::Value StringerFunc(std::function<std::string()> fn);

// The process-wide logger that drops everything. It also marks "no logger":
// ContextWithLogger stores it for a missing logger.
const slog::Logger& Discard();
bool IsDiscard(const slog::Logger& logger);

// A child context carrying the logger (the discard logger for a missing one).
base::Context ContextWithLogger(const base::Context& ctx, const slog::Logger& logger);
// The logger a context carries, or the missing logger (false in tests).
slog::Logger LoggerInContext(const base::Context& ctx);

// Log arguments as attributes (a key text and its value, or ready
// attributes; anything else under "!BADKEY").
std::vector<slog::Attr> ArgsToAttrs(const std::vector<slog::Arg>& args);

namespace internal {
// Stores log arguments that the first middleware adds to every record
// logged with the context. Nothing in the system stores any yet.
base::Context ContextWithArgs(const base::Context& ctx, std::vector<slog::Arg> args);
// The four record middlewares in the order Logger applies them.
std::vector<slog::Middleware> RecordMiddlewares();
// The bridge handler over a provider.
slog::HandlerPtr BridgeHandler(LoggerProviderPtr provider, Scope scope);
// The humanized copy of a record that the bridge hands on.
slog::Record HumanizeAttrs(const slog::Record& r);
}  // namespace internal

}  // namespace klev::logware
