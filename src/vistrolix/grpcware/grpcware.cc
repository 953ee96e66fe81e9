#include "vistrolix/grpcware/grpcware.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <absl/synchronization/mutex.h>
#include <google/protobuf/message.h>
#include <grpcpp/server_posix.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "base/fdbudget.h"
#include "base/file.h"
#include "base/format.h"
#include "base/handover.h"
#include "base/task.h"
#include "trace/metric.h"
#include "trace/trace.h"
#include "vistrolix/grpcware/internal/grpcconv/grpcconv.h"
#include "vistrolix/grpcware/panic_hook.h"
#include "vistrolix/grpcware/payload.h"
#include "vistrolix/internal/logconv/logconv.h"
#include "vistrolix/internal/netconv/netconv.h"
#include "vistrolix/internal/serverconv/serverconv.h"
#include "vistrolix/internal/tagware/tagware.h"
#include "vistrolix/logware/budget.h"
#include "vistrolix/logware/logware.h"
#include "vistrolix/logware/refusal.h"
#include "vistrolix/otelware/otelware.h"
#include "vistrolix/requestid/requestid.h"

namespace klev::grpcware {

const base::Error ErrClosedListener =
    base::Errorf("grpcware: closed listener: %w", base::ErrNetClosed);

namespace {

using Attrs = std::vector<trace::Attribute>;
using grpc::experimental::InterceptionHookPoints;

const char kCatchAllMessage[] = "Unexpected error in RPC handling";

Attrs Concat(Attrs a, const Attrs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the ware knows of one accepted connection.
struct ConnBag {
  slog::Logger logger;
  Attrs spanAttrs;
  Attrs metricAttrs;
  std::optional<base::PeerCred> cred;
  std::shared_ptr<grpcconv::Metrics> metrics;
  // The connection's socket, which its descriptor names while it is open.
  int fd = -1;
  ino_t ino = 0;
  dev_t dev = 0;
};

// Connections by the peer text the runtime gives their calls ("fd:N").
// File descriptors are unique in the process while open, so one registry
// serves every server.
std::mutex g_conns_mu;
std::map<std::string, std::shared_ptr<const ConnBag>>& Conns() {
  static auto* m = new std::map<std::string, std::shared_ptr<const ConnBag>>();
  return *m;
}

std::mutex g_calls_mu;
std::map<const grpc::ServerContextBase*, base::Context>& Calls() {
  static auto* m = new std::map<const grpc::ServerContextBase*, base::Context>();
  return *m;
}

// The throw note of each running call, for bodies that run off the
// runtime's handler (Recovered).
std::map<const grpc::ServerContextBase*, std::shared_ptr<ThrowNote>>& Notes() {
  static auto* m = new std::map<const grpc::ServerContextBase*, std::shared_ptr<ThrowNote>>();
  return *m;
}

std::shared_ptr<const ConnBag> FindConn(const std::string& peer) {
  std::lock_guard lock(g_conns_mu);
  auto it = Conns().find(peer);
  return it == Conns().end() ? nullptr : it->second;
}

std::string FdPeer(int fd) { return "fd:" + std::to_string(fd); }

// The runtime closes connections without telling: a connection is gone
// once its descriptor no longer names its socket. Its entry is dropped
// then, or when its number comes back with another connection, so that a
// burst of connections does not stay in memory.
void ForgetClosedConns() {
  std::vector<std::shared_ptr<const ConnBag>> gone;
  {
    std::lock_guard lock(g_conns_mu);
    for (auto it = Conns().begin(); it != Conns().end();) {
      const ConnBag& bag = *it->second;
      struct stat now {};
      bool same;
      {
        // As in the connection counter: the runtime may be closing this
        // descriptor right now, and what fstat finds is checked.
        base::UncheckedReads unchecked;
        same = ::fstat(bag.fd, &now) == 0 && now.st_ino == bag.ino && now.st_dev == bag.dev;
      }
      if (same) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = Conns().erase(it);
    }
  }
  if (gone.empty()) return;
  for (const auto& bag : gone) bag->metrics->Conns->Add(base::Background(), -1, bag->metricAttrs);
  gone.clear();
  // What the burst's connections held is scattered among what stays: the
  // allocator keeps the freed pages unless asked to give them back.
  ::malloc_trim(0);
}

// How often a server that waits looks for connections the runtime closed.
constexpr auto kClosedConnsSweep = std::chrono::seconds(30);

bool IsFailure(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

const trace::TracerPtr& NoopTracer() {
  static trace::TracerPtr t = trace::NoopTracerProvider()->GetTracer(kPackagePath);
  return t;
}

const std::shared_ptr<grpcconv::Metrics>& NoopMetrics() {
  static auto m = std::make_shared<grpcconv::Metrics>(
      grpcconv::NewMetrics("server", trace::NoopMeterProvider()->GetMeter(kPackagePath)));
  return m;
}

}  // namespace

class Handler {
 public:
  explicit Handler(Options o) : options(std::move(o)) {
    logger = options.logger ? *options.logger : logware::Logger(logware::WithName("grpc"));
    tracer = otelware::Tracer(trace::GetTracerProvider(), kPackagePath, otelware::kVersion);
    metrics = std::make_shared<grpcconv::Metrics>(grpcconv::NewMetrics(
        "server", otelware::Meter(trace::GetMeterProvider(), kPackagePath, otelware::kVersion)));
    propagator = trace::GetTextMapPropagator();
    budget = std::make_unique<logware::CallerBudget>(logger);
  }

  // Registers an accepted connection under the peer text of its calls.
  void TagConn(int fd, const base::Conn& conn) {
    auto bag = std::make_shared<ConnBag>();
    slog::Logger l = logger;
    Attrs local, server, peer;
    trace::Attribute transport, type;
    if (!conn.local.empty()) {
      auto la = logconv::ListenFromAddr(&conn.local);
      l = l.WithAttrs(la);
      transport = netconv::TransportFromAddr(&conn.local);
      type = netconv::TypeFromAddr(&conn.local);
      local = netconv::LocalFromAddr(&conn.local);
      server = serverconv::FromAddr(options.serverName, &conn.local);
    } else if (!options.serverName.empty()) {
      server = {trace::String("server.address", options.serverName)};
    }
    if (!conn.remote.empty() && !conn.remote.address.empty()) {
      l = l.With("peer", conn.remote.address);
      peer = netconv::PeerFromAddr(&conn.remote);
    }
    bag->logger = l;
    bag->metricAttrs = trace::Sanitize(
        Concat(Concat({trace::String("rpc.system", "grpc"), transport, type}, local), server));
    bag->spanAttrs = trace::Sanitize(Concat(bag->metricAttrs, peer));
    bag->cred = conn.cred;
    bag->metrics = metrics;
    bag->fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      bag->ino = st.st_ino;
      bag->dev = st.st_dev;
    }
    std::shared_ptr<const ConnBag> old;
    {
      std::lock_guard lock(g_conns_mu);
      auto& slot = Conns()[FdPeer(fd)];
      old = std::move(slot);  // a reused number means the old connection is gone
      slot = bag;
    }
    if (old) old->metrics->Conns->Add(base::Background(), -1, old->metricAttrs);
    metrics->Conns->Add(base::Background(), 1, bag->metricAttrs);
  }

  Options options;
  slog::Logger logger;
  trace::TracerPtr tracer;
  std::shared_ptr<grpcconv::Metrics> metrics;
  trace::PropagatorPtr propagator;
  // The call records of each caller uid.
  std::unique_ptr<logware::CallerBudget> budget;
  // Whether a caller's request id has been replaced (and said so) yet.
  std::atomic<bool> replaced_id{false};
  // The calls that have begun and not yet ended (their interceptors live).
  std::atomic<int64_t> calls{0};
};

namespace {

class CallInterceptor final : public grpc::experimental::Interceptor {
 public:
  CallInterceptor(std::shared_ptr<Handler> h, grpc::experimental::ServerRpcInfo* info)
      : h_(std::move(h)), info_(info) {
    ++h_->calls;
  }

