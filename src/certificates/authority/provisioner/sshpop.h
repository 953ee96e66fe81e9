// The SSHPOP provisioner kind: proof of possession of an SSH certificate
// the CA issued. It has no options.
//
// On the CA side a token carries the certificate in its "sshpop" header
// (standard base64 of the wire form) and is signed with the certificate's
// key; the certificate must carry a signature of one of the CA's SSH keys
// (user keys for user certificates, host keys otherwise). It serves SSH
// revocation, and renewal and rekeying of host certificates; everything
// else is refused.
//
// Thread-safety: a decoded record is a plain value; its identity
// operations only read it. After Init the record is only read, and its
// authorising operations may run from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/jose/jose.h"
#include "crypto/sshutil/certificate.h"

namespace klev::provisioner {

// The claims of an SSHPOP token (those of jwtPayload without "cnf") and the
// certificate of its header, which is never serialised.
struct sshPOPPayload {
  jose::Claims Claims;
  std::vector<std::string> SANs;    // "sans"
  std::optional<klevPayload> Klev;  // "klev"
  sshutil::SSHCertificate sshCert;

  base::Error Validate(const jose::Expected& e) const;
  base::Error ValidateWithLeeway(const jose::Expected& e, std::chrono::seconds leeway) const;
};

// The certificate of a token's "sshpop" header and the parsed token. The
// failures are plain errors ("extractSSHPOPCert; ...").
struct SSHPOPCert {
  sshutil::SSHCertificate cert;
  jose::JSONWebSignature token;
};
base::Result<SSHPOPCert> ExtractSSHPOPCert(const std::string& token);

class SSHPOP : public Base, public std::enable_shared_from_this<SSHPOP> {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent

  // Never serialised: the controller and the CA's SSH keys that the CA
  // side's Init takes.
  std::shared_ptr<Controller> ctl;
  provisioner::SSHKeys sshPubKeys;

  // "sshpop/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::SSHPOP; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  base::Error AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<sshutil::SSHCertificate> AuthorizeSSHRenew(const base::Context& ctx,
                                                          const std::string& token) override;
  base::Result<SSHRekey> AuthorizeSSHRekey(const base::Context& ctx,
                                           const std::string& token) override;
  // The verified claims and certificate of a token for one of the
  // audiences; the certificate's validity is checked when asked.
  base::Result<sshPOPPayload> authorizeToken(const std::string& token,
                                             const std::vector<std::string>& audiences,
                                             bool checkValidity) const;

  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
