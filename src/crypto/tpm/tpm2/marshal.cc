/*
 * Converts tpm2-tss structures to wire bytes and back, and public areas to the key type of the
 * keys library. The exported encoders and decoders are thin wrappers over two templates, Marshal
 * and Unmarshal, which take the matching Tss2_MU function and a name for error texts. PublicKeyOf
 * branches on the area's type to RSAKey or ECCKey, and ECCKey shares its curve table with CurveID.
 * ConvertedKeys does no converting itself: it maps encoded areas to finished keys, with a mutex
 * held for each access.
 */
#include "crypto/tpm/tpm2/marshal.h"

#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <memory>

#include "crypto/keys/raw.h"
#include "crypto/tpm/tpm2/commands.h"

namespace klev::tpm2 {

namespace {

// The library moves offset from 0 past the bytes it wrote, so the final resize cuts the oversized
// buffer to exactly the encoding.
template <class T, class F>
base::Result<Bytes> Marshal(const T& value, F fn, std::string_view what) {
  Bytes out(sizeof(T) + 64);
  size_t offset = 0;
  TSS2_RC rc = fn(&value, out.data(), out.size(), &offset);
  if (rc != TSS2_RC_SUCCESS) return base::Errorf("failed encoding %s: %w", what, RCError(rc));
  out.resize(offset);
  return out;
}

template <class T, class F>
base::Result<T> Unmarshal(std::span<const uint8_t> data, F fn, std::string_view what) {
  // Starting from a zeroed value keeps the fields that the decoder does not reach, such as the
  // unused arms of a union, from holding stray memory.
  T value{};
  size_t offset = 0;
  TSS2_RC rc = fn(data.data(), data.size(), &offset, &value);
  if (rc != TSS2_RC_SUCCESS) return base::Errorf("failed decoding %s: %w", what, RCError(rc));
  return value;
}

base::Result<keys::PublicKey> RSAKey(const TPMT_PUBLIC& pub) {
  const TPM2B_PUBLIC_KEY_RSA& n = pub.unique.rsa;
  // A zeroed area with only its type set lands here and gets a clear message before the keys
  // library sees an empty modulus.
  if (n.size == 0) return base::New("RSA public area without modulus");
  uint64_t e = pub.parameters.rsaDetail.exponent == 0 ? 65537 : pub.parameters.rsaDetail.exponent;
  return keys::RSAPublicKeyFromRaw(std::span<const uint8_t>(n.buffer, n.size), e);
}

struct Curve {
  TPM2_ECC_CURVE id;
  const char* group;
  const char* name;
  size_t bytes;
};

// The group names go to the keys library, the "P-" names are what CurveID matches. The size is the
// field's bits rounded up to whole bytes: 521 bits take 66.
constexpr Curve kCurves[] = {
    {TPM2_ECC_NIST_P224, "secp224r1", "P-224", 28},
    {TPM2_ECC_NIST_P256, "prime256v1", "P-256", 32},
    {TPM2_ECC_NIST_P384, "secp384r1", "P-384", 48},
    {TPM2_ECC_NIST_P521, "secp521r1", "P-521", 66},
};

// Only lengths are checked here; whether the point lies on the curve is left to
// ECPublicKeyFromPoint.
base::Result<keys::PublicKey> ECCKey(const TPMT_PUBLIC& pub) {
  const Curve* curve = nullptr;
  for (const Curve& c : kCurves)
    if (c.id == pub.parameters.eccDetail.curveID) curve = &c;
  if (!curve)
    return base::Errorf("unsupported elliptic curve 0x%x", pub.parameters.eccDetail.curveID);
  const TPMS_ECC_POINT& p = pub.unique.ecc;
  // This has to precede the copies: the subtraction in the X offset is unsigned and would wrap for
  // a longer coordinate, and the copy would leave the buffer.
  if (p.x.size > curve->bytes || p.y.size > curve->bytes)
    return base::New("ECC point coordinates longer than the curve's size");
  // The uncompressed point: 0x04, then X and Y padded to the field size.
  Bytes point(1 + 2 * curve->bytes, 0);
  point[0] = 0x04;
  // A coordinate may come without its leading zeros. On P-256 the point has 65 bytes; a 31-byte X
  // starts at index 1 + (32 - 31) = 2, and index 1 stays zero. Y is aligned to the end in the same
  // way.
  std::copy(p.x.buffer, p.x.buffer + p.x.size, point.begin() + 1 + (curve->bytes - p.x.size));
  std::copy(p.y.buffer, p.y.buffer + p.y.size, point.end() - p.y.size);
  return keys::ECPublicKeyFromPoint(curve->group, point);
}

}  // namespace

base::Result<Bytes> MarshalPublic(const TPMT_PUBLIC& pub) {
  return Marshal(pub, Tss2_MU_TPMT_PUBLIC_Marshal, "TPMT_PUBLIC");
}
base::Result<TPMT_PUBLIC> UnmarshalPublic(std::span<const uint8_t> data) {
  return Unmarshal<TPMT_PUBLIC>(data, Tss2_MU_TPMT_PUBLIC_Unmarshal, "TPMT_PUBLIC");
}
base::Result<Bytes> MarshalCreationData(const TPMS_CREATION_DATA& data) {
  return Marshal(data, Tss2_MU_TPMS_CREATION_DATA_Marshal, "TPMS_CREATION_DATA");
}
base::Result<TPMS_CREATION_DATA> UnmarshalCreationData(std::span<const uint8_t> data) {
  return Unmarshal<TPMS_CREATION_DATA>(data, Tss2_MU_TPMS_CREATION_DATA_Unmarshal,
                                       "TPMS_CREATION_DATA");
}
base::Result<TPMS_ATTEST> UnmarshalAttest(std::span<const uint8_t> data) {
  return Unmarshal<TPMS_ATTEST>(data, Tss2_MU_TPMS_ATTEST_Unmarshal, "TPMS_ATTEST");
}
base::Result<Bytes> MarshalSignature(const TPMT_SIGNATURE& sig) {
  return Marshal(sig, Tss2_MU_TPMT_SIGNATURE_Marshal, "TPMT_SIGNATURE");
}
base::Result<TPMT_SIGNATURE> UnmarshalSignature(std::span<const uint8_t> data) {
  return Unmarshal<TPMT_SIGNATURE>(data, Tss2_MU_TPMT_SIGNATURE_Unmarshal, "TPMT_SIGNATURE");
}
base::Result<TPML_PCR_SELECTION> UnmarshalPCRSelection(std::span<const uint8_t> data) {
  return Unmarshal<TPML_PCR_SELECTION>(data, Tss2_MU_TPML_PCR_SELECTION_Unmarshal,
                                       "TPML_PCR_SELECTION");
}

base::Result<keys::PublicKey> PublicKeyOf(const TPMT_PUBLIC& pub) {
  switch (pub.type) {
    case TPM2_ALG_RSA:
      return RSAKey(pub);
    case TPM2_ALG_ECC:
      return ECCKey(pub);
    default:
      return base::Errorf("unsupported public key type 0x%x", pub.type);
  }
}

// The match is exact and on the "P-" name alone, so "prime256v1" gives 0.
TPM2_ECC_CURVE CurveID(std::string_view name) {
  for (const Curve& c : kCurves)
    if (name == c.name) return c.id;
  return 0;
}

std::optional<keys::PublicKey> ConvertedKeys::Find(std::span<const uint8_t> area) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(Bytes(area.begin(), area.end()));
  if (it == keys_.end()) return std::nullopt;
  // The caller gets a copy made under the lock, so a later Forget or Clear on another thread does
  // not touch it.
  return it->second;
}

