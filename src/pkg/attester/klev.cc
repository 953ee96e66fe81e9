#include "pkg/attester/klev.h"

#include "crypto/kms/kms.h"
#include "crypto/kms/uri/uri.h"

namespace klev::attester {

KlevAttester::KlevAttester(slog::Logger logger, std::unique_ptr<KMSAttester> km,
                           std::string kms_uri, std::shared_ptr<keys::Signer> signer,
                           std::string permanent_identifier)
    : logger_(std::move(logger)),
      km_(std::move(km)),
      kms_uri_(std::move(kms_uri)),
      signer_(std::move(signer)),
      permanent_identifier_(std::move(permanent_identifier)) {}

base::Error KlevAttester::Close() {
  std::shared_ptr<KMSAttester> km;
  {
    std::lock_guard lock(mu_);
    km = std::move(km_);
  }
  if (!km) return nullptr;
  return km->Close();
}

std::shared_ptr<KMSAttester> KlevAttester::keyManager() const {
  std::lock_guard lock(mu_);
  return km_;
}

base::Result<x509::CertificateRequest> KlevAttester::CreateCertificateRequest(
    const std::string& common_name, const std::vector<std::string>&,
    const std::vector<options::EndpointOption>&) {
  return attester::CreateCertificateRequest(common_name, {}, signer_);
}

std::string KlevAttester::PermanentIdentifier() const {
  std::lock_guard lock(mu_);
  return permanent_identifier_;
}

base::Result<std::string> KlevAttester::Attest(const Bytes& key_authorization,
                                               const std::vector<options::EndpointOption>& opts) {
  auto km = keyManager();
  if (!km) return base::New("failed to attest: attester is closed");
  options::EndpointOptions o = options::NewEndpointOptions(opts);
  auto att = km->CreateAttestation({.Name = kms_uri_});
  if (!att.ok()) return base::Errorf("failed to attest: %w", att.error());
  {
    std::lock_guard lock(mu_);
    if (permanent_identifier_.empty()) permanent_identifier_ = att->PermanentIdentifier;
  }
  auto signer = km->CreateSigner({.SigningKey = kms_uri_});
  if (!signer.ok()) return base::Errorf("failed to get a signer: %w", signer.error());
  if (!o.ID.empty()) {
    std::unique_lock lock(endpoint_mu_);
    endpoint_signers_[o.ID] = EndpointSigner{*signer, kms_uri_};
  }
  Chain chain;
  if (att->Certificate) {
    chain.push_back(*att->Certificate);
    chain.insert(chain.end(), att->CertificateChain.begin(), att->CertificateChain.end());
  }
  return attester::Attest("klev", key_authorization, chain, std::nullopt, *signer);
}

EndpointSigner KlevAttester::GetEndpointSigner(const std::string& endpoint_id) {
  std::shared_lock lock(endpoint_mu_);
  auto it = endpoint_signers_.find(endpoint_id);
  if (it == endpoint_signers_.end()) return {};
  return it->second;
}

base::Result<EndpointSigner> KlevAttester::ResumeEndpointCredential(const base::Context&,
                                                                    const std::string&,
                                                                    const std::string&,
                                                                    const keys::PublicKey&) {
  return ErrNoResumableEndpointKey;
}

base::Result<std::shared_ptr<Attester>> newKlevAttester(const slog::Logger& logger,
                                                        const std::string& kuri, bool skip_attest) {
  KLEV_ASSIGN_OR_RETURN(auto km, kms::New(base::Background(), apiv1::Options{.URI = kuri}));
  std::unique_ptr<KMSAttester> view = AsKMSAttester(km);
  if (!view) {
    (void)km->Close();
    return base::Errorf("%s does not implement the Attester interface", uri::Redact(kuri));
  }
  km.reset();
  // From here the view owns the key manager; it is closed on every failure.
  struct Closer {
    std::unique_ptr<KMSAttester>* km;
    ~Closer() {
      if (*km) (void)(*km)->Close();
    }
  } closer{&view};

  std::string permanent_identifier;
  if (!skip_attest) {
    auto att = view->CreateAttestation({.Name = kuri});
    if (!att.ok()) return base::Errorf("failed to get an attestation: %w", att.error());
    permanent_identifier = att->PermanentIdentifier;
  }
  auto signer = view->CreateSigner({.SigningKey = kuri});
  if (!signer.ok()) return base::Errorf("failed to get a signer: %w", signer.error());
  auto a = std::make_shared<KlevAttester>(logger, std::move(view), kuri, std::move(*signer),
                                          std::move(permanent_identifier));
  return std::shared_ptr<Attester>(std::move(a));
}

}  // namespace klev::attester
