/*
 * Turns started spans into SpanData records and carries them, once ended, to processors and from
 * there to an exporter. A tracer's Start builds the record from the parent context and the
 * options; the span changes it under its own mutex until End moves it out and gives each processor
 * a copy. The batch processor queues those copies, and one worker thread takes them off and calls
 * the exporter with the queue's mutex released. On shutdown the provider first stops recording new
 * spans, then its processors drain, and the exporter is closed last.
 */
#include "trace/sdk.h"

#include <cstdlib>
#include <random>

#include "base/format.h"
#include "base/percent.h"

namespace klev::trace {
namespace {

std::mutex g_rand_mu;
// Seeded from the random device on the first call. Callers must hold g_rand_mu while they use the
// reference, because each draw changes the shared state.
std::mt19937_64& Generator() {
  static std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

template <size_t N>
std::array<uint8_t, N> RandomID() {
  std::array<uint8_t, N> id{};
  std::lock_guard lock(g_rand_mu);
  bool zero = true;
  // An all-zero id stands for "none" (IsValid and HasParent test for it), so such a result is
  // drawn again. A 16-byte id takes two 64-bit draws, an 8-byte id one.
  while (zero) {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = Generator()();
      for (size_t j = 0; j < 8 && i + j < N; j++) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
    for (uint8_t b : id) zero = zero && b == 0;
  }
  return id;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps keys unique: a known key gets its new value in its old position, a new key goes to the
// end.
void PutAttr(std::vector<Attribute>& attrs, Attribute a) {
  for (auto& have : attrs) {
    if (have.key == a.key) {
      have = std::move(a);
      return;
    }
  }
  attrs.push_back(std::move(a));
}

// A span that records; it hands its data to the provider's processors at
// its end. The provider outlives every span through the shared pointer.
class SdkSpan final : public Span {
 public:
  SdkSpan(std::shared_ptr<SdkTracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}

  SpanContext GetSpanContext() const override { return data_.context; }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }

  void SetStatus(StatusCode code, std::string description) override {
    std::lock_guard lock(mu_);
    // Ok is final, while an Error can still be replaced: Error "a", then Error "b", then Ok ends
    // as Ok with no description.
    if (ended_ || data_.status.code == StatusCode::Ok) return;
    if (code == StatusCode::Unset) return;
    data_.status.code = code;
    data_.status.description = code == StatusCode::Error ? std::move(description) : std::string();
  }

  void SetAttributes(std::vector<Attribute> attrs) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    AddAttrsLocked(std::move(attrs));
  }

  void AddEvent(std::string name, std::vector<Attribute> attrs,
                std::optional<base::Time> time) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    if (data_.events.size() >= kMaxEvents) {
      data_.dropped_events++;
      return;
    }
    data_.events.push_back({std::move(name), time.value_or(std::chrono::system_clock::now()),
                            Sanitize(std::move(attrs))});
  }

  void SetName(std::string name) override {
    std::lock_guard lock(mu_);
    if (!ended_) data_.name = std::move(name);
  }

  // The flag and the move happen under one lock, so of several concurrent calls just one delivers
  // the span. Setters must test ended_ first, since data_ has been moved from afterwards.
  void End(std::optional<base::Time> end_time) override {
    SpanData done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end_time = end_time.value_or(std::chrono::system_clock::now());
      done = std::move(data_);
    }
    // Runs without mu_, so a slow processor doesn't block other calls on this span. OnEnd takes
    // its argument by value, so each processor owns its copy.
    for (const auto& p : provider_->processors()) p->OnEnd(done);
  }

  // Expects mu_ to be held, or a span that no other thread can see yet, as in SdkTracer::Start.
  void AddAttrsLocked(std::vector<Attribute> attrs) {
    for (auto& a : attrs) {
      if (a.IsEmpty()) continue;
      // The limit applies to new keys only: with 128 attributes present, a known key is still
      // updated, while a new one is counted as dropped. Empty attributes are skipped without being
      // counted.
      bool have = Find(data_.attributes, a.key) != nullptr;
      if (!have && data_.attributes.size() >= kMaxAttributes) {
        data_.dropped_attributes++;
        continue;
      }
      PutAttr(data_.attributes, std::move(a));
    }
  }

