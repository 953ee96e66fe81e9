// The start-up sweep of the machine store "My": certificates of
// hardware-attested X.509 endpoints that no longer serve (expired,
// superseded, with a lost key). Pass 1 sweeps the stable key containers;
// pass 2 the older per-issuance ones, where an endpoint whose stable
// container kept a certificate in pass 1 loses every per-issuance one.
//
//   agent::sweepEndpointCertificates(ctx, store.get(), conf.get(), permanentID, log);
//
// It runs once, at the start of the run loop, before anything else writes
// the store; a failed pass is logged and never stops the agent.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "internal/platform/kms/sweep.h"
#include "rpc/corvane/corvane.h"
#include "slog/logger.h"

namespace klev::platformkms {
class KMS;
}

namespace klev::agent {

// One pass of the credential store's sweep.
using StartupSweeper = std::function<base::Result<platformkms::StartupSweepReport>(
    const base::Context& ctx, const platformkms::StartupSweepOptions& opts)>;

// Does nothing without a store or a configuration.
void sweepEndpointCertificates(const base::Context& ctx, platformkms::KMS* store,
                               const ::corvane::Configuration* configuration,
                               const std::string& permanentIdentifier, const slog::Logger& logger);
void sweepEndpointCertificates(const base::Context& ctx, const StartupSweeper& sweep,
                               const ::corvane::Configuration* configuration,
                               const std::string& permanentIdentifier, const slog::Logger& logger);

// Endpoint name to the thumbprint pass 1 kept in its stable container;
// kept maps key names to thumbprints.
std::map<std::string, std::string> supersededEndpoints(
    const ::corvane::Configuration& configuration, const std::map<std::string, std::string>& kept);

}  // namespace klev::agent
