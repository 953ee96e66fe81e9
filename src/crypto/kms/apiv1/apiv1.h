// The key-manager interfaces, their request and response records, the
// key-manager error types and the process-wide registry of key-manager
// constructors.
//
// Every store of keys (TPM, key-storage providers, PEM files, an SSH agent)
// is a KeyManager; what else it can do is found by asking it for one of the
// optional interfaces:
//
//   if (auto* cm = dynamic_cast<apiv1::CertificateManager*>(km.get())) ...
//
// Missing keys and certificates are reported as NotFoundError, which callers
// match by type through any chain of wrapping errors:
//
//   if (base::Is(err, apiv1::ErrNotFound)) ...    // any NotFoundError
//
// Registration and lookup in the registry are safe from any thread; the last
// registration under a name wins. The records are plain values; each key
// manager says which of its calls are safe from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "base/secret.h"
#include "crypto/keys/keys.h"
#include "crypto/mldsa/mldsa.h"
#include "crypto/x25519/x25519.h"
#include "crypto/x509/x509.h"

namespace klev::apiv1 {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Types and enumerations.

// A key-manager type name ("softkms", "tpmkms", ...).
class Type {
 public:
  Type() = default;
  Type(std::string name) : name_(std::move(name)) {}  // NOLINT
  Type(const char* name) : name_(name) {}             // NOLINT
  const std::string& String() const { return name_; }
  bool empty() const { return name_.empty(); }
  // The lower-cased name must be a known type or one with a registered
  // constructor: "unsupported kms type %s".
  base::Error Validate() const;
  friend bool operator==(const Type&, const Type&) = default;

 private:
  std::string name_;
};

inline const Type kDefaultKMS = "";
inline const Type kPlatformKMS = "kms";
inline const Type kCAPIKMS = "capi";
inline const Type kPKCS11 = "pkcs11";
inline const Type kTPMKMS = "tpmkms";
inline const Type kAmazonKMS = "awskms";
inline const Type kMacKMS = "mackms";
inline const Type kSoftKMS = "softkms";
inline const Type kYubiKey = "yubikey";
inline const Type kAzureKMS = "azurekms";
inline const Type kCloudKMS = "cloudkms";
inline const Type kSSHAgentKMS = "sshagentkms";

// The type named by a key-manager URI's scheme; parse errors and unknown
// types fail.
base::Result<Type> TypeOf(std::string_view uri);

enum class SignatureAlgorithm : int {
  kUnspecified = 0,
  kSHA256WithRSA = 1,
  kSHA384WithRSA = 2,
  kSHA512WithRSA = 3,
  kSHA256WithRSAPSS = 4,
  kSHA384WithRSAPSS = 5,
  kSHA512WithRSAPSS = 6,
  kECDSAWithSHA256 = 7,
  kECDSAWithSHA384 = 8,
  kECDSAWithSHA512 = 9,
  kPureEd25519 = 10,
  kMLDSA44 = 11,
  kMLDSA65 = 12,
  kMLDSA87 = 13,
};
// "SHA256-RSA", ...; "unknown(%d)" for values without a name (11 to 13
// included).
std::string String(SignatureAlgorithm a);
void FormatValue(std::string& out, const base::FormatSpec& spec, SignatureAlgorithm a);

enum class ProtectionLevel : int { kUnspecified = 0, kSoftware = 1, kHSM = 2 };
// "unspecified", "software", "hsm"; "unknown(%d)" otherwise.
std::string String(ProtectionLevel p);
void FormatValue(std::string& out, const base::FormatSpec& spec, ProtectionLevel p);

// Hardware-token key policies; carried, read by no key manager here.
enum class PINPolicy : int { kDefault = 0, kNever = 1, kOnce = 2, kAlways = 3 };
enum class TouchPolicy : int { kDefault = 0, kNever = 1, kAlways = 2, kCached = 3 };

// Asks for a password, showing the prompt text.
using PasswordPrompter = std::function<base::Result<base::SecretBytes>(std::string_view prompt)>;

inline const base::Error ErrNonInteractivePasswordPrompt =
    base::New("password required in non-interactive context");
// Fails with ErrNonInteractivePasswordPrompt whatever it is asked.
base::Result<base::SecretBytes> RefusingPasswordPrompter(std::string_view prompt);

// ---------------------------------------------------------------------------
// Errors. Each matches any error of its own type, whatever the message, so
// that an empty one serves as the target of base::Is.

class NotImplementedError final : public base::ErrorValue {
 public:
  explicit NotImplementedError(std::string message = {}) : message_(std::move(message)) {}
  std::string Message() const override { return message_.empty() ? "not implemented" : message_; }
  bool Is(const base::Error& target) const override {
    return dynamic_cast<const NotImplementedError*>(target.Value()) != nullptr;
  }

 private:
  std::string message_;
};

class AlreadyExistsError final : public base::ErrorValue {
 public:
  explicit AlreadyExistsError(std::string message = {}) : message_(std::move(message)) {}
  std::string Message() const override { return message_.empty() ? "already exists" : message_; }
  bool Is(const base::Error& target) const override {
    return dynamic_cast<const AlreadyExistsError*>(target.Value()) != nullptr;
  }

