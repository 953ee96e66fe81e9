// The ACME provisioner kind: what the CA's ACME server asks of it (the
// enabled challenges and attestation formats, the attestation roots, the
// order identifiers the name policy allows) and the options of the
// certificate that finalises an order. There is no token of its own.
//
// Thread-safety: after Init the record is only read, so any number of
// requests may use it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisionerwire {
class Options;
}

namespace klev::provisioner {

// What GetTokenID answers for the kinds without a token (ACME, SCEP).
inline const base::Error ErrTokenFlowNotSupported = base::New("token flow is not supported");

// A challenge name; known: "http-01", "dns-01", "tls-alpn-01",
// "device-attest-01", "wire-oidc-01", "wire-dpop-01" (any letter case).
struct ACMEChallenge {
  std::string value;
  // The value lower-cased.
  std::string String() const;
  // "acme challenge %q is not supported" for an unknown name.
  base::Error Validate() const;
};

// An attestation-statement format of "device-attest-01"; known: "apple",
// "klev", "tpm" (any letter case).
struct ACMEAttestationFormat {
  std::string value;
  std::string String() const;
  // "acme attestation format %q is not supported" for an unknown name.
  base::Error Validate() const;
};

// An order identifier: "ip", "dns", "wireapp-user", "wireapp-device", ….
struct ACMEIdentifier {
  std::string Type;
  std::string Value;
};

// The eight options of the kinds without a token (ACME, SCEP): the record,
// the provisioner extension, force-CN, the default duration, the key
// validator, validity, the name policy and the X.509 webhook controller.
std::vector<SignOptionPtr> protocolSignOptions(std::shared_ptr<Interface> self,
                                               const Controller& ctl, provisioner::Type type,
                                               const std::string& name, bool forceCN,
                                               SignOptionPtr keyValidator);

class ACME : public Base, public std::enable_shared_from_this<ACME> {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  bool ForceCN = false;  // "forceCN", omitted when false
  std::string TermsOfService;  // "termsOfService", omitted when empty
  std::string Website;  // "website", omitted when empty
  std::vector<std::string> CaaIdentities;  // "caaIdentities", omitted when empty
  bool RequireEAB = false;  // "requireEAB", omitted when false
  std::vector<std::string> Challenges;  // "challenges": challenge names, omitted when empty
  std::vector<std::string> AttestationFormats;  // "attestationFormats", omitted when empty
  Bytes AttestationRoots;  // "attestationRoots": PEM, omitted when empty
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent
  std::optional<provisioner::Options> Options;  // "options", omitted when absent

  // Never serialised: what Init builds. The pool is empty when no roots
  // are configured.
  std::vector<x509::Certificate> attestationRootPool;
  std::shared_ptr<provisionerwire::Options> wireOptions;
  std::shared_ptr<Controller> ctl;

  // "acme/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::ACME; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  // Always ErrTokenFlowNotSupported.
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  // Allowed unless the controller's X.509 name policy refuses it; with a
  // policy only the types "ip", "dns", "wireapp-user" and "wireapp-device"
  // are known.
  base::Error AuthorizeOrderIdentifier(const base::Context& ctx,
                                       const ACMEIdentifier& identifier) const;
  // The token is ignored; eight options, never an error.
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  // Revocation through this kind needs no token check.
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) override;
  // "Challenges" (default "http-01", "dns-01", "tls-alpn-01") and
  // "AttestationFormats" (default "apple", "klev", "tpm"), compared under
  // simple case folding.
  bool IsChallengeEnabled(const base::Context& ctx, const ACMEChallenge& challenge) const;
  bool IsAttestationFormatEnabled(const base::Context& ctx,
                                  const ACMEAttestationFormat& format) const;
  // The pool and true when roots are configured.
  std::pair<const std::vector<x509::Certificate>*, bool> GetAttestationRoots() const;
  const std::optional<provisioner::Options>& GetOptions() const { return Options; }
  // The Wire options that Init validated; null without a Wire challenge.
  const std::shared_ptr<provisionerwire::Options>& GetWireOptions() const { return wireOptions; }
  base::Duration DefaultTLSCertDuration() const;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
