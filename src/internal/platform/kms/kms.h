// platformkms::KMS is the agent's credential store; it is not the platform
// key manager (kmsplatform::KMS, crypto/kms/platform), which it wraps and
// which knows none of the agent's certificate rules.
//
// The credential store: the one object through which the agent keeps keys
// and certificates on the machine. It wraps the platform key manager
// ("kms:" names over the TPM, the key storage or PEM files), keeps a TPM
// handle of its own for the TPM's key records, fills in default key
// parameters, and adds the agent's certificate rules on top:
//
//   - storing a chain for a key replaces the certificate the key held;
//   - a CA root goes to the machine's Root store, written only as uid 0;
//   - the identity chain lands on the identity key that holds its public
//     key, and older identity keys go with their certificates;
//   - certificates are deleted per key only where their description allows,
//     so another program's certificates in the shared machine store stay.
//
//   KLEV_ASSIGN_OR_RETURN(auto store, platformkms::New(ctx, "kms:"));
//   KLEV_TRY(store->StoreCertificateChain({.Name = name, .CertificateChain = chain}));
//
// A KMS is shared by the agent's components and safe from several threads:
// it holds no lock of its own except for the cache of certificate
// descriptions, and relies on the platform key manager and the TPM handle
// being safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/tpm.h"
#include "internal/platform/kms/naming.h"
#include "slog/logger.h"

namespace klev::kmsplatform {
class KMS;
}

namespace klev::platformkms {

// What the credential store asks of the platform key manager. A search may
// give entries and an error together (the enumeration stopped early).
class platformKeyManager {
 public:
  virtual ~platformKeyManager() = default;
  // "tpmkms", "capi" or "softkms".
  virtual std::string Type() const = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) = 0;
  virtual base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) = 0;
  virtual base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) = 0;
  virtual base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) = 0;
  virtual base::Result<apiv1::SearchKeysResponse> SearchKeys(const apiv1::SearchKeysRequest& req) = 0;
  virtual base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req) = 0;
  virtual base::Error StoreCertificate(const apiv1::StoreCertificateRequest& req) = 0;
  virtual base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) = 0;
  virtual base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) = 0;
  virtual base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req) = 0;
  virtual std::pair<apiv1::SearchCertificatesResponse, base::Error> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) = 0;
  virtual base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) = 0;
  virtual base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) = 0;
};

// The platform key manager behind the interface.
std::shared_ptr<platformKeyManager> wrapPlatformKMS(std::shared_ptr<kmsplatform::KMS> km);

// One certificate touched by a key deletion.
struct Certificate {
  std::string Thumbprint;  // upper-case
  std::string Subject;     // subject common name
  std::string Description;
};

// What a key deletion did: machine location first, each in store order.
struct KeyCertificates {
  std::vector<Certificate> Deleted;
  std::vector<Certificate> Spared;
};

// What a clean-up of endpoint certificates did.
struct CleanupResult {
  std::vector<std::string> Removed;     // upper-case thumbprints
  std::vector<std::string> Unreadable;  // "<THUMBPRINT>: <error>"
  base::Error Err;
};

// Thumbprint (either case) to description, for one store location.
using DescriptionLookup = std::function<std::string(std::string_view thumbprint)>;

// Makes the attestation client of a back end that cannot attest by itself,
// from the store's parsed URI, in place of the self-attestation client
// (selfattest.h); none restores that. For tests.
using AttestationClientFactory = std::function<base::Result<std::shared_ptr<apiv1::AttestationClient>>(
    const base::Context&, const uri::URI&)>;
void SetAttestationClientFactory(AttestationClientFactory factory);

struct StartupSweepOptions;
struct StartupSweepReport;

