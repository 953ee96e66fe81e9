// Removing certificates from the "My" stores without touching what belongs
// to something else: per key, where the description allows it, and the
// endpoint clean-ups after a new chain was stored.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "internal/platform/kms/kms.h"

namespace klev::platformkms {

namespace {

// Names no certificate or key, so a search with it covers the whole store and the callers pick out
// the entries themselves.
std::string searchURI(std::string_view location, std::string_view store) {
  return uri::New("kms", uri::ValueMap{{"store-location", {std::string(location)}},
                                       {"store", {std::string(store)}}})
      .String();
}

// The thumbprint narrows the URI to one certificate. Location and store must be those of the
// search that found it, or the delete would look in another store.
std::string deleteURI(const std::string& sha1, std::string_view location, std::string_view store) {
  return uri::New("kms", uri::ValueMap{{"sha1", {sha1}},
                                       {"store-location", {std::string(location)}},
                                       {"store", {std::string(store)}}})
      .String();
}

}  // namespace

// Returns a lookup that reads the location's descriptions on its first use, not here. Lookups for
// the same location share one table, and the shared pointer keeps it alive as long as any of them
// exists. Once read, the table is served as it was, so a description written later is not seen
// through it.
DescriptionLookup KMS::describeCertificatesIn(std::string_view location) {
  std::shared_ptr<lookup> l;
  {
    // The lock covers only finding or adding the table's entry. The read itself happens later
    // under the entry's own once flag, so a slow read of one location does not hold up the other.
    std::lock_guard lock(descriptionsMu_);
    auto it = descriptions_.find(location);
    if (it == descriptions_.end())
      it = descriptions_.emplace(std::string(location), std::make_shared<lookup>()).first;
    l = it->second;
  }
  auto reader = readDescriptions_;
  std::string loc(location);
  return [l, reader, loc](std::string_view thumbprint) -> std::string {
    std::call_once(l->once, [&] { l->byThumbprint = reader(loc, "My"); });
    // The key is lowered before the search, so the table has to hold its thumbprints in lower
    // case.
    auto it = l->byThumbprint.find(base::ToLowerASCII(thumbprint));
    return it == l->byThumbprint.end() ? std::string() : it->second;
  };
}

// Takes the bare key name and adds the container prefix itself. The acceptable descriptions are
// derived from the bare name, not from the container.
std::pair<KeyCertificates, base::Error> KMS::DeleteCertificatesForKey(std::string_view keyName) {
  std::string container = std::string(kTPMContainerPrefix) + std::string(keyName);
  return deleteCertificatesInEveryStore(container, AcceptableDescriptions(keyName));
}

// A software key's container is used as given, without the prefix, both for the match and for the
// descriptions.
std::pair<KeyCertificates, base::Error> KMS::DeleteSoftwareCertificates(std::string_view container) {
  return deleteCertificatesInEveryStore(container, AcceptableDescriptions(container));
}

std::pair<KeyCertificates, base::Error> KMS::deleteCertificatesInEveryStore(
    std::string_view container, const std::vector<std::string>& acceptable) {
  KeyCertificates all;
  std::vector<base::Error> errs;
  // An error in the machine store does not keep the user store from being cleaned. The caller can
  // get deleted certificates and an error together.
  for (std::string_view location : {kMachineLocation, kUserLocation}) {
    auto [result, err] =
        deleteCertificatesForKey(container, location, acceptable, describeCertificatesIn(location));
    all.Deleted.insert(all.Deleted.end(), result.Deleted.begin(), result.Deleted.end());
    all.Spared.insert(all.Spared.end(), result.Spared.begin(), result.Spared.end());
    if (err) errs.push_back(err);
  }
  return {std::move(all), errs.empty() ? base::Error() : base::Join(errs)};
}

std::pair<KeyCertificates, base::Error> KMS::deleteCertificatesForKey(
    std::string_view container, std::string_view location,
    const std::vector<std::string>& acceptable, const DescriptionLookup& describe) {
  // An empty name would equal the KeyName of every entry that has none, and so select certificates
  // that belong to no container.
  if (container.empty()) return {{}, base::New("container must not be empty")};
  auto [resp, searchErr] = km_->SearchCertificates({.Name = searchURI(location, "My")});
  // A backend that cannot search has nothing to offer here, so this counts as an empty result and
  // not as a failure.
  if (searchErr && base::Is(searchErr, apiv1::ErrNotImplemented)) return {};
  if (searchErr && resp.Results.empty())
    return {{}, base::Errorf("failed enumerating certificates in the %s store: %w", location,
                             searchErr)};
  std::vector<base::Error> errs;
  // The search can fail and still return entries. Those are worked through, and the error is
  // reported at the end with the others.
  if (searchErr) errs.push_back(searchErr);

  KeyCertificates out;
  for (const auto& entry : resp.Results) {
    if (!entry.Certificate || entry.Err || entry.KeyName != container) continue;
    auto [lower, upper] = certSHA1(*entry.Certificate);
    // The description is looked up only for entries that passed the container test, so a location
    // without a match never has its descriptions read. An empty description does not spare a
    // certificate: with "A" as the only acceptable text, "" and "A" are deleted and "B" is kept
    // and listed in Spared.
    Certificate record{.Thumbprint = upper,
                       .Subject = entry.Certificate->Subject.CommonName,
                       .Description = describe ? describe(lower) : std::string()};
    // Another thing's certificate bound to this container stays.
    if (!record.Description.empty() &&
        std::find(acceptable.begin(), acceptable.end(), record.Description) == acceptable.end()) {
      out.Spared.push_back(std::move(record));
      continue;
    }
    // A failed delete is noted and the loop goes on. The certificate then appears in neither list,
    // only in the error.
    if (base::Error err = km_->DeleteCertificate({.Name = deleteURI(lower, location, "My")})) {
      errs.push_back(base::Errorf("%s: %w", upper, err));
      continue;
    }
    out.Deleted.push_back(std::move(record));
  }
  if (errs.empty()) return {std::move(out), nullptr};
  return {std::move(out), base::Errorf("failed removing certificate(s) for key container %q: %w",
                                       container, base::Join(errs))};
}

// Selects by container name alone: the certificate's dates and description play no part. The
// container built from keepKeyName is handed to the test as the one to keep.
CleanupResult KMS::CleanupSupersededEndpointCertificates(std::string_view endpointName,
                                                         std::string_view keepKeyName,
                                                         std::string_view location,
                                                         std::string_view store) {
  if (endpointName.empty()) return {.Err = base::New("endpointName must not be empty")};
  if (keepKeyName.empty()) return {.Err = base::New("keepKeyName must not be empty")};
  std::string keep = std::string(kTPMContainerPrefix) + std::string(keepKeyName);
  std::string endpoint(endpointName);
  // The lambda refers to locals of this function, which is sound because the sweep calls it only
  // before it returns.
  return sweepEndpointCertificates(
      endpointName, location, store, "superseded",
      [&](const x509::Certificate&, const std::string& container) {
        return isSupersededEndpointContainer(container, endpoint, keep);
      });
}

// A certificate is stale when it sits in the container called name, with or without the prefix,
// and became valid strictly before the one to keep. If keep starts at 10:00, one from 09:00 goes,
// while one from 10:00 or later stays.
CleanupResult KMS::CleanupStaleEndpointCertificates(std::string_view name,
                                                    const x509::Certificate* keep,
                                                    std::string_view location) {
  if (name.empty()) return {.Err = base::New("name must not be empty")};
  if (keep == nullptr) return {.Err = base::New("certificate to keep must not be nil")};
  std::string own(name), tpmContainer = std::string(kTPMContainerPrefix) + own;
  return sweepEndpointCertificates(
      name, location, "My", "stale",
      [&](const x509::Certificate& cert, const std::string& container) {
        if (container.empty()) return false;
        // The agent's own certificates are never stale here.
        if (isReservedAgentName(own)) return false;
        if (container != own && container != tpmContainer) return false;
        if (cert.Raw == keep->Raw) return false;
        return cert.NotBefore < keep->NotBefore;
      });
}

// The loop shared by both clean-ups: it searches the store, asks test about each readable
// certificate and deletes those it accepts. Removed and Err can both be filled, as one failure
// does not stop the rest.
CleanupResult KMS::sweepEndpointCertificates(
    std::string_view endpointName, std::string_view location, std::string_view store,
    std::string_view label,
    const std::function<bool(const x509::Certificate&, const std::string&)>& test) {
  auto [resp, searchErr] = km_->SearchCertificates({.Name = searchURI(location, store)});
  if (searchErr && base::Is(searchErr, apiv1::ErrNotImplemented)) return {};
  if (searchErr && resp.Results.empty())
    return {.Err = base::Errorf("failed enumerating certificates for endpoint %q: %w", endpointName,
                                searchErr)};
  std::vector<base::Error> errs;
  if (searchErr) errs.push_back(searchErr);

  CleanupResult out;
  for (const auto& entry : resp.Results) {
    if (!entry.Certificate) continue;
    auto [lower, upper] = certSHA1(*entry.Certificate);
    // Such an entry is listed by thumbprint and never passed to test, since its KeyName cannot be
    // relied on to decide a deletion.
    if (entry.Err) {
      out.Unreadable.push_back(base::Sprintf("%s: %v", upper, entry.Err.Message()));
      continue;
    }
    if (!test(*entry.Certificate, entry.KeyName)) continue;
    if (base::Error err = km_->DeleteCertificate({.Name = deleteURI(lower, location, store)})) {
      errs.push_back(base::Errorf("%s: %w", upper, err));
      continue;
    }
    out.Removed.push_back(upper);
  }
  if (!errs.empty())
    out.Err = base::Errorf("failed removing %s certificate(s) for endpoint %q: %w", label,
                           endpointName, base::Join(errs));
  return out;
}

}  // namespace klev::platformkms
