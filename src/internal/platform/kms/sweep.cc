/*
 * Removes endpoint certificates that have expired, been replaced or lost a usable key, along with
 * TPM keys that no certificate needs. A sweep enumerates the store once, assigns certificates to
 * endpoints by key container, deletes per endpoint, then handles certificates with unreadable key
 * metadata and finally orphaned keys. The endpoint and orphan passes share a count of certificates
 * per container that falls with each deletion and holds back keys still in use, so the order of
 * the passes matters. Failed deletions are collected in a report, which can then be logged.
 */
#include "internal/platform/kms/sweep.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "base/format.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/naming.h"
#include "rpc/corvane/keylocation.h"
#include "slog/value.h"
#include "vistrolix/logware/logware.h"

namespace klev::platformkms {
namespace {

constexpr const char* kSoftwareProvider = "Microsoft Software Key Storage Provider";
constexpr std::string_view kProbeText = "klev-agent endpoint certificate sweep probe";

// Ties an endpoint's name to the container test for the sweep's shape. The position in the matcher
// list is also the index into the per-endpoint certificate lists.
struct endpointMatcher {
  std::string name;
  std::function<bool(std::string_view)> match;
};

using refCounts = std::map<std::string, int64_t>;
using trackedKeys = std::optional<std::map<std::string, bool>>;

// Borrows the certificate from the search response, so that response has to stay alive and
// unchanged until the last pass is done.
struct attributed {
  const x509::Certificate* cert;
  std::string container;
};

std::string upperThumb(const x509::Certificate& c) { return certSHA1(c).second; }

// Copies the fields out, so the report stays valid after the search response is gone.
CertificateRef refOf(const x509::Certificate& c, const std::string& container) {
  return {.Thumbprint = upperThumb(c),
          .Serial = c.SerialNumber ? c.SerialNumber->String() : "<nil>",
          .Subject = c.Subject.CommonName,
          .Issuer = c.Issuer.CommonName,
          .NotAfter = c.NotAfter,
          .NotBefore = c.NotBefore,
          .Container = container};
}

// Gives the TPM key's name for a container, or an empty string when the container is not a TPM
// one: "app-web" gives "web", while "web" and a bare "app-" give nothing. Callers use the empty
// result to choose the software path or to leave keys alone.
std::string tpmKeyName(std::string_view container) {
  if (container.size() > 4 && container.starts_with("app-")) return std::string(container.substr(4));
  return "";
}

// A key that is already gone, or whose deletion was only partial, counts as deleted, so neither
// ends up as a failure in the report.
base::Error deleteEndpointKey(const base::Context& ctx, endpointKeys& keys, const std::string& name) {
  base::Error err = keys.DeleteKey(ctx, name);
  if (!err || base::Is(err, tpm::ErrNotFound) || base::As<tpm::PartialDeleteError>(err)) {
    return nullptr;
  }
  return err;
}

// Both members can be set at once: the certificate is gone but its key could not be deleted.
// Callers have to look at each of them.
struct removal {
  std::optional<SweptCertificate> swept;
  base::Error err;
};

// Deletes one certificate and, if it was the last one on a TPM container, the key as well. The
// certificate goes first, and a failure there returns with the count and the key untouched.
removal deleteEndpointCertificate(const base::Context& ctx, certificateSearchDeleter& store,
                                  const x509::Certificate& cert, const std::string& container,
                                  const std::string& name, const trackedKeys* tracked,
                                  endpointKeys* keys, refCounts& refs,
                                  const StartupSweepOptions& opts) {
  auto [lower, upper] = certSHA1(cert);
  // The thumbprint names exactly this certificate, where a container or subject could match
  // several.
  std::string target = uri::New("kms", uri::ValueMap{{"sha1", {lower}},
                                                     {"store", {opts.Store}},
                                                     {"store-location", {opts.StoreLocation}}})
                           .String();
  if (base::Error err = store.DeleteCertificate({.Name = target})) {
    return {std::nullopt, base::Errorf("%s: %w", upper, err)};
  }
  SweptCertificate swept;
  static_cast<CertificateRef&>(swept) = refOf(cert, container);
  swept.Endpoint = name;
  // Counted down only after the deletion worked. With two certificates on one container the first
  // removal leaves 1 and keeps the key; the second leaves 0 and lets the key go.
  int64_t left = --refs[container];
  std::string keyName = tpmKeyName(container);
  // A key is deleted only for a shape that has a key per issuance, a TPM container, no
  // certificates left, and a key list that could be read. Without that list nothing tells whether
  // the key may go.
  if (deletesKeys(opts.Containers) && !keyName.empty() && keys && left <= 0 && tracked &&
      tracked->has_value()) {
    auto it = (*tracked)->find(keyName);
    // A key listed as not attested is kept. One missing from the list is still tried, and
    // deleteEndpointKey accepts not-found.
    if (it == (*tracked)->end() || it->second) {
      if (base::Error err = deleteEndpointKey(ctx, *keys, keyName)) {
        // The certificate is already gone, so it is reported together with the key's error.
        return {swept, base::Errorf("%s: failed deleting key %q: %w", upper, keyName, err)};
      }
      swept.KeyName = keyName;
    }
  }
  return {swept, nullptr};
}

// Returns no error if the container opens and holds the certificate's key, and, when sign is set,
// if that key also signs. The error text becomes the reason shown in the report.
base::Error probeEndpointKey(const base::Context& ctx, endpointKeys& keys,
                             const x509::Certificate& cert, const std::string& container,
                             bool sign) {
  auto signer = keys.OpenContainer(ctx, container);
  if (!signer.ok()) {
    return base::Errorf("key in container %q could not be opened: %w", container, signer.error());
  }
  keys::PublicKey pub = (*signer)->Public();
  // A container can open and still hold another key, for example one created again under the same
  // name, so the public halves are compared.
  if (!pub || !cert.PublicKey || !pub.Equal(cert.PublicKey)) {
    return base::Errorf("container %q does not hold the key this certificate was issued against",
                        container);
  }
  if (!sign) return nullptr;
  // Some keys open but fail on use. Signing the digest of a fixed text finds these, and the
  // signature itself is dropped.
  auto digest = keys::Digest(keys::Hash::kSHA256,
                             std::span(reinterpret_cast<const uint8_t*>(kProbeText.data()),
                                       kProbeText.size()));
  if (!digest.ok()) return base::Errorf("key in container %q would not sign: %w", container, digest.error());
  auto sig = (*signer)->Sign(*digest, {.hash = keys::Hash::kSHA256});
  if (!sig.ok()) return base::Errorf("key in container %q would not sign: %w", container, sig.error());
  return nullptr;
}

// Orders by start of validity, then by end, then by thumbprint. The last step makes the choice
// between two certificates with equal dates the same on each run, whatever order the store lists
// them in.
bool issuedAfter(const x509::Certificate& a, const x509::Certificate& b) {
  if (a.NotBefore != b.NotBefore) return a.NotBefore > b.NotBefore;
  if (a.NotAfter != b.NotAfter) return a.NotAfter > b.NotAfter;
  return certSHA1(a).first > certSHA1(b).first;
}

// Brings one endpoint down to a single certificate: expired ones go first, then those with
// unusable keys, then the older usable ones. When no key can be checked or opened, the unexpired
// certificates stay and Skipped says why.
EndpointSweep sweepEndpoint(const base::Context& ctx, certificateSearchDeleter& store,
                            endpointKeys* keys, const std::string& name,
                            const std::vector<attributed>& certs, const trackedKeys& tracked,
                            refCounts& refs, const StartupSweepOptions& opts) {
  EndpointSweep out{.Name = name, .Found = static_cast<int64_t>(certs.size())};
  std::vector<base::Error> errs;
  // Certificate and key errors are collected rather than returned, so one failure does not stop
  // the rest. A certificate counts as deleted even if its key's deletion failed.
  auto remove = [&](const attributed& a, const std::string& reason, const std::string& detail) {
    removal r = deleteEndpointCertificate(ctx, store, *a.cert, a.container, name, &tracked, keys,
                                          refs, opts);
    if (r.err) errs.push_back(r.err);
    if (r.swept) {
      r.swept->Reason = reason;
      r.swept->Detail = detail;
      out.Deleted.push_back(std::move(*r.swept));
    }
  };
  x509::Time now = x509::Time::From(opts.Now);
  std::vector<attributed> live;
  for (const auto& a : certs) {
    // The comparison is strict: a certificate whose NotAfter equals now is still live. Expired
    // ones go without a probe, so this also works when there is no key access.
    if (a.cert->NotAfter < now) {
      remove(a, "expired", "");
    } else {
      live.push_back(a);
    }
  }
  auto finish = [&] {
    // Taken from what was really deleted, so a certificate whose removal failed still counts as
    // remaining.
    out.Remaining = out.Found - static_cast<int64_t>(out.Deleted.size());
    out.Err = base::Join(errs);
    return out;
  };
  // The caller names a certificate kept elsewhere for this endpoint, so all the live ones here go,
  // without a probe and without choosing a survivor.
  if (auto it = opts.Superseded.find(name); it != opts.Superseded.end()) {
    for (const auto& a : live) remove(a, "superseded", "kept " + it->second);
    return finish();
  }
  if (live.empty()) return finish();
  if (!keys) {
    out.Skipped = "no key prober available";
    return finish();
  }
  std::vector<std::pair<attributed, base::Error>> probed;
  // All probes run before any deletion below, because whether a failed probe condemns a
  // certificate depends on how the others fared.
  for (const auto& a : live) {
    probed.emplace_back(a, probeEndpointKey(ctx, *keys, *a.cert, a.container, opts.SignProbe));
  }
  std::vector<attributed> usable;
  for (const auto& [a, err] : probed)
    if (!err) usable.push_back(a);
  // When each probe failed, the cause may be the key provider and not the certificates. Deleting
  // on that evidence could leave the endpoint with nothing, so they all stay and the failures are
  // listed.
  if (usable.empty()) {
    out.Skipped = "no candidate key could be opened";
    for (const auto& [a, err] : probed) {
      out.ProbeFailures.push_back(
          base::Sprintf("%s (%s): %v", upperThumb(*a.cert), a.container, err.Message()));
    }
    return finish();
  }
  // At least one key opened, so the provider works and a failed probe speaks against the
  // certificate itself.
  for (const auto& [a, err] : probed)
    if (err) remove(a, "unusable key", err.Message());
  // Points into usable, which must not change from here on.
  const attributed* survivor = &usable.front();
  for (const auto& a : usable)
    if (issuedAfter(*a.cert, *survivor->cert)) survivor = &a;
  out.Kept = refOf(*survivor->cert, survivor->container);
  std::string keptThumb = out.Kept->Thumbprint;
  const x509::Certificate* kept = survivor->cert;
  for (const auto& a : usable) {
    // Compares contents, not positions, so a second listing of the kept certificate is not taken
    // for an older one and deleted.
    if (a.cert->Raw != kept->Raw) remove(a, "superseded", "kept " + keptThumb);
  }
  return finish();
}

// Handles certificates whose key information could not be read, so their container cannot tie them
// to an endpoint. One goes only if its issuer also issued a certificate that was matched to an
// endpoint; a protected subject is kept even then.
UnreadableSweep sweepUnreadableCertificates(const base::Context& ctx,
                                            certificateSearchDeleter& store,
                                            const std::vector<apiv1::SearchCertificateResult*>& unreadable,
                                            const std::set<std::string>& issuers,
                                            const StartupSweepOptions& opts) {
  UnreadableSweep out;
  if (unreadable.empty()) return out;
  std::set<std::string> protectedSubjects;
  // An empty name is dropped, as it would otherwise protect each certificate without a common
  // name.
  for (const auto& s : opts.ProtectedSubjects)
    if (!s.empty()) protectedSubjects.insert(s);
  std::vector<base::Error> errs;
  for (auto* r : unreadable) {
    const x509::Certificate& c = *r->Certificate;
    std::string thumb = upperThumb(c);
    std::string e = r->Err.Message();
    if (protectedSubjects.count(c.Subject.CommonName)) {
      out.Kept.push_back(base::Sprintf("%s: %s (%v)", thumb, "protected subject", e));
    } else if (issuers.count(c.Issuer.CommonName)) {
      // A throwaway count and null key arguments: the container name is not reliable here, so this
      // removal must neither touch a key nor change the shared counts.
      refCounts scratch;
      removal rm = deleteEndpointCertificate(ctx, store, c, r->KeyName, "", nullptr, nullptr,
                                             scratch, opts);
      if (rm.err) {
        errs.push_back(rm.err);
        // A failed removal appears twice, in the error and among the kept, because the certificate
        // is still in the store.
        out.Kept.push_back(base::Sprintf("%s: %s (%v)", thumb, "removal failed", e));
      } else if (rm.swept) {
        rm.swept->Reason = "unreadable key metadata";
        rm.swept->Detail = e;
        out.Deleted.push_back(std::move(*rm.swept));
      }
    } else {
      out.Kept.push_back(
          base::Sprintf("%s: %s (%v)", thumb, "issuer belongs to no verified endpoint certificate", e));
    }
  }
  out.Err = base::Join(errs);
  return out;
}

// Deletes attested TPM keys that belong to a swept endpoint but have no certificate left. It needs
// the counts as the endpoint pass left them, so it runs after that pass, and it lists the keys
// afresh.
KeySweep sweepOrphanedKeys(const base::Context& ctx, endpointKeys* keys,
                           const std::vector<endpointMatcher>& matchers, const refCounts& refs,
                           const StartupSweepReport& report, const StartupSweepOptions& opts) {
  KeySweep out;
  // A stable container serves one certificate after the other, so a key without a certificate at
  // this moment may still be needed.
  if (opts.Containers == ContainerShape::kStable) {
    out.Skipped = "keys are shared across generations";
    return out;
  }
  if (!keys) {
    out.Skipped = "no key prober available";
    return out;
  }
  // A certificate missing from a partial enumeration would make its key look orphaned.
  if (report.Partial) {
    out.Skipped = "certificate enumeration was partial";
    return out;
  }
  if (matchers.empty()) return out;
  auto listed = keys->ListEndpointKeys(ctx);
  if (!listed.ok()) {
    out.Err = base::Errorf("failed listing endpoint keys: %w", listed.error());
    return out;
  }
  std::vector<base::Error> errs;
  for (const auto& k : *listed) {
    if (!k.Attested) continue;
    // Turns the key name back into the container name under which certificates were counted, the
    // reverse of tpmKeyName: "web" becomes "app-web".
    std::string container = "app-" + k.Name;
    auto it = refs.find(container);
    // A certificate whose deletion failed was never counted down, so its key is held back here as
    // well.
    if (it != refs.end() && it->second > 0) continue;
    for (const auto& m : matchers) {
      if (!isEndpointCertContainer(container, m.name)) continue;
      if (base::Error err = deleteEndpointKey(ctx, *keys, k.Name)) {
        errs.push_back(base::Errorf("failed deleting key %q: %w", k.Name, err));
      } else {
        out.Deleted.push_back({m.name, k.Name});
      }
      // One matcher is enough; going on could delete and report the same key twice.
      break;
    }
  }
  out.Err = base::Join(errs);
  return out;
}

// Reaches endpoint keys through the TPM for "app-" containers and through the software provider
// for the others. The software manager is opened only when first needed, so a sweep that meets TPM
// containers alone never opens it.
class windowsEndpointKeys final : public endpointKeys {
 public:
  windowsEndpointKeys(std::shared_ptr<tpm::TPM> t, std::string location)
      : tpm_(std::move(t)), storeLocation_(std::move(location)) {}
  ~windowsEndpointKeys() override { close(); }

