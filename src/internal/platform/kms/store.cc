// Storing certificates: chains that replace a key's prior certificate,
// CA roots, and the agent's identity chain.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "crypto/fingerprint/fingerprint.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/tpm/key.h"
#include "internal/platform/kms/kms.h"
#include "vistrolix/logware/logware.h"

namespace klev::platformkms {

namespace {

// Feeds the serial pair of the delete URIs and the log fields. A certificate without a serial
// number gives "<nil>" here instead of a null dereference.
std::string serialText(const x509::Certificate& cert) {
  return cert.SerialNumber ? cert.SerialNumber->String() : "<nil>";
}

// Leaves the pair out when the value is empty, so a setting the caller did not give stays absent
// from the URI rather than turning into a pair with an empty value.
void putIfSet(uri::ValueMap& values, const char* key, const std::string& value) {
  if (!value.empty()) values[key] = {value};
}

std::string kmsURI(const uri::ValueMap& values) { return uri::New("kms", values).String(); }

}  // namespace

// Looks up the certificate the key has now, stores the new chain, then deletes the former leaf if
// it is a different certificate. StoreDeviceIdentityChain stores through here too, so both paths
// replace a certificate in the same order.
base::Error KMS::StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) {
  if (req.Name.empty()) return base::New("storeCertificateChainRequest 'name' cannot be empty");
  if (req.CertificateChain.empty())
    return base::New("storeCertificateChainRequest 'certificateChain' cannot be empty");
  auto u = uri::Parse(req.Name);
  if (!u.ok()) return base::Errorf("failed to write root certificate: %w", u.error());
  std::string name = u->Get("name"), description = u->Get("description"),
              issuer = u->Get("issuer"), store = u->Get("store"),
              location = u->Get("store-location");

  // Only what finds the key's certificate goes into the lookup; the store
  // request's other pairs (scope, intermediate store) do not.
  uri::ValueMap lookupValues{{"name", {name}}};
  // Issuer and description narrow the lookup only as a pair. A request with name=web and an issuer
  // but no description is looked up by name=web alone, plus the store and location if given.
  if (!issuer.empty() && !description.empty()) {
    lookupValues["issuer"] = {issuer};
    lookupValues["description"] = {description};
  }
  putIfSet(lookupValues, "store", store);
  putIfSet(lookupValues, "store-location", location);
  std::string lookup = kmsURI(lookupValues);

  std::vector<x509::Certificate> prior;
  auto loaded = km_->LoadCertificateChain({.Name = lookup});
  // Not-found means a first store and leaves prior empty. Any other error returns before anything
  // is written, since a prior certificate might exist that the call could then neither see nor
  // remove.
  if (loaded.ok()) {
    prior = std::move(*loaded);
  } else if (!base::Is(loaded.error(), apiv1::ErrNotFound)) {
    return base::Errorf("failed loading certificate chain: %w", loaded.error());
  }

  base::Context ctx = base::Background();
  // A successful load of an empty chain counts as no prior certificate as well, which keeps the
  // front() call below valid.
  if (prior.empty()) {
    logger_.InfoContext(ctx, "no prior certificate found during store", "name", name, "issuer",
                        issuer, "description", description, "store-location", location, "store",
                        store, "lookup", lookup);
    return km_->StoreCertificateChain(req);
  }

  // The new chain goes in first, so that the key never has no certificate.
  KLEV_TRY(km_->StoreCertificateChain(req));
  const x509::Certificate& old = prior.front();
  // Storing the same leaf again must stop here: its serial and issuer equal those of the
  // certificate just stored, so the deletion below would aim at that one.
  if (old.Raw == req.CertificateChain.front().Raw) return nullptr;

  // Both leaves now belong to the same key name, so serial and issuer single out the old one. They
  // come from the old certificate, not from the request: when serial 1002 replaces 1001, the URI
  // says serial=1001, and a change of issuer still names the old issuer.
  uri::ValueMap deleteValues{
      {"name", {name}}, {"serial", {serialText(old)}}, {"issuer", {old.Issuer.CommonName}}};
  putIfSet(deleteValues, "description", description);
  putIfSet(deleteValues, "store", store);
  putIfSet(deleteValues, "store-location", location);
  logger_.InfoContext(ctx, "deleting prior certificate during store", "name", name, "serial",
                      serialText(old), "issuer", old.Issuer.CommonName, "subject",
                      old.Subject.CommonName, "description", description, "store-location",
                      location, "store", store);
  // The new chain is in place by now, so a failure here is logged and the call still succeeds,
  // with both certificates left under the key.
  if (base::Error err = km_->DeleteCertificate({.Name = kmsURI(deleteValues)})) {
    logger_.WarnContext(ctx, "failed deleting old certificate while storing new certificate",
                        "serial", serialText(old), "issuer", old.Issuer.CommonName,
                        logware::Error(err));
  }
  return nullptr;
}

