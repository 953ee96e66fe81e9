/*
 * Runs the ware end to end over a UNIX socket in a temporary directory and checks what each call
 * leaves behind: spans in a recorder, records in a captured log and sums in a fake meter. The
 * fixture serves a trace service whose handler picks its outcome from the first span's name, so a
 * test chooses a result through the string it gives to Call. The order is Start, Call, Stop; Stop
 * joins the serving thread, which makes the error from Serve readable. One further test runs the
 * server as a child process short of descriptors, and the payload tests at the end need no server.
 */
#include "vistrolix/grpcware/grpcware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <thread>
#include "base/sync.h"
#include "trace/metric.h"

#include "corvane/ipc.pb.h"
#include "internal/connserve/testing.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "trace/sdk.h"
#include "vistrolix/grpcware/payload.h"
#include "vistrolix/grpcware/testlog.h"
#include "vistrolix/logware/budget.h"

namespace klev::grpcware {
namespace {

using namespace std::chrono_literals;
namespace collectorpb = opentelemetry::proto::collector::trace::v1;
using testing::Capture;

// The full method as a suppressor receives it, with its leading slash; the span's name is the same
// text without the slash.
const char kExport[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
const char kSpanName[] = "opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Answers by the name of the first span in the request.
class TestService final : public collectorpb::TraceService::Service {
 public:
  // Each call overwrites seen_id, seen_span and cred without a lock, so a test that reads them
  // must make its calls one after another. A name that matches none of the cases answers OK.
  grpc::Status Export(grpc::ServerContext* sc, const collectorpb::ExportTraceServiceRequest* req,
                      collectorpb::ExportTraceServiceResponse*) override {
    std::string what;
    // Each index is read only after its size was checked, so a request without spans leaves the
    // name empty and ends in OK.
    if (req->resource_spans_size() && req->resource_spans(0).scope_spans_size() &&
        req->resource_spans(0).scope_spans(0).spans_size())
      what = req->resource_spans(0).scope_spans(0).spans(0).name();
    auto it = sc->client_metadata().find("x-request-id");
    // The id is read from the client metadata, as an ordinary handler would, which shows that an
    // id made by the ware is visible there too. The value is not null-terminated, hence its data
    // and size.
    seen_id =
        it == sc->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    base::Context ctx = CallContext(sc);
    seen_span = trace::SpanContextFromContext(ctx);
    cred = PeerCredOf(sc);
    // Goes to the call's closing record; the first test looks for it in "rpc finished".
    TagLogs(ctx, {slog::String("tagged", "yes")});
    // The two throws differ in kind: one is a std::exception with a message, the other a bare
    // character pointer that a catch of std::exception would miss.
    if (what == "panic") throw std::runtime_error("handler blew up");
    if (what == "panic-text") throw "text panic";
    if (what == "notfound") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing");
    if (what == "unavailable") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later");
    if (what == "internal") return grpc::Status(grpc::StatusCode::INTERNAL, "broken");
    if (what == "slow") {
      // Set before the sleep, so a waiting test has about 300 ms in which the call is surely still
      // running. That is well under kGracefulStopTimeout, so a graceful stop lets it finish.
      slow_started.Set();
      std::this_thread::sleep_for(300ms);
    }
    return grpc::Status::OK;
  }
  // Set once a "slow" call is inside the handler.
  base::Event slow_started;
  std::string seen_id;
  trace::SpanContext seen_span;
  std::optional<base::PeerCred> cred;
};

// Holds one server, its serving thread and one client stub. The thread uses ctx_, listener_,
// server_ and log_ through this object, so it must be joined before the members are destroyed;
// TearDown sees to that even when a test ends early.
class GrpcwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider and the propagator are process-wide, so TearDown takes them out again before
    // the next test.
    trace::SetTracerProvider(provider_);
    trace::SetTextMapPropagator(trace::TraceContextPropagator());
    // A writable array, because mkdtemp puts the directory's real name in place of the X's.
    char tmpl[] = "/tmp/klev-grpcware-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/s.sock";
  }
  void TearDown() override {
    // First, so that the serving thread has ended before the tracing globals and the socket's
    // directory go away.
    Stop();
    trace::SetTracerProvider(nullptr);
    trace::SetTextMapPropagator(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Builds the server, listens, and only then starts the serving thread and the client. As the
  // socket already listens, a first call that comes before Serve accepts waits in the socket's
  // queue.
  void Start(std::vector<Option> options) {
    options.insert(options.begin(), WithLogger(slog::Logger(log_)));
    grpc::ServerBuilder b;
    b.RegisterService(&svc_);
    server_ = Server::Build(b, options);
    ASSERT_TRUE(server_);
    auto ln = base::Listen(base::Background(), "unix", sock_);
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    listener_ = *ln;
    // Assigned before the thread starts, since the thread reads ctx_.
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    serve_ = std::thread([this] {
      // Written on the serving thread; a test may read serve_err_ only after joining it.
      serve_err_ = Serve(ctx_, listener_, *server_, {WithLogger(slog::Logger(log_))});
    });
    auto ch = grpc::CreateChannel("unix:" + sock_, grpc::InsecureChannelCredentials());
    stub_ = collectorpb::TraceService::NewStub(ch);
  }

  // May be called repeatedly: after a join, or when Start never got as far as the thread, serve_
  // is not joinable and nothing happens.
  void Stop() {
    if (serve_.joinable()) {
      cancel_();
      serve_.join();
    }
  }

  // Sends one request whose only span is named by the wanted outcome, with md as extra metadata.
  // The deadline turns a server that hangs into a failed call after 10 seconds.
  grpc::Status Call(const std::string& what, std::multimap<std::string, std::string> md = {}) {
    collectorpb::ExportTraceServiceRequest req;
    req.add_resource_spans()->add_scope_spans()->add_spans()->set_name(what);
    collectorpb::ExportTraceServiceResponse resp;
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    for (auto& [k, v] : md) cc.AddMetadata(k, v);
    return stub_->Export(&cc, req, &resp);
  }

  // Filtering by name leaves out the "Serve" span, which the same recorder receives.
  std::vector<trace::SpanData> CallSpans() { return rec_->Named(kSpanName); }

  // Declared before provider_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<trace::SpanRecorder> rec_ = std::make_shared<trace::SpanRecorder>();
  std::shared_ptr<trace::SdkTracerProvider> provider_ = std::make_shared<trace::SdkTracerProvider>(
      trace::Resource{}, std::vector<std::shared_ptr<trace::SpanProcessor>>{rec_});
  std::shared_ptr<Capture> log_ = std::make_shared<Capture>();
  std::unique_ptr<collectorpb::TraceService::Stub> stub_;
  // Declared before server_, so it is destroyed after it; gRPC keeps only a pointer to a
  // registered service.
  TestService svc_;
  std::unique_ptr<Server> server_;
  base::ListenerPtr listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread serve_;
  base::Error serve_err_;
  std::string dir_, sock_;
};

std::string Str(const trace::SpanData& s, std::string_view key) {
  const auto* a = s.Attr(key);
  if (!a) return "<none>";
  if (auto* v = std::get_if<std::string>(&a->value)) return *v;
  if (auto* v = std::get_if<int64_t>(&a->value)) return std::to_string(*v);
  return "?";
}

TEST_F(GrpcwareTest, ServedCallIsLoggedTracedAndCarriesARequestID) {
  Start({});
  grpc::Status st = Call("ok");
  ASSERT_TRUE(st.ok()) << st.error_message();
  Stop();
  auto spans = CallSpans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.kind, trace::SpanKind::Server);
  EXPECT_EQ(Str(s, "rpc.system"), "grpc");
  EXPECT_EQ(Str(s, "rpc.service"), "opentelemetry.proto.collector.trace.v1.TraceService");
  EXPECT_EQ(Str(s, "rpc.method"), "Export");
  EXPECT_EQ(Str(s, "network.transport"), "unix");
  EXPECT_EQ(Str(s, "network.local.address"), sock_);
  EXPECT_EQ(Str(s, "rpc.grpc.status_code"), "0");
  EXPECT_EQ(s.status.code, trace::StatusCode::Unset);  // never Ok
  EXPECT_FALSE(svc_.seen_id.empty());
  EXPECT_EQ(Str(s, "request.id"), svc_.seen_id);
  // The handler's context carries the very span that is recorded for the call, so spans a handler
  // starts from it become its children.
  EXPECT_EQ(svc_.seen_span.span_id, s.context.span_id);
  ASSERT_TRUE(svc_.cred);
  // Client and server share this process, so the peer's pid is our own.
  EXPECT_EQ(svc_.cred->pid, getpid());
  int received = 0, sent = 0;
  for (const auto& e : s.events) {
    if (e.name != "message") continue;
    auto type = std::get<std::string>(trace::Find(e.attributes, "message.type")->value);
    (type == "RECEIVED" ? received : sent)++;
  }
  // A unary call has one message each way, hence one event of each type.
  EXPECT_EQ(received, 1);
  EXPECT_EQ(sent, 1);

  auto started = log_->Named("rpc started ...");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, -4);
  EXPECT_EQ(started[0].Get("service"), "opentelemetry.proto.collector.trace.v1.TraceService");
  EXPECT_EQ(started[0].Get("method"), "Export");
  EXPECT_EQ(started[0].Get("network"), "unix");
  auto finished = log_->Named("rpc finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].level, 0);
  EXPECT_EQ(finished[0].Get("status"), "0");
  EXPECT_NE(finished[0].Get("read"), "0");
  EXPECT_EQ(finished[0].Get("tagged"), "yes");
  auto serving = log_->Named("serving ...");
  ASSERT_EQ(serving.size(), 1u);
  // A client id is kept.
}

TEST_F(GrpcwareTest, ClientRequestIDAndTraceParentAreUsed) {
  Start({});
  trace::SpanContext parent{trace::NewTraceID(), trace::NewSpanID(), 1};
  // A W3C traceparent: version 00, the trace id, the caller's span id, and flags 01 for sampled,
  // the same 1 as in parent.
  std::string tp = "00-" + parent.TraceIDString() + "-" + parent.SpanIDString() + "-01";
  ASSERT_TRUE(Call("ok", {{"x-request-id", "req-123"}, {"traceparent", tp}}).ok());
  Stop();
  auto s = CallSpans().at(0);
  EXPECT_EQ(svc_.seen_id, "req-123");
  EXPECT_EQ(Str(s, "request.id"), "req-123");
  EXPECT_EQ(s.context.trace_id, parent.trace_id);
  EXPECT_EQ(s.parent_span_id, parent.span_id);
}

// A caller that floods calls with a huge request id gets a fresh id on each
// call, one line about it, and call records within its budget, then a
// summary; the handler still sees the id the call is logged under.
TEST_F(GrpcwareTest, FloodedCallRecordsAreBoundedPerCaller) {
  Start({});
  const std::string huge(6000, 'x');
  const int calls = 100;
  for (int i = 0; i < calls; ++i) {
    ASSERT_TRUE(Call("ok", {{"x-request-id", huge}}).ok());
    // The handler gets 36 characters instead of the 6000 sent, so the replacement has reached the
    // metadata it reads.
    ASSERT_EQ(svc_.seen_id.size(), 36u);
  }
  EXPECT_EQ(Str(CallSpans().back(), "request.id"), svc_.seen_id);
  Stop();
  // Serve was given a reference to this server, so it can be destroyed only once Stop has joined
  // the serving thread.
  server_.reset();  // its budget writes the summary it owes
  auto replaced = log_->Named("replacing request ids that are too long or not printable");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].Get("length"), "6000");
  size_t written = log_->Named("rpc started ...").size() + log_->Named("rpc finished").size();
  EXPECT_EQ(written, size_t(logware::CallerBudget::kRecords));
  auto summary = log_->Named("caller records suppressed");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].Get("uid"), std::to_string(getuid()));
  // Each call owes two records, one at its start and one at its end: 100 calls make 200. What was
  // not written must appear in the summary's count, so no record is lost silently.
  EXPECT_EQ(summary[0].Get("suppressed"), std::to_string(2 * calls - written));
}

