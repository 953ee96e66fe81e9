// ML-DSA (FIPS 204) is not supported by this system: the key types exist so
// that other code can name them, but no key can be made and nothing can be
// signed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"

namespace klev::mldsa {

inline const base::Error ErrNotSupported = base::New("mldsa is not supported");

class Parameters {
 public:
  int PublicKeySize() const { return 0; }
  int SignatureSize() const { return 0; }
  std::string String() const { return ""; }
};

// The default parameter set.
inline const Parameters MLDSA44{};

class PublicKey {
 public:
  std::vector<uint8_t> Bytes() const { return {}; }
  bool Equal(const PublicKey&) const { return false; }
  mldsa::Parameters Parameters() const { return {}; }
};

class PrivateKey final : public keys::Signer {
 public:
  std::vector<uint8_t> Bytes() const { return {}; }
  bool Equal(const PrivateKey&) const { return false; }
  // An empty public key.
  keys::PublicKey Public() const override { return {}; }
  std::optional<mldsa::PublicKey> PublicKey() const { return std::nullopt; }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t>, const keys::SignerOpts&) override {
    return ErrNotSupported;
  }
  base::Result<keys::Bytes> SignDeterministic(std::span<const uint8_t>, const keys::SignerOpts&) {
    return ErrNotSupported;
  }
};

// Always fails with ErrNotSupported.
inline base::Result<PrivateKey> GenerateKey(const Parameters&) { return ErrNotSupported; }

}  // namespace klev::mldsa
