// An attester for the client's tests and benchmark: a software identity
// key whose further keys are made in a TPM, as the TPM attester's are.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/tpm.h"
#include "pkg/attester/attester.h"

namespace klev::client::testing {

inline constexpr char kPermanentID[] = "urn:ek:sha256:client-test-device";

// The device's identity as an attester that makes its further keys in a
// software TPM, as the TPM attester does.
class TPMKeyAttester final : public attester::CreateSignerAttester {
 public:
  TPMKeyAttester(std::shared_ptr<tpm::TPM> t, std::shared_ptr<keys::Signer> identity)
      : tpm_(std::move(t)), identity_(std::move(identity)) {}
  keys::PublicKey Public() const override { return identity_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> d, const keys::SignerOpts& o) override {
    return identity_->Sign(d, o);
  }
  base::Error Close() override { return {}; }
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& cn, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>& opts) override {
    return attester::CreateCertificateRequest(cn, sans, identity_, opts);
  }
  std::string PermanentIdentifier() const override { return kPermanentID; }
  std::string URI() const override { return "test:tpm"; }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const std::string& name) override {
    {
      std::lock_guard lock(mu_);
      names_.push_back(name);
    }
    auto key = tpm_->CreateKey(base::Background(), name, {"ECDSA", 256});
    if (!key.ok()) return key.error();
    auto s = tpm_->GetSigner(base::Background(), name);
    if (!s.ok()) return s.error();
    return std::shared_ptr<keys::Signer>(*s);
  }
  base::Error DeleteSigner(const base::Context& ctx, const std::string& name) override {
    base::Error err = tpm_->DeleteKey(ctx, name);
    if (err && !base::Is(err, tpm::ErrNotFound)) return err;
    return {};
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::shared_ptr<tpm::TPM> tpm_;
  std::shared_ptr<keys::Signer> identity_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

}  // namespace klev::client::testing