// Writes a root to the machine's Root store unless the account's or the machine's store has it
// already. Success does not prove a write: it is also the answer when the root was present, or
// when the process does not run as the system user.
base::Error KMS::StoreRootCertificate(const apiv1::StoreCertificateRequest& req) {
  if (req.Name.empty()) return base::New("storeCertificateRequest 'name' cannot be empty");
  if (!req.Certificate) return base::New("storeCertificateRequest 'certificate' cannot be empty");
  auto cng = capi::New(base::Background(), {.Type = apiv1::kCAPIKMS});
  if (!cng.ok()) return base::Errorf("failed instantiating CAPI KMS: %w", cng.error());
  // Closes the manager on each way out of the function. It holds its own shared_ptr, so the
  // reference km below stays valid until then.
  struct closer {
    std::shared_ptr<capi::CAPIKMS> km;
    ~closer() { (void)km->Close(); }
  } close{*cng};
  capi::CAPIKMS& km = **cng;

  // Presence is decided by the hash of the encoded certificate, so a different root with the same
  // name does not count as present.
  auto thumbprint =
      fingerprint::New(req.Certificate->Raw, keys::Hash::kSHA1, fingerprint::Encoding::kHexFingerprint);
  if (!thumbprint.ok())
    return base::Errorf("failed creating fingerprint of root certificate: %w", thumbprint.error());
  auto u = uri::Parse(req.Name);
  if (!u.ok()) return base::Errorf("failed to write root certificate: %w", u.error());
  // The request's pairs are the starting point, and the ones set below overwrite them. A store or
  // store-location given by the caller therefore has no effect.
  uri::ValueMap values = u->values();
  values["store"] = {"Root"};
  values["store-location"] = {std::string(kUserLocation)};
  values["skip-find-certificate-key"] = {"true"};
  values["sha1"] = {*thumbprint};

  // The account's Root store shows the machine's roots as well; the stores
  // here keep the two apart, so both are asked.
  for (std::string_view location : {kUserLocation, kMachineLocation}) {
    values["store-location"] = {std::string(location)};
    auto found = km.LoadCertificate({.Name = uri::New(capi::kScheme, values).String()});
    if (found.ok()) return nullptr;
    // Only not-found moves on to the next location. A store that could not be read must not pass
    // for one without the root.
    if (!base::Is(found.error(), apiv1::ErrNotFound))
      return base::Errorf("failed loading certificate chain while checking for root existence: %w",
                          found.error());
  }
  // This comes after both lookups, so a process that may not write still returns before the debug
  // line when the root is already there.
  if (!isSystemUser()) {
    logger_.DebugContext(base::Background(),
                         "skipping storing root certificate in machine store: not a system user");
    return nullptr;
  }
  values["store-location"] = {std::string(kMachineLocation)};
  base::Error err = km.StoreCertificate({.Name = uri::New(capi::kScheme, values).String(),
                                         .Certificate = req.Certificate,
                                         .Extractable = false});
  if (err) return base::Errorf("failed storing root CA certificate: %w", err);
  return nullptr;
}

