// The public-area templates of the keys the agent makes in a TPM: the
// storage root key at its well-known persistent handle, the RSA
// endorsement key of the TCG credential profile (with the nonce a
// manufacturer left in NV), and the application keys by algorithm.
// The TPM command backend and the platform's key storage make the same
// keys, so a key one makes is a key the other recognises.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <span>

#include "base/result.h"

namespace klev::tpm2 {

inline constexpr TPM2_HANDLE kSRKHandle = 0x81000001;
inline constexpr TPM2_HANDLE kRSAEKHandle = 0x81010001;
// The NV index where a manufacturer leaves the RSA EK template's nonce.
inline constexpr TPM2_HANDLE kRSAEKNonceIndex = 0x01C00003;

// RSA 2048, SHA-256, restricted decryption with AES-128-CFB, no policy,
// no dictionary-attack protection, a 256-byte zero unique field.
TPMT_PUBLIC SRKTemplate();

// The TCG profile's RSA 2048 EK: restricted decryption, administered by
// the PolicySecret(endorsement) policy. A nonce (at most 256 bytes) is
// laid over the start of the unique field.
TPMT_PUBLIC RSAEKTemplate(std::span<const uint8_t> nonce = {});

// The identity key: RSA 2048, restricted signing with RSASSA over SHA-1,
// nameAlg SHA-256, no dictionary-attack protection.
TPMT_PUBLIC IdentityKeyTemplate();

// An unrestricted signing key: RSA of the given bits with no fixed scheme,
// or ECDSA over P-256, P-384 or P-521 (curve_bits) with its curve's hash.
base::Result<TPMT_PUBLIC> RSAKeyTemplate(uint16_t bits);
base::Result<TPMT_PUBLIC> ECDSAKeyTemplate(int curve_bits);

}  // namespace klev::tpm2
