/*
 * Forwards endpoint calls over gRPC to a session helper that is launched on demand, shared by
 * overlapping calls and replaced when it fails. Do takes a counted Instance from Acquire, runs the
 * call without a lock and hands the outcome to Release, which keeps the helper, discards it or
 * arms its idle timer. Failures in a row lengthen a hold-back during which Acquire launches
 * nothing. Discard, HoldBack, ArmIdle and StopIdle expect mu_ to be held, while helpers are closed
 * and killed outside it.
 */
#include "internal/platform/usersession/client.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>

#include <algorithm>
#include <atomic>

#include "base/file.h"
#include "base/format.h"
#include "internal/platform/usersession/internal.h"
#include "slog/handler.h"

namespace klev::usersession {

// One helper with its channel. Calls hold it by shared pointer, so it outlives its replacement in
// cur_ until the last call returns. The counters and idle fields change only under mu_.
struct Client::Instance {
  HelperPtr helper;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<corvane::EndpointReloaderClient> reloader;
  int inflight = 0;
  std::function<bool()> idle_stop;  // the pending retirement
  uint64_t idle_generation = 0;     // a retirement counts only for its own arming
  // Set when the helper answers FAILED_PRECONDITION; before this time an idle helper is not
  // retired.
  base::SteadyTime working_until{};
};

namespace {

class SteadyClock final : public Clock {
 public:
  base::SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  std::function<bool()> AfterFunc(base::Duration d, std::function<void()> fn) const override {
    auto timer = base::Timer::AfterFunc(d, std::move(fn));
    return [timer]() mutable { return timer.Stop(); };
  }
};

grpc::Status Unavailable(std::string text) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::move(text));
}

base::Error StatusError(const grpc::Status& st) {
  return base::Errorf("rpc error: code = %d desc = %s", static_cast<int>(st.error_code()),
                      st.error_message());
}

// The time left in whole seconds, rounded half up: "1m59s".
std::string SecondsLeft(base::Duration d) {
  // Half a second is added before the cut to whole seconds: 118.5 s becomes 119 s, 118.4 s becomes
  // 118 s.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return base::FormatDuration(s);
}

}  // namespace

namespace internal {

base::Result<base::UniqueFd> ConnectionHandOut::Take() {
  // The exchange lets one caller through even when two arrive together. A take that fails further
  // down uses up the connection as well.
  if (used_.exchange(true)) return base::New("the session helper's connection was already used");
  int fd = conn_ ? conn_->ReadFd() : -1;
  if (fd < 0) return base::New("the session helper's connection is closed");
  // The channel will own and close its descriptor, so it gets a duplicate and the helper keeps its
  // own. Close-on-exec keeps the duplicate out of programs started later.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Errorf("dup: %w", base::ErrnoErr(errno));
  return base::UniqueFd(dup);
}

}  // namespace internal

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

// An empty logger changes nothing, so one set by an earlier option stays; New fills in a
// discarding logger when none was set.
ClientOption WithLogger(slog::Logger logger) {
  return [logger = std::move(logger)](ClientOptions& o) {
    if (logger) o.logger = logger;
  };
}

ClientOption WithClock(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](ClientOptions& o) {
    if (clock) o.clock = clock;
  };
}

std::shared_ptr<Client> Client::New(std::string sid, LaunchFunc launch,
                                    std::vector<ClientOption> options) {
  ClientOptions o;
  for (const auto& opt : options)
    if (opt) opt(o);
  if (!o.logger) o.logger = slog::Logger(slog::DiscardHandler());
  if (!o.clock) o.clock = SystemClock();
  // The client must be owned by a shared_ptr, because ArmIdle relies on weak_from_this, which is
  // empty otherwise.
  return std::shared_ptr<Client>(new Client(std::move(sid), std::move(launch), std::move(o)));
}

