/*
 * Turns the agent's configuration into the options for two runs of the store's start-up sweep, and
 * carries one result from the first run into the second. The overload that takes a KMS wraps it in
 * a StartupSweeper and hands over to the other overload, which collects the names, runs the passes
 * and logs their outcome. Between the passes, supersededEndpoints turns the kept key names back
 * into endpoint names, so the stable pass has to come first.
 */
#include "pkg/agent/sweep.h"

#include <utility>
#include <vector>

#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/naming.h"
#include "pkg/endpoint/endpoint.h"
#include "vistrolix/logware/logware.h"

namespace klev::agent {
namespace {

bool IsAttestedX509(const ::corvane::Endpoint& e) {
  return e.has_certificate_info() && e.has_key_info() &&
         e.certificate_info().type() == ::corvane::X509 &&
         endpoint::IsHardwareAttested(&e);
}

}  // namespace

std::map<std::string, std::string> supersededEndpoints(
    const ::corvane::Configuration& configuration, const std::map<std::string, std::string>& kept) {
  std::map<std::string, std::string> out;
  for (const auto& e : configuration.endpoints()) {
    // An endpoint without an id is skipped before the lookup, so it can't be marked superseded
    // even if kept holds an entry under its bare name.
    if (!IsAttestedX509(e) || e.name().empty() || e.id().empty()) continue;
    // The two passes name things differently: an entry "web_3f2a9c10" in kept comes out under
    // "web", the name the per-issuance pass uses.
    auto it = kept.find(platformkms::EndpointKeyName(e.name(), e.id()));
    if (it != kept.end()) out[e.name()] = it->second;
  }
  return out;
}

void sweepEndpointCertificates(const base::Context& ctx, platformkms::KMS* store,
                               const ::corvane::Configuration* configuration,
                               const std::string& permanentIdentifier, const slog::Logger& logger) {
  if (!store) return;
  StartupSweeper sweep = [store](const base::Context& c,
                                 const platformkms::StartupSweepOptions& opts) {
    return store->StartupSweep(c, opts);
  };
  sweepEndpointCertificates(ctx, sweep, configuration, permanentIdentifier, logger);
}

void sweepEndpointCertificates(const base::Context& ctx, const StartupSweeper& sweep,
                               const ::corvane::Configuration* configuration,
                               const std::string& permanentIdentifier, const slog::Logger& logger) {
  // Calling an empty std::function would throw, so it counts as having no store.
  if (!sweep || !configuration) return;
  struct pass {
    std::vector<std::string> names;
    platformkms::ContainerShape shape;
    const char* label;
  };
  pass passes[] = {
      {platformkms::AttestedEndpointKeyNames(configuration), platformkms::ContainerShape::kStable,
       "stable"},
      {platformkms::SweepableEndpointNames(configuration, platformkms::ContainerShape::kPerIssuance),
       platformkms::ContainerShape::kPerIssuance, "per-issuance"},
  };
  if (passes[0].names.empty() && passes[1].names.empty()) {
    logger.DebugContext(ctx, "skipping endpoint certificate sweep: no attested endpoints configured");
    return;
  }
  std::map<std::string, std::string> superseded;
  for (size_t i = 0; i < std::size(passes); ++i) {
    const auto& p = passes[i];
    if (p.names.empty()) continue;
    platformkms::StartupSweepOptions opts;
    opts.Endpoints = p.names;
    opts.Containers = p.shape;
    opts.StoreLocation = std::string(platformkms::kMachineLocation);
    opts.SignProbe = false;
    opts.ProtectedSubjects = {permanentIdentifier};
    // Empty in the first pass, and still empty in the second if the first had no names or failed;
    // the second then removes nothing as superseded.
    opts.Superseded = superseded;
    auto report = sweep(ctx, opts);
    if (!report.ok()) {
      logger.WarnContext(ctx, "failed sweeping endpoint certificates", "containers", p.label,
                         logware::Error(report.error()));
      // A failure ends this pass alone; the next one still runs.
      continue;
    }
    platformkms::LogStartupSweep(ctx, &logger, &*report);
    logger.InfoContext(ctx, "completed endpoint certificate sweep", "containers", p.label,
                       "endpoints", static_cast<int64_t>(p.names.size()), "deleted",
                       platformkms::Deleted(&*report));
    if (i == 0) superseded = supersededEndpoints(*configuration, platformkms::Kept(&*report));
  }
}

}  // namespace klev::agent