 private:
  std::string message_;
};

class NotFoundError final : public base::ErrorValue {
 public:
  explicit NotFoundError(std::string message = {}) : message_(std::move(message)) {}
  std::string Message() const override { return message_.empty() ? "not found" : message_; }
  bool Is(const base::Error& target) const override {
    return dynamic_cast<const NotFoundError*>(target.Value()) != nullptr;
  }

 private:
  std::string message_;
};

inline base::Error NotImplemented(std::string message = {}) {
  return base::MakeError<NotImplementedError>(std::move(message));
}
inline base::Error AlreadyExists(std::string message = {}) {
  return base::MakeError<AlreadyExistsError>(std::move(message));
}
inline base::Error NotFound(std::string message = {}) {
  return base::MakeError<NotFoundError>(std::move(message));
}

// Empty errors of each type, as targets of base::Is.
inline const base::Error ErrNotImplemented = NotImplemented();
inline const base::Error ErrAlreadyExists = AlreadyExists();
inline const base::Error ErrNotFound = NotFound();

// ---------------------------------------------------------------------------
// Keys beside keys::Signer.

// A public key as key managers return it.
using PublicKey = std::variant<keys::PublicKey, x25519::PublicKey, mldsa::PublicKey>;

// Options of a decryption: PKCS #1 v1.5 unless oaep is set.
struct DecrypterOpts {
  bool oaep = false;
  keys::Hash hash = keys::Hash::kSHA256;  // OAEP and MGF1 hash
  Bytes label;                            // OAEP label
};

// A private key that decrypts (RSA), wherever it is held.
class Decrypter {
 public:
  virtual ~Decrypter() = default;
  virtual keys::PublicKey Public() const = 0;
  virtual base::Result<base::SecretBytes> Decrypt(std::span<const uint8_t> ciphertext,
                                                  const DecrypterOpts& opts) = 0;
};

// ---------------------------------------------------------------------------
// Options of a key manager.

struct Options {
  apiv1::Type Type;              // "type", always written
  std::string CredentialsFile;   // "credentialsFile"
  std::string URI;               // "uri"
  std::string Pin;               // "pin"
  std::string ManagementKey;     // "managementKey"
  std::string Region;            // "region"
  std::string Profile;           // "profile"
  std::string StorageDirectory;  // "storageDirectory"

  // Absent options are valid; otherwise the type must be.
  base::Error Validate() const;
  // The type, else the URI's scheme, else "softkms". The type is returned
  // as given (not lower-cased).
  base::Result<apiv1::Type> GetType() const;

