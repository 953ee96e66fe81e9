// A served call on a local pipe, from bind to export: the call is logged,
// traced and its spans reach a collector over TLS with a bearer token.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/telemetry/fake_collector.h"
#include "internal/telemetry/telemetry.h"
#include "memslog/memslog.h"
#include "memslog/service.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "trace/trace.h"
#include "vistrolix/grpcware/grpcware.h"
#include "vistrolix/netware/netware.h"

namespace klev::grpcware {
namespace {

// The system resolver keeps the tests free of the c-ares resolver's own
// allocations, which it never frees.
[[maybe_unused]] const bool kNativeResolver = [] {
  // The last argument, 0, keeps a resolver already chosen in the environment; setenv returns 0 in
  // that case too. This runs during static initialization, before any test uses gRPC.
  return setenv("GRPC_DNS_RESOLVER", "native", 0) == 0;
}();

using namespace std::chrono_literals;
namespace collectorpb = opentelemetry::proto::collector::trace::v1;

// Borrows the collector's service definition as a ready-made RPC, so the test needs no proto of
// its own. It is served on the pipe and is not the collector that receives the spans.
class Echo final : public collectorpb::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const collectorpb::ExportTraceServiceRequest*,
                      collectorpb::ExportTraceServiceResponse*) override {
    return grpc::Status::OK;
  }
};

TEST(EndToEnd, ServedCallIsLoggedTracedAndExported) {
  const std::string token(64, 'f');
  auto col = telemetry::FakeCollector::Start(token);
  ASSERT_TRUE(col.ok()) << col.error().Message();
  telemetry::Options to;
  to.version = "1.0.0";
  to.collector = telemetry::Collector{(*col)->Address(), token};
  to.root_certs_pem = (*col)->RootPEM();
  telemetry::Install(to);
  // The server's handler takes the global tracer, meter and propagator when it is built, so this
  // and the install must come before Server::Build.
  trace::SetTextMapPropagator(trace::TraceContextPropagator());

  // A writable array, because mkdtemp fills in the X characters in place.
  char tmpl[] = "/tmp/klev-e2e-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto db = memslog::New({memslog::WithMaxRecords(1000)});
  slog::Logger log(db);
  // The name "@agent" becomes the socket file "agent" in the configured directory, the path the
  // client dials below.
  auto ln =
      netware::Listen(base::Background(), "pipe", "@agent",
                      {netware::WithLogger(log), netware::WithPipeConfig({dir + "/run", 0600})});
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  Echo echo;
  grpc::ServerBuilder b;
  b.RegisterService(&echo);
  auto server = Server::Build(b, {WithLogger(log.With("logger", "ipc"))});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Serve blocks until its context is cancelled, so it gets a thread. The other captures are
  // references and must outlive the join.
  std::thread serve([&, c = ctx] { (void)Serve(c, *ln, *server, {WithLogger(log)}); });

  // The client's own span travels as trace context.
  auto tracer = trace::GetTracerProvider()->GetTracer("test-client");
  auto [cctx, client_span] =
      tracer->Start(base::Background(), "client call", {.kind = trace::SpanKind::Client});
  auto stub = collectorpb::TraceService::NewStub(
      grpc::CreateChannel("unix:" + dir + "/run/agent", grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  auto sc = client_span->GetSpanContext();
  // The client has no interceptor to inject the header, so it is written by hand.
  cc.AddMetadata("traceparent", "00-" + sc.TraceIDString() + "-" + sc.SpanIDString() + "-01");
  collectorpb::ExportTraceServiceRequest req;
  collectorpb::ExportTraceServiceResponse resp;
  ASSERT_TRUE(stub->Export(&cc, req, &resp).ok());
  client_span->End();
  // Cancelling makes Serve close the listener and stop the server. It ends its own span before
  // returning, so the join must come before the teardown for that span to be exported.
  cancel();
  serve.join();
  (*ln)->Close();
  telemetry::Teardown();

  auto spans = (*col)->Spans();
  std::map<std::string, opentelemetry::proto::trace::v1::Span> by_name;
  // A later span of the same name would replace an earlier one; with one call served, each name
  // looked up is expected once.
  for (const auto& s : spans) by_name[s.name()] = s;
  for (const char* n : {"bind", "Serve", "unbind", "client call",
                        "opentelemetry.proto.collector.trace.v1.TraceService/Export"})
    EXPECT_TRUE(by_name.count(n)) << n;
  // The ware names the span after the full method without its leading slash. A missing name yields
  // an empty span here, so the checks below fail instead of crashing.
  const auto& call = by_name["opentelemetry.proto.collector.trace.v1.TraceService/Export"];
  const auto& client = by_name["client call"];
  EXPECT_EQ(call.trace_id(), client.trace_id());
  // Shows that the server took its parent from the header, across the socket.
  EXPECT_EQ(call.parent_span_id(), client.span_id());
  EXPECT_EQ(call.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ((*col)->AuthHeaders().at(0), "Bearer " + token);

  // The store holds the ware's records of the call.
  db->Close();
  std::vector<std::string> msgs;
  // Returning true asks for the next record.
  db->Stream(base::Background())([&](const slog::Record& r) {
    msgs.emplace_back(r.message());
    return true;
  });
  auto has = [&](const char* m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
  EXPECT_TRUE(has("bound"));
  EXPECT_TRUE(has("serving ..."));
  // Logged at debug level, so this also needs the store to keep debug records.
  EXPECT_TRUE(has("rpc started ..."));
  EXPECT_TRUE(has("rpc finished"));
  EXPECT_TRUE(has("stopped serving"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace klev::grpcware
