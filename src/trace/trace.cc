/*
 * Supplies the parts of tracing that work without a recording provider: no-op spans, the span
 * stored in a context, trace headers and the process-wide settings. A context holds its span under
 * one key, and a parent received from a peer is stored the same way, wrapped in a non-recording
 * span, so Start treats local and remote parents alike. Extract reads the headers into such a
 * context, and Inject writes the current span's ids back out. Provider, propagator and error
 * handler share one mutex and start out as no-op, no-op and standard error.
 */
#include "trace/trace.h"

#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "base/hex.h"

namespace klev::trace {
namespace {

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

// Ignores every change and only hands back its span context, which lets it stand for remote
// parents and for spans that aren't recorded.
class NonRecording final : public Span {
 public:
  explicit NonRecording(SpanContext sc) : sc_(std::move(sc)) {}
  SpanContext GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetStatus(StatusCode, std::string) override {}
  void SetAttributes(std::vector<Attribute>) override {}
  void AddEvent(std::string, std::vector<Attribute>, std::optional<base::Time>) override {}
  void SetName(std::string) override {}
  void End(std::optional<base::Time>) override {}

 private:
  SpanContext sc_;
};

class NoopTracer final : public Tracer {
 public:
  std::pair<base::Context, SpanPtr> Start(const base::Context& parent, std::string,
                                          StartOptions options) override {
    // A no-op span keeps the parent's context so that ids still flow.
    SpanContext sc = options.new_root ? SpanContext{} : SpanContextFromContext(parent);
    auto span = NonRecordingSpan(sc);
    return {ContextWithSpan(parent, span), span};
  }
};

class NoopProvider final : public TracerProvider {
 public:
  TracerPtr GetTracer(std::string_view, const TracerOptions&) override { return tracer_; }

 private:
  TracerPtr tracer_ = std::make_shared<NoopTracer>();
};

class NoopProp final : public TextMapPropagator {
 public:
  void Inject(const base::Context&, TextMapCarrier&) const override {}
  base::Context Extract(const base::Context& ctx, const TextMapCarrier&) const override {
    return ctx;
  }
};

// The digits of a traceparent field: lower case only.
bool ParseHex(std::string_view s, uint8_t* out, size_t n) {
  // Upper case is refused here because the decoder's result alone isn't relied on for it. The
  // output is written only on success and must have room for n bytes.
  if (s.size() != 2 * n || s.find_first_of("ABCDEF") != std::string_view::npos) return false;
  auto bytes = base::DecodeHex(s);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out);
  return true;
}

class TraceContextProp final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    // Without valid ids no header is written, so the carrier stays as it was.
    if (!sc.IsValid()) return;
    // Comes to 55 characters: 2 for the version, 32 and 16 for the ids, 2 for the flags and 3
    // dashes. Extract relies on these fixed positions.
    carrier.Set("traceparent", "00-" + sc.TraceIDString() + "-" + sc.SpanIDString() + "-" +
                                   base::Hex(std::span<const uint8_t>(&sc.flags, 1)));
    if (!sc.trace_state.empty()) carrier.Set("tracestate", sc.trace_state);
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    std::string tp = carrier.Get("traceparent");
    // version "00": 00-<32 hex>-<16 hex>-<2 hex>
    if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return ctx;
    uint8_t version;
    // Version ff is invalid in W3C trace context.
    if (!ParseHex(std::string_view(tp).substr(0, 2), &version, 1) || version == 0xff) return ctx;
    // Version 00 must be exactly 55 characters long; a higher version may be longer, and only its
    // first 55 characters are read.
    if (version == 0 && tp.size() != 55) return ctx;
    SpanContext sc;
    if (!ParseHex(std::string_view(tp).substr(3, 32), sc.trace_id.data(), 16) ||
        !ParseHex(std::string_view(tp).substr(36, 16), sc.span_id.data(), 8) ||
        !ParseHex(std::string_view(tp).substr(53, 2), &sc.flags, 1))
      return ctx;
    // Keeps the sampled bit alone: flags 03 become 01, and 02 becomes 00.
    sc.flags &= kFlagSampled;
    sc.trace_state = carrier.Get("tracestate");
    sc.remote = true;
    // All-zero ids are valid hexadecimal but name no span, so such a header leaves the context
    // unchanged, like a malformed one.
    if (!sc.IsValid()) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }
};

const base::ContextKey<SpanPtr> kSpanKey{"trace.span"};

