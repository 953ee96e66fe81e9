/*
 * Serves the local gRPC calls that reload an endpoint or workload, create a certificate request
 * with the endpoint's key, and store the issued chain. Each handler checks the peer and the id,
 * then asks the agent for current data before it acts. Signers are kept in slots shared by
 * concurrent calls; a background thread fills a slot, so a key can take longer to make than one
 * call waits. The mutex mu_ guards the slot map and the thread list, while a slot's ready event
 * publishes its result. Serve keeps reopening the socket with backoff until its context ends.
 */
#include "internal/reloadsrv/reloadsrv.h"

#include <grpcpp/support/server_interceptor.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/x509util/certificate_request.h"
#include "internal/platform/cryptoutil/cryptoutil.h"
#include "internal/platform/cryptoutil/signer.h"
#include "internal/platform/platform.h"
#include "internal/socket/socket.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "rpc/schema/reflection.h"
#include "vistrolix/grpcware/grpcware.h"
#include "vistrolix/grpcware/status.h"
#include "vistrolix/logware/logware.h"

namespace klev::reloadsrv {

namespace {

using grpc::Status;
using grpc::StatusCode;

const Status& errKeyGenerationInProgress() {
  static const Status s(StatusCode::FAILED_PRECONDITION, kKeyGenerationInProgress);
  return s;
}
const Status& errBlankID() {
  static const Status s(StatusCode::INVALID_ARGUMENT, "id may not be blank");
  return s;
}
const Status& errBlankEndpointID() {
  static const Status s(StatusCode::INVALID_ARGUMENT, "endpointId may not be blank");
  return s;
}
// The error a running generation's wait ends with.
const base::Error errInProgress = base::Error(
    std::make_shared<grpcware::StatusError>(StatusCode::FAILED_PRECONDITION, kKeyGenerationInProgress));

// Wraps a code and text as an error, so that helpers can pass it through ordinary results and
// statusOf can recover the code at the end.
base::Error statusErr(StatusCode code, std::string message) {
  return base::Error(std::make_shared<grpcware::StatusError>(code, std::move(message)));
}

// An error as the status the caller gets: a status error keeps its code; a
// deadline that ran out keeps DeadlineExceeded (ownDeadlinesAreInternal
// decides whose it was); anything else is Unknown with its text.
Status statusOf(const base::Error& err) {
  if (!err) return Status::OK;
  // Tested before the deadline case, so that an error which already carries a code keeps it
  // whatever else it wraps.
  if (const auto* s = base::As<grpcware::StatusError>(err)) return Status(s->code(), s->message());
  if (base::Is(err, base::DeadlineExceeded))
    return Status(StatusCode::DEADLINE_EXCEEDED, err.Message());
  return Status(StatusCode::UNKNOWN, err.Message());
}

// A reload that cannot work here, a method this platform lacks among them,
// is Unimplemented, so that the agent does not retry it.
base::Error reloadError(const ::corvane::Endpoint& e, const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, platform::ErrUnimplemented))
    return statusErr(StatusCode::UNIMPLEMENTED, err.Message());
  // The reason is built from the endpoint's own reload settings rather than from the error's text.
  if (base::Is(err, platform::ErrUnsupported))
    return statusErr(StatusCode::UNIMPLEMENTED, reloader::UnsupportedMethodReason(e));
  return err;
}

// Refuses a caller whose uid is neither the server's nor root. The
// helper's standard streams carry no credentials and need none.
Status checkPeer(const grpc::ServerContext* sc) {
  // Handlers run this before reading the request or calling the agent, so a refused caller learns
  // nothing about which ids exist.
  auto cred = grpcware::PeerCredOf(sc);
  if (!cred) return Status::OK;
  if (cred->uid == 0 || cred->uid == ::geteuid()) return Status::OK;
  return Status(StatusCode::PERMISSION_DENIED, "permission denied");
}

