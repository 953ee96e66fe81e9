#pragma once

// Public keys from the raw numbers that TPM public areas, key blobs and wire
// formats carry. Every reader of such a format builds its keys here, so the
// checks (and their texts) are the same whichever format a key came from.

#include <openssl/bn.h>

#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/keys/keys.h"

namespace klev::keys {

// An RSA public key from its big-endian modulus and its exponent.
base::Result<PublicKey> RSAPublicKeyFromRaw(std::span<const uint8_t> modulus, uint64_t exponent);
base::Result<PublicKey> RSAPublicKeyFromRaw(const BIGNUM* modulus, const BIGNUM* exponent);

// An EC public key from an OpenSSL group name ("prime256v1", "P-384", ...)
// and an uncompressed point (0x04 || X || Y); a point off the curve is
// refused with "ECC point is not on the curve".
base::Result<PublicKey> ECPublicKeyFromPoint(const char* group, std::span<const uint8_t> point);

// The DER ECDSA-Sig-Value (SEQUENCE { INTEGER r, INTEGER s }) of r and s
// given as big-endian numbers, leading zeros allowed: the form Signer::Sign
// returns and Verify takes, from the r and s that TPMs, key storage
// providers and JWS carry. Fails only when OpenSSL does, with its reason.
base::Result<Bytes> ECDSASignatureDER(std::span<const uint8_t> r, std::span<const uint8_t> s);

}  // namespace klev::keys