Client::Client(std::string sid, LaunchFunc launch, ClientOptions options)
    : sid_(std::move(sid)),
      launch_(std::move(launch)),
      log_(std::move(options.logger)),
      clock_(std::move(options.clock)) {}

// Close joins the background threads, which lets their tasks use a plain pointer to the client.
Client::~Client() { (void)Close(); }

// Runs one call between Acquire and Release. When Acquire fails nothing was counted, so Release
// must not run.
template <class Call>
grpc::Status Client::Do(const base::Context& ctx, const std::vector<CallOption>& opts, Call call) {
  InstancePtr inst;
  if (auto st = Acquire(ctx, &inst); !st.ok()) return st;
  // Shared with the cancellation callback, so the callback holds a live context whenever it runs.
  auto cc = std::make_shared<grpc::ClientContext>();
  // The context counts on the steady clock and gRPC takes a system time here, so the time left is
  // carried over: 30 s left becomes the system time plus 30 s.
  if (auto deadline = ctx.Deadline())
    cc->set_deadline(std::chrono::system_clock::now() +
                     (*deadline - std::chrono::steady_clock::now()));
  // Options run after the deadline is set and can therefore replace it.
  for (const auto& opt : opts)
    if (opt) opt(*cc);
  auto done = ctx.Done();
  // A passed deadline is the runtime's to report (DeadlineExceeded, which
  // discards the helper); only a cancellation cancels the call.
  uint64_t sub = done.Subscribe([cc, ctx] {
    if (!base::Is(ctx.Err(), base::DeadlineExceeded)) cc->TryCancel();
  });
  grpc::Status st = call(*inst->reloader, cc.get());
  done.Unsubscribe(sub);
  Release(inst, st);
  return st;
}

grpc::Status Client::Reload(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                            ::corvane::ReloadResponse* resp, const std::vector<CallOption>& opts) {
  // Capturing the request and response by reference works because Do finishes the call before it
  // returns.
  return Do(ctx, opts, [&](corvane::EndpointReloaderClient& r, grpc::ClientContext* cc) {
    return r.Reload(cc, req, resp);
  });
}

grpc::Status Client::CreateCertificateRequest(
    const base::Context& ctx, const ::corvane::CreateCertificateRequestRequest& req,
    ::corvane::CreateCertificateRequestResponse* resp, const std::vector<CallOption>& opts) {
  return Do(ctx, opts, [&](corvane::EndpointReloaderClient& r, grpc::ClientContext* cc) {
    return r.CreateCertificateRequest(cc, req, resp);
  });
}

grpc::Status Client::StoreCertificate(const base::Context& ctx,
                                      const ::corvane::StoreCertificateRequest& req,
                                      ::corvane::StoreCertificateResponse* resp,
                                      const std::vector<CallOption>& opts) {
  return Do(ctx, opts, [&](corvane::EndpointReloaderClient& r, grpc::ClientContext* cc) {
    return r.StoreCertificate(cc, req, resp);
  });
}

grpc::Status Client::ReloadWorkload(const base::Context& ctx,
                                    const ::corvane::ReloadWorkloadRequest& req,
                                    ::corvane::ReloadWorkloadResponse* resp,
                                    const std::vector<CallOption>& opts) {
  return Do(ctx, opts, [&](corvane::EndpointReloaderClient& r, grpc::ClientContext* cc) {
    return r.ReloadWorkload(cc, req, resp);
  });
}

// Answered here with an empty report and OK, so a health check neither starts a helper nor keeps
// one from going idle.
grpc::Status Client::Check(const base::Context&, const ::corvane::RequestByEndpointID&,
                           ::corvane::EndpointHealthReportsResponse* resp,
                           const std::vector<CallOption>&) {
  if (resp) resp->Clear();
  return grpc::Status::OK;
}

