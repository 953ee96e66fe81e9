// Signing keys and certificates named either by a key-manager URI
// ("softkms:path=…", "pkcs11:…") or by a file path, for the commands that
// make bootstrap tokens.
//
//   KLEV_ASSIGN_OR_RETURN(auto signer, kmsutil::GetSigner("pkcs11:id=7331"));
//   ... signer->Sign(...) ...
//   KLEV_TRY(signer->Close());
//
// A Signer is as thread-safe as the key manager's signer it wraps; Close
// once, after the last Sign.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/x509/x509.h"

namespace klev::kmsutil {

// A signer that may hold a key manager open.
class SignerCloser : public keys::Signer {
 public:
  virtual base::Error Close() = 0;
};

class Signer final : public SignerCloser {
 public:
  Signer(std::shared_ptr<keys::Signer> signer, std::shared_ptr<apiv1::KeyManager> km)
      : signer_(std::move(signer)), km_(std::move(km)) {}
  keys::PublicKey Public() const override { return signer_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override {
    return signer_->Sign(digest, opts);
  }
  // Closes the key manager the signer came from; nothing for a key read
  // from a file.
  base::Error Close() override;

 private:
  std::shared_ptr<keys::Signer> signer_;
  std::shared_ptr<apiv1::KeyManager> km_;
};

// The signer of a key-manager URI, or of the private key in a file
// ("%q is not a valid signer" when the file holds none).
base::Result<std::shared_ptr<SignerCloser>> GetSigner(std::string_view name);

// As GetSigner; for a "mackms" URI without "hash" the certificate's key
// hash is added, which is how that key manager finds keys.
base::Result<std::shared_ptr<SignerCloser>> GetSignerForCertificate(
    std::string_view name, const x509::Certificate* cert);

// The certificates of a file, or the chain (or certificate) that a key
// manager holds under the URI.
base::Result<std::vector<x509::Certificate>> GetCertificate(std::string_view name);

namespace internal {
// SHA-1 of the uncompressed EC point, or of the PKCS #1 DER of an RSA key;
// "unsupported public key type %T" for other keys.
base::Result<std::vector<uint8_t>> CreateHash(const keys::PublicKey& key);
}  // namespace internal

}  // namespace klev::kmsutil
