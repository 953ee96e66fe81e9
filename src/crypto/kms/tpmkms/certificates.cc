// Certificates of TPM keys: kept with the key's record in the TPM key
// store, or, in Windows mode, in the certificate stores through the CNG key
// manager, linked to the key's container in the Platform Crypto Provider.
#include <openssl/x509.h>

#include <set>

#include "crypto/kms/capi/capi.h"
#include "crypto/kms/tpmkms/internal.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/x509util/utils.h"

namespace klev::tpmkms {

namespace {

using internal::notFoundError;
using internal::parseName;
using internal::shown;
using internal::take;

// Packs the values into a "capi" URI, the form in which the calls below tell the CNG key manager
// which store, certificate and key they mean. A field that the caller's name left unset may go
// along as an empty string.
std::string capiName(const uri::ValueMap& values) { return uri::New("capi", values).String(); }

// Key ids are compared and looked up as text, so both sides of a lookup in CleanupCredentials must
// come from this same formatting.
std::string hexOf(const Bytes& b) { return base::Sprintf("%x", b); }

// The argument is a variant. When it holds something other than a keys::PublicKey the result is a
// null key, which generateWindowsSubjectKeyID reports as an error.
keys::PublicKey standardKey(const apiv1::PublicKey& pub) {
  const auto* k = std::get_if<keys::PublicKey>(&pub);
  return k ? *k : keys::PublicKey();
}

// This text goes into messages only. The serial sent to the CNG key manager is built separately in
// CleanupCredentials, with a "0x" prefix.
std::string serialText(const x509::Certificate& c) {
  return c.SerialNumber ? c.SerialNumber->Hex() : "<nil>";
}

}  // namespace

// Hashes only the contents of the subjectPublicKey bit string, not the whole SubjectPublicKeyInfo,
// so the algorithm identifier does not enter the digest. SHA-1 gives 20 bytes, hence 40 hex
// digits. LoadCertificateChain uses the result as the "key-id" to search for.
base::Result<std::string> generateWindowsSubjectKeyID(const keys::PublicKey& pub) {
  if (!pub) return base::New("no public key");
  X509_PUBKEY* spki = nullptr;
  if (X509_PUBKEY_set(&spki, pub.get()) != 1) return base::New("error marshaling public key");
  const unsigned char* bits = nullptr;
  int n = 0;
  // The call sets bits to memory inside spki and makes no copy, so the digest has to be taken
  // before X509_PUBKEY_free.
  int ok = X509_PUBKEY_get0_param(nullptr, &bits, &n, nullptr, spki);
  // Starting from an error lets a failed parameter read and a failed digest share one path, which
  // frees spki before it returns.
  base::Result<Bytes> digest = base::New("error marshaling public key");
  if (ok == 1) digest = keys::Digest(keys::Hash::kSHA1, std::span<const uint8_t>(bits, static_cast<size_t>(n)));
  X509_PUBKEY_free(spki);
  if (!digest.ok()) return digest.error();
  return hexOf(*digest);
}

// Tells CleanupCredentials whether a failed TPM key deletion may be replaced by asking the CNG key
// manager to delete the key along with the certificate. That holds when the TPM store has no such
// key or could not be reached; other errors stay errors.
bool shouldFallbackToDirectKeyDelete(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, apiv1::ErrNotFound) || base::Is(err, tpm::ErrNotFound)) return true;
  // These two cases are recognised by their wording alone, so rewording the messages where they
  // are produced would silently switch the fallback off.
  std::string text = err.Message();
  return text.find("failed loading from TPM storage") != std::string::npos ||
         text.find("failed opening TPM") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Store fields of a name, falling back to the manager's.

std::string TPMKMS::store(const keyNameProperties& p) const {
  // A value in the name wins over the manager's option for that call. With the option at "My", a
  // name with store=Root gives "Root" and a name without a store gives "My". The accessors below
  // follow the same rule field by field, so a name can change the store and keep the configured
  // location.
  return p.store.empty() ? opts_.windowsCertificateStore : p.store;
}
std::string TPMKMS::storeLocation(const keyNameProperties& p) const {
  return p.storeLocation.empty() ? opts_.windowsCertificateStoreLocation : p.storeLocation;
}
std::string TPMKMS::intermediateStore(const keyNameProperties& p) const {
  return p.intermediateStore.empty() ? opts_.windowsIntermediateStore : p.intermediateStore;
}
std::string TPMKMS::intermediateStoreLocation(const keyNameProperties& p) const {
  return p.intermediateStoreLocation.empty() ? opts_.windowsIntermediateStoreLocation
                                             : p.intermediateStoreLocation;
}

// ---------------------------------------------------------------------------
// Loading.