  base::Error DeleteKey(const base::Context& ctx, const std::string& name) override {
    return tpm_->DeleteKey(ctx, name);
  }
  base::Result<std::vector<endpointKeyInfo>> ListEndpointKeys(const base::Context& ctx) override {
    auto listed = tpm_->ListKeys(ctx);
    if (!listed.ok()) return listed.error();
    std::vector<endpointKeyInfo> out;
    for (const auto& k : *listed) out.push_back({k->Name(), k->WasAttested()});
    return out;
  }
  base::Result<std::shared_ptr<keys::Signer>> OpenContainer(const base::Context& ctx,
                                                            const std::string& container) override {
    if (std::string name = tpmKeyName(container); !name.empty()) {
      auto s = tpm_->GetSigner(ctx, name);
      if (!s.ok()) return s.error();
      return std::shared_ptr<keys::Signer>(*s);
    }
    // Runs once, whether or not the open succeeds. A failure is kept in softErr_ and returned for
    // each later software container instead of being tried again.
    std::call_once(once_, [&] {
      auto km = capi::New(ctx, {.Type = apiv1::kCAPIKMS,
                                .URI = uri::New("capi", uri::ValueMap{{"provider", {kSoftwareProvider}}})
                                           .String()});
      if (km.ok()) {
        software_ = *km;
      } else {
        softErr_ = base::Errorf("failed opening %s: %w", kSoftwareProvider, km.error());
      }
    });
    if (softErr_) return softErr_;
    std::string name = uri::New("capi", uri::ValueMap{{"key", {container}},
                                                      {"store-location", {storeLocation_}}})
                           .String();
    // Reading the public key first brings up a missing or unreadable key as an error before a
    // signer is made.
    if (auto pub = software_->GetPublicKey({.Name = name}); !pub.ok()) return pub.error();
    return software_->CreateSigner({.SigningKey = name});
  }
  // Can be called twice, as StartupSweep and then the destructor do, because reset leaves nothing
  // to close. It has to be the last use: call_once will not open the manager again.
  void close() {
    if (software_) software_->Close();
    software_.reset();
  }
  bool softwareOpened() const { return software_ != nullptr; }

