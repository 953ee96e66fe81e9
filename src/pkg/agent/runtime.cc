#include "pkg/agent/runtime.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "internal/platform/platform.h"
#include "pkg/agent/reload.h"
#include "vistrolix/grpcware/status.h"

namespace klev::agent {

namespace {

base::Error StatusErr(grpc::StatusCode code, std::string message) {
  return base::MakeError<grpcware::StatusError>(code, std::move(message));
}

// An in-process reload's failure as the status the runtime answers.
base::Error ReloadStatus(const base::Error& err) {
  if (base::Is(err, platform::ErrUnimplemented))
    return StatusErr(grpc::StatusCode::UNIMPLEMENTED, err.Message());
  return StatusErr(grpc::StatusCode::INTERNAL, err.Message());
}

}  // namespace

grpc::Status StatusOf(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const auto* s = base::As<grpcware::StatusError>(err))
    return grpc::Status(s->code(), s->message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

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

DeviceReloader::DeviceReloader(DeviceReloaderOptions options)
    : logger_(options.logger.With("logger", "device-runtime")), options_(std::move(options)) {}

void DeviceReloader::SetUser(const std::string& name, ReloaderClientPtr client) {
  std::unique_lock lock(mu_);
  users_[name] = std::move(client);
}

void DeviceReloader::DeleteUser(const std::string& name) {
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

base::Error DeviceReloader::InProcess(const base::Context& ctx,
                                      const ::corvane::Endpoint& endpoint) const {
  if (!options_.reload) return {};
  base::Error err = options_.reload(ctx, endpoint);
  return err ? ReloadStatus(err) : base::Error();
}

base::Error DeviceReloader::ReloadInProcess(const base::Context& ctx,
                                            const ::corvane::RequestByEndpointID& req) {
  std::optional<::corvane::Endpoint> endpoint;
  if (options_.lookup) endpoint = options_.lookup(req.id());
  if (!endpoint)
    return StatusErr(grpc::StatusCode::NOT_FOUND, base::Sprintf("endpoint %q not found", req.id()));

  const bool needUser =
      options_.needUser ? options_.needUser(*endpoint) : NeedsUserSession(&*endpoint);
  if (!needUser) return InProcess(ctx, *endpoint);

  auto users = SnapshotUsers();
  if (users.empty())
    return base::Errorf("%w: %q needs a logged-in user session to apply its host integrations",
                        ErrReloadDeferred, endpoint->name());
  std::vector<base::Error> failed;
  for (const auto& [name, client] : users) {
    ::corvane::ReloadResponse resp;
    grpc::Status st = client ? client->Reload(ctx, req, &resp)
                             : grpc::Status(grpc::StatusCode::UNAVAILABLE, "no reloader");
    if (!st.ok()) {
      failed.push_back(
          base::Errorf("user %q: %w", name, StatusErr(st.error_code(), st.error_message())));
      continue;
    }
    logger_.DebugContext(ctx, "dispatched device endpoint reload to user session", "endpointID",
                         endpoint->id(), "endpointName", endpoint->name(), "user", name);
  }
  if (failed.empty()) return {};
  return StatusErr(grpc::StatusCode::UNAVAILABLE, base::Join(failed).Message());
}

grpc::Status DeviceReloader::Reload(const base::Context& ctx,
                                    const ::corvane::RequestByEndpointID& req,
                                    ::corvane::ReloadResponse* resp) {
  base::Error err = ReloadInProcess(ctx, req);
  if (!err && resp) resp->Clear();
  return StatusOf(err);
}

grpc::Status DeviceReloader::Check(const base::Context&, const ::corvane::RequestByEndpointID&,
                                   ::corvane::EndpointHealthReportsResponse* resp) {
  if (resp) resp->Clear();
  return grpc::Status::OK;
}

grpc::Status DeviceReloader::CreateCertificateRequest(
    const base::Context& ctx, const ::corvane::CreateCertificateRequestRequest& req,
    ::corvane::CreateCertificateRequestResponse*) {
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

}  // namespace klev::agent