  ~CallInterceptor() override {
    if (tagged_ && !ended_) End(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
    --h_->calls;
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      Tag(m->GetRecvInitialMetadata());
      Begin();
    }
    if (tagged_ && m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE))
      OnMessage(false, static_cast<const google::protobuf::Message*>(m->GetRecvMessage()), nullptr);
    if (tagged_ && m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE))
      OnMessage(true, static_cast<const google::protobuf::Message*>(m->GetSendMessage()),
                m->GetSerializedSendMessage());
    if (tagged_ && m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status st = m->GetSendStatus();
      if (st.error_code() == grpc::StatusCode::UNKNOWN && st.error_message() == kCatchAllMessage) {
        Recover();
        st = grpc::Status(grpc::StatusCode::INTERNAL, "Internal");
        m->ModifySendStatus(st);
      }
      End(st);
    }
    m->Proceed();
  }

 private:
  void Tag(std::multimap<grpc::string_ref, grpc::string_ref>* recv) {
    tagged_ = true;
    started_ = std::chrono::system_clock::now();
    full_method_ = info_->method() ? info_->method() : "";
    std::tie(service_, method_) = grpcconv::ParseFullMethodName(full_method_);
    const grpc::ServerContextBase* sc = info_->server_context();
    conn_ = FindConn(sc ? sc->peer() : "");
    if (!conn_) {
      auto bag = std::make_shared<ConnBag>();
      bag->logger = h_->logger;
      bag->metrics = h_->metrics;
      bag->spanAttrs = bag->metricAttrs = {trace::String("rpc.system", "grpc")};
      conn_ = bag;
    }
    tagger_ = tagware::New(10);
    call_attrs_ = trace::Sanitize(
        {service_.empty() ? trace::Attribute{} : trace::String("rpc.service", service_),
         method_.empty() ? trace::Attribute{} : trace::String("rpc.method", method_)});
    std::multimap<std::string, std::string> md;
    if (recv)
      for (const auto& [k, v] : *recv)
        md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    base::Context ctx = tagware::ContextWithTagger(base::Background(), tagger_);
    // The id in the metadata wins (unless it is too long or not printable:
    // then a new one, said once per server); else the context's; else a new
    // one, and the handler always finds it in its metadata.
    requestid::Metadata rmd;
    for (const auto& [k, v] : md) rmd[k].push_back(v);
    bool had_id =
        rmd.count(kRequestIDKey) && !rmd[kRequestIDKey].empty() && !rmd[kRequestIDKey][0].empty();
    size_t sent_length = had_id ? rmd[kRequestIDKey][0].size() : 0;
    bool replaced = false;
    ctx = requestid::Inject(ctx, kRequestIDKey, rmd, &replaced);
    std::string id = requestid::FromContext(ctx);
    if (replaced && !h_->replaced_id.exchange(true))
      h_->logger.Warn("replacing request ids that are too long or not printable", "uid",
                      conn_->cred ? int64_t(conn_->cred->uid) : int64_t{-1}, "length",
                      int64_t(sent_length), "limit", int64_t(requestid::kMaxLength));
    if (!had_id || replaced) {
      md.erase(kRequestIDKey);
      md.emplace(kRequestIDKey, id);
      if (recv) {
        owned_id_ = id;
        recv->erase(grpc::string_ref(kRequestIDKey));
        recv->emplace(grpc::string_ref(kRequestIDKey), grpc::string_ref(owned_id_));
      }
    }
    request_id_ = id;

    grpcconv::MetadataCarrier carrier(md);
    std::vector<trace::Link> links;
    if (!h_->options.traceRoot) {
      ctx = h_->propagator->Extract(ctx, carrier);
    } else {
      auto remote =
          trace::SpanContextFromContext(h_->propagator->Extract(base::Background(), carrier));
      links = {{trace::SpanContextFromContext(ctx), {}}, {remote, {}}};
    }
    // Only a privileged caller may have every payload logged.
    force_ = md.count(kForceTelemetryKey) > 0 && conn_->cred && conn_->cred->uid == 0;
    int sup = 0;
    for (const auto& s : h_->options.suppressors)
      if (s) sup |= s(ctx, full_method_);
    const trace::TracerPtr& tracer = (sup & SuppressTraces) ? NoopTracer() : h_->tracer;
    std::string name =
        full_method_.empty() || full_method_[0] != '/' ? full_method_ : full_method_.substr(1);
    trace::StartOptions so;
    so.start_time = started_;
    so.kind = trace::SpanKind::Server;
    so.attributes =
        Concat(Concat(conn_->spanAttrs, call_attrs_), {trace::String("request.id", id)});
    so.links = std::move(links);
    so.new_root = h_->options.traceRoot;
    std::tie(ctx, span_) = tracer->Start(ctx, name, std::move(so));

    logger_ = (sup & SuppressLogs) && !force_ ? logware::Discard() : conn_->logger;
    finished_level_ = (sup & QuietLogs) && !force_ ? slog::LevelDebug : slog::LevelInfo;
    if (!service_.empty()) logger_ = logger_.With("service", service_);
    if (!method_.empty()) logger_ = logger_.With("method", method_);
    ctx = logware::ContextWithLogger(ctx, logger_);
    // The ware's own records of the call spend the caller's budget; what
    // the handler logs is the agent's work and is not limited here.
    records_ = h_->budget->Logger(
        logger_, conn_->cred ? std::optional<uid_t>(conn_->cred->uid) : std::nullopt);
    metrics_ = (sup & SuppressMetrics) ? NoopMetrics() : conn_->metrics;
    ctx_ = ctx;
    if (sc) {
      std::lock_guard lock(g_calls_mu);
      Calls()[sc] = ctx_;
    }
    note_ = std::make_shared<ThrowNote>();
    WatchThrows(note_);
    if (sc) {
      std::lock_guard lock(g_calls_mu);
      Notes()[sc] = note_;
    }
  }

