/*
 * Turns a list of options into a ready logger. Defaults from the environment and the installed log
 * provider are laid down first, the options then overwrite them in order, and the result selects a
 * text or JSON handler that is fanned out together with the provider bridge and the extra
 * handlers. The provider is a process-wide pointer behind a mutex and is read while a logger is
 * being built, so it has to be installed before the loggers that should feed it. One shared
 * discard logger stands in for a missing logger stored in a context.
 */
#include "vistrolix/logware/logware.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "vistrolix/internal/sloglvl/sloglvl.h"

namespace klev::logware {

namespace {

std::mutex g_provider_mu;

LoggerProviderPtr& Provider() {
  // Allocated once and not freed, so no static destructor takes it away from code still running at
  // process exit.
  static auto* p = new LoggerProviderPtr();
  return *p;
}

const base::ContextKey<slog::Logger> kLoggerKey{"logware.logger"};

// Colour for the main text handler: off when asked; for a file only on a
// terminal and when NO_COLOR is unset or empty; on for any other stream.
bool ColorOn(const LoggerOptions& o) {
  if (o.no_color) return false;
  // Needs a writer: LoggerFrom fills in standard error before it asks for the colour.
  int fd = o.writer->Fd();
  if (fd < 0) return true;
  return TerminalColor(fd);
}

class StringerValuer final : public slog::LogValuer {
 public:
  explicit StringerValuer(std::function<std::string()> fn) : fn_(std::move(fn)) {}
  // The result is not kept, so the function runs again on each call; an empty function gives empty
  // text instead of throwing.
  slog::Value LogValue() const override { return slog::StringValue(fn_ ? fn_() : std::string()); }

