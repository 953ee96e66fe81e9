// X25519 keys that can also sign, with XEdDSA, and the conversion of X25519
// public keys to Ed25519 public keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/randutil/randutil.h"

namespace klev::x25519 {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// The Montgomery u-coordinate, little-endian.
class PublicKey {
 public:
  PublicKey() = default;
  static base::Result<PublicKey> FromBytes(std::span<const uint8_t> b);
  std::span<const uint8_t> Bytes() const { return key_; }
  bool Equal(const PublicKey& o) const { return key_ == o.key_; }
  // The Edwards form of the point (32 bytes), as Ed25519 encodes it.
  base::Result<std::vector<uint8_t>> ToEd25519() const;
  // The same key as an OpenSSL X25519 public key.
  keys::PublicKey ToEVP() const;

 private:
  std::array<uint8_t, kKeySize> key_{};
};

// The 32-byte scalar as drawn; clamping happens inside X25519 and XEdDSA.
// Wiped when destroyed.
class PrivateKey final : public keys::Signer {
 public:
  PrivateKey() = default;
  static base::Result<PrivateKey> FromBytes(std::span<const uint8_t> b);
  PrivateKey(const PrivateKey& o) : key_(o.key_) {}
  PrivateKey& operator=(const PrivateKey& o) {
    key_ = o.key_;
    return *this;
  }
  ~PrivateKey() override;

  std::span<const uint8_t> Bytes() const { return key_; }
  bool Equal(const PrivateKey& o) const;
  base::Result<x25519::PublicKey> PublicKey() const;
  // The public key as an OpenSSL X25519 key (empty on error).
  keys::PublicKey Public() const override;
  // The X25519 shared secret with a peer; fails for a low-order peer point.
  base::Result<std::array<uint8_t, 32>> SharedKey(const x25519::PublicKey& peer) const;
  // XEdDSA over the message itself; options that name a hash are refused.
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> message,
                                 const keys::SignerOpts& opts) override;

 private:
  std::array<uint8_t, kKeySize> key_{};
};

// Draws a private key from rand (the secure source when empty).
base::Result<std::pair<PublicKey, PrivateKey>> GenerateKey(const randutil::Reader& rand = {});

// An XEdDSA signature (64 bytes) of message; Z comes from rand.
base::Result<keys::Bytes> Sign(const randutil::Reader& rand, const PrivateKey& key,
                               std::span<const uint8_t> message);
// Checks an XEdDSA signature; never fails, only answers.
bool Verify(const PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t> sig);

}  // namespace klev::x25519
