// Reload of an endpoint through its reload service, and the errors the
// agent core acts upon.
#include <chrono>

#include "pkg/endpoint/endpoint.h"

#include "base/format.h"
// Only the in-process reloader's interface: its error values keep the
// deferral matchable, which a status cannot.
#include "pkg/agent/runtime.h"
#include "vistrolix/grpcware/status.h"

namespace klev::endpoint {
namespace {

constexpr std::chrono::seconds kReloadTimeout{90};

}  // namespace

base::Error reloadOutcome(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, ErrReloadDeferred)) return err;
  if (const auto* s = base::As<grpcware::StatusError>(err)) {
    // A wrapped status reads as the whole error's text.
    const std::string message = err.Value() == s ? s->message() : err.Message();
    switch (s->code()) {
      case grpc::StatusCode::NOT_FOUND:
        return base::New("invalid agent configuration");
      case grpc::StatusCode::UNIMPLEMENTED:
        return base::Errorf("%w: %s", ErrReloadNotSupported, message);
      default:
        return base::New(message);
    }
  }
  return base::Errorf("unexpected error occurred: %w", err);
}

base::Error Manager::Reload(const base::Context& ctx) {
  if (!reloader) return {};
  auto [callCtx, cancel] = base::WithTimeout(ctx, kReloadTimeout);
  ::corvane::RequestByEndpointID req;
  req.set_id(endpoint.id());
  if (auto* in = dynamic_cast<agent::InProcessReloader*>(reloader.get())) {
    base::Error err = in->ReloadInProcess(callCtx, req);
    cancel();
    return reloadOutcome(err);
  }
  auto cc = std::make_shared<grpc::ClientContext>();
  if (auto deadline = callCtx.Deadline())
    cc->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         *deadline - std::chrono::steady_clock::now()));
  // A passed deadline is the runtime's to report (DeadlineExceeded); only a
  // cancellation cancels the call.
  auto done = callCtx.Done();
  uint64_t sub = done.Subscribe([cc, callCtx = callCtx] {
    if (!base::Is(callCtx.Err(), base::DeadlineExceeded)) cc->TryCancel();
  });
  ::corvane::ReloadResponse resp;
  grpc::Status st = reloader->Reload(cc.get(), req, &resp);
  done.Unsubscribe(sub);
  cancel();
  if (st.ok()) return {};
  return reloadOutcome(base::MakeError<grpcware::StatusError>(st.error_code(), st.error_message()));
}

}  // namespace klev::endpoint