// Guards the three globals below; their accessors don't lock, so callers must hold it. It isn't
// recursive, so nothing called under it may take it again.
std::mutex g_mu;
TracerProviderPtr& GlobalProvider() {
  static TracerProviderPtr p = NoopTracerProvider();
  return p;
}
PropagatorPtr& GlobalPropagator() {
  static PropagatorPtr p = NoopPropagator();
  return p;
}
ErrorHandler& GlobalErrorHandler() {
  static ErrorHandler h;
  return h;
}

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }

std::string SpanContext::TraceIDString() const { return base::Hex(trace_id); }
std::string SpanContext::SpanIDString() const { return base::Hex(span_id); }

std::string Attribute::String() const {
  std::string v;
  // The cases are positions in AttrValue's list of types, so reordering that list means changing
  // them too. Index 0, the monostate, falls to the default.
  switch (value.index()) {
    case 1:
      v = std::get<std::string>(value);
      break;
    case 2:
      v = std::to_string(std::get<int64_t>(value));
      break;
    case 3:
      v = std::get<bool>(value) ? "true" : "false";
      break;
    case 4:
      v = base::FormatFloat(std::get<double>(value));
      break;
    default:
      v = "<empty>";
  }
  return key + "=" + v;
}

std::vector<Attribute> Sanitize(std::vector<Attribute> attrs) {
  std::erase_if(attrs, [](const Attribute& a) { return a.IsEmpty(); });
  return attrs;
}

// The pointer refers into attrs and is good only until the vector changes or goes away.
const Attribute* Find(const std::vector<Attribute>& attrs, std::string_view key) {
  for (const auto& a : attrs)
    if (a.key == key) return &a;
  return nullptr;
}

TracerProviderPtr NoopTracerProvider() {
  static TracerProviderPtr p = std::make_shared<NoopProvider>();
  return p;
}

SpanPtr NonRecordingSpan(SpanContext sc) { return std::make_shared<NonRecording>(std::move(sc)); }

TracerProviderPtr GetTracerProvider() {
  std::lock_guard lock(g_mu);
  return GlobalProvider();
}

void SetTracerProvider(TracerProviderPtr provider) {
  std::lock_guard lock(g_mu);
  // Null puts the no-op provider back, so GetTracerProvider has no null to return. Tracers
  // obtained earlier keep working with the provider that made them.
  GlobalProvider() = provider ? std::move(provider) : NoopTracerProvider();
}

SpanPtr SpanFromContext(const base::Context& ctx) {
  // A stored null span counts as none.
  if (const SpanPtr* s = ctx.Value(kSpanKey); s && *s) return *s;
  static const SpanPtr kEmpty = NonRecordingSpan({});
  return kEmpty;
}

SpanContext SpanContextFromContext(const base::Context& ctx) {
  if (const SpanPtr* s = ctx.Value(kSpanKey); s && *s) return (*s)->GetSpanContext();
  return {};
}

base::Context ContextWithSpan(const base::Context& ctx, SpanPtr span) {
  return base::WithValue(ctx, kSpanKey, std::move(span));
}

base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc) {
  // Set here as well, so that callers other than Extract needn't mark the context themselves.
  sc.remote = true;
  return ContextWithSpan(ctx, NonRecordingSpan(std::move(sc)));
}

PropagatorPtr NoopPropagator() {
  static PropagatorPtr p = std::make_shared<NoopProp>();
  return p;
}

PropagatorPtr TraceContextPropagator() {
  static PropagatorPtr p = std::make_shared<TraceContextProp>();
  return p;
}

PropagatorPtr GetTextMapPropagator() {
  std::lock_guard lock(g_mu);
  return GlobalPropagator();
}

void SetTextMapPropagator(PropagatorPtr propagator) {
  std::lock_guard lock(g_mu);
  GlobalPropagator() = propagator ? std::move(propagator) : NoopPropagator();
}

void SetErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(g_mu);
  // An empty handler brings back the output to standard error.
  GlobalErrorHandler() = std::move(handler);
}

void ReportError(const base::Error& err) {
  if (!err) return;
  ErrorHandler h;
  {
    std::lock_guard lock(g_mu);
    // Copied so that it runs without the lock; a handler that itself calls ReportError or
    // SetErrorHandler would otherwise deadlock.
    h = GlobalErrorHandler();
  }
  if (h) {
    h(err);
    return;
  }
  std::fprintf(stderr, "trace: %s\n", err.Message().c_str());
}

}  // namespace klev::trace
