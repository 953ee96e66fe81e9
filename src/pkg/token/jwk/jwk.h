// Tokens of the CA's JWK provisioners: signed with the provisioner's own
// key, which the CA finds by the token's "kid" (there is no "x5c" header).
//
// A Token is a plain value; its generator may run from several threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "pkg/token/token.h"

namespace klev::jwk {

struct Token {
  std::string Issuer;
  std::string Subject;
  std::string Audience;

  // Options after the token's own, for tests (a fake clock).
  std::vector<token::Option> Options;

  // Claim "sans" only.
  base::Result<std::string> GenerateX509Token(const std::vector<std::string>& sans,
                                              const std::shared_ptr<keys::Signer>& signer) const;
};

}  // namespace klev::jwk
