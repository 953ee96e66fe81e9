// The JWK provisioner kind: tokens signed with a key the CA knows as a JSON
// web key; the agent's bootstrap decrypts EncryptedKey with the user's
// password and signs a one-time token with it.
//
// On the CA side Init checks the record and builds its controller; the
// authorising operations then verify tokens signed with Key and answer with
// the sign options of the request.
//
// Thread-safety: a decoded record is a plain value; its identity
// operations only read it. After Init the record is only read, and its
// authorising operations may run from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/jose/jose.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisioner {

class JWK : public Base, public std::enable_shared_from_this<JWK> {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  std::optional<jose::JSONWebKey> Key;  // "key", always written (null when absent)
  std::string EncryptedKey;  // "encryptedKey": a JWE of the private JWK, omitted when empty
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent
  std::optional<provisioner::Options> Options;  // "options", omitted when absent

  // Never serialised: the controller that the CA side's Init builds (the
  // CA side adds its caches here).
  std::shared_ptr<Controller> ctl;

  // The name, ":" and the key id.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::JWK; }
  provisioner::EncryptedKey GetEncryptedKey() const override;
  // The token's "jti", read without checking the signature.
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) override;
  base::Error AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // The verified claims of a token for one of the accepted audiences.
  base::Result<jwtPayload> authorizeToken(const std::string& token,
                                          const std::vector<std::string>& audiences) const;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
  // The key id of Key; empty without a key.
  std::string KeyID() const;
};

}  // namespace klev::provisioner
