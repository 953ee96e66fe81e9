// The platform backend: the machine's TPM reached through the platform's
// TPM services and the Platform Crypto Provider (pcp.h). AKs and
// application keys are persisted provider keys, found again by name in the
// key scope the TPM was opened with; their records carry the name, not the
// key ("KeyEncoding" os-managed), so they are not interchangeable with the
// command backend's records.
//
// A windowsTPM owns one provider handle and keeps no TPM context of its
// own: every operation that sends TPM commands asks the provider for its
// command channel. A windowsTPM and its key objects are used by one caller
// at a time (the TPM handle's lock).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "attest/backend.h"
#include "attest/pcp.h"
#include "crypto/tpm/tpm2/marshal.h"

namespace klev::attest {

class windowsTPM final : public tpmBase {
 public:
  windowsTPM(attest::TPMVersion version, std::unique_ptr<winPCP> pcp)
      : version_(version), pcp_(std::move(pcp)) {}

  std::string TypeName() const override { return "*attest.windowsTPM"; }
  base::Error close() override;
  base::Error deleteAK(std::span<const uint8_t> record) override;
  base::Error deleteKey(std::span<const uint8_t> record) override;
  base::Result<std::vector<EK>> ekCertificates() override;
  base::Result<std::vector<EK>> eks() override;
  base::Result<TPMInfo> info() override;
  base::Result<std::unique_ptr<AK>> loadAK(std::span<const uint8_t> record) override;
  base::Result<std::unique_ptr<Key>> loadKey(std::span<const uint8_t> record) override;
  base::Result<Bytes> measurementLog() override;
  base::Result<std::unique_ptr<AK>> newAK(const AKConfig* config) override;
  base::Result<std::unique_ptr<Key>> newKey(AK& ak, const KeyConfig& config) override;
  base::Result<std::vector<PCR>> pcrs(HashAlg alg) override;
  attest::TPMVersion tpmVersion() override { return version_; }

  base::Result<keys::PublicKey> ekPub();
  winPCP& pcp() { return *pcp_; }

  // The key handles of the objects handed out: close frees those still
  // open, as a key the provider keeps loaded would otherwise hold a TPM
  // slot; an object that closes first takes its handle back (release).
  void track(NCRYPT_KEY_HANDLE h) { open_.insert(h); }
  bool release(NCRYPT_KEY_HANDLE h) { return open_.erase(h) > 0; }

  // How many public areas publicKey holds converted (tests).
  size_t convertedKeys() const { return converted_.size(); }

 private:
  base::Error deleteRecord(std::span<const uint8_t> record);
  // The key of a TPMT_PUBLIC, converted once per backend: the platform
  // route keeps its backend open across operations, and an EC point's
  // conversion costs about as much as the TPM's load of the key.
  base::Result<keys::PublicKey> publicKey(const Bytes& pub);

  attest::TPMVersion version_;
  std::unique_ptr<winPCP> pcp_;
  std::set<NCRYPT_KEY_HANDLE> open_;
  // By the record's TPMT_PUBLIC; dropped with the record and at close.
  tpm2::ConvertedKeys converted_;
};

// An AK on a TPM 1.2, resting on a provider key.
class windowsAK12 final : public ak {
 public:
  windowsAK12(NCRYPT_KEY_HANDLE hnd, std::string pcpKeyName, Bytes pub)
      : hnd_(hnd), pcpKeyName_(std::move(pcpKeyName)), public_(std::move(pub)) {}

  std::string TypeName() const override { return "*attest.windowsAK12"; }
  base::Result<Bytes> activateCredential(tpmBase& tpm, const EncryptedCredential& in,
                                         const EK* ek) override;
  AttestationParameters attestationParameters() const override;
  base::Result<std::pair<Bytes, Bytes>> blobs() const override;
  base::Result<CertificationParameters> certify(tpmBase& tpm, const KeyHandle& handle,
                                                std::span<const uint8_t> qualifyingData) override;
  base::Error close(tpmBase& tpm) override;
  base::Result<Bytes> marshal() const override;
  base::Result<Quote> quote(tpmBase& tpm, std::span<const uint8_t> nonce, HashAlg alg,
                            const std::vector<int>& pcrs) override;

 private:
  NCRYPT_KEY_HANDLE hnd_;
  std::string pcpKeyName_;
  Bytes public_;  // TPM_PUBKEY
};

// An AK or application key on a TPM 2.0, resting on a provider key.
class windowsAK20 final : public ak, public key {
 public:
  windowsAK20(NCRYPT_KEY_HANDLE hnd, std::string pcpKeyName, Bytes pub, Bytes createData,
              Bytes createAttestation, Bytes createSignature)
      : hnd_(hnd),
        pcpKeyName_(std::move(pcpKeyName)),
        public_(std::move(pub)),
        createData_(std::move(createData)),
        createAttestation_(std::move(createAttestation)),
        createSignature_(std::move(createSignature)) {}

  std::string TypeName() const override { return "*attest.windowsAK20"; }

  // ak and key
  base::Result<std::pair<Bytes, Bytes>> blobs() const override;
  base::Error close(tpmBase& tpm) override;
  base::Result<Bytes> marshal() const override;

  // ak
  base::Result<Bytes> activateCredential(tpmBase& tpm, const EncryptedCredential& in,
                                         const EK* ek) override;
  AttestationParameters attestationParameters() const override;
  base::Result<CertificationParameters> certify(tpmBase& tpm, const KeyHandle& handle,
                                                std::span<const uint8_t> qualifyingData) override;
  base::Result<Quote> quote(tpmBase& tpm, std::span<const uint8_t> nonce, HashAlg alg,
                            const std::vector<int>& pcrs) override;

  // key
  CertificationParameters certificationParameters() const override;
  std::optional<KeyHandle> handle() const override;
  base::Result<Bytes> sign(tpmBase& tpm, std::span<const uint8_t> digest,
                           const keys::PublicKey& pub, const keys::SignerOpts& opts) override;

 private:
  NCRYPT_KEY_HANDLE hnd_;
  std::string pcpKeyName_;
  Bytes public_;  // TPMT_PUBLIC
  Bytes createData_;
  Bytes createAttestation_;
  Bytes createSignature_;
  bool closed_ = false;
};

// TPM_DEVICE_INFO's TPM version as the library's.
base::Result<attest::TPMVersion> tbsConvertVersion(const tbs::TPM_DEVICE_INFO& info);
// The provider's RSA public-key blob (BCRYPT_RSAKEY_BLOB, public form).
base::Result<keys::PublicKey> decodeWindowsBcryptRSABlob(std::span<const uint8_t> blob);
// A TPM 1.2 credential: scheme 2 (AES-CBC), the IV, the padded ciphertext.
base::Result<Bytes> decryptCredential(std::span<const uint8_t> secretKey,
                                      std::span<const uint8_t> blob);
// PCRs 0 to 23 of a TPM 1.2.
base::Result<std::map<int, Bytes>> allPCRs12(tpm2::Transport& tpm);
struct tpm12VendorAttributes {
  TCGVendorID manufacturer{};
  std::string vendorInfo;
};
base::Result<tpm12VendorAttributes> readTPM12VendorAttributes(tpm2::Transport& tpm);
// The configuration's name, else "ak-"/"app-" and 10 random hex digits.
base::Result<std::string> getAKName(const AKConfig* config);
base::Result<std::string> getKeyName(const KeyConfig& config);

}  // namespace klev::attest
