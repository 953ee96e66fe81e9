/*
 * Builds cloud attesters and obtains their certificate chain. newCloudAttester opens the software
 * identity named by the URI and wraps it for one cloud kind; that wrapper later calls identity
 * with its provisioner type. identity renews a stored chain that is still valid, and otherwise
 * takes an identity token from the configured provisioner, builds a certificate request and sends
 * both to the CA for signing. The configuration must travel in the context, and identity_mu_ keeps
 * two such runs on one attester apart.
 */
#include "pkg/attester/cloud.h"

#include <chrono>
#include <mutex>

#include "certificates/authority/provisioner/aws.h"
#include "certificates/authority/provisioner/azure.h"
#include "certificates/authority/provisioner/gcp.h"
#include "certificates/authority/provisioner/kinds.h"
#include "crypto/kms/uri/uri.h"
#include "pkg/config/config.h"
#include "pkg/klev/klev.h"

namespace klev::attester {

namespace {

template <class Kind>
std::optional<identityTokenProvider> Provider(const std::shared_ptr<provisioner::Interface>& p) {
  auto kind = std::dynamic_pointer_cast<Kind>(p);
  if (!kind) return std::nullopt;
  // The returned function captures the cast pointer, so it keeps the provisioner alive after the
  // caller's own pointer is gone.
  return identityTokenProvider([kind](const std::string& subject, const std::string& caURL) {
    return kind->GetIdentityToken(subject, caURL);
  });
}

// A leaf past its end can only be replaced, not renewed.
bool Expired(const Chain& chain) {
  // No chain is not an expired one; identity tests for the empty case itself.
  if (chain.empty()) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The leaf comes first in the chain. In the very second of its NotAfter it still counts as
  // valid.
  return chain.front().NotAfter.Unix() < now;
}

}  // namespace

std::optional<identityTokenProvider> asIdentityTokenProvider(
    const std::shared_ptr<provisioner::Interface>& p) {
  if (auto t = Provider<provisioner::AWS>(p)) return t;
  if (auto t = Provider<provisioner::GCP>(p)) return t;
  if (auto t = Provider<provisioner::Azure>(p)) return t;
  return std::nullopt;
}

cloudAttester::cloudAttester(slog::Logger logger, std::unique_ptr<softkmsIdentity> km,
                             std::string kms_uri, std::string permanent_identifier)
    : logger_(std::move(logger)),
      km_(std::move(km)),
      kms_uri_(std::move(kms_uri)),
      permanent_identifier_(std::move(permanent_identifier)) {}

base::Result<Chain> cloudAttester::identity(const base::Context& ctx, provisioner::Type expected) {
  config::ConfigurationPtr c = config::FromContext(ctx);
  if (!c) return base::New("failed to get agent identity: no configuration in context");
  if (!c->has_agent()) return base::New("failed to get agent identity: configuration has no agent");
  const std::string& authority_id = c->agent().authority_id();
  auto authority = config::GetAuthority(*c, authority_id);
  if (!authority.ok())
    return base::Errorf("failed to get authority %q from config: %w", authority_id, authority.error());

  // Held to the end, network calls included, so a second caller waits and then looks at the chain
  // the first one left.
  std::lock_guard lock(identity_mu_);
  Chain chain = km_->identityChain();
  if (!chain.empty() && !Expired(chain)) return km_->renew(ctx, authority->name);
  if (!chain.empty())
    logger_.Info("agent identity certificate has expired, signing a new one",
                 slog::String("authority", authority->name));

  const std::string& name = c->agent().provisioner();
  auto p = klevca::Provisioner(ctx, authority->name, name);
  if (!p.ok()) return base::Errorf("failed getting provisioner %q: %w", name, p.error());
  provisioner::Type kind = (*p)->GetType();
  auto provider = asIdentityTokenProvider(*p);
  // Tested before the type so that a JWK provisioner is reported as unable to issue tokens rather
  // than as a mismatch. Both tests come before the token request, so a wrong configuration costs
  // no metadata call.
  if (!provider)
    return base::Errorf("provisioner %q (%q) is not an identity token provider", name,
                        provisioner::String(kind));
  if (kind != expected)
    return base::Errorf("provisioner %q (%q) does not match the expected provisioner type %q", name,
                        provisioner::String(kind), provisioner::String(expected));

  auto token = (*provider)(permanent_identifier_, authority->url.String());
  if (!token.ok())
    return base::Errorf("failed getting %s identity token using provisioner %q: %w",
                        provisioner::String(expected), (*p)->GetName(), token.error());

  // The token's subject and the request's common name are the same permanent identifier. An empty
  // one fails here, after the token was fetched.
  auto csr = km_->CreateCertificateRequest(permanent_identifier_, hostSANFrom(ctx));
  if (!csr.ok()) return base::Errorf("failed creating agent CSR: %w", csr.error());
  return km_->sign(ctx, authority->name, *token, *csr);
}

base::Result<std::shared_ptr<Attester>> newCloudAttester(const slog::Logger& logger,
                                                         const std::string& kuri, Type kind) {
  // The CA's provisioner list must decode into the kinds' own records, the
  // only ones that issue identity tokens.
  static std::once_flag kinds;
  // Runs once per process; concurrent builders wait until it is done.
  std::call_once(kinds, provisioner::RegisterKinds);
  auto u = uri::Parse(kuri);
  if (!u.ok()) return base::Errorf("failed to parse %q: %w", kuri, u.error());
  KLEV_ASSIGN_OR_RETURN(auto km, newSoftkmsIdentity(*u));
  auto cloud = std::make_shared<cloudAttester>(logger, std::move(km), kuri,
                                               PermanentIdentifierFromURI(kuri));
  // Type here is the attester's own enum; each alias carries the provisioner::Type that identity
  // will demand.
  switch (kind) {
    case Type::kAWS:
      return std::shared_ptr<Attester>(std::make_shared<AWSAttester>(std::move(cloud)));
    case Type::kGCP:
      return std::shared_ptr<Attester>(std::make_shared<GCPAttester>(std::move(cloud)));
    case Type::kAzure:
      return std::shared_ptr<Attester>(std::make_shared<AzureAttester>(std::move(cloud)));
    default:
      return base::Errorf("the %v attester is not a cloud attester", kind);
  }
}

}  // namespace klev::attester
