// The K8sSA provisioner kind: Kubernetes service-account tokens.
//
// On the CA side Init parses PubKeys (PEM public keys, or certificates
// whose keys count) and builds the controller. A token is accepted when one
// of the keys verifies it and it names the issuer
// "kubernetes/serviceaccount"; its audience is not examined. The names of a
// certificate come from the request itself.
//
// Thread-safety: a decoded record is a plain value; its identity
// operations only read it. After Init the record and its keys are only
// read, and its authorising operations may run from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/jose/jose.h"
#include "crypto/keys/keys.h"

namespace klev::provisioner {

// The claims of a service-account token.
struct k8sSAPayload {
  jose::Claims Claims;             // "iss", "sub", "aud", "exp", "nbf", "iat", "jti"
  std::string Namespace;           // "kubernetes.io/serviceaccount/namespace"
  std::string SecretName;          // "kubernetes.io/serviceaccount/secret.name"
  std::string ServiceAccountName;  // "kubernetes.io/serviceaccount/service-account.name"
  std::string ServiceAccountUID;   // "kubernetes.io/serviceaccount/service-account.uid"

  // The registered claims, with the library's leeway of 60 seconds.
  base::Error Validate(const jose::Expected& e) const;
  base::Error ValidateWithLeeway(const jose::Expected& e, std::chrono::seconds leeway) const;
};
// Members of the wrong type fail; unknown ones are skipped.
base::Result<k8sSAPayload> ParseK8sSAPayload(std::string_view payload);

// The issuer of service-account tokens.
inline constexpr std::string_view kK8sSAIssuer = "kubernetes/serviceaccount";

class K8sSA : public Base, public std::enable_shared_from_this<K8sSA> {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  Bytes PubKeys;  // "publicKeys": PEM public keys, omitted when empty
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent
  std::optional<provisioner::Options> Options;  // "options", omitted when absent

  // Never serialised: the controller and the keys (in the order of their
  // PEM blocks) that the CA side's Init builds.
  std::shared_ptr<Controller> ctl;
  std::vector<keys::PublicKey> pubKeys;

  // "k8ssa/k8sSA-default", whatever the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::K8sSA; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // The verified claims of a token; the audiences are not checked.
  base::Result<k8sSAPayload> authorizeToken(const std::string& token,
                                            const std::vector<std::string>& audiences) const;

  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
