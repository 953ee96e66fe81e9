// The Nebula provisioner kind: tokens signed by a Nebula host whose
// certificate (the "nebula" header) one of Roots issued. The certificate's
// name and networks bound the names the host may ask for. It answers every
// operation itself (no Base).
//
// Thread-safety: after Init the record is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/nebulacert/nebulacert.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"

namespace klev::provisioner {

// A certificate request may name only what the Nebula certificate holds:
// DNS names, e-mails and URIs equal to those of its name, and IP addresses
// of its name or its networks (IPv4 equal to its IPv6-mapped form).
class nebulaSANsValidator final : public RequestCheck {
 public:
  nebulaSANsValidator(std::string name, std::vector<nebulacert::Network> networks)
      : Name(std::move(name)), Networks(std::move(networks)) {}
  base::Error Valid(const x509::CertificateRequest& req) const override;
  std::string Name;
  std::vector<nebulacert::Network> Networks;
};

// The principals of an SSH request may be the Nebula certificate's name or
// the address of one of its networks (IPv4 equal to its IPv6-mapped form).
class nebulaPrincipalsValidator final : public SSHOptionsCheck {
 public:
  nebulaPrincipalsValidator(std::string name, std::vector<nebulacert::Network> networks)
      : Name(std::move(name)), Networks(std::move(networks)) {}
  base::Error Valid(const SignSSHOptions& got) const override;
  std::string Name;
  std::vector<nebulacert::Network> Networks;
};

// The Nebula certificate as template data ("details", "fingerprint",
// "signature").
texttemplate::Value nebulaCertificateValue(const nebulacert::Certificate& cert);

class Nebula : public Interface, public std::enable_shared_from_this<Nebula> {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  Bytes Roots;  // "roots": PEM Nebula CA certificates, always written
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent
  std::optional<provisioner::Options> Options;  // "options", omitted when absent

  // Never serialised: what Init builds.
  std::optional<nebulacert::CAPool> caPool;
  std::shared_ptr<Controller> ctl;

  // The host certificate and the claims of a valid token (401 otherwise).
  base::Result<std::pair<nebulacert::Certificate, jwtPayload>> authorizeToken(
      const std::string& token, const std::vector<std::string>& audiences) const;

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<SSHRekey> AuthorizeSSHRekey(const base::Context& ctx,
                                           const std::string& token) override;
  base::Result<sshutil::SSHCertificate> AuthorizeSSHRenew(const base::Context& ctx,
                                                          const std::string& token) override;
  base::Error AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // "nebula/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::Nebula; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