 private:
  std::function<std::string()> fn_;
};

}  // namespace

bool TerminalColor(int fd) {
  if (fd < 0 || !::isatty(fd)) return false;
  const char* nc = std::getenv("NO_COLOR");
  return !(nc && *nc);
}

LoggerProviderPtr GetLoggerProvider() {
  std::lock_guard lock(g_provider_mu);
  // Returns a copy made under the lock, so the caller's reference keeps the provider alive even if
  // another thread replaces it.
  return Provider();
}

void SetLoggerProvider(LoggerProviderPtr provider) {
  std::lock_guard lock(g_provider_mu);
  Provider() = std::move(provider);
}

LevelOption WithLevel(slog::LevelerPtr level) { return LevelOption(std::move(level)); }
LevelOption WithLevel(slog::Level level) { return LevelOption(slog::LevelerFor(level)); }
NameOption WithName(std::string name) { return NameOption(std::move(name)); }
FuncOption WithWriter(slog::WriterPtr writer) {
  return FuncOption([w = std::move(writer)](LoggerOptions& o) { o.writer = w; });
}
FuncOption WithFormat(Format format) {
  return FuncOption([format](LoggerOptions& o) { o.format = format; });
}
FuncOption WithColor(bool color) {
  // WithColor(true) only takes back an earlier WithoutColor; ColorOn still refuses colour for a
  // file that is not a terminal.
  return FuncOption([color](LoggerOptions& o) { o.no_color = !color; });
}
FuncOption WithoutColor() { return WithColor(false); }
FuncOption WithPipes(std::vector<slog::HandlerPtr> handlers) {
  return FuncOption([hs = std::move(handlers)](LoggerOptions& o) {
    // Appends where the other options overwrite, so several WithPipes add up.
    o.pipes.insert(o.pipes.end(), hs.begin(), hs.end());
  });
}

Format ParseFormat(std::string_view text) {
  std::string lower(text);
  // Folds ASCII letters by hand, independent of the locale. Blanks are not trimmed, so " json"
  // ends up as text.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "json") return Format::JSON;
  if (lower == "docker") return Format::Docker;
  if (lower == "k8s" || lower == "kubernetes") return Format::K8s;
  return Format::Text;
}

Format FormatFromEnv() {
  const char* v = std::getenv("LOG_FORMAT");
  return ParseFormat(v ? v : "");
}

slog::Attr DropTime(std::span<const std::string> groups, const slog::Attr& a) {
  // Empty groups mean the top level, and an empty attribute means "leave it out". A caller's own
  // top-level "time" goes as well, while "time" inside a group stays.
  if (groups.empty() && a.key == slog::kTimeKey) return slog::Attr();
  return a;
}

slog::Attr Error(const base::Error& err) {
  if (!err) return slog::String("error", "");
  return slog::Attr(slog::Text("error"), slog::Value::OfError(err));
}

slog::Value StringerFunc(std::function<std::string()> fn) {
  return slog::Value::OfLogValuer(std::make_shared<StringerValuer>(std::move(fn)));
}

const slog::Logger& Discard() {
  // One instance for the whole process, because IsDiscard recognises it by comparing handler
  // pointers.
  static const auto* l = new slog::Logger(slog::DiscardHandler());
  return *l;
}

bool IsDiscard(const slog::Logger& logger) { return logger.handler() == Discard().handler(); }

base::Context ContextWithLogger(const base::Context& ctx, const slog::Logger& logger) {
  return base::WithValue(ctx, kLoggerKey, logger ? logger : Discard());
}

slog::Logger LoggerInContext(const base::Context& ctx) {
  const slog::Logger* l = ctx.Value(kLoggerKey);
  return l ? *l : slog::Logger();
}

std::vector<slog::Attr> ArgsToAttrs(const std::vector<slog::Arg>& args) {
  return slog::ArgsToAttrs(args);
}

slog::Logger LoggerFrom(std::span<const Option* const> options) {
  LoggerOptions o;
  o.level = slog::LevelerFor(sloglvl::FromEnv());
  o.format = FormatFromEnv();
  o.logger_provider = GetLoggerProvider();
  // Runs after the defaults, so an option beats the environment and a later option beats an
  // earlier one.
  for (const Option* opt : options)
    if (opt) opt->apply(o);
  if (!o.writer) o.writer = slog::Stderr();
  // A null level given through WithLevel has already replaced the one from LOG_LEVEL, so it falls
  // back to Info here.
  slog::LevelerPtr level = o.level ? o.level : slog::LevelerFor(slog::LevelInfo);

  slog::HandlerPtr main;
  switch (o.format) {
    case Format::Docker:
      main = slog::NewTextHandler(
          o.writer, {.level = level, .replace_attr = DropTime, .no_color = !ColorOn(o)});
      break;
    case Format::JSON:
      main = slog::NewJSONHandler(o.writer, {.level = level});
      break;
    case Format::K8s:
      main = slog::NewJSONHandler(o.writer, {.level = level, .replace_attr = DropTime});
      break;
    case Format::Text:
    default:
      main = slog::NewTextHandler(o.writer, {.level = level, .no_color = !ColorOn(o)});
      break;
  }

  std::vector<slog::HandlerPtr> list{main};
  list.push_back(internal::BridgeHandler(
      o.logger_provider,
      Scope{o.instrumentation_name, o.instrumentation_version, o.instrumentation_schema_url}));
  list.insert(list.end(), o.pipes.begin(), o.pipes.end());
  std::vector<slog::HandlerPtr> flat;
  // Unpacks fan-outs by one level so that their members sit beside the others: three handlers of
  // which one is a fan-out of two become four. Null handlers are skipped.
  for (const auto& h : list) {
    if (!h) continue;
    if (auto* fan = dynamic_cast<const slog::FanoutHandler*>(h.get()))
      flat.insert(flat.end(), fan->members().begin(), fan->members().end());
    else
      flat.push_back(h);
  }
  slog::HandlerPtr handler = flat.size() == 1 ? flat[0] : slog::Fanout(std::move(flat));
  // The middlewares wrap the whole fan-out, so they run once per record and not once per output.
  handler = slog::Pipe(std::move(handler), internal::RecordMiddlewares());
  if (!o.name.empty()) {
    slog::Attr name = slog::String("logger", o.name);
    // Bound outside the middlewares, so the name reaches all outputs and stands before the
    // record's own attributes.
    handler = handler->WithAttrs(std::span<const slog::Attr>(&name, 1));
  }
  return slog::Logger(std::move(handler));
}

}  // namespace klev::logware
