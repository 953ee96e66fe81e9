// The SCEP provisioner kind: the CA's SCEP server. The CA's list writer
// redacts the challenge and the decrypter's key members.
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

class SCEP : public Base {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  bool ForceCN = false;  // "forceCN", omitted when false
  std::string ChallengePassword;  // "challenge", omitted when empty
  std::vector<std::string> Capabilities;  // "capabilities", omitted when empty
  bool IncludeRoot = false;  // "includeRoot", omitted when false
  bool ExcludeIntermediate = false;  // "excludeIntermediate", omitted when false
  int64_t MinimumPublicKeyLength = 0;  // "minimumPublicKeyLength", omitted when 0
  Bytes DecrypterCertificate;  // "decrypterCertificate": PEM, omitted when empty
  Bytes DecrypterKeyPEM;  // "decrypterKeyPEM": PEM, omitted when empty
  std::string DecrypterKeyURI;  // "decrypterKey": a key-manager URI, omitted when empty
  std::string DecrypterKeyPassword;  // "decrypterKeyPassword", omitted when empty
  int64_t EncryptionAlgorithmIdentifier = 0;  // "encryptionAlgorithmIdentifier", omitted when 0
  std::optional<provisioner::Options> Options;  // "options", omitted when absent
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent

  // Never serialised: the controller that the CA side's Init builds (the
  // CA side adds its caches here).
  std::shared_ptr<Controller> ctl;

  // "scep/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::SCEP; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