// On OK, out holds an instance that already counts this call, and the caller owes one Release. The
// lock is kept through the launch, so callers arriving together wait and share one helper instead
// of starting several.
grpc::Status Client::Acquire(const base::Context& ctx, InstancePtr* out) {
  std::lock_guard lock(mu_);
  if (closed_) return Unavailable(base::Sprintf("the session client for %s is closed", sid_));
  if (cur_) {
    if (!cur_->helper->Done().IsSet()) {
      // Without this a retirement armed earlier could close the helper under the new call.
      StopIdle(*cur_);
      cur_->inflight++;
      *out = cur_;
      return grpc::Status::OK;
    }
    // It exited between calls: replace it without holding back.
    InstancePtr dead = std::move(cur_);
    StopIdle(*dead);
    Go([dead] { (void)CloseInstance(dead); });
  }
  const auto now = clock_->Now();
  if (now < held_until_)
    return Unavailable(base::Sprintf(
        "the session helper for %s failed %d time(s) in a row; not starting another for %s", sid_,
        failures_, SecondsLeft(held_until_ - now)));

  auto helper = launch_(ctx);
  if (!helper.ok()) {
    HoldBack("failed starting the session helper", helper.error());
    return Unavailable(
        base::Sprintf("failed starting the session helper for %s: %v", sid_, helper.error()));
  }
  auto inst = NewInstance(*helper);
  if (!inst.ok()) {
    // No instance owns this helper yet, so it is killed here; the task's copy of the pointer keeps
    // it alive until then.
    HelperPtr h = *helper;
    Go([h] { h->Kill(); });
    HoldBack("failed connecting to the session helper", inst.error());
    return Unavailable(
        base::Sprintf("failed connecting to the session helper for %s: %v", sid_, inst.error()));
  }
  (*inst)->inflight = 1;
  cur_ = *inst;
  log_.Debug("started session helper", "sid", sid_);
  *out = cur_;
  return grpc::Status::OK;
}

base::Result<Client::InstancePtr> Client::NewInstance(const HelperPtr& helper) {
  // The helper's connection is one socket that cannot be dialled again:
  // once it breaks, calls fail and the instance is replaced.
  internal::ConnectionHandOut handout(helper->Conn());
  KLEV_ASSIGN_OR_RETURN(auto fd, handout.Take());
  grpc::ChannelArguments args;
  // The connection is never re-established, so there is no reconnection
  // back-off to tune; the minimum connect time is the one that applies.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 180000);
  auto inst = std::make_shared<Instance>();
  inst->helper = helper;
  // Release gives the descriptor up to the channel; closing it here too would close it twice.
  inst->channel = grpc::CreateCustomInsecureChannelFromFd(kHelperTarget, fd.Release(), args);
  if (!inst->channel) return base::New("the runtime made no channel over the connection");
  inst->reloader = corvane::NewEndpointReloaderClient(inst->channel);
  return inst;
}

// Settles a call by its status. A timeout or a lost connection discards the helper; other codes,
// errors included, prove that it answers and so end the row of failures.
void Client::Release(const InstancePtr& inst, const grpc::Status& status) {
  std::lock_guard lock(mu_);
  inst->inflight--;
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      // Discard acts only on the current instance, so several calls failing together on one helper
      // count as one failure.
      Discard(inst, "the session helper did not answer in time", StatusError(status));
      return;
    case grpc::StatusCode::UNAVAILABLE:
      Discard(inst, "the session helper stopped answering on its connection", StatusError(status));
      return;
    case grpc::StatusCode::FAILED_PRECONDITION:
      inst->working_until = clock_->Now() + kWorkingExtension;
      break;
    default:
      break;
  }
  // A late answer from a replaced helper must not lift the hold-back that its successor works
  // under.
  if (inst != cur_) return;
  failures_ = 0;
  held_until_ = {};
  if (inst->inflight <= 0) ArmIdle(inst, kIdleTimeout);
}

