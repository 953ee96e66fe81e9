// The tracing interface of the process: span contexts, spans with
// attributes, events, links and status, tracers and their providers, the
// process-wide registry of provider and propagator, and the span that a
// context carries.
//
//   auto tracer = trace::GetTracerProvider()->GetTracer("vistrolix/netware", {"5.0.0"});
//   auto [ctx, span] = tracer->Start(parent, "bind", {.kind = trace::SpanKind::Server});
//   span->SetAttributes({trace::String("network.transport", "tcp")});
//   span->End();
//
// Without an installed provider every tracer is a no-op one: its spans
// record nothing and carry the parent's span context.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace klev::trace {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

inline constexpr uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;
  std::string trace_state;
  bool remote = false;

  bool IsValid() const;
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
  // Lower-case hexadecimal forms; all zeros for an invalid context.
  std::string TraceIDString() const;
  std::string SpanIDString() const;
  friend bool operator==(const SpanContext& a, const SpanContext& b) {
    return a.trace_id == b.trace_id && a.span_id == b.span_id && a.flags == b.flags &&
           a.trace_state == b.trace_state && a.remote == b.remote;
  }
};

// An attribute value: text, 64-bit integer, truth value or float; the
// monostate marks the empty attribute that stands for a missing value.
using AttrValue = std::variant<std::monostate, std::string, int64_t, bool, double>;

struct Attribute {
  std::string key;
  AttrValue value;

  bool IsEmpty() const { return key.empty() || value.index() == 0; }
  friend bool operator==(const Attribute& a, const Attribute& b) {
    return a.key == b.key && a.value == b.value;
  }
  // "key=value" for test output and diagnostics.
  std::string String() const;
};

inline Attribute String(std::string key, std::string value) {
  return {std::move(key), AttrValue(std::move(value))};
}
inline Attribute Int64(std::string key, int64_t v) { return {std::move(key), AttrValue(v)}; }
inline Attribute Int(std::string key, int64_t v) { return {std::move(key), AttrValue(v)}; }
inline Attribute Bool(std::string key, bool v) { return {std::move(key), AttrValue(v)}; }
inline Attribute Float64(std::string key, double v) { return {std::move(key), AttrValue(v)}; }

// Removes every attribute whose key is empty or whose value has no type,
// keeping the order of the rest.
std::vector<Attribute> Sanitize(std::vector<Attribute> attrs);

// The attribute under key, or null.
const Attribute* Find(const std::vector<Attribute>& attrs, std::string_view key);

enum class SpanKind : int {
  Unspecified = 0,
  Internal = 1,
  Server = 2,
  Client = 3,
  Producer = 4,
  Consumer = 5
};

// Status codes of a span, numbered as the tracing interface numbers them.
enum class StatusCode : int { Unset = 0, Error = 1, Ok = 2 };

struct Status {
  StatusCode code = StatusCode::Unset;
  std::string description;
};

struct Link {
  SpanContext context;
  std::vector<Attribute> attributes;
};

struct Event {
  std::string name;
  base::Time time;
  std::vector<Attribute> attributes;
};

// How a span starts. A span without start time starts now; without
// new_root it is a child of the span in the context it is started with.
struct StartOptions {
  std::optional<base::Time> start_time;
  SpanKind kind = SpanKind::Internal;
  std::vector<Attribute> attributes;
  std::vector<Link> links;
  bool new_root = false;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual SpanContext GetSpanContext() const = 0;
  virtual bool IsRecording() const = 0;
  // Setting Error or Unset keeps the description only for Error; Ok wins
  // over everything and cannot be replaced.
  virtual void SetStatus(StatusCode code, std::string description = {}) = 0;
  virtual void SetAttributes(std::vector<Attribute> attrs) = 0;
  void SetAttribute(Attribute attr) { SetAttributes({std::move(attr)}); }
  virtual void AddEvent(std::string name, std::vector<Attribute> attrs = {},
                        std::optional<base::Time> time = std::nullopt) = 0;
  virtual void SetName(std::string name) = 0;
  // Only the first call ends the span.
  virtual void End(std::optional<base::Time> end_time = std::nullopt) = 0;
};

using SpanPtr = std::shared_ptr<Span>;

struct TracerOptions {
  std::string version;
  std::string schema_url;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span; the returned context carries it.
  virtual std::pair<base::Context, SpanPtr> Start(const base::Context& parent, std::string name,
                                                  StartOptions options = {}) = 0;
};

using TracerPtr = std::shared_ptr<Tracer>;

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual TracerPtr GetTracer(std::string_view name, const TracerOptions& options = {}) = 0;
};

using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// A provider whose tracers record nothing.
TracerProviderPtr NoopTracerProvider();
// A span that records nothing and carries the given context.
SpanPtr NonRecordingSpan(SpanContext sc);

// The process-wide provider; the no-op one until one is installed.
TracerProviderPtr GetTracerProvider();
void SetTracerProvider(TracerProviderPtr provider);

// The span a context carries (a non-recording span with an invalid context
// when it carries none).
SpanPtr SpanFromContext(const base::Context& ctx);
SpanContext SpanContextFromContext(const base::Context& ctx);
base::Context ContextWithSpan(const base::Context& ctx, SpanPtr span);
// A context whose span is a non-recording one for a span context received
// from a peer.
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc);

// Reads and writes the trace context of requests (metadata, headers).
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const base::Context& ctx, TextMapCarrier& carrier) const = 0;
  virtual base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const = 0;
};

using PropagatorPtr = std::shared_ptr<const TextMapPropagator>;

// Injects nothing and extracts nothing: the process-wide default.
PropagatorPtr NoopPropagator();
// The "traceparent" and "tracestate" headers of W3C trace context.
PropagatorPtr TraceContextPropagator();

PropagatorPtr GetTextMapPropagator();
void SetTextMapPropagator(PropagatorPtr propagator);

// Where the tracing machinery reports its own failures (export errors);
// standard error by default.
using ErrorHandler = std::function<void(const base::Error&)>;
void SetErrorHandler(ErrorHandler handler);
void ReportError(const base::Error& err);

}  // namespace klev::trace
