/*
 * Applies endpoint and workload reloads inside the agent's process and wraps reloader clients in
 * the gRPC client stub interface. A reload by id looks up the endpoint, then either runs the
 * configured reload function here or goes to each client in a copy of the user map. Failures
 * travel as error values until StatusOf turns them into a status. The stub turns a client context
 * into a base context and calls its client. Its asynchronous forms compute the answer in a call
 * object the stub owns, then post the tag through an alarm. The user map and the list of calls
 * each have their own mutex.
 */
#include "pkg/agent/runtime.h"

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <grpcpp/alarm.h>

#include "base/format.h"
#include "internal/platform/platform.h"
#include "pkg/agent/reload.h"
#include "pkg/agent/usersession.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "vistrolix/grpcware/status.h"

namespace klev::agent {

namespace {

// Wrapping the code in a StatusError lets StatusOf find it again through the chain, even after a
// caller has added text around it with %w.
base::Error StatusErr(grpc::StatusCode code, std::string message) {
  return base::MakeError<grpcware::StatusError>(code, std::move(message));
}

// An in-process reload's failure as the status the runtime answers. A
// method this platform lacks is as permanent as a missing implementation,
// and its reason names the method.
base::Error ReloadStatus(const ::corvane::Endpoint& endpoint, const base::Error& err) {
  // Tested first, so an error that matches both sentinels keeps its own text instead of the
  // per-method reason.
  if (base::Is(err, platform::ErrUnimplemented))
    return StatusErr(grpc::StatusCode::UNIMPLEMENTED, err.Message());
  if (base::Is(err, platform::ErrUnsupported))
    return StatusErr(grpc::StatusCode::UNIMPLEMENTED, reloader::UnsupportedMethodReason(endpoint));
  // Only the text is carried over. Past this point the original error can no longer be matched
  // with base::Is, and any status code it held is replaced by INTERNAL.
  return StatusErr(grpc::StatusCode::INTERNAL, err.Message());
}

}  // namespace

grpc::Status StatusOf(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  // Searches the chain rather than just the outermost error, so a StatusError wrapped with %w
  // still gives its own code. The message is the inner one, without the text the wrappers added.
  if (const auto* s = base::As<grpcware::StatusError>(err))
    return grpc::Status(s->code(), s->message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

// All conditions must hold together: PLATFORM with a WIFI integration gives true, PLATFORM with no
// integrations gives false, and another method with a VPN integration also gives false. A null
// endpoint or one without reload info counts as needing no session, so its reload stays
// in-process.
bool NeedsUserSession(const ::corvane::Endpoint* endpoint) {
  if (!endpoint || !endpoint->has_reload_info()) return false;
  if (endpoint->reload_info().method() != ::corvane::PLATFORM) return false;
  for (const auto& hi : endpoint->host_integrations()) {
    if (hi.type() == ::corvane::HostIntegration::WIFI ||
        hi.type() == ::corvane::HostIntegration::VPN)
      return true;
  }
  return false;
}

// The initializers run in declaration order, and logger_ is declared before options_. The logger
// is therefore derived while options is still intact; swapping the two members would read it after
// the move.
DeviceReloader::DeviceReloader(DeviceReloaderOptions options)
    : logger_(options.logger.With("logger", "device-runtime")), options_(std::move(options)) {}

void DeviceReloader::SetUser(const std::string& name, ReloaderClientPtr client) {
  std::unique_lock lock(mu_);
  users_[name] = std::move(client);
}

void DeviceReloader::DeleteUser(const std::string& name) {
  // Declared before the lock, so it is destroyed after the lock is released. If this was the last
  // reference, the client's destructor runs without holding up other users of the map.
  ReloaderClientPtr gone;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return;
  gone = std::move(it->second);
  users_.erase(it);
}

std::map<std::string, ReloaderClientPtr> DeviceReloader::SnapshotUsers() const {
  std::shared_lock lock(mu_);
  return users_;
}

// With no reload function configured this succeeds without doing anything. Otherwise each failure
// leaves here as a StatusError, so callers need no mapping of their own.
base::Error DeviceReloader::InProcess(const base::Context& ctx,
                                      const ::corvane::Endpoint& endpoint) const {
  if (!options_.reload) return {};
  base::Error err = options_.reload(ctx, endpoint);
  return err ? ReloadStatus(endpoint, err) : base::Error();
}

base::Error DeviceReloader::ReloadInProcess(const base::Context& ctx,
                                            const ::corvane::RequestByEndpointID& req) {
  // Stays empty when no lookup is configured, so that case ends in the same NOT_FOUND as an
  // unknown id.
  std::optional<::corvane::Endpoint> endpoint;
  if (options_.lookup) endpoint = options_.lookup(req.id());
  if (!endpoint)
    return StatusErr(grpc::StatusCode::NOT_FOUND, base::Sprintf("endpoint %q not found", req.id()));

  // A configured needUser replaces the built-in rule completely; the two are not combined.
  const bool needUser =
      options_.needUser ? options_.needUser(*endpoint) : NeedsUserSession(&*endpoint);
  if (!needUser) return InProcess(ctx, *endpoint);

  // The loop below works on this copy. A user removed meanwhile is still called, since the copied
  // pointer keeps the client alive, and one added meanwhile is not reached by this reload.
  auto users = SnapshotUsers();
  // Wrapped with %w so that callers in this process can match ErrReloadDeferred and tell a
  // deferral from a failure.
  if (users.empty())
    return base::Errorf("%w: %q needs a logged-in user session to apply its host integrations",
                        ErrReloadDeferred, endpoint->name());
  std::vector<base::Error> failed;
  for (const auto& [name, client] : users) {
    ::corvane::ReloadResponse resp;
    // Each user's reload service within its own bound: one that hangs
    // costs this reload its bound once and no other user's turn.
    ReloaderClient* user = client.get();
    // A null client becomes an UNAVAILABLE failure for that user alone, without a call, and the
    // loop goes on.
    grpc::Status st = user ? endpoint::callReloaderWith(ctx, user,
                                                        [&](const base::Context& callCtx) {
                                                          return user->Reload(callCtx, req, &resp);
                                                        })
                           : grpc::Status(grpc::StatusCode::UNAVAILABLE, "no reloader");
    if (!st.ok()) {
      // Records the failure and moves on, so one user's error does not keep the others from being
      // reloaded.
      failed.push_back(
          base::Errorf("user %q: %w", name, StatusErr(st.error_code(), st.error_message())));
      continue;
    }
    logger_.DebugContext(ctx, "dispatched device endpoint reload to user session", "endpointID",
                         endpoint->id(), "endpointName", endpoint->name(), "user", name);
  }
  if (failed.empty()) return {};
  // One failure is enough to fail the whole reload, though the users that succeeded stay reloaded.
  // With two users, where the first answers OK and the second NOT_FOUND, the result is
  // UNAVAILABLE. The second user's name and error survive only in the text.
  return StatusErr(grpc::StatusCode::UNAVAILABLE, base::Join(failed).Message());
}

grpc::Status DeviceReloader::Reload(const base::Context& ctx,
                                    const ::corvane::RequestByEndpointID& req,
                                    ::corvane::ReloadResponse* resp) {
  base::Error err = ReloadInProcess(ctx, req);
  // The response is touched only on success; after a failure it keeps whatever the caller had in
  // it.
  if (!err && resp) resp->Clear();
  return StatusOf(err);
}

// Neither argument is looked at, so an id that is not configured also gets OK.
grpc::Status DeviceReloader::Check(const base::Context&, const ::corvane::RequestByEndpointID&,
                                   ::corvane::EndpointHealthReportsResponse* resp) {
  if (resp) resp->Clear();
  return grpc::Status::OK;
}

grpc::Status DeviceReloader::CreateCertificateRequest(
    const base::Context& ctx, const ::corvane::CreateCertificateRequestRequest& req,
    ::corvane::CreateCertificateRequestResponse*) {
  // The endpoint is not looked up, so an unknown id gets this same answer. The response is left
  // untouched.
  grpc::Status st(grpc::StatusCode::FAILED_PRECONDITION,
                  base::Sprintf("endpoint %q is not hardware attested and cannot be issued by the "
                                "device runtime",
                                req.endpoint_id()));
  logger_.ErrorContext(ctx, "device runtime asked to create a certificate request", "endpointID",
                       req.endpoint_id(), "error", st.error_message());
  return st;
}

grpc::Status DeviceReloader::StoreCertificate(const base::Context& ctx,
                                              const ::corvane::StoreCertificateRequest& req,
                                              ::corvane::StoreCertificateResponse*) {
  grpc::Status st(grpc::StatusCode::FAILED_PRECONDITION,
                  base::Sprintf("endpoint %q is not hardware attested and cannot be stored by the "
                                "device runtime",
                                req.endpoint_id()));
  logger_.ErrorContext(ctx, "device runtime asked to store a certificate", "endpointID",
                       req.endpoint_id(), "error", st.error_message());
  return st;
}

grpc::Status DeviceReloader::ReloadWorkload(const base::Context& ctx,
                                            const ::corvane::ReloadWorkloadRequest& req,
                                            ::corvane::ReloadWorkloadResponse* resp) {
  std::optional<::corvane::Workload> workload;
  if (options_.lookupWorkload) workload = options_.lookupWorkload(req.workload_id());
  if (!workload)
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        base::Sprintf("workload %q not found", req.workload_id()));
  ::corvane::Endpoint transient;
  transient.set_name(workload->name());
  if (workload->has_reload_info()) *transient.mutable_reload_info() = workload->reload_info();
  base::Error err = InProcess(ctx, transient);
  if (!err && resp) resp->Clear();
  return StatusOf(err);
}

namespace {

// The context a stub call runs in: the client context's deadline.
std::pair<base::Context, base::CancelFunc> CallContext(const grpc::ClientContext* cc) {
  auto deadline = cc ? cc->deadline() : std::chrono::system_clock::time_point::max();
  if (deadline == std::chrono::system_clock::time_point::max())
    return base::WithCancel(base::Background());
  return base::WithTimeout(base::Background(), deadline - std::chrono::system_clock::now());
}

// An asynchronous call whose answer is known when it starts: each request
// for a notification fires its tag on the queue at once. gRPC's callers
// never delete a call (its own live in the call's arena), so the stub owns
// them; finished() tells when Finish was asked for.
class CallBase {
 public:
  virtual ~CallBase() = default;
  // Locked because the sweep in DeviceStub::Answer may read this on one thread while Finish sets
  // it on another. Empty means Finish has not been asked for yet.
  std::optional<std::chrono::steady_clock::time_point> finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 protected:
  void markFinished() {
    std::lock_guard lock(mu_);
    // The steady clock keeps the measured age right when the wall clock is changed.
    finished_ = std::chrono::steady_clock::now();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> finished_;
};

template <class R>
class AnsweredCall final : public grpc::ClientAsyncResponseReaderInterface<R>, public CallBase {
 public:
  AnsweredCall(grpc::CompletionQueue* cq, std::function<grpc::Status(R*)> call, bool start)
      : cq_(cq), call_(std::move(call)) {
    // The wrapped call runs right here on the caller's thread, so construction takes as long as
    // the call itself.
    if (start) StartCall();
  }
  void StartCall() override {
    // Finish also comes through here, so this guard is what keeps a reload from being applied
    // twice.
    if (started_) return;
    started_ = true;
    status_ = call_(&response_);
  }
  void ReadInitialMetadata(void* tag) override {
    metadata_.Set(cq_, std::chrono::system_clock::now(), tag);
  }
  void Finish(R* msg, grpc::Status* status, void* tag) override {
    // Covers a caller that asks for the result without having called StartCall; for a started call
    // it does nothing.
    StartCall();
    // The message and status are written before the alarm is set, because another thread may take
    // the tag off the queue and read them at once. A failed call leaves the message as it was.
    if (msg && status_.ok()) *msg = response_;
    if (status) *status = status_;
    finish_.Set(cq_, std::chrono::system_clock::now(), tag);
    // Comes last: until the time is recorded the sweep in Answer cannot release this call, so the
    // object stays alive while Finish is still using it.
    markFinished();
  }

 private:
  grpc::CompletionQueue* cq_;
  std::function<grpc::Status(R*)> call_;
  bool started_ = false;
  R response_;
  grpc::Status status_;
  grpc::Alarm metadata_, finish_;
};

// How long a finished call is kept: its alarm fires at once, and one
// released while still pending only turns its tag into a cancelled one.
constexpr std::chrono::seconds kFinishedCallGrace{30};

// A reloader behind the client stub. In-process reloaders hand their
// failures over as error values; any other reloader's status becomes a
// grpcware::StatusError, the form its remote answer takes. A user's
// reloader keeps its user's SID visible, so that the keys it makes are
// recorded under their owner.
class DeviceStub final : public ::corvane::EndpointReloader::StubInterface,
                         public InProcessReloader,
                         public endpoint::ContextReloader,
                         public endpoint::UserSIDProvider {
 public:
  explicit DeviceStub(ReloaderClientPtr d)
      : d_(std::move(d)),
        inProcess_(dynamic_cast<InProcessReloader*>(d_.get())),
        session_(dynamic_cast<const SessionReloader*>(d_.get())),
        owner_(dynamic_cast<const endpoint::UserSIDProvider*>(d_.get())) {}

  std::string UserSID() const override {
    // The session interface takes precedence when a client offers both.
    if (session_) return session_->UserSID();
    return owner_ ? owner_->UserSID() : "";
  }

  grpc::Status Reload(grpc::ClientContext* cc, const ::corvane::RequestByEndpointID& req,
                      ::corvane::ReloadResponse* resp) override {
    // The synchronous methods share this shape: the context lives for one call, and cancel runs
    // after the status has been taken, so it releases the context without affecting the result.
    auto [ctx, cancel] = CallContext(cc);
    grpc::Status st = d_->Reload(ctx, req, resp);
    cancel();
    return st;
  }
  grpc::Status Check(grpc::ClientContext* cc, const ::corvane::RequestByEndpointID& req,
                     ::corvane::EndpointHealthReportsResponse* resp) override {
    auto [ctx, cancel] = CallContext(cc);
    grpc::Status st = d_->Check(ctx, req, resp);
    cancel();
    return st;
  }
  grpc::Status CreateCertificateRequest(
      grpc::ClientContext* cc, const ::corvane::CreateCertificateRequestRequest& req,
      ::corvane::CreateCertificateRequestResponse* resp) override {
    auto [ctx, cancel] = CallContext(cc);
    grpc::Status st = d_->CreateCertificateRequest(ctx, req, resp);
    cancel();
    return st;
  }
  grpc::Status StoreCertificate(grpc::ClientContext* cc,
                                const ::corvane::StoreCertificateRequest& req,
                                ::corvane::StoreCertificateResponse* resp) override {
    auto [ctx, cancel] = CallContext(cc);
    grpc::Status st = d_->StoreCertificate(ctx, req, resp);
    cancel();
    return st;
  }
  grpc::Status ReloadWorkload(grpc::ClientContext* cc, const ::corvane::ReloadWorkloadRequest& req,
                              ::corvane::ReloadWorkloadResponse* resp) override {
    auto [ctx, cancel] = CallContext(cc);
    grpc::Status st = d_->ReloadWorkload(ctx, req, resp);
    cancel();
    return st;
  }
  // The endpoint manager's calls, with the pass's context: its end (the
  // caller's cancel, a stop, a give-way) reaches the client's call.
  grpc::Status CreateCertificateRequest(const base::Context& ctx,
                                        const ::corvane::CreateCertificateRequestRequest& req,
                                        ::corvane::CreateCertificateRequestResponse* resp) override {
    // The context is handed on as it is, without CallContext, which could carry over only a
    // deadline.
    return d_->CreateCertificateRequest(ctx, req, resp);
  }
  grpc::Status StoreCertificate(const base::Context& ctx,
                                const ::corvane::StoreCertificateRequest& req,
                                ::corvane::StoreCertificateResponse* resp) override {
    return d_->StoreCertificate(ctx, req, resp);
  }
  // Identifies the client rather than the stub: two stubs around the same client return the same
  // address.
  const void* Service() const override { return d_.get(); }

  base::Error ReloadInProcess(const base::Context& ctx,
                              const ::corvane::RequestByEndpointID& req) override {
    // The error passes through unchanged, so a deferral from the device runtime can still be
    // matched by the caller.
    if (inProcess_) return inProcess_->ReloadInProcess(ctx, req);
    // A reload service: within its bound, and not again in a pass once it
    // did not answer.
    return endpoint::callReloaderInProcess(ctx, d_.get(), [&](const base::Context& callCtx) {
      ::corvane::ReloadResponse resp;
      grpc::Status st = d_->Reload(callCtx, req, &resp);
      if (st.ok()) return base::Error();
      return base::MakeError<grpcware::StatusError>(st.error_code(), st.error_message());
    });
  }

 private:
  // The request is copied: an asynchronous caller may drop its own before
  // the call starts.
  template <class R, class Q, class M>
  grpc::ClientAsyncResponseReaderInterface<R>* Answer(grpc::ClientContext* cc, const Q& req,
                                                      grpc::CompletionQueue* cq, M method,
                                                      bool start) {
    // Built before callsMu_ is taken. When start is true the whole call runs inside this
    // constructor, and under the lock a slow reload would block other asynchronous calls. The
    // lambda holds this and cc as plain pointers, so with a prepared call both must still exist
    // when it is started.
    auto call = std::make_unique<AnsweredCall<R>>(
        cq, [this, cc, req, method](R* resp) { return (this->*method)(cc, req, resp); }, start);
    // Taken before the move below empties the unique_ptr; the list owns the object, the caller
    // only borrows it.
    auto* raw = call.get();
    std::lock_guard lock(callsMu_);
    auto now = std::chrono::steady_clock::now();
    // Finished calls are swept only when a new one arrives. One finished 31 seconds ago goes, one
    // finished exactly 30 seconds ago stays, and one without a finish time is kept.
    calls_.remove_if([&](const std::unique_ptr<CallBase>& c) {
      auto f = c->finished();
      return f && now - *f > kFinishedCallGrace;
    });
    calls_.push_back(std::move(call));
    return raw;
  }

  // The stub's own form of a method (some also take a base::Context).
  template <class Q, class R>
  using StubMethod = grpc::Status (DeviceStub::*)(grpc::ClientContext*, const Q&, R*);
// Async<Method>Raw starts the call at once; PrepareAsync<Method>Raw waits
// for the caller's StartCall.
#define KLEV_DEVICE_ASYNC_FORM(Form, Method, Request, Response, start)                        \
  grpc::ClientAsyncResponseReaderInterface<::corvane::Response>* Form##Method##Raw(          \
      grpc::ClientContext* cc, const ::corvane::Request& req, grpc::CompletionQueue* cq)      \
      override {                                                                              \
    return Answer<::corvane::Response>(                                                       \
        cc, req, cq,                                                                          \
        StubMethod<::corvane::Request, ::corvane::Response>(&DeviceStub::Method), start);     \
  }
// Reload, for example, expands to AsyncReloadRaw and PrepareAsyncReloadRaw. The StubMethod
// conversion picks the overload that takes a client context, which a bare member pointer could not
// do for the two certificate methods.
#define KLEV_DEVICE_ASYNC(Method, Request, Response)                  \
  KLEV_DEVICE_ASYNC_FORM(Async, Method, Request, Response, true)      \
  KLEV_DEVICE_ASYNC_FORM(PrepareAsync, Method, Request, Response, false)
  KLEV_DEVICE_ASYNC(Reload, RequestByEndpointID, ReloadResponse)
  KLEV_DEVICE_ASYNC(Check, RequestByEndpointID, EndpointHealthReportsResponse)
  KLEV_DEVICE_ASYNC(CreateCertificateRequest, CreateCertificateRequestRequest,
                    CreateCertificateRequestResponse)
  KLEV_DEVICE_ASYNC(StoreCertificate, StoreCertificateRequest, StoreCertificateResponse)
  KLEV_DEVICE_ASYNC(ReloadWorkload, ReloadWorkloadRequest, ReloadWorkloadResponse)
#undef KLEV_DEVICE_ASYNC
#undef KLEV_DEVICE_ASYNC_FORM

  ReloaderClientPtr d_;
  InProcessReloader* inProcess_;  // d_ itself when it runs in this process
  const SessionReloader* session_;  // d_ itself when it serves one user's session
  const endpoint::UserSIDProvider* owner_;  // d_ itself when it names its session's user
  std::mutex callsMu_;
  std::list<std::unique_ptr<CallBase>> calls_;  // asynchronous calls, see CallBase
};

}  // namespace

std::shared_ptr<::corvane::EndpointReloader::StubInterface> NewDeviceReloaderStub(
    std::shared_ptr<DeviceReloader> device) {
  // DeviceReloader implements InProcessReloader, so the cast in the stub's constructor succeeds
  // and ReloadInProcess reaches the runtime directly. The stub shares ownership of the device.
  return std::make_shared<DeviceStub>(std::move(device));
}

std::shared_ptr<::corvane::EndpointReloader::StubInterface> NewReloaderStub(
    ReloaderClientPtr client) {
  return std::make_shared<DeviceStub>(std::move(client));
}

}  // namespace klev::agent
