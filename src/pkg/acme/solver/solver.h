// Challenge solvers of the ACME client. DeviceAttestation answers the
// "device-attest-01" challenge with the attestation object of a device
// attester, made over the challenge's key authorization (token "." the
// account's JWK thumbprint, which the client passes in the context).
//
//   auto s = std::make_shared<solver::DeviceAttestation>(attester, endpointOptions);
//   KLEV_ASSIGN_OR_RETURN(nlohmann::json body, s->Payload(ctx, challenge));  // {"attObj": ...}
//
// A solver keeps nothing between calls; one serves several clients at once
// (the attester's own rules apply to its calls).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "pkg/attester/attester.h"
#include "pkg/options/options.h"

namespace klev::solver {

// A challenge of an authorization, as the server describes it.
struct Challenge {
  std::string Type;
  std::string URL;
  std::string Token;
  std::string Status;
};

// The context key of the account's JWK thumbprint (base64url text).
inline constexpr base::ContextKey<std::string> jwkThumbprint{"acme-jwk-thumbprint"};
base::Context WithThumbprint(const base::Context& ctx, std::string thumbprint);

class Solver {
 public:
  virtual ~Solver() = default;
  virtual std::string ChallengeType() const = 0;
  virtual base::Error CleanUp(const base::Context& ctx, const Challenge& ch) = 0;
  virtual base::Error Present(const base::Context& ctx, const Challenge& ch) = 0;
};

// A solver whose challenge response carries a body of its own in place
// of the empty object.
class PayloadSolver : public Solver {
 public:
  virtual base::Result<nlohmann::json> Payload(const base::Context& ctx, const Challenge& ch) = 0;
};

class DeviceAttestation final : public PayloadSolver {
 public:
  DeviceAttestation(std::shared_ptr<attester::DeviceAttester> attester,
                    std::vector<options::EndpointOption> endpointOptions)
      : attester_(std::move(attester)), endpointOptions_(std::move(endpointOptions)) {}

  std::string ChallengeType() const override { return "device-attest-01"; }
  base::Error CleanUp(const base::Context&, const Challenge&) override { return nullptr; }
  base::Error Present(const base::Context&, const Challenge&) override { return nullptr; }
  // {"attObj": <base64url attestation object>}; fails before the attester
  // is asked when the context carries no thumbprint.
  base::Result<nlohmann::json> Payload(const base::Context& ctx, const Challenge& ch) override;

 private:
  std::shared_ptr<attester::DeviceAttester> attester_;
  std::vector<options::EndpointOption> endpointOptions_;
};

}  // namespace klev::solver
