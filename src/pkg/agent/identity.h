// The agent identity certificate, whose key is the attester's: from the
// attester's own platform identity (cloud instance, machine id), or from
// an ACME order at the agent's CA whose "device-attest-01" challenge the
// device attester answers. The chain is stored in the machine store with
// the CA's root unless it is a bootstrap token's.
//
//   KLEV_ASSIGN_OR_RETURN(auto chain,
//       agent::WaitForCertificate(ctx, log, attester, store.get(), id, {}));
//
// The context must carry the configuration: its agent authority and
// provisioner name the ACME account's CA. The functions hold no lock;
// WaitForCertificate blocks until a result or the end of the context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/x509/x509.h"
#include "pkg/acme/acme.h"
#include "pkg/attester/attester.h"
#include "pkg/options/options.h"
#include "slog/logger.h"

namespace klev::platformkms {
class KMS;
}

namespace klev::agent {

// The ACME subproblem of a device below the CA's assurance level.
inline constexpr std::string_view kAssuranceNotMetProblem =
    "urn:kestrilon:acme:error:device:assuranceNotMet";
// The longest pause between attempts while the assurance is not met.
inline constexpr base::Duration kMaxAssurancePause = std::chrono::seconds(60);

// Where the identity chain and the CA root are stored.
class DeviceIdentityManager {
 public:
  virtual ~DeviceIdentityManager() = default;
  virtual base::Error StoreDeviceIdentityChain(const base::Context& ctx,
                                               const std::vector<x509::Certificate>& chain) = 0;
  virtual base::Error StoreRootCertificate(const apiv1::StoreCertificateRequest& req) = 0;
};

// The credential store as an identity manager; null for none.
std::shared_ptr<DeviceIdentityManager> IdentityManagerOf(std::shared_ptr<platformkms::KMS> store);

// What the identity's ACME order is finalized with: one
// "permanent-identifier" and the attester's request with that identifier
// as common name and no alternative names.
class finalizer final : public acme::Finalizer {
 public:
  // With bootstrap set, the request is signed by the key the attester
  // attested for the bootstrap token, which the CA binds the order to.
  finalizer(std::string permanentIdentifier, std::shared_ptr<attester::DeviceAttester> attester,
            bool bootstrap = false)
      : permanentIdentifier_(std::move(permanentIdentifier)),
        attester_(std::move(attester)),
        bootstrap_(bootstrap) {}
  base::Result<x509::CertificateRequest> CSR(const base::Context& ctx) override;
  std::vector<acme::Identifier> Identifiers() override;

 private:
  std::string permanentIdentifier_;
  std::shared_ptr<attester::DeviceAttester> attester_;
  bool bootstrap_;
};

// One attempt; the chain is leaf first. manager may be null when the
// options mark a bootstrap token (nothing is stored then).
base::Result<std::vector<x509::Certificate>> Certificate(
    const base::Context& ctx, const std::shared_ptr<attester::Attester>& attester,
    DeviceIdentityManager* manager, const std::string& permanentIdentifier,
    const std::vector<options::EndpointOption>& opts);

// Waits d or until ctx ends; returns ctx's error when it ends first.
using Pause = std::function<base::Error(const base::Context& ctx, base::Duration d)>;

// Attempts until the CA stops answering that the device does not meet the
// assurance level, pausing 1, 2, 4 ... 60 seconds in between; the end of
// ctx ends a pause at once. pause replaces the wait (tests).
base::Result<std::vector<x509::Certificate>> WaitForCertificate(
    const base::Context& ctx, const slog::Logger& logger,
    const std::shared_ptr<attester::Attester>& attester, DeviceIdentityManager* manager,
    const std::string& permanentIdentifier, const std::vector<options::EndpointOption>& opts,
    const Pause& pause = nullptr);
base::Result<std::vector<x509::Certificate>> WaitForCertificate(
    const base::Context& ctx, const slog::Logger& logger,
    const std::shared_ptr<attester::Attester>& attester,
    std::shared_ptr<platformkms::KMS> store, const std::string& permanentIdentifier,
    const std::vector<options::EndpointOption>& opts);

// The pause after prev: 1 s after none, else twice prev, at most 60 s.
base::Duration nextAssurancePause(base::Duration prev);

bool isNotHighAssuranceError(const base::Error& err);

// Stores the chain, then the root of the agent's CA under
// "kms:name=<root common name>".
base::Error storeDeviceIdentityChain(const base::Context& ctx, DeviceIdentityManager& manager,
                                     const std::vector<x509::Certificate>& chain);

}  // namespace klev::agent
