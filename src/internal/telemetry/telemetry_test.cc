/*
 * Checks the settings, the conversion to OTLP and the export itself against a collector on the
 * loopback. The first tests call the functions directly, with EnvGuard restoring the variables
 * they change. The TelemetryProcess tests run Install, Teardown or InstanceID in a child process,
 * which reports through its stderr and exit code, while the parent looks at that output or at what
 * its own collector received.
 */
#include "internal/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <regex>

#include "internal/telemetry/fake_collector.h"
#include "internal/telemetry/otlp.h"
#include "trace/trace.h"

namespace klev::telemetry {
namespace {

// The system resolver keeps the tests free of the c-ares resolver's own
// allocations, which it never frees.
[[maybe_unused]] const bool kNativeResolver = [] {
  // The 0 keeps a resolver already chosen in the environment. As a static initialiser this runs
  // before main, ahead of the first channel.
  return setenv("GRPC_DNS_RESOLVER", "native", 0) == 0;
}();

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The parentheses matter: braces would make a string of two characters, '@' (code 64) and 'a'.
const std::string kToken(64, 'a');

// Sets a variable, or unsets it for a null value, and puts the former state back at the end of the
// scope. The name is kept as a pointer and must outlive the guard, as a literal does.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // An empty optional means the variable was unset, which differs from set but empty; the
    // destructor restores either one exactly.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A span with a fixed time, status and attributes but fresh random IDs on each call, and without a
// parent. Tests that need a parent or a link set it by hand.
trace::SpanData Span(std::string name, std::shared_ptr<const trace::Resource> res) {
  trace::SpanData d;
  d.name = std::move(name);
  d.context.trace_id = trace::NewTraceID();
  d.context.span_id = trace::NewSpanID();
  d.context.flags = 1;
  d.kind = trace::SpanKind::Server;
  d.start_time = base::Time(std::chrono::seconds(100));
  d.end_time = base::Time(std::chrono::seconds(101));
  d.attributes = {trace::String("rpc.system", "grpc"), trace::Int("n", 5), trace::Bool("b", true)};
  d.events = {
      {"message", base::Time(std::chrono::seconds(100)), {trace::String("message.type", "SENT")}}};
  d.status = {trace::StatusCode::Error, "boom"};
  d.scope = {"vistrolix/grpcware", "5.0.0", ""};
  d.resource = std::move(res);
  return d;
}

TEST(Telemetry, DisabledOnlyForTrueInAnyCase) {
  struct Case {
    const char* value;
    bool disabled;
  } cases[] = {{"true", true}, {"TRUE", true}, {"True", true},  {"1", false},
               {"yes", false}, {"", false},    {nullptr, false}};
  for (const auto& c : cases) {
    // The guard lives for one round, so no case sees the value of the one before.
    EnvGuard g("KLEV_TELEMETRY_DISABLED", c.value);
    EXPECT_EQ(Disabled(), c.disabled) << (c.value ? c.value : "(unset)");
  }
}

TEST(Telemetry, EnvironmentFollowsTheVersion) {
  EnvGuard a("KLEV_TELEMETRY_COLLECTOR", "otel.example.net");
  EnvGuard b("KLEV_TELEMETRY_TOKEN", "prodtoken");
  EnvGuard c("KLEV_TELEMETRY_DEV_COLLECTOR", "otel-dev.example.net");
  // All four variables are set at once, so a mix-up of the two environments would show as a wrong
  // value and not just as a missing one.
  EnvGuard d("KLEV_TELEMETRY_DEV_TOKEN", "devtoken");
  auto dev = CollectorFromEnvironment("0000000-dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->address, "otel-dev.example.net");
  EXPECT_EQ(dev->bearer_token, "devtoken");
  auto prod = CollectorFromEnvironment("1.2.3");
  ASSERT_TRUE(prod);
  EXPECT_EQ(prod->address, "otel.example.net");
  EXPECT_EQ(CollectorTarget("otel.example.net"), "dns:///otel.example.net:443");
  EXPECT_EQ(CollectorTarget("localhost:4317"), "dns:///localhost:4317");
  EXPECT_EQ(CollectorTarget("[::1]"), "dns:///[::1]:443");

  auto find = [](const trace::Resource& r, std::string_view k) {
    auto* a = trace::Find(r.attributes, k);
    return a ? std::get<std::string>(a->value) : std::string("<none>");
  };
  // Set before BuildResource, which reads the environment on each call. One key collides with ours
  // and one does not, to show both outcomes of the merge.
  EnvGuard e("OTEL_RESOURCE_ATTRIBUTES", "service.name=other,host.name=h1");
  auto rdev = BuildResource("0000000-dev");
  EXPECT_EQ(find(rdev, "service.namespace"), "staging");
  EXPECT_EQ(find(rdev, "service.name"), "agent");  // ours wins
  EXPECT_EQ(find(rdev, "host.name"), "h1");        // the environment's stays underneath
  EXPECT_EQ(find(rdev, "os.type"), "linux");
  EXPECT_EQ(rdev.schema_url, kSchemaURL);
  auto rprod = BuildResource("1.2.3");
  EXPECT_EQ(find(rprod, "service.namespace"), "prod");
  EXPECT_EQ(find(rprod, "service.version"), "1.2.3");
  // The fixed 4 and the [89ab] are the version and variant digits that NewUUID forces; the other
  // digits are random.
  EXPECT_TRUE(std::regex_match(
      find(rprod, "service.instance.id"),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

// Three spans share one resource object, and the third differs in scope name only. The expected
// tree is one resource with two scopes, the first holding "one" and "two" in input order, the
// second "three".
TEST(Telemetry, ExportRequestGroupsByResourceAndScope) {
  auto r1 = std::make_shared<const trace::Resource>(
      trace::Resource{{trace::String("service.name", "a")}, kSchemaURL});
  auto s1 = Span("one", r1), s2 = Span("two", r1), s3 = Span("three", r1);
  s3.scope.name = "vistrolix/netware";
  s2.parent_span_id = s1.context.span_id;
  s2.links = {{s1.context, {}}};
  auto req = ToExportRequest({s1, s2, s3});
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  EXPECT_EQ(rs.schema_url(), kSchemaURL);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "a");
  ASSERT_EQ(rs.scope_spans_size(), 2);
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "5.0.0");
  const auto& one = rs.scope_spans(0).spans(0);
  const auto& two = rs.scope_spans(0).spans(1);
  // IDs travel as raw bytes, 16 and 8 of them, not as hex text of twice that length.
  EXPECT_EQ(one.trace_id().size(), 16u);
  EXPECT_EQ(one.span_id().size(), 8u);
  EXPECT_TRUE(one.parent_span_id().empty());
  EXPECT_EQ(two.parent_span_id(), one.span_id());
  EXPECT_EQ(two.links(0).span_id(), one.span_id());
  EXPECT_EQ(one.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  // 100 seconds in nanoseconds.
  EXPECT_EQ(one.start_time_unix_nano(), 100000000000u);
  EXPECT_EQ(one.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(one.status().message(), "boom");
  EXPECT_EQ(one.attributes(1).value().int_value(), 5);
  EXPECT_EQ(one.events(0).name(), "message");
  EXPECT_EQ(one.flags(), 1u);
  EXPECT_EQ(rs.scope_spans(1).scope().name(), "vistrolix/netware");
}

// Three exporters use the same collector in turn, so its counts add up over the test: two spans
// and one header after the first, then one more header for the refused call.
TEST(Telemetry, ExporterSendsSpansWithTheBearerTokenOverTLS) {
  auto col = FakeCollector::Start(kToken);
  ASSERT_TRUE(col.ok()) << col.error().Message();
  auto res = std::make_shared<const trace::Resource>(BuildResource("1.0.0"));
  auto exp = OtlpExporter::New({CollectorTarget((*col)->Address()), kToken, (*col)->RootPEM()});
  ASSERT_TRUE(exp.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  base::Error first = (*exp)->Export(ctx, {Span("a", res), Span("b", res)});
  // An error converts to true when it holds one, so false means success.
  ASSERT_FALSE(first) << first.Message();
  ASSERT_EQ((*col)->Spans().size(), 2u);
  EXPECT_EQ((*col)->Spans()[1].name(), "b");
  EXPECT_EQ((*col)->AuthHeaders().at(0), "Bearer " + kToken);

  // A refused token fails the export without retrying.
  auto bad = OtlpExporter::New({CollectorTarget((*col)->Address()), "wrong", (*col)->RootPEM()});
  base::Error err = (*bad)->Export(ctx, {Span("c", res)});
  EXPECT_THAT(err.Message(), HasSubstr("bad token"));
  // One header from the good call and one from the refused call. A retry would have added a third.
  EXPECT_EQ((*col)->AuthHeaders().size(), 2u);

  // A collector whose certificate is not trusted gets nothing.
  auto untrusted = OtlpExporter::New({CollectorTarget((*col)->Address()), kToken, ""});
  // An untrusted certificate fails as a connection problem, which is retryable. BeginShutdown
  // makes the first failure final, and the 3 seconds bound the attempt itself.
  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), 3s);
  (*untrusted)->BeginShutdown();
  EXPECT_TRUE((*untrusted)->Export(ctx2, {Span("d", res)}));
  EXPECT_EQ((*col)->Spans().size(), 2u);
}

// Install and Teardown act once per process, so each case runs in a fresh
// process of its own.
class TelemetryProcess : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child. A plain fork would copy the
  // parent's process-wide state but not its gRPC threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TelemetryProcess, InstallExportsAndTeardownFlushesOnce) {
  auto col = FakeCollector::Start(kToken);
  ASSERT_TRUE(col.ok());
  // The child process runs this test again up to here: it reads the
  // parent's collector from the environment.
  if (!getenv("KLEV_TEST_COLLECTOR")) setenv("KLEV_TEST_COLLECTOR", (*col)->Address().c_str(), 1);
  if (!getenv("KLEV_TEST_COLLECTOR_PEM"))
    setenv("KLEV_TEST_COLLECTOR_PEM", (*col)->RootPEM().c_str(), 1);
  auto child = [&] {
    Options o;
    o.version = "1.2.3";
    std::string addr = getenv("KLEV_TEST_COLLECTOR"), pem = getenv("KLEV_TEST_COLLECTOR_PEM");
    o.collector = Collector{addr, kToken};
    o.root_certs_pem = pem;
    Install(o);
    auto tracer = trace::GetTracerProvider()->GetTracer("test");
    auto [ctx, parent] = tracer->Start(base::Background(), "parent");
    auto [cctx, child] = tracer->Start(ctx, "child");
    // The inner span ends first, so it is also first in the batch, which the order check below
    // relies on.
    child->End();
    parent->End();
    Teardown();
    Teardown();
    // After the teardown spans record nothing.
    auto [lctx, late] =
        trace::GetTracerProvider()->GetTracer("test")->Start(base::Background(), "late");
    std::cerr << "recording=" << late->IsRecording() << "\n";
    // Leaves without running destructors or exit handlers, so the child's own collector and any
    // remaining threads cannot delay or change the result.
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), HasSubstr("recording=0"));
  // No wait is needed: Teardown held the child until the flush was done, and the child has exited
  // by now.
  ASSERT_EQ((*col)->Spans().size(), 2u);
  EXPECT_EQ((*col)->Requests().size(), 1u);  // flushed once
  auto spans = (*col)->Spans();
  // The parent link shows that the context returned by the first Start carried its span into the
  // second.
  EXPECT_EQ(spans[0].name(), "child");
  EXPECT_EQ(spans[0].parent_span_id(), spans[1].span_id());
  auto requests = (*col)->Requests();
  const auto& attrs = requests[0].resource_spans(0).resource().attributes();
  bool prod = false;
  for (const auto& kv : attrs)
    if (kv.key() == "service.namespace") prod = kv.value().string_value() == "prod";
  EXPECT_TRUE(prod);
}

TEST_F(TelemetryProcess, DisabledInstallsNothing) {
  auto child = [&] {
    // Set inside the child, so the variable does not reach the parent or later tests.
    setenv("KLEV_TELEMETRY_DISABLED", "True", 1);
    Options o;
    // A complete collector setting, so that only the switch can be what prevents the installation.
    o.collector = Collector{"localhost:1", kToken};
    Install(o);
    auto [ctx, s] = trace::GetTracerProvider()->GetTracer("t")->Start(base::Background(), "x");
    std::cerr << "recording=" << s->IsRecording() << "\n";
    Teardown();
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), HasSubstr("recording=0"));
}

TEST_F(TelemetryProcess, UnreachableCollectorDoesNotHoldTheExit) {
  // A port that nothing listens on: bind one and close it again.
  auto col = FakeCollector::Start(kToken);
  ASSERT_TRUE(col.ok());
  // Copied before the reset, which destroys the collector they come from.
  std::string addr = (*col)->Address(), pem = (*col)->RootPEM();
  col->reset();
  auto child = [&] {
    Options o;
    o.collector = Collector{addr, kToken};
    o.root_certs_pem = pem;
    Install(o);
    auto [ctx, s] = trace::GetTracerProvider()->GetTracer("t")->Start(base::Background(), "x");
    s->End();
    auto start = std::chrono::steady_clock::now();
    Teardown();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Five seconds is also the first backoff in Export, so even a single retry during the flush
    // would make this print fast=0.
    std::cerr << "took_ms=" << took.count() << " fast=" << (took < 5s) << "\n";
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), HasSubstr("fast=1"));
}

TEST_F(TelemetryProcess, InstanceIDDiffersPerProcess) {
  std::string mine = InstanceID();
  auto child = [] {
    std::cerr << "id=" << InstanceID() << "\n";
    _exit(0);
  };
  // The parent matches the child's stderr against its own ID. "id=" must be there too, or a child
  // that printed nothing would pass.
  auto matcher = ::testing::AllOf(HasSubstr("id="), ::testing::Not(HasSubstr(mine)));
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), matcher);
  // Within one process the ID stays the same from call to call.
  EXPECT_EQ(InstanceID(), mine);
}

}  // namespace
}  // namespace klev::telemetry
