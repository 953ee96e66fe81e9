// Tokens of the CA's X5C provisioners: signed with the key of a certificate
// that the CA issued, the chain travelling in the "x5c" header. The agent
// signs its endpoints' requests this way with its identity key.
//
// A Token is a plain value; its generators may run from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/x509/x509.h"
#include "pkg/token/token.h"

namespace klev::x5c {

// The kinds of SSH certificate a token asks for.
inline constexpr std::string_view kUserCert = "user";
inline constexpr std::string_view kHostCert = "host";

struct Token {
  std::string Issuer;    // the provisioner's name
  std::string Subject;
  std::string Audience;  // the CA's sign address, provisioner in the fragment

  // Options after the token's own, for tests (a fake clock).
  std::vector<token::Option> Options;

  // Claim "sans", header "x5c" (chain, leaf first).
  base::Result<std::string> GenerateX509Token(const std::vector<std::string>& sans,
                                              const std::vector<x509::Certificate>& chain,
                                              const std::shared_ptr<keys::Signer>& signer) const;
  // Header "x5c" and claim "klev": {"ssh": {certType, keyID, principals}}.
  base::Result<std::string> GenerateSSHToken(std::string_view cert_type, std::string key_id,
                                             std::vector<std::string> principals,
                                             const std::vector<x509::Certificate>& chain,
                                             const std::shared_ptr<keys::Signer>& signer) const;
};

}  // namespace klev::x5c
