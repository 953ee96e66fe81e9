// Keys and signers.
//
// PublicKey and PrivateKey own OpenSSL keys (RSA, ECDSA on P-256/P-384/
// P-521, Ed25519, X25519). Signer is what certificate and request builders,
// token signers and servers sign with: a key held in software, in a TPM or
// in a key store. It signs a digest made with the hash the options name, or,
// for Ed25519 (hash kNone), the message itself.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace klev::keys {

using Bytes = std::vector<uint8_t>;

enum class Hash { kNone = 0, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };

// "SHA-256", …; "unknown" for kNone.
std::string_view HashName(Hash h);
size_t HashSize(Hash h);
const EVP_MD* HashMD(Hash h);
base::Result<Bytes> Digest(Hash h, std::span<const uint8_t> data);

// Salt lengths of RSA-PSS: as long as possible when signing, detected when
// verifying (kPSSSaltLengthAuto), the size of the hash, or no salt at all
// (0 being taken by the automatic length).
inline constexpr int kPSSSaltLengthAuto = 0;
inline constexpr int kPSSSaltLengthEqualsHash = -1;
inline constexpr int kPSSSaltLengthZero = -2;

struct SignerOpts {
  Hash hash = Hash::kSHA256;
  bool pss = false;  // RSA only: PSS instead of PKCS #1 v1.5
  int salt_length = kPSSSaltLengthEqualsHash;
};

enum class KeyType { kUnknown, kRSA, kECDSA, kEd25519, kX25519 };

struct EVPKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyDeleter>;

class PublicKey {
 public:
  PublicKey() = default;
  // Takes a reference of its own; the key may carry a private part, which
  // this type never uses.
  static PublicKey FromEVP(EVP_PKEY* key);
  static base::Result<PublicKey> ParsePKIX(std::span<const uint8_t> der);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  KeyType Type() const;
  // RSA modulus bits, or the curve's bits.
  int Bits() const;
  // "P-256", "P-384", "P-521" for ECDSA; "" otherwise.
  std::string Curve() const;
  // DER SubjectPublicKeyInfo.
  base::Result<Bytes> MarshalPKIX() const;
  bool Equal(const PublicKey& other) const;

  base::Error Verify(std::span<const uint8_t> digest_or_message, std::span<const uint8_t> sig,
                     const SignerOpts& opts) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A signer that cannot sign digests of the hash asked for (a TPM has no
// SHA-224) fails with an error that wraps this, so that a caller can refuse
// the request instead of reporting a failed signature.
inline const base::Error ErrUnsupportedHash = base::New("the key cannot sign digests of this hash");

class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKey Public() const = 0;
  // Signs a digest of opts.hash (or, with kNone, the whole message).
  // ECDSA signatures are DER (ASN.1 SEQUENCE of r and s).
  virtual base::Result<Bytes> Sign(std::span<const uint8_t> digest, const SignerOpts& opts) = 0;
};

// A private key held in software.
class PrivateKey final : public Signer {
 public:
  explicit PrivateKey(EVPKeyPtr key);
  static std::shared_ptr<PrivateKey> FromEVP(EVP_PKEY* key);  // takes a reference

  PublicKey Public() const override;
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const SignerOpts& opts) override;
  EVP_PKEY* get() const { return key_.get(); }
  KeyType Type() const { return Public().Type(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// The hash that goes with a key when nothing else decides: SHA-256 for RSA
// and P-256, SHA-384 for P-384, SHA-512 for P-521, none for Ed25519.
Hash DefaultHash(const PublicKey& key);

// The name of a key type as the CA's and the attestation library's messages
// spell it ("*rsa.PublicKey", "ed25519.PrivateKey", …); "" for kUnknown,
// whose spelling each message chooses.
std::string_view TypeName(KeyType t, bool priv = false);

// The most recent OpenSSL error as text, and cleared ("unknown error" when
// the queue is empty).
std::string OpenSSLError();

}  // namespace klev::keys
