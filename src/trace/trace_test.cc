/*
 * Tests spans, trace context headers, resources from the environment and batched export. The span
 * tests put a provider over an in-memory recorder, end their spans and read them back as plain
 * data. The batch tests skip the provider and feed dummy spans straight to a processor, whose fake
 * exporter notes the size of each batch or hangs on request. Export runs on the processor's own
 * thread, so they poll with a bound, flush or shut down before they compare. Tests that set
 * environment variables unset them before the first check.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <thread>

#include "trace/metric.h"
#include "trace/sdk.h"
#include "trace/trace.h"

namespace klev::trace {
namespace {

using namespace std::chrono_literals;

class MapCarrier final : public TextMapCarrier {
 public:
  std::string Get(std::string_view key) const override {
    auto it = m.find(std::string(key));
    // A missing key reads the same as a key with an empty value.
    return it == m.end() ? "" : it->second;
  }
  void Set(std::string_view key, std::string_view value) override {
    m[std::string(key)] = std::string(value);
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> k;
    for (auto& [key, v] : m) k.push_back(key);
    return k;
  }
  // Open to the tests, which read injected headers here and plant malformed ones.
  std::map<std::string, std::string> m;
};

// The caller keeps its own reference to the recorder, to read the spans back after they end.
std::shared_ptr<SdkTracerProvider> NewProvider(std::shared_ptr<SpanRecorder> rec) {
  return std::make_shared<SdkTracerProvider>(Resource{{String("service.name", "t")}},
                                             std::vector<std::shared_ptr<SpanProcessor>>{rec});
}

TEST(Trace, NoopTracerKeepsParentContext) {
  auto tracer = NoopTracerProvider()->GetTracer("x");
  SpanContext sc{.trace_id = {1}, .span_id = {2}, .flags = 1};
  auto parent = ContextWithRemoteSpanContext(base::Background(), sc);
  auto [ctx, span] = tracer->Start(parent, "s");
  EXPECT_FALSE(span->IsRecording());
  // The no-op span carries the parent's ids instead of new ones, so a process without tracing
  // still passes its caller's trace on.
  EXPECT_EQ(span->GetSpanContext().trace_id, sc.trace_id);
  EXPECT_EQ(SpanContextFromContext(ctx).span_id, sc.span_id);
  EXPECT_FALSE(SpanContextFromContext(base::Background()).IsValid());
}

TEST(Trace, ChildSpansShareTraceAndNameTheirParent) {
  auto rec = std::make_shared<SpanRecorder>();
  auto provider = NewProvider(rec);
  auto tracer = provider->GetTracer("scope", {.version = "5.0.0"});
  auto [ctx, root] = tracer->Start(base::Background(), "root", {.kind = SpanKind::Server});
  // Parentage travels in the context: ctx came from starting root, so child hangs under root.
  auto [cctx, child] =
      tracer->Start(ctx, "child", {.attributes = {String("a", "1"), {}, Int("b", 2)}});
  // Without new_root this span would be a child of child, whose context it gets. The link is then
  // its only tie to root.
  auto [rctx, other] =
      tracer->Start(cctx, "other", {.links = {{root->GetSpanContext(), {}}}, .new_root = true});
  child->SetStatus(StatusCode::Error, "boom");
  child->AddEvent("e", {Bool("x", true)});
  child->End();
  child->End();  // a second end is ignored
  other->End();
  root->SetStatus(StatusCode::Ok);
  root->SetStatus(StatusCode::Error, "late");  // Ok stays
  root->End();

  // Spans are recorded as they end, not as they start: child, other, root. The indexes below
  // depend on that order.
  auto spans = rec->Ended();
  ASSERT_EQ(spans.size(), 3u);
  const SpanData& c = spans[0];
  const SpanData& o = spans[1];
  const SpanData& r = spans[2];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.context.trace_id, r.context.trace_id);
  EXPECT_EQ(c.parent_span_id, r.context.span_id);
  EXPECT_FALSE(r.HasParent());
  EXPECT_EQ(r.kind, SpanKind::Server);
  EXPECT_EQ(r.status.code, StatusCode::Ok);
  EXPECT_EQ(c.status.code, StatusCode::Error);
  EXPECT_EQ(c.status.description, "boom");
  ASSERT_EQ(c.attributes.size(), 2u);  // the empty one is dropped
  EXPECT_EQ(c.attributes[1], Int("b", 2));
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "e");
  EXPECT_EQ(c.scope.name, "scope");
  EXPECT_EQ(c.scope.version, "5.0.0");
  EXPECT_FALSE(o.HasParent());
  EXPECT_NE(o.context.trace_id, r.context.trace_id);
  ASSERT_EQ(o.links.size(), 1u);
  EXPECT_EQ(o.links[0].context.span_id, r.context.span_id);
  EXPECT_EQ(r.resource->attributes[0], String("service.name", "t"));
}

TEST(Trace, SpansAfterShutdownRecordNothing) {
  auto rec = std::make_shared<SpanRecorder>();
  auto provider = NewProvider(rec);
  // An error tests true when set, so false here means the shutdown succeeded.
  ASSERT_FALSE(provider->Shutdown(base::Background()));
  auto [ctx, span] = provider->GetTracer("x")->Start(base::Background(), "late");
  EXPECT_FALSE(span->IsRecording());
  span->End();
  EXPECT_TRUE(rec->Ended().empty());
}

TEST(Trace, AttributeLimitCountsDropped) {
  auto rec = std::make_shared<SpanRecorder>();
  auto provider = NewProvider(rec);
  auto [ctx, span] = provider->GetTracer("x")->Start(base::Background(), "s");
  // The keys k0 to k129 are all distinct, two more than the limit leaves room for.
  for (int i = 0; i < 130; i++) span->SetAttribute(Int("k" + std::to_string(i), i));
  span->SetAttribute(Int("k0", 99));  // replacing an existing key is always allowed
  span->End();
  auto d = rec->Ended().at(0);
  EXPECT_EQ(d.attributes.size(), kMaxAttributes);
  // 130 keys less the 2 dropped leaves 128 kept. Setting k0 again changes neither number.
  EXPECT_EQ(d.dropped_attributes, 2u);
  EXPECT_EQ(*d.Attr("k0"), Int("k0", 99));
}

TEST(Trace, TraceContextRoundTrip) {
  auto prop = TraceContextPropagator();
  SpanContext sc{
      .trace_id = NewTraceID(), .span_id = NewSpanID(), .flags = 1, .trace_state = "a=b"};
  MapCarrier carrier;
  prop->Inject(ContextWithRemoteSpanContext(base::Background(), sc), carrier);
  // The fields are version 00, the trace id, the span id and the flags, where 1 is written as two
  // hex digits.
  EXPECT_EQ(carrier.m["traceparent"], "00-" + sc.TraceIDString() + "-" + sc.SpanIDString() + "-01");
  auto got = SpanContextFromContext(prop->Extract(base::Background(), carrier));
  EXPECT_EQ(got.trace_id, sc.trace_id);
  EXPECT_EQ(got.span_id, sc.span_id);
  EXPECT_EQ(got.trace_state, "a=b");
  // The context built above never set this flag itself.
  EXPECT_TRUE(got.remote);

  // In order: no header, an all-zero trace id, upper-case hex, the forbidden version ff, and a
  // fifth field that version 00 does not allow. Each of the last four breaks a single rule, so a
  // failure points at the check concerned.
  for (std::string bad : std::vector<std::string>{
           "", "00-" + std::string(32, '0') + "-" + std::string(16, '1') + "-01",
           "00-" + std::string(32, 'A') + "-" + std::string(16, '1') + "-01",
           "ff-" + std::string(32, '1') + "-" + std::string(16, '1') + "-01",
           "00-" + std::string(32, '1') + "-" + std::string(16, '1') + "-01-x"}) {
    MapCarrier c;
    c.m["traceparent"] = bad;
    EXPECT_FALSE(SpanContextFromContext(prop->Extract(base::Background(), c)).IsValid()) << bad;
  }
}

TEST(Trace, ResourceFromEnvironmentMergesUnderneath) {
  // The entry without an equals sign must be skipped without losing the others, and %20 must
  // decode to a space. The service name here loses to the variable set next.
  setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=env,deployment.environment=a%20b,broken", 1);
  setenv("OTEL_SERVICE_NAME", "svc", 1);
  Resource env = ResourceFromEnvironment();
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  unsetenv("OTEL_SERVICE_NAME");
  EXPECT_EQ(*Find(env.attributes, "service.name"), String("service.name", "svc"));
  EXPECT_EQ(*Find(env.attributes, "deployment.environment"),
            String("deployment.environment", "a b"));
  // On a shared key the second argument wins, so "agent" replaces "svc"; keys found only in the
  // first survive.
  Resource merged = MergeResources(env, Resource{{String("service.name", "agent")}});
  EXPECT_EQ(*Find(merged.attributes, "service.name"), String("service.name", "agent"));
  EXPECT_NE(Find(merged.attributes, "deployment.environment"), nullptr);
}

class FakeExporter final : public SpanExporter {
 public:
  // A hanging export ends only when its context does, and returns that context's error. It waits
  // before taking the lock, so Batches() stays usable meanwhile.
  base::Error Export(const base::Context& ctx, const std::vector<SpanData>& spans) override {
    if (hang) {
      ctx.Done().Wait();
      return ctx.Err();
    }
    std::lock_guard lock(mu);
    batches.push_back(spans.size());
    return {};
  }
  base::Error Shutdown(const base::Context&) override {
    shutdowns++;
    return {};
  }
  // Returns a copy made under the lock, because the worker may add a batch while a test compares.
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
  std::mutex mu;
  std::vector<size_t> batches;
  std::atomic<int> shutdowns{0};
  // Neither atomic nor locked: set it before the processor is built, since its worker reads it.
  bool hang = false;
};

SpanData Dummy() {
  SpanData d;
  d.name = "d";
  return d;
}

TEST(Batch, ExportsFullBatchesAndFlushesTheRestAtShutdown) {
  auto exp = std::make_shared<FakeExporter>();
  // With an hour's delay the timer plays no part. Ten spans make two batches of 4 by size alone,
  // and the last 2 wait for the shutdown.
  BatchSpanProcessor p(exp,
                       {.max_queue_size = 100, .max_export_batch_size = 4, .schedule_delay = 1h});
  for (int i = 0; i < 10; i++) p.OnEnd(Dummy());
  // Waits at most about a second (100 times 10ms) and stops as soon as both batches are in.
  for (int i = 0; i < 100 && exp->Batches().size() < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exp->Batches(), (std::vector<size_t>{4, 4}));
  ASSERT_FALSE(p.Shutdown(base::Background()));
  EXPECT_EQ(exp->Batches(), (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(exp->shutdowns, 1);
  EXPECT_FALSE(p.Shutdown(base::Background()));  // once only
  EXPECT_EQ(exp->shutdowns, 1);
  p.OnEnd(Dummy());  // dropped after the stop
}

TEST(Batch, ScheduleDelayAndForceFlush) {
  auto exp = std::make_shared<FakeExporter>();
  // One span never fills a batch of 50, so only the 50ms timer can send it.
  BatchSpanProcessor p(
      exp, {.max_queue_size = 100, .max_export_batch_size = 50, .schedule_delay = 50ms});
  p.OnEnd(Dummy());
  for (int i = 0; i < 100 && exp->Batches().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exp->Batches(), (std::vector<size_t>{1}));
  // Shares the exporter with p, which is still running but has nothing queued, so the next batch
  // can only be q's.
  BatchSpanProcessor q(exp,
                       {.max_queue_size = 100, .max_export_batch_size = 50, .schedule_delay = 1h});
  q.OnEnd(Dummy());
  q.OnEnd(Dummy());
  // No polling follows: the flush must not return before the export is done.
  ASSERT_FALSE(q.ForceFlush(base::Background()));
  EXPECT_EQ(exp->Batches(), (std::vector<size_t>{1, 2}));
}

TEST(Batch, FullQueueDropsSpans) {
  auto exp = std::make_shared<FakeExporter>();
  exp->hang = true;
  BatchSpanProcessor p(exp,
                       {.max_queue_size = 3, .max_export_batch_size = 3, .schedule_delay = 1h});
  for (int i = 0; i < 3; i++) p.OnEnd(Dummy());  // the worker takes these and hangs
  // Gives the worker time to empty the queue. Were the first three still in it, all five spans
  // below would be dropped instead of two.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 5; i++) p.OnEnd(Dummy());
  // The queue holds 3 of the 5 while the worker hangs, which leaves 2 dropped.
  EXPECT_EQ(p.Dropped(), 2u);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  // The export cannot finish by itself, so the shutdown must give up at its deadline and report an
  // error.
  EXPECT_TRUE(p.Shutdown(ctx));
}

TEST(Batch, ShutdownIsBoundedByItsContextWhenExportHangs) {
  auto exp = std::make_shared<FakeExporter>();
  exp->hang = true;
  // Both times are an hour, so neither the timer nor the export's own timeout can end the test
  // early; only the shutdown's context can.
  BatchSpanProcessor p(exp, {.schedule_delay = 1h, .export_timeout = 1h});
  p.OnEnd(Dummy());
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  base::Error err = p.Shutdown(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  // Loose enough for a slow machine, yet far below the hour that an unbounded shutdown would take.
  EXPECT_LT(took, 10s);
}

TEST(Batch, OptionsFromEnvironment) {
  setenv("OTEL_BSP_MAX_QUEUE_SIZE", "10", 1);
  // Not a number, so the default delay of 5000ms must apply.
  setenv("OTEL_BSP_SCHEDULE_DELAY", "nope", 1);
  auto o = BatchOptionsFromEnvironment();
  unsetenv("OTEL_BSP_MAX_QUEUE_SIZE");
  unsetenv("OTEL_BSP_SCHEDULE_DELAY");
  EXPECT_EQ(o.max_queue_size, 10u);
  // The default batch of 512 is cut to the queue's 10.
  EXPECT_EQ(o.max_export_batch_size, 10u);  // never above the queue
  EXPECT_EQ(o.schedule_delay, 5000ms);
  // Reads the defaults, which holds only if the surrounding environment sets none of these
  // variables.
  auto d = BatchOptionsFromEnvironment();
  EXPECT_EQ(d.max_queue_size, 2048u);
  EXPECT_EQ(d.max_export_batch_size, 512u);
  EXPECT_EQ(d.export_timeout, 30000ms);
}

TEST(Trace, IdsAreRandomAndNonZero) {
  auto a = NewTraceID(), b = NewTraceID();
  EXPECT_NE(a, b);
  // An all-zero id is invalid in trace context, so a generator must not return one.
  EXPECT_NE(a, TraceID{});
  EXPECT_NE(NewSpanID(), SpanID{});
}

}  // namespace
}  // namespace klev::trace