TEST_F(GrpcwareTest, TraceRootStartsANewTraceLinkedToTheClient) {
  Start({WithTraceRoot(true)});
  trace::SpanContext parent{trace::NewTraceID(), trace::NewSpanID(), 1};
  std::string tp = "00-" + parent.TraceIDString() + "-" + parent.SpanIDString() + "-01";
  ASSERT_TRUE(Call("ok", {{"traceparent", tp}}).ok());
  Stop();
  auto s = CallSpans().at(0);
  // The client's trace context is not lost: it is no longer the parent but becomes the span's one
  // link.
  EXPECT_FALSE(s.HasParent());
  EXPECT_NE(s.context.trace_id, parent.trace_id);
  ASSERT_EQ(s.links.size(), 1u);  // the invalid local one is dropped
  EXPECT_EQ(s.links[0].context.span_id, parent.span_id);
}

TEST_F(GrpcwareTest, StatusCodesSetTheSpanStatus) {
  Start({});
  EXPECT_EQ(Call("notfound").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Call("unavailable").error_code(), grpc::StatusCode::UNAVAILABLE);
  Stop();
  auto spans = CallSpans();
  ASSERT_EQ(spans.size(), 2u);
  // The calls ran one after another, so the spans are in call order. NOT_FOUND is kept as code 5
  // but leaves the span's status unset, while UNAVAILABLE makes it an error with the handler's
  // message.
  EXPECT_EQ(spans[0].status.code, trace::StatusCode::Unset);
  EXPECT_EQ(Str(spans[0], "rpc.grpc.status_code"), "5");
  EXPECT_EQ(spans[1].status.code, trace::StatusCode::Error);
  EXPECT_EQ(spans[1].status.description, "try later");
}