 private:
  std::shared_ptr<tpm::TPM> tpm_;
  std::string storeLocation_;
  std::once_flag once_;
  std::shared_ptr<capi::CAPIKMS> software_;
  base::Error softErr_;
};

// Narrows the key manager to the two calls a sweep needs. It holds a reference, so the manager has
// to outlive it.
class platformStoreSide final : public certificateSearchDeleter {
 public:
  explicit platformStoreSide(platformKeyManager& km) : km_(km) {}
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req) override {
    return km_.DeleteCertificate(req);
  }
  std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override {
    return km_.SearchCertificates(req);
  }

 private:
  platformKeyManager& km_;
};

}  // namespace

std::string String(ContainerShape s) {
  return s == ContainerShape::kStable ? "stable" : "per-issuance";
}

// A stable container keeps its key across renewals, so only the other shape lets a key go with its
// certificate.
bool deletesKeys(ContainerShape s) { return s != ContainerShape::kStable; }

// Decides whether a container belongs to an endpoint. For the stable shape, name "web" matches
// exactly "web" and "app-web", not "app-web-2". Empty and reserved names never match there, which
// keeps the agent's own containers out.
bool matches(ContainerShape s, std::string_view container, std::string_view name) {
  if (s != ContainerShape::kStable) return isEndpointCertContainer(container, name);
  if (container.empty() || name.empty() || isReservedAgentName(name)) return false;
  return container == name || (container.starts_with("app-") && container.substr(4) == name);
}

