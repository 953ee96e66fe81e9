// The provisioner controller: what every provisioner kind shares once it is
// initialised — merged claims, accepted audiences, the three name-policy
// engines, HTTP clients, validated webhooks, and the hooks that decide
// renewals and identities. A kind builds one in Init:
//
//   KLEV_ASSIGN_OR_RETURN(ctl_, provisioner::NewController(this, claims_, options_, config));
//   KLEV_TRY(ctl_->AuthorizeRenew(ctx, cert));
//
// Thread-safety: a controller is read-only once NewController returns and
// may be used from any number of threads. It refers to its provisioner,
// which owns it and must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "certificates/authority/policy/policy.h"
#include "certificates/authority/provisioner/claims.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisioner {

// The three name-policy engines of a provisioner; each may be absent (no
// names configured for that kind).
class policyEngine {
 public:
  std::shared_ptr<const authpolicy::X509Policy> x509Policy;
  std::shared_ptr<const authpolicy::HostPolicy> sshHostPolicy;
  std::shared_ptr<const authpolicy::UserPolicy> sshUserPolicy;

  const std::shared_ptr<const authpolicy::X509Policy>& getX509() const { return x509Policy; }
  const std::shared_ptr<const authpolicy::HostPolicy>& getSSHHost() const { return sshHostPolicy; }
  const std::shared_ptr<const authpolicy::UserPolicy>& getSSHUser() const { return sshUserPolicy; }
};

// No options: no engine. Otherwise the X.509, SSH host and SSH user engines
// in this order; the first error is returned.
base::Result<std::shared_ptr<const policyEngine>> newPolicyEngine(const Options* options);

class Controller {
 public:
  // The provisioner that owns this controller.
  provisioner::Interface* Interface = nullptr;
  std::shared_ptr<const provisioner::Audiences> Audiences;
  std::shared_ptr<const provisioner::Claimer> Claimer;
  GetIdentityFunc IdentityFunc;
  provisioner::AuthorizeRenewFunc AuthorizeRenewFunc;
  provisioner::AuthorizeSSHRenewFunc AuthorizeSSHRenewFunc;

  // The configured client, else a default one (a request whose context has
  // no deadline gets 30 seconds).
  std::shared_ptr<HTTPClient> GetHTTPClient() const;
  std::shared_ptr<HTTPClient> GetWebhookClient() const { return webhookClient_; }
  const std::vector<std::shared_ptr<Webhook>>& GetWebhooks() const { return webhooks_; }
  // Wraps every transport that a webhook call builds; never empty.
  const WrapTransportFunc& GetWrapTransport() const { return wrapTransport_; }
  // The name-policy engines; null when the provisioner has no options.
  const std::shared_ptr<const policyEngine>& GetPolicy() const { return policy_; }

  base::Result<Identity> GetIdentity(const base::Context& ctx, const std::string& email) const;
  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) const;
  base::Error AuthorizeSSHRenew(const base::Context& ctx,
                                const sshutil::SSHCertificate& cert) const;

  // The provisioner's own operations, unchanged.
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) const;
  base::Result<SSHRekey> AuthorizeSSHRekey(const base::Context& ctx,
                                           const std::string& token) const;
  base::Error AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) const;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) const;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) const;
  EncryptedKey GetEncryptedKey() const;
  std::string GetID() const;
  std::string GetIDForToken() const;
  std::string GetName() const;
  base::Result<std::string> GetTokenID(const std::string& token) const;
  Type GetType() const;
  base::Error Init(const Config& config) const;

 private:
  friend base::Result<std::shared_ptr<Controller>> NewController(
      provisioner::Interface* p, const std::optional<Claims>& claims, Options* options,
      const Config& config);

  std::shared_ptr<const policyEngine> policy_;
  std::shared_ptr<HTTPClient> httpClient_;
  std::shared_ptr<HTTPClient> webhookClient_;
  std::vector<std::shared_ptr<Webhook>> webhooks_;
  WrapTransportFunc wrapTransport_;
};

// Builds the controller of a provisioner: claims merged over the global
// ones and validated, the name-policy engines, the webhooks validated (their
// kinds upper-cased in place). Errors are returned unchanged.
base::Result<std::shared_ptr<Controller>> NewController(provisioner::Interface* p,
                                                        const std::optional<Claims>& claims,
                                                        Options* options, const Config& config);

// The default rules.
// Only OIDC provisioners: the sanitised local part, the local part and the
// whole address, empty and repeated entries dropped.
base::Result<Identity> DefaultIdentityFunc(const base::Context& ctx,
                                           const provisioner::Interface& p,
                                           const std::string& email);
// The local part lower-cased; a-z, 0-9 and "-" kept, "." dropped, anything
// else "_".
std::string SanitizeSSHUserPrincipal(std::string_view email);
base::Error DefaultAuthorizeRenew(const base::Context& ctx, const Controller& c,
                                  const x509::Certificate& cert);
base::Error DefaultAuthorizeSSHRenew(const base::Context& ctx, const Controller& c,
                                     const sshutil::SSHCertificate& cert);

// The HTTP client of a controller without a configured one.
std::shared_ptr<HTTPClient> NewDefaultHTTPClient(httpware::TransportPtr transport = nullptr);
inline constexpr std::chrono::seconds kDefaultHTTPTimeout{30};

}  // namespace klev::provisioner
