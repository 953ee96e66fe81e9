// An agent of the tests' own for the provider's tests and benchmarks:
// endpoints with their signers and chains, each under a reloader name.
// Set up before serving; read-only afterwards, so safe from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/agent/interface.h"

namespace klev::pkcs11server::testing {

// Lookups walk endpoints in order and return the first match. The methods themselves change only
// listings and config_, one atomic and the other under configM_; the remaining fields are read
// without a lock, which is why they must be set before serving starts. Enabling, disabling,
// deleting and the runner calls report success without doing anything, while adding a reloader and
// renewing return an error.
class FakeAgent final : public agent::Interface {
 public:
  struct Endpoint {
    ::corvane::ManagedEndpointStatus status;
    std::shared_ptr<keys::Signer> signer;
    agent::X509Certificate x509;
  };
  // A vector rather than a map, so the order of insertion is the listing order and one reloader
  // name may appear many times.
  std::vector<std::pair<std::string, Endpoint>> endpoints;  // reloader, endpoint
  std::map<std::string, std::string> sids;
  std::string hostID = "host-1234";
  // Makes GetEndpointStatuses alone fail; GetEndpointStatusesBySession does not look at it.
  bool failStatuses = false;
  // Makes Configuration() return null, which the provider's slots() and handleConnection() each
  // answer by logging an error and giving up.
  bool noConfiguration = false;
  // How often the endpoints were listed: once for every set of slot
  // objects built.
  std::atomic<int> listings{0};
  // Guards config_, which Configuration() may replace while several connection threads ask for it.
  std::mutex configM_;
  config::ConfigurationPtr config_;

  base::Error AddReloader(const base::Context&, const std::string&,
                          agent::ReloaderClientPtr) override {
    return base::New("not supported");
  }
  ::corvane::Certificate Certificate() override { return {}; }
  // The same configuration until the host id changes or NewConfiguration,
  // as the agent keeps one until the next update.
  config::ConfigurationPtr Configuration() override {
    if (noConfiguration) return nullptr;
    std::lock_guard lock(configM_);
    // The pointer matters as much as the content: the provider's SkipLog compares configurations
    // by pointer, so a new object on each call would make every left-out endpoint look newly left
    // out and warn again.
    if (!config_ || config_->host_id() != hostID) {
      auto c = std::make_shared<::corvane::Configuration>();
      c->set_host_id(hostID);
      config_ = c;
    }
    return config_;
  }
  // An update that changes nothing but the configuration's identity.
  void NewConfiguration() {
    std::lock_guard lock(configM_);
    // The next Configuration() call builds a new object with the same host id, so SkipLog forgets
    // what it has seen and warns afresh.
    config_.reset();
  }
  void DeleteReloader(const std::string&) override {}
  base::Error DisableEndpoint(const std::string&) override { return {}; }
  base::Error EnableEndpoint(const base::Context&, const std::string&) override { return {}; }
  ::corvane::CertificateStatusReport GetAgentCertificateStatusReport() override { return {}; }
  base::Result<::corvane::AgentStatus> GetAgentStatus() override { return ::corvane::AgentStatus{}; }
  base::Result<::corvane::DeviceData> GetDeviceData(const base::Context&) override {
    return ::corvane::DeviceData{};
  }
  std::optional<::corvane::Endpoint> GetEndpoint(const std::string&) override { return {}; }
  std::optional<::corvane::Endpoint> GetEndpointByName(const std::string&) override { return {}; }
  base::Result<::corvane::ManagedEndpointStatus> GetEndpointStatus(const std::string&) override {
    return agent::ErrEndpointNotFound;
  }
  base::Result<std::vector<::corvane::ManagedEndpointStatus>> GetEndpointStatuses() override {
    if (failStatuses) return base::New("agent exploded");
    std::vector<::corvane::ManagedEndpointStatus> out;
    for (const auto& [r, e] : endpoints) out.push_back(e.status);
    return out;
  }
  base::Result<agent::StatusesBySession> GetEndpointStatusesBySession() override {
    ++listings;
    agent::StatusesBySession out;
    // Groups by reloader: entries a, b, a become two statuses under a and one under b, each group
    // in insertion order.
    for (const auto& [r, e] : endpoints) out[r].push_back(e.status);
    return out;
  }
  // Ignores the reloader, so when two sessions hold the same id the earlier entry's signer is
  // returned.
  std::shared_ptr<keys::Signer> GetSigner(const std::string& id) override {
    for (const auto& [r, e] : endpoints)
      if (e.status.endpoint().id() == id) return e.signer;
    return nullptr;
  }
  std::shared_ptr<keys::Signer> GetSessionSigner(const std::string& session,
                                                 const std::string& id) override {
    // Both the session and the id must match, so an endpoint under another reloader is not found
    // and the result is null.
    for (const auto& [r, e] : endpoints)
      if (r == session && e.status.endpoint().id() == id) return e.signer;
    return nullptr;
  }
  agent::X509Certificate GetX509Certificate(const std::string& id) override {
    for (const auto& [r, e] : endpoints)
      if (e.status.endpoint().id() == id) return e.x509;
    return {};
  }
  agent::X509Certificate GetSessionX509Certificate(const std::string& session,
                                                   const std::string& id) override {
    for (const auto& [r, e] : endpoints)
      if (r == session && e.status.endpoint().id() == id) return e.x509;
    // Without a match the certificate comes back empty; the provider tests its leaf and leaves
    // such an endpoint out.
    return {};
  }
  bool HasIdentity() override { return false; }
  agent::IdentityChain Identity(const base::Context&) override { return {}; }
  bool IsEndpointReady(const std::string&) override { return true; }
  base::Result<bool> IsRunnerStopped() override { return false; }
  base::Result<::corvane::RenewEndpointResponse> RenewEndpoint(const base::Context&,
                                                               const ::corvane::Endpoint&) override {
    return base::New("not supported");
  }
  base::Result<::corvane::RenewEndpointResponse> RenewSessionEndpoint(
      const base::Context&, const ::corvane::Endpoint&, const std::vector<std::string>&) override {
    return base::New("not supported");
  }
  base::Error StartRunner() override { return {}; }
  base::Error StopRunner() override { return {}; }
  std::map<std::string, std::string> UserSessionSIDs() override { return sids; }
};

}  // namespace klev::pkcs11server::testing