// The call's context with the caller's deadline, which the ware's call
// context does not carry, so that waits and reloads end with it.
struct callContext {
  base::Context ctx;
  base::CancelFunc cancel;
  explicit callContext(const grpc::ServerContext* sc) : ctx(grpcware::CallContext(sc)) {
    auto deadline = sc->deadline();
    // gRPC reports a call without a deadline as a time in the far future. Anything a year or more
    // away therefore counts as no deadline, and the context is left without one.
    if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) {
      // The context counts on the steady clock and gRPC on the system clock, so the remaining time
      // is carried over, not the time point. A deadline 30 s ahead becomes steady now plus 30 s.
      auto left = deadline - std::chrono::system_clock::now();
      auto [c, cancelFn] = base::WithDeadline(
          ctx, std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
      ctx = c;
      cancel = cancelFn;
    }
  }
  ~callContext() {
    // Empty when no deadline was set; otherwise this releases the derived context when the handler
    // returns.
    if (cancel) cancel();
  }
};

// Makes key_info present even if the agent sent none, keeping values that are there, and
// overwrites the certificate store with the user's. Creating a request and storing its certificate
// both go through here, so the two calls see the endpoint in the same form.
void normalizeEndpoint(::corvane::Endpoint& e) {
  (void)e.mutable_key_info();
  e.mutable_certificate_info()->set_store(::corvane::USER_STORE);
}

// A time limit that ran out inside the server reaches the caller as
// Internal, so that it is not taken for the caller's own deadline.
class ownDeadlinesAreInternal final : public grpc::experimental::Interceptor {
 public:
  explicit ownDeadlinesAreInternal(grpc::experimental::ServerRpcInfo* info) : info_(info) {}
  // Runs at several points of a call but acts only just before the status is sent, when the
  // handler's result is final.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      Status st = methods->GetSendStatus();
      if (st.error_code() == StatusCode::DEADLINE_EXCEEDED && callLive()) {
        methods->ModifySendStatus(Status(
            StatusCode::INTERNAL,
            base::Sprintf("%s: %s", info_->method(),
                          grpcware::StatusError(st.error_code(), st.error_message()).Message())));
      }
    }
    // Needed on every path: the call does not move on until the interceptor lets it proceed.
    methods->Proceed();
  }

 private:
  // Tells whose deadline ran out. If the caller allowed 30 s and an inner limit of 5 s expired,
  // the call is still live and the status becomes Internal; once the caller's own time is up,
  // DeadlineExceeded passes unchanged. Without a server context the status is left alone.
  bool callLive() const {
    auto* sc = info_->server_context();
    if (!sc) return false;
    if (sc->IsCancelled()) return false;
    return sc->deadline() > std::chrono::system_clock::now();
  }
  grpc::experimental::ServerRpcInfo* info_;
};

class ownDeadlinesFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // gRPC owns the returned object and destroys it with the call, whose info the interceptor points
  // to.
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new ownDeadlinesAreInternal(info);
  }
};

