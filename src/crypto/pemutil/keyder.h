// DER forms of keys on OpenSSL: PKCS #1, SEC 1, PKCS #8 and PKIX.
#pragma once

#include <memory>
#include <span>

#include "base/result.h"
#include "base/secret.h"
#include "crypto/keys/keys.h"
#include "crypto/pemutil/pemutil.h"

namespace klev::pemutil::internal {

base::Result<std::shared_ptr<keys::Signer>> ParsePKCS1PrivateKey(std::span<const uint8_t> der);
base::Result<std::shared_ptr<keys::Signer>> ParseECPrivateKey(std::span<const uint8_t> der);
// RSA, ECDSA, Ed25519 and X25519 keys (X25519 as an x25519::PrivateKey).
base::Result<std::shared_ptr<keys::Signer>> ParsePKCS8PrivateKey(std::span<const uint8_t> der);
// RSA, ECDSA, Ed25519 and X25519 keys (X25519 as an x25519::PublicKey).
base::Result<Object> ParsePKIXPublicKey(std::span<const uint8_t> der);

base::Result<base::SecretBytes> MarshalPKCS1PrivateKey(EVP_PKEY* key);
base::Result<base::SecretBytes> MarshalECPrivateKey(EVP_PKEY* key);
base::Result<base::SecretBytes> MarshalPKCS8PrivateKey(EVP_PKEY* key);

// The raw 32-byte public and private parts of an Ed25519 key.
base::Result<base::SecretBytes> RawPrivate(EVP_PKEY* key);
base::Result<std::vector<uint8_t>> RawPublic(EVP_PKEY* key);

}  // namespace klev::pemutil::internal
