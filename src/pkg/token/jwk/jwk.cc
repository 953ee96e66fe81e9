/*
 * Derives the algorithm from the signer's public key, then builds and signs a token with "sans".
 */
#include "pkg/token/jwk/jwk.h"

namespace klev::jwk {

base::Result<std::string> Token::GenerateX509Token(
    const std::vector<std::string>& sans, const std::shared_ptr<keys::Signer>& signer) const {
  if (!signer) return base::New("unsupported crypto key");
  KLEV_ASSIGN_OR_RETURN(std::string alg, token::GetSignatureAlgorithm(signer->Public()));
  std::vector<token::Option> opts{token::WithSANs(sans)};
  // Appended, so an option of the caller can replace the "sans" set above.
  opts.insert(opts.end(), Options.begin(), Options.end());
  return token::New(Issuer, Subject, Audience, opts).Sign(signer, alg);
}

}  // namespace klev::jwk