// Fills in the production functions first and lets the options overwrite them in the order given,
// so the last option for a field wins.
config buildConfig(std::vector<Option> options) {
  config c;
  c.logger = logware::Discard();
  c.reload = [](const base::Context& ctx, const ::corvane::Endpoint& e) {
    return reloader::Reload(ctx, e);
  };
  c.createSigner = [](const base::Context& ctx, const ::corvane::Endpoint& e) {
    return cryptoutil::CreateSigner(ctx, e);
  };
  c.keyHolds = [](const base::Context& ctx, const ::corvane::Endpoint& e,
                  const keys::PublicKey& pub) { return cryptoutil::StoreKeyHolds(ctx, e, pub); };
  for (auto& o : options)
    if (o.apply) o.apply(c);
  // Decided after the options, so that a supplied source of randomness is used and no engine is
  // seeded in vain.
  if (!c.uniform01) {
    // The config and its functions are copied into the service and the backoff. Shared pointers
    // keep one engine behind all copies, and the mutex serialises draws from it.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mu = std::make_shared<std::mutex>();
    c.uniform01 = [engine, mu] {
      std::lock_guard lock(*mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
  }
  return c;
}

// Members are destroyed in reverse order, so the gRPC server goes before the service it calls
// through a raw pointer. Keep svc declared first.
struct server {
  std::unique_ptr<service> svc;
  std::unique_ptr<grpcware::Server> grpc;
};

server newServer(const config& cfg, AgentClientPtr agent, KMSPtr kms) {
  server s;
  s.svc = std::make_unique<service>(cfg, std::move(agent), std::move(kms));
  schema::EnableServerReflection();
  grpc::ServerBuilder builder;
  builder.RegisterService(s.svc.get());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> extra;
  extra.push_back(std::make_unique<ownDeadlinesFactory>());
  s.grpc = grpcware::Server::Build(builder,
                                   {grpcware::WithTraceRoot(true), grpcware::WithServerName("reloadsrv"),
                                    grpcware::WithLogger(cfg.logger),
                                    grpcware::WithPayloadLoggingBehavior(
                                        grpcware::LogLastIncomingPayloadOnError)},
                                   std::move(extra));
  return s;
}

}  // namespace

Option WithLogger(slog::Logger logger) {
  return {[l = std::move(logger)](config& c) { c.logger = l; }};
}
// An empty function leaves the default in place, here and in the signer and key check options
// below.
Option WithReload(ReloadFunc reload) {
  return {[r = std::move(reload)](config& c) {
    if (r) c.reload = r;
  }};
}
Option WithCreateSigner(CreateSignerFunc create) {
  return {[f = std::move(create)](config& c) {
    if (f) c.createSigner = f;
  }};
}
Option WithKeyHolds(KeyHoldsFunc holds) {
  return {[f = std::move(holds)](config& c) {
    if (f) c.keyHolds = f;
  }};
}
Option WithGenerationWait(std::chrono::nanoseconds wait) {
  return {[wait](config& c) { c.generationWait = wait; }};
}
Option WithBackoff(Backoff backoff) {
  return {[backoff](config& c) { c.backoff = backoff; }};
}
// May be empty: buildConfig then installs its own generator.
Option WithRandom(std::function<double()> uniform01) {
  return {[f = std::move(uniform01)](config& c) { c.uniform01 = f; }};
}

BackoffState::BackoffState(Backoff b, std::function<double()> uniform01)
    : b_(b), uniform01_(std::move(uniform01)) {
  Reset();
}

void BackoffState::Reset() {
  interval_ns_ = static_cast<double>(std::chrono::nanoseconds(b_.initial).count());
}

// Draws a wait around the current interval, then grows the interval for the next call. With an
// interval of 1 s, randomization 0.5 and multiplier 1.5, the wait lies between 0.5 s and 1.5 s, a
// draw of 0.5 gives exactly 1 s, and the next interval is 1.5 s.
std::chrono::nanoseconds BackoffState::Next() {
  double delta = b_.randomization * interval_ns_;
  double lo = interval_ns_ - delta, hi = interval_ns_ + delta;
  double wait = lo + uniform01_() * (hi - lo);
  double max = static_cast<double>(std::chrono::nanoseconds(b_.max).count());
  // The cap applies to the interval, not to the wait drawn from it: at a maximum of 10 s and
  // randomization 0.5 a wait can still reach 15 s.
  interval_ns_ = std::min(interval_ns_ * b_.multiplier, max);
  // A randomization above 1 puts the lower bound below zero, so negative draws become no wait.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::max(0.0, wait)));
}

// Names the slot by everything here that makes a key a different one: a changed type, protection,
// store or name gives a new slot even under the same id. The unit separator keeps neighbouring
// fields from running together, so id 1 with type 23 differs from id 12 with type 3.
std::string slotKey(const ::corvane::Endpoint& e) {
  const auto& k = e.key_info();
  return base::Sprintf("%s\x1f%d\x1f%d\x1f%d\x1f%s", e.id(), int(k.type()), int(k.protection()),
                       int(k.store()), e.name());
}

service::service(const config& cfg, AgentClientPtr agent, KMSPtr kms)
    : cfg_(cfg), agent_(std::move(agent)), kms_(std::move(kms)), tpm_(platformkms::TPM(kms_.get())) {}

service::~service() {
  std::list<generation> running;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it, because each thread locks mu_ to mark itself
    // done and would otherwise deadlock with the join. Swapping lists keeps iterators valid, so a
    // running thread still reaches its own entry.
    running.swap(generations_);
  }
  for (auto& g : running)
    if (g.thread.joinable()) g.thread.join();
}