void Client::Discard(const InstancePtr& inst, const char* reason, const base::Error& err) {
  if (inst != cur_) return;  // already replaced: nothing to do
  cur_.reset();
  StopIdle(*inst);
  if (!closed_) HoldBack(reason, err);
  // The kill runs on a background thread because mu_ is held here.
  Go([inst] { KillInstance(inst); });
}

void Client::HoldBack(const char* reason, const base::Error& err) {
  // The delay doubles with each earlier failure: none gives the base, one gives twice and three
  // give eight times the base. Capping the shift at 10, a factor of 1024, keeps the product from
  // overflowing before the maximum is applied.
  const int shift = std::min(failures_, 10);
  base::Duration delay = std::chrono::duration_cast<base::Duration>(kHoldBackBase) * (1LL << shift);
  if (delay > kHoldBackMax) delay = kHoldBackMax;
  failures_++;
  held_until_ = clock_->Now() + delay;
  log_.Warn("holding back the session helper", "reason", reason, "sid", sid_, "failures", failures_,
            "holdBack", delay, "error", err);
}

void Client::ArmIdle(const InstancePtr& inst, base::Duration d) {
  StopIdle(*inst);
  const uint64_t generation = ++inst->idle_generation;
  // The instance stores the timer's stop function, so a strong reference in the callback could
  // form a cycle, and one to the client would keep it alive until the timer fires.
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Instance> weak_inst = inst;
  inst->idle_stop = clock_->AfterFunc(d, [weak, weak_inst, generation] {
    auto self = weak.lock();
    auto i = weak_inst.lock();
    if (!self || !i) return;
    // The task gets a plain pointer on purpose. If it held the last reference, the destructor
    // would run on the background thread and try to join that same thread.
    Client* client = self.get();
    client->Go([client, i, generation] { client->RetireIfIdle(i, generation); });
  });
}

void Client::StopIdle(Instance& inst) {
  // Stopping the timer is too late for a callback that has already fired and waits for mu_; the
  // raised number makes RetireIfIdle turn it away.
  inst.idle_generation++;
  if (inst.idle_stop) {
    (void)inst.idle_stop();
    inst.idle_stop = nullptr;
  }
}

void Client::RetireIfIdle(const InstancePtr& inst, uint64_t generation) {
  InstancePtr retire;
  {
    std::lock_guard lock(mu_);
    // Between the timer firing and this lock the helper may have been replaced, taken by a new
    // call or armed again; each of these makes this retirement void.
    if (inst != cur_ || inst->inflight > 0 || inst->idle_generation != generation) return;
    inst->idle_stop = nullptr;
    const auto now = clock_->Now();
    // Still within the working time, so the timer is set for the rest: with 40 s left it fires
    // again in 40 s.
    if (inst->working_until > now) {
      ArmIdle(inst, inst->working_until - now);
      return;
    }
    // Cleared before the close, so a call arriving meanwhile starts a new helper instead of using
    // the one being shut down.
    cur_.reset();
    retire = inst;
  }
  (void)CloseInstance(retire);
}

base::Error Client::CloseInstance(const InstancePtr& inst) {
  // Closing the helper shuts its socket down, which ends the channel's
  // transport too; the channel itself goes with the last holder.
  return inst->helper->Close();
}

void Client::KillInstance(const InstancePtr& inst) { inst->helper->Kill(); }

void Client::Go(std::function<void()> task) { background_.Go(std::move(task)); }

void Client::JoinBackground() { background_.Join(); }

// Calls still running keep their instance, but its helper is closed under them. A second Close
// finds no instance and returns no error.
base::Error Client::Close() {
  InstancePtr inst;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    inst = std::move(cur_);
    if (inst) StopIdle(*inst);
  }
  base::Error err;
  if (inst) err = CloseInstance(inst);
  // Joined without mu_, since a retirement under way needs that lock to finish and would otherwise
  // deadlock with this wait.
  JoinBackground();
  return err;
}

}  // namespace klev::usersession
