/*
 * Obtains the certificate chain that identifies a device and, where the platform asks for it,
 * stores it along with the authority's root. Certificate makes one attempt: a platform attester
 * supplies the chain itself, while a device attester goes through an ACME order for which
 * finalizer provides identifier and CSR. WaitForCertificate repeats that attempt, with growing
 * pauses, while the CA reports that the required assurance level is not met.
 */
#include "pkg/agent/identity.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509/url.h"
#include "internal/platform/keymanager.h"
#include "internal/platform/kms/kms.h"
#include "pkg/acme/solver/solver.h"
#include "pkg/config/config.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/klev/klev.h"

namespace klev::agent {
namespace {

// Forwards both calls unchanged to a KMS whose ownership it shares, so the store lives at least as
// long as the manager.
class kmsIdentityManager final : public DeviceIdentityManager {
 public:
  explicit kmsIdentityManager(std::shared_ptr<platformkms::KMS> store) : store_(std::move(store)) {}
  base::Error StoreDeviceIdentityChain(const base::Context& ctx,
                                       const std::vector<x509::Certificate>& chain) override {
    return store_->StoreDeviceIdentityChain(ctx, chain);
  }
  base::Error StoreRootCertificate(const apiv1::StoreCertificateRequest& req) override {
    return store_->StoreRootCertificate(req);
  }

 private:
  std::shared_ptr<platformkms::KMS> store_;
};

// The ACME client lists the alternate chains after the primary one, each
// from its own copy of the leaf; the identity chain is the primary one.
void KeepPrimaryChain(std::vector<x509::Certificate>& chain) {
  // A repeat of the first certificate marks the start of the next chain: for leaf, A, leaf, B the
  // match is at i = 2 and leaf, A remain. An empty chain skips the loop, so chain[0] is not read
  // and the caller can still test for emptiness.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (chain[i].Raw == chain[0].Raw) {
      chain.resize(i);
      return;
    }
  }
}

base::Error DefaultPause(const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); }

}  // namespace

// A null store gives a null manager, which Certificate reports as an error only once a chain has
// to be stored.
std::shared_ptr<DeviceIdentityManager> IdentityManagerOf(std::shared_ptr<platformkms::KMS> store) {
  if (!store) return nullptr;
  return std::make_shared<kmsIdentityManager>(std::move(store));
}

// The bootstrap flag that Certificate read from its options is turned back into an endpoint option
// here, so that it reaches the attester.
base::Result<x509::CertificateRequest> finalizer::CSR(const base::Context&) {
  std::vector<options::EndpointOption> opts;
  if (bootstrap_) opts.push_back(options::WithBootstrapToken());
  return attester_->CreateCertificateRequest(permanentIdentifier_, {}, opts);
}

// Names the same identifier that CSR puts to the attester, so the order and the request are about
// one device.
std::vector<acme::Identifier> finalizer::Identifiers() {
  return {{"permanent-identifier", permanentIdentifier_}};
}

// The steps run in a fixed order: get a non-empty chain, commit, then store. manager is borrowed
// for the call and may be null.
base::Result<std::vector<x509::Certificate>> Certificate(
    const base::Context& ctx, const std::shared_ptr<attester::Attester>& attester,
    DeviceIdentityManager* manager, const std::string& permanentIdentifier,
    const std::vector<options::EndpointOption>& opts) {
  std::vector<x509::Certificate> chain;
  // Tried first, so an attester that implements both interfaces takes this path and no ACME order
  // is made.
  if (auto platform = std::dynamic_pointer_cast<attester::PlatformAttester>(attester)) {
    KLEV_ASSIGN_OR_RETURN(chain, platform->Identity(ctx));
    if (chain.empty()) return base::New("the attester returned an empty identity chain");
  } else if (auto device = std::dynamic_pointer_cast<attester::DeviceAttester>(attester)) {
    auto s = std::make_shared<solver::DeviceAttestation>(device, opts);
    KLEV_ASSIGN_OR_RETURN(auto client, acme::New(ctx, s));
    finalizer f(permanentIdentifier, device, options::NewEndpointOptions(opts).IsBootstrapToken);
    KLEV_ASSIGN_OR_RETURN(chain, client->Sign(ctx, f));
    KeepPrimaryChain(chain);
    if (chain.empty()) return base::New("the certificate authority returned an empty chain");
  } else {
    return base::New("unsupported attester");
  }
  // Comes before the store is touched, so a failed commit leaves the store as it was. If storing
  // fails afterwards, the caller gets an error although the commit is done.
  KLEV_TRY(endpoint::Commit(ctx));
  auto eo = options::NewEndpointOptions(opts);
  if (!eo.IsBootstrapToken && platform::ShouldStoreCertificateChain()) {
    base::Error err = manager ? storeDeviceIdentityChain(ctx, *manager, chain)
                              : base::New("no credential store");
    if (err) return base::Errorf("failed to write agent certificate to certificate store: %w", err);
  }
  return chain;
}