// Fetches the agent's whole configuration and searches it for the id, so that each request works
// on current data. A failed call to the agent becomes Internal whatever its code was, which leaves
// NotFound to mean that the id is absent from the configuration.
base::Result<::corvane::Endpoint> service::fetchEndpoint(const base::Context& ctx,
                                                         const std::string& id) {
  auto log = logware::LoggerInContext(ctx).With("endpoint.id", id);
  log.DebugContext(ctx, "fetching endpoint ...");
  grpc::ClientContext cc;
  // Passes the remaining time on to the agent call, converted from the steady to the system clock;
  // without a deadline the call has no limit.
  if (auto d = ctx.Deadline()) {
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        *d - std::chrono::steady_clock::now()));
  }
  ::corvane::Configuration conf;
  Status st = agent_->GetConfiguration(&cc, ::corvane::GetConfigurationRequest(), &conf);
  if (!st.ok()) {
    auto err = base::Error(std::make_shared<grpcware::StatusError>(st.error_code(), st.error_message()));
    log.ErrorContext(ctx, "failed fetching endpoint", logware::Error(err));
    return statusErr(StatusCode::INTERNAL, base::Sprintf("failed retrieving endpoint: %v", err));
  }
  for (const auto& e : conf.endpoints()) {
    if (e.id() == id) {
      log.DebugContext(ctx, "endpoint fetched", "endpoint.name", e.name());
      return e;
    }
  }
  log.DebugContext(ctx, "endpoint does not exist");
  return statusErr(StatusCode::NOT_FOUND, "endpoint not found");
}

Status service::Reload(grpc::ServerContext* sc, const ::corvane::RequestByEndpointID* req,
                       ::corvane::ReloadResponse*) {
  if (Status st = checkPeer(sc); !st.ok()) return st;
  if (req->id().empty()) return errBlankID();
  callContext call(sc);
  auto ctx = call.ctx;
  grpcware::TagLogs(ctx, {slog::String("endpoint.id", req->id())});
  auto e = fetchEndpoint(ctx, req->id());
  if (!e.ok()) return statusOf(e.error());
  grpcware::TagLogs(ctx, {slog::String("endpoint.name", e->name())});
  // An empty error comes through both conversions as OK; the endpoint is needed to word the reason
  // when its reload method is unsupported.
  return statusOf(reloadError(*e, cfg_.reload(ctx, *e)));
}

