// The GCP provisioner kind: Compute Engine instances prove who they are
// with the identity token that the metadata server issues for an audience.
//
// On the CA side Init builds the key store of Google's keys and the project
// validator; the authorising operations verify the tokens, apply the
// service-account, project (or organisation) and instance-age rules and
// answer with the sign options.
//
// Thread-safety: the identity operations only read the record; the token
// operations fill in the runtime configuration, so one record serves one
// caller at a time. After Init the CA side only reads the record; its
// authorising operations may run from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/cloud.h"
#include "certificates/authority/provisioner/gcp/gcp.h"
#include "certificates/authority/provisioner/keystore.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"

namespace klev::provisioner {

// The default SSH options of a certificate type.
struct gcpSSHOptions {
  SignSSHOptions defaults;
  std::string keyID;
  std::vector<std::string> principals;
  uint32_t certType = 0;
  std::string_view tmpl;
};

class GCP : public Base, public std::enable_shared_from_this<GCP> {
 public:
  std::string ID;                                // never in JSON
  std::string Type;                              // "type"
  std::string Name;                              // "name"
  std::vector<std::string> ServiceAccounts;      // "serviceAccounts", omitted when empty
  std::vector<std::string> ProjectIDs;           // "projectIDs", omitted when empty
  std::string OrganizationID;                    // "organizationID", omitted when empty
  bool DisableCustomSANs = false;                // "disableCustomSANs"
  bool DisableTrustOnFirstUse = false;           // "disableTrustOnFirstUse"
  std::optional<bool> DisableSSHCAUser;          // "disableSSHCAUser", omitted when absent
  std::optional<bool> DisableSSHCAHost;          // "disableSSHCAHost", omitted when absent
  provisioner::Duration InstanceAge;             // "instanceAge", always written
  std::optional<provisioner::Claims> Claims;     // "claims"
  std::optional<provisioner::Options> Options;                   // "options"

  // Never serialised: the runtime configuration and the controller (the CA
  // side adds its key store and project validator here).
  std::optional<gcpConfig> config;
  std::shared_ptr<Controller> ctl;
  std::shared_ptr<provisioner::keyStore> keyStore;
  std::shared_ptr<const gcp::ProjectValidator> projectValidator;

  // "gcp/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::GCP; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  // Read without checking the signature: the SHA-256 of "gcp/<name>.<instance
  // id>", or of the whole token with DisableTrustOnFirstUse.
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // Host or user certificates, by the type in the request's context
  // (certTypeKey; "host" when absent).
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  base::Result<gcpPayload> authorizeToken(const base::Context& ctx, const std::string& token) const;
  base::Error isUnauthorizedToIssueSSHCert(std::string_view certType) const;
  gcpSSHOptions genHostOptions(const gcpPayload& p) const;
  gcpSSHOptions genUserOptions(const gcpPayload& p) const;
  // "<name>.c.<project>.internal" and "<name>.<zone>.c.<project>.internal".
  static std::vector<std::string> internalDNSNames(const gcpPayload& p);
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;

  // The metadata server's identity address for the audience (makes the
  // runtime configuration when it is missing).
  std::string GetIdentityURL(const std::string& audience);
  // The provider's identity token for this provisioner's audience at the CA
  // at caURL; the subject is not used.
  base::Result<std::string> GetIdentityToken(const std::string& subject, const std::string& caURL);
};

}  // namespace klev::provisioner
