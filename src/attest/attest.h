// The TPM attestation library: a portable view of one opened TPM with its
// endorsement keys (EK), attestation keys (AK) and TPM-resident application
// keys (Key), credential activation, key certification, quotes, PCRs and the
// measurement log. Each opened TPM is served by one backend: the TPM 2.0
// command backend over a caller's command channel, or the platform backend
// for the system TPM.
//
//   KLEV_ASSIGN_OR_RETURN(auto tpm, attest::OpenTPM(&config));
//   KLEV_ASSIGN_OR_RETURN(auto ak, tpm->NewAK(nullptr));
//   ...
//   ak->Close(*tpm);
//   tpm->Close();
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::attest {

using Bytes = std::vector<uint8_t>;
using Certificate = std::shared_ptr<X509>;

// Takes ownership of an OpenSSL certificate.
Certificate WrapCertificate(X509* cert);

enum class TPMVersion : uint8_t { kAgnostic = 0, k12 = 1, k20 = 2 };

enum class TPMInterface : uint8_t {
  kDirect = 0,
  kKernelManaged = 1,
  kDaemonManaged = 2,
  kCommandChannel = 3,
};

// A PCR bank, by its TPM 2.0 algorithm identifier.
enum class HashAlg : uint8_t { kSHA1 = 4, kSHA256 = 11 };
// "SHA1", "SHA256", else "HashAlg<n>".
std::string String(HashAlg h);
void FormatValue(std::string& out, const base::FormatSpec& spec, HashAlg h);
// The digest of the bank, kNone for any other value.
keys::Hash CryptoHash(HashAlg h);
// The TPM algorithm identifier (4, 11), 0 for any other value.
uint16_t TPMAlg(HashAlg h);

// How a key record carries its key.
enum class keyEncoding : uint8_t {
  kInvalid = 0,
  kOSManaged = 1,  // in the platform key store, found by name
  kEncrypted = 2,  // the private area, encrypted by the TPM, in the record
  kParameterized = 3,
};
// "invalid", "os-managed", "encrypted", "parameterized", else "keyEncoding<n>".
std::string String(keyEncoding e);
void FormatValue(std::string& out, const base::FormatSpec& spec, keyEncoding e);

// Key algorithms of KeyConfig.
inline constexpr std::string_view kAlgorithmRSA = "RSA";
inline constexpr std::string_view kAlgorithmECDSA = "ECDSA";

// A TPM manufacturer identifier: four ASCII letters, big-endian, shorter
// names padded with zero bytes.
enum class TCGVendorID : uint32_t {};
// The manufacturer's name from the TCG vendor table, "" when not in it.
std::string String(TCGVendorID id);
void FormatValue(std::string& out, const base::FormatSpec& spec, TCGVendorID id);

// A caller-supplied channel to a TPM 2.0: command and response buffers,
// and the platform's event log.
class CommandChannelTPM20 : public tpm2::Transport {
 public:
  virtual base::Result<Bytes> MeasurementLog() = 0;
};

struct OpenConfig {
  attest::TPMVersion TPMVersion = attest::TPMVersion::kAgnostic;
  std::shared_ptr<CommandChannelTPM20> CommandChannel;
  // Platform keys live in the machine's key store instead of the user's.
  bool MachineKey = false;
};

struct TPMInfo {
  attest::TPMVersion Version = attest::TPMVersion::kAgnostic;
  TPMInterface Interface = TPMInterface::kDirect;
  std::string VendorInfo;
  TCGVendorID Manufacturer{};
  int FirmwareVersionMajor = 0;
  int FirmwareVersionMinor = 0;
};

struct EK {
  keys::PublicKey Public;
  attest::Certificate Certificate;  // empty when the TPM holds none
  std::string CertificateURL;       // where to fetch it when the TPM holds none
  uint32_t handle = 0;              // persistent handle; 0 is the backend's default
};

struct AKConfig {
  std::string Name;              // the platform backend's key name
  std::optional<attest::EK> EK;  // for credential activation
};

struct KeyConfig {
  std::string Algorithm;  // kAlgorithmRSA or kAlgorithmECDSA
  int Size = 0;           // RSA bits, or the curve's size 256/384/521
  Bytes QualifyingData;   // placed into the key's certification
  std::string Name;       // the platform backend's key name
};

struct AttestationParameters {
  Bytes Public;
  bool UseTCSDActivationFormat = false;
  Bytes CreateData;
  Bytes CreateAttestation;
  Bytes CreateSignature;
};

// The key derivations of TPM 2.0 Part 1 with SHA-256: KDFa (SP 800-108
// counter mode over HMAC) and KDFe (SP 800-56A concatenation). The label
// goes in with its terminating zero byte, as the TPM defines it.
base::Result<Bytes> KDFa(std::span<const uint8_t> key, std::string_view label,
                         std::span<const uint8_t> contextU, std::span<const uint8_t> contextV,
                         size_t bits);
base::Result<Bytes> KDFe(std::span<const uint8_t> z, std::string_view use,
                         std::span<const uint8_t> partyU, std::span<const uint8_t> partyV,
                         size_t bits);

struct EncryptedCredential {
  Bytes Credential;  // TPM2B_ID_OBJECT (TPM 2.0)
  Bytes Secret;      // TPM2B_ENCRYPTED_SECRET (TPM 2.0)
};

// A TPM object name's digest with its TPM hash algorithm (0x000B SHA-256).
struct NameDigest {
  uint16_t Alg = 0;
  Bytes Value;
};

// What a certification is checked with: the AK's public key and the digest
// it signs with.
struct VerifyOpts {
  keys::PublicKey Public;
  keys::Hash Hash = keys::Hash::kNone;
};

// What a certification challenge is made for: the EK, and the name of the
// AK that certified the key.
struct ActivateOpts {
  keys::PublicKey EK;
  std::optional<NameDigest> VerifierKeyNameDigest;
};

struct CertificationParameters {
  Bytes Public;
  Bytes CreateData;
  Bytes CreateAttestation;
  Bytes CreateSignature;

  // Checks that the AK certified the key and that the key was made by a
  // TPM, cannot leave it, is not restricted and cannot be duplicated. The
  // qualifying data of the certification is NOT compared here: callers that
  // bind a certification to a nonce must compare it themselves.
  base::Error Verify(const VerifyOpts& opts) const;
  // Verify, then a credential-activation challenge for the AK under the EK:
  // the 32-byte secret and the credential that only that TPM recovers. No
  // random source means the system's.
  base::Result<std::pair<Bytes, EncryptedCredential>> Generate(base::Reader* random,
                                                               const VerifyOpts& verify,
                                                               const ActivateOpts& activate) const;
};

// The input of a credential-activation challenge for an AK.
struct ActivationParameters {
  attest::TPMVersion TPMVersion = attest::TPMVersion::kAgnostic;
  keys::PublicKey EK;  // RSA for TPM 1.2, RSA or ECC for TPM 2.0
  AttestationParameters AKParameters;
  base::Reader* Random = nullptr;  // none: the system's random source

  // Checks the AK (a TPM-made restricted signing key of at least 2048 bits,
  // whose creation the AK itself certified) and makes the 32-byte secret and
  // its credential, which only the TPM holding the AK and the EK recovers.
  // The TPM 2.0 credential always uses the system's random source.
  base::Result<std::pair<Bytes, EncryptedCredential>> Generate() const;
  base::Error checkAKParameters() const;
};

struct Quote {
  attest::TPMVersion Version = attest::TPMVersion::kAgnostic;
  Bytes Quote;  // the TPM's attestation structure
  Bytes Signature;
};

struct PCR {
  int Index = 0;
  Bytes Digest;
  keys::Hash DigestAlg = keys::Hash::kNone;
  // Set by quote validation only, for the PCRs a quote covered.
  bool quoteVerified = false;
  bool QuoteVerified() const { return quoteVerified; }
};

struct RecertifyConfig {
  Bytes QualifyingData;
};

// What identifies a loaded key to its own backend: a TPM handle, or a
// platform key handle.
struct KeyHandle {
  enum class Kind { kTPM, kPlatform };
  Kind kind = Kind::kTPM;
  uint64_t value = 0;
  // The name of the handle's type as errors print it.
  std::string TypeName() const;
};

struct AKPublic {
  keys::PublicKey Public;
  keys::Hash Hash = keys::Hash::kNone;

  // Validates a quote against PCR values and the nonce, and marks the PCRs
  // it covers.
  base::Error Verify(const attest::Quote& quote, std::vector<PCR>& pcrs,
                     std::span<const uint8_t> nonce) const;
};

// The AK's public area as the TPM encodes it (TPM 1.2 TPM_PUBKEY or TPM 2.0
// TPMT_PUBLIC).
base::Result<AKPublic> ParseAKPublic(attest::TPMVersion version, std::span<const uint8_t> pub);

struct PlatformAttestConfig {
  std::optional<Bytes> EventLog;  // absent: read the TPM's own log
};

struct PlatformParameters {
  attest::TPMVersion TPMVersion = attest::TPMVersion::kAgnostic;
  Bytes Public;
  std::vector<attest::Quote> Quotes;
  std::vector<PCR> PCRs;
  Bytes EventLog;
};

class tpmBase;
class ak;
class key;
class TPM;
class Key;

// An attestation key, valid while the TPM that made or loaded it is open.
class AK {
 public:
  AK(std::shared_ptr<ak> impl, std::optional<EK> ek);
  ~AK();

  // Releases the AK's TPM object (flushes its handle).
  base::Error Close(TPM& tpm);
  base::Result<Bytes> Marshal() const;
  base::Result<Bytes> ActivateCredential(TPM& tpm, const EncryptedCredential& in);
  // A quote over PCRs 0 to 23 of the bank.
  base::Result<attest::Quote> Quote(TPM& tpm, std::span<const uint8_t> nonce, HashAlg alg);
  base::Result<attest::Quote> QuotePCRs(TPM& tpm, std::span<const uint8_t> nonce, HashAlg alg,
                                        const std::vector<int>& pcrs);
  attest::AttestationParameters AttestationParameters() const;
  base::Result<CertificationParameters> Certify(TPM& tpm, const KeyHandle& handle);
  base::Result<CertificationParameters> Recertify(TPM& tpm,
                                                  const std::variant<const Key*, KeyHandle>& target,
                                                  const RecertifyConfig* config);
  // The public blob, then the private blob.
  base::Result<std::pair<Bytes, Bytes>> Blobs() const;

  // The backend's object (for the backends).
  ak* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<ak> impl_;
  std::optional<EK> ek_;
};

// A TPM-resident application key; it keeps its backend, so its operations
// need no TPM argument.
class Key {
 public:
  Key(std::shared_ptr<key> impl, keys::PublicKey pub, std::shared_ptr<tpmBase> backend);
  ~Key();

  keys::PublicKey Public() const { return pub_; }
  // A signer for the key; the given public key must be of the key's kind.
  base::Result<std::shared_ptr<keys::Signer>> Private(const keys::PublicKey& pub) const;
  base::Error Close();
  base::Result<Bytes> Marshal() const;
  attest::CertificationParameters CertificationParameters() const;
  base::Result<std::pair<Bytes, Bytes>> Blobs() const;

  key* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<key> impl_;
  keys::PublicKey pub_;
  std::shared_ptr<tpmBase> backend_;
};

// One opened TPM; it owns its backend and closes it on Close (or when
// destroyed).
class TPM {
 public:
  explicit TPM(std::shared_ptr<tpmBase> backend);
  ~TPM();
  TPM(const TPM&) = delete;
  TPM& operator=(const TPM&) = delete;

  base::Error Close();
  base::Result<std::vector<EK>> EKs();
  base::Result<std::vector<EK>> EKCertificates();
  base::Result<TPMInfo> Info();
  attest::TPMVersion Version();
  base::Result<std::unique_ptr<AK>> NewAK(const AKConfig* config);
  base::Result<std::unique_ptr<AK>> LoadAK(std::span<const uint8_t> record);
  base::Error DeleteAK(std::span<const uint8_t> record);
  base::Error DeleteKey(std::span<const uint8_t> record);
  // A new key certified by the AK; no configuration means ECDSA P-256, and
  // a configuration with neither algorithm nor size gets those defaults.
  base::Result<std::unique_ptr<Key>> NewKey(AK& ak, KeyConfig* config);
  base::Result<std::unique_ptr<Key>> LoadKey(std::span<const uint8_t> record);
  base::Result<std::vector<PCR>> PCRs(HashAlg alg);
  base::Result<Bytes> MeasurementLog();
  base::Result<PlatformParameters> AttestPlatform(AK& ak, std::span<const uint8_t> nonce,
                                                  const PlatformAttestConfig* config);

  tpmBase* backend() const { return backend_.get(); }

 private:
  std::shared_ptr<tpmBase> backend_;
  bool closed_ = false;
};

// Opens a TPM: over the configuration's command channel with the TPM 2.0
// command backend, else the system TPM through the platform backend.
base::Result<std::unique_ptr<TPM>> OpenTPM(const OpenConfig* config);

// Parses EK certificate bytes as TPMs and vendors hand them out: plain DER,
// DER behind an NV storage header (0x10 0x01 0x00, a big-endian 16-bit
// length), or DER followed by filler bytes.
base::Result<Certificate> ParseEKCertificate(std::span<const uint8_t> data);

// The host of the Intel EK certificate service ("ekop.intel.com" unless
// set); certificate URLs are "https://" + host + "/ekcertservice/" + the
// escaped key digest.
std::string IntelEKCertServiceHost();
void SetIntelEKCertServiceHost(std::string host);

// The name of a public key's type as errors print it ("*rsa.PublicKey").
std::string KeyTypeName(const keys::PublicKey& pub);

}  // namespace klev::attest