  void Begin() {
    using grpc::internal::RpcMethod;
    auto type = info_->type();
    bool server_streams = type == grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING ||
                          type == grpc::experimental::ServerRpcInfo::Type::BIDI_STREAMING;
    bool client_streams = type == grpc::experimental::ServerRpcInfo::Type::CLIENT_STREAMING ||
                          type == grpc::experimental::ServerRpcInfo::Type::BIDI_STREAMING;
    call_mo_ = trace::Sanitize(
        Concat(call_attrs_, {grpcconv::StreamType(server_streams, client_streams)}));
    all_mo_ = Concat(conn_->metricAttrs, call_mo_);
    metrics_->Active->Add(ctx_, 1, all_mo_);
    records_.DebugContext(ctx_, "rpc started ...");
  }

  void OnMessage(bool sent, const google::protobuf::Message* msg, grpc::ByteBuffer* serialized) {
    int64_t size = msg          ? static_cast<int64_t>(msg->ByteSizeLong())
                   : serialized ? static_cast<int64_t>(serialized->Length())
                                : 0;
    auto& count = sent ? snt_count_ : rcv_count_;
    auto& bytes = sent ? snt_bytes_ : rcv_bytes_;
    int64_t id = ++count;
    bytes += size;
    span_->AddEvent("message", grpcconv::MessageEventOption(sent, id, size, size),
                    std::chrono::system_clock::now());
    (sent ? metrics_->ResponseSize : metrics_->RequestSize)->Record(ctx_, size, all_mo_);
    int bits = h_->options.payloadLoggingBehavior;
    bool log = force_ || (bits & (sent ? LogOutgoingPayloads : LogIncomingPayloads));
    if (log) {
      slog::Value v = msg ? PayloadValue(*msg) : slog::StringValue("<serialized>");
      records_.LogAttrs(base::Background(), slog::LevelInfo,
                        sent ? "payload sent" : "payload received",
                        std::vector<slog::Attr>{slog::Attr("payload", std::move(v))});
    } else if (!sent && (bits & LogLastIncomingPayloadOnError) && msg) {
      last_incoming_ = PayloadValue(*msg);
    }
  }