// Starting from 0 the pauses are 1 s, 2 s, 4 s and so on, until doubling would exceed
// kMaxAssurancePause, which is then returned from there on.
base::Duration nextAssurancePause(base::Duration prev) {
  if (prev <= base::Duration(0)) return std::chrono::seconds(1);
  return std::min(prev * 2, kMaxAssurancePause);
}

// There is no limit on attempts: the loop ends with a chain, with an error other than the
// assurance one, or with the context's error.
base::Result<std::vector<x509::Certificate>> WaitForCertificate(
    const base::Context& ctx, const slog::Logger& logger,
    const std::shared_ptr<attester::Attester>& attester, DeviceIdentityManager* manager,
    const std::string& permanentIdentifier, const std::vector<options::EndpointOption>& opts,
    const Pause& pause) {
  base::Duration delay{0};
  for (;;) {
    if (auto err = ctx.Err()) return err;
    auto chain = Certificate(ctx, attester, manager, permanentIdentifier, opts);
    if (chain.ok() || !isNotHighAssuranceError(chain.error())) return chain;
    delay = nextAssurancePause(delay);
    logger.WarnContext(ctx,
                       "your device does not meet the required assurance level; will try again "
                       "after delay",
                       "delay", delay);
    // The loop's own check returns the context's error after a cut pause.
    static_cast<void>((pause ? pause : DefaultPause)(ctx, delay));
  }
}

// The local shared pointer keeps the manager alive for the whole blocking call. Passing the raw
// pointer selects the overload above rather than this one.
base::Result<std::vector<x509::Certificate>> WaitForCertificate(
    const base::Context& ctx, const slog::Logger& logger,
    const std::shared_ptr<attester::Attester>& attester, std::shared_ptr<platformkms::KMS> store,
    const std::string& permanentIdentifier, const std::vector<options::EndpointOption>& opts) {
  auto manager = IdentityManagerOf(std::move(store));
  return WaitForCertificate(ctx, logger, attester, manager.get(), permanentIdentifier, opts);
}

// Decides whether WaitForCertificate goes on: true leads to a pause and another attempt, false
// hands the error to its caller.
bool isNotHighAssuranceError(const base::Error& err) {
  return acme::HasSubproblem(err, kAssuranceNotMetProblem);
}

// The chain is written first, so an error from finding, fetching or storing the root comes back
// with the chain already stored.
base::Error storeDeviceIdentityChain(const base::Context& ctx, DeviceIdentityManager& manager,
                                     const std::vector<x509::Certificate>& chain) {
  if (auto err = manager.StoreDeviceIdentityChain(ctx, chain)) return err;
  auto conf = config::FromContext(ctx);
  std::string authority;
  if (conf) {
    for (const auto& ca : conf->certificate_authorities()) {
      if (ca.id() != conf->agent().authority_id()) continue;
      auto name = klevca::GetAuthorityName(ca.url());
      if (!name.ok()) continue;
      // The search goes on after a match, so if several entries carry the agent's authority id,
      // the last one with a usable name counts.
      authority = *name;
    }
  }
  // Reached without a name when the context has no configuration, no entry has the agent's
  // authority id, or no name can be taken from the matching URL.
  if (authority.empty()) return base::New("could not determine authority");
  auto root = klevca::Root(ctx, authority);
  if (!root.ok())
    return base::Errorf("failed to write root certificate for %q: %w", authority, root.error());
  // The request holds an x509::Certificate, so the fetched root is converted by way of its DER
  // bytes.
  KLEV_ASSIGN_OR_RETURN(auto der, tlsutil::CertificateDER(root->get()));
  KLEV_ASSIGN_OR_RETURN(auto cert, x509::ParseCertificate(der));
  apiv1::StoreCertificateRequest req;
  // The root is filed under its subject's common name. This must be read before the next line
  // moves cert away.
  req.Name = uri::New("kms", uri::ValueMap{{"name", {cert.Subject.CommonName}}}).String();
  req.Certificate = std::move(cert);
  if (auto err = manager.StoreRootCertificate(req))
    return base::Errorf("failed storing root certificate: %w", err);
  return nullptr;
}

}  // namespace klev::agent
