// The TPM key manager: the key-manager interfaces over the TPM handle.
// It creates application keys, attestation keys (AKs) and keys attested by
// an AK, hands out their signers and public keys, deletes and lists them,
// and exports them as "TSS2 PRIVATE KEY" records. Keys are named by
// "tpmkms:" URIs; their records live in the handle's key store, one file
// per key in the storage directory.
//
//   KLEV_ASSIGN_OR_RETURN(auto km, tpmkms::New(ctx, {.URI = "tpmkms:device=/dev/tpmrm0"}));
//   KLEV_ASSIGN_OR_RETURN(auto ak, km->CreateKey({.Name = "tpmkms:name=ak1;ak=true"}));
//   KLEV_ASSIGN_OR_RETURN(auto key, km->CreateKey({.Name = "tpmkms:name=k;attest-by=ak1"}));
//
// A TPMKMS does not change after construction and has no lock of its own:
// every call is safe from any thread, the TPM handle serialises the TPM
// operations. PreferredSignatureAlgorithms is set once at start-up, before
// any key is created.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/tpm.h"
#include "crypto/tpm/tss2/tss2.h"

namespace klev::capi {
class CAPIKMS;
}
namespace klev::tpm {
class AK;
class EK;
}

namespace klev::tpmkms {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kScheme = "tpmkms";

// What the option steps fill; the defaults are set before any step runs.
struct options {
  bool windowsCNG = false;
  std::string windowsCertificateStore = "My";
  std::string windowsCertificateStoreLocation = "user";
  std::string windowsIntermediateStore = "CA";
  std::string windowsIntermediateStoreLocation = "user";
  std::string attestationCABaseURL;
  std::string attestationCARootFile;
  bool attestationCAInsecure = false;
  std::string permanentIdentifier;
  int64_t identityRenewalPeriodPercentage = 60;
  bool identityEarlyRenewalEnabled = true;
  // The clock of the AK certificate state and of the clean-up.
  std::function<base::Time()> now = [] { return std::chrono::system_clock::now(); };
};

using Option = std::function<base::Error(options&)>;

Option WithAttestationCA(std::string baseURL, std::string rootFile, bool insecure);
Option WithPermanentIdentifier(std::string id);
Option WithDisableIdentityEarlyRenewal();
// 1 to 100, else "renewal percentage must be between 1 and 100; got %d".
Option WithIdentityEarlyRenewalPercentage(int64_t percentage);
// Empty values become "My" and "user"; turns the Windows mode on.
Option WithWindowsCertificateStore(std::string store, std::string location);
// Empty values become "CA" and "user"; turns the Windows mode on.
Option WithWindowsIntermediateStore(std::string store, std::string location);
// Replaces the clock; tests move through an AK certificate's lifetime.
Option WithClock(std::function<base::Time()> now);

// The option steps a key-manager URI asks for, in their fixed order.
std::vector<Option> ParseOptions(const uri::URI& u);

// The TPM handle options of a URI (any scheme): the device first, then a
// directory store in "storage-directory", else in the default directory.
std::vector<tpm::NewTPMOption> tpmOptionsForURI(const uri::URI* u,
                                                const std::string& defaultStorageDirectory);

// A key name taken apart; texts empty and flags false when absent.
struct keyNameProperties {
  std::string name;
  bool ak = false;
  bool tss2 = false;
  std::string attestBy;
  std::vector<uint8_t> qualifyingData;
  std::string path;
  std::string storeLocation;
  std::string store;
  std::string friendlyName;
  std::string description;
  std::string intermediateStoreLocation;
  std::string intermediateStore;
  bool skipFindCertificateKey = false;
  std::string keyID;
  std::string sha1;
  std::string serial;
  std::string issuer;
  bool deleteKey = false;
  std::string keyScope;

  // Machine scope: key-scope "machine", or no key-scope and store-location
  // "machine".
  bool machineKey() const;
};

// A bare text names a key; "tpmkms:" URIs are read; other schemes fail.
base::Result<keyNameProperties> parseNameURI(std::string_view text);

// One row of the signature-algorithm table.
struct algorithmAttributes {
  std::string Type;  // "RSA" or "ECDSA"
  int Curve = -1;    // curve size, -1 for RSA
  std::vector<algorithm::Algorithm> Requires;
};

// The row of a signature algorithm, or none (Ed25519 and the rest).
const algorithmAttributes* signatureAlgorithmAttributes(apiv1::SignatureAlgorithm alg);

// Decides the algorithm of keys whose request names none; empty means
// the table's default (RSA).
extern std::vector<apiv1::SignatureAlgorithm> PreferredSignatureAlgorithms;

// The certificate operations of the CNG key manager this one uses in
// Windows mode.
class capiCertificateManager {
 public:
  virtual ~capiCertificateManager() = default;
  virtual base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) = 0;
  virtual base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req) = 0;
  virtual base::Result<std::vector<x509::Certificate>> FindCertificatesByIssuer(
      const apiv1::LoadCertificateRequest& req, std::span<const uint8_t> rawSubject) = 0;
  virtual base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) = 0;
  virtual base::Result<apiv1::SearchCertificatesResponse> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) = 0;
  virtual base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) = 0;
};

// The TSS2 export of a created key or AK, as the private key of a
// CreateKeyResponse: Key() is the "TSS2 PRIVATE KEY" record; signing goes
// through the TPM signer of the key (an AK's export does not sign).
class TSS2PrivateKey final : public keys::Signer {
 public:
  TSS2PrivateKey(tss2::TPMKey key, keys::PublicKey pub, std::shared_ptr<keys::Signer> signer)
      : key_(std::move(key)), public_(std::move(pub)), signer_(std::move(signer)) {}
  const tss2::TPMKey& Key() const { return key_; }
  keys::PublicKey Public() const override { return public_; }
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override;

