// kmsplatform::softAdapter is the "softkms" back end of the platform key
// manager; it is not the software key manager (softkms::SoftKMS), which it
// wraps and which writes no files.
//
// The software back end of the platform key manager: a software key
// manager plus the file writing it does not do itself. Names are file
// names. Key and certificate files are written with mode 0600, replaced
// atomically (a symbolic link in their place is replaced, not followed).
// No lock: concurrent writes to one file end with one of them.
#pragma once

#include <memory>

#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/softkms/softkms.h"

namespace klev::kmsplatform {

class softAdapter final : public apiv1::KeyManager,
                      public apiv1::KeyDeleter,
                      public apiv1::CertificateManager,
                      public apiv1::CertificateChainManager {
 public:
  explicit softAdapter(std::shared_ptr<softkms::SoftKMS> km) : km_(std::move(km)) {}

  base::Error Close() override { return nullptr; }
  // The key is made in memory, then written to the file as PEM.
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override;
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    return km_->CreateSigner(req);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override {
    return km_->GetPublicKey(req);
  }
  base::Error DeleteKey(const apiv1::DeleteKeyRequest& req) override;
  base::Result<x509::Certificate> LoadCertificate(const apiv1::LoadCertificateRequest& req) override {
    return km_->LoadCertificate(req);
  }
  base::Error StoreCertificate(const apiv1::StoreCertificateRequest& req) override;
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override {
    return km_->LoadCertificateChain(req);
  }
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) override;
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req);
  base::Result<std::shared_ptr<apiv1::Decrypter>> CreateDecrypter(
      const apiv1::CreateDecrypterRequest& req) {
    return km_->CreateDecrypter(req);
  }

 private:
  std::shared_ptr<softkms::SoftKMS> km_;
};

}  // namespace klev::kmsplatform
