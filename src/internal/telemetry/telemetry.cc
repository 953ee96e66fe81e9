/*
 * Builds the trace export of the process and takes it down again. Install derives the resource and
 * the collector settings, puts an OtlpExporter behind a batch processor and a tracer provider, and
 * leaves a teardown step in the mutex-guarded global state. Export sends a batch in one RPC and
 * repeats it after transient failures. Teardown takes the stored steps and runs them against a
 * time limit. Both act on their first call only, so Install has to come first: a Teardown before
 * it finds no steps and uses up the one that counts.
 */
#include "internal/telemetry/telemetry.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/telemetry/otlp.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace klev::telemetry {
namespace {

namespace collectorpb = opentelemetry::proto::collector::trace::v1;

// Unset and empty variables look the same to callers, and both count as not configured.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string NewUUID() {
  std::random_device rd;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    // Four draws of 32 bits fill the 16 bytes, each split from its lowest byte up.
    uint32_t r = rd();
    for (int j = 0; j < 4; j++) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // The masks keep the random low bits: 0xff becomes 0x4f here and 0xbf in the next line, so the
  // variant digit is one of 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return base::UUIDString(b);
}

// CANCELLED and DEADLINE_EXCEEDED fall to the default, so a call that its context ended is not
// repeated; nor is a refused token.
bool Retryable(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

using TeardownFunc = std::function<void(const base::Context&)>;

struct State {
  std::mutex mu;
  bool installed = false;
  bool torn_down = false;
  std::vector<TeardownFunc> teardowns;
};

State& GlobalState() {
  static State* s = new State();  // lives until exit; teardown may run late
  return *s;
}

}  // namespace

struct OtlpExporter::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<collectorpb::TraceService::Stub> stub;
  std::string token;
  // Two stages: shutting_down lets an export make its attempt but stops retries, closed refuses
  // new exports altogether. They are atomic because a teardown thread may set them while another
  // thread is in Export.
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  ~Impl() { base::WipeMemory(token.data(), token.size()); }
};

OtlpExporter::OtlpExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OtlpExporter::~OtlpExporter() = default;

// Fails only on an empty target or when gRPC returns no credentials or channel. A wrong host or an
// untrusted certificate shows up later, as an error from Export.
base::Result<std::shared_ptr<OtlpExporter>> OtlpExporter::New(Config config) {
  if (config.target.empty()) return base::New("no collector target");
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = config.root_certs_pem;  // empty: the system's roots
  auto creds = grpc::SslCredentials(ssl);
  if (!creds) return base::New("failed creating TLS credentials");
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING, "klev-agent");
  auto channel = grpc::CreateCustomChannel(config.target, creds, args);
  if (!channel) return base::Errorf("failed creating a client for %q", config.target);
  auto impl = std::make_unique<Impl>();
  impl->channel = channel;
  impl->stub = collectorpb::TraceService::NewStub(channel);
  impl->token = std::move(config.bearer_token);
  base::WipeMemory(config.bearer_token.data(), config.bearer_token.size());
  return std::shared_ptr<OtlpExporter>(new OtlpExporter(std::move(impl)));
}

void OtlpExporter::BeginShutdown() { impl_->shutting_down = true; }

base::Error OtlpExporter::Export(const base::Context& ctx,
                                 const std::vector<trace::SpanData>& spans) {
  if (impl_->closed) return base::New("exporter is shut down");
  if (spans.empty()) return {};
  auto req = ToExportRequest(spans);
  // While the failures stay retryable, the waits are 5, 10, 20, 30 and then again 30 seconds. The
  // loop has no limit on attempts; the context, a final status or the shutdown flag ends it.
  auto backoff = std::chrono::seconds(5);
  while (true) {
    if (ctx.IsDone()) return ctx.Err();
    // A ClientContext serves one RPC, so each attempt makes its own. The cancel callback holds a
    // share of it, which keeps it alive for as long as the callback exists.
    auto cc = std::make_shared<grpc::ClientContext>();
    if (auto dl = ctx.Deadline()) {
      // The context's deadline is on the steady clock and gRPC is given one on the system clock,
      // so the time left is carried over, measured anew for each attempt.
      cc->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           *dl - std::chrono::steady_clock::now()));
    }
    cc->AddMetadata("authorization", "Bearer " + impl_->token);
    uint64_t sub = ctx.Done().Subscribe([cc] { cc->TryCancel(); });
    collectorpb::ExportTraceServiceResponse resp;
    grpc::Status st = impl_->stub->Export(cc.get(), req, &resp);
    ctx.Done().Unsubscribe(sub);
    if (st.ok()) {
      // A partial rejection is reported but counts as success: sending the batch again would
      // duplicate the spans that the collector accepted.
      if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
        trace::ReportError(base::Errorf("collector rejected %d spans: %s",
                                        resp.partial_success().rejected_spans(),
                                        resp.partial_success().error_message()));
      }
      return {};
    }
    base::Error err = base::Errorf("export failed: rpc error: code = %d desc = %s",
                                   static_cast<int>(st.error_code()), st.error_message());
    if (!Retryable(st.error_code()) || impl_->shutting_down) return err;
    // When Sleep returns true, the caller gets the error of the last RPC, which says more than the
    // context's own.
    if (ctx.Sleep(backoff)) return err;
    backoff = std::min<std::chrono::seconds>(backoff * 2, std::chrono::seconds(30));
  }
}