base::Result<x509::Certificate> TPMKMS::LoadCertificate(const apiv1::LoadCertificateRequest& req) {
  if (req.Name.empty()) return base::New("loadCertificateRequest 'name' cannot be empty");
  // The head of the chain is returned, so the order given when storing matters: a chain stored as
  // leaf, then intermediate, yields the leaf.
  KLEV_ASSIGN_OR_RETURN(auto chain, LoadCertificateChain({.Name = req.Name}));
  return chain.front();
}

base::Result<std::vector<x509::Certificate>> TPMKMS::LoadCertificateChain(
    const apiv1::LoadCertificateChainRequest& req) {
  if (req.Name.empty()) return base::New("loadCertificateChainRequest 'name' cannot be empty");
  if (windowsMode()) {
    // In Windows mode the certificate is found through its key, so the public key must be readable
    // before a store is searched. A missing key therefore fails here, not in the store lookup.
    auto pub = GetPublicKey({.Name = req.Name});
    if (!pub.ok()) return base::Errorf("failed retrieving public key: %w", pub.error());
    KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req.Name));
    auto keyID = generateWindowsSubjectKeyID(standardKey(*pub));
    if (!keyID.ok()) return base::Errorf("failed generating subject key id: %w", keyID.error());
    auto chain = windowsCertificateManager_->LoadCertificateChain(
        {.Name = capiName({{"key-id", {*keyID}},
                           {"store", {store(p)}},
                           {"store-location", {storeLocation(p)}},
                           {"intermediate-store", {intermediateStore(p)}},
                           {"intermediate-store-location", {intermediateStoreLocation(p)}},
                           {"issuer", {p.issuer}},
                           {"friendly-name", {p.friendlyName}},
                           {"description", {p.description}}})});
    if (!chain.ok())
      return base::Errorf(
          "failed loading certificate chain using the platform cryptography provider: %w",
          chain.error());
    return chain;
  }
  KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req.Name));
  base::Context ctx = base::Background();
  std::vector<attest::Certificate> stored;
  // AKs and ordinary keys are fetched through separate calls. A name without ak=true is looked up
  // among the ordinary keys, even if an AK has that name.
  if (p.ak) {
    auto ak = take(tpm_->GetAK(ctx, p.name));
    if (!ak.ok()) return notFoundError(ak.error());
    stored = (*ak)->CertificateChain();
  } else {
    auto key = take(tpm_->GetKey(ctx, p.name));
    if (!key.ok()) return notFoundError(key.error());
    stored = (*key)->CertificateChain();
  }
  // A key that exists but has no chain gets a plain error, distinct from the not-found error for a
  // missing key.
  if (stored.empty())
    return base::Errorf("failed getting certificate chain for %q: no certificate chain stored",
                        shown(p.name));
  return toX509Chain(stored);
}

// ---------------------------------------------------------------------------
// Storing.

base::Error TPMKMS::StoreCertificate(const apiv1::StoreCertificateRequest& req) {
  if (req.Name.empty()) return base::New("storeCertificateRequest 'name' cannot be empty");
  if (!req.Certificate) return base::New("storeCertificateRequest 'certificate' cannot be empty");
  // A single certificate is stored as a chain of one. In the TPM store it replaces the whole
  // previous chain, intermediates included.
  return StoreCertificateChain({.Name = req.Name, .CertificateChain = {*req.Certificate}});
}

// Replaces the stored chain of an AK or key as a whole. An empty chain is accepted and clears the
// record's certificates, which DeleteCertificate relies on; StoreCertificateChain refuses an empty
// chain before it gets here.
base::Error TPMKMS::setChain(const keyNameProperties& p, std::vector<attest::Certificate> chain) {
  base::Context ctx = base::Background();
  if (p.ak) {
    auto ak = take(tpm_->GetAK(ctx, p.name));
    if (!ak.ok()) return notFoundError(ak.error());
    if (base::Error err = (*ak)->SetCertificateChain(ctx, std::move(chain)))
      return base::Errorf("failed storing certificate for AK %q: %w", shown(p.name), err);
    return nullptr;
  }
  auto key = take(tpm_->GetKey(ctx, p.name));
  if (!key.ok()) return notFoundError(key.error());
  if (base::Error err = (*key)->SetCertificateChain(ctx, std::move(chain)))
    return base::Errorf("failed storing certificate for key %q: %w", shown(p.name), err);
  return nullptr;
}

