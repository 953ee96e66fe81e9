// Calls to a reload service: within the pass's context and a bound of
// seconds, and never again in the same pass once the service did not
// answer.
#include <chrono>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/time.h"
#include "pkg/endpoint/endpoint.h"

namespace klev::endpoint {
namespace {

// The services of one pass that did not answer in time.
class ReloaderPass {
 public:
  // Services are told apart by address alone. The pointer is compared and never followed, so a
  // service must be passed under the same address throughout a pass to be recognised.
  bool Silent(const void* service) const {
    std::lock_guard lock(mu_);
    return silent_.contains(service);
  }
  void MarkSilent(const void* service) {
    std::lock_guard lock(mu_);
    silent_.insert(service);
  }

 private:
  // Mutable so that the const lookup can take the lock too.
  mutable std::mutex mu_;
  std::set<const void*> silent_;
};

// The value is a shared pointer, so every context derived from the pass's one reaches the same
// set, and a mark made in one call is seen by the next.
const base::ContextKey<std::shared_ptr<ReloaderPass>> kReloaderPassKey{"endpoint.reloaderPass"};

// Null when the context did not come from WithReloaderPass. Calls are then still bounded in time,
// but a silent service is not remembered.
ReloaderPass* passOf(const base::Context& ctx) {
  const auto* p = ctx.Value(kReloaderPassKey);
  return p ? p->get() : nullptr;
}

std::string silentEarlier() {
  return base::Sprintf("%v earlier in this pass; it is asked again at the next", ErrReloaderSilent);
}

std::string silentNow() {
  return base::Sprintf("%v within %v; it is asked again at the next pass", ErrReloaderSilent,
                       base::Duration(kReloaderCallTimeout));
}

// Whether the call's own bound ended it, not the pass's context.
bool boundPassed(const base::Context& pass, const base::Context& call) {
  // The call's context also ends when the pass does, so the pass must still be live for the
  // timeout to count against the service.
  return !pass.IsDone() && base::Is(call.Err(), base::DeadlineExceeded);
}

}  // namespace

base::Context WithReloaderPass(const base::Context& ctx) {
  return base::WithValue(ctx, kReloaderPassKey, std::make_shared<ReloaderPass>());
}

grpc::Status callReloaderWith(const base::Context& ctx, const void* service,
                              const std::function<grpc::Status(const base::Context&)>& call) {
  ReloaderPass* pass = passOf(ctx);
  if (pass && pass->Silent(service)) return {grpc::StatusCode::DEADLINE_EXCEEDED, silentEarlier()};
  auto [callCtx, cancel] = base::WithTimeout(ctx, kReloaderCallTimeout);
  grpc::Status st = call(callCtx);
  // Read before cancel(), so that the context still shows how the call ended. A call that
  // succeeded just as the bound ran out keeps its success.
  const bool passed = !st.ok() && boundPassed(ctx, callCtx);
  cancel();
  if (passed) {
    if (pass) pass->MarkSilent(service);
    return {grpc::StatusCode::DEADLINE_EXCEEDED, silentNow()};
  }
  return st;
}

grpc::Status callReloader(
    const base::Context& ctx, ReloaderClient* reloader,
    const std::function<grpc::Status(ContextReloader&, const base::Context&)>& viaContext,
    const std::function<grpc::Status(grpc::ClientContext*)>& viaStub) {
  auto* named = dynamic_cast<ContextReloader*>(reloader);
  // The service behind a ContextReloader is the key when there is one; otherwise the client object
  // stands for its service.
  const void* service = named ? named->Service() : reloader;
  return callReloaderWith(ctx, service, [&](const base::Context& callCtx) {
    if (named && viaContext) return viaContext(*named, callCtx);
    // Shared, because the callback below holds the gRPC context as well and must not outlive it.
    auto cc = std::make_shared<grpc::ClientContext>();
    // The bound is kept on the steady clock but gRPC is given a system time, so the remaining time
    // is carried over: with 3 s left, the deadline is the system's now plus 3 s.
    if (auto deadline = callCtx.Deadline())
      cc->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           *deadline - std::chrono::steady_clock::now()));
    // The pass's end (a stop, a caller gone, a give-way) cancels the call;
    // the deadline is the channel's own to report.
    auto done = callCtx.Done();
    uint64_t sub = done.Subscribe([cc, callCtx] {
      if (!base::Is(callCtx.Err(), base::DeadlineExceeded)) cc->TryCancel();
    });
    grpc::Status st = viaStub(cc.get());
    done.Unsubscribe(sub);
    return st;
  });
}

// Follows the same steps as callReloaderWith, but the %w keeps ErrReloaderSilent matchable with
// base::Is, where a gRPC status carries only its text.
base::Error callReloaderInProcess(const base::Context& ctx, const void* service,
                                  const std::function<base::Error(const base::Context&)>& call) {
  ReloaderPass* pass = passOf(ctx);
  if (pass && pass->Silent(service))
    return base::Errorf("%w earlier in this pass; it is asked again at the next", ErrReloaderSilent);
  auto [callCtx, cancel] = base::WithTimeout(ctx, kReloaderCallTimeout);
  base::Error err = call(callCtx);
  const bool passed = err && boundPassed(ctx, callCtx);
  cancel();
  if (passed) {
    if (pass) pass->MarkSilent(service);
    return base::Errorf("%w within %v; it is asked again at the next pass", ErrReloaderSilent,
                        base::Duration(kReloaderCallTimeout));
  }
  return err;
}

}  // namespace klev::endpoint