// Maps endpoint names to the thumbprint kept, in the form sweepEndpoint reads from Superseded, so
// one sweep's result can drive another. Endpoints without a survivor are left out, and a null
// report gives an empty map.
std::map<std::string, std::string> Kept(const StartupSweepReport* r) {
  std::map<std::string, std::string> out;
  if (!r) return out;
  for (const auto& e : r->Endpoints)
    if (e.Kept) out[e.Name] = e.Kept->Thumbprint;
  return out;
}

// Counts endpoint certificates only; removals in the unreadable pass and deleted keys are not
// included.
int64_t Deleted(const StartupSweepReport* r) {
  if (!r) return 0;
  int64_t n = 0;
  for (const auto& e : r->Endpoints) n += static_cast<int64_t>(e.Deleted.size());
  return n;
}

// Splits the configured X509 endpoints between the two shapes: hardware-attested ones belong to
// the per-issuance sweep, the others to the stable one. No endpoint is returned for both.
std::vector<std::string> SweepableEndpointNames(const ::corvane::Configuration* config,
                                                ContainerShape shape) {
  std::vector<std::string> out;
  if (!config || (shape != ContainerShape::kPerIssuance && shape != ContainerShape::kStable)) {
    return out;
  }
  for (const auto& e : config->endpoints()) {
    if (e.certificate_info().type() != ::corvane::X509 || e.name().empty()) continue;
    bool attested = klev::corvane::IsHardwareAttested(e);
    if (attested == (shape == ContainerShape::kPerIssuance)) out.push_back(e.name());
  }
  return out;
}

