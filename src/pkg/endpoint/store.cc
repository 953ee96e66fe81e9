// The certificate stores of an endpoint: the chain of a hardware-attested
// endpoint goes into the machine store "My" (older certificates of the
// endpoint swept), every other chain to the endpoint's reload service; the
// CA root and the network profile's server CA chain become trust anchors;
// a software key is recorded for a later reset.
#include <chrono>

#include "base/format.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/platform/platform.h"
#include "internal/platform/softwarekeys/softwarekeys.h"
#include "internal/platform/cryptoutil/cryptoutil.h"
#include "pkg/client/client.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/klev/klev.h"
#include "vistrolix/logware/logware.h"

namespace klev::endpoint {

namespace {

constexpr const char* kMachine = "machine";

std::string kmsURI(uri::ValueMap values) { return uri::New("kms", std::move(values)).String(); }

// Adapts a platform KMS to the narrow rootStorer interface that storeTrustAnchors needs. It shares
// ownership of the KMS but does not close it; storeCertificateChain closes its store on return, so
// a storer must not be used beyond that.
class kmsRootStorerImpl final : public rootStorer {
 public:
  explicit kmsRootStorerImpl(std::shared_ptr<platformkms::KMS> k) : k_(std::move(k)) {}
  base::Error StoreRootCertificate(const apiv1::StoreCertificateRequest& req) override {
    return k_->StoreRootCertificate(req);
  }

