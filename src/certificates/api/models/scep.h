// The masked form of a SCEP provisioner, written in place of the full record
// whenever a provisioner list leaves the CA: the challenge, the decrypter key
// and its password and the decrypter material are replaced by a fixed text.
//
// Thread-safety: a SCEP record is a plain value; reading it from several
// threads is safe, writing needs the caller's exclusion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/provisioner.h"

namespace klev::models {

using JSON = provisioner::JSON;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kRedacted = "*** REDACTED ***";

class SCEP final : public provisioner::Interface {
 public:
  std::string ID;  // never written
  std::string Type;
  std::string Name;
  bool ForceCN = false;
  std::string ChallengePassword;
  std::vector<std::string> Capabilities;
  bool IncludeRoot = false;
  bool ExcludeIntermediate = false;
  int64_t MinimumPublicKeyLength = 0;
  Bytes DecrypterCertificate;
  Bytes DecrypterKeyPEM;
  std::string DecrypterKeyURI;
  std::string DecrypterKeyPassword;
  int64_t EncryptionAlgorithmIdentifier = 0;
  // The provisioner's options and claims, as their own JSON objects.
  std::optional<JSON> Options;
  std::optional<JSON> Claims;

  // The masked record of a SCEP provisioner's own JSON object: the plain
  // members copied, the secrets replaced by kRedacted. Members of the wrong
  // JSON type fail.
  static base::Result<SCEP> Masked(const JSON& full, std::string id);

  base::Error AuthorizeRenew(const base::Context&, const x509::Certificate&) override;
  base::Error AuthorizeRevoke(const base::Context&, const std::string&) override;
  base::Result<provisioner::SSHRekey> AuthorizeSSHRekey(const base::Context&,
                                                        const std::string&) override;
  base::Result<sshutil::SSHCertificate> AuthorizeSSHRenew(const base::Context&,
                                                          const std::string&) override;
  base::Error AuthorizeSSHRevoke(const base::Context&, const std::string&) override;
  base::Result<std::vector<provisioner::SignOptionPtr>> AuthorizeSSHSign(
      const base::Context&, const std::string&) override;
  base::Result<std::vector<provisioner::SignOptionPtr>> AuthorizeSign(const base::Context&,
                                                                      const std::string&) override;
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  // ID when set, else "scep/" + Name.
  std::string GetID() const override;
  std::string GetIDForToken() const override { return "scep/" + Name; }
  std::string GetName() const override { return Name; }
  base::Result<std::string> GetTokenID(const std::string&) const override;
  provisioner::Type GetType() const override { return provisioner::Type::SCEP; }
  base::Error Init(const provisioner::Config&) override;

  // Every plain member is written, even when empty; capabilities, options
  // and claims only when set.
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::models
