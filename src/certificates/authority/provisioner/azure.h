// The Azure provisioner kind: virtual machines prove who they are with a
// managed-identity access token for their cloud's management endpoint.
//
// On the CA side Init reads the tenant's OpenID configuration and caches
// its key set; the authorising operations verify the tokens, read the
// machine's subscription, resource group and name from "xms_mirid", apply
// the record's restrictions and answer with the sign options.
//
// Thread-safety: the identity operations only read the record; the token
// operations fill in the runtime configuration and the environment cache,
// so one record serves one caller at a time. After Init the CA side only
// reads the record; its authorising operations may run from several
// threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/cloud.h"
#include "certificates/authority/provisioner/keystore.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisioner {

// What a verified token says about the machine.
struct azureIdentity {
  azurePayload payload;
  std::string name;           // of the virtual machine or the user-assigned identity
  std::string resourceGroup;
  std::string subscriptionID;
  std::string objectID;       // "oid"
};

class Azure : public Base, public std::enable_shared_from_this<Azure> {
 public:
  std::string ID;                             // never in JSON
  std::string Type;                           // "type"
  std::string Name;                           // "name"
  std::string TenantID;                       // "tenantID", always written
  std::vector<std::string> ResourceGroups;    // "resourceGroups", null when empty
  std::vector<std::string> SubscriptionIDs;   // "subscriptionIDs", null when empty
  std::vector<std::string> ObjectIDs;         // "objectIDs", null when empty
  std::string Audience;                       // "audience", omitted when empty
  bool DisableCustomSANs = false;             // "disableCustomSANs"
  bool DisableTrustOnFirstUse = false;        // "disableTrustOnFirstUse"
  std::optional<provisioner::Claims> Claims;  // "claims"
  std::optional<provisioner::Options> Options;                // "options"

  // Never serialised: the runtime configuration, the controller (the CA
  // side adds its OpenID configuration and key store here), and the cloud
  // environment's name once the metadata service told it.
  std::optional<azureConfig> config;
  std::shared_ptr<Controller> ctl;
  std::string environment;
  openIDConfiguration oidcConfig;
  std::shared_ptr<provisioner::keyStore> keyStore;

  // The tenant id.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::Azure; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  // The SHA-256 of "xms_mirid" (one id per machine or identity), read
  // without checking the signature; ErrAllowTokenReuse with
  // DisableTrustOnFirstUse.
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // SSH host certificates only.
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  // The first key of the token's "kid" that verifies the signature decides.
  base::Result<azureIdentity> authorizeToken(const std::string& token) const;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;

  // A managed-identity access token for the machine's cloud; subject and
  // caURL are not used.
  base::Result<std::string> GetIdentityToken(const std::string& subject, const std::string& caURL);
  // The name of the cloud environment the machine runs in (cached once it
  // was read).
  base::Result<std::string> getAzureEnvironment();
};

}  // namespace klev::provisioner
