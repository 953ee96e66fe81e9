// The claims of a provisioning token: the registered JWT claims, the names
// to certify ("sans"), the agent's own claim ("klev", with the SSH request
// options and the registration-authority details) and the confirmation
// claim ("cnf") that binds the token to one certificate request.
//
//   KLEV_ASSIGN_OR_RETURN(jwtPayload claims, ParseJWTPayload(verifiedPayload));
//   KLEV_TRY(claims.Validate({.issuer = name, .time = provisioner::Now()}));
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "crypto/jose/jose.h"
#include "crypto/sshutil/templates.h"
#include "crypto/x509util/templates.h"

namespace klev::provisioner {

struct klevPayload {
  std::optional<SignSSHOptions> SSH;  // "ssh"
  std::optional<provisioner::RAInfo> RA;  // "ra"
};

struct cnfPayload {
  // "x5rt#S256": unpadded base64url SHA-256 of the request's DER.
  std::string Fingerprint;
};

struct jwtPayload {
  jose::Claims Claims;                       // "iss", "sub", "aud", "exp", "nbf", "iat", "jti"
  std::vector<std::string> SANs;             // "sans"
  std::optional<klevPayload> Klev;           // "klev"
  std::optional<cnfPayload> Confirmation;    // "cnf"

  // The registered claims against the expected ones, with the library's
  // leeway of 60 seconds.
  base::Error Validate(const jose::Expected& e) const;
  base::Error ValidateWithLeeway(const jose::Expected& e, std::chrono::seconds leeway) const;
};

// Decodes a token's payload. Members of the wrong type fail; unknown ones
// are skipped.
base::Result<jwtPayload> ParseJWTPayload(std::string_view payload);

// The record itself as a shared pointer: the owning one when the record is
// held by one, else a pointer that does not own it (the record must then
// outlive the options that hold it).
template <class T>
std::shared_ptr<Interface> selfOption(T* record) {
  if (auto owned = record->weak_from_this().lock()) return owned;
  return std::shared_ptr<Interface>(std::shared_ptr<void>(), record);
}

// The token's claims, read without checking its signature, as template
// values; null when they cannot be read.
texttemplate::Value unverifiedTokenValue(std::string_view token);

// The "jti" of a token, read without checking its signature: "error
// parsing token: ..." or "error verifying claims: ..." on failure.
base::Result<std::string> unverifiedTokenID(const std::string& token);

// A list as its items in square brackets, separated by blanks.
std::string listText(const std::vector<std::string>& items);

// The SSH certificate type of a token's "certType", in any letter case:
// 1 for "user" or "", 2 for "host"; anything else 400 "unknown certificate
// type '%s'".
base::Result<uint32_t> sshCertTypeOf(std::string_view certType);

// The extensions of a user certificate: the five "permit-*" ones, empty.
std::map<std::string, std::string> userExtensions();

// The X.509 template data of a token: the subject as common name, the SANs
// and, when they can be read, the token's claims.
x509util::TemplateData tokenX509TemplateData(const std::string& subject,
                                             const std::vector<std::string>& sans,
                                             std::string_view token);

// The SSH template data of a token's SSH options: the type, the key id and
// principals (the subject when the token has none), the user extensions
// for a user certificate and, when they can be read, the token's claims.
// The certificate type goes to certType; a bad one is the 400 of
// sshCertTypeOf.
base::Result<sshutil::TemplateData> tokenSSHTemplateData(const SignSSHOptions& opts,
                                                         const std::string& subject,
                                                         std::string_view token,
                                                         uint32_t& certType);

// The valid-after and valid-before modifiers of a token's SSH options, each
// only when set, in whole seconds since the Unix epoch (relative values
// counted from now). A bound before the epoch is refused with 400.
base::Result<std::vector<SignOptionPtr>> sshValidityModifiers(SignSSHOptions& opts, base::Time now);

}  // namespace klev::provisioner