Status service::ReloadWorkload(grpc::ServerContext* sc, const ::corvane::ReloadWorkloadRequest* req,
                               ::corvane::ReloadWorkloadResponse*) {
  if (Status st = checkPeer(sc); !st.ok()) return st;
  if (req->workload_id().empty()) return errBlankID();
  callContext call(sc);
  auto ctx = call.ctx;
  grpc::ClientContext cc;
  if (auto d = ctx.Deadline()) {
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        *d - std::chrono::steady_clock::now()));
  }
  ::corvane::GetManagedWorkloadRequest wreq;
  wreq.set_id(req->workload_id());
  ::corvane::GetManagedWorkloadResponse wresp;
  Status st = agent_->GetManagedWorkload(&cc, wreq, &wresp);
  if (!st.ok()) {
    return Status(StatusCode::INTERNAL,
                  base::Sprintf("failed retrieving workload: %s",
                                grpcware::StatusError(st.error_code(), st.error_message()).Message()));
  }
  const auto& w = wresp.workload().workload();
  grpcware::TagLogs(ctx, {slog::String("workload.id", req->workload_id()),
                          slog::String("workload.name", w.name())});
  // reloadWorkloadEndpoint: the workload's name and reload information.
  ::corvane::Endpoint e;
  e.set_name(w.name());
  // Copied only if present, so that the reload function can tell missing reload information from
  // an empty one.
  if (w.has_reload_info()) *e.mutable_reload_info() = w.reload_info();
  return statusOf(reloadError(e, cfg_.reload(ctx, e)));
}

Status service::CreateCertificateRequest(grpc::ServerContext* sc,
                                         const ::corvane::CreateCertificateRequestRequest* req,
                                         ::corvane::CreateCertificateRequestResponse* resp) {
  if (Status st = checkPeer(sc); !st.ok()) return st;
  if (req->endpoint_id().empty()) return errBlankEndpointID();
  callContext call(sc);
  auto ctx = call.ctx;
  grpcware::TagLogs(ctx, {slog::String("endpoint.id", req->endpoint_id())});
  auto e = fetchEndpoint(ctx, req->endpoint_id());
  if (!e.ok()) return statusOf(e.error());
  grpcware::TagLogs(ctx, {slog::String("endpoint.name", e->name())});
  // The key manager and TPM travel in the context, so they must be added before signerFor, which
  // hands the context on to key generation.
  ctx = cryptoutil::NewKeyManagerContext(ctx, kms_);
  if (tpm_) ctx = cryptoutil::NewTPMContext(ctx, tpm_);
  normalizeEndpoint(*e);

  auto signer = signerFor(ctx, *e);
  if (!signer.ok()) {
    const auto& err = signer.error();
    // The caller's wait is over but the generation goes on; a repeated request finds the same slot
    // and can pick up the key.
    if (base::Is(err, errInProgress)) return errKeyGenerationInProgress();
    if (base::Is(err, base::Canceled)) return Status(StatusCode::CANCELLED, err.Message());
    // Passed on as DeadlineExceeded even if the limit was an inner one: the interceptor turns it
    // into Internal while the caller still has time left.
    if (base::Is(err, base::DeadlineExceeded))
      return Status(StatusCode::DEADLINE_EXCEEDED, err.Message());
    return Status(StatusCode::INTERNAL, base::Sprintf("failed generating endpoint signer: %v", err));
  }
  if (!e->has_x509_certificate())
    return Status(StatusCode::INTERNAL, "failed validating endpoint: x509 certificate not found");
  const auto& data = e->x509_certificate();
  std::vector<std::string> sans(data.sans().begin(), data.sans().end());
  auto csr = x509util::CreateCertificateRequest(data.common_name(), sans, **signer);
  if (!csr.ok())
    return Status(StatusCode::INTERNAL,
                  base::Sprintf("failed generating endpoint CSR: %v", csr.error()));
  resp->set_csr(std::string(csr->Raw.begin(), csr->Raw.end()));
  return Status::OK;
}

