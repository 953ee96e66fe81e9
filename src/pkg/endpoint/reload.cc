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

constexpr std::chrono::seconds kInProcessReloadTimeout{90};

}  // namespace

base::Error reloadOutcome(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, ErrReloadDeferred) || base::Is(err, ErrReloaderSilent)) return err;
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
  ::corvane::RequestByEndpointID req;
  req.set_id(endpoint.id());
  if (auto* in = dynamic_cast<agent::InProcessReloader*>(reloader.get())) {
    // A user's reload service behind the agent's stub has its own bound
    // (the stub's, and the device runtime's for each user it forwards to);
    // this one is for the host integrations the device runtime applies
    // itself.
    auto [callCtx, cancel] = base::WithTimeout(ctx, kInProcessReloadTimeout);
    base::Error err = in->ReloadInProcess(callCtx, req);
    cancel();
    return reloadOutcome(err);
  }
  ::corvane::ReloadResponse resp;
  grpc::Status st = callReloader(
      ctx, reloader.get(), nullptr, [&](grpc::ClientContext* cc) { return reloader->Reload(cc, req, &resp); });
  if (st.ok()) return {};
  return reloadOutcome(base::MakeError<grpcware::StatusError>(st.error_code(), st.error_message()));
}

}  // namespace klev::endpoint
