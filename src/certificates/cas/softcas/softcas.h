// The software CA: signs with a certificate chain and a signer held in the
// process (or fetched on every use from a certificate-signer function, so a
// rotated issuer takes effect at once), creates revocation lists, and mints
// root and intermediate authorities with keys from a key manager.
//
//   softcas::Register();   // once at start-up: "softcas" in the registry
//   KLEV_ASSIGN_OR_RETURN(auto cas, softcas::New({.CertificateChain = chain, .Signer = key}));
//   KLEV_ASSIGN_OR_RETURN(auto resp, cas->CreateCertificate({.Template = tmpl, .Lifetime = 24h}));
//
// Thread-safety: every operation may run from several threads at once. The
// service only reads its members, except that CreateCertificateAuthority
// makes the key manager on first need and stores it once, under a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "certificates/cas/apiv1/apiv1.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/x509/x509.h"

namespace klev::softcas {

class SoftCAS final : public casapiv1::CertificateAuthorityService {
 public:
  std::vector<x509::Certificate> CertificateChain;
  std::shared_ptr<keys::Signer> Signer;
  casapiv1::CertificateSignerFunc CertificateSigner;

  // "softcas".
  casapiv1::Type Type() const { return casapiv1::kSoftCAS; }
  // The signer in use (the certificate signer's, when one is set).
  base::Result<std::shared_ptr<keys::Signer>> GetSigner() const;

  base::Result<casapiv1::CreateCertificateResponse> CreateCertificate(
      const casapiv1::CreateCertificateRequest& req) override;
  base::Result<casapiv1::RenewCertificateResponse> RenewCertificate(
      const casapiv1::RenewCertificateRequest& req) override;
  // No revocation state is kept: the certificate comes back with the chain.
  base::Result<casapiv1::RevokeCertificateResponse> RevokeCertificate(
      const casapiv1::RevokeCertificateRequest& req) override;
  // Signs the request's revocation list with the issuing certificate.
  base::Result<casapiv1::CreateCRLResponse> CreateCRL(const casapiv1::CreateCRLRequest& req);
  base::Result<casapiv1::CreateCertificateAuthorityResponse> CreateCertificateAuthority(
      const casapiv1::CreateCertificateAuthorityRequest& req);

  // The key manager of new authority keys; null until given or first needed.
  std::shared_ptr<apiv1::KeyManager> KeyManager() const;
  void SetKeyManager(std::shared_ptr<apiv1::KeyManager> km);

 private:
  base::Result<std::shared_ptr<apiv1::KeyManager>> keyManager();

  mutable std::mutex mu_;  // guards keyManager_
  std::shared_ptr<apiv1::KeyManager> keyManager_;
};

// Unless IsCreator is set, a chain (or a certificate signer) and a signer
// (or a certificate signer) are required.
base::Result<std::shared_ptr<SoftCAS>> New(const casapiv1::Options& opts);

// Registers the software CA under "softcas": a constructor that calls New
// with a copy of the options and ignores the context.
void Register();

}  // namespace klev::softcas
