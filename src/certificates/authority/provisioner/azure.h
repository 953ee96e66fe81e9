// The Azure provisioner kind: virtual machines prove who they are with a
// managed-identity access token for their cloud's management endpoint.
//
// Thread-safety: the identity operations only read the record; the token
// operations fill in the runtime configuration and the environment cache,
// so one record serves one caller at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/cloud.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisioner {

class Azure : public Base {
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

  // The tenant id.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::Azure; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;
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