// Stores the agent's chain under the TPM key its leaf was issued for, then removes the other
// identity keys and their certificates. A failed store returns before that loop. Inside the loop,
// failed deletions are logged and the loop goes on, while a failed load of an older chain ends the
// call.
base::Error KMS::StoreDeviceIdentityChain(const base::Context& ctx,
                                          const std::vector<x509::Certificate>& chain) {
  if (chain.empty()) return base::New("chain must not be empty");
  if (!tpm_) return base::New("no TPM available in context");
  auto listed = tpm_->ListKeys(ctx);
  if (!listed.ok()) return base::Errorf("failed listing TPM keys: %w", listed.error());
  std::vector<std::shared_ptr<tpm::Key>> keys = std::move(listed).value();
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    using std::chrono::floor;
    using std::chrono::seconds;
    // Newest first. Times are cut to the second, so 10:00:05.2 and 10:00:05.9 compare equal, and
    // the stable sort leaves such keys in the order they were listed.
    return floor<seconds>(a->CreatedAt()) > floor<seconds>(b->CreatedAt());
  });

  // Creation times in whole seconds cannot order keys made in one second:
  // the chain goes to the identity key that holds its public key, and only
  // the other identity keys count as older.
  const x509::Certificate& leaf = chain.front();
  std::string current;
  std::vector<std::string> older;
  for (const auto& key : keys) {
    // The TPM lists keys for other uses as well. They must not get into older, because each name
    // in that list is deleted below.
    if (!isAgentIdentityKeyName(key->Name())) continue;
    if (current.empty() && key->Public().Equal(leaf.PublicKey)) {
      current = key->Name();
    } else {
      older.push_back(key->Name());
    }
  }
  // No certificate or key has been changed up to here, so a leaf that matches no identity key
  // leaves nothing to undo.
  if (current.empty()) return base::New("could not determine agent identity key name");

  base::Error cleanupErr;
  if (base::Error err = CleanupCredentials(identityCleanupRequest(chain, kMachineLocation)))
    cleanupErr = base::Errorf("failed cleaning expired certificates for issuer %s, subject %s: %w",
                              leaf.Issuer.CommonName, leaf.Subject.CommonName, err);

  std::string name = kmsURI({{"description", {std::string(kAgentIdentityDescription)}},
                             {"issuer", {leaf.Issuer.CommonName}},
                             {"key-scope", {"machine"}},
                             {"name", {current}},
                             {"store-location", {std::string(kMachineLocation)}}});
  if (base::Error err = StoreCertificateChain({.Name = name, .CertificateChain = chain}))
    return base::Join(cleanupErr, base::Errorf("failed to write certificate for %q: %w", current, err));

  for (const std::string& key : older) {
    std::string keyURI = kmsURI({{"key-scope", {"machine"}},
                                 {"name", {key}},
                                 {"store-location", {std::string(kMachineLocation)}}});
    auto oldChain = km_->LoadCertificateChain({.Name = keyURI});
    if (!oldChain.ok() && !base::Is(oldChain.error(), apiv1::ErrNotFound))
      return base::Errorf("failed loading certificate chain: %w", oldChain.error());
    // The certificate goes first, while the key that its URI names still exists. A key without a
    // certificate goes straight to DeleteKey.
    if (oldChain.ok() && !oldChain->empty()) {
      const x509::Certificate& old = oldChain->front();
      std::string certURI = kmsURI({{"issuer", {old.Issuer.CommonName}},
                                    {"key-scope", {"machine"}},
                                    {"name", {key}},
                                    {"serial", {serialText(old)}},
                                    {"store-location", {std::string(kMachineLocation)}}});
      if (base::Error err = km_->DeleteCertificate({.Name = certURI}))
        logger_.ErrorContext(ctx, "failed deleting old certificate while storing new agent certificate",
                             logware::Error(err));
    }
    if (base::Error err = km_->DeleteKey({.Name = keyURI}))
      logger_.ErrorContext(ctx, "failed deleting old key while storing new agent certificate",
                           logware::Error(err));
  }
  return nullptr;
}

// Compares the whole encoded certificate, so a renewal with the same subject and key is not a
// match. An empty store name means "My".
base::Result<bool> KMS::HasStoredCertificate(const x509::Certificate* cert,
                                             std::string_view location, std::string_view store) {
  if (cert == nullptr) return base::New("certificate must not be nil");
  std::string name = kmsURI({{"store-location", {std::string(location)}},
                             {"store", {store.empty() ? std::string("My") : std::string(store)}}});
  auto [resp, err] = km_->SearchCertificates({.Name = name});
  // Checked before the results, and wrapped, so that a caller can tell a backend without
  // enumeration from a failed one by testing for ErrNotImplemented.
  if (err && base::Is(err, apiv1::ErrNotImplemented))
    return base::Errorf("cannot confirm stored certificates: %w", err);
  for (const auto& r : resp.Results)
    if (r.Certificate && r.Certificate->Raw == cert->Raw) return true;
  // An enumeration that broke off can prove that a certificate is there but not that it is
  // missing. The error therefore counts only after no result matched.
  if (err) return base::Errorf("failed enumerating certificates: %w", err);
  return false;
}

}  // namespace klev::platformkms
