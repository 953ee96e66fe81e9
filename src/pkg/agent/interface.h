// What the agent's local servers may ask of the agent core.
//
// The IPC server and the PKCS#11 provider reach the running agent only
// through Interface; the Agent implements it, tests put fakes in its place.
// Every operation may run on any server thread, concurrently with the
// agent's own passes and with each other, so an implementation must be safe
// from any thread.
//
//   std::shared_ptr<agent::Interface> a = ...;
//   if (auto cfg = a->Configuration()) ...        // null before the first pass
//   auto status = a->GetEndpointStatus(id);        // ErrEndpointNotFound, ...
//
// Endpoint reloaders handed to AddReloader belong to the agent from then on:
// it closes one when it is replaced or deleted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "pkg/config/config.h"
#include "pkg/endpoint/contextcalls.h"
#include "rpc/corvane/corvane.h"

namespace klev::agent {

// Shared error values, matched through the wrap chain.
inline const base::Error ErrEndpointNotFound = base::New("endpoint not found");
inline const base::Error ErrEndpointDisabled = base::New("endpoint disabled");
inline const base::Error ErrEndpointNotInitialized = base::New("endpoint not initialized");
inline const base::Error ErrAgentStopped = base::New("agent stopped");
// What a called-off wait on a CA ends with (the pass gave way to another
// one), and what its hooks are told.
inline const base::Error ErrCalledOff =
    base::New("called off: another reconcile pass asked for the gate");
// A reloader login refused until the agent can initialise endpoints.
inline const base::Error ErrAgentNotReady =
    base::New("agent is not yet ready to initialize endpoints");

// The reserved reloader names: the device runtime, and the foreground
// agent's own endpoint-reload server.
inline constexpr const char* kDeviceReloader = "*device*";
inline constexpr const char* kRootReloader = "root";

// Whether a reloader is one of the machine's own rather than a user's
// session: only these feed the built-in SSH agent, which is root's.
inline bool IsMachineReloader(std::string_view name) {
  return name == kDeviceReloader || name == kRootReloader;
}

// A client of the endpoint-reloader service of one reloader: a user's
// endpoint-reload server or session helper. Each call runs with the
// context's deadline and cancellation and returns the server's answer.
// Safe from any thread.
// (CreateCertificateRequest and StoreCertificate: endpoint::ContextCertificateCalls.)
class ReloaderClient : public endpoint::ContextCertificateCalls {
 public:
  virtual grpc::Status Reload(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                              ::corvane::ReloadResponse* resp) = 0;
  virtual grpc::Status Check(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                             ::corvane::EndpointHealthReportsResponse* resp) = 0;
  virtual grpc::Status ReloadWorkload(const base::Context& ctx,
                                      const ::corvane::ReloadWorkloadRequest& req,
                                      ::corvane::ReloadWorkloadResponse* resp) = 0;
  // Releases the connection; later calls fail.
  virtual base::Error Close() = 0;
};
using ReloaderClientPtr = std::shared_ptr<ReloaderClient>;

using CertificatePtr = std::shared_ptr<const x509::Certificate>;

// An endpoint's leaf certificate and its issuers (leaf's issuer first);
// leaf is null when the endpoint has no X.509 certificate.
struct X509Certificate {
  CertificatePtr leaf;
  std::vector<CertificatePtr> issuers;
};

// The agent's identity: its certificate chain (leaf first) and signer; both
// empty before the agent has an identity.
struct IdentityChain {
  std::vector<CertificatePtr> chain;
  std::shared_ptr<keys::Signer> signer;
};

// Reloader name -> the statuses of the endpoints that reloader serves, in
// the reloader's order.
using StatusesBySession = std::map<std::string, std::vector<::corvane::ManagedEndpointStatus>>;

class Interface {
 public:
  virtual ~Interface() = default;

