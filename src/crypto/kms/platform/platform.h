// kmsplatform::KMS is the platform key manager, a key manager among the
// others of crypto/kms; it is not the agent's credential store
// (platformkms::KMS, internal/platform/kms), which wraps it.
//
// The platform key manager: one naming scheme, "kms:" URIs, for keys and
// certificates whatever store holds them. It owns one back end, chosen at
// construction: the TPM key manager (the default, with the certificate
// stores of the Platform Crypto Provider), the CNG key manager, or PEM
// files. Every call rewrites the caller's "kms:" name into the back end's
// form, calls the back end, and rewrites returned names back:
//
//   'kms:name=k;attest-by=ak1'  ->  'tpmkms:attest-by=ak1;name=k;skip-find-certificate-key=true'
//   'kms:name=app-1;hw=true'    ->  'capi:key=app-1;provider=Microsoft+Platform+Crypto+Provider;...'
//   'kms:name=/keys/a.pem'      ->  the file /keys/a.pem
//
// A KMS does not change after construction and holds no lock: calls go
// straight to the back end, whose own rules apply.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/uri/uri.h"

namespace klev::kmsplatform {

using transformFunc = std::function<base::Result<std::string>(std::string_view)>;

// A "kms:" name taken apart.
struct kmsURI {
  uri::URI uri;
  std::string name;
  bool hw = false;
  uri::ValueMap extraValues;  // every other key, pairs and query merged
};
base::Result<kmsURI> parseURI(std::string_view text);

// The name rewrites of the three back ends.
base::Result<std::string> transformToTPMKMS(std::string_view name);
base::Result<std::string> transformFromTPMKMS(std::string_view name);
base::Result<std::string> transformToCAPI(std::string_view name);
base::Result<std::string> transformFromCAPI(std::string_view name);
base::Result<std::string> transformToSoftKMS(std::string_view name);
base::Result<std::string> transformFromSoftKMS(std::string_view name);

class KMS final : public apiv1::SearchableKeyManager,
                  public apiv1::KeyDeleter,
                  public apiv1::SearchableCertificateManager,
                  public apiv1::CertificateChainManager,
                  public apiv1::Attester,
                  public apiv1::CredentialsCleaner {
 public:
  using CertificateDeleter = std::function<base::Error(const apiv1::DeleteCertificateRequest&)>;

  KMS(std::string typ, std::shared_ptr<apiv1::KeyManager> backend, CertificateDeleter deleter,
      transformFunc to, transformFunc from)
      : typ_(std::move(typ)),
        backend_(std::move(backend)),
        deleteCertificate_(std::move(deleter)),
        transformToURI_(std::move(to)),
        transformFromURI_(std::move(from)) {}

  // "tpmkms", "capi" or "softkms".
  const std::string& Type() const { return typ_; }
  const std::shared_ptr<apiv1::KeyManager>& backend() const { return backend_; }

  base::Error Close() override { return backend_->Close(); }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override;
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override;
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override;
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) override;
  // Fails when the back end met any error; see SearchKeysWithErrors.
  base::Result<apiv1::SearchKeysResponse> SearchKeys(const apiv1::SearchKeysRequest& req) override;
  // The patched results with whatever error the back end met beside them.
  std::pair<apiv1::SearchKeysResponse, base::Error> SearchKeysWithErrors(
      const apiv1::SearchKeysRequest& req);

  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req) override;
  base::Error StoreCertificate(const apiv1::StoreCertificateRequest& req) override;
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override;
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) override;
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req);
  // A null request fails with "searchCertificatesRequest cannot be nil".
  base::Result<apiv1::SearchCertificatesResponse> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override;
  base::Result<apiv1::SearchCertificatesResponse> SearchCertificates(
      const apiv1::SearchCertificatesRequest* req);

  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) override;
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) override;

 private:
  base::Error patchName(std::string& name, std::string& signingKey) const;

  std::string typ_;
  std::shared_ptr<apiv1::KeyManager> backend_;
  CertificateDeleter deleteCertificate_;
  transformFunc transformToURI_;
  transformFunc transformFromURI_;
};

// The back end from the options' type or the URI's "backend" key.
base::Result<std::shared_ptr<KMS>> New(const base::Context& ctx, const apiv1::Options& opts);

// Registers New under "kms".
void Register();

}  // namespace klev::kmsplatform
