// The record middlewares every logware logger applies, outermost first:
// log arguments from the context, trace and span ids, the request id, and
// the span event "log".
#include "base/hex.h"
#include "trace/trace.h"
#include "vistrolix/logware/logware.h"
#include "vistrolix/requestid/requestid.h"

namespace klev::logware {

namespace internal {

namespace {

const base::ContextKey<std::vector<slog::Arg>> kArgsKey{"logware.args"};

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

base::Error ContextArgs(const base::Context& ctx, const slog::Record& r,
                        const slog::Handler& next) {
  const auto* args = ctx.Value(kArgsKey);
  if (!args || args->empty()) return next.Handle(ctx, r);
  slog::Record copy = r;
  for (auto& a : slog::ArgsToAttrs(*args)) copy.AddAttr(std::move(a));
  return next.Handle(ctx, copy);
}

base::Error TraceIDs(const base::Context& ctx, const slog::Record& r, const slog::Handler& next) {
  trace::SpanContext sc = trace::SpanContextFromContext(ctx);
  bool no_trace = AllZero(sc.trace_id.data(), sc.trace_id.size());
  bool no_span = AllZero(sc.span_id.data(), sc.span_id.size());
  if (no_trace && no_span) return next.Handle(ctx, r);
  slog::Record copy = r;
  if (!no_trace) copy.AddAttr(slog::String("trace-id", base::Hex(sc.trace_id)));
  if (!no_span) copy.AddAttr(slog::String("span-id", base::Hex(sc.span_id)));
  return next.Handle(ctx, copy);
}

base::Error RequestID(const base::Context& ctx, const slog::Record& r, const slog::Handler& next) {
  std::string id = requestid::FromContext(ctx);
  if (id.empty()) return next.Handle(ctx, r);
  slog::Record copy = r;
  copy.AddAttr(slog::String("request-id", id));
  return next.Handle(ctx, copy);
}

base::Error RecordLogEvent(const base::Context& ctx, const slog::Record& r,
                           const slog::Handler& next) {
  trace::SpanPtr span = trace::SpanFromContext(ctx);
  if (span && span->IsRecording()) {
    // Only the level and how many attributes the record carries by now; the
    // message and values stay out of the trace.
    span->AddEvent("log", {trace::String("level", r.level().String()),
                           trace::Int64("attributes", static_cast<int64_t>(r.NumAttrs()))});
  }
  return next.Handle(ctx, r);
}

}  // namespace

base::Context ContextWithArgs(const base::Context& ctx, std::vector<slog::Arg> args) {
  return base::WithValue(ctx, kArgsKey, std::move(args));
}

std::vector<slog::Middleware> RecordMiddlewares() {
  return {ContextArgs, TraceIDs, RequestID, RecordLogEvent};
}

}  // namespace internal

}  // namespace klev::logware