base::Error TPMKMS::StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) {
  if (req.Name.empty()) return base::New("storeCertificateChainRequest 'name' cannot be empty");
  if (req.CertificateChain.empty())
    return base::New("storeCertificateChainRequest 'certificateChain' cannot be empty");
  KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req.Name));
  if (windowsMode()) {
    uri::ValueMap v{{"store", {store(p)}},
                    {"store-location", {storeLocation(p)}},
                    {"intermediate-store", {intermediateStore(p)}},
                    {"intermediate-store-location", {intermediateStoreLocation(p)}},
                    {"friendly-name", {p.friendlyName}},
                    {"description", {p.description}},
                    {"skip-find-certificate-key", {p.skipFindCertificateKey ? "true" : "false"}}};
    // A name without a key name stores the certificates without naming a container. For the name
    // "web1" the URI gains key=app-web1 and the provider that holds the container.
    if (!p.name.empty()) {
      // The TPM key's container in the provider.
      v["key"] = {"app-" + p.name};
      v["provider"] = {std::string(capi::kPlatformProvider)};
      if (!p.keyScope.empty()) v["key-scope"] = {p.keyScope};
    }
    if (base::Error err = windowsCertificateManager_->StoreCertificateChain(
            {.Name = capiName(v), .CertificateChain = req.CertificateChain}))
      return base::Errorf(
          "failed storing certificate chain using the platform cryptography provider: %w", err);
    return nullptr;
  }
  // Conversion comes before the key is looked up or changed, so a certificate that fails to
  // convert leaves the stored chain as it was.
  KLEV_ASSIGN_OR_RETURN(auto chain, toAttestChain(req.CertificateChain));
  return setChain(p, std::move(chain));
}

// ---------------------------------------------------------------------------
// Deleting.

base::Error TPMKMS::DeleteCertificate(const apiv1::DeleteCertificateRequest& req) {
  if (req.Name.empty()) return base::New("deleteCertificateRequest 'name' cannot be empty");
  KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req.Name));
  // Outside Windows mode the certificates are part of the key's record, so deleting them means
  // writing an empty chain. The key itself stays.
  if (!windowsMode()) return setChain(p, {});

  uri::ValueMap v{{"store", {store(p)}}, {"store-location", {storeLocation(p)}}};
  if (p.deleteKey) v["delete-key"] = {"true"};
  // One way of selecting the certificate is used, in the order serial, key-id, sha1, name. A URI
  // with both serial and sha1 is matched by serial, and the sha1 is not sent.
  if (!p.serial.empty()) {
    // Serial numbers are unique only within one issuer, so the issuer goes along.
    v["serial"] = {p.serial};
    v["issuer"] = {p.issuer};
  } else if (!p.keyID.empty()) {
    v["key-id"] = {p.keyID};
  } else if (!p.sha1.empty()) {
    v["sha1"] = {p.sha1};
  } else if (!p.name.empty()) {
    // With only a name to go by, the key id is derived from the key's public half, so the key must
    // still exist when its certificate is deleted this way.
    auto pub = GetPublicKey({.Name = req.Name});
    base::Result<Bytes> ski = pub.ok() ? x509util::GenerateSubjectKeyID(standardKey(*pub))
                                       : base::Result<Bytes>(pub.error());
    if (!ski.ok()) return base::Errorf("error getting key-id: %w", ski.error());
    v["key-id"] = {hexOf(*ski)};
  } else {
    return base::New(
        "at least one of \"serial\", \"key-id\", \"sha1\" or \"name\" is expected to be set");
  }
  if (base::Error err = windowsCertificateManager_->DeleteCertificate({.Name = capiName(v)}))
    return base::Errorf(
        "failed deleting certificate from the platform cryptography provider: %w",
        base::Errorf("failed deleting certificate using the platform cryptography provider: %w",
                     err));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Search and clean-up, Windows mode only.

base::Result<apiv1::SearchCertificatesResponse> TPMKMS::SearchCertificates(
    const apiv1::SearchCertificatesRequest& req) {
  return SearchCertificates(&req);
}

base::Result<apiv1::SearchCertificatesResponse> TPMKMS::SearchCertificates(
    const apiv1::SearchCertificatesRequest* req) {
  if (req == nullptr) return base::New("searchCertificatesRequest cannot be nil");
  if (!windowsMode()) return apiv1::NotImplemented();
  KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req->Name));
  return windowsCertificateManager_->SearchCertificates(
      {.Name = capiName({{"store", {store(p)}}, {"store-location", {storeLocation(p)}}})});
}

base::Error TPMKMS::CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) {
  return CleanupCredentials(&req);
}

