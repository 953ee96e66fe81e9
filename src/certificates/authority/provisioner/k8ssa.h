// The K8sSA provisioner kind: Kubernetes service-account tokens.
//
// Thread-safety: a decoded record is a plain value; its identity
// operations only read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisioner {

class K8sSA : public Base {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  Bytes PubKeys;  // "publicKeys": PEM public keys, omitted when empty
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent
  std::optional<provisioner::Options> Options;  // "options", omitted when absent

  // Never serialised: the controller that the CA side's Init builds (the
  // CA side adds its caches here).
  std::shared_ptr<Controller> ctl;

  // "k8ssa/k8sSA-default", whatever the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::K8sSA; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