class KMS final : public apiv1::SearchableKeyManager,
                  public apiv1::KeyDeleter,
                  public apiv1::SearchableCertificateManager,
                  public apiv1::CertificateChainManager,
                  public apiv1::Attester,
                  public apiv1::CredentialsCleaner {
 public:
  KMS() = default;

  // The URI the store was built from, with "storage-cache-size" filled in.
  std::string URI() const { return backendURI_; }
  // The store's own TPM handle; none unless the back end is the TPM's.
  std::shared_ptr<tpm::TPM> TPM() const { return tpm_; }
  std::string Type() const;
  apiv1::SignatureAlgorithm defaultSigAlg() const { return defaultSigAlg_; }
  int defaultBits() const { return defaultBits_; }
  const std::shared_ptr<apiv1::AttestationClient>& attestationClient() const {
    return attestationClient_;
  }

  // Sweeps the store of endpoint certificates of no more use (sweep.h),
  // with the store's TPM handle as the key source when it has one.
  base::Result<StartupSweepReport> StartupSweep(const base::Context& ctx, StartupSweepOptions opts);
  // Keys. CreateKey never replaces a key: a name whose public key can be
  // read fails with the already-exists error.
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override;
  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) override;
  // A back end that cannot clean up counts as done.
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) override;
  // Nothing to clean up outside the stores here: always not implemented,
  // which the reset takes as success.
  base::Error Cleanup(const base::Context& ctx);

  // Passed to the platform key manager unchanged.
  base::Error Close() override;
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override;
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req);
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) override;
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override;
  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req) override;
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override;
  // Fails when the enumeration met an error, even with entries.
  base::Result<apiv1::SearchCertificatesResponse> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override;
  base::Result<apiv1::SearchKeysResponse> SearchKeys(const apiv1::SearchKeysRequest& req) override;
  base::Error StoreCertificate(const apiv1::StoreCertificateRequest& req) override;

  // Stores the chain for the key its name gives and then removes the
  // certificate the key held before (a failed removal is logged, not
  // returned), so each key keeps one current certificate.
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) override;
  // Makes sure the CA certificate is trusted: nothing is written when the
  // Root store already has it; otherwise it is written to the machine's
  // Root store by uid 0, and skipped with a debug record by anyone else.
  base::Error StoreRootCertificate(const apiv1::StoreCertificateRequest& req);
  // Stores the identity chain on the TPM identity key that holds the
  // leaf's public key, then removes the other identity keys with their
  // certificates.
  base::Error StoreDeviceIdentityChain(const base::Context& ctx,
                                       const std::vector<x509::Certificate>& chain);
  // Whether the store (default "My") of the location holds exactly this
  // certificate.
  base::Result<bool> HasStoredCertificate(const x509::Certificate* cert, std::string_view location,
                                          std::string_view store);

  // The certificates of the TPM key's container ("app-" and the name), in
  // both locations' "My" stores, except those described as something
  // else's. Results and an error may come together.
  std::pair<KeyCertificates, base::Error> DeleteCertificatesForKey(std::string_view keyName);
  // The same for a software key's container.
  std::pair<KeyCertificates, base::Error> DeleteSoftwareCertificates(std::string_view container);
  // The endpoint's certificates held by per-issuance containers other than
  // the kept key's.
  CleanupResult CleanupSupersededEndpointCertificates(std::string_view endpointName,
                                                      std::string_view keepKeyName,
                                                      std::string_view location,
                                                      std::string_view store);
  // The certificates of the name's container ("app-" and the name, or the
  // name itself) in "My" that were issued before the kept one.
  CleanupResult CleanupStaleEndpointCertificates(std::string_view name,
                                                 const x509::Certificate* keep,
                                                 std::string_view location);

  // The description cache: one lookup per location, whose first call reads
  // the location's "My" store once.
  DescriptionLookup describeCertificatesIn(std::string_view location);

  // Builds a store over a ready back end; New uses it, and tests give it a
  // wrapped one.
  static base::Result<std::shared_ptr<KMS>> FromBackend(const base::Context& ctx,
                                                        std::string backendURI,
                                                        std::shared_ptr<platformKeyManager> km);

  // Replaces the store reader of the description cache; before first use.
  void setDescriptionReaderForTesting(
      std::function<std::map<std::string, std::string>(std::string_view, std::string_view)> reader) {
    readDescriptions_ = std::move(reader);
  }

 private:
  struct lookup {
    std::once_flag once;
    std::map<std::string, std::string> byThumbprint;
  };

  std::pair<KeyCertificates, base::Error> deleteCertificatesInEveryStore(
      std::string_view container, const std::vector<std::string>& acceptable);
  std::pair<KeyCertificates, base::Error> deleteCertificatesForKey(
      std::string_view container, std::string_view location,
      const std::vector<std::string>& acceptable, const DescriptionLookup& describe);
  CleanupResult sweepEndpointCertificates(
      std::string_view endpointName, std::string_view location, std::string_view store,
      std::string_view label,
      const std::function<bool(const x509::Certificate&, const std::string&)>& test);

  std::shared_ptr<platformKeyManager> km_;
  std::shared_ptr<tpm::TPM> tpm_;
  std::shared_ptr<apiv1::AttestationClient> attestationClient_;
  std::string backendURI_;
  apiv1::SignatureAlgorithm defaultSigAlg_ = apiv1::SignatureAlgorithm::kECDSAWithSHA256;
  int defaultBits_ = 0;
  std::string applicationTag_;
  slog::Logger logger_;
  std::function<std::map<std::string, std::string>(std::string_view, std::string_view)>
      readDescriptions_ = [](std::string_view location, std::string_view store) {
        return readDescriptions(location, store);
      };
  std::mutex descriptionsMu_;  // guards descriptions_
  std::map<std::string, std::shared_ptr<lookup>, std::less<>> descriptions_;
};

// Builds the store for a "kms:" URI (empty means "kms:").
base::Result<std::shared_ptr<KMS>> New(const base::Context& ctx, std::string_view uri);

// The URI of a store, "kms:" for none; its TPM handle, none for none.
std::string URI(const KMS* k);
std::shared_ptr<tpm::TPM> TPM(const KMS* k);

// The URI with "storage-cache-size" = "0" unless it names one (among its
// values or in its query), so that TPM key records opened from it are
// never cached.
base::Result<std::string> uncachedStorageURI(std::string_view uri);
// The URI of the store's own TPM handle: uncached, with scheme "tpmkms".
base::Result<uri::URI> tpmHandleURI(std::string_view uri);
// The store's own TPM handle for the URI: its "device" and, when it names
// one, the "storage-directory" of key records.
base::Result<std::shared_ptr<tpm::TPM>> createTPM(std::string_view uri);

// The key-agreement hook of the self-attestation client: no key of this
// platform qualifies.
base::Error newECDH(const keys::Signer& signer);

// Whether this process runs as the system user (uid 0; an elevated process
// does not count).
bool isSystemUser();
std::string localSystemSID();

}  // namespace klev::platformkms
