// The X5C provisioner kind: tokens carrying a certificate chain that ends
// in one of Roots.
//
// On the CA side Init reads Roots into the root pool and builds the
// controller over audiences with the fragment "x5c/<name>". A token's
// "x5c" header must hold a chain to one of the roots that allows client
// authentication, whose leaf may sign (digital signature) and signed the
// token; certificates issued on it never outlive that leaf.
//
// Thread-safety: a decoded record is a plain value; its identity
// operations only read it. After Init the record and its root pool are only
// read, and its authorising operations may run from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/x509/x509.h"

namespace klev::provisioner {

// The claims of an x5c token, with the verified chains of its header, each
// from the leaf that signed the token to a root.
struct x5cPayload : jwtPayload {
  std::vector<std::vector<x509::Certificate>> chains;
};

// The leaf certificate as templates see it (.AuthorizationCrt): a record
// with the certificate's fields (Subject, Issuer, SerialNumber, NotBefore,
// NotAfter, the names, PublicKey, KeyUsage, Raw, ...).
texttemplate::Value certificateValue(const x509::Certificate& cert);

class X5C : public Base, public std::enable_shared_from_this<X5C> {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  Bytes Roots;  // "roots": PEM certificates, always written
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent
  std::optional<provisioner::Options> Options;  // "options", omitted when absent

  // Never serialised: the controller and the root pool that the CA side's
  // Init builds.
  std::shared_ptr<Controller> ctl;
  std::vector<x509::Certificate> rootPool;

  // "x5c/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::X5C; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Error AuthorizeRevoke(const base::Context& ctx, const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // The verified claims and chains of a token for one of the audiences.
  base::Result<x5cPayload> authorizeToken(const std::string& token,
                                          const std::vector<std::string>& audiences) const;

  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
