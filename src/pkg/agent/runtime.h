// The device runtime: the reloader registered under "*device*" that serves
// the hardware-attested endpoints inside the agent's own process.
//
//   auto device = std::make_shared<agent::DeviceReloader>(agent::DeviceReloaderOptions{
//       .logger = log, .lookup = lookupEndpoint, .lookupWorkload = lookupWorkload,
//       .reload = reloader::Reload});
//   device->SetUser("alice", aliceClient);      // at each admitted login
//   base::Error err = device->ReloadInProcess(ctx, req);
//   if (base::Is(err, agent::ErrReloadDeferred)) ...  // nobody is logged on
//
// It answers the five reloader operations itself. A platform reload that
// writes Wi-Fi or VPN profiles must run in a user's session, so it goes to
// every known user reloader, one after another; while there is none the
// reload is deferred. Every other reload, and every workload reload, is
// applied in-process. It never creates a request or stores a certificate.
//
// All operations are safe from any thread. The users sit behind their own
// lock, which is held only to change or copy the map: the users are called
// on a copy, so a slow session helper never holds up a login or a logout.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "corvane/config.pb.h"
#include "corvane/ipc.grpc.pb.h"
#include "corvane/ipc.pb.h"
#include "pkg/agent/interface.h"
#include "slog/logger.h"

namespace klev::agent {

// The status of a reload's outcome: OK for none, the code and message of a
// grpcware::StatusError in the chain, Unknown with the text for any other
// error.
grpc::Status StatusOf(const base::Error& err);

// A reloader that runs in the caller's process and so can hand its failures
// over as error values, matched through the wrap chain (the deferral in
// particular); every other failure is a grpcware::StatusError. The
// status-returning Reload gives the same outcome as a status, the deferral
// as Unknown with its text, as an unmapped error reaches a remote caller.
class InProcessReloader {
 public:
  virtual ~InProcessReloader() = default;
  virtual base::Error ReloadInProcess(const base::Context& ctx,
                                      const ::corvane::RequestByEndpointID& req) = 0;
};

// True for a PLATFORM reload with a Wi-Fi or VPN host integration: one that
// must run in a logged-on user's session.
bool NeedsUserSession(const ::corvane::Endpoint* endpoint);

struct DeviceReloaderOptions {
  // The agent's logger; the runtime adds "logger" = "device-runtime".
  slog::Logger logger;
  // The configured endpoint with exactly this id.
  std::function<std::optional<::corvane::Endpoint>(const std::string& id)> lookup;
  // The configured managed workload's workload with exactly this id.
  std::function<std::optional<::corvane::Workload>(const std::string& id)> lookupWorkload;
  // Applies an endpoint's reload method in this process.
  std::function<base::Error(const base::Context&, const ::corvane::Endpoint&)> reload;
  // Whether a reload must go to the users; NeedsUserSession when unset.
  std::function<bool(const ::corvane::Endpoint&)> needUser;
};

class DeviceReloader final : public ReloaderClient, public InProcessReloader {
 public:
  explicit DeviceReloader(DeviceReloaderOptions options);

  // Stores or replaces the user's reloader.
  void SetUser(const std::string& name, ReloaderClientPtr client);
  // An unknown name changes nothing.
  void DeleteUser(const std::string& name);
  std::map<std::string, ReloaderClientPtr> SnapshotUsers() const;

  // NotFound for an unknown id; the deferral (wrapping ErrReloadDeferred)
  // while no user is known; Unavailable with one line per failed user;
  // Unimplemented or Internal for an in-process failure.
  base::Error ReloadInProcess(const base::Context& ctx,
                              const ::corvane::RequestByEndpointID& req) override;

  grpc::Status Reload(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                      ::corvane::ReloadResponse* resp) override;
  // Empty: the device runtime reports no health of its own.
  grpc::Status Check(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                     ::corvane::EndpointHealthReportsResponse* resp) override;
  // Always FailedPrecondition, with an error-level log line.
  grpc::Status CreateCertificateRequest(const base::Context& ctx,
                                        const ::corvane::CreateCertificateRequestRequest& req,
                                        ::corvane::CreateCertificateRequestResponse* resp) override;
  grpc::Status StoreCertificate(const base::Context& ctx,
                                const ::corvane::StoreCertificateRequest& req,
                                ::corvane::StoreCertificateResponse* resp) override;
  // Applied in-process to an endpoint that carries only the workload's name
  // and reload information; never forwarded to users.
  grpc::Status ReloadWorkload(const base::Context& ctx, const ::corvane::ReloadWorkloadRequest& req,
                              ::corvane::ReloadWorkloadResponse* resp) override;
  // The device runtime lives as long as the agent: nothing to release.
  base::Error Close() override { return {}; }

 private:
  base::Error InProcess(const base::Context& ctx, const ::corvane::Endpoint& endpoint) const;

  const slog::Logger logger_;
  const DeviceReloaderOptions options_;
  mutable std::shared_mutex mu_;  // guards users_ only
  std::map<std::string, ReloaderClientPtr> users_;
};

// The device runtime behind the endpoint reloader's client stub, the form
// the endpoint manager holds. Each call runs within the client context's
// deadline; its other settings are ignored. Asynchronous calls are answered
// at once on their completion queue; the stub owns them, so they must end
// before it is released. The stub also offers ReloadInProcess,
// so that a caller that finds InProcessReloader on it gets the deferral as
// an error value.
std::shared_ptr<::corvane::EndpointReloader::StubInterface> NewDeviceReloaderStub(
    std::shared_ptr<DeviceReloader> device);
// Any reloader client behind the stub; the device runtime's in-process
// failures keep their error values.
std::shared_ptr<::corvane::EndpointReloader::StubInterface> NewReloaderStub(
    ReloaderClientPtr client);

}  // namespace klev::agent
