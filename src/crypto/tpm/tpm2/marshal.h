// Wire encodings of the TPM 2.0 structures that travel outside a command
// (public areas, creation data, attestation statements, signatures), the
// copying of byte strings into sized TPM buffers, and the public key of a
// public area (with a set of those already converted).
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/format.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpm2 {

base::Result<Bytes> MarshalPublic(const TPMT_PUBLIC& pub);
base::Result<TPMT_PUBLIC> UnmarshalPublic(std::span<const uint8_t> data);
base::Result<Bytes> MarshalCreationData(const TPMS_CREATION_DATA& data);
base::Result<TPMS_CREATION_DATA> UnmarshalCreationData(std::span<const uint8_t> data);
base::Result<TPMS_ATTEST> UnmarshalAttest(std::span<const uint8_t> data);
base::Result<Bytes> MarshalSignature(const TPMT_SIGNATURE& sig);
base::Result<TPMT_SIGNATURE> UnmarshalSignature(std::span<const uint8_t> data);
base::Result<TPML_PCR_SELECTION> UnmarshalPCRSelection(std::span<const uint8_t> data);

// The hash a TPM hash algorithm names (SHA-1, SHA-256, SHA-384, SHA-512);
// kNone for any other identifier, which each caller refuses in its words.
keys::Hash HashOf(TPM2_ALG_ID alg);

// Copies bytes into a TPM2B buffer; refuses what does not fit instead of
// overrunning it.
template <class T>
base::Error CopyTo(T& out, std::span<const uint8_t> data, std::string_view what) {
  if (data.size() > sizeof(out.buffer))
    return base::Errorf("%s of %d bytes is longer than the %d bytes a TPM takes", what, data.size(),
                        sizeof(out.buffer));
  out.size = static_cast<decltype(out.size)>(data.size());
  std::copy(data.begin(), data.end(), out.buffer);
  return {};
}

template <class T>
Bytes BytesOf(const T& in) {
  return Bytes(in.buffer, in.buffer + in.size);
}
inline Bytes BytesOf(const TPM2B_ATTEST& in) {
  return Bytes(in.attestationData, in.attestationData + in.size);
}
inline Bytes BytesOf(const TPM2B_NAME& in) { return Bytes(in.name, in.name + in.size); }

// The RSA or ECDSA public key that a public area holds; an RSA exponent of 0
// means 65537.
base::Result<keys::PublicKey> PublicKeyOf(const TPMT_PUBLIC& pub);

// The TPM curve identifier of a curve name ("P-256", ...); 0 when unknown.
TPM2_ECC_CURVE CurveID(std::string_view name);

// Public keys already converted from public areas, by the area's encoding
// as its holder keeps it. Converting an EC point (whose check is a scalar
// multiplication) costs about as much as the TPM's load of the key, so a
// holder that opens the same key again finds it here. An encoding names
// one key only, so an entry never stands for another key; a holder still
// forgets the entry of a key it deletes. A full set starts again empty:
// a few keys are in use at a time. Safe from several threads.
class ConvertedKeys {
 public:
  static constexpr size_t kMaxKeys = 32;

  std::optional<keys::PublicKey> Find(std::span<const uint8_t> area) const;
  void Add(std::span<const uint8_t> area, keys::PublicKey key);
  void Forget(std::span<const uint8_t> area);
  void Clear();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<Bytes, keys::PublicKey> keys_;
};

}  // namespace klev::tpm2
