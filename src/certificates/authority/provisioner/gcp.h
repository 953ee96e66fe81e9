// The GCP provisioner kind: Compute Engine instances prove who they are
// with the identity token that the metadata server issues for an audience.
//
// Thread-safety: the identity operations only read the record; the token
// operations fill in the runtime configuration, so one record serves one
// caller at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/cloud.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisioner {

class GCP : public Base {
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

  // "gcp/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::GCP; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;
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