// Returns the slot's signer after checking that the key storage still has its key, and replaces
// the slot once if not. The second result is not checked again, so a storage that keeps denying
// the key cannot cause a loop.
base::Result<std::shared_ptr<keys::Signer>> service::signerFor(const base::Context& ctx,
                                                               const ::corvane::Endpoint& endpoint) {
  auto got = slotSigner(ctx, endpoint);
  if (!got.ok() || !cfg_.keyHolds) return got;
  // A kept signer outlives its key file: one deleted or damaged since
  // would sign requests whose certificates can never be stored.
  auto holds = cfg_.keyHolds(ctx, endpoint, (*got)->Public());
  // A check that fails says nothing about the key, so the kept signer is used; only a definite no
  // discards it.
  if (!holds.ok() || *holds) return got;
  logware::LoggerInContext(ctx)
      .With("logger", "reloadsrv")
      .WarnContext(ctx, "the endpoint key is no longer in the key storage; making a new one",
                   "endpoint.name", endpoint.name());
  {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(slotKey(endpoint));
    // Erases only the slot that still holds the rejected signer. If two calls find the key gone
    // and the first has already put a new slot in place, the second leaves that one alone and
    // joins it. The signer may be read only once ready is set, hence the order of the tests.
    if (it != endpoints_.end() && it->second->ready.IsSet() && it->second->signer == *got)
      endpoints_.erase(it);
  }
  return slotSigner(ctx, endpoint);
}

// Finds or creates the slot for the endpoint's key. Only the call that creates it starts a
// generation; the others wait on the same slot, so simultaneous requests for one endpoint do not
// make several keys.
base::Result<std::shared_ptr<keys::Signer>> service::slotSigner(const base::Context& ctx,
                                                                const ::corvane::Endpoint& endpoint) {
  std::string key = slotKey(endpoint);
  std::shared_ptr<signerSlot> slot;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(key);
    if (it == endpoints_.end()) {
      // A call that has already ended must not leave behind an empty slot or start a key.
      if (auto err = ctx.Err()) return err;
      slot = std::make_shared<signerSlot>();
      endpoints_[key] = slot;
      created = true;
    } else {
      slot = it->second;
    }
  }
  // Ready is set after the result is written, so from here the slot can be read without the lock.
  // A failed slot is seen only by calls that picked it up before it left the map.
  if (slot->ready.IsSet()) {
    if (slot->err) return slot->err;
    return slot->signer;
  }
  if (created) {
    // Detached from the caller's cancellation, because the key serves later calls too and must not
    // be abandoned when the first one gives up.
    auto gctx = cryptoutil::NewKeyScopeContext(base::WithoutCancel(ctx), "user");
    std::list<generation> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = generations_.begin(); it != generations_.end();) {
        // Taken before the splice, which moves the node into the other list; stepping on from it
        // afterwards would walk the finished list instead.
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), generations_, it);
        it = next;
      }
      // List iterators survive later insertions and splices, so the thread can keep g to mark its
      // own entry. Holding the lock until the thread is assigned means no other call can see the
      // entry done before it has a thread to join.
      auto g = generations_.emplace(generations_.end());
      // Started under the lock: the thread marks itself done under it too.
      g->thread = std::thread([this, gctx, key, slot, endpoint, g] {
        generate(gctx, key, slot, endpoint);
        std::lock_guard done(mu_);
        g->done = true;
      });
    }
    // Each has at most its return left.
    for (auto& f : finished) f.thread.join();
  }
  if (auto err = ctx.Err()) return err;

  // One notifier watches both the slot and the context, so the wait ends on whichever comes first.
  base::Notifier n;
  n.Watch(slot->ready);
  n.Watch(ctx.Done());
  // Limits this call's wait, not the generation. With a wait of 5 s and a key that takes 12 s, the
  // first call ends as in progress after 5 s, and one made at 13 s gets the signer at once.
  auto deadline = std::chrono::steady_clock::now() + cfg_.generationWait;
  for (;;) {
    // Read before the state is tested, so that a signal arriving between the tests and the wait
    // shows up as a change and is not slept through.
    uint64_t gen = n.Generation();
    if (slot->ready.IsSet()) {
      if (slot->err) return slot->err;
      return slot->signer;
    }
    if (auto err = ctx.Err()) return err;
    if (!n.WaitChange(gen, deadline)) {
      // The key may have become ready just as the time ran out; going round once more returns it
      // instead of reporting progress.
      if (slot->ready.IsSet()) continue;
      return errInProgress;
    }
  }
}