void ConvertedKeys::Add(std::span<const uint8_t> area, keys::PublicKey key) {
  std::lock_guard lock(mu_);
  // Checked before the insert, so the set never exceeds kMaxKeys: the 33rd distinct area empties
  // it and is then its only entry. The check does not ask whether the area is already held, so
  // adding a known one to a full set empties it too.
  if (keys_.size() >= kMaxKeys) keys_.clear();
  keys_.insert_or_assign(Bytes(area.begin(), area.end()), std::move(key));
}

// Forgetting an area that was never added, or that a full set has dropped, does nothing.
void ConvertedKeys::Forget(std::span<const uint8_t> area) {
  std::lock_guard lock(mu_);
  keys_.erase(Bytes(area.begin(), area.end()));
}

void ConvertedKeys::Clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

size_t ConvertedKeys::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

keys::Hash HashOf(TPM2_ALG_ID alg) {
  switch (alg) {
    case TPM2_ALG_SHA1:
      return keys::Hash::kSHA1;
    case TPM2_ALG_SHA256:
      return keys::Hash::kSHA256;
    case TPM2_ALG_SHA384:
      return keys::Hash::kSHA384;
    case TPM2_ALG_SHA512:
      return keys::Hash::kSHA512;
    default:
      return keys::Hash::kNone;
  }
}

}  // namespace klev::tpm2
