/*
 * Carries the account's JWK thumbprint through the context and turns it, with a challenge's token,
 * into the attested answer; WithThumbprint must have been applied to the context that Payload
 * gets.
 */
#include "pkg/acme/solver/solver.h"

namespace klev::solver {

base::Context WithThumbprint(const base::Context& ctx, std::string thumbprint) {
  return base::WithValue(ctx, jwkThumbprint, std::move(thumbprint));
}

base::Result<nlohmann::json> DeviceAttestation::Payload(const base::Context& ctx,
                                                        const Challenge& ch) {
  const std::string* thumbprint = ctx.Value(jwkThumbprint);
  if (thumbprint == nullptr) return base::New("JWK thumprint is not in context");
  // Token "abc" and thumbprint "xyz" give "abc.xyz", whose bytes the attester receives.
  std::string keyAuthorization = ch.Token + "." + *thumbprint;
  KLEV_ASSIGN_OR_RETURN(std::string attObj,
                        attester_->Attest(attester::Bytes(keyAuthorization.begin(),
                                                          keyAuthorization.end()),
                                          endpointOptions_));
  return nlohmann::json{{"attObj", attObj}};
}

}  // namespace klev::solver