TEST_F(GrpcwareTest, PanicBecomesInternal) {
  auto quiet = [](const base::Context&, std::string_view) { return int(SuppressLogs); };
  Start({WithSuppressor(quiet)});
  grpc::Status st = Call("panic");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The client sees only this fixed text; the exception's own message goes to the log and the
  // span.
  EXPECT_EQ(st.error_message(), "Internal");
  // The thrown value is no std::exception, yet its text must still reach the log record.
  st = Call("panic-text");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  Stop();
  auto panics = log_->Named("rpc triggered a panic");
  ASSERT_EQ(panics.size(), 2u);  // suppression does not hide these
  EXPECT_EQ(panics[0].level, 8);
  EXPECT_EQ(panics[0].Get("error"), "handler blew up");
  EXPECT_EQ(panics[1].Get("error"), "text panic");
  EXPECT_EQ(panics[0].Get("method"), "Export");
  EXPECT_NE(panics[0].Get("stacktrace"), "<none>");
  // The same suppressor does hide the ordinary closing record, which proves that it was in force.
  EXPECT_TRUE(log_->Named("rpc finished").empty());
  auto spans = CallSpans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status.code, trace::StatusCode::Error);
  EXPECT_EQ(Str(spans[0], "rpc.grpc.status_code"), "13");
  bool has_event = false;
  for (const auto& e : spans[0].events)
    if (e.name == "exception") {
      has_event = true;
      EXPECT_EQ(std::get<std::string>(trace::Find(e.attributes, "exception.message")->value),
                "handler blew up");
      EXPECT_EQ(std::get<std::string>(trace::Find(e.attributes, "exception.type")->value),
                "std::runtime_error");
    }
  EXPECT_TRUE(has_event);
}