  void Recover() {
    otelware::Fault fault;
    if (note_ && note_->set) {
      fault.message = note_->message.empty() && note_->type
                          ? "exception of type " + std::string(note_->type->name())
                          : note_->message;
      fault.type = note_->type;
      fault.stack = note_->stack;
    } else {
      fault.message = "unknown exception";
    }
    std::string stack = otelware::RecordExceptionEvent(span_, false, fault);
    // The server logger, so that suppression never hides this record.
    std::vector<slog::Attr> args;
    if (fault.type && *fault.type == typeid(base::Error))
      args.push_back(logware::Error(base::New(fault.message)));
    else
      args.push_back(slog::String("error", fault.message));
    if (!stack.empty()) args.push_back(slog::String("stacktrace", stack));
    if (!service_.empty()) args.push_back(slog::String("service", service_));
    if (!method_.empty()) args.push_back(slog::String("method", method_));
    h_->logger.LogAttrs(ctx_, slog::LevelError, "rpc triggered a panic", args);
  }

  void End(const grpc::Status& st) {
    if (ended_) return;
    ended_ = true;
    if (note_) note_->active = false;
    WatchThrows(nullptr);
    if (const grpc::ServerContextBase* sc = info_->server_context()) {
      std::lock_guard lock(g_calls_mu);
      Notes().erase(sc);
    }
    int code = static_cast<int>(st.error_code());
    bool failed = IsFailure(st.error_code());
    if (failed) span_->SetStatus(trace::StatusCode::Error, st.error_message());
    trace::Attribute status = trace::Int("rpc.grpc.status_code", code);
    span_->SetAttribute(status);
    Attrs with_status = Concat(all_mo_, {status});
    metrics_->RequestsPerRPC->Record(ctx_, rcv_count_, with_status);
    metrics_->ResponsesPerRPC->Record(ctx_, snt_count_, with_status);
    std::vector<slog::Attr> args{slog::Int64("read", rcv_bytes_), slog::Int64("wrote", snt_bytes_),
                                 slog::Int64("status", code)};
    int bits = h_->options.payloadLoggingBehavior;
    if (failed && !force_ && (bits & LogLastIncomingPayloadOnError) &&
        !(bits & LogIncomingPayloads))
      args.push_back(slog::Attr("request", last_incoming_));
    for (auto& a : tagger_->Args()) args.push_back(std::move(a));
    records_.LogAttrs(ctx_, finished_level_, "rpc finished", args);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - started_);
    metrics_->Duration->Record(ctx_, took.count(), with_status);
    metrics_->Active->Add(ctx_, -1, all_mo_);
    span_->End();
    if (const grpc::ServerContextBase* sc = info_->server_context()) {
      std::lock_guard lock(g_calls_mu);
      Calls().erase(sc);
    }
  }

