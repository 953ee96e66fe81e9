/*
 * Builds the claims and headers of X5C tokens and signs them. Both public methods turn their
 * arguments into token options and pass them to one helper, which takes the algorithm from the
 * signer's public key.
 */
#include "pkg/token/x5c/x5c.h"

namespace klev::x5c {

namespace {

base::Result<std::string> Generate(const Token& t, std::vector<token::Option> opts,
                                   const std::shared_ptr<keys::Signer>& signer) {
  // Checked first because the next statement dereferences the signer; a null one becomes an error
  // result here.
  if (!signer) return base::New("unsupported crypto key");
  KLEV_ASSIGN_OR_RETURN(std::string alg, token::GetSignatureAlgorithm(signer->Public()));
  // The struct's own Options go behind the ones the calling method built.
  opts.insert(opts.end(), t.Options.begin(), t.Options.end());
  return token::New(t.Issuer, t.Subject, t.Audience, opts).Sign(signer, alg);
}

}  // namespace

base::Result<std::string> Token::GenerateX509Token(
    const std::vector<std::string>& sans, const std::vector<x509::Certificate>& chain,
    const std::shared_ptr<keys::Signer>& signer) const {
  return Generate(*this, {token::WithSANs(sans), token::WithX5C(chain)}, signer);
}

base::Result<std::string> Token::GenerateSSHToken(std::string_view cert_type, std::string key_id,
                                                  std::vector<std::string> principals,
                                                  const std::vector<x509::Certificate>& chain,
                                                  const std::shared_ptr<keys::Signer>& signer) const {
  // The view is copied into a string of its own; the other two were taken by value and are moved.
  token::SSHOptions ssh{std::string(cert_type), std::move(key_id), std::move(principals)};
  return Generate(*this, {token::WithX5C(chain), token::WithSSHOptions(std::move(ssh))}, signer);
}

}  // namespace klev::x5c
