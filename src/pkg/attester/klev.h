// KlevAttester: a device attester over a key manager that attests its own
// key (the "yubikey" scheme). The key named by the attester URI is the
// agent's identity key and also the key of every endpoint it attests.
//
// This program registers no working key manager under "yubikey", so New
// fails there with the key manager's error; the attester itself works over
// any key manager that offers the KMSAttester view.
//
// Thread safety: every method may run from several threads (the endpoint
// signers are guarded by a reader/writer lock, the key manager and the
// permanent identifier by a mutex). Close takes the key manager under that
// mutex; a call under way goes on with the copy it took, and one that
// begins after Close finds the attester closed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "pkg/attester/attester.h"

namespace klev::attester {

class KlevAttester final : public EndpointAttester {
 public:
  KlevAttester(slog::Logger logger, std::unique_ptr<KMSAttester> km, std::string kms_uri,
               std::shared_ptr<keys::Signer> signer, std::string permanent_identifier);
  ~KlevAttester() override { (void)Close(); }

  base::Error Close() override;
  keys::PublicKey Public() const override { return signer_->Public(); }
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override {
    return signer_->Sign(digest, opts);
  }
  // The common name alone: the SANs and endpoint options are not used.
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& common_name, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>& opts) override;
  // Empty until an attestation reported one.
  std::string PermanentIdentifier() const override;
  std::string URI() const override { return kms_uri_; }

  // The "klev" attestation object signed over the key authorization; the
  // signer is recorded for the endpoint id of the options, if any.
  base::Result<std::string> Attest(const Bytes& key_authorization,
                                   const std::vector<options::EndpointOption>& opts) override;
  EndpointSigner GetEndpointSigner(const std::string& endpoint_id) override;
  // Always ErrNoResumableEndpointKey: every order attests anew.
  base::Result<EndpointSigner> ResumeEndpointCredential(const base::Context& ctx,
                                                        const std::string& endpoint_id,
                                                        const std::string& endpoint_name,
                                                        const keys::PublicKey& public_key) override;
  std::string StableEndpointKeyName(const std::string& endpoint_name,
                                    const std::string& /*endpoint_id*/) override {
    return endpoint_name;
  }

 private:
  // The key manager, none once closed.
  std::shared_ptr<KMSAttester> keyManager() const;

  slog::Logger logger_;
  mutable std::mutex mu_;
  std::shared_ptr<KMSAttester> km_;  // guarded by mu_
  std::string kms_uri_;
  std::shared_ptr<keys::Signer> signer_;
  std::string permanent_identifier_;  // guarded by mu_
  std::shared_mutex endpoint_mu_;
  std::map<std::string, EndpointSigner> endpoint_signers_;  // guarded by endpoint_mu_
};

}  // namespace klev::attester
