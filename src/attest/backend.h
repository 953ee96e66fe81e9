// The backend interfaces of the attestation library: one tpmBase per opened
// TPM, one ak per attestation key and one key per application key. Only the
// library and its backends include this header.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "attest/attest.h"

namespace klev::attest {

class tpmBase : public std::enable_shared_from_this<tpmBase> {
 public:
  virtual ~tpmBase() = default;
  // The backend's type name as errors print it ("*attest.wrappedTPM20").
  virtual std::string TypeName() const = 0;

  virtual base::Error close() = 0;
  virtual base::Error deleteAK(std::span<const uint8_t> record) = 0;
  virtual base::Error deleteKey(std::span<const uint8_t> record) = 0;
  virtual base::Result<std::vector<EK>> ekCertificates() = 0;
  virtual base::Result<std::vector<EK>> eks() = 0;
  virtual base::Result<TPMInfo> info() = 0;
  virtual base::Result<std::unique_ptr<AK>> loadAK(std::span<const uint8_t> record) = 0;
  virtual base::Result<std::unique_ptr<Key>> loadKey(std::span<const uint8_t> record) = 0;
  virtual base::Result<Bytes> measurementLog() = 0;
  virtual base::Result<std::unique_ptr<AK>> newAK(const AKConfig* config) = 0;
  virtual base::Result<std::unique_ptr<Key>> newKey(AK& ak, const KeyConfig& config) = 0;
  virtual base::Result<std::vector<PCR>> pcrs(HashAlg alg) = 0;
  virtual attest::TPMVersion tpmVersion() = 0;
};

class ak {
 public:
  virtual ~ak() = default;
  virtual std::string TypeName() const = 0;

  virtual base::Result<Bytes> activateCredential(tpmBase& tpm, const EncryptedCredential& in,
                                                 const EK* ek) = 0;
  virtual AttestationParameters attestationParameters() const = 0;
  virtual base::Result<std::pair<Bytes, Bytes>> blobs() const = 0;
  virtual base::Result<CertificationParameters> certify(
      tpmBase& tpm, const KeyHandle& handle, std::span<const uint8_t> qualifyingData) = 0;
  virtual base::Error close(tpmBase& tpm) = 0;
  virtual base::Result<Bytes> marshal() const = 0;
  virtual base::Result<Quote> quote(tpmBase& tpm, std::span<const uint8_t> nonce, HashAlg alg,
                                    const std::vector<int>& pcrs) = 0;
};

class key {
 public:
  virtual ~key() = default;
  virtual std::string TypeName() const = 0;

  virtual base::Result<std::pair<Bytes, Bytes>> blobs() const = 0;
  virtual CertificationParameters certificationParameters() const = 0;
  virtual base::Error close(tpmBase& tpm) = 0;
  virtual std::optional<KeyHandle> handle() const = 0;
  virtual base::Result<Bytes> marshal() const = 0;
  virtual base::Result<Bytes> sign(tpmBase& tpm, std::span<const uint8_t> digest,
                                   const keys::PublicKey& pub, const keys::SignerOpts& opts) = 0;
};

// The serialized key record that every backend writes and reads.
struct serializedKey {
  keyEncoding Encoding = keyEncoding::kInvalid;
  attest::TPMVersion TPMVersion = attest::TPMVersion::kAgnostic;
  Bytes Public;
  Bytes CreateData;
  Bytes CreateAttestation;
  Bytes CreateSignature;
  std::string Name;
  Bytes Blob;

  base::Result<Bytes> Serialize() const;
};

// Reads a record made by a TPM of the expected version.
base::Result<serializedKey> deserializeKey(std::span<const uint8_t> record,
                                           attest::TPMVersion expected);

}  // namespace klev::attest
