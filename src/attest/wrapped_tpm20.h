// The TPM 2.0 command backend: a TPM reached over a caller's command
// channel. Keys exist only as blobs: created under the persistent storage
// root key, loaded as transient objects while used and flushed when closed.
#pragma once

#include <memory>
#include <optional>
#include <set>

#include "attest/backend.h"
#include "crypto/tpm/tpm2/commands.h"

namespace klev::attest {

// Persistent handles and NV indexes of this backend.
inline constexpr uint32_t kCommonRSAEkEquivalentHandle = 0x81010001;
inline constexpr uint32_t kCommonECCEkEquivalentHandle = 0x81010002;
inline constexpr uint32_t kCommonSrkEquivalentHandle = 0x81000001;
inline constexpr uint32_t kNVRAMCertIndexRSA = 0x01C00002;
inline constexpr uint32_t kNVRAMCertIndexECC = 0x01C0000A;
inline constexpr uint32_t kNVRAMEkNonceIndex = 0x01C00003;

class wrappedTPM20 final : public tpmBase {
 public:
  wrappedTPM20(TPMInterface interf, std::shared_ptr<CommandChannelTPM20> rwc);
  ~wrappedTPM20() override;

  std::string TypeName() const override { return "*attest.wrappedTPM20"; }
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
  attest::TPMVersion tpmVersion() override { return attest::TPMVersion::k20; }

  // The command layer over the channel.
  tpm2::Commands& cmds();
  // Flushes a transient object or session this backend loaded or started.
  base::Error flush(uint32_t handle);
  // Records a transient object or session, so that close flushes whatever
  // its owner left loaded.
  void track(uint32_t handle) { loaded_.insert(handle); }
  // The persistent EK handle for credential activation, made on first need.
  base::Result<uint32_t> ekHandle(const EK* ek);
  // The persistent SRK, made on first need.
  base::Result<uint32_t> srkHandle();

 private:
  base::Result<TPMT_PUBLIC> rsaEkTemplate();
  base::Result<uint32_t> persistentKey(uint32_t handle, uint32_t hierarchy,
                                       const TPMT_PUBLIC& tmpl);
  // Loads a record's key under the SRK.
  base::Result<uint32_t> loadRecord(const serializedKey& key);

  TPMInterface interf_;
  std::shared_ptr<CommandChannelTPM20> rwc_;
  std::optional<TPMT_PUBLIC> tpmRSAEkTemplate_;
  std::unique_ptr<tpm2::Commands> cmds_;
  // Answers every command after close.
  std::unique_ptr<tpm2::Transport> closedTransport_;
  std::unique_ptr<tpm2::Commands> closedCmds_;
  std::set<uint32_t> loaded_;
  bool closed_ = false;
};

// An AK or application key of the command backend.
class wrappedKey20 final : public ak, public key {
 public:
  wrappedKey20(uint32_t hnd, Bytes blob, Bytes pub, Bytes createData, Bytes createAttestation,
               Bytes createSignature);

  std::string TypeName() const override { return "*attest.wrappedKey20"; }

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

  uint32_t hnd() const { return hnd_; }
  const Bytes& publicArea() const { return public_; }

 private:
  uint32_t hnd_;
  Bytes blob_;
  Bytes public_;
  Bytes createData_;
  Bytes createAttestation_;
  Bytes createSignature_;
  bool closed_ = false;
};

}  // namespace klev::attest
