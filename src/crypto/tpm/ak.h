// Attestation keys (AKs) of the TPM handle: restricted signing keys that
// an attestation CA certifies as belonging to this TPM and that certify
// application keys in turn. Every AK is a TPM object plus a record in the
// handle's key store ("ak-" plus the name); operations open the TPM in the
// AK's scope and close it again.
//
//   KLEV_ASSIGN_OR_RETURN(auto ak, t->CreateAK(ctx, "device"));
//   KLEV_ASSIGN_OR_RETURN(attest::AttestationParameters params, ak->AttestationParameters(ctx));
//   ... the attestation CA answers with a credential ...
//   KLEV_ASSIGN_OR_RETURN(Bytes secret, ak->ActivateCredential(ctx, credential));
//   KLEV_TRY(ak->SetCertificateChain(ctx, chain));
//
// An AK object is a snapshot of its record; only SetCertificateChain writes
// it back. Its caches and chain have no lock: one AK object is used by one
// task at a time (the TPM handle itself may be shared).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/attest.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/tpm/tpm.h"
#include "crypto/tpm/tss2/tss2.h"

namespace klev::tpm {

// Errors of this package, distinct from the key store's values of the same
// texts; operations wrap them, so match them with base::Is.
inline const base::Error ErrNotFound = base::New("not found");
inline const base::Error ErrExists = base::New("already exists");

// The record is gone from the store but deleting the TPM object failed, so
// the object may remain. Callers treat the key as deleted.
class PartialDeleteError final : public base::ErrorValue {
 public:
  PartialDeleteError(std::string name, base::Error underlying)
      : Name(std::move(name)), Underlying(std::move(underlying)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {Underlying}; }

  std::string Name;
  base::Error Underlying;
};

using EncryptedCredential = attest::EncryptedCredential;

struct CreateAKConfig {
  bool MachineKey = false;
};

// The TPM public and private areas of a key or AK as the attestation
// library hands them out.
class Blobs {
 public:
  Blobs(Bytes publicBlob, Bytes privateBlob)
      : public_(std::move(publicBlob)), private_(std::move(privateBlob)) {}
  // The blobs in tpm2-tools form: a 16-bit big-endian length, then the bytes.
  base::Result<Bytes> Private() const;
  base::Result<Bytes> Public() const;
  const Bytes& rawPublic() const { return public_; }
  const Bytes& rawPrivate() const { return private_; }

 private:
  Bytes public_;
  Bytes private_;
};

// A blob in tpm2-tools form; a blob longer than 65535 bytes has none.
base::Result<Bytes> toTPM2Tools(std::span<const uint8_t> blob);

// The name rule of AKs and keys: a given name as it is, an empty one
// replaced by 10 random lowercase hexadecimal digits.
base::Result<std::string> processName(const std::string& name);

// A public key's type name as "can't be compared" messages print it.
inline constexpr std::string_view kPublicKeyTypeName = "crypto.PublicKey";

class AK {
 public:
  const std::string& Name() const { return name_; }
  const Bytes& Data() const { return data_; }
  const std::vector<attest::Certificate>& CertificateChain() const { return chain_; }
  // The creation time in whole seconds.
  base::Time CreatedAt() const;
  // The leaf of the chain, or none.
  attest::Certificate Certificate() const;
  bool MachineKey() const { return machineKey_; }

  // The AK's public key, or none when it cannot be read. It opens the TPM
  // itself, so it must not be called from inside an open operation.
  keys::PublicKey Public();
  // The same for callers inside this package, with the nested-call mark.
  base::Result<keys::PublicKey> publicKey(const base::Context& ctx);

  // Cached after the first success; a copy is returned.
  Outcome<attest::AttestationParameters> AttestationParameters(const base::Context& ctx);
  // The decrypted secret of an attestation CA's challenge.
  Outcome<Bytes> ActivateCredential(const base::Context& ctx, const EncryptedCredential& in);
  // Cached after the first success. The platform backend has none.
  Outcome<std::shared_ptr<tpm::Blobs>> Blobs(const base::Context& ctx);
  // Records the chain after checking that its leaf holds this AK's key;
  // an empty chain clears it.
  base::Error SetCertificateChain(const base::Context& ctx,
                                  std::vector<attest::Certificate> chain);
  // Whether the leaf's subject alternative name holds the permanent
  // identifier (the value compared byte for byte).
  bool HasValidPermanentIdentifier(std::string_view permanentID) const;
  // {"name","data","chain","createdAt"}; "chain" only when there is one.
  base::Result<std::string> MarshalJSON() const;
  // The AK as a "TSS2 PRIVATE KEY" under the SRK (0x81000001).
  Outcome<tss2::TPMKey> ToTSS2(const base::Context& ctx);

 private:
  friend class TPM;
  AK(std::string name, Bytes data, std::vector<attest::Certificate> chain, base::Time createdAt,
     bool machineKey, std::shared_ptr<TPM> tpm)
      : name_(std::move(name)),
        data_(std::move(data)),
        chain_(std::move(chain)),
        createdAt_(createdAt),
        machineKey_(machineKey),
        tpm_(std::move(tpm)) {}
  static std::shared_ptr<AK> fromRecord(const storage::AK& record, std::shared_ptr<TPM> tpm);
  storage::AK toRecord() const;

  std::string name_;
  Bytes data_;
  std::vector<attest::Certificate> chain_;
  base::Time createdAt_{};
  bool machineKey_ = false;
  std::shared_ptr<tpm::Blobs> blobs_;
  std::optional<attest::AttestationParameters> attestParams_;
  std::shared_ptr<TPM> tpm_;
};

// Helpers shared by the AK, key and signer operations.
namespace internal {

// The store's not-found error as this package's, wrapped with the context.
base::Error wrapNotFound(const base::Error& err, const std::string& context);
// The leaf check of SetCertificateChain: "<prefix>public key ..." messages.
base::Error checkLeaf(const std::vector<attest::Certificate>& chain, const keys::PublicKey& want,
                      std::string_view what);
// The compact JSON of an AK or key: name, data, "attestedBy" when set,
// "chain" when there is one, and the creation time in the local offset.
base::Result<std::string> objectJSON(const std::string& name, const std::vector<uint8_t>& data,
                                     const std::string& attestedBy,
                                     const std::vector<attest::Certificate>& chain,
                                     base::Time createdAt);
// The TSS2 key of blobs, parent the SRK.
base::Result<tss2::TPMKey> toTSS2(const tpm::Blobs& blobs);

}  // namespace internal

}  // namespace klev::tpm