 private:
  std::shared_ptr<platformkms::KMS> k_;
};


// Copies by length, so zero bytes inside the DER encoding survive on the way into the protobuf
// fields.
std::string der(const x509::Certificate& c) { return std::string(c.Raw.begin(), c.Raw.end()); }

// The sweep's records: what went, what failed, and what could not be read.
void logSweep(const base::Context& ctx, const slog::Logger& log, const std::string& name,
              const char* kind, const platformkms::CleanupResult& r) {
  // The three reports are independent, since one sweep can remove some certificates, fail on
  // others and find unreadable ones. Nothing is returned, so a sweep problem does not fail the
  // store operation.
  if (!r.Removed.empty())
    log.InfoContext(ctx, base::Sprintf("removed %s endpoint certificates", kind), "endpoint.name",
                    name, "thumbprints", r.Removed);
  if (r.Err)
    log.WarnContext(ctx, base::Sprintf("failed removing %s endpoint certificates", kind),
                    "endpoint.name", name, logware::Error(r.Err));
  if (!r.Unreadable.empty())
    log.DebugContext(ctx, "certificates with unreadable key metadata in store", "count",
                     static_cast<int64_t>(r.Unreadable.size()), "certificates", r.Unreadable);
}

}  // namespace

std::unique_ptr<rootStorer> kmsRootStorer(std::shared_ptr<platformkms::KMS> k) {
  return std::make_unique<kmsRootStorerImpl>(std::move(k));
}

// Stores the root first, then each certificate of the optional PEM chain, and stops at the first
// error without undoing earlier ones. For a chain of A and B where B fails, the root and A remain
// stored.
base::Error storeTrustAnchors(rootStorer& store, const x509::Certificate& root,
                              std::string_view chainPEM) {
  // The entry is named after the subject's common name, so two certificates with the same common
  // name are stored under the same name.
  auto put = [&](const x509::Certificate& c) {
    return store.StoreRootCertificate(
        {.Name = kmsURI({{"name", {c.Subject.CommonName}}}), .Certificate = c});
  };
  if (base::Error err = put(root)) return base::Errorf("failed to write root certificate: %w", err);
  if (chainPEM.empty()) return nullptr;
  // The whole bundle is parsed before any of it is stored, so a malformed chain leaves only the
  // root added.
  auto chain = pemutil::ParseCertificateBundle(chainPEM);
  if (!chain.ok()) return base::Errorf("failed parsing server certificate chain: %w", chain.error());
  for (const auto& c : *chain)
    if (base::Error err = put(c)) return base::Errorf("failed storing server certificate: %w", err);
  return nullptr;
}

// The cast yields null both for a null reloader and for one that does not provide a user SID, so
// each gives an empty string. Callers take that as having no owner.
std::string reloaderOwnerSID(const ReloaderClient* reloader) {
  if (const auto* p = dynamic_cast<const UserSIDProvider*>(reloader)) return p->UserSID();
  return "";
}

// The first non-empty chain wins, in the order VPN, Ethernet, Wi-Fi. Protobuf getters return
// default messages for unset fields, so an endpoint with no account yields an empty string, which
// storeTrustAnchors treats as no chain.
std::string Manager::serverCAChain() const {
  const auto& ext = endpoint.extended_type_config();
  if (!ext.vpn_account().ike().ca_chain().empty()) return ext.vpn_account().ike().ca_chain();
  if (!ext.ethernet_account().ca_chain().empty()) return ext.ethernet_account().ca_chain();
  return ext.wifi_account().ca_chain();
}

// The two flags choose the work. With usePlatformStore the trust anchors are stored, and with
// attest the chain goes into "My" as well; otherwise useReloaderStore sends the chain to the
// reload service. An endpoint with only usePlatformStore and no attestation gets just the anchors.
// With neither flag nothing happens, not even the software key record.
base::Error Manager::storeCertificateChain(const base::Context& ctx, const std::string& keyName,
                                           const Chain& chain, const x509::Certificate* root) {
  if (!usePlatformStore && !useReloaderStore) return nullptr;
  const std::string& name = endpoint.name();
  if (chain.empty()) return base::Errorf("no certificate chain to store for %q", name);
  // Declared outside the block because root points into it for the rest of the method.
  std::optional<x509::Certificate> fetched;
  if (!root) {
    auto r = fetchRoot(ctx);
    if (!r.ok())
      return base::Errorf("failed to write retrieve root certificate for %q: %w", name, r.error());
    fetched = std::move(r).value();
    root = &*fetched;
  }

  slog::Logger log = logger ? logger : logware::Logger(logware::WithName("endpoint"));
  base::Context sctx = logware::ContextWithLogger(ctx, log);
  auto opened = openKMS ? openKMS(sctx, platformkms::URI(kms.get()))
                        : platformkms::New(sctx, platformkms::URI(kms.get()));
  if (!opened.ok()) return base::Errorf("failed creating platform KMS: %w", opened.error());
  std::shared_ptr<platformkms::KMS> store = std::move(opened).value();
  // Closes the KMS on every return below, including the error paths; a failure to close is
  // ignored.
  struct closer {
    std::shared_ptr<platformkms::KMS> k;
    ~closer() { (void)k->Close(); }
  } close{store};

  // Anchors go in before the chain, so a chain is not stored when its root could not be.
  if (usePlatformStore) {
    auto anchors = kmsRootStorer(store);
    if (base::Error err = storeTrustAnchors(*anchors, *root, serverCAChain()))
      return base::Errorf("failed storing trust anchors for %q: %w", name, err);
  }

  // The leaf is the first element; the empty check above makes this access valid.
  const x509::Certificate& leaf = chain.front();
  if (attest && usePlatformStore) {
    // A cleanup failure does not keep the new chain from being stored. It is held back and
    // reported only together with a failed store.
    base::Error cleanupErr;
    if (base::Error err = store->CleanupCredentials(
            {.Name = kmsURI({{"issuer", {leaf.Issuer.CommonName}},
                             {"store-location", {kMachine}},
                             {"store", {"My"}},
                             {"delete-key", {"false"}}}),
             .RawSubject = leaf.RawIssuer}))
      cleanupErr = base::Errorf("failed cleaning expired certificates for issuer %s, subject %s: %w",
                                leaf.Issuer.CommonName, leaf.Subject.CommonName, err);
    // The URI carries keyName, which can differ from the endpoint's name; the endpoint's own name
    // goes in through the description.
    std::string chainURI = kmsURI({{"name", {keyName}},
                                   {"store-location", {kMachine}},
                                   {"store", {"My"}},
                                   {"enable-cng", {"true"}},
                                   {"description", {cryptoutil::EndpointDescription(name)}},
                                   {"key-scope", {kMachine}},
                                   {"intermediate-store-location", {kMachine}},
                                   {"intermediate-store", {"CA"}},
                                   {"issuer", {leaf.Issuer.CommonName}}});
    if (base::Error err = store->StoreCertificateChain({.Name = chainURI, .CertificateChain = chain}))
      return base::Join(base::Errorf("failed storing certificate chain for %q: %w", name, err),
                        cleanupErr);
    // Both sweeps come after the new chain is stored, so a failed store returns with the older
    // certificates not yet swept.
    logSweep(ctx, log, name, "superseded",
             store->CleanupSupersededEndpointCertificates(name, keyName, kMachine, "My"));
    logSweep(ctx, log, name, "stale", store->CleanupStaleEndpointCertificates(keyName, &leaf, kMachine));
  } else if (useReloaderStore) {
    // The calls below dereference the reloader, so a missing one has to be turned into an error
    // first.
    if (!reloader) return base::New("failed to store certificate: the endpoint has no reload service");
    ::corvane::StoreCertificateRequest req;
    req.set_endpoint_id(endpoint.id());
    // Certificates keep the chain's order, leaf first, and the root travels in a field of its own.
    for (const auto& c : chain) req.add_certificate_chain(der(c));
    req.set_root(der(*root));
    ::corvane::StoreCertificateResponse resp;
    // Two forms of the same call are supplied, one for a reloader that takes the call context and
    // one for a plain gRPC client. Both send req and fill resp; only the status decides the
    // outcome.
    grpc::Status s = callReloader(
        ctx, reloader.get(),
        [&](ContextReloader& r, const base::Context& callCtx) {
          return r.StoreCertificate(callCtx, req, &resp);
        },
        [&](grpc::ClientContext* cc) { return reloader->StoreCertificate(cc, req, &resp); });
    // The gRPC code and message are kept in a StatusError, so a caller can still tell kinds of
    // failure apart.
    if (!s.ok())
      return base::Errorf("failed to store certificate: %w",
                          base::MakeError<client::StatusError>(s.error_code(), s.error_message()));
  }

  // Reached only when storing succeeded; every failure above returns earlier.
  recordSoftwareKey(ctx);
  return nullptr;
}

// Called by both the SSH signing and the certificate store path. Only keys with protection NONE
// and no pub_file are recorded; for others it returns at once. A failure to record is logged and
// does not undo the issued certificate.
void Manager::recordSoftwareKey(const base::Context& ctx) {
  if (endpoint.key_info().protection() != ::corvane::NONE || !endpoint.key_info().pub_file().empty())
    return;
  // The provider, container and store depend on who created the key, so the record has to start
  // from the matching description.
  cryptoutil::windowsStoreKey key = keyCreatedByReloader
                                        ? cryptoutil::SoftwareKeyCreatedByReloader(&endpoint)
                                        : cryptoutil::SoftwareKeyOf(&endpoint);
  // The agent makes an SSH key itself, in its own keyset; a user session's
  // has a name of its own (see New).
  const auto type = endpoint.certificate_info().type();
  if (type == ::corvane::SSH_HOST || type == ::corvane::SSH_USER) {
    // Replaces only the container name, and only when the reloader reports a user SID. This must
    // precede building rec, which copies key.Container.
    if (std::string owner = reloaderOwnerSID(reloader.get()); !owner.empty())
      key.Container = UserKeyName(endpoint.name(), owner);
  }
  softwarekeys::Key rec{.Endpoint = endpoint.name(),
                        .Provider = key.Provider,
                        .Container = key.Container,
                        .Store = key.Store,
                        .StoreLocation = key.StoreLocation};
  // The owner is recorded only for keys the reloader created; an SSH key the agent made for a user
  // session has the owner-based container name but an empty Owner.
  if (keyCreatedByReloader) rec.Owner = reloaderOwnerSID(reloader.get());
  // A configured stateDir takes precedence over the platform's default directory.
  if (base::Error err = softwarekeys::Add(stateDir.empty() ? platform::StateDir() : stateDir, rec)) {
    slog::Logger log = logger ? logger : logware::Logger(logware::WithName("endpoint"));
    log.WarnContext(ctx, "failed recording a software key; a later reset will not be able to delete it",
                    "endpoint.name", endpoint.name(), "container", rec.Container, logware::Error(err));
  }
}

// Stores the trust anchors again on resume, using the root from klevca::LocalRoot rather than
// fetchRoot. It is best effort: each failure is logged and the method still returns no error, so a
// resume is not blocked. No endpoint certificate is stored here.
base::Error Manager::updateEndpointIdentities(const base::Context& ctx, const Chain&) {
  if (!usePlatformStore) return nullptr;
  slog::Logger log = logger ? logger : logware::Logger(logware::WithName("endpoint"));
  // Returns nullptr, which becomes an empty base::Error, so "return fail(...)" ends the method as
  // a success after logging.
  auto fail = [&](const base::Error& err) {
    log.WarnContext(ctx, "failed refreshing trust anchors on resume", "endpoint.name",
                    endpoint.name(), logware::Error(err));
    return nullptr;
  };
  auto local = klevca::LocalRoot(authority);
  if (!local.ok()) return fail(local.error());
  auto root = fromOpenSSL(local->get());
  if (!root.ok()) return fail(root.error());
  // The manager's own KMS is reused when there is one; otherwise one is opened just for this
  // refresh.
  std::shared_ptr<platformkms::KMS> store = kms;
  if (!store) {
    auto opened = platformkms::New(logware::ContextWithLogger(ctx, log), "kms:");
    if (!opened.ok()) return fail(opened.error());
    store = std::move(opened).value();
  }
  auto anchors = kmsRootStorer(store);
  if (base::Error err = storeTrustAnchors(*anchors, *root, serverCAChain())) return fail(err);
  return nullptr;
}

base::Error Manager::UpdateEndpointIdentities(const base::Context& ctx, const Chain& chain) {
  return updateEndpointIdentities(ctx, chain);
}

// Points the endpoint's info at the KMS entry named keyName. Only X.509 endpoints get a
// certificate URI, since SSH certificates are kept in files. The key URI is set only while
// privateKey is empty, so call this after privateKey is settled; otherwise an existing key URI is
// left unchanged.
void Manager::updateEndpointURIs(const std::string& keyName) {
  std::string u = kmsURI({{"name", {keyName}}});
  auto* info = endpoint.mutable_certificate_info();
  if (info->type() == ::corvane::X509) info->set_crt_uri(u);
  if (privateKey.empty()) info->set_key_uri(u);
}

}  // namespace klev::endpoint