 private:
  std::shared_ptr<SdkTracerProvider> provider_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider> provider, Scope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  std::pair<base::Context, SpanPtr> Start(const base::Context& parent, std::string name,
                                          StartOptions options) override {
    // After shutdown the caller still gets a usable span that passes on the parent's ids, so the
    // trace stays connected downstream.
    if (provider_->IsShutdown()) {
      auto span =
          NonRecordingSpan(options.new_root ? SpanContext{} : SpanContextFromContext(parent));
      return {ContextWithSpan(parent, span), span};
    }
    SpanData d;
    d.name = std::move(name);
    d.kind = options.kind;
    d.start_time = options.start_time.value_or(std::chrono::system_clock::now());
    d.scope = scope_;
    d.resource = provider_->resource();
    SpanContext psc = options.new_root ? SpanContext{} : SpanContextFromContext(parent);
    // A child takes over the trace id and trace state and records the parent's span id. Without a
    // valid parent, a new trace begins and parent_span_id stays all zeros, which HasParent reads
    // as a root.
    if (psc.IsValid()) {
      d.context.trace_id = psc.trace_id;
      d.context.trace_state = psc.trace_state;
      d.parent_span_id = psc.span_id;
    } else {
      d.context.trace_id = NewTraceID();
    }
    d.context.span_id = NewSpanID();
    d.context.flags = kFlagSampled;
    for (auto& l : options.links) {
      // Links without a valid context are left out uncounted; of 130 valid ones, 128 are kept and
      // dropped_links becomes 2.
      if (!l.context.IsValid()) continue;
      if (d.links.size() >= kMaxLinks) {
        d.dropped_links++;
        continue;
      }
      l.attributes = Sanitize(std::move(l.attributes));
      d.links.push_back(std::move(l));
    }
    auto span = std::make_shared<SdkSpan>(provider_, std::move(d));
    // Added through the span rather than copied into d, so that initial attributes obey the same
    // limit and key rules as later ones.
    span->AddAttrsLocked(std::move(options.attributes));
    return {ContextWithSpan(parent, span), span};
  }

 private:
  std::shared_ptr<SdkTracerProvider> provider_;
  Scope scope_;
};

// The whole value must be a positive decimal number: "512" is taken, while "512ms", "0" and "-5"
// give the fallback.
size_t EnvSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0) return fallback;
  return static_cast<size_t>(n);
}

}  // namespace

TraceID NewTraceID() { return RandomID<16>(); }
SpanID NewSpanID() { return RandomID<8>(); }

bool SpanData::HasParent() const {
  for (uint8_t b : parent_span_id)
    if (b) return true;
  return false;
}

Resource ResourceFromEnvironment() {
  Resource r;
  if (const char* v = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); v && *v) {
    std::string_view s(v);
    while (!s.empty()) {
      size_t comma = s.find(',');
      // Splitting comes before percent-decoding, so an encoded comma (%2C) stays inside its value.
      // Only the first '=' separates, so "k=a=b" gives k the value "a=b".
      std::string_view item = s.substr(0, comma);
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;  // malformed pairs are skipped
      std::string key(TrimSpace(item.substr(0, eq)));
      if (key.empty()) continue;
      PutAttr(r.attributes, String(key, base::PercentDecodeLoose(TrimSpace(item.substr(eq + 1)))));
    }
  }
  // Put in last, so it replaces a service.name from the list above.
  if (const char* v = std::getenv("OTEL_SERVICE_NAME"); v && *v)
    PutAttr(r.attributes, String("service.name", v));
  return r;
}

Resource MergeResources(const Resource& base, const Resource& override) {
  Resource r = base;
  for (const auto& a : override.attributes) PutAttr(r.attributes, a);
  // An empty schema URL in override leaves base's in place.
  if (!override.schema_url.empty()) r.schema_url = override.schema_url;
  return r;
}

BatchOptions BatchOptionsFromEnvironment() {
  BatchOptions o;
  o.max_queue_size = EnvSize("OTEL_BSP_MAX_QUEUE_SIZE", o.max_queue_size);
  o.max_export_batch_size = EnvSize("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", o.max_export_batch_size);
  o.schedule_delay = std::chrono::milliseconds(
      EnvSize("OTEL_BSP_SCHEDULE_DELAY", static_cast<size_t>(o.schedule_delay.count())));
  o.export_timeout = std::chrono::milliseconds(
      EnvSize("OTEL_BSP_EXPORT_TIMEOUT", static_cast<size_t>(o.export_timeout.count())));
  // A queue smaller than a batch could never fill one, and only the timer or a flush would start
  // an export. With a queue size of 100 and the default batch of 512, the batch becomes 100.
  if (o.max_export_batch_size > o.max_queue_size) o.max_export_batch_size = o.max_queue_size;
  return o;
}