// After this, Export fails at its first check, even for an empty batch. The context is not needed,
// as nothing here waits.
base::Error OtlpExporter::Shutdown(const base::Context&) {
  impl_->shutting_down = true;
  impl_->closed = true;
  return {};
}

std::string DefaultVersion() { return buildinfo::Version(); }

bool Disabled() {
  std::string v = Getenv("KLEV_TELEMETRY_DISABLED");
  v = base::ToLowerASCII(v);
  return v == "true";
}

bool IsDevelopment(const std::string& version) { return version == kDevVersion; }

std::optional<Collector> CollectorFromEnvironment(const std::string& version) {
  bool dev = IsDevelopment(version);
  Collector c{Getenv(dev ? "KLEV_TELEMETRY_DEV_COLLECTOR" : "KLEV_TELEMETRY_COLLECTOR"),
              Getenv(dev ? "KLEV_TELEMETRY_DEV_TOKEN" : "KLEV_TELEMETRY_TOKEN")};
  // The address alone decides. One without a token still yields a collector, with an empty bearer
  // token.
  if (c.address.empty()) return std::nullopt;
  return c;
}

std::string CollectorTarget(const std::string& address) {
  bool has_port;
  // The colons inside an IPv6 literal are not a port separator, so only "]:" counts after a
  // bracket: "[::1]" gets ":443", "[::1]:4317" stays. An IPv6 address without brackets is taken to
  // have a port.
  if (!address.empty() && address[0] == '[') {
    has_port = address.find("]:") != std::string::npos;
  } else {
    has_port = address.find(':') != std::string::npos;
  }
  return "dns:///" + address + (has_port ? "" : ":443");
}

const std::string& InstanceID() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static const std::string id = NewUUID();
  return id;
}

trace::Resource BuildResource(const std::string& version) {
  trace::Resource ours{
      {
          trace::String("service.name", "agent"),
          trace::String("service.namespace", IsDevelopment(version) ? "staging" : "prod"),
          trace::String("service.version", version),
          trace::String("service.instance.id", InstanceID()),
          trace::String("os.type", "linux"),
      },
      kSchemaURL};
  // The second argument wins on a shared key: service.name=other from the environment ends up as
  // "agent", while keys that we do not set stay.
  return trace::MergeResources(trace::ResourceFromEnvironment(), ours);
}

void Install(const Options& options) {
  State& st = GlobalState();
  std::lock_guard lock(st.mu);
  if (st.installed) return;
  // Set before the checks below, so a first call that ends without export also uses up the only
  // installation.
  st.installed = true;
  (void)InstanceID();
  trace::Resource resource = BuildResource(options.version);
  if (Disabled()) return;
  // Given options replace the environment as a whole: a collector with an empty address turns
  // export off and does not fall back to the variables.
  std::optional<Collector> collector =
      options.collector ? options.collector : CollectorFromEnvironment(options.version);
  if (!collector || collector->address.empty()) return;
  auto exporter = OtlpExporter::New(
      {CollectorTarget(collector->address), collector->bearer_token, options.root_certs_pem});
  if (!exporter.ok()) return;  // silently without export
  auto processor = std::make_shared<trace::BatchSpanProcessor>(*exporter, options.batch);
  auto provider = std::make_shared<trace::SdkTracerProvider>(
      std::move(resource), std::vector<std::shared_ptr<trace::SpanProcessor>>{processor});
  trace::SetTracerProvider(provider);
  std::shared_ptr<OtlpExporter> exp = *exporter;
  // The order matters. Removing the provider first keeps new spans from being recorded, and
  // BeginShutdown must precede the flush so that an unreachable collector costs one attempt and no
  // backoff.
  st.teardowns.push_back([provider, exp](const base::Context& ctx) {
    trace::SetTracerProvider(nullptr);
    exp->BeginShutdown();
    (void)provider->Shutdown(ctx);
  });
}

void Teardown() {
  State& st = GlobalState();
  std::vector<TeardownFunc> steps;
  {
    std::lock_guard lock(st.mu);
    if (st.torn_down) return;
    st.torn_down = true;
    // The steps are moved out so that they run without the lock. A second caller returns at once
    // and does not wait for the first to finish.
    steps = std::move(st.teardowns);
  }
  if (steps.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kTeardownTimeout);
  std::vector<base::Event> done(steps.size());
  for (size_t i = 0; i < steps.size(); i++) {
    // Detached: a step that overruns its context must not hold the exit.
    std::thread([step = steps[i], ctx = ctx, ev = done[i]] {
      step(ctx);
      ev.Set();
    }).detach();
  }
  // One absolute deadline for all steps, so the waits do not add up: 15.5 seconds in total. The
  // extra half second lets a step that its context stopped at 15 seconds still report back.
  auto deadline =
      std::chrono::steady_clock::now() + kTeardownTimeout + std::chrono::milliseconds(500);
  for (auto& ev : done) ev.WaitUntil(deadline);
  cancel();
}

}  // namespace klev::telemetry
