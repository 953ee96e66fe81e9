// Application keys of the TPM handle: the TPM keys the agent signs with.
// Plain keys are made without the attestation library (a provider key on
// the platform route, a key under the SRK on a socket TPM); attested keys
// are made by the attestation library and certified by an AK, optionally
// over qualifying data. Every key is recorded in the handle's key store
// ("key-" plus the name); its TPM-side name is "app-" plus the name.
//
//   KLEV_ASSIGN_OR_RETURN(auto key, t->AttestKey(ctx, "device", "web",
//                                                {.Algorithm = "ECDSA", .Size = 256}));
//   KLEV_ASSIGN_OR_RETURN(auto params, key->Recertify(ctx, {.QualifyingData = nonce}));
//   KLEV_ASSIGN_OR_RETURN(auto s, key->Signer(ctx));
//
// A Key object is a snapshot of its record; only SetCertificateChain writes
// it back. Its cache and chain have no lock: one Key object is used by one
// task at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypto/tpm/ak.h"
#include "crypto/tpm/signer.h"

namespace klev::tpm {

struct CreateKeyConfig {
  std::string Algorithm;  // "RSA" or "ECDSA"
  int Size = 0;           // RSA bits (0 means 2048), or the curve's 256/384/521
  bool MachineKey = false;
};

struct AttestKeyConfig {
  std::string Algorithm;
  int Size = 0;
  Bytes QualifyingData;
  bool MachineKey = false;  // must be the AK's scope
};

using RecertifyConfig = attest::RecertifyConfig;

class Key {
 public:
  const std::string& Name() const { return name_; }
  const Bytes& Data() const { return data_; }
  const std::string& AttestedBy() const { return attestedBy_; }
  const std::vector<attest::Certificate>& CertificateChain() const { return chain_; }
  bool WasAttested() const { return !attestedBy_.empty(); }
  bool WasAttestedBy(const AK& ak) const { return attestedBy_ == ak.Name(); }
  base::Time CreatedAt() const;
  attest::Certificate Certificate() const;
  bool MachineKey() const { return machineKey_; }

  // The key's public key, or none on any failure; it opens the TPM itself.
  keys::PublicKey Public();
  // The certification made when the key was created.
  Outcome<attest::CertificationParameters> CertificationParameters(const base::Context& ctx);
  // A fresh certification by the attesting AK over new qualifying data.
  Outcome<attest::CertificationParameters> Recertify(const base::Context& ctx,
                                                     const RecertifyConfig& config);
  Outcome<std::shared_ptr<tpm::Blobs>> Blobs(const base::Context& ctx);
  // Records the chain after checking that its leaf holds this key's public
  // key; an empty chain clears it.
  base::Error SetCertificateChain(const base::Context& ctx,
                                  std::vector<attest::Certificate> chain);
  Outcome<std::shared_ptr<signer>> Signer(const base::Context& ctx);
  // {"name","data","attestedBy","chain","createdAt"}; "attestedBy" and
  // "chain" only when set. The credential store keeps keys in this form.
  base::Result<std::string> MarshalJSON() const;
  Outcome<tss2::TPMKey> ToTSS2(const base::Context& ctx);

 private:
  friend class TPM;
  Key(std::string name, Bytes data, std::string attestedBy, std::vector<attest::Certificate> chain,
      base::Time createdAt, bool machineKey, std::shared_ptr<TPM> tpm)
      : name_(std::move(name)),
        data_(std::move(data)),
        attestedBy_(std::move(attestedBy)),
        chain_(std::move(chain)),
        createdAt_(createdAt),
        machineKey_(machineKey),
        tpm_(std::move(tpm)) {}
  static std::shared_ptr<Key> fromRecord(const storage::Key& record, std::shared_ptr<TPM> tpm);
  storage::Key toRecord() const;

  std::string name_;
  Bytes data_;
  std::string attestedBy_;
  std::vector<attest::Certificate> chain_;
  base::Time createdAt_{};
  bool machineKey_ = false;
  std::shared_ptr<tpm::Blobs> blobs_;
  std::shared_ptr<TPM> tpm_;
};

}  // namespace klev::tpm
