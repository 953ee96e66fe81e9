// The OIDC provisioner kind: ID tokens of an OpenID Connect identity
// provider. On the CA side Init reads the provider's configuration
// document and caches its key set; the authorising operations then verify
// tokens with those keys and answer with the sign options of the request.
// Administrators (Admins, by e-mail or group) may revoke and get
// certificates with the names of their request.
//
// An e-mail the provider marks unverified ("email_verified": false) counts
// as no e-mail: it passes no domain rule, makes no administrator and goes
// into no certificate. Neither the client secret nor a token is logged.
//
// Thread-safety: a decoded record is a plain value; its identity
// operations only read it. After Init the record is only read (the key
// store guards its own refreshes), and its authorising operations may run
// from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/keystore.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisioner {

// The claims of an ID token.
struct openIDPayload {
  jose::Claims Claims;               // "iss", "sub", "aud", "exp", "nbf", "iat", "jti"
  std::string AtHash;                // "at_hash"
  std::string AuthorizedParty;       // "azp"
  std::string Email;                 // "email"
  std::optional<bool> EmailVerified; // "email_verified"
  std::string Hd;                    // "hd"
  std::string Nonce;                 // "nonce"
  std::vector<std::string> Groups;   // "groups"

  // The e-mail unless the provider marked it unverified.
  const std::string& verifiedEmail() const;
  // An administrator by the (verified) e-mail, compared with sanitizeEmail,
  // or by a group equal to an entry.
  bool IsAdmin(const std::vector<std::string>& admins) const;
  base::Error Validate(const jose::Expected& e) const;
  base::Error ValidateWithLeeway(const jose::Expected& e, std::chrono::seconds leeway) const;
};
// Members of the wrong type fail; unknown ones are skipped.
base::Result<openIDPayload> parseOpenIDPayload(std::string_view payload);

// The domain part (from the last "@") lower-cased; the local part kept.
std::string sanitizeEmail(std::string_view email);

class OIDC : public Base, public std::enable_shared_from_this<OIDC> {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  std::string ClientID;  // "clientID", always written
  std::string ClientSecret;  // "clientSecret", always written
  std::string ConfigurationEndpoint;  // "configurationEndpoint", always written
  std::string TenantID;  // "tenantID", omitted when empty
  std::vector<std::string> Admins;  // "admins", omitted when empty
  std::vector<std::string> Domains;  // "domains", omitted when empty
  std::vector<std::string> Groups;  // "groups", omitted when empty
  std::string ListenAddress;  // "listenAddress", omitted when empty
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent
  std::optional<provisioner::Options> Options;  // "options", omitted when absent
  std::vector<std::string> Scopes;  // "scopes", omitted when empty
  std::vector<std::string> AuthParams;  // "authParams", omitted when empty

  // Never serialised: what the CA side's Init sets up.
  std::shared_ptr<Controller> ctl;
  openIDConfiguration configuration;
  std::shared_ptr<provisioner::keyStore> keyStore;

  // The client id.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::OIDC; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  // The token's "nonce", read without checking the signature.
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) override;
  base::Error AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // Issuer, audience and times, the authorised party, the e-mail domains
  // and the groups.
  base::Error ValidatePayload(const openIDPayload& p) const;
  // The verified claims: the first key of the token's "kid" that verifies
  // the signature decides.
  base::Result<openIDPayload> authorizeToken(const std::string& token) const;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