// Gives the key names of attested X509 endpoints. An endpoint without an id is passed over, as the
// name is built from both name and id.
std::vector<std::string> AttestedEndpointKeyNames(const ::corvane::Configuration* config) {
  std::vector<std::string> out;
  if (!config) return out;
  for (const auto& e : config->endpoints()) {
    if (e.certificate_info().type() != ::corvane::X509 ||
        !klev::corvane::IsHardwareAttested(e) || e.name().empty() ||
        e.id().empty()) {
      continue;
    }
    out.push_back(EndpointKeyName(e.name(), e.id()));
  }
  return out;
}

// Checks the options, enumerates, sorts the certificates into groups and runs the three passes. An
// error return means that nothing was deleted; later trouble goes into the report, so callers have
// to read its Err fields too.
base::Result<StartupSweepReport> startupSweep(const base::Context& ctx,
                                              certificateSearchDeleter& store, endpointKeys* keys,
                                              StartupSweepOptions opts) {
  if (opts.StoreLocation.empty()) return base::New("storeLocation must not be empty");
  // Refused before the store is asked, so a wrong location for this shape cannot lead to any
  // deletion.
  if (opts.Containers != ContainerShape::kStable && opts.StoreLocation != "machine") {
    return base::Errorf("per-issuance containers are swept only in the machine store, not %q",
                        opts.StoreLocation);
  }
  if (opts.Store.empty()) opts.Store = "My";
  // A default time means not given. A caller that sets Now decides what counts as expired, and one
  // value holds for the whole sweep.
  if (opts.Now == base::Time{}) opts.Now = std::chrono::system_clock::now();
  StartupSweepReport report;

  auto [found, err] = store.SearchCertificates(
      {.Name = uri::New("kms", uri::ValueMap{{"store", {opts.Store}},
                                             {"store-location", {opts.StoreLocation}}})
                   .String()});
  if (err) {
    // A backend that cannot enumerate has nothing to sweep, so this is an empty report and not an
    // error.
    if (base::Is(err, apiv1::ErrNotImplemented)) return report;
    if (found.Results.empty()) return base::Errorf("failed enumerating certificates: %w", err);
    // Some certificates did come back, so the sweep goes on with those. The flag later stops the
    // orphan pass, which needs the full list.
    report.Partial = true;
    report.Err = err;
  }
  if (found.Results.empty()) return report;

  std::vector<endpointMatcher> matchers;
  std::set<std::string> seen;
  for (const auto& name : opts.Endpoints) {
    // A repeated name would get a second matcher that never receives a certificate and would be
    // reported as an endpoint with none.
    if (name.empty() || isReservedAgentName(name) || !seen.insert(name).second) continue;
    ContainerShape shape = opts.Containers;
    matchers.push_back({name, [shape, name](std::string_view c) { return matches(shape, c, name); }});
  }

  refCounts refs;
  std::vector<std::vector<attributed>> byName(matchers.size());
  std::vector<apiv1::SearchCertificateResult*> unreadable;
  for (auto& r : found.Results) {
    if (!r.Certificate) continue;
    if (r.Err) {
      unreadable.push_back(&r);
      continue;
    }
    // Without a container a certificate can neither be matched to an endpoint nor have its key
    // checked, so it is only reported.
    if (r.KeyName.empty()) {
      report.Keyless.push_back(upperThumb(*r.Certificate));
      continue;
    }
    // Counted before the checks below, so certificates that are reserved or match no endpoint
    // still hold back the key they use.
    ++refs[r.KeyName];
    if (isReservedAgentContainer(r.KeyName)) continue;
    for (size_t i = 0; i < matchers.size(); ++i) {
      if (matchers[i].match(r.KeyName)) {
        byName[i].push_back({&*r.Certificate, r.KeyName});
        // The first matcher takes the certificate, so it sits in one list only and is not handled
        // twice.
        break;
      }
    }
  }
  // Collected before any deletion, so an issuer counts even if the endpoint pass then removes its
  // certificates, as with an expired one.
  std::set<std::string> issuers;
  for (const auto& list : byName)
    for (const auto& a : list) issuers.insert(a.cert->Issuer.CommonName);

  trackedKeys tracked;
  // The list is taken before the sweep and left unset if it fails. Certificates are then still
  // removed, but the endpoint pass deletes no key.
  if (keys && deletesKeys(opts.Containers)) {
    auto listed = keys->ListEndpointKeys(ctx);
    if (!listed.ok()) {
      report.KeyListingErr = base::Errorf("failed listing endpoint keys: %w", listed.error());
    } else {
      std::map<std::string, bool> m;
      for (const auto& k : *listed) m[k.Name] = k.Attested;
      tracked = std::move(m);
    }
  }

  for (size_t i = 0; i < matchers.size(); ++i) {
    report.Endpoints.push_back(
        sweepEndpoint(ctx, store, keys, matchers[i].name, byName[i], tracked, refs, opts));
  }
  report.Unreadable = sweepUnreadableCertificates(ctx, store, unreadable, issuers, opts);
  // Last on purpose: refs must already reflect the endpoint pass, and report must carry the
  // Partial flag.
  report.Keys = sweepOrphanedKeys(ctx, keys, matchers, refs, report, opts);
  return report;
}