  // Registers (or replaces) the endpoint reloader under name and runs the
  // reloader's admission; ErrAgentNotReady while the gate is shut. On
  // failure the caller keeps the client and closes it.
  virtual base::Error AddReloader(const base::Context& ctx, const std::string& name,
                                  ReloaderClientPtr client) = 0;
  // The agent identity certificate as a record.
  virtual ::corvane::Certificate Certificate() = 0;
  // The configuration in force; null before the first initialisation pass.
  virtual config::ConfigurationPtr Configuration() = 0;
  // Removes the reloader registered under name (closing its client); an
  // unknown name is no error.
  virtual void DeleteReloader(const std::string& name) = 0;
  // ErrEndpointNotFound when neither the configuration in force nor an
  // initialised endpoint has the id (letter case ignored). Enabling an
  // endpoint that the passes kept no manager for (one disabled at the last
  // start or configuration update) initialises it, within ctx, as the
  // initialization pass would.
  virtual base::Error DisableEndpoint(const std::string& id) = 0;
  virtual base::Error EnableEndpoint(const base::Context& ctx, const std::string& id) = 0;
  virtual ::corvane::CertificateStatusReport GetAgentCertificateStatusReport() = 0;
  virtual base::Result<::corvane::AgentStatus> GetAgentStatus() = 0;
  // What the management service knows of the device.
  virtual base::Result<::corvane::DeviceData> GetDeviceData(const base::Context& ctx) = 0;
  // The configured endpoint with the id, or by name (exact comparison).
  virtual std::optional<::corvane::Endpoint> GetEndpoint(const std::string& id) = 0;
  virtual std::optional<::corvane::Endpoint> GetEndpointByName(const std::string& name) = 0;
  // ErrEndpointNotFound for an id no reloader serves.
  virtual base::Result<::corvane::ManagedEndpointStatus> GetEndpointStatus(
      const std::string& id) = 0;
  virtual base::Result<std::vector<::corvane::ManagedEndpointStatus>> GetEndpointStatuses() = 0;
  virtual base::Result<StatusesBySession> GetEndpointStatusesBySession() = 0;
  // The signer of the endpoint's key; null when it has none.
  virtual std::shared_ptr<keys::Signer> GetSigner(const std::string& id) = 0;
  // The signer of the key that one session (reloader name) holds for the
  // endpoint (exact id); null when that session holds none. Each session
  // has a key of its own, so a caller gets the key of its own session.
  virtual std::shared_ptr<keys::Signer> GetSessionSigner(const std::string& session,
                                                         const std::string& id) = 0;
  virtual X509Certificate GetX509Certificate(const std::string& id) = 0;
  // The certificate and issuers one session holds for the endpoint (exact
  // id), to go with GetSessionSigner; empty when that session holds none.
  virtual X509Certificate GetSessionX509Certificate(const std::string& session,
                                                    const std::string& id) = 0;
  virtual bool HasIdentity() = 0;
  virtual IdentityChain Identity(const base::Context& ctx) = 0;
  // Whether the endpoint with the id has a usable, current certificate.
  virtual bool IsEndpointReady(const std::string& id) = 0;
  virtual base::Result<bool> IsRunnerStopped() = 0;
  // Renews the endpoint's certificate now; the context carries the
  // configuration. ErrEndpointNotFound, ErrEndpointDisabled,
  // ErrEndpointNotInitialized and ErrAgentStopped come wrapped.
  virtual base::Result<::corvane::RenewEndpointResponse> RenewEndpoint(
      const base::Context& ctx, const ::corvane::Endpoint& endpoint) = 0;
  // RenewEndpoint of the certificate that the first of the named sessions
  // holding the endpoint has; the other sessions' certificates stay.
  // ErrEndpointNotFound when no session is named.
  virtual base::Result<::corvane::RenewEndpointResponse> RenewSessionEndpoint(
      const base::Context& ctx, const ::corvane::Endpoint& endpoint,
      const std::vector<std::string>& sessions) = 0;
  virtual base::Error StartRunner() = 0;
  virtual base::Error StopRunner() = 0;
  // User name -> SID of every user-session runtime.
  virtual std::map<std::string, std::string> UserSessionSIDs() = 0;
};

using InterfacePtr = std::shared_ptr<Interface>;

}  // namespace klev::agent