 private:
  tss2::TPMKey key_;
  keys::PublicKey public_;
  std::shared_ptr<keys::Signer> signer_;
};

// The state of an AK certificate chain: none when its leaf is valid now and
// names the EK URI, else what is wrong ("AK certificate not available",
// "... not yet valid", "... has expired" (one minute before NotAfter),
// "... will expire soon" (the renewal share of the validity left),
// "... does not contain valid identity").
base::Error hasValidIdentity(const std::vector<x509::Certificate>& chain, base::Time now,
                             std::string_view ekURI, const options& o);

// Whether a build of the version may leave the attestation CA's
// certificate unchecked (development builds only).
base::Error insecureAllowedFor(std::string_view version);

// SHA-1 of the subjectPublicKey bits, as 40 lower-case hex digits: the key
// identifier the certificate stores find a key's certificates by.
base::Result<std::string> generateWindowsSubjectKeyID(const keys::PublicKey& pub);

// Whether a failed TPM key deletion leaves the key to the certificate
// store's own deletion: the key or its record is gone, or the TPM or its
// store cannot be reached.
bool shouldFallbackToDirectKeyDelete(const base::Error& err);

// Between the TPM handle's certificates and the key managers' ones.
base::Result<std::vector<x509::Certificate>> toX509Chain(
    const std::vector<attest::Certificate>& chain);
base::Result<std::vector<attest::Certificate>> toAttestChain(
    const std::vector<x509::Certificate>& chain);

class TPMKMS final : public apiv1::SearchableKeyManager,
                     public apiv1::KeyDeleter,
                     public apiv1::SearchableCertificateManager,
                     public apiv1::CertificateChainManager,
                     public apiv1::Attester,
                     public apiv1::CredentialsCleaner {
 public:
  TPMKMS(std::shared_ptr<tpm::TPM> t, std::shared_ptr<capiCertificateManager> windows,
         options opts)
      : tpm_(std::move(t)), windowsCertificateManager_(std::move(windows)), opts_(std::move(opts)) {}

  // Nothing to release: the handle keeps no device open between calls.
  base::Error Close() override { return nullptr; }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override;
  // AKs do not sign for callers.
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override;
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override;
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) override;
  // The results and, when something failed on the way, an error with them:
  // a caller may receive both (see SearchKeysWithErrors).
  base::Result<apiv1::SearchKeysResponse> SearchKeys(const apiv1::SearchKeysRequest& req) override;
  // The results found and the joined error of what failed, together.
  std::pair<apiv1::SearchKeysResponse, base::Error> SearchKeysWithErrors(
      const apiv1::SearchKeysRequest& req);

  // The AK's certificate chain (fetched from the attestation CA when it is
  // missing, stale or for another EK) with, for an attested key, the
  // key's certification, over the name's qualifying-data when it has one.
  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) override;

  // Certificates live with the key's record, or in Windows mode in the
  // certificate stores, linked to the key's "app-" container.
  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req) override;
  base::Error StoreCertificate(const apiv1::StoreCertificateRequest& req) override;
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override;
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) override;
  // In the key store: the key stays, its chain goes.
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req);
  // Windows mode only; "not implemented" otherwise.
  base::Result<apiv1::SearchCertificatesResponse> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override;
  base::Result<apiv1::SearchCertificatesResponse> SearchCertificates(
      const apiv1::SearchCertificatesRequest* req);
  // Deletes the expired certificates of the name's issuer and, with
  // delete-key, their keys (not one that a valid certificate still uses).
  // Every certificate is tried; the failures come back joined.
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) override;
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest* req);

  const options& opts() const { return opts_; }
  const std::shared_ptr<tpm::TPM>& tpmHandle() const { return tpm_; }
  bool windowsMode() const { return windowsCertificateManager_ != nullptr; }

 private:
  base::Result<std::shared_ptr<keys::Signer>> signerFromTSS2(std::span<const uint8_t> pemBytes);
  base::Result<std::shared_ptr<apiv1::AttestationClient>> newAttestorClient(
      const tpm::EK& ek, std::shared_ptr<tpm::AK> ak) const;
  base::Error setChain(const keyNameProperties& p, std::vector<attest::Certificate> chain);
  // Subject key identifier (lower-case hex) -> the key's name, one search.
  std::pair<std::map<std::string, std::string>, base::Error> keyNamesBySubjectKeyID();
  std::string store(const keyNameProperties& p) const;
  std::string storeLocation(const keyNameProperties& p) const;
  std::string intermediateStore(const keyNameProperties& p) const;
  std::string intermediateStoreLocation(const keyNameProperties& p) const;

  std::shared_ptr<tpm::TPM> tpm_;
  std::shared_ptr<capiCertificateManager> windowsCertificateManager_;
  options opts_;
};

// Options: only URI and StorageDirectory are read. Records go to the
// relative directory "tpm" when neither names one.
base::Result<std::shared_ptr<TPMKMS>> New(const base::Context& ctx, const apiv1::Options& opts);
base::Result<std::shared_ptr<TPMKMS>> NewWithTPM(const base::Context& ctx,
                                                 std::shared_ptr<tpm::TPM> t,
                                                 const std::vector<Option>& steps);

// The first "TSS2 PRIVATE KEY" block of the PEM text.
base::Result<tss2::TPMKey> parseTSS2(std::span<const uint8_t> pemBytes);

// Registers New under "tpmkms".
void Register();

}  // namespace klev::tpmkms