std::unique_ptr<endpointKeys> newWindowsEndpointKeys(std::shared_ptr<tpm::TPM> t,
                                                     std::string storeLocation) {
  return std::make_unique<windowsEndpointKeys>(std::move(t), std::move(storeLocation));
}

void closeEndpointKeys(endpointKeys* keys) {
  if (auto* w = dynamic_cast<windowsEndpointKeys*>(keys)) w->close();
}

// Runs the sweep over this KMS's own store and TPM. Without a TPM there is no key access: expired
// and superseded certificates can still go, but no survivor is chosen among the live ones.
base::Result<StartupSweepReport> KMS::StartupSweep(const base::Context& ctx,
                                                   StartupSweepOptions opts) {
  platformStoreSide side(*km_);
  std::unique_ptr<endpointKeys> keys;
  // The location is copied here, before opts is moved into the sweep on the next line.
  if (tpm_) keys = newWindowsEndpointKeys(tpm_, opts.StoreLocation);
  auto report = startupSweep(ctx, side, keys.get(), std::move(opts));
  closeEndpointKeys(keys.get());
  return report;
}

namespace {

std::vector<slog::Attr> certAttrs(const SweptCertificate& d) {
  return {slog::String("endpoint.name", d.Endpoint), slog::String("thumbprint", d.Thumbprint),
          slog::String("serial", d.Serial),          slog::String("subject", d.Subject),
          slog::String("issuer", d.Issuer),          slog::Time("notAfter", d.NotAfter.ToBase()),
          slog::String("container", d.Container),    slog::String("reason", d.Reason),
          slog::String("detail", d.Detail),          slog::String("key", d.KeyName)};
}

}  // namespace

