// The AWS provisioner kind: EC2 instances prove who they are with the
// instance identity document that the metadata service signs.
//
// The agent decodes the record from the CA's provisioner list and, on an
// EC2 machine, builds the instance-identity token with GetIdentityToken:
// the document and its RSA signature, checked against the instance-identity
// certificates, inside a JWT signed with HMAC-SHA-256 keyed by the
// signature bytes (the token's format; the document's integrity comes from
// the RSA signature). Neither the token nor the document is ever logged.
//
// On the CA side Init prepares the record; the authorising operations then
// verify such tokens (the HMAC, the RSA signature of the document, the
// claims and the record's restrictions) and answer with the sign options.
//
// Thread-safety: the identity operations only read the record. The token
// operations fill in the runtime configuration and the version list, so one
// record serves one caller at a time. After Init the CA side only reads
// the record; its authorising operations may run from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/authority/provisioner/cloud.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"

namespace klev::provisioner {

class AWS : public Base, public std::enable_shared_from_this<AWS> {
 public:
  // Never in JSON.
  std::string ID;
  std::string Type;                          // "type"
  std::string Name;                          // "name"
  std::vector<std::string> Accounts;         // "accounts", null when empty
  bool DisableCustomSANs = false;            // "disableCustomSANs"
  bool DisableTrustOnFirstUse = false;       // "disableTrustOnFirstUse"
  std::vector<std::string> IMDSVersions;     // "imdsVersions", null when empty
  provisioner::Duration InstanceAge;         // "instanceAge", always written
  std::string IIDRoots;                      // "iidRoots", omitted when empty
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent
  std::optional<provisioner::Options> Options;               // "options", omitted when absent

  // Never serialised: filled by the CA side's Init, or by the token
  // operations on first use.
  std::shared_ptr<Controller> ctl;
  std::optional<awsConfig> config;

  // "aws/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::AWS; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  // The id of the token's instance (trust on first use: it equals the
  // token's "jti"), or of the whole token with DisableTrustOnFirstUse.
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  // Checks the record and builds the runtime configuration and the
  // controller (audiences with the fragment "aws/<name>").
  base::Error Init(const Config& config) override;

  base::Error AuthorizeRenew(const base::Context& ctx, const x509::Certificate& cert) override;
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // SSH host certificates only.
  base::Result<std::vector<SignOptionPtr>> AuthorizeSSHSign(const base::Context& ctx,
                                                            const std::string& token) override;
  // The verified payload with its decoded document.
  base::Result<awsPayload> authorizeToken(const std::string& token) const;
  // "ip-<IP with dashes>.<region>.<suffix>" of a document.
  static std::string privateDNSName(const awsInstanceIdentityDocument& doc);
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;

  // The instance-identity token for the subject, with the audience of the
  // CA at caURL. Blocks on the metadata service (bounded by the settings'
  // limits).
  base::Result<std::string> GetIdentityToken(const std::string& subject, const std::string& caURL);

  // One metadata document, trying the versions of IMDSVersions in order
  // (an empty list becomes "v2", "v1" and stays so).
  base::Result<std::string> readURL(const std::string& url);
  // One attempt: a plain GET (v1), or an API token first (v2).
  base::Result<httpware::Response> readURLv1(const std::string& url);
  base::Result<httpware::Response> readURLv2(const std::string& url);
  static base::Result<std::string> readResponseBody(httpware::Response&& resp);
  // Accepts when a certificate of the configuration verifies the signature.
  base::Error checkSignature(std::string_view document, std::span<const uint8_t> signature) const;
};

}  // namespace klev::provisioner