TEST_F(GrpcwareTest, SuppressedLogsAndTheForceKeyOfAPrivilegedCaller) {
  auto quiet = [](const base::Context&, std::string_view m) {
    return m == kExport ? int(SuppressLogs) : 0;
  };
  // The second suppressor is an empty function; it has to be skipped, as calling it would throw
  // std::bad_function_call.
  Start({WithSuppressor(quiet), WithSuppressor(nullptr)});
  ASSERT_TRUE(Call("ok").ok());
  EXPECT_TRUE(log_->Named("rpc finished").empty());
  EXPECT_TRUE(log_->Named("rpc started ...").empty());
  // For uid 0 the key lifts the suppression and also turns payload records on, though no payload
  // option was given. For other callers it changes nothing, so the expectations below depend on
  // who runs the test.
  ASSERT_TRUE(Call("ok", {{"x-kestrilon-force-telemetry", "1"}}).ok());
  Stop();
  if (getuid() == 0) {
    EXPECT_EQ(log_->Named("rpc finished").size(), 1u);
    ASSERT_EQ(log_->Named("payload received").size(), 1u);
    EXPECT_EQ(log_->Named("payload sent").size(), 1u);
  } else {
    // Only a caller with uid 0 may ask for it.
    EXPECT_TRUE(log_->Named("rpc finished").empty());
  }
  EXPECT_EQ(CallSpans().size(), 2u);  // traces are not suppressed
}