// Writes the report in the order of the passes: endpoints, unreadable certificates, keys. A null
// logger or report makes it do nothing, and it changes nothing in the stores.
void LogStartupSweep(const base::Context& ctx, const slog::Logger* log,
                     const StartupSweepReport* report) {
  if (!log || !report) return;
  const StartupSweepReport& r = *report;
  if (r.Partial) {
    log->WarnContext(ctx, "endpoint certificate enumeration was partial",
                     slog::String("detail", "the sweep covered only the certificates that were enumerated"),
                     logware::Error(r.Err));
  }
  for (const auto& e : r.Endpoints) {
    if (e.Found == 0) {
      log->InfoContext(ctx, "no endpoint certificates found", slog::String("endpoint.name", e.Name));
      continue;
    }
    for (const auto& d : e.Deleted) {
      // The reason strings are those set in sweepEndpoint, and anything else is logged as expired.
      // A new reason there needs its own message here.
      const char* msg = d.Reason == "superseded"     ? "removed superseded endpoint certificate at startup"
                        : d.Reason == "unusable key" ? "removed endpoint certificate with unusable key"
                                                     : "removed expired endpoint certificate";
      log->LogAttrs(ctx, slog::LevelInfo, msg, certAttrs(d));
    }
    if (e.Kept) {
      log->InfoContext(ctx, "kept endpoint certificate", slog::String("endpoint.name", e.Name),
                       slog::String("thumbprint", e.Kept->Thumbprint),
                       slog::String("serial", e.Kept->Serial),
                       slog::String("subject", e.Kept->Subject),
                       slog::Time("notAfter", e.Kept->NotAfter.ToBase()),
                       slog::String("container", e.Kept->Container));
    }
    if (!e.Skipped.empty()) {
      log->WarnContext(ctx, "skipped endpoint certificate selection",
                       slog::String("endpoint.name", e.Name), slog::String("reason", e.Skipped),
                       slog::Int("candidates", e.Remaining),
                       slog::Any("probeFailures", e.ProbeFailures));
    }
    log->InfoContext(ctx, "swept endpoint certificates", slog::String("endpoint.name", e.Name),
                     slog::Int("found", e.Found),
                     slog::Int("deleted", static_cast<int64_t>(e.Deleted.size())),
                     slog::Int("remaining", e.Remaining));
    if (e.Err) {
      log->WarnContext(ctx, "failed removing endpoint certificates",
                       slog::String("endpoint.name", e.Name), logware::Error(e.Err));
    }
  }
  // These have no endpoint name, so they are logged on their own with the read error as detail.
  for (const auto& d : r.Unreadable.Deleted) {
    log->InfoContext(ctx, "removed endpoint certificate with unreadable key metadata",
                     slog::String("thumbprint", d.Thumbprint), slog::String("serial", d.Serial),
                     slog::String("subject", d.Subject), slog::String("issuer", d.Issuer),
                     slog::Time("notAfter", d.NotAfter.ToBase()), slog::String("reason", d.Reason),
                     slog::String("detail", d.Detail));
  }
  if (!r.Unreadable.Kept.empty()) {
    log->DebugContext(ctx, "certificates with unreadable key metadata left in store",
                      slog::Int("count", static_cast<int64_t>(r.Unreadable.Kept.size())),
                      slog::Any("certificates", r.Unreadable.Kept));
  }
  if (r.Unreadable.Err) {
    log->WarnContext(ctx, "failed removing certificates with unreadable key metadata",
                     logware::Error(r.Unreadable.Err));
  }
  for (const auto& k : r.Keys.Deleted) {
    log->InfoContext(ctx, "removed endpoint key with no certificate",
                     slog::String("endpoint.name", k.Endpoint), slog::String("key", k.Name));
  }
  if (!r.Keys.Skipped.empty()) {
    log->WarnContext(ctx, "skipped orphaned endpoint key sweep", slog::String("reason", r.Keys.Skipped));
  }
  if (r.Keys.Err) {
    log->WarnContext(ctx, "failed removing orphaned endpoint keys", logware::Error(r.Keys.Err));
  }
  if (r.KeyListingErr) {
    log->WarnContext(ctx,
                     "could not list the tracked keys before the certificate sweep; certificates "
                     "were removed but no key was",
                     logware::Error(r.KeyListingErr));
  }
  if (!r.Keyless.empty()) {
    log->DebugContext(ctx, "certificates without a private key association in store",
                      slog::Int("count", static_cast<int64_t>(r.Keyless.size())),
                      slog::Any("certificates", r.Keyless));
  }
}

}  // namespace klev::platformkms