  std::shared_ptr<Handler> h_;
  grpc::experimental::ServerRpcInfo* info_;
  bool tagged_ = false;
  bool ended_ = false;
  bool force_ = false;
  base::Time started_;
  std::string full_method_, service_, method_, request_id_, owned_id_;
  std::shared_ptr<const ConnBag> conn_;
  tagware::TaggerPtr tagger_;
  Attrs call_attrs_, call_mo_, all_mo_;
  base::Context ctx_;
  trace::SpanPtr span_;
  slog::Logger logger_, records_;
  slog::Level finished_level_ = slog::LevelInfo;
  std::shared_ptr<grpcconv::Metrics> metrics_;
  std::atomic<int64_t> rcv_count_{0}, rcv_bytes_{0}, snt_count_{0}, snt_bytes_{0};
  slog::Value last_incoming_;
  std::shared_ptr<ThrowNote> note_;
};

class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit Factory(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new CallInterceptor(h_, info);
  }

 private:
  std::shared_ptr<Handler> h_;
};

}  // namespace

std::string PayloadLoggingBehaviorString(int b) {
  const char* in = (b & LogLastIncomingPayloadOnError) ? "OnError"
                   : (b & LogIncomingPayloads)         ? "Always"
                                                       : "Never";
  const char* out = (b & LogOutgoingPayloads) ? "Always" : "Never";
  return base::Sprintf("(incoming: %s, outgoing: %s)", in, out);
}

Option WithLogger(slog::Logger logger) {
  return {[l = std::move(logger)](Options& o) { o.logger = l; }};
}
Option WithServerName(std::string name) {
  return {[n = std::move(name)](Options& o) { o.serverName = n; }};
}
Option WithTraceRoot(bool root) {
  return {[root](Options& o) { o.traceRoot = root; }};
}
Option WithPayloadLoggingBehavior(int behavior) {
  return {[behavior](Options& o) { o.payloadLoggingBehavior = behavior; }};
}
Option WithMaxConnsPerUID(int max, std::function<bool(uid_t)> exempt) {
  return {[max, exempt = std::move(exempt)](Options& o) {
    o.maxConnsPerUID = max;
    o.connExempt = exempt;
  }};
}
Option WithSuppressor(Suppressor s) {
  if (!s) s = [](const base::Context&, std::string_view) { return 0; };
  return {[s = std::move(s)](Options& o) { o.suppressors.push_back(s); }};
}

std::unique_ptr<Server> Server::Build(
    grpc::ServerBuilder& builder, std::vector<Option> options,
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> extra) {
  Options o;
  for (const auto& opt : options) opt.apply(o);
  std::unique_ptr<Server> s(new Server());
  s->handler_ = std::make_shared<Handler>(std::move(o));
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<Factory>(s->handler_));
  for (auto& f : extra) factories.push_back(std::move(f));
  builder.experimental().SetInterceptorCreators(std::move(factories));
  s->server_ = builder.BuildAndStart();
  if (!s->server_) return nullptr;
  return s;
}

