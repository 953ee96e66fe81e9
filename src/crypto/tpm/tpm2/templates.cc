/*
 * Builds the public areas that are passed to a TPM to create keys. The storage root and
 * endorsement keys share StorageTemplate and differ in attributes, policy and unique field; the
 * signing keys start from kUserSigningKey. A TPM derives a primary key from its seed and the
 * template, so changing a field here yields a different key, not a variant of the old one.
 */
#include "crypto/tpm/tpm2/templates.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace klev::tpm2 {

namespace {

// PolicySecret(TPM_RH_ENDORSEMENT): the EK credential profile's policy.
constexpr uint8_t kEKAuthPolicy[32] = {
    0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC, 0x8D, 0x46, 0xA5, 0xD7, 0x24,
    0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52, 0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};

// The key cannot leave its TPM or parent, its secret is generated by the TPM, and its auth value
// is enough to use it. IdentityKeyTemplate adds the restricted attribute; the application keys go
// without it.
constexpr TPMA_OBJECT kUserSigningKey = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                        TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                        TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;

TPMT_PUBLIC StorageTemplate(TPMA_OBJECT attributes) {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = attributes;
  // A restricted decryption key is a parent that protects its children with a symmetric cipher, so
  // one must be named here; the signing templates set TPM2_ALG_NULL instead.
  t.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
  t.parameters.rsaDetail.symmetric.keyBits.aes = 128;
  t.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.rsaDetail.keyBits = 2048;
  t.parameters.rsaDetail.exponent = 0;
  // The buffer is already zero from the initialiser. The size still matters: 256 zero bytes and an
  // empty field are different templates.
  t.unique.rsa.size = 256;
  return t;
}

}  // namespace

TPMT_PUBLIC SRKTemplate() {
  return StorageTemplate(TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                         TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                         TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT);
}

// Unlike the SRK, this key lacks USERWITHAUTH, so its use has to satisfy authPolicy; an auth value
// alone does not do.
TPMT_PUBLIC RSAEKTemplate(std::span<const uint8_t> nonce) {
  TPMT_PUBLIC t = StorageTemplate(TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                  TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_ADMINWITHPOLICY |
                                  TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT);
  t.authPolicy.size = sizeof kEKAuthPolicy;
  std::memcpy(t.authPolicy.buffer, kEKAuthPolicy, sizeof kEKAuthPolicy);
  // A 20-byte nonce fills bytes 0 to 19 and leaves 20 to 255 zero, with the size still 256. An
  // empty nonce copies nothing, and bytes past 256 are dropped.
  std::copy_n(nonce.begin(), std::min<size_t>(nonce.size(), 256), t.unique.rsa.buffer);
  return t;
}

TPMT_PUBLIC IdentityKeyTemplate() {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = kUserSigningKey | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED;
  t.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  // A restricted signing key must carry a fixed scheme, so scheme and hash are set here, whereas
  // RSAKeyTemplate leaves the scheme to each signature.
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_RSASSA;
  t.parameters.rsaDetail.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA1;
  t.parameters.rsaDetail.keyBits = 2048;
  return t;
}

base::Result<TPMT_PUBLIC> RSAKeyTemplate(uint16_t bits) {
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_RSA;
  t.nameAlg = TPM2_ALG_SHA256;
  t.objectAttributes = kUserSigningKey;
  t.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
  t.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  t.parameters.rsaDetail.keyBits = bits;
  return t;
}

// The curve size selects the hash as well, used both for the key's name and for its signatures:
// 384 gives P-384 with SHA-384, and 521 pairs with SHA-512. Other sizes are refused, even 224,
// which the curve table in marshal.cc knows.
base::Result<TPMT_PUBLIC> ECDSAKeyTemplate(int curve_bits) {
  uint16_t hash = 0, curve = 0, coordinate = 0;
  switch (curve_bits) {
    case 256:
      hash = TPM2_ALG_SHA256, curve = TPM2_ECC_NIST_P256, coordinate = 32;
      break;
    case 384:
      hash = TPM2_ALG_SHA384, curve = TPM2_ECC_NIST_P384, coordinate = 48;
      break;
    case 521:
      hash = TPM2_ALG_SHA512, curve = TPM2_ECC_NIST_P521, coordinate = 65;
      break;
    default:
      return base::Errorf("unsupported key size: %v", curve_bits);
  }
  TPMT_PUBLIC t{};
  t.type = TPM2_ALG_ECC;
  t.nameAlg = hash;
  t.objectAttributes = kUserSigningKey;
  t.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  t.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  t.parameters.eccDetail.scheme.details.ecdsa.hashAlg = hash;
  t.parameters.eccDetail.curveID = curve;
  t.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  t.unique.ecc.x.size = coordinate;
  t.unique.ecc.y.size = coordinate;
  return t;
}

}  // namespace klev::tpm2
