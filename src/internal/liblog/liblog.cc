#include "internal/liblog/liblog.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/sync.h"

namespace klev::liblog {

namespace {

std::atomic<uint64_t> g_lines{0}, g_callerCaused{0}, g_suppressed{0};

constexpr const char* kNames[] = {"protobuf", "grpc"};

// Set while this thread writes a library's line or a summary: a line the
// libraries log meanwhile on this thread (a handler that reached them) is
// dropped, never written into the write in progress.
thread_local bool t_inLine = false;

struct InLine {
  bool was = t_inLine;
  InLine() { t_inLine = true; }
  ~InLine() { t_inLine = was; }
};

}  // namespace

struct Route::State : std::enable_shared_from_this<State> {
  enum Library { kProtobuf = 0, kGRPC = 1 };
  // A library's lines in the current window.
  struct Window {
    std::chrono::steady_clock::time_point start{};
    int64_t used = 0;
    int64_t dropped = 0;
    base::Timer due;  // writes the summary once the window ends
  };

  slog::Logger logger;
  RouteOptions options;
  std::mutex mu;
  bool ended = false;
  Window windows[2];
  std::shared_ptr<State> previous;  // the route this one replaced

  State(slog::Logger l, RouteOptions o) : logger(std::move(l)), options(o) {}

  // Under mu: the summary is written under the lock, so that none follows
  // the route's end.
  void report(Library lib, const Window& w) {
    if (w.dropped == 0) return;
    logger.Warn("library log lines suppressed", slog::String("library", kNames[lib]),
                slog::Int64("suppressed", w.dropped), slog::Duration("window", options.window));
  }

  bool allow(Library lib) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    if (ended) return false;
    Window& w = windows[lib];
    if (w.start == std::chrono::steady_clock::time_point{}) {
      w.start = now;
    } else if (now - w.start >= options.window) {
      w.due.Stop();
      report(lib, w);
      w = Window{.start = now};
    }
    if (w.used < options.lines) {
      ++w.used;
      return true;
    }
    if (w.dropped++ == 0) {
      w.due = base::Timer::AfterFunc(w.start + options.window - now,
                                     [weak = weak_from_this(), lib, start = w.start] {
                                       if (auto st = weak.lock()) st->windowEnded(lib, start);
                                     });
    }
    return false;
  }

  void windowEnded(Library lib, std::chrono::steady_clock::time_point start) {
    InLine in;
    std::lock_guard lock(mu);
    Window& w = windows[lib];
    if (ended || w.start != start) return;
    report(lib, w);
    w = Window{};
  }

  void end() {
    InLine in;
    std::lock_guard lock(mu);
    ended = true;
    for (int lib : {kProtobuf, kGRPC}) {
      windows[lib].due.Stop();
      report(static_cast<Library>(lib), windows[lib]);
      windows[lib] = Window{};
    }
  }
};

namespace {

// Never destroyed: the libraries may log while the process exits.
struct Global {
  std::mutex mu;
  std::shared_ptr<Route::State> route;  // under mu
};
Global& G() {
  static Global* g = new Global();
  return *g;
}
google::protobuf::LogHandler* g_protobufDefault = nullptr;

std::shared_ptr<Route::State> Current() {
  std::lock_guard lock(G().mu);
  return G().route;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

using Library = Route::State::Library;
constexpr Library kProtobuf = Route::State::kProtobuf;
constexpr Library kGRPC = Route::State::kGRPC;

// Returns whether the line was taken by a route.
bool Write(Library lib, slog::Level level, const char* file, int line, std::string_view message,
           bool always) {
  std::shared_ptr<Route::State> route = Current();
  if (!route) return false;
  if (t_inLine) {
    g_suppressed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  InLine in;
  const base::Context& ctx = base::Background();
  // A line below the logger's level costs no budget.
  if (route->logger.Enabled(ctx, level)) {
    if (always || route->allow(lib)) {
      const slog::Attr attrs[] = {
          slog::String("logger", kNames[lib]),
          slog::String("source", std::string(file ? file : "") + ":" + std::to_string(line))};
      route->logger.LogAttrs(ctx, level, Trimmed(message), attrs);
    } else {
      g_suppressed.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return true;
}

void ProtobufLine(google::protobuf::LogLevel level, const char* file, int line,
                  const std::string& message) {
  g_lines.fetch_add(1, std::memory_order_relaxed);
  slog::Level to = slog::LevelError;
  bool fatal = false;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: to = slog::LevelInfo; break;
    case google::protobuf::LOGLEVEL_WARNING: to = slog::LevelWarn; break;
    case google::protobuf::LOGLEVEL_ERROR: to = slog::LevelError; break;
    default: fatal = true; break;
  }
  if (!fatal && CallerCaused(message)) {
    g_callerCaused.fetch_add(1, std::memory_order_relaxed);
    to = slog::LevelDebug;
  }
  if (Write(kProtobuf, to, file, line, message, fatal)) return;
  if (g_protobufDefault) g_protobufDefault(level, file, line, message);
}

void GRPCLine(gpr_log_func_args* args) {
  g_lines.fetch_add(1, std::memory_order_relaxed);
  slog::Level to = slog::LevelError;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) to = slog::LevelDebug;
  else if (args->severity == GPR_LOG_SEVERITY_INFO) to = slog::LevelInfo;
  if (Write(kGRPC, to, args->file, args->line, args->message ? args->message : "", false)) return;
  // The last route ended while this line was on its way: gRPC's own
  // function is back for the next one.
  std::fprintf(stderr, "%s %s:%d] %s\n", gpr_log_severity_string(args->severity),
               args->file ? args->file : "", args->line, args->message ? args->message : "");
}

}  // namespace

bool CallerCaused(std::string_view message) {
  // Parsing is of what arrived: a request, an answer, a file. Whoever
  // reads it reports the failure in its own words (a call's status).
  return message.find("when parsing a protocol buffer") != std::string_view::npos ||
         message.starts_with("Error parsing ");
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_protobufDefault = google::protobuf::SetLogHandler(&ProtobufLine);
  });
}

Route::Route(slog::Logger logger, RouteOptions options)
    : state_(std::make_shared<State>(std::move(logger), options)) {
  std::lock_guard lock(G().mu);
  state_->previous = G().route;
  G().route = state_;
  // gRPC's function may change at any time (it is an atomic); without a
  // route gRPC's own is in place.
  gpr_set_log_function(&GRPCLine);
}

Route::~Route() {
  state_->end();
  std::lock_guard lock(G().mu);
  if (G().route != state_) return;
  // Back to the newest earlier route still living.
  std::shared_ptr<State> back = state_->previous;
  while (back) {
    bool ended;
    {
      std::lock_guard l(back->mu);
      ended = back->ended;
    }
    if (!ended) break;
    back = back->previous;
  }
  G().route = back;
  if (!back) gpr_set_log_function(nullptr);
}

Counts Seen() {
  return {.lines = g_lines.load(std::memory_order_relaxed),
          .callerCaused = g_callerCaused.load(std::memory_order_relaxed),
          .suppressed = g_suppressed.load(std::memory_order_relaxed)};
}

}  // namespace klev::liblog