// ---- BatchSpanProcessor

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  // Must be set before the thread starts, because Run passes export_ctx_ to the exports.
  std::tie(export_ctx_, cancel_exports_) = base::WithCancel(base::Background());
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Unlike Shutdown, this cancels before the worker drains, so the remaining batches are exported
  // with an already cancelled context. After a Shutdown the thread is joined already and the join
  // is skipped.
  cancel_exports_();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= options_.max_queue_size) {
      dropped_++;
      return;
    }
    queue_.push_back(std::move(span));
    // Below a full batch the worker is left asleep; its timer picks the span up.
    if (queue_.size() < options_.max_export_batch_size) return;
  }
  cv_.notify_all();
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Must be called without mu_, as an export may last until its timeout. Its context ends at the
// timeout or when cancel_exports_ is called. A failed batch is reported and not queued again.
void BatchSpanProcessor::ExportBatch(std::vector<SpanData> batch) {
  if (batch.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(export_ctx_, options_.export_timeout);
  base::Error err = exporter_->Export(ctx, batch);
  cancel();
  if (err) ReportError(base::Errorf("failed exporting %d spans: %w", batch.size(), err));
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + options_.schedule_delay;
  while (true) {
    cv_.wait_until(lock, next, [&] {
      return stopping_ || flush_requested_ != flush_done_ ||
             queue_.size() >= options_.max_export_batch_size;
    });
    // Checked apart from the wait, which may also have ended through its predicate.
    bool timer = std::chrono::steady_clock::now() >= next;
    bool flush = flush_requested_ != flush_done_;
    // Taken before the lock is released for exporting: a flush requested meanwhile gets a higher
    // number, stays pending and is served by the next round.
    uint64_t flush_target = flush_requested_;
    bool drain = stopping_ || flush;
    // Export full batches, and on a tick, a flush or at the stop all that is queued.
    while (!queue_.empty() && (drain || timer || queue_.size() >= options_.max_export_batch_size)) {
      std::vector<SpanData> batch;
      // With 1300 spans queued and batches of 512, a drain or tick exports 512, 512 and 276. A
      // wake-up for size alone exports the two full batches over two rounds and leaves 276 for the
      // timer.
      size_t n = std::min(queue_.size(), options_.max_export_batch_size);
      batch.reserve(n);
      for (size_t i = 0; i < n; i++) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      ExportBatch(std::move(batch));
      lock.lock();
      // Goes back to the top after one batch, so that a stop, flush or tick that came during the
      // export is noticed.
      if (!drain && !timer) break;
    }
    if (timer) next = std::chrono::steady_clock::now() + options_.schedule_delay;
    if (flush) {
      flush_done_ = flush_target;
      flushed_cv_.notify_all();
    }
    // If the stop came during a round that didn't drain, spans may remain; the next round exports
    // them before the thread ends.
    if (stopping_ && queue_.empty()) break;
  }
  stopped_ = true;
  flushed_cv_.notify_all();
}

base::Error BatchSpanProcessor::ForceFlush(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (stopped_) return {};
  // Each call takes its own number and waits until flush_done_ reaches it, so one drain can serve
  // several callers.
  uint64_t target = ++flush_requested_;
  cv_.notify_all();
  auto deadline = ctx.Deadline();
  while (flush_done_ < target && !stopped_) {
    if (ctx.IsDone()) return ctx.Err();
    // Waking now and then lets a cancelled context end the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    if (deadline && *deadline < until) until = *deadline;
    flushed_cv_.wait_until(lock, until);
  }
  return {};
}

base::Error BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    stopping_ = true;
  }
  cv_.notify_all();
  // When the caller's context ends first, a running export is cancelled so
  // that the worker stops in time.
  uint64_t sub = ctx.Done().Subscribe([this] { cancel_exports_(); });
  {
    std::unique_lock lock(mu_);
    flushed_cv_.wait(lock, [&] { return stopped_; });
  }
  ctx.Done().Unsubscribe(sub);
  if (worker_.joinable()) worker_.join();
  // Called after the join, so no export from the worker can still be running.
  base::Error err = exporter_->Shutdown(ctx);
  if (ctx.IsDone() && !err) return ctx.Err();
  return err;
}

// ---- SpanRecorder

void SpanRecorder::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  spans_.push_back(std::move(span));
}

std::vector<SpanData> SpanRecorder::Ended() const {
  std::lock_guard lock(mu_);
  return spans_;
}

std::vector<SpanData> SpanRecorder::Named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<SpanData> out;
  for (const auto& s : spans_)
    if (s.name == name) out.push_back(s);
  return out;
}

void SpanRecorder::Reset() {
  std::lock_guard lock(mu_);
  spans_.clear();
}

// ---- SdkTracerProvider

SdkTracerProvider::SdkTracerProvider(Resource resource,
                                     std::vector<std::shared_ptr<SpanProcessor>> processors)
    : resource_(std::make_shared<const Resource>(std::move(resource))),
      processors_(std::move(processors)) {}

TracerPtr SdkTracerProvider::GetTracer(std::string_view name, const TracerOptions& options) {
  // shared_from_this needs the provider to be owned by a shared_ptr. The tracer, and each
  // recording span it starts, then keeps the provider alive.
  return std::make_shared<SdkTracer>(shared_from_this(),
                                     Scope{std::string(name), options.version, options.schema_url});
}

bool SdkTracerProvider::IsShutdown() const { return shutdown_.load(); }

base::Error SdkTracerProvider::ForceFlush(const base::Context& ctx) {
  std::vector<base::Error> errs;
  // A failing processor doesn't keep the later ones from being flushed; the errors are joined.
  for (const auto& p : processors_) errs.push_back(p->ForceFlush(ctx));
  return base::Join(errs);
}

base::Error SdkTracerProvider::Shutdown(const base::Context& ctx) {
  std::lock_guard lock(shutdown_mu_);
  // The flag is set before the processors stop, so Start already returns non-recording spans while
  // they drain. A concurrent second call waits on the mutex, then returns without an error.
  if (shutdown_.exchange(true)) return {};
  std::vector<base::Error> errs;
  for (const auto& p : processors_) errs.push_back(p->Shutdown(ctx));
  return base::Join(errs);
}

}  // namespace klev::trace