  // The JSON object with the keys above; all but "type" left out when empty.
  std::string MarshalJSON() const;
  // Reads such an object; members of a wrong type fail.
  static base::Result<Options> UnmarshalJSON(std::string_view json);
  // For messages and logs: the PIN and management key are masked.
  std::string String() const;
};

// ---------------------------------------------------------------------------
// Requests and responses. Names are key-manager URIs unless said otherwise.

struct CreateSignerRequest {
  std::shared_ptr<keys::Signer> Signer;  // a ready signer, returned unchanged
  std::string SigningKey;
  Bytes SigningKeyPEM;
  std::string TokenLabel;
  std::string PublicKey;
  Bytes PublicKeyPEM;
  std::optional<base::SecretBytes> Password;  // present even when empty
  apiv1::PasswordPrompter PasswordPrompter;
};

struct CreateDecrypterRequest {
  std::shared_ptr<apiv1::Decrypter> Decrypter;  // a ready decrypter
  std::string DecryptionKey;
  Bytes DecryptionKeyPEM;
  std::optional<base::SecretBytes> Password;
  apiv1::PasswordPrompter PasswordPrompter;
};

struct CreateKeyRequest {
  std::string Name;
  apiv1::SignatureAlgorithm SignatureAlgorithm = apiv1::SignatureAlgorithm::kUnspecified;
  int Bits = 0;  // RSA size; 0 for the manager's default
  apiv1::ProtectionLevel ProtectionLevel = apiv1::ProtectionLevel::kUnspecified;
  bool Extractable = false;
  apiv1::PINPolicy PINPolicy = apiv1::PINPolicy::kDefault;
  apiv1::TouchPolicy TouchPolicy = apiv1::TouchPolicy::kDefault;
  std::chrono::nanoseconds DestroyRetentionPeriod{0};
};

struct CreateKeyResponse {
  std::string Name;  // under which the key is found again
  apiv1::PublicKey PublicKey;
  std::shared_ptr<keys::Signer> PrivateKey;  // only for keys held in memory
  apiv1::CreateSignerRequest CreateSignerRequest;
};

struct GetPublicKeyRequest {
  std::string Name;
};

struct DeleteKeyRequest {
  std::string Name;
};

struct LoadCertificateRequest {
  std::string Name;
};

struct StoreCertificateRequest {
  std::string Name;
  std::optional<x509::Certificate> Certificate;
  bool Extractable = false;
};

struct LoadCertificateChainRequest {
  std::string Name;
};

struct StoreCertificateChainRequest {
  std::string Name;
  std::vector<x509::Certificate> CertificateChain;  // leaf first
};

struct DeleteCertificateRequest {
  std::string Name;
};

struct SearchKeysRequest {
  std::string Query;  // a key-manager URI used as a filter
};

struct SearchKeyResult {
  std::string Name;
  apiv1::PublicKey PublicKey;
  std::shared_ptr<keys::Signer> PrivateKey;
  apiv1::CreateSignerRequest CreateSignerRequest;
};

struct SearchKeysResponse {
  std::vector<SearchKeyResult> Results;
};

struct SearchCertificatesRequest {
  std::string Name;  // a key-manager URI used as a filter
};

struct SearchCertificateResult {
  std::optional<x509::Certificate> Certificate;
  std::string KeyName;
  base::Error Err;  // met while reading this entry
};

struct SearchCertificatesResponse {
  std::vector<SearchCertificateResult> Results;
};

class AttestationClient;

struct CreateAttestationRequest {
  std::string Name;
  std::shared_ptr<apiv1::AttestationClient> AttestationClient;
  // Bounds the exchange with the attestation CA: its end ends the call
  // with the context's error. Unset: the background context.
  base::Context Context;
};

// The byte strings of a TPM key certification.
struct CertificationParameters {
  Bytes Public;
  Bytes CreateData;
  Bytes CreateAttestation;
  Bytes CreateSignature;
};

struct CreateAttestationResponse {
  std::optional<x509::Certificate> Certificate;
  std::vector<x509::Certificate> CertificateChain;
  apiv1::PublicKey PublicKey;
  std::optional<apiv1::CertificationParameters> CertificationParameters;
  std::string PermanentIdentifier;
  // Why the AK certificate could not be renewed ahead of its expiry, when
  // the answer carries the stored chain because it is still valid; the
  // caller warns of it, and the next attestation tries again.
  base::Error RenewalFailure;
};

struct CleanupCredentialsRequest {
  std::string Name;  // selects the store and key-manager settings
  Bytes RawSubject;  // DER issuer name whose expired certificates go
};

// ---------------------------------------------------------------------------
// Interfaces.

class KeyManager {
 public:
  virtual ~KeyManager() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<CreateKeyResponse> CreateKey(const CreateKeyRequest& req) = 0;
  virtual base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const CreateSignerRequest& req) = 0;
  virtual base::Result<PublicKey> GetPublicKey(const GetPublicKeyRequest& req) = 0;
};

class SearchableKeyManager : public virtual KeyManager {
 public:
  virtual base::Result<SearchKeysResponse> SearchKeys(const SearchKeysRequest& req) = 0;
};

class CertificateManager {
 public:
  virtual ~CertificateManager() = default;
  virtual base::Result<x509::Certificate> LoadCertificate(const LoadCertificateRequest& req) = 0;
  virtual base::Error StoreCertificate(const StoreCertificateRequest& req) = 0;
};

class CertificateChainManager {
 public:
  virtual ~CertificateChainManager() = default;
  virtual base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const LoadCertificateChainRequest& req) = 0;
  virtual base::Error StoreCertificateChain(const StoreCertificateChainRequest& req) = 0;
};

class SearchableCertificateManager : public virtual CertificateManager {
 public:
  virtual base::Result<SearchCertificatesResponse> SearchCertificates(
      const SearchCertificatesRequest& req) = 0;
};

class KeyDeleter {
 public:
  virtual ~KeyDeleter() = default;
  virtual base::Error DeleteKey(const DeleteKeyRequest& req) = 0;
};

class Attester {
 public:
  virtual ~Attester() = default;
  virtual base::Result<CreateAttestationResponse> CreateAttestation(
      const CreateAttestationRequest& req) = 0;
};

class CredentialsCleaner {
 public:
  virtual ~CredentialsCleaner() = default;
  virtual base::Error CleanupCredentials(const CleanupCredentialsRequest& req) = 0;
};

class AttestationClient {
 public:
  virtual ~AttestationClient() = default;
  // The certificate chain, leaf first.
  virtual base::Result<std::vector<x509::Certificate>> Attest(const base::Context& ctx) = 0;
};

// The signer of the key being attested travels to the attestation client
// in the context.
base::Context NewAttestSignerContext(const base::Context& ctx,
                                     std::shared_ptr<keys::Signer> signer);
// Empty when the context carries none.
std::shared_ptr<keys::Signer> AttestSignerFromContext(const base::Context& ctx);

// ---------------------------------------------------------------------------
// The registry.

using KeyManagerNewFunc =
    std::function<base::Result<std::shared_ptr<KeyManager>>(const base::Context&, const Options&)>;

// Stores the constructor under the lower-cased name, replacing any other.
void Register(const Type& type, KeyManagerNewFunc fn);
// The constructor registered under the lower-cased name.
std::optional<KeyManagerNewFunc> LoadKeyManagerNewFunc(const Type& type);

}  // namespace klev::apiv1