TEST_F(GrpcwareTest, LastIncomingPayloadOnError) {
  Start({WithPayloadLoggingBehavior(LogLastIncomingPayloadOnError)});
  Call("internal");
  Call("notfound");
  Stop();
  auto fin = log_->Named("rpc finished");
  ASSERT_EQ(fin.size(), 2u);
  ASSERT_NE(fin[0].Find("request"), nullptr);
  // The request is found by its span name, which is also the word that chose the outcome. The
  // NOT_FOUND call has no such attribute, so not every failed status brings the payload along.
  EXPECT_THAT(fin[0].Get("request"), ::testing::HasSubstr("internal"));
  EXPECT_EQ(fin[1].Find("request"), nullptr);
  EXPECT_TRUE(log_->Named("payload received").empty());
  EXPECT_EQ(PayloadLoggingBehaviorString(LogLastIncomingPayloadOnError | LogOutgoingPayloads),
            "(incoming: OnError, outgoing: Always)");
  EXPECT_EQ(PayloadLoggingBehaviorString(LogIncomingPayloads),
            "(incoming: Always, outgoing: Never)");
}

TEST_F(GrpcwareTest, GracefulStopLetsRunningCallsFinish) {
  Start({});
  grpc::Status slow;
  std::thread t([&] { slow = Call("slow"); });
  // The stop must come while the call runs, however long the call takes to arrive.
  bool started = svc_.slow_started.WaitFor(30s);
  // Before the join, so the context is cancelled while the handler still sleeps; joining first
  // would only test an idle server.
  Stop();
  t.join();
  // Checked only after t is joined: leaving the test with a joinable thread would terminate the
  // process.
  ASSERT_TRUE(started);
  EXPECT_TRUE(slow.ok()) << slow.error_message();
  EXPECT_FALSE(serve_err_) << serve_err_.Message();
  auto entries = log_->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "stopped serving");
  EXPECT_EQ(entries.back().level, 4);
  EXPECT_EQ(log_->Named("parent context invalidated; shutting down ...").size(), 1u);
  auto serve = rec_->Named("Serve");
  ASSERT_EQ(serve.size(), 1u);
  // Unlike the span of a served call, which stays unset on success, the "Serve" span is marked Ok
  // after a graceful stop.
  EXPECT_EQ(serve[0].status.code, trace::StatusCode::Ok);
}

TEST_F(GrpcwareTest, ListenerClosedUnderServe) {
  Start({});
  listener_->Close();
  // Joined directly and not through Stop, which would cancel the context and give Serve a second
  // reason to end. TearDown's Stop then finds nothing to join.
  serve_.join();
  EXPECT_TRUE(base::Is(serve_err_, ErrClosedListener));
  EXPECT_TRUE(base::Is(serve_err_, base::ErrNetClosed));
  EXPECT_EQ(log_->Entries().back().level, 8);
  EXPECT_EQ(rec_->Named("Serve").at(0).status.code, trace::StatusCode::Error);
}