// Maps the hex subject key id of each usable TPM key to its name, so that CleanupCredentials can
// get from a certificate to the key behind it. The map can be partly filled while the error is
// set, and callers may use both.
std::pair<std::map<std::string, std::string>, base::Error> TPMKMS::keyNamesBySubjectKeyID() {
  std::map<std::string, std::string> out;
  // With ak=false the search lists ordinary keys and leaves the AKs out, so clean-up cannot pick
  // an AK from this map.
  auto [resp, searchErr] = SearchKeysWithErrors({.Query = "tpmkms:ak=false"});
  std::vector<base::Error> errs;
  if (searchErr) errs.push_back(searchErr);
  for (const auto& r : resp.Results) {
    auto ski = x509util::GenerateSubjectKeyID(standardKey(r.PublicKey));
    if (!ski.ok()) {
      errs.push_back(base::Errorf("failed generating subject key id for %q: %w", r.Name, ski.error()));
      continue;
    }
    out[hexOf(*ski)] = r.Name;
  }
  return {std::move(out), base::Join(errs)};
}

base::Error TPMKMS::CleanupCredentials(const apiv1::CleanupCredentialsRequest* req) {
  if (req == nullptr) return base::New("cleanupCredentialsRequest cannot be nil");
  if (!windowsMode()) return apiv1::NotImplemented();
  KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req->Name));
  // The issuer bounds the clean-up: without it there would be no limit on whose expired
  // certificates are removed.
  if (p.issuer.empty()) return base::New("\"issuer\" is required");
  const std::string loc = storeLocation(p), st = store(p);
  auto found = windowsCertificateManager_->FindCertificatesByIssuer(
      {.Name = capiName({{"issuer", {p.issuer}}, {"store", {st}}, {"store-location", {loc}}})},
      req->RawSubject);
  if (!found.ok())
    return base::Errorf("failed loading certificates by issuer %q: %w", p.issuer, found.error());

  std::vector<base::Error> errs;
  std::map<std::string, std::string> keyNames;
  // Listing keys creates a signer for each one, so it is done only when keys are to be deleted. A
  // partial failure is recorded and the names that were found are still used.
  if (p.deleteKey) {
    base::Error gathering;
    std::tie(keyNames, gathering) = keyNamesBySubjectKeyID();
    if (gathering)
      errs.push_back(base::Errorf(
          "failed enumerating some keys; affected certificates fall back to direct key deletion: %w",
          gathering));
  }

  // The clock is read once, so both loops judge a certificate by the same instant and it cannot
  // pass as valid in one and expired in the other.
  const x509::Time now = x509::Time::From(opts_.now());
  // Keys that a certificate still in force uses: a renewal keeps its key,
  // and the expired certificate must not take that key with it.
  std::set<std::string> keysInUse;
  for (const x509::Certificate& c : *found) {
    // A certificate whose NotAfter equals now still counts as in force. The second loop tests the
    // exact opposite, so a certificate falls under one loop only.
    if (c.NotAfter < now) continue;
    if (auto ski = x509util::GenerateSubjectKeyID(c.PublicKey); ski.ok())
      keysInUse.insert(hexOf(*ski));
  }

  for (const x509::Certificate& c : *found) {
    if (!(c.NotAfter < now)) continue;
    const std::string serial = serialText(c);
    bool withKey = false;
    if (p.deleteKey) {
      auto ski = x509util::GenerateSubjectKeyID(c.PublicKey);
      if (!ski.ok()) {
        errs.push_back(base::Errorf(
            "failed generating key identifier for expired certificate (serial %s): %w", serial,
            ski.error()));
      } else if (keysInUse.contains(hexOf(*ski))) {
        // The key stays with the certificate that is still valid.
      } else if (auto it = keyNames.find(hexOf(*ski)); it == keyNames.end()) {
        // No listed TPM key has this id, so the CNG key manager is asked to remove the key
        // together with the certificate.
        withKey = true;
      } else if (base::Error err = DeleteKey({.Name = it->second})) {
        // Two expired certificates may share one key. The first deletes it through the TPM store;
        // if the second attempt then reports not found, the direct deletion is used and no error
        // is recorded.
        if (shouldFallbackToDirectKeyDelete(err)) {
          withKey = true;
        } else {
          errs.push_back(base::Errorf(
              "failed deleting key for expired certificate (serial %s): %w", serial, err));
        }
      }
    }
    uri::ValueMap v{{"store-location", {loc}},
                    {"store", {st}},
                    {"issuer", {p.issuer}},
                    {"serial", {"0x" + (c.SerialNumber ? c.SerialNumber->Hex() : std::string())}}};
    if (withKey) v["delete-key"] = {"true"};
    // A failure is noted and the loop goes on, so one certificate that cannot be deleted does not
    // keep the remaining expired ones in place.
    if (base::Error err = windowsCertificateManager_->DeleteCertificate({.Name = capiName(v)}))
      errs.push_back(
          base::Errorf("failed deleting expired certificate (serial %s): %w", serial, err));
  }
  return base::Join(errs);
}

}  // namespace klev::tpmkms