Server::~Server() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

namespace {

// Accept errors that pass: the process or the system is short of file
// descriptors or memory for a while.
bool TemporaryAcceptError(const base::Error& err) {
  const auto* e = base::As<base::ErrnoError>(err);
  if (!e) return false;
  switch (e->errnum()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// The process's descriptors a served connection takes: its socket, which
// the runtime's poller watches without descriptors of its own.
constexpr size_t kConnDescriptors = 1;

// The open connections of each uid, by descriptor and socket inode: the
// runtime closes them without telling, so a descriptor counts while it
// still names the same socket.
class ConnCounter {
 public:
  // Counts conn's uid in, or answers false when it has max open already.
  bool Admit(int fd, uid_t uid, int max) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    auto& open = byUID_[uid];
    std::erase_if(open, [](const Entry& e) {
      // The runtime may be closing this descriptor right now: what fstat
      // finds is checked against the socket counted in.
      base::UncheckedReads unchecked;
      struct stat now {};
      return ::fstat(e.fd, &now) != 0 || now.st_ino != e.ino || now.st_dev != e.dev;
    });
    if (int(open.size()) >= max) {
      if (open.empty()) byUID_.erase(uid);
      return false;
    }
    open.push_back({fd, st.st_ino, st.st_dev});
    return true;
  }

 private:
  struct Entry {
    int fd;
    ino_t ino;
    dev_t dev;
  };
  std::map<uid_t, std::vector<Entry>> byUID_;
};

// Whether the peer of a just-accepted socket closed it without sending a
// byte: what is queued for the server is still readable, so only a client
// that never spoke reads as the end of the stream.
bool PeerLeftUnheard(int fd) {
  char b;
  ssize_t n;
  do {
    n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}
}  // namespace

base::Error Serve(const base::Context& ctx, const base::ListenerPtr& listener, Server& server,
                  std::vector<Option> options) {
  return Serve(ctx, listener, std::vector<Server*>{&server}, std::move(options));
}

base::Error Serve(const base::Context& ctx, const base::ListenerPtr& listener,
                  const std::vector<Server*>& servers, std::vector<Option> options) {
  if (servers.empty()) return base::New("no server to serve with");
  Options o;
  for (const auto& opt : options) opt.apply(o);
  auto start = std::chrono::system_clock::now();
  base::NetAddr addr = listener->Addr();
  slog::Logger log = (o.logger ? *o.logger : logware::Logger(logware::WithName("grpc")))
                         .WithAttrs(logconv::ListenFromAddr(&addr));
  auto tracer = otelware::Tracer(trace::GetTracerProvider(), kPackagePath, otelware::kVersion);
  trace::StartOptions so;
  so.start_time = start;
  so.attributes = trace::Sanitize(netconv::Listener(*listener));
  // Named, not bound: the accept thread's lambda captures the context.
  auto started = tracer->Start(ctx, "Serve", std::move(so));
  auto& sctx = started.first;
  auto& span = started.second;
  log.InfoContext(sctx, "serving ...");

  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  base::Error err;
  {
    base::TaskGroup group(base::Background());
    group.Go([&](const base::Context&) -> base::Error {
      using namespace std::chrono_literals;
      std::chrono::milliseconds delay{0};
      ConnCounter counter;
      logware::RefusalLog refusals;
      size_t next = 0;
      while (true) {
        auto conn = listener->Accept();
        if (!conn.ok()) {
          std::unique_lock lock(mu);
          if (stopping) return {};
          if (base::Is(conn.error(), base::ErrNetClosed)) return ErrClosedListener;
          if (!TemporaryAcceptError(conn.error())) return conn.error();
          delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
          log.WarnContext(sctx, "accept failed; retrying", logware::Error(conn.error()), "delay",
                          std::to_string(delay.count()) + "ms");
          stopped.wait_for(lock, delay, [&] { return stopping; });
          continue;
        }
        delay = std::chrono::milliseconds{0};
        std::lock_guard lock(mu);
        if (stopping) continue;  // refused: the server no longer takes connections
        // A client that already left (a connect and close in a loop) costs
        // no transport: under such a flood the queue of connections drains
        // at the pace of a peek, and the callers queued behind it get in.
        if (PeerLeftUnheard(conn->fd.get())) continue;
        std::optional<uid_t> uid;
        if (conn->cred) uid = conn->cred->uid;
        if ((o.maxConnsPerUID > 0 && uid && !(o.connExempt && o.connExempt(*uid)) &&
             !counter.Admit(conn->fd.get(), *uid, o.maxConnsPerUID)) ||
            !base::FdBudget::Process().TakeWhileOpen(conn->fd.get(), uid, kConnDescriptors)) {
          refusals.Refused(log, uid);
          continue;  // closed as it goes out of scope
        }
        int fd = conn->fd.Release();
        // The runtime reads the socket from its own poller.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        Server& server = *servers[next++ % servers.size()];
        server.handler()->TagConn(fd, *conn);
        grpc::AddInsecureChannelFromFd(server.grpc(), fd);
      }
    });
    // The watcher runs on this thread, which would otherwise only wait.
    err = group.RunAndWait([&](const base::Context& gctx) -> base::Error {
      base::Notifier n;
      n.Watch(gctx.Done());
      n.Watch(ctx.Done());
      while (true) {
        uint64_t g = n.Generation();
        if (gctx.IsDone()) return {};
        if (ctx.IsDone()) break;
        if (!n.WaitChange(g, std::chrono::steady_clock::now() + kClosedConnsSweep))
          ForgetClosedConns();
      }
      log.WarnContext(gctx, "parent context invalidated; shutting down ...",
                      logware::Error(ctx.Err()));
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      stopped.notify_all();
      (void)listener->Close();
      // Running calls may finish; open streams are cancelled at the limit,
      // the same for every server. A server with no call running stops at
      // once: a graceful stop also waits for every connection to close, and
      // an idle client (the agent's own, for one) would hold it to the
      // limit for nothing.
      std::vector<std::thread> stops;
      auto now = std::chrono::system_clock::now();
      auto limit = now + kGracefulStopTimeout;
      for (Server* server : servers) {
        auto deadline = server->handler()->calls.load() == 0 ? now : limit;
        stops.emplace_back([server, deadline] { server->grpc()->Shutdown(deadline); });
      }
      for (auto& t : stops) t.join();
      return {};
    });
  }
  if (err)
    log.ErrorContext(sctx, "stopped serving", logware::Error(err));
  else
    log.WarnContext(sctx, "stopped serving");
  otelware::EndSpan(span, &err);
  return err;
}

void TagLogs(const base::Context& ctx, std::vector<slog::Attr> args) {
  tagware::FromContext(ctx)->AddArgs(std::move(args));
}

base::Context CallContext(const grpc::ServerContext* sc) {
  std::lock_guard lock(g_calls_mu);
  auto it = Calls().find(sc);
  return it == Calls().end() ? base::Background() : it->second;
}

grpc::Status Recovered(const grpc::ServerContext* sc, std::exception_ptr e) {
  std::shared_ptr<ThrowNote> note;
  {
    std::lock_guard lock(g_calls_mu);
    if (auto it = Notes().find(sc); it != Notes().end()) note = it->second;
  }
  if (!note) return grpc::Status(grpc::StatusCode::INTERNAL, "Internal");
  // The note may hold the throw itself (its stack) when the body ran on
  // the thread that took the call; the exception's own text is the fault.
  bool noted = note->set;
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    note->message = x.what();
    note->type = &typeid(x);
  } catch (const base::Error& err) {
    note->message = err.Message();
    note->type = &typeid(base::Error);
  } catch (...) {
    // Of another type: the note's text, if the throw was noted.
  }
  if (!noted) note->stack.clear();
  note->set = true;
  // The call's interceptor logs and records it, and answers Internal.
  return grpc::Status(grpc::StatusCode::UNKNOWN, kCatchAllMessage);
}

std::optional<base::PeerCred> PeerCredOf(const grpc::ServerContext* sc) {
  if (!sc) return std::nullopt;
  auto bag = FindConn(sc->peer());
  return bag ? bag->cred : std::nullopt;
}

base::Context CallContext(const grpc::CallbackServerContext* sc) {
  std::lock_guard lock(g_calls_mu);
  auto it = Calls().find(sc);
  return it == Calls().end() ? base::Background() : it->second;
}

std::optional<base::PeerCred> PeerCredOf(const grpc::CallbackServerContext* sc) {
  if (!sc) return std::nullopt;
  auto bag = FindConn(sc->peer());
  return bag ? bag->cred : std::nullopt;
}

void DisableLockOrderChecks() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace klev::grpcware