// A meter that sums what each instrument is given.
class SumMeter final : public trace::Meter, public trace::MeterProvider {
 public:
  // Counter and histogram in one, so Get can hand out a single type for either kind. sum adds up
  // the values and count the number of reports; both are atomic because calls may report from the
  // server's threads.
  struct Inst final : trace::Int64UpDownCounter, trace::Int64Histogram {
    std::atomic<int64_t> sum{0}, count{0};
    void Add(const base::Context&, int64_t d, const std::vector<trace::Attribute>&) override {
      sum += d, count++;
    }
    void Record(const base::Context&, int64_t v, const std::vector<trace::Attribute>&) override {
      sum += v, count++;
    }
  };
  base::Result<trace::Int64UpDownCounterPtr> NewInt64UpDownCounter(
      std::string_view name, const trace::InstrumentOptions&) override {
    return trace::Int64UpDownCounterPtr(Get(name));
  }
  base::Result<trace::Int64HistogramPtr> NewInt64Histogram(
      std::string_view name, const trace::InstrumentOptions& o) override {
    // The only option that is kept: the number of bucket boundaries asked for the duration
    // histogram.
    if (name == "rpc.server.duration") duration_buckets = o.boundaries.size();
    return trace::Int64HistogramPtr(Get(name));
  }
  trace::MeterPtr GetMeter(std::string_view, const trace::TracerOptions&) override {
    // Needs self to be set right after construction, otherwise the meter returned is null. A weak
    // pointer is used because a shared one would keep the object alive through itself.
    return trace::MeterPtr(self.lock());
  }
  // Makes the instrument on first use and returns the same one for that name afterwards. A
  // misspelled name in a test therefore reads as zero instead of failing.
  std::shared_ptr<Inst> Get(std::string_view name) {
    std::lock_guard lock(mu);
    auto& p = insts[std::string(name)];
    if (!p) p = std::make_shared<Inst>();
    return p;
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Inst>> insts;
  size_t duration_buckets = 0;
  std::weak_ptr<SumMeter> self;
};

TEST_F(GrpcwareTest, CallsAreMeasured) {
  auto meter = std::make_shared<SumMeter>();
  meter->self = meter;
  // Installed before Start, so that the server gets its instruments from this meter, and removed
  // again after Stop because it is process-wide.
  trace::SetMeterProvider(std::shared_ptr<trace::MeterProvider>(meter, meter.get()));
  auto quiet = [](const base::Context&, std::string_view) { return int(SuppressTraces); };
  Start({WithSuppressor(quiet)});
  ASSERT_TRUE(Call("ok").ok());
  ASSERT_TRUE(Call("ok").ok());
  Stop();
  trace::SetMeterProvider(nullptr);
  EXPECT_EQ(meter->duration_buckets, 18u);
  EXPECT_EQ(meter->Get("rpc.server.active")->sum, 0);
  // Each call reports twice, plus one when it begins and minus one when it ends: two calls give
  // four reports with a sum of 0.
  EXPECT_EQ(meter->Get("rpc.server.active")->count, 4);
  EXPECT_EQ(meter->Get("rpc.server.conns")->sum, 1);  // one connection, still counted
  EXPECT_EQ(meter->Get("rpc.server.duration")->count, 2);
  // Two unary calls with one request each add up to 2; the responses below count the same way.
  EXPECT_EQ(meter->Get("rpc.server.requests_per_rpc")->sum, 2);
  EXPECT_EQ(meter->Get("rpc.server.responses_per_rpc")->sum, 2);
  EXPECT_GT(meter->Get("rpc.server.request.size")->sum, 0);
  EXPECT_TRUE(CallSpans().empty());  // traces suppressed, metrics not
}

// The runtime closes connections without telling: a closed connection
// leaves the registry, and the count of open connections, at the server's
// next sweep, not only when its descriptor number comes back.
TEST_F(GrpcwareTest, ClosedConnectionsAreForgotten) {
  auto meter = std::make_shared<SumMeter>();
  meter->self = meter;
  trace::SetMeterProvider(std::shared_ptr<trace::MeterProvider>(meter, meter.get()));
  Start({});
  ASSERT_TRUE(Call("ok").ok());
  EXPECT_EQ(meter->Get("rpc.server.conns")->sum, 1);
  // Start's own channel variable is long gone, so the stub holds the last reference to the
  // channel.
  stub_.reset();  // the channel, and with it the connection, closes
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls, because nothing signals the sweep; the loop leaves as soon as the count is 0, and 60
  // seconds is only the bound for a failure.
  while (meter->Get("rpc.server.conns")->sum != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(meter->Get("rpc.server.conns")->sum, 0);
  Stop();
  trace::SetMeterProvider(nullptr);
}

// A server of the descriptor test, in a process of its own under a
// descriptor limit that its clients exceed; logs go to standard error.
const bool kDescriptorLimitChild = connserve::testing::ChildMain(
    "KLEV_GRPCWARE_DESCRIPTOR_CHILD", [](const base::Context& ctx, const std::string& sock) {
      slog::Logger log(std::make_shared<slog::TextHandler>(std::make_shared<slog::FdWriter>(2),
                                                           slog::TextHandlerOptions{}));
      TestService svc;
      grpc::ServerBuilder b;
      b.RegisterService(&svc);
      auto server = Server::Build(b, {WithLogger(log)});
      auto ln = base::Listen(ctx, "unix", sock);
      if (!ln.ok()) return ln.error();
      base::Error err = Serve(ctx, *ln, *server, {WithLogger(log)});
      // Serve returns success when the context ends, so the context's own error is reported in
      // that case.
      return err ? err : ctx.Err();
    });

TEST(GrpcwareLimitTest, MoreClientsThanDescriptorsAreRefusedPastTheBudgetAndCallsGoOn) {
  char tmpl[] = "/tmp/klev-grpcware-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string sock = dir + "/limited.sock";
  {
    // The inner block destroys this object before the directory with its socket is removed.
    connserve::testing::LimitedServer server("KLEV_GRPCWARE_DESCRIPTOR_CHILD", sock);
    ASSERT_TRUE(server.Started());
    // Far more connections than the server has descriptors: past what it
    // keeps for its own work (the runtime's pollers among it) each is
    // closed at accept, and the runtime never runs short.
    std::vector<base::UniqueFd> many;
    // Twenty more than the server's whole descriptor limit, all held open in many, so it could not
    // keep them all even if it used descriptors for nothing else.
    for (int i = 0; i < connserve::testing::kChildDescriptors + 20; ++i)
      many.push_back(*base::DialUnix(sock));
    EXPECT_TRUE(server.WaitLog("refusing connection: too many connections", 30s));
    EXPECT_TRUE(server.Running());
    // Closes the client ends, which lets the server win back room for the real call below.
    many.clear();
    std::unique_ptr<collectorpb::TraceService::Stub> stub = collectorpb::TraceService::NewStub(
        grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
    grpc::Status st;
    // The closed connections are found when the budget runs short.
    for (int i = 0; i < 50; ++i) {
      collectorpb::ExportTraceServiceRequest req;
      collectorpb::ExportTraceServiceResponse resp;
      // Made anew for each attempt, since a ClientContext serves a single call.
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + 5s);
      // Lets the call wait while the channel is still failing to connect, instead of failing at
      // once. The deadline ends each attempt after 5 seconds, so 50 failed attempts take at most
      // about 255 seconds with their pauses.
      cc.set_wait_for_ready(true);
      st = stub->Export(&cc, req, &resp);
      if (st.ok()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(server.Running());
    stub.reset();  // its connection closes: the server stops at once
    std::string logs;
    EXPECT_TRUE(server.Finish(logs)) << logs;
    // Connections must be turned away by the budget, before accept itself runs out of descriptors.
    EXPECT_EQ(logs.find("accept failed"), std::string::npos) << logs;
  }
  std::filesystem::remove_all(dir);
}

TEST(Payload, SecretsAreRedacted) {
  corvane::BootstrapRequest req;
  req.set_team("acme");
  req.set_token("s3cr3t-bootstrap");
  req.set_identity_token("eyJ-identity");
  std::string text = PayloadValue(req).String();
  EXPECT_THAT(text, ::testing::HasSubstr("acme"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cr3t")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("eyJ-identity")));
  // The marker shows that the fields are still listed and only their values are replaced.
  EXPECT_THAT(text, ::testing::HasSubstr(kRedacted));
  const auto* d = opentelemetry::proto::trace::v1::Span::descriptor();
  // Ordinary fields must not be taken for secrets, or the payload records would lose their use.
  EXPECT_FALSE(IsSecretField(*d->FindFieldByName("name")));
  EXPECT_FALSE(IsSecretField(*d->FindFieldByName("trace_id")));
}

TEST(Payload, ShapeOfMessages) {
  collectorpb::ExportTraceServiceRequest req;
  auto* span = req.add_resource_spans()->add_scope_spans()->add_spans();
  span->set_name("n");
  span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  slog::Value v = PayloadValue(req);
  // Asserted, not expected: the lines below read the value as a group and index into it.
  ASSERT_EQ(v.kind(), slog::Kind::Group);
  ASSERT_EQ(v.Group().size(), 1u);
  EXPECT_EQ(v.Group()[0].key, "resource_spans");
  // A repeated field is a group keyed by index; unset fields show their zero values.
  const auto& rs0 = v.Group()[0].value.Group().at(0);
  EXPECT_EQ(rs0.key, "0");
  std::string text = v.String();
  // Enum values appear by name, not by number.
  EXPECT_THAT(text, ::testing::HasSubstr("SPAN_KIND_SERVER"));
  // schema_url was never set, so its presence shows that an unset field is still written out.
  EXPECT_THAT(text, ::testing::HasSubstr("schema_url="));
}

}  // namespace
}  // namespace klev::grpcware