// Runs on the background thread and always ends by setting ready, for success and failure alike,
// since callers wait for that. A finished signer stays in the map for later calls.
void service::generate(const base::Context& ctx, std::string key, std::shared_ptr<signerSlot> slot,
                       ::corvane::Endpoint endpoint) {
  base::Result<std::shared_ptr<keys::Signer>> got = base::New("key generation failed");
  try {
    got = cfg_.createSigner(ctx, endpoint);
  } catch (const std::exception& ex) {
    got = base::Errorf("panic: %s", ex.what());
  }
  if (!got.ok()) {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(key);
    // A failed slot leaves the map so that the next request starts afresh. The comparison protects
    // a newer slot that may have taken the same key.
    if (it != endpoints_.end() && it->second == slot) endpoints_.erase(it);
    slot->err = got.error();
  } else {
    slot->signer = *got;
  }
  // Comes last: readers touch the signer and the error only once this is set.
  slot->ready.Set();
}

// Parses the chain, picks the store named by the endpoint, writes the chain and then clears out
// older certificates. Failures up to and including the write are returned as Internal; the
// clean-up afterwards does not change the result.
Status service::StoreCertificate(grpc::ServerContext* sc, const ::corvane::StoreCertificateRequest* req,
                                 ::corvane::StoreCertificateResponse*) {
  if (Status st = checkPeer(sc); !st.ok()) return st;
  if (req->endpoint_id().empty()) return errBlankEndpointID();
  callContext call(sc);
  auto ctx = call.ctx;
  grpcware::TagLogs(ctx, {slog::String("endpoint.id", req->endpoint_id())});
  auto e = fetchEndpoint(ctx, req->endpoint_id());
  if (!e.ok()) return statusOf(e.error());
  grpcware::TagLogs(ctx, {slog::String("endpoint.name", e->name())});
  normalizeEndpoint(*e);

  // The whole chain is parsed before a store is opened, so one bad certificate means that nothing
  // is written.
  std::vector<x509::Certificate> chain;
  for (const auto& der : req->certificate_chain()) {
    auto cert = x509::ParseCertificate(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
    if (!cert.ok())
      return Status(StatusCode::INTERNAL,
                    base::Sprintf("failed parsing certificate chain: %v", cert.error()));
    chain.push_back(std::move(*cert));
  }

  std::string storeURI = cryptoutil::CertificateStoreURI(&*e);
  // certificateStore: a URI that names a back end gets a store of its own,
  // closed when the call ends.
  std::shared_ptr<platformkms::KMS> store = kms_;
  std::shared_ptr<platformkms::KMS> own;
  // Holds the reason until the choice of store is complete, so that both ways of failing share one
  // message prefix.
  base::Error openErr;
  if (auto u = uri::ParseWithScheme("kms", storeURI); !u.ok()) {
    openErr = base::Errorf("failed parsing %q: %w", storeURI, u.error());
  } else if (u->Has("backend")) {
    auto k = platformkms::New(ctx, storeURI);
    if (!k.ok()) {
      openErr = base::Errorf("failed creating KMS for %q: %w", storeURI, k.error());
    } else {
      own = *k;
      store = own;
    }
  }
  // Closes the store opened for this call on every return below. It is given only own, because the
  // shared key manager must stay open for other calls.
  struct Closer {
    std::shared_ptr<platformkms::KMS> k;
    ~Closer() {
      if (k) (void)k->Close();
    }
  } closer{own};
  if (openErr)
    return Status(StatusCode::INTERNAL, base::Sprintf("failed opening certificate store: %v", openErr));
  // Reached when the URI names no back end and the server was started without a key manager.
  if (!store)
    return Status(StatusCode::INTERNAL, "failed opening certificate store: no credential store");

  if (auto err = store->StoreCertificateChain({.Name = storeURI, .CertificateChain = chain}))
    return Status(StatusCode::INTERNAL, base::Sprintf("failed writing certificate chain: %v", err));
  // The first certificate is the leaf. An empty chain has none, so nothing is swept for it.
  if (!chain.empty()) sweepStaleEndpointCertificates(ctx, e->name(), chain.front());
  return Status::OK;
}

// Works on the shared key manager even if the chain went to a store of its own, and reports only
// through the log, because the new certificate is already stored by then.
void service::sweepStaleEndpointCertificates(const base::Context& ctx, const std::string& name,
                                             const x509::Certificate& leaf) {
  if (!kms_) return;
  auto log = logware::LoggerInContext(ctx).With("logger", "reloadsrv");
  auto r = kms_->CleanupStaleEndpointCertificates(name, &leaf, "user");
  if (!r.Removed.empty())
    log.InfoContext(ctx, "removed stale endpoint certificates", "endpoint.name", name, "thumbprints",
                    r.Removed);
  // Tested apart from the removals: a sweep can remove some certificates and still fail on others.
  if (r.Err)
    log.WarnContext(ctx, "failed removing stale endpoint certificates", "endpoint.name", name,
                    logware::Error(r.Err));
  if (!r.Unreadable.empty())
    log.DebugContext(ctx, "certificates with unreadable key metadata in store", "count",
                     static_cast<int64_t>(r.Unreadable.size()), "certificates", r.Unreadable);
}

// Serves on a listener the caller has opened, once and without retries. Unlike Serve it reports
// its failures, and it closes the listener itself if the server cannot be built.
base::Error ServeListener(const base::Context& ctx, AgentClientPtr agent, KMSPtr kms,
                          const base::ListenerPtr& listener, std::vector<Option> options) {
  config cfg = buildConfig(std::move(options));
  auto s = newServer(cfg, std::move(agent), std::move(kms));
  if (!s.grpc || !s.grpc->grpc()) {
    (void)listener->Close();
    return base::New("failed building the reload server");
  }
  base::Error err = grpcware::Serve(ctx, listener, *s.grpc, {grpcware::WithLogger(cfg.logger)});
  // A closed listener is the normal way to stop, so it counts as success.
  if (base::Is(err, base::ErrNetClosed)) return {};
  return err;
}

// Builds the server once and serves it on one listener after another until the context ends.
// Errors are logged or retried, not returned; a server that cannot be built ends the call at once,
// since retrying the socket would not help.
void Serve(const base::Context& ctx, AgentClientPtr agent, KMSPtr kms, const std::string& address,
           std::vector<Option> options) {
  config cfg = buildConfig(std::move(options));
  auto s = newServer(cfg, std::move(agent), std::move(kms));
  if (!s.grpc || !s.grpc->grpc()) {
    cfg.logger.ErrorContext(ctx, "failed building the reload server");
    return;
  }
  BackoffState backoff(cfg.backoff, cfg.uniform01);
  while (!ctx.IsDone()) {
    // A socket file left by an earlier run would make the bind fail, so it is removed before each
    // attempt.
    if (auto err = localsocket::Cleanup(address)) {
      cfg.logger.ErrorContext(ctx, "failed cleaning up existing socket", "socket", address,
                              logware::Error(err));
      (void)ctx.Sleep(backoff.Next());
      continue;
    }
    // Owner-only: only the server's own user (and root) may ask it for keys.
    auto ln = localsocket::Listen(
        ctx, address, {localsocket::WithLogger(cfg.logger), localsocket::WithOwnerOnly(true)});
    if (!ln.ok()) {
      (void)ctx.Sleep(backoff.Next());
      continue;
    }
    // The socket is open, so earlier failures no longer count and the next one starts again from
    // the initial interval.
    backoff.Reset();
    (void)grpcware::Serve(ctx, *ln, *s.grpc, {grpcware::WithLogger(cfg.logger)});
  }
}

}  // namespace klev::reloadsrv
