#include "internal/platform/kms/keystoresigners.h"

#include "crypto/kms/uri/uri.h"

namespace klev::platformkms {

std::shared_ptr<keys::Signer> KeyStoreSigners::Find(const ::corvane::Endpoint& endpoint,
                                                    const x509::Certificate& leaf) {
  if (!store_ || endpoint.name().empty()) return nullptr;
  // A software key of the key store is named by its file, not served.
  if (endpoint.key_info().protection() == ::corvane::NONE) return nullptr;
  std::lock_guard lock(mu_);
  auto it = found_.find(endpoint.name());
  if (it != found_.end() && it->second->Public().Equal(leaf.PublicKey)) return it->second;
  // The name the reload service made the key under; the key's record says
  // in which scope its container lies.
  auto signer = store_->CreateSigner(
      {.SigningKey = uri::New("kms", uri::ValueMap{{"name", {endpoint.name()}}}).String()});
  if (!signer.ok() || !*signer || !(*signer)->Public().Equal(leaf.PublicKey)) {
    if (it != found_.end()) found_.erase(it);
    return nullptr;
  }
  found_[endpoint.name()] = *signer;
  return *signer;
}

}  // namespace klev::platformkms
